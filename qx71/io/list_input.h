// The free-form read: values separated by blanks, commas or line ends, with
// null values, repeat counts r*v, a slash that ends the input, and quoted or
// parenthesised texts, converted for 32-bit real items. One ListReader lives
// for one read statement; the statement layer raises the failures it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qx::io {

// An input/output failure: class number (1..17) and code.
struct InputFailure {
  std::uint16_t cls;
  std::uint16_t code;
  friend bool operator==(const InputFailure&, const InputFailure&) = default;
};

// Converts one value text for a 32-bit real item: "1.5-3" is 1.5E-3, D is
// an exponent letter like E, letters of either case; digits beyond the
// 18th significant one are dropped; a mantissa without digits is 0 ("-",
// ".", "E5"). Returns false (value unchanged) when the text is no number or
// lies outside the 32-bit real range. Leaves the floating-point exception
// flags as it found them.
bool ConvertReal(std::string_view text, float& value);

class ListReader {
 public:
  // `next_record` delivers the next console line's input record; it is
  // called only when scanning runs past the end of the current record.
  ListReader(std::string first_record, std::function<std::string()> next_record);

  // Scans and converts the next value for a 32-bit real item. nullopt on
  // success (value stored, or unchanged for a null value); otherwise the
  // failure, with value unchanged.
  std::optional<InputFailure> ReadReal(float& value);

 private:
  enum class Mode { Plain, Parenthesised, Quoted };
  struct Taken {
    char c;
    bool end_of_record;
  };

  Taken Take();
  std::optional<InputFailure> Append(char c);
  std::optional<InputFailure> ScanValue();

  std::string record_;
  std::function<std::string()> next_record_;
  std::size_t pos_{0};
  bool exhausted_{false};

  char last_separator_{','};
  std::uint16_t pending_reuses_{0};
  std::string value_text_;
  bool quoted_{false};
  Mode mode_{Mode::Plain};
};

}  // namespace qx::io
