#include "io/list_input.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx::io {
namespace {

constexpr InputFailure kNoNumber{14, 1236};
constexpr InputFailure kInParentheses{17, 1281};
constexpr InputFailure kSecondCount{17, 1282};
constexpr InputFailure kBadText{17, 1283};

// A variable's value before the read: a null value must leave it so.
constexpr float kKept{-7.25f};

std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }
// The stored value is the 64-bit reading rounded to 32 bits.
float F(double v) { return static_cast<float>(v); }

// The lines typed after the first; running out means the reader asked for
// a line the user would never have been prompted to give.
struct EndOfScript {};

struct TwoValues {
  float first{kKept};
  float second{kKept};
  std::optional<InputFailure> failure;
  std::size_t lines_requested{0};
};

// One free-form read of two 32-bit reals, as the layer entry does it.
TwoValues ReadTwo(const std::vector<std::string>& lines) {
  TwoValues result;
  std::size_t next{1};
  ListReader reader{lines.at(0), [&] {
                      if (next == lines.size()) throw EndOfScript{};
                      ++result.lines_requested;
                      return lines[next++];
                    }};
  result.failure = reader.ReadReal(result.first);
  if (!result.failure) result.failure = reader.ReadReal(result.second);
  return result;
}

struct ReadCase {
  std::vector<std::string> lines;
  float first;
  float second;
  std::optional<InputFailure> failure;
  std::size_t lines_requested;
};

void ExpectReads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    std::string label;
    for (const std::string& line : c.lines) label += "[" + line + "]";
    TwoValues got;
    try {
      got = ReadTwo(c.lines);
    } catch (const EndOfScript&) {
      ADD_FAILURE() << label << ": asked for a line beyond the script";
      continue;
    }
    EXPECT_EQ(Bits(got.first), Bits(c.first)) << label << " first " << got.first;
    EXPECT_EQ(Bits(got.second), Bits(c.second)) << label << " second " << got.second;
    EXPECT_EQ(got.failure, c.failure) << label;
    EXPECT_EQ(got.lines_requested, c.lines_requested) << label;
  }
}

TEST(ListReaderTest, TwoValueExamples) {
  ExpectReads({
      {{"10,100"}, 10.0f, 100.0f, std::nullopt, 0},
      {{"10 100"}, 10.0f, 100.0f, std::nullopt, 0},
      {{"10 ,  100"}, 10.0f, 100.0f, std::nullopt, 0},
      {{"10,", "100"}, 10.0f, 100.0f, std::nullopt, 1},
      {{"", "10 100"}, 10.0f, 100.0f, std::nullopt, 1},
      {{"10 100 1000"}, 10.0f, 100.0f, std::nullopt, 0},
      {{",100"}, kKept, 100.0f, std::nullopt, 0},
      {{"10,,100"}, 10.0f, kKept, std::nullopt, 0},
      {{"10/"}, 10.0f, kKept, std::nullopt, 0},
      {{"2*50"}, 50.0f, 50.0f, std::nullopt, 0},
      {{"1*50 60"}, 50.0f, 60.0f, std::nullopt, 0},
      {{"1.5-3 2E2"}, F(0.0015), 200.0f, std::nullopt, 0},
      {{"1.5D1,1e1"}, 15.0f, 10.0f, std::nullopt, 0},
      {{"-.5,+5."}, -0.5f, 5.0f, std::nullopt, 0},
      {{"1E-50,1"}, 0.0f, 1.0f, std::nullopt, 0},
      {{"abc"}, kKept, kKept, kNoNumber, 0},
      {{"1E39,1"}, kKept, kKept, kNoNumber, 0},
      {{"(10,100)"}, kKept, kKept, kNoNumber, 0},
      {{"'10',100"}, kKept, kKept, kBadText, 0},
      {{"2*3*4"}, kKept, kKept, kSecondCount, 0},
      {{"x*5"}, kKept, kKept, kBadText, 0},
  });
}

