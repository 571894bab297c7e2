/*
 * Checks the text that IntegerField and RealField give for a value, a width and a digit count,
 * first against tables of hand-written fields and then against a second implementation. Inputs
 * draws values from a seeded generator, ReferenceBody computes each field through ExactDecimal and
 * integer rounding, and CompareWithReference adds the width rule and reports differences. In both
 * routes a real value is rounded twice, first to 16 significant digits and then to the digits the
 * descriptor asks for, capped at 7 for single and 16 for double precision. One further test pins
 * down that rendering neither raises floating-point flags nor depends on the rounding direction.
 */
#include "io/number_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qx::io {
namespace {

// In the tables '_' stands for one blank, so that columns can be counted.
std::string Blanks(std::string_view shown) {
  std::string text{shown};
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

struct Descriptor {
  char form;
  std::int32_t w;
  std::int32_t d;
};

// "F9.1" -> {'F', 9, 1}.
Descriptor Parse(std::string_view text) {
  // The form is one letter, so the width starts at index 1. from_chars stops at the point, and the
  // digit count is read from just behind it. Nothing checks the text, so a table entry has to have
  // the full letter, width, point, digits shape.
  Descriptor r{text[0], 0, 0};
  const char* const end{text.data() + text.size()};
  const char* const dot{std::from_chars(text.data() + 1, end, r.w).ptr};
  std::from_chars(dot + 1, end, r.d);
  return r;
}

// Building values from bit patterns gives exact control over denormals, infinities and NaN
// payloads, which decimal literals can't express.
double FromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
float FromBits32(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Hexfloat shows a finite value without rounding, and the raw bits tell one NaN from another. For
// a single-precision item the bits are those of the widened 64-bit value.
std::string Describe(double value, RealPrecision precision, Descriptor f) {
  std::ostringstream out;
  out << (precision == RealPrecision::Single ? "32-bit " : "64-bit ") << f.form << f.w << '.' << f.d
      << " of " << std::hexfloat << value << " (bits " << std::hex
      << std::bit_cast<std::uint64_t>(value) << ")";
  return out.str();
}

// --- Integer fields ----------------------------------------------------------

TEST(IntegerField, RightJustifiedOrAsterisks) {
  struct Row {
    std::int32_t value;
    std::int32_t w;
    std::string_view field;
  };
  // The sign counts towards the width: -10 needs three places and so fills a width of 2 with
  // asterisks. A field that doesn't fit is replaced whole, never cut.
  constexpr std::array kRows{
      Row{3, 1, "3"},
      Row{3, 2, "_3"},
      Row{12, 1, "*"},
      Row{10, 1, "*"},
      Row{9, 1, "9"},
      Row{0, 1, "0"},
      Row{-1, 1, "*"},
      Row{-1, 2, "-1"},
      Row{-10, 2, "**"},
      Row{5, 12, "___________5"},
      Row{2147483647, 10, "2147483647"},
      Row{2147483647, 9, "*********"},
      Row{-2147483647, 11, "-2147483647"},
      Row{-2147483647, 10, "**********"},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(IntegerField(row.value, row.w), Blanks(row.field))
        << "I" << row.w << " of " << row.value;
  }
}

TEST(IntegerField, MostNegativeValueCannotBeRendered) {
  // Even a width of 40, ample for the 11 characters of -2147483648, gives no field at all. This
  // differs from the asterisks of a narrow field, and PutInt turns it into failure 1275.
  for (const std::int32_t w : {1, 11, 40}) {
    EXPECT_EQ(IntegerField(std::numeric_limits<std::int32_t>::min(), w), std::nullopt) << w;
  }
}

// --- Real fields --------------------------------------------------------------

struct RealRow {
  std::string_view descriptor;
  double value;
  std::string_view field;
};

void ExpectRows(RealPrecision precision, const std::vector<RealRow>& rows) {
  for (const RealRow& row : rows) {
    const Descriptor f{Parse(row.descriptor)};
    EXPECT_EQ(RealField(row.value, precision, f.form, f.w, f.d), Blanks(row.field))
        << Describe(row.value, precision, f);
  }
}

TEST(RealField, DoubleItems) {
  // These two patterns are the ends of the denormal range, where a double has fewer than 53
  // significant bits but its decimal expansion still has to yield correct leading digits.
  const double kTiniest{FromBits(0x0000000000000001)};
  const double kLargestDenormal{FromBits(0x000FFFFFFFFFFFFF)};
  ExpectRows(RealPrecision::Double,
             {
                 // The report's edit items.
                 {"F9.0", 99.578781, "_____100."},
                 {"F9.0", 0.49, "_______0."},
                 {"F9.0", 0.5, "_______1."},
                 {"F9.0", -5.0, "______-5."},
                 {"F9.0", 123456789.0, "*********"},
                 {"F9.1", 10.0423, "_____10.0"},
                 {"F9.1", 0.05, "_______.1"},
                 {"F9.1", 0.5, "_______.5"},
                 {"F9.1", 0.04, "_______.0"},
                 {"F9.1", -0.04, "_______.0"},
                 {"F9.1", -123.45, "___-123.5"},
                 {"F9.1", 1234567.8, "1234567.8"},
                 {"F9.1", 12345678.0, "*********"},
                 {"E10.4", 0.0, "_.0000E+00"},
                 {"E10.4", 1.0, "_.1000E+01"},
                 {"E10.4", -1.0, "-.1000E+01"},
                 {"E10.4", 1.0E-10, "_.1000E-09"},
                 {"E10.4", 0.99871234, "_.9987E+00"},
                 {"E10.4", 0.0063456, "_.6346E-02"},
                 {"E10.4", -0.0063456, "-.6346E-02"},
                 // One conductivity gives both fields of a row: 1.0/SIGMA and 1000.0*SIGMA.
                 {"F9.0", 1.0 / 0.01, "_____100."},
                 {"F9.1", 1000.0 * 0.01, "_____10.0"},
                 {"F9.0", 1.0 / -0.1186, "______-8."},
                 {"F9.1", 1000.0 * -0.1186, "___-118.6"},
                 // Negative zero, and negative values that round to zero, have no sign.
                 {"F9.0", -0.0, "_______0."},
                 {"F9.1", -0.0, "_______.0"},
                 {"E10.4", -0.0, "_.0000E+00"},
                 {"F9.0", -0.49, "_______0."},
                 // Halves round away from zero, with carry into a new leading digit.
                 {"F12.1", 3.25, "_________3.3"},
                 {"F9.0", -2.5, "______-3."},
                 {"F9.2", 0.125, "______.13"},
                 {"F9.2", -0.125, "_____-.13"},
                 {"F9.1", 0.96, "______1.0"},
                 {"F4.1", 9.96, "10.0"},
                 {"F9.2", 0.999, "_____1.00"},
                 {"E7.1", 0.96, "_.1E+01"},
                 // Two-step rounding: the 16-digit expansion decides first.
                 {"E10.4", 1.2345, "_.1235E+01"},
                 {"F9.0", std::nextafter(2.5, 0.0), "_______3."},
                 {"F9.1", 999999.95, "1000000.0"},
                 {"F20.1", 1234567890123456.5, "__1234567890123457.0"},
                 {"F20.1", 1234567890123456.25, "__1234567890123456.0"},
                 {"F25.10", 123456789.123456789, "_____123456789.1234568000"},
                 {"F25.20", 1.0 / 3.0, "____.33333333333333330000"},
                 {"F40.30", 0.1, "_________.100000000000000000000000000000"},
                 {"F12.9", static_cast<double>(0.1F), "__.100000001"},
                 {"E16.10", static_cast<double>(1.0F / 3.0F), "_.3333333433E+00"},
                 // The exponent takes three digits and loses its E beyond +-99.
                 {"E10.4", 1.0E98, "_.1000E+99"},
                 {"E10.4", 1.0E99, "_.1000+100"},
                 {"E10.4", 9.99996E98, "_.1000+100"},
                 {"E10.4", 1.0E100, "_.1000+101"},
                 {"E10.4", -1.0E100, "-.1000+101"},
                 {"E9.4", -1.0E100, "*********"},
                 {"E10.4", 1.0E-100, "_.1000E-99"},
                 {"E10.4", -1.0E-100, "-.1000E-99"},
                 {"E10.4", 1.0E-101, "_.1000-100"},
                 {"E10.4", std::numeric_limits<double>::max(), "_.1798+309"},
                 {"E10.4", std::numeric_limits<double>::min(), "_.2225-307"},
                 {"E10.4", kLargestDenormal, "_.2225-307"},
                 {"E10.4", kTiniest, "_.4941-323"},
                 {"E10.4", -kTiniest, "-.4941-323"},
                 {"F9.1", -kTiniest, "_______.0"},
                 {"F9.1", std::numeric_limits<double>::max(), "*********"},
                 {"F22.0", 1.0E20, "100000000000000000000."},
                 // E with no mantissa digits: only a carry keeps the value from zero.
                 {"E6.0", 7.0, "_.E+02"},
                 {"E6.0", 0.5, "_.E+01"},
                 {"E6.0", -7.0, "-.E+02"},
                 {"E6.0", 1.0, "_.E+00"},
                 {"E6.0", -1.0, "_.E+00"},
                 // Widths that are too small, or just enough.
                 {"F1.0", 0.0, "*"},
                 {"F2.0", 0.0, "0."},
                 {"F2.0", -0.4, "0."},
                 {"F2.0", -5.0, "**"},
                 {"F3.0", -5.0, "-5."},
                 {"F2.1", 0.5, ".5"},
                 {"F1.1", 0.5, "*"},
                 {"E9.4", 1.0, ".1000E+01"},
                 {"E5.4", 1.0, "*****"},
             });
}

TEST(RealField, SingleItemsKeepSevenDigits) {
  struct Row {
    std::string_view descriptor;
    float value;
    std::string_view field;
  };
  // Digits after the seventh become zeros, even in front of the point: 16777216 keeps 1677722 and
  // prints as 16777220. The same widened 1.0F / 3.0F that gives .3333333433 as a double item gives
  // .3333333000 here.
  const std::array kRows{
      Row{"F12.1", 10000.0F, "_____10000.0"},
      Row{"F12.0", 10000.0F, "______10000."},
      Row{"F12.1", 1234567.5F, "___1234568.0"},
      Row{"F12.1", 0.1F, "__________.1"},
      Row{"F12.9", 0.1F, "__.100000000"},
      Row{"F12.1", 10.0F, "________10.0"},
      Row{"F12.0", 100.0F, "________100."},
      Row{"F12.0", 10.0F, "_________10."},
      Row{"F12.1", 2.5F, "_________2.5"},
      Row{"F12.0", 2.5F, "__________3."},
      Row{"F12.1", -0.0F, "__________.0"},
      Row{"F12.1", 16777216.0F, "__16777220.0"},
      Row{"E16.10", 1.0F / 3.0F, "_.3333333000E+00"},
      Row{"F12.1", std::numeric_limits<float>::max(), "************"},
      Row{"E10.4", std::numeric_limits<float>::max(), "_.3403E+39"},
      Row{"E10.4", FromBits32(0x00000001), "_.1401E-44"},
  };
  for (const Row& row : kRows) {
    const Descriptor f{Parse(row.descriptor)};
    // RealField takes a double, so the value is widened, which is exact. Only the precision
    // argument tells it to stop at seven digits.
    const double widened{static_cast<double>(row.value)};
    EXPECT_EQ(RealField(widened, RealPrecision::Single, f.form, f.w, f.d), Blanks(row.field))
        << Describe(widened, RealPrecision::Single, f);
  }
}

TEST(RealField, LongFields) {
  struct Row {
    Descriptor descriptor;
    double value;
    // An owning string is needed here, because the expected fields are concatenated at run time
    // and a view would point into a destroyed temporary.
    std::string field;
  };
  const auto blanks = [](std::size_t n) { return std::string(n, ' '); };
  const auto zeros = [](std::size_t n) { return std::string(n, '0'); };
  // The parts of each field add up to its width. In the first row 766 blanks, the point, 16 threes
  // and 31984 zeros make 32767, so a changed digit count needs a matching change in the blanks.
  const std::array kRows{
      Row{{'F', 32767, 32000}, 1.0 / 3.0, blanks(766) + "." + std::string(16, '3') + zeros(31984)},
      Row{{'F', 32767, 32767}, -2.5, std::string(32767, '*')},
      Row{{'E', 32767, 32760}, -1.0E-300, " -.1" + zeros(32759) + "-299"},
      Row{{'F', 320, 0},
          std::numeric_limits<double>::max(),
          blanks(10) + "1797693134862316" + zeros(293) + "."},
      Row{{'F', 330, 325}, FromBits(0x0000000000000001), blanks(4) + "." + zeros(323) + "49"},
  };
  for (const Row& row : kRows) {
    const Descriptor& f{row.descriptor};
    EXPECT_EQ(RealField(row.value, RealPrecision::Double, f.form, f.w, f.d), row.field)
        << Describe(row.value, RealPrecision::Double, f);
  }
  EXPECT_EQ(IntegerField(7, 32767), blanks(32766) + "7");
}

TEST(RealField, NotANumber) {
  struct Row {
    double value;
    std::int32_t w;
    std::string_view field;
  };
  const double kInfinity{FromBits(0x7FF0000000000000)};
  const double kIndefinite{FromBits(0xFFF8000000000000)};
  const double kQuiet{FromBits(0x7FF8000000000000)};
  // The text starts with an asterisk and is filled with asterisks on the right, or cut on the
  // right when the width is under 5. Infinity loses its sign. Only the exact pattern
  // 0xFFF8000000000000 gives IND; one more payload bit, or a clear sign bit, gives NAN.
  const std::array kRows{
      Row{kInfinity, 9, "*#INF****"},
      Row{-kInfinity, 9, "*#INF****"},
      Row{kIndefinite, 10, "*#IND*****"},
      Row{kQuiet, 10, "*#NAN*****"},
      Row{FromBits(0xFFF8000000000001), 5, "*#NAN"},
      Row{FromBits(0x7FF0000000000001), 6, "*#NAN*"},
      Row{FromBits(0xFFF4000000000000), 6, "*#NAN*"},
      // A 32-bit invalid result widens to the same pattern as the 64-bit one.
      Row{static_cast<double>(FromBits32(0xFFC00000)), 5, "*#IND"},
      Row{static_cast<double>(FromBits32(0x7FC00000)), 5, "*#NAN"},
      Row{kInfinity, 5, "*#INF"},
      Row{kInfinity, 1, "*"},
      Row{kIndefinite, 3, "*#I"},
      Row{kQuiet, 4, "*#NA"},
  };
  for (const Row& row : kRows) {
    // The form, the digit count and the precision must not influence these fields, so each row is
    // tried in all four combinations.
    for (const Descriptor f : {Descriptor{'F', row.w, 1}, Descriptor{'E', row.w, 4}}) {
      for (const RealPrecision precision : {RealPrecision::Single, RealPrecision::Double}) {
        EXPECT_EQ(RealField(row.value, precision, f.form, f.w, f.d), row.field)
            << Describe(row.value, precision, f);
      }
    }
  }
}

// The program checks the exception flags around its own arithmetic, so
// rendering must leave them alone; and its digits must not depend on the
// rounding direction in force.
TEST(RealField, LeavesTheFloatingPointEnvironmentAlone) {
  // The last entry is a signaling NaN, on which ordinary arithmetic raises the invalid flag, so it
  // shows whether special values are sorted out before any floating-point operation touches them.
  const std::array kValues{0.0,
                           -0.0,
                           1.0,
                           0.1,
                           2.5,
                           -123.45,
                           1.0E300,
                           1.0E-300,
                           99.578781,
                           std::nextafter(2.5, 0.0),
                           std::numeric_limits<double>::max(),
                           FromBits(0x0000000000000001),
                           FromBits(0x7FF0000000000000),
                           FromBits(0xFFF8000000000000),
                           FromBits(0x7FF0000000000001)};
  const std::array kDescriptors{Descriptor{'F', 9, 0}, Descriptor{'F', 9, 1},
                                Descriptor{'E', 10, 4}, Descriptor{'F', 40, 30}};
  const auto render_all = [&] {
    std::vector<std::string> fields;
    for (const double value : kValues) {
      for (const Descriptor f : kDescriptors) {
        fields.push_back(RealField(value, RealPrecision::Double, f.form, f.w, f.d));
        fields.push_back(RealField(value, RealPrecision::Single, f.form, f.w, f.d));
      }
    }
    return fields;
  };
  // The flags are sticky, and building the tables or earlier tests may have set some. They are
  // cleared right before rendering and copied into raised before the assertion macros run.
  std::feclearexcept(FE_ALL_EXCEPT);
  const std::vector<std::string> nearest{render_all()};
  const int raised{std::fetestexcept(FE_ALL_EXCEPT)};
  EXPECT_EQ(raised, 0);
  for (const int direction : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(direction);
    const std::vector<std::string> directed{render_all()};
    // The rounding direction is state of the whole thread. It goes back to nearest before the
    // comparison, so that neither the test library nor later tests run under a directed mode.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(directed, nearest) << "rounding direction " << direction;
  }
}

// --- An independent reference ------------------------------------------------------
//
// It works in decimal from the start: the value's integer mantissa is held in
// base 10^9 and multiplied by powers of two or five, and the roundings are
// done as integer arithmetic on the scaled value, not on digit strings.

// Base 10^9 limbs, least significant first.
using Numeral = std::vector<std::uint64_t>;
// ExactDecimal prints each limb with exactly nine digits, so this base and that format have to
// change together.
constexpr std::uint64_t kBillion{1'000'000'000};

// factor < 2^32, so that a limb times it stays within 64 bits.
void MultiplyDecimal(Numeral& numeral, std::uint64_t factor) {
  std::uint64_t carry{0};
  for (std::uint64_t& limb : numeral) {
    // With a limb below 10^9 and a factor below 2^32 the product stays under 4.3 × 10^18, which
    // leaves ample room for the carry. For example 999999999 times 5 gives the limb 999999995 and
    // the carry 4.
    const std::uint64_t t{limb * factor + carry};
    limb = t % kBillion;
    carry = t / kBillion;
  }
  // A factor such as 2^31 can leave a carry above 10^9, which needs two new limbs, hence a loop
  // rather than a single push.
  for (; carry != 0; carry /= kBillion) numeral.push_back(carry % kBillion);
}

// A positive finite magnitude as 0.digits × 10^exponent, with all its digits.
struct Exact {
  // No zeros stand at either end, so 12.5 is held as "125" with exponent 2, and 0.5 as "5" with
  // exponent 0.
  std::string digits;
  int exponent;
};

// Writes the magnitude as an integer times 2^e and removes the power of two exactly. Zero must not
// be passed: it has no nonzero digit for the trimming below to find, so ReferenceBody handles it
// separately.
Exact ExactDecimal(double magnitude) {
  int e{0};
  const double fraction{std::frexp(magnitude, &e)};
  // The fraction has at most 53 significant bits, so scaling by 2^53 gives an integer and the cast
  // loses nothing. Denormals work too, since frexp normalizes them.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  e -= 53;
  Numeral numeral{mantissa % kBillion, mantissa / kBillion % kBillion,
                  mantissa / kBillion / kBillion};
  int point{0};
  while (e > 0) {
    // Steps of at most 31 keep the factor below the 2^32 that MultiplyDecimal requires.
    const int k{std::min(e, 31)};
    MultiplyDecimal(numeral, std::uint64_t{1} << k);
    e -= k;
  }
  while (e < 0) {
    // Dividing by 2^k equals multiplying by 5^k and moving the decimal point k places left, which
    // point records. The step stops at 13 because 5^13 is 1220703125, while 5^14 would exceed
    // 2^32.
    const int k{std::min(-e, 13)};
    std::uint64_t power{1};
    for (int i = 0; i < k; ++i) power *= 5;
    MultiplyDecimal(numeral, power);
    point += k;
    e += k;
  }
  std::string digits;
  for (auto it = numeral.rbegin(); it != numeral.rend(); ++it) {
    char limb[16];
    // The padding to nine digits keeps zeros inside the number; without it a limb of 5 would lose
    // eight places.
    std::snprintf(limb, sizeof limb, "%09llu", static_cast<unsigned long long>(*it));
    digits += limb;
  }
  const int count{static_cast<int>(digits.size())};
  const std::size_t first{digits.find_first_not_of('0')};
  digits = digits.substr(first, digits.find_last_not_of('0') + 1 - first);
  // The digits left after dropping leading zeros, less the places moved, give the exponent. For
  // 0.5 the integer is 5 × 10^52, which has 53 digits, and point is 53, so the exponent is 0.
  // Trailing zeros don't matter, as the count was taken before trimming.
  return {digits, count - static_cast<int>(first) - point};
}

std::uint64_t PowerOf10(int n) {
  // Exact for n up to 19; 10^20 no longer fits 64 bits. The callers stay within 0 to 16.
  std::uint64_t r{1};
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// The field before width is applied.
std::string ReferenceBody(double value, RealPrecision precision, char form, int d) {
  // signbit also sees the sign of -0.0, which a comparison with zero would miss. The sign is
  // dropped again below if no digit survives rounding.
  bool negative{std::signbit(value)};
  // The magnitude after the first rounding is s × 10^(p - 16), s of 16 digits.
  std::uint64_t s{0};
  int p{0};
  if (value != 0.0) {
    Exact exact{ExactDecimal(std::fabs(value))};
    // Padding to 17 digits makes sure that sixteen digits and the rounding digit after them exist,
    // even for a value such as 0.5.
    exact.digits.resize(std::max<std::size_t>(exact.digits.size(), 17), '0');
    // The digits are exact, so the 17th alone decides the half. The double just below 2.5 starts
    // 2499999999999999 followed by 5, so s becomes 2500000000000000, and a field without decimals
    // then shows 3.
    s = std::stoull(exact.digits.substr(0, 16)) + (exact.digits[16] >= '5' ? 1 : 0);
    p = exact.exponent;
    // A carry out of sixteen nines gives 10^16. Moving the factor of ten into p keeps s at sixteen
    // digits, which the second rounding relies on.
    if (s == PowerOf10(16)) {
      s = PowerOf10(15);
      ++p;
    }
  }
  const int cap{precision == RealPrecision::Single ? 7 : 16};
  // E keeps d digits in all, F keeps d after the point plus the p before it. For small values p is
  // negative: 0.004 with one decimal has p = -2 and n = -1, so no digit is left and r stays 0.
  const int n{std::min(form == 'E' ? d : d + p, cap)};
  // The magnitude after the second rounding is r × 10^(p - n).
  std::uint64_t r{0};
  if (n >= 0) {
    const std::uint64_t unit{PowerOf10(16 - n)};
    // With n = 0 the unit is 10^16, so r is 1 from half a unit upward. That is how 0.05 with one
    // decimal, where p is -1, becomes .1 while 0.04 becomes .0.
    r = (s + unit / 2) / unit;
  }
  if (r == 0) negative = false;
  std::string body;
  if (form == 'F') {
    // The value times 10^d is an integer; the point goes d places from the right.
    std::string scaled{r == 0 ? "" : std::to_string(r) + std::string(d + p - n, '0')};
    // Zeros on the left supply the places between the point and the first digit: 0.05 with two
    // decimals has r = 5, which becomes "05" and then ".05".
    if (scaled.size() < static_cast<std::size_t>(d)) scaled.insert(0, d - scaled.size(), '0');
    std::string integer{scaled.substr(0, scaled.size() - d)};
    // A lone zero appears before the point only when there are no decimals, as in "0."; otherwise
    // a value below one starts with the point.
    if (integer.empty() && d == 0) integer = "0";
    body = integer + "." + scaled.substr(scaled.size() - d);
  } else {
    std::string mantissa;
    int q{0};
    if (r != 0) {
      mantissa = std::to_string(r);
      // A carry makes r one digit longer than n and so raises the exponent. 0.96 with one digit
      // gives r = 10 and q = 0 - 1 + 2 = 1, hence .1E+01.
      q = p - n + static_cast<int>(mantissa.size());
    }
    // This both fills the places beyond the precision cap with zeros and cuts the extra zero that
    // a carry leaves, such as the one in 10.
    mantissa.resize(d, '0');
    char exponent[16];
    if (std::abs(q) <= 99) {
      std::snprintf(exponent, sizeof exponent, "E%c%02d", q < 0 ? '-' : '+', std::abs(q));
    } else {
      std::snprintf(exponent, sizeof exponent, "%c%03d", q < 0 ? '-' : '+', std::abs(q));
    }
    body = "." + mantissa + exponent;
  }
  return negative ? "-" + body : body;
}

// Values spread over every exponent, and values within a few steps of a
// short decimal or of the midpoint between two short decimals.
class Inputs {
 public:
  double AnyDouble() {
    for (;;) {
      // Uniform random bits make every exponent equally likely, denormals included. Infinities and
      // NaNs are drawn again because ExactDecimal needs a finite value.
      const double v{FromBits(rng_())};
      if (std::isfinite(v)) return v;
    }
  }
  double AnyFloat() {
    for (;;) {
      const float v{FromBits32(static_cast<std::uint32_t>(rng_()))};
      if (std::isfinite(v)) return static_cast<double>(v);
    }
  }
  double NearDecimal(bool single, int max_exponent) {
    std::string text{rng_() % 2 == 0 ? "-" : ""};
    const int length{Uniform(1, single ? 9 : 17)};
    text.push_back(static_cast<char>('1' + rng_() % 9));
    for (int i = 1; i < length; ++i) text.push_back(static_cast<char>('0' + rng_() % 10));
    // An appended 5 puts the value at the midpoint between two decimals of the chosen length,
    // where a slip in either rounding shows up.
    if (rng_() % 2 == 0) text.push_back('5');
    text += "e" + std::to_string(Uniform(-max_exponent, max_exponent));
    const int steps{Uniform(-2, 2)};
    if (single) {
      float v{std::strtof(text.c_str(), nullptr)};
      for (int i = 0; i < std::abs(steps); ++i) v = std::nextafter(v, steps < 0 ? 0.0F : 1.0E30F);
      return static_cast<double>(v);
    }
    double v{std::strtod(text.c_str(), nullptr)};
    for (int i = 0; i < std::abs(steps); ++i) v = std::nextafter(v, steps < 0 ? 0.0 : 1.0E300);
    // With exponents near 320 strtod can overflow to infinity, so the largest finite double stands
    // in. The float branch has no such check: its caller's limit of 12 and at most ten digits stay
    // far below the float maximum.
    return std::isfinite(v) ? v : std::numeric_limits<double>::max();
  }
  int Digits() {
    const int pick{Uniform(0, 99)};
    // About 70 of 100 draws give up to 8 digits and 25 give up to 20. The remaining 5 go up to
    // 400, far past the precision cap, to exercise long zero filling.
    return pick < 70 ? Uniform(0, 8) : pick < 95 ? Uniform(0, 20) : Uniform(0, 400);
  }
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>{low, high}(rng_); }
  char Form() { return rng_() % 2 == 0 ? 'F' : 'E'; }

 private:
  // The fixed seed lets a failing value be reproduced. Each test makes its own Inputs, so the
  // values don't depend on which tests ran before, but an added draw shifts all later ones.
  std::mt19937_64 rng_{71};
};

// Renders `count` values from `next` with random descriptors whose width lies
// around the field's length, and compares with the reference.
template <typename Next>
void CompareWithReference(Inputs& in, RealPrecision precision, int count, Next next) {
  int failures{0};
  for (int i = 0; i < count; ++i) {
    const double value{next()};
    const char form{in.Form()};
    const int d{in.Digits()};
    const std::string body{ReferenceBody(value, precision, form, d)};
    const int length{static_cast<int>(body.size())};
    // Widths from two below to two above the length cover overflow, an exact fit and blank
    // filling. The lower limit of 1 prevents a zero or negative width.
    const int w{in.Uniform(std::max(1, length - 2), length + 2)};
    const std::string expected{length > w ? std::string(w, '*')
                                          : std::string(w - length, ' ') + body};
    const std::string actual{RealField(value, precision, form, w, d)};
    // The counter moves only on a mismatch and goes on past ten, so the log stays short while the
    // final check still reports the full number.
    if (actual != expected && ++failures <= 10) {
      ADD_FAILURE() << Describe(value, precision, Descriptor{form, w, d}) << "\n  expected \""
                    << expected << "\"\n  actual   \"" << actual << "\"";
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RealField, AgreesWithTheReferenceNearShortDecimals) {
  Inputs in;
  CompareWithReference(in, RealPrecision::Double, 60000, [&] { return in.NearDecimal(false, 25); });
  CompareWithReference(in, RealPrecision::Single, 40000, [&] { return in.NearDecimal(true, 12); });
}

TEST(RealField, AgreesWithTheReferenceOverAllExponents) {
  Inputs in;
  // Exponents up to 320 in both directions reach denormals and the overflow limit, which the range
  // of 25 in the preceding test doesn't.
  CompareWithReference(in, RealPrecision::Double, 8000, [&] { return in.NearDecimal(false, 320); });
  CompareWithReference(in, RealPrecision::Double, 10000, [&] { return in.AnyDouble(); });
  CompareWithReference(in, RealPrecision::Single, 40000, [&] { return in.AnyFloat(); });
}

}  // namespace
}  // namespace qx::io
