// Number fields against a slow exact path: any 32-bit integer in any Iw, any
// 32-bit or 64-bit real in any Fw.d or Ew.d. The field is exactly w
// characters; a value that fits shows the two-step rounded decimal (16
// significant digits half up, then the descriptor's digits half up, capped
// at 7 or 16); asterisks appear only when it does not fit; the rendering
// raises no floating-point exception and does not depend on the rounding
// direction in force.
//
// Input: one selector byte (item kind, F or E, rounding direction), w and d
// as two little-endian 16-bit numbers each (small unless the top bit is
// set), then the value's bits, little-endian.
#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "io/number_field.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

using qx::io::RealPrecision;

std::uint64_t Pow10(int n) {
  std::uint64_t r{1};
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Every significant digit of a finite non-zero magnitude, from the C
// library's conversion at a precision beyond the longest exact expansion (a
// 64-bit real has at most 767 significant digits), so nothing is rounded:
// magnitude = 0.digits x 10^exponent.
struct Digits {
  std::string digits;
  int exponent;
};

Digits ExactDigits(double magnitude) {
  char text[1200];
  std::snprintf(text, sizeof text, "%.1100e", magnitude);
  const std::string_view shown{text};
  const std::size_t e{shown.find('e')};
  std::string digits{shown.substr(0, 1)};
  digits.append(shown.substr(2, e - 2));
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, std::atoi(text + e + 1) + 1};
}

// The decimal a field shows: sign, and the magnitude r x 10^e.
struct Shown {
  bool negative;
  std::uint64_t r;
  int e;
};

Shown Rounded(double value, RealPrecision precision, char form, int d) {
  const bool negative{std::signbit(value)};
  if (value == 0.0) return {false, 0, 0};
  const Digits exact{ExactDigits(std::fabs(value))};
  // First rounding: 16 significant digits half up, s x 10^(p - 16).
  std::string first{exact.digits.substr(0, 16)};
  first.resize(16, '0');
  std::uint64_t s{std::stoull(first)};
  int p{exact.exponent};
  if (exact.digits.size() > 16 && exact.digits[16] >= '5') ++s;
  if (s == Pow10(16)) {
    s = Pow10(15);
    ++p;
  }
  // Second rounding: to n significant digits, half up; none left when n < 0.
  const int cap{precision == RealPrecision::Single ? 7 : 16};
  const int n{std::min(form == 'E' ? d : d + p, cap)};
  if (n < 0) return {false, 0, 0};
  const std::uint64_t unit{Pow10(16 - n)};
  const std::uint64_t r{unit == 1 ? s : (s + unit / 2) / unit};
  if (r == 0) return {false, 0, 0};
  return {negative, r, p - n};
}

std::string BodyF(const Shown& x, int d) {
  std::string scaled;  // the shown magnitude times 10^d, as an integer
  if (x.r != 0) {
    QX_REQUIRE(x.e + d >= 0, "oracle: F unit finer than 10^-d");
    scaled = std::to_string(x.r) + std::string(static_cast<std::size_t>(x.e + d), '0');
  }
  const auto places = static_cast<std::size_t>(d);
  if (scaled.size() < places) scaled.insert(0, places - scaled.size(), '0');
  std::string integer{scaled.substr(0, scaled.size() - places)};
  if (integer.empty() && d == 0) integer = "0";
  return std::string{x.negative ? "-" : ""} + integer + "." + scaled.substr(scaled.size() - places);
}

std::string BodyE(const Shown& x, int d) {
  const auto places = static_cast<std::size_t>(d);
  std::string mantissa;
  int q{0};
  if (x.r != 0) {
    mantissa = std::to_string(x.r);
    q = x.e + static_cast<int>(mantissa.size());
    if (mantissa.size() > places) mantissa.resize(places);
  }
  mantissa.resize(places, '0');
  char exponent[8];
  const int magnitude{q < 0 ? -q : q};
  if (magnitude <= 99) {
    std::snprintf(exponent, sizeof exponent, "E%c%02d", q < 0 ? '-' : '+', magnitude);
  } else {
    std::snprintf(exponent, sizeof exponent, "%c%03d", q < 0 ? '-' : '+', magnitude);
  }
  return std::string{x.negative ? "-" : ""} + "." + mantissa + exponent;
}

