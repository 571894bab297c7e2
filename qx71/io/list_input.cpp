#include "io/list_input.h"

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "io/integer_text.h"

namespace qx::io {

namespace {

constexpr std::uint16_t kDataFormat{14};
constexpr std::uint16_t kListDirected{17};
constexpr std::uint16_t kNoNumber{1236};
constexpr std::uint16_t kCountInParentheses{1281};
constexpr std::uint16_t kSecondCount{1282};
constexpr std::uint16_t kBadCountOrQuotedText{1283};

// The value text has room for this many characters. Only a quoted or a
// parenthesised text continued over several lines can outgrow it; that ends
// the read as a misused quote or parenthesis would, with "List directed"
// 1283, before any further line is requested.
constexpr std::size_t kValueRoom{132};

constexpr std::size_t kSignificantDigits{18};
// Any larger exponent already overflows or underflows every 64-bit real.
constexpr std::int64_t kExponentCap{1000000};
// The last 64-bit real below the largest 32-bit real plus half its last
// place: every value up to it rounds to a finite 32-bit real.
constexpr double kRealLimit{3.4028235677973362E+38};

constexpr bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsExponentLetter(char c) {
  return c == 'E' || c == 'e' || c == 'D' || c == 'd';
}

// Runs the conversion with the caller's floating-point environment set
// aside: its own inexact, underflow or overflow must not look like a failure
// of the program's arithmetic, which is judged by those flags.
class QuietFloatingPoint {
 public:
  QuietFloatingPoint() { std::feholdexcept(&saved_); }
  ~QuietFloatingPoint() { std::fesetenv(&saved_); }
  QuietFloatingPoint(const QuietFloatingPoint&) = delete;
  QuietFloatingPoint& operator=(const QuietFloatingPoint&) = delete;

 private:
  std::fenv_t saved_;
};

// A "-" inside the number before any exponent letter starts the exponent:
// "1.5-3" reads as "1.5E-3". A "+" in that place is left alone, so "1.5+3"
// is no number.
std::string WithExponentLetters(std::string_view text) {
  std::string copy;
  copy.reserve(text.size() * 2);
  bool exponent_seen{false};
  for (std::size_t i{0}; i < text.size(); ++i) {
    const char c{text[i]};
    if (IsExponentLetter(c)) exponent_seen = true;
    if (c == '-' && i != 0 && !exponent_seen) copy.push_back('E');
    copy.push_back(c);
  }
  return copy;
}

// The decimal value sign * 0.D x 10^(scale), D the significant digits.
struct DecimalNumber {
  bool negative{false};
  std::string digits;
  std::int64_t scale{0};
};

// Syntax: [sign] mantissa [E|D [sign] digits], the mantissa being digits
// with at most one decimal point, either side possibly without digits.
// Only the first 18 significant digits are kept: the later ones are dropped,
// not rounded, and those before the decimal point still raise the scale, so
// "1234567890123456789" is 1.23456789012345678E18.
std::optional<DecimalNumber> ParseDecimal(std::string_view text) {
  DecimalNumber number;
  std::size_t i{0};
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    number.negative = text[i] == '-';
    ++i;
  }

  bool point{false};
  for (; i < text.size(); ++i) {
    const char c{text[i]};
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    if (c == '0' && number.digits.empty()) {
      if (point) --number.scale;
      continue;
    }
    if (!point) ++number.scale;
    if (number.digits.size() < kSignificantDigits) number.digits.push_back(c);
  }

  if (i < text.size() && IsExponentLetter(text[i])) {
    ++i;
    bool negative_exponent{false};
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative_exponent = text[i] == '-';
      ++i;
    }
    const std::size_t first{i};
    std::int64_t exponent{0};
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentCap);
    }
    if (i == first) return std::nullopt;
    number.scale += negative_exponent ? -exponent : exponent;
  }

  if (i != text.size()) return std::nullopt;
  return number;
}

}  // namespace

bool ConvertReal(std::string_view text, float& value) {
  const std::optional<DecimalNumber> number{ParseDecimal(WithExponentLetters(text))};
  if (!number) return false;
  if (number->digits.empty()) {
    // No significant digit: zero whatever the exponent ("E5", "-", "0E99999").
    value = number->negative ? -0.0f : 0.0f;
    return true;
  }

  // The kept digits as an integer with a decimal exponent, converted with
  // correct rounding to the nearest 64-bit real. No decimal point is written,
  // so the locale's decimal mark plays no part.
  const std::int64_t exponent{number->scale -
                              static_cast<std::int64_t>(number->digits.size())};
  const std::string plain{number->digits + 'e' + std::to_string(exponent)};

  const int saved_errno{errno};
  bool in_range{false};
  volatile float narrowed{0.0f};
  {
    const QuietFloatingPoint quiet;
    const double magnitude{std::strtod(plain.c_str(), nullptr)};
    // Too large for a 64-bit real comes back infinite and fails here too;
    // too small comes back zero or denormal and passes.
    in_range = magnitude <= kRealLimit;
    if (in_range) {
      narrowed = static_cast<float>(number->negative ? -magnitude : magnitude);
    }
  }
  errno = saved_errno;
  if (!in_range) return false;
  value = narrowed;
  return true;
}

