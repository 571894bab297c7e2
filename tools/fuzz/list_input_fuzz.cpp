// The free-form read of one or two 32-bit reals from any typed bytes, over
// as many lines as it needs. Checked against a reference written from the
// read's rules (separators, null values, repeat counts, slash, quotes and
// parentheses, the value conversion with its own decimal-to-binary path):
// the read must store a value only when its text is a number in range,
// leave a variable alone for a null value and on failure, and fail only
// with the free-form codes (or the end of input), both in the reader alone
// and in a whole read statement on the fake host.
//
// Input: one selector byte (one or two items, the starting values), then
// the typed bytes; lines end at a line feed.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "io/api.h"
#include "io/list_input.h"
#include "platform/fake_host.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

using qx::fuzz::Shown;
using qx::io::InputFailure;

constexpr std::uint16_t kDataFormat{14};
constexpr std::uint16_t kListDirected{17};
constexpr std::uint16_t kOperation{3};
const InputFailure kEndOfInput{kOperation, 1298};

// Values no conversion can give (no typed text is a NaN), and plain ones.
const float kStart[]{std::bit_cast<float>(0x7FC0ABCDU), std::bit_cast<float>(0x7FC0DCBAU), 7.0F,
                     -0.0F};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsExponentLetter(char c) { return c == 'E' || c == 'e' || c == 'D' || c == 'd'; }

// The integer conversion of repeat counts: blanks, sign, radix prefix b#
// (b decimal, at most 36; a bare # is 16), digits up to radix 36, blanks.
std::optional<std::int32_t> ReferenceInteger(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t i{0};
  while (i < t.size() && IsBlank(t[i])) ++i;
  bool negative{false};
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::size_t body{i};
  while (i < t.size() && !IsBlank(t[i])) ++i;
  std::string_view number{t.substr(body, i - body)};
  for (; i < t.size(); ++i) {
    if (!IsBlank(t[i])) return std::nullopt;
  }
  std::int64_t radix{10};
  if (const std::size_t hash{number.find('#')}; hash != std::string_view::npos) {
    const std::string_view base{number.substr(0, hash)};
    radix = 16;
    if (!base.empty()) {
      radix = 0;
      for (const char c : base) {
        if (!IsDigit(c)) return std::nullopt;
        radix = radix * 10 + (c - '0');
        if (radix > 36) return std::nullopt;
      }
    }
    number.remove_prefix(hash + 1);
  }
  std::int64_t value{0};
  for (const char c : number) {
    std::int64_t digit{-1};
    if (IsDigit(c)) digit = c - '0';
    if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 2147483647) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// The conversion for a 32-bit real item: a "-" after the first character and
// before any exponent letter starts an exponent; [sign] digits with at most
// one point, [E or D [sign] digits]; 18 significant digits, the rest only
// scale; too large for a 64-bit real or beyond the 32-bit range fails.
std::optional<float> ReferenceReal(std::string_view typed) {
  std::string t;
  bool letter{false};
  for (std::size_t i = 0; i < typed.size(); ++i) {
    letter = letter || IsExponentLetter(typed[i]);
    if (typed[i] == '-' && i > 0 && !letter) t += 'E';
    t += typed[i];
  }
  std::size_t i{0};
  bool negative{false};
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::string digits;        // significant digits kept
  std::int64_t point_at{0};  // decimal exponent of the digit string's end
  bool point{false};
  bool significant{false};
  for (; i < t.size() && (IsDigit(t[i]) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    significant = significant || t[i] != '0';
    const bool kept{significant && digits.size() < 18};
    if (kept) digits += t[i];
    if (point && (kept || !significant)) --point_at;
    if (!point && significant && !kept) ++point_at;
  }
  std::int64_t exponent{0};
  if (i < t.size() && IsExponentLetter(t[i])) {
    ++i;
    bool minus{false};
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) minus = t[i++] == '-';
    if (i == t.size() || !IsDigit(t[i])) return std::nullopt;
    for (; i < t.size() && IsDigit(t[i]); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (t[i] - '0'), 100000000);
    }
    if (minus) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;
  if (digits.empty()) return negative ? -0.0F : 0.0F;

  const std::int64_t scale{exponent + point_at};
  const std::int64_t leading{scale +
                             static_cast<std::int64_t>(digits.size())};  // 10^(leading-1) <= x
  double magnitude{0.0};
  if (leading > 400) return std::nullopt;
  if (leading > -400) {
    const std::string text{digits + "e" + std::to_string(scale)};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec == std::errc::result_out_of_range) {
      if (leading > 0) return std::nullopt;
      magnitude = 0.0;
    }
  }
  if (magnitude > 3.4028235677973362E+38) return std::nullopt;
  return static_cast<float>(negative ? -magnitude : magnitude);
}