std::string Fit(const std::string& body, int w) {
  const auto width = static_cast<std::size_t>(w);
  if (body.size() > width) return std::string(width, '*');
  return std::string(width - body.size(), ' ') + body;
}

std::string ExpectedReal(double value, RealPrecision precision, char form, int w, int d) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (((bits >> 52) & 0x7FF) == 0x7FF) {
    const std::string_view kind{bits == 0xFFF8000000000000 ? "*#IND"
                                : (bits << 12) == 0        ? "*#INF"
                                                           : "*#NAN"};
    std::string field{kind.substr(0, static_cast<std::size_t>(w))};
    field.resize(static_cast<std::size_t>(w), '*');
    return field;
  }
  const Shown x{Rounded(value, precision, form, d)};
  return Fit(form == 'E' ? BodyE(x, d) : BodyF(x, d), w);
}

std::string Describe(char kind, char form, int w, int d, std::uint64_t bits, int direction) {
  char text[160];
  std::snprintf(text, sizeof text, "item %c, %c%d.%d, bits %016llX, rounding direction %d", kind,
                form, w, d, static_cast<unsigned long long>(bits), direction);
  return text;
}

// Widths and digit counts: mostly near the lengths of real fields, now and
// then anywhere in the valid range.
int Width(std::uint16_t raw) {
  return (raw & 0x8000) != 0 ? 1 + (raw & 0x7FFF) % 32767 : 1 + raw % 48;
}
int DigitCount(std::uint16_t raw) { return (raw & 0x8000) != 0 ? (raw & 0x7FFF) : raw % 24; }

constexpr int kDirections[]{FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t in[13]{};
  std::copy_n(data, std::min(size, sizeof in), in);
  const int selector{in[0]};
  const int w{Width(static_cast<std::uint16_t>(in[1] | in[2] << 8))};
  const int d{DigitCount(static_cast<std::uint16_t>(in[3] | in[4] << 8))};
  std::uint64_t bits{0};
  for (int i = 7; i >= 0; --i) bits = bits << 8 | in[5 + i];

  if (selector % 3 == 0) {
    const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    const std::optional<std::string> field{qx::io::IntegerField(value, w)};
    const std::string detail{Describe('I', 'I', w, 0, bits & 0xFFFFFFFF, 0)};
    if (value == INT32_MIN) {
      QX_REQUIRE(!field, detail);
      return 0;
    }
    QX_REQUIRE(field && *field == Fit(std::to_string(value), w),
               detail + "\n  field " + (field ? qx::fuzz::Shown(*field) : "none"));
    return 0;
  }

  const bool single{selector % 3 == 1};
  const char form{(selector / 3) % 2 == 0 ? 'F' : 'E'};
  const int direction{kDirections[(selector / 6) % 4]};
  const RealPrecision precision{single ? RealPrecision::Single : RealPrecision::Double};
  // A 32-bit item reaches the field widened exactly, as the statement passes it.
  const double value{
      single ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
             : std::bit_cast<double>(bits)};

  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetround(direction);
  const std::string field{qx::io::RealField(value, precision, form, w, d)};
  const int raised{std::fetestexcept(FE_ALL_EXCEPT)};
  std::fesetround(FE_TONEAREST);

  const std::string detail{
      Describe(single ? 'S' : 'D', form, w, d, std::bit_cast<std::uint64_t>(value), direction)};
  QX_REQUIRE(raised == 0, detail);
  QX_REQUIRE(field.size() == static_cast<std::size_t>(w), detail);
  const std::string expected{ExpectedReal(value, precision, form, w, d)};
  QX_REQUIRE(field == expected, detail + "\n  expected " + qx::fuzz::Shown(expected) +
                                    "\n  actual   " + qx::fuzz::Shown(field));
  return 0;
}
