/*
 * Checks number output and input against tables of expected texts and values. FormatNumber's
 * shortest form is compared exactly, then read back over random magnitudes by the C library as
 * well as by ParseNumber. AppendNumber is held to rounding at a given count of digits, and to
 * leaving its string alone when it throws. ParseNumber is checked from both sides: what it
 * accepts, and which fault it gives for the rest.
 */
#include "cli/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "cli/errors.h"

namespace qxem::cli {
namespace {

TEST(FormatNumber, ShortestTextThatReadsBack) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},      {1.0, "1"},         {-3.0, "-3"},        {1e-5, "1e-05"},
      {0.0, "0"},        {-0.0, "-0"},       {123456.75, "123456.75"},
      {1.0 / 3.0, "0.3333333333333333"},     {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.text) << c.text;
}

TEST(FormatNumber, RoundTripsRandomDoubles) {
  // The fixed seed repeats the same draws on each run, so a failure can be reproduced. Exponents
  // within 300 of zero keep pow clear of overflow and of subnormal results.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(-300, 300);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::pow(10.0, exponent(rng)) * (i % 2 ? -1 : 1);
    const std::string text = FormatNumber(x);
    // strtod is a second, independent reader: an error shared by FormatNumber and ParseNumber
    // would still show here.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    EXPECT_EQ(ParseNumber(text).value, x) << text;
  }
}

TEST(FormatNumber, RoundedToSignificantDigits) {
  // Rounding acts on the stored binary value: -2.55 is held as about -2.5499999999999998, so two
  // digits give -2.5. Rounding 99.96 to three digits carries over to 100.
  const struct {
    double value;
    int digits;
    const char* text;
  } cases[] = {
      {20.000000000088704, 6, "20"},   {13.971234, 4, "13.97"},   {0.00012345, 3, "0.000123"},
      {1234567.0, 3, "1.23e+06"},      {1e-5, 2, "1e-05"},        {-2.55, 2, "-2.5"},
      {99.96, 3, "100"},               {0.0, 5, "0"},             {-0.0, 1, "-0"},
      {2.73e-23, 3, "2.73e-23"},       {1.0 / 3.0, 1, "0.3"},
      {1.0 / 3.0, kMaxDigits, "0.33333333333333331"},
      {1.0 / 3.0, kShortestDigits, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), kMaxDigits, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that the number is appended and what the string held is kept.
    std::string out = "x";
    AppendNumber(out, c.value, c.digits);
    EXPECT_EQ(out, std::string("x") + c.text) << c.text;
  }
}

// The writers' last guard: NaN and infinity are never written.
TEST(FormatNumber, TheWritersRefuseValuesThatAreNotFinite) {
  for (const double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    for (const int digits : {kShortestDigits, 6}) {
      std::string out = "x";
      EXPECT_THROW(AppendNumber(out, v, digits), NotFiniteOutput);
      EXPECT_EQ(out, "x");
    }
  }
}

TEST(ParseNumber, AcceptsDecimalAndExponentForms) {
  // Too small is not a fault: 1e-400 underflows to 0 and is accepted, while 1e400 in the next test
  // overflows and is refused.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"20", 20}, {"-5.5", -5.5}, {"+2", 2}, {".5", 0.5}, {"5.", 5}, {"1e3", 1000},
      {"1E-3", 0.001}, {" 7 ", 7}, {"\t8", 8}, {"1e-400", 0}, {"-0", 0},
  };
  for (const auto& c : cases) {
    const ParsedNumber p = ParseNumber(c.text);
    EXPECT_EQ(p.fault, NumberFault::kNone) << c.text;
    EXPECT_EQ(p.value, c.value) << c.text;
  }
}

TEST(ParseNumber, RefusesTextAndNonFiniteValues) {
  const struct {
    const char* text;
    NumberFault fault;
  } cases[] = {
      {"", NumberFault::kNotANumber},     {"  ", NumberFault::kNotANumber},
      {"abc", NumberFault::kNotANumber},  {"1.5x", NumberFault::kNotANumber},
      {"1,5", NumberFault::kNotANumber},  {"0x10", NumberFault::kNotANumber},
      {"1e", NumberFault::kNotANumber},   {"++1", NumberFault::kNotANumber},
      {"+-1", NumberFault::kNotANumber},  {"+", NumberFault::kNotANumber},
      {"- 1", NumberFault::kNotANumber},
      {"nan", NumberFault::kNotFinite},   {"NaN", NumberFault::kNotFinite},
      {"inf", NumberFault::kNotFinite},   {"-Infinity", NumberFault::kNotFinite},
      {"1e400", NumberFault::kNotFinite}, {"-1e309", NumberFault::kNotFinite},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNumber(c.text).fault, c.fault) << '"' << c.text << '"';
}

}  // namespace
}  // namespace qxem::cli