struct EndOfInput {};

// The read's rules over the stream of records: after each record's last
// character one blank, then (only when asked for) the next line.
class ReferenceRead {
 public:
  ReferenceRead(std::string first, qx::fuzz::ConsoleModel& console)
      : record_{std::move(first)}, console_{console} {}

  // nullopt when the item is done (stored, or left alone for a null value).
  std::optional<InputFailure> Item(float& value) {
    try {
      if (auto failure = Scan()) return failure;
    } catch (const EndOfInput&) {
      return kEndOfInput;
    }
    if (quoted_) return InputFailure{kListDirected, 1283};
    if (text_.empty()) return std::nullopt;
    const std::optional<float> converted{ReferenceReal(text_)};
    if (!converted) return InputFailure{kDataFormat, 1236};
    value = *converted;
    return std::nullopt;
  }

 private:
  enum class Mode { Plain, Parenthesised, Quoted };
  struct Char {
    char c;
    bool end;  // the blank after the record's last character
  };

  Char Get() {
    if (past_end_) {
      std::optional<std::string> next{console_.Next()};
      if (!next) throw EndOfInput{};
      record_ = std::move(*next);
      at_ = 0;
      past_end_ = false;
    }
    if (at_ < record_.size()) return {record_[at_++], false};
    past_end_ = true;
    return {' ', true};
  }

  std::optional<InputFailure> Add(char c) {
    if (text_.size() == 132) return InputFailure{kListDirected, 1283};
    text_ += c;
    return std::nullopt;
  }

  std::optional<InputFailure> Scan() {
    if (reuses_ != 0) {
      --reuses_;
      return std::nullopt;
    }
    text_.clear();
    quoted_ = false;
    if (separator_ == '/') return std::nullopt;
    Mode mode{Mode::Plain};
    for (;;) {
      const Char ch{Get()};
      const char c{ch.c};
      if (mode == Mode::Quoted) {
        if (ch.end) continue;
        if (c != '\'') {
          if (auto failure = Add(c)) return failure;
          continue;
        }
        const Char after{Get()};
        if (!after.end && after.c == '\'') {
          if (auto failure = Add('\'')) return failure;
          continue;
        }
        separator_ = after.c;
        return std::nullopt;
      }
      if (IsBlank(c)) {
        if ((text_.empty() && reuses_ == 0) || mode == Mode::Parenthesised) continue;
        separator_ = ' ';
        return std::nullopt;
      }
      if (c == '(' && text_.empty()) {
        mode = Mode::Parenthesised;
      } else if (c == ')' && mode == Mode::Parenthesised) {
        separator_ = ' ';
        return std::nullopt;
      } else if (c == '\'' && text_.empty()) {
        mode = Mode::Quoted;
        quoted_ = true;
      } else if (c == '*') {
        if (mode != Mode::Plain) return InputFailure{kListDirected, 1281};
        if (reuses_ != 0) return InputFailure{kListDirected, 1282};
        const std::optional<std::int32_t> count{ReferenceInteger(text_)};
        if (!count) return InputFailure{kListDirected, 1283};
        reuses_ = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*count) - 1U);
        text_.clear();
      } else if (c == ',') {
        if (text_.empty() && reuses_ == 0 && separator_ == ' ') {
          separator_ = ',';
        } else if (mode == Mode::Parenthesised) {
          if (auto failure = Add(c)) return failure;
        } else {
          separator_ = ',';
          return std::nullopt;
        }
      } else if (c == '/') {
        separator_ = '/';
        return std::nullopt;
      } else if (auto failure = Add(c)) {
        return failure;
      }
    }
  }

  std::string record_;
  qx::fuzz::ConsoleModel& console_;
  std::size_t at_{0};
  bool past_end_{false};
  char separator_{','};
  std::uint16_t reuses_{0};
  std::string text_;
  bool quoted_{false};
};