TEST(ListReaderTest, SeparatorsNullsAndLineEnds) {
  ExpectReads({
      {{"10\t100"}, 10.0f, 100.0f, std::nullopt, 0},
      {{"10", "   ", "", "\t100"}, 10.0f, 100.0f, std::nullopt, 3},
      // The line end is a blank, so a comma opening the next line joins it...
      {{"10", ",100"}, 10.0f, 100.0f, std::nullopt, 1},
      // ...but after a comma it is a second comma: a null value.
      {{"10,", ",100"}, 10.0f, kKept, std::nullopt, 1},
      {{"10 /"}, 10.0f, kKept, std::nullopt, 0},
      {{"/"}, kKept, kKept, std::nullopt, 0},
      {{"/10 20"}, kKept, kKept, std::nullopt, 0},
      {{",,"}, kKept, kKept, std::nullopt, 0},
      {{"( 1 0 ) 20"}, 10.0f, 20.0f, std::nullopt, 0},
      {{"(),5"}, kKept, 5.0f, std::nullopt, 0},
      {{"(10,", "100)"}, kKept, kKept, kNoNumber, 1},
      {{"1.5+3"}, kKept, kKept, kNoNumber, 0},
      {{"3.4028235E38 3.41E38"}, std::nextafter(INFINITY, 0.0f), kKept, kNoNumber, 0},
  });
}

TEST(ListReaderTest, RepeatCounts) {
  ExpectReads({
      // The 16-bit counter holds r - 1 and stops only at 0.
      {{"0*50"}, 50.0f, 50.0f, std::nullopt, 0},
      {{"-1*50"}, 50.0f, 50.0f, std::nullopt, 0},
      {{"65536*50"}, 50.0f, 50.0f, std::nullopt, 0},
      {{"65537*50 60"}, 50.0f, 60.0f, std::nullopt, 0},
      {{"#2*50"}, 50.0f, 50.0f, std::nullopt, 0},
      // r* before a separator gives r null values; the line is not left.
      {{"2*"}, kKept, kKept, std::nullopt, 0},
      {{"2* 5"}, kKept, kKept, std::nullopt, 0},
      {{"2*,5"}, kKept, kKept, std::nullopt, 0},
      // After 1* nothing is pending, so blanks before the value are skipped.
      {{"1* 5", "6"}, 5.0f, 6.0f, std::nullopt, 1},
      {{"1*2*3"}, 3.0f, 3.0f, std::nullopt, 0},
      // Reuses come before the slash.
      {{"2*5/"}, 5.0f, 5.0f, std::nullopt, 0},
      {{"2*(3)"}, 3.0f, 3.0f, std::nullopt, 0},
      {{"*5"}, kKept, kKept, kBadText, 0},
      {{"1.5*5"}, kKept, kKept, kBadText, 0},
      {{"(2*3)"}, kKept, kKept, kInParentheses, 0},
      {{"5 2*3*4"}, 5.0f, kKept, kSecondCount, 0},
      {{"2*abc"}, kKept, kKept, kNoNumber, 0},
  });
}

TEST(ListReaderTest, QuotedTextsFail) {
  ExpectReads({
      {{"''"}, kKept, kKept, kBadText, 0},
      {{"'it''s'"}, kKept, kKept, kBadText, 0},
      {{"'10", "',5"}, kKept, kKept, kBadText, 1},
      {{"5 '1'"}, 5.0f, kKept, kBadText, 0},
      {{"2*'1'"}, kKept, kKept, kBadText, 0},
      // Apostrophes and parentheses inside a value are ordinary characters.
      {{"1'2"}, kKept, kKept, kNoNumber, 0},
      {{"1(2"}, kKept, kKept, kNoNumber, 0},
      {{"1)"}, kKept, kKept, kNoNumber, 0},
  });
}

// Only texts continued over lines can outgrow the 132-character value text;
// the 133rd character fails at once, without asking for more lines.
TEST(ListReaderTest, ValueTextHolds132Characters) {
  const std::string open_zeros{"(" + std::string(100, '0')};
  const std::string open_quote{"'" + std::string(100, 'a')};
  ExpectReads({
      {{open_zeros, std::string(31, '0') + "1)", "2"}, 1.0f, 2.0f, std::nullopt, 2},
      {{open_zeros, std::string(32, '0') + "1)"}, kKept, kKept, kBadText, 1},
      {{open_quote, std::string(40, 'a')}, kKept, kKept, kBadText, 1},
      // A line end inside quotes adds no character: 132 exactly, then closed.
      {{open_quote, std::string(32, 'a'), "'"}, kKept, kKept, kBadText, 2},
  });
}

TEST(ListReaderTest, LastItemServedNeedsNoFurtherLine) {
  ExpectReads({
      {{"10", "20"}, 10.0f, 20.0f, std::nullopt, 1},
      {{"10 20"}, 10.0f, 20.0f, std::nullopt, 0},
      {{"(10)(20)"}, 10.0f, 20.0f, std::nullopt, 0},
  });
  // A single-value read ending with its line stops there.
  bool asked{false};
  ListReader reader{"7", [&] {
                      asked = true;
                      return std::string{"8"};
                    }};
  float value{kKept};
  EXPECT_EQ(reader.ReadReal(value), std::nullopt);
  EXPECT_EQ(value, 7.0f);
  EXPECT_FALSE(asked);
}