ListReader::ListReader(std::string first_record,
                       std::function<std::string()> next_record)
    : record_{std::move(first_record)}, next_record_{std::move(next_record)} {}

// Past the last character comes one blank that marks the record exhausted;
// only the request after it obtains a new line. So a value that ends with
// its line never asks for another one.
ListReader::Taken ListReader::Take() {
  if (exhausted_) {
    record_ = next_record_();
    pos_ = 0;
    exhausted_ = false;
  }
  if (pos_ < record_.size()) return {record_[pos_++], false};
  exhausted_ = true;
  return {' ', true};
}

std::optional<InputFailure> ListReader::Append(char c) {
  if (value_text_.size() == kValueRoom) {
    return InputFailure{kListDirected, kBadCountOrQuotedText};
  }
  value_text_.push_back(c);
  return std::nullopt;
}

// Ends with the value text set and last_separator_ the character that ended
// it; an empty text is a null value.
std::optional<InputFailure> ListReader::ScanValue() {
  if (pending_reuses_ != 0) {
    --pending_reuses_;
    return std::nullopt;
  }
  value_text_.clear();
  quoted_ = false;
  if (last_separator_ == '/') return std::nullopt;

  mode_ = Mode::Plain;
  for (;;) {
    const Taken taken{Take()};

    if (mode_ == Mode::Quoted) {
      if (taken.end_of_record) continue;
      if (taken.c == '\'') {
        // 'it''s' holds one apostrophe; a single one ends the text and the
        // character after it is the separator.
        const Taken after{Take()};
        if (!after.end_of_record && after.c == '\'') {
          if (auto failure = Append('\'')) return failure;
          continue;
        }
        last_separator_ = after.c;
        return std::nullopt;
      }
      if (auto failure = Append(taken.c)) return failure;
      continue;
    }

    const char c{taken.c};
    if (IsBlankOrTab(c)) {
      // After "2*" a blank ends the value: "2* 5" gives two null values.
      if (value_text_.empty() && pending_reuses_ == 0) continue;
      if (mode_ == Mode::Parenthesised) continue;
      last_separator_ = ' ';
      return std::nullopt;
    }
    if (c == '(' && value_text_.empty()) {
      mode_ = Mode::Parenthesised;
      continue;
    }
    if (c == ')' && mode_ == Mode::Parenthesised) {
      last_separator_ = ' ';
      return std::nullopt;
    }
    if (c == '\'' && value_text_.empty()) {
      mode_ = Mode::Quoted;
      quoted_ = true;
      continue;
    }
    if (c == '*') {
      if (mode_ != Mode::Plain) return InputFailure{kListDirected, kCountInParentheses};
      if (pending_reuses_ != 0) return InputFailure{kListDirected, kSecondCount};
      std::int32_t count{0};
      if (!ConvertInteger(value_text_, count)) {
        return InputFailure{kListDirected, kBadCountOrQuotedText};
      }
      // The counter holds r - 1 in 16 bits and stops only at 0, so 0*v and
      // -1*v serve every remaining item.
      pending_reuses_ = static_cast<std::uint16_t>(count - 1);
      value_text_.clear();
      continue;
    }
    if (c == ',') {
      // "10 , 100": the comma joins the blank before it as one separator.
      if (value_text_.empty() && pending_reuses_ == 0 && last_separator_ == ' ') {
        last_separator_ = ',';
        continue;
      }
      if (mode_ == Mode::Parenthesised) {
        if (auto failure = Append(c)) return failure;
        continue;
      }
      last_separator_ = ',';
      return std::nullopt;
    }
    if (c == '/') {
      last_separator_ = '/';
      return std::nullopt;
    }
    if (auto failure = Append(c)) return failure;
  }
}

std::optional<InputFailure> ListReader::ReadReal(float& value) {
  if (auto failure = ScanValue()) return failure;
  if (quoted_) return InputFailure{kListDirected, kBadCountOrQuotedText};
  if (value_text_.empty()) return std::nullopt;
  if (!ConvertReal(value_text_, value)) return InputFailure{kDataFormat, kNoNumber};
  return std::nullopt;
}

}  // namespace qx::io