bool Same(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

std::string Values(const float (&v)[2]) {
  char text[64];
  std::snprintf(text, sizeof text, "%08X %08X", std::bit_cast<std::uint32_t>(v[0]),
                std::bit_cast<std::uint32_t>(v[1]));
  return text;
}

std::string Code(const std::optional<InputFailure>& f) {
  return f ? std::to_string(f->cls) + "/" + std::to_string(f->code) : "none";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 2048) return -1;
  const int items{1 + (data[0] & 1)};
  const float start[2]{kStart[(data[0] >> 1) & 3], kStart[(data[0] >> 3) & 3]};
  const std::string typed{reinterpret_cast<const char*>(data) + 1, size - 1};

  // The conversion alone, on the first line as one value text.
  {
    const std::string text{typed.substr(0, std::min(typed.find('\n'), typed.size()))};
    float value{start[0]};
    const bool converted{qx::io::ConvertReal(text, value)};
    const std::optional<float> expected{ReferenceReal(text)};
    QX_REQUIRE(converted == expected.has_value() && Same(value, expected ? *expected : start[0]),
               "ConvertReal of " + Shown(text));
  }

  // The reference, item by item; the first failure ends the statement.
  float expected[2]{start[0], start[1]};
  std::optional<InputFailure> expected_failure;
  {
    qx::fuzz::ConsoleModel console{typed};
    if (std::optional<std::string> first{console.Next()}) {
      ReferenceRead read{std::move(*first), console};
      for (int k = 0; k < items && !expected_failure; ++k)
        expected_failure = read.Item(expected[k]);
    } else {
      expected_failure = kEndOfInput;
    }
  }
  const std::string what{"typed " + Shown(typed) + ", " + std::to_string(items) +
                         " items\n  expected " + Values(expected) + " failure " +
                         Code(expected_failure)};
  if (expected_failure) {
    const int c{expected_failure->code};
    QX_REQUIRE(c == 1236 || c == 1281 || c == 1282 || c == 1283 || c == 1298, what);
  }

  // The reader alone.
  {
    qx::fuzz::ConsoleModel console{typed};
    float got[2]{start[0], start[1]};
    std::optional<InputFailure> failure;
    if (std::optional<std::string> first{console.Next()}) {
      qx::io::ListReader reader{std::move(*first), [&] {
                                  std::optional<std::string> next{console.Next()};
                                  if (!next) throw EndOfInput{};
                                  return std::move(*next);
                                }};
      try {
        for (int k = 0; k < items && !failure; ++k) failure = reader.ReadReal(got[k]);
      } catch (const EndOfInput&) {
        failure = kEndOfInput;
      }
    } else {
      failure = kEndOfInput;
    }
    QX_REQUIRE(
        failure == expected_failure && Same(got[0], expected[0]) && Same(got[1], expected[1]),
        what + "\n  reader   " + Values(got) + " failure " + Code(failure));
  }

  // The whole statement on the fake host.
  {
    qx::platform::FakeHost host{typed};
    float got[2]{start[0], start[1]};
    const std::optional<int> status{qx::platform::RunOnFake(host, [&] {
      qx::io::BeginListRead(0);
      for (int k = 0; k < items; ++k) qx::io::GetReal(got[k]);
      qx::io::EndStatement();
      qx::io::Stop();
    })};
    const std::string stated{what + "\n  statement " + Values(got) + "\n  console " +
                             Shown(host.Stdout())};
    QX_REQUIRE(Same(got[0], expected[0]) && Same(got[1], expected[1]), stated);
    if (!expected_failure) {
      QX_REQUIRE(status == 0, stated);
    } else {
      QX_REQUIRE(status == 1, stated);
      const std::optional<qx::fuzz::ReportedFailure> report{qx::fuzz::FindFailure(host.Stdout())};
      const std::string_view cls{expected_failure->cls == kDataFormat     ? "Data format"
                                 : expected_failure->cls == kListDirected ? "List directed"
                                                                          : "Operation"};
      QX_REQUIRE(report && report->code == expected_failure->code &&
                     report->message == std::string{cls} + " error in file USER",
                 stated);
    }
  }
  return 0;
}
