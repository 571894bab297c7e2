// The format template scanner: walks a template from left to right,
// carries out its non-data elements through a handler and hands each data
// descriptor to the item that needs one. It knows nothing of items, units
// or records; the statement layer drives it (begin, one Next per item,
// Finish) and turns its codes into failures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qx::io {

struct DataDescriptor {
  char kind;            // 'I', 'F', 'E' or 'A'
  std::int32_t width;   // -1 for a bare A
  std::int32_t digits;  // d of F/E, -1 otherwise
};

// Receives the effects of the non-data elements as the scanner carries them out.
class ScanHandler {
 public:
  virtual ~ScanHandler() = default;
  virtual void Literal(std::string_view text) = 0;  // apostrophes resolved ('' -> ')
  virtual void Blanks(std::int32_t count) = 0;      // nX
  virtual void RecordEnd() = 0;                     // "/" and reversion
};

class TemplateScanner {
 public:
  // `length`: the caller's template length, or nullopt when none is given.
  // `input`: a read statement's template (a literal there is an error).
  TemplateScanner(std::string_view tmpl, std::optional<std::size_t> length, bool input);

  // Statement begin: skips leading blanks and the opening parenthesis. 0, or an error code.
  std::uint16_t Begin();

  // The descriptor for the next item: the current one if its repeat count is not used up,
  // else the next one found after carrying out the elements in between (reversion included).
  // Returns 0 and sets `out`, or an error code; kNoDescriptor when the template holds no data
  // descriptor at all (the caller turns that into 1241/1244 by item kind).
  std::uint16_t Next(ScanHandler& handler, DataDescriptor& out);

  // Statement end: carries out elements up to the next data descriptor or the outermost ")"
  // (no reversion), then the caller ends the record. 0 or an error code.
  std::uint16_t Finish(ScanHandler& handler);

  static constexpr std::uint16_t kNoDescriptor = 0xFFFF;

 private:
  static constexpr std::size_t kMaxLevels{8};

  struct Group {
    std::size_t start;       // just after the group's "("
    std::int32_t count;      // the repeat count written in front of it
    std::int32_t remaining;  // passes still to make after the current one
    bool has_data;           // a data descriptor was met inside it
  };

  struct Reversion {
    std::size_t start;
    std::size_t level;  // 1 (the template start) or 2
    std::int32_t count;
  };

  // Carries out elements up to the next data descriptor (0, `out` set) or
  // an error. At the outermost ")" it reverts when `revert` is set, and
  // otherwise stops there with 0.
  std::uint16_t Scan(ScanHandler& handler, bool revert, DataDescriptor& out);
  // A non-data element other than ")": 0 or an error code.
  std::uint16_t CarryOut(ScanHandler& handler, char element, std::optional<std::int32_t> repeat);
  std::uint16_t OpenGroup(std::optional<std::int32_t> repeat);
  // At a ")": nullopt to go on scanning, else the code that ends the scan.
  std::optional<std::uint16_t> CloseGroup(ScanHandler& handler, bool revert);
  std::uint16_t ScanDescriptor(char kind, std::int32_t repeat, DataDescriptor& out);
  // The ".d" of F and E.
  std::uint16_t ReadDigits(std::int32_t& digits);
  std::uint16_t ScanLiteral(ScanHandler& handler);

  // The next character outside apostrophes, blanks skipped and upper-cased;
  // nullopt when the template has run out.
  std::optional<char> Peek();
  // An unsigned number, blanks between its digits ignored; nullopt when no
  // digit follows.
  std::optional<std::int32_t> ReadNumber();

  std::string_view text_;  // cut to the caller's length
  bool input_;
  std::size_t pos_{0};
  std::array<Group, kMaxLevels> groups_{};
  std::size_t depth_{0};
  Reversion reversion_{};
  bool data_met_{false};
  DataDescriptor current_{'I', 0, -1};
  std::int32_t current_left_{0};  // items the current descriptor still serves
};

}  // namespace qx::io