struct RealCase {
  std::string text;
  std::optional<std::uint32_t> bits;  // nullopt: no number
};

std::string Printed(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

TEST(ConvertRealTest, NumberSyntaxAndRange) {
  constexpr std::uint32_t kLargest{0x7F7FFFFF};
  constexpr std::uint32_t kNegativeZero{0x80000000};
  // The largest 32-bit real plus half its last place rounds to infinity;
  // the 64-bit real just below it is the last one accepted.
  const double midpoint{std::ldexp(static_cast<double>((1 << 25) - 1), 103)};
  const double last_accepted{std::nextafter(midpoint, 0.0)};
  const RealCase cases[] = {
      {"1.5-3", Bits(F(0.0015))},
      {"-1.5-3", Bits(F(-0.0015))},
      {".5-1", Bits(F(0.05))},
      {"1.5E+3", Bits(1500.0f)},
      {"1.5d1", Bits(15.0f)},
      {"1.5D-1", Bits(F(0.15))},
      {"25e-1", Bits(2.5f)},
      {"007.", Bits(7.0f)},
      {"1.5+3", std::nullopt},
      {"1-2-3", std::nullopt},
      {"1--3", std::nullopt},
      {"1-", std::nullopt},
      {"1E", std::nullopt},
      {"1E+", std::nullopt},
      {"1E5x", std::nullopt},
      {"1.2.3", std::nullopt},
      {"..", std::nullopt},
      {"++1", std::nullopt},
      {"1,5", std::nullopt},
      {"abc", std::nullopt},
      // No digit in the mantissa: zero, whatever the exponent.
      {"-", kNegativeZero},
      {".", 0},
      {"+", 0},
      {"E5", 0},
      {".e5", 0},
      {"-E99999999", kNegativeZero},
      {"0E99999999999", 0},
      {"+-5", 0},  // "+E-5"
      // The 18 significant digits decide: 1 + 2^-24 + 2^-53 (the 64-bit
      // rounding boundary just above the 32-bit one after 1) is
      // 1.00000005960464488641...; its first 18 digits lie below it and give
      // 1.0 after the tie to even, one more digit above it would give 1+2^-23.
      {"1.000000059604644889", Bits(1.0f)},
      {"1.00000005960464489", Bits(std::nextafter(1.0f, 2.0f))},
      {"1000000059604644889E-18", Bits(1.0f)},
      {"0.0001000000059604644889E4", Bits(1.0f)},
      {"0.000100000005960464489E4", Bits(std::nextafter(1.0f, 2.0f))},
      // The 32-bit range, judged on the 64-bit value.
      {"3.4028235E38", kLargest},
      {Printed(last_accepted), kLargest},
      {"-" + Printed(last_accepted), kLargest | kNegativeZero},
      {"3.4028235677973364E38", kLargest},
      {Printed(midpoint), std::nullopt},
      {"3.4028235677973365E38", std::nullopt},
      {"3.41E38", std::nullopt},
      {"-3.41E38", std::nullopt},
      {"1E308", std::nullopt},
      {"1E309", std::nullopt},
      {"1E99999999999", std::nullopt},
      // Too small becomes zero or a denormal.
      {"1E-50", 0},
      {"-1E-50", kNegativeZero},
      {"1.4E-45", 1},
      {"1E-400", 0},
      {"1E-99999999999", 0},
  };
  for (const RealCase& c : cases) {
    float value{kKept};
    const bool ok{ConvertReal(c.text, value)};
    EXPECT_EQ(ok, c.bits.has_value()) << c.text;
    EXPECT_EQ(Bits(value), c.bits.value_or(Bits(kKept))) << c.text << " gave " << value;
  }
}

TEST(ConvertRealTest, LeavesExceptionFlagsAndErrnoAlone) {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_DIVBYZERO);
  errno = 0;
  for (const char* text : {"1E-50", "1E-400", "1E400", "1E39", "0.1", "3.4028235E38"}) {
    float value{0.0f};
    ConvertReal(text, value);
  }
  const int raised{std::fetestexcept(FE_ALL_EXCEPT)};
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(raised, FE_DIVBYZERO);
  EXPECT_EQ(errno, 0);
}

}  // namespace
}  // namespace qx::io
