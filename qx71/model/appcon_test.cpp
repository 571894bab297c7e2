/*
 * Checks the forward model against known readings, a closed form, rules about which layers may
 * matter, and the text of its failure reports. The layers reach APPCON and StartIndex through the
 * global MODEL, not as arguments, so SetModel has to run before each call. The calls themselves
 * run inside RunOnFake on a new FakeHost, whose returned status is empty after a normal return and
 * holds a value once a failure report has ended the run. Expected figures are compared as rounded
 * digits, invariances by exact equality or a relative tolerance.
 */
#include "model/appcon.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake_host.h"

namespace qx {
namespace {

struct Layer {
  float thick;
  float resist;
};
using Layers = std::vector<Layer>;

struct Case {
  double space;
  double freq;
  char setup;
};

// All three pairs keep s² FREQ at 640000: 10² * 6400 = 20² * 1600 = 40² * 400. The V start index
// depends on spacing and frequency only through that product, so one expected index serves all
// three V cases.
constexpr Case kH10{10.0, 6400.0, 'H'};
constexpr Case kV10{10.0, 6400.0, 'V'};
constexpr Case kH20{20.0, 1600.0, 'H'};
constexpr Case kV20{20.0, 1600.0, 'V'};
constexpr Case kH40{40.0, 400.0, 'H'};
constexpr Case kV40{40.0, 400.0, 'V'};
constexpr Case kReport[] = {kH10, kV10, kH20, kV20, kH40, kV40};

const Layers kHundred{{10000.0F, 100.0F}};
// RMIN is 10 here, so V starts at 1.3 ln(10 * 1.0E9 / 640000) - 2 = 10.55, truncated to 10. For H
// even the 40 m spacing gives 4 ln(250) + 1 = 23.09, so every H case starts at 23.
const Layers kTwoLayer{{10.0F, 100.0F}, {10000.0F, 10.0F}};
const Layers kOneOhm{{10000.0F, 1.0F}};

// Gives exact bit patterns as floats: 0x80000000 is negative zero and 0x00000001 the smallest
// positive subnormal.
float Bits(std::uint32_t pattern) { return std::bit_cast<float>(pattern); }

void SetModel(const Layers& layers) {
  // MODEL outlives a test, so it is reset first; otherwise layers of a longer earlier model would
  // stay behind the new ones. APPCON has room for five layers, which is the limit for a list given
  // here.
  MODEL = {};
  MODEL.NLAYER = static_cast<std::int32_t>(layers.size());
  for (std::int32_t k{1}; k <= MODEL.NLAYER; ++k) {
    MODEL.THICK(k) = layers[static_cast<std::size_t>(k - 1)].thick;
    MODEL.RESIST(k) = layers[static_cast<std::size_t>(k - 1)].resist;
  }
}

struct Result {
  double sigma{0.0};
  Complex zratio{0.0, 0.0};
};

// One call on a fresh run; a failure report becomes a test failure.
Result Compute(const Layers& layers, Case c) {
  SetModel(layers);
  Result r{};
  platform::FakeHost host;
  // The results come back through the captured references. The expectation below does not stop the
  // test, so after a failed run the caller still receives whatever was in r at that point.
  const auto status =
      platform::RunOnFake(host, [&] { APPCON(c.space, c.freq, c.setup, r.sigma, r.zratio); });
  EXPECT_FALSE(status.has_value()) << host.Stdout();
  return r;
}

// Calls StartIndex directly, still inside a fake run because its checked logarithm can end the run
// with a report.
std::int32_t Start(const Layers& layers, Case c) {
  SetModel(layers);
  std::int32_t nstart{0};
  platform::FakeHost host;
  const auto status =
      platform::RunOnFake(host, [&] { nstart = StartIndex(c.space, c.freq, c.setup); });
  EXPECT_FALSE(status.has_value()) << host.Stdout();
  return nstart;
}

// Whether `value`, rounded to as many significant digits as `figure` shows
// ("1.94273E-2", "-0.14985", "51"), gives exactly those digits.
testing::AssertionResult RoundsTo(double value, const std::string& figure) {
  int digits{0};
  // Zeros before the first nonzero digit are not significant, later ones are: "-0.14985" counts 5
  // digits and "7.600E-3" counts 4. The figure needs at least one nonzero digit, or the precision
  // below would become -1, which printf treats as not given.
  bool leading{true};
  for (const char ch : figure) {
    // Digits of the exponent must not be counted.
    if (ch == 'E') {
      break;
    }
    if (ch >= '1' && ch <= '9') {
      leading = false;
    }
    if (ch >= '0' && ch <= '9' && !leading) {
      ++digits;
    }
  }
  char got[40];
  char want[40];
  // %e prints one digit before the point, hence digits - 1. Both sides pass through the same
  // format, so 51.47 against "51" compares "5.1e+01" with "5.1e+01".
  std::snprintf(got, sizeof got, "%.*e", digits - 1, value);
  std::snprintf(want, sizeof want, "%.*e", digits - 1, std::strtod(figure.c_str(), nullptr));
  if (std::string_view{got} == want) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << value << " shows " << got << ", not " << want;
}

std::string Name(Case c) {
  return std::to_string(static_cast<int>(c.space)) + " m " + c.setup;
}

TEST(Appcon, ReadingsOfKnownGrounds) {
  struct Row {
    const Layers* model;
    Case c;
    std::int32_t nstart;  // 0: not given
    std::string sigma;
    std::string resistivity;  // 1/SIGMA; empty: not given
    std::string re;
    std::string im;
  };
  // SIGMA follows from the last column by 4 Im / (omega mu0 s²), where omega mu0 s² is 5.0532 for
  // all of these cases: 4 * 2.45427E-2 / 5.0532 = 1.94273E-2.
  const Row rows[] = {
      // s² FREQ is the same for all three pairs, so a uniform ground reads alike.
      {&kHundred, kH10, 0, "8.3159E-3", "120.25", "1.0018", "1.0506E-2"},
      {&kHundred, kH20, 0, "8.3159E-3", "120.25", "1.0018", "1.0506E-2"},
      {&kHundred, kH40, 0, "8.3159E-3", "120.25", "1.0018", "1.0506E-2"},
      {&kHundred, kV10, 0, "9.1405E-3", "109.40", "9.1651E-4", "1.1547E-2"},
      {&kHundred, kV20, 0, "9.1405E-3", "109.40", "9.1651E-4", "1.1547E-2"},
      {&kHundred, kV40, 0, "9.1405E-3", "109.40", "9.1651E-4", "1.1547E-2"},
      {&kTwoLayer, kH10, 23, "1.94273E-2", "", "1.01451", "2.45427E-2"},
      {&kTwoLayer, kV10, 10, "1.56338E-2", "", "7.60028E-3", "1.97504E-2"},
      {&kTwoLayer, kH20, 23, "3.50022E-2", "", "1.02343", "4.42186E-2"},
      {&kTwoLayer, kV20, 10, "2.76082E-2", "", "1.26832E-2", "3.48776E-2"},
      {&kTwoLayer, kH40, 23, "4.65712E-2", "", "1.03067", "5.88339E-2"},
      {&kTwoLayer, kV40, 10, "4.31655E-2", "", "1.72003E-2", "5.45314E-2"},
      // A negative quadrature part gives a negative SIGMA; nothing clamps it.
      {&kOneOhm, kH10, 0, "-0.11862", "", "1.2975", "-0.14985"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Name(row.c));
    const Result r{Compute(*row.model, row.c)};
    EXPECT_TRUE(RoundsTo(r.sigma, row.sigma));
    if (!row.resistivity.empty()) {
      EXPECT_TRUE(RoundsTo(1.0 / r.sigma, row.resistivity));
    }
    EXPECT_TRUE(RoundsTo(r.zratio.re, row.re));
    EXPECT_TRUE(RoundsTo(r.zratio.im, row.im));
    // Zero can mark a missing value because StartIndex never returns less than 1.
    if (row.nstart != 0) {
      EXPECT_EQ(Start(*row.model, row.c), row.nstart);
    }
  }
}

// The fields of report rows: resistivity (F9.0), conductivity (F9.1) and
// Z/Zo (E10.4), as digits. "-8." and "-.1499E+00" pin the side on which the
// 1 ohm-m values fall.
TEST(Appcon, ReportFieldsOfKnownGrounds) {
  struct Row {
    const Layers* model;
    Case c;
    std::string resistivity;
    std::string conductivity;
    std::string re;
    std::string im;
  };
  const Row rows[] = {
      {&kTwoLayer, kH10, "51", "19.4", "1.015", "2.454E-2"},
      {&kTwoLayer, kV10, "64", "15.6", "7.600E-3", "1.975E-2"},
      {&kTwoLayer, kH20, "29", "35.0", "1.023", "4.422E-2"},
      {&kTwoLayer, kV20, "36", "27.6", "1.268E-2", "3.488E-2"},
      {&kTwoLayer, kH40, "21", "46.6", "1.031", "5.883E-2"},
      {&kTwoLayer, kV40, "23", "43.2", "1.720E-2", "5.453E-2"},
      {&kHundred, kH10, "120", "8.3", "1.002", "1.051E-2"},
      {&kHundred, kV10, "109", "9.1", "9.165E-4", "1.155E-2"},
      {&kOneOhm, kH10, "-8", "-118.6", "1.297", "-0.1499"},
  };
  // Read with the table above, these figures narrow the value further: 1.2975 at five digits and
  // 1.297 at four put the real part for 1 ohm-m just below 1.2975.
  for (const Row& row : rows) {
    SCOPED_TRACE(Name(row.c));
    const Result r{Compute(*row.model, row.c)};
    EXPECT_TRUE(RoundsTo(1.0 / r.sigma, row.resistivity));
    // The factor turns siemens per metre into millisiemens per metre, so 1.94273E-2 shows as 19.4.
    EXPECT_TRUE(RoundsTo(1000.0 * r.sigma, row.conductivity));
    EXPECT_TRUE(RoundsTo(r.zratio.re, row.re));
    EXPECT_TRUE(RoundsTo(r.zratio.im, row.im));
  }
}

// Over a uniform ground the H filter term vanishes: ZRATIO is the closed form
// 2 (9 - e^-C (9 + 9C + 4C² + C³)) / C², C = sqrt(i omega mu0 sigma) s. A
// uniform ground cut into layers reads exactly as one layer, in both setups.
TEST(Appcon, UniformGroundIsTheHalfSpace) {
  // The same shortened pi that APPCON uses, so that the closed form below differs from it by
  // rounding only.
  const double pi{3.14159265359};
  for (const float resist : {100.0F, 1.0F, 0.1F}) {
    const Layers one{{10000.0F, resist}};
    const Layers cut{{3.0F, resist}, {0.0F, resist}, {7.0F, resist}, {10000.0F, resist}};
    for (const Case c : kReport) {
      SCOPED_TRACE(testing::Message() << Name(c) << " " << resist << " ohm-m");
      const Result single{Compute(one, c)};
      const Result layered{Compute(cut, c)};
      // Exact equality holds because equal neighbours give a reflection coefficient of exactly
      // zero, so R stays zero up to the top interface and ends equal to GAMMA1. The cut model's 3
      // m top layer does move the H start index, to 18 at 40 m, but each H term is then zero,
      // wherever the sum starts.
      EXPECT_EQ(layered.zratio.re, single.zratio.re);
      EXPECT_EQ(layered.zratio.im, single.zratio.im);
      EXPECT_EQ(layered.sigma, single.sigma);
      // Only H begins from the closed form; V begins from zero and takes its whole value from the
      // filter sum.
      if (c.setup == 'H') {
        const double b{c.space * c.space * 4.0E-7 * pi * 2.0 * pi * c.freq / resist};
        const std::complex<double> C{std::sqrt(std::complex<double>{0.0, b})};
        const std::complex<double> z{
            2.0 * (9.0 - std::exp(-C) * (9.0 + 9.0 * C + 4.0 * C * C + C * C * C)) / (C * C)};
        EXPECT_NEAR(single.zratio.re, z.real(), 1e-12 * std::abs(z));
        EXPECT_NEAR(single.zratio.im, z.imag(), 1e-12 * std::abs(z));
      }
    }
  }
}

TEST(Appcon, StartIndexFromTopLayer) {
  struct Row {
    float thick;
    double space;
    std::int32_t nstart;
  };
  // For 1 m at 10 m spacing the index is 4 ln(1 * 1000 / 10) + 1 = 19.42, truncated to 19.
  const Row rows[] = {
      {1.0F, 10.0, 19},
      {1.0F, 20.0, 16},
      {1.0F, 40.0, 13},
      // 23 from THICK(1)/s = e^5.5/1000 = 0.2446919 on.
      {0.24470F * 10.0F, 10.0, 23},
      {0.24468F * 10.0F, 10.0, 22},
      {0.24470F * 40.0F, 40.0, 23},
      {0.24468F * 40.0F, 40.0, 22},
      {10000.0F, 10.0, 23},
      // 2 from THICK(1)/s = e^0.25/1000 = 0.00128403 on; below it 1, also where
      // the argument of the truncation is below 1 or negative.
      {0.0012841F * 10.0F, 10.0, 2},
      {0.0012840F * 10.0F, 10.0, 1},
      {0.0008F * 10.0F, 10.0, 1},
      {1.0E-6F, 10.0, 1},
      {Bits(0x00000001), 40.0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.thick << " m at " << row.space << " m");
    // Neither the frequency nor the lower layer enters the H index. The smallest subnormal
    // thickness still passes the logarithm because StartIndex widens it to 64 bits before scaling,
    // so the argument stays above zero.
    EXPECT_EQ(Start({{row.thick, 100.0F}, {10000.0F, 10.0F}}, {row.space, 6400.0, 'H'}),
              row.nstart);
  }
}

TEST(Appcon, StartIndexFromLowestResistivity) {
  struct Row {
    Layers model;
    std::int32_t nstart;
  };
  // RMIN = 5 gives 1.3 ln(7812.5) - 2 = 9.65, so 9; RMIN = 0.001 gives -1.42, which is raised to
  // 1.
  const Row rows[] = {
      // 12 from RMIN = 30.4227 on.
      {{{10000.0F, 30.423F}}, 12},
      {{{10000.0F, 30.422F}}, 11},
      {{{10000.0F, 10.0F}}, 10},
      {{{10000.0F, 5.0F}}, 9},
      {{{10000.0F, 1.0F}}, 7},
      {{{10000.0F, 0.001F}}, 1},
      // RMIN is the lowest of all layers, wherever it lies, and starts at 1.0E7.
      {{{10.0F, 100.0F}, {5.0F, 5.0F}, {10000.0F, 50.0F}}, 9},
      {{{10.0F, 100.0F}, {5.0F, 50.0F}, {10000.0F, 1.0F}}, 7},
      {{{10.0F, 1.0E8F}, {10000.0F, 1.0E9F}}, 12},
  };
  for (const Row& row : rows) {
    for (const Case c : {kV10, kV20, kV40}) {
      SCOPED_TRACE(testing::Message() << Name(c) << " expecting " << row.nstart);
      EXPECT_EQ(Start(row.model, c), row.nstart);
    }
  }
}

// Below the half-space the reflection coefficient is zero, so its thickness
// drops out entirely.
TEST(Appcon, BottomThicknessChangesNothing) {
  // Each of these keeps the bottom layer term finite, and it is then multiplied by an R of zero. A
  // strongly negative thickness would overflow before that product, as FailuresNameTheStep shows.
  const float bottoms[] = {0.0F, Bits(0x80000000), Bits(0x00000001), 1.0F, 1.0E30F, -1.0F};
  for (const Case c : kReport) {
    const Result base{Compute(kTwoLayer, c)};
    for (const float bottom : bottoms) {
      SCOPED_TRACE(testing::Message() << Name(c) << " bottom " << bottom);
      const Result r{Compute({{10.0F, 100.0F}, {bottom, 10.0F}}, c)};
      EXPECT_EQ(r.zratio.re, base.zratio.re);
      EXPECT_EQ(r.zratio.im, base.zratio.im);
      EXPECT_EQ(r.sigma, base.sigma);
    }
  }
}

// A layer of no thickness joins its two interfaces into one: H is unchanged
// up to rounding; V changes slightly only when the layer lowers RMIN.
TEST(Appcon, ZeroThicknessMiddleLayer) {
  struct Row {
    float resist;
    std::int32_t v_nstart;
  };
  const Row rows[] = {{5.0F, 9}, {1000.0F, 10}};
  for (const Row& row : rows) {
    // With no thickness the layer term is e^0 = 1, and the recursion gives (g12 + g23) / (1 + g12
    // g23), which equals the coefficient of layer 1 directly over layer 3.
    const Layers model{{10.0F, 100.0F}, {0.0F, row.resist}, {10000.0F, 10.0F}};
    for (const Case c : kReport) {
      SCOPED_TRACE(testing::Message() << Name(c) << " middle " << row.resist);
      const Result base{Compute(kTwoLayer, c)};
      const Result r{Compute(model, c)};
      // The 5 ohm-m layer halves RMIN and moves the V start from 10 to 9, so one more sample joins
      // the sum and the result shifts by more than rounding.
      const double tolerance{c.setup == 'V' && row.v_nstart != 10 ? 1e-5 : 1e-12};
      EXPECT_NEAR(r.zratio.re, base.zratio.re, tolerance * std::abs(base.zratio.re));
      EXPECT_NEAR(r.zratio.im, base.zratio.im, tolerance * std::abs(base.zratio.im));
      if (c.setup == 'V') {
        EXPECT_EQ(Start(model, c), row.v_nstart);
      }
    }
  }
}

TEST(Appcon, FailuresNameTheStep) {
  struct Row {
    const char* what;
    Layers model;
    Case c;
    std::string message;  // empty: the call returns normally
    std::uint16_t code;
    std::uint16_t line;
  };
  const std::string ln{"LN of non-positive argument"};
  const std::string divide{"REAL divide by zero"};
  const std::string overflow{"REAL math overflow"};
  const std::string range{"EXP argument range"};
  const Row rows[] = {
      {"zero top layer", {{0.0F, 100.0F}, {10000.0F, 10.0F}}, kH10, ln, 2105, 297},
      {"-0 top layer", {{Bits(0x80000000), 100.0F}, {10000.0F, 10.0F}}, kH20, ln, 2105, 297},
      {"negative top layer", {{-1.0F, 100.0F}, {10000.0F, 10.0F}}, kH40, ln, 2105, 297},
      {"zero resistivity", {{10.0F, 100.0F}, {10000.0F, 0.0F}}, kV10, ln, 2105, 307},
      {"negative resistivity", {{10.0F, -100.0F}, {10000.0F, 10.0F}}, kV40, ln, 2105, 307},
      {"zero top resistivity", {{10.0F, 0.0F}, {10000.0F, 10.0F}}, kH10, divide, 2100, 323},
      {"zero lower resistivity", {{10.0F, 100.0F}, {10000.0F, 0.0F}}, kH10, divide, 2100, 351},
      // The first sample's layer term is e^(2 |THICK| Re u) with Re u about
      // 5.62 (V, 10 m) or 3.99 (H, 10 m, NSTART 23): it overflows beyond an
      // exponent of 709.78 and is refused from 22712.7 on.
      {"V top layer -63 m", {{-63.0F, 100.0F}, {10000.0F, 10.0F}}, kV10, "", 0, 0},
      {"V top layer -64 m", {{-64.0F, 100.0F}, {10000.0F, 10.0F}}, kV10, overflow, 2101, 366},
      {"V top layer -3000 m", {{-3000.0F, 100.0F}, {10000.0F, 10.0F}}, kV10, range, 2103, 366},
      {"H middle layer -88 m",
       {{10.0F, 100.0F}, {-88.0F, 50.0F}, {10000.0F, 10.0F}}, kH10, "", 0, 0},
      {"H middle layer -90 m",
       {{10.0F, 100.0F}, {-90.0F, 50.0F}, {10000.0F, 10.0F}}, kH10, overflow, 2101, 366},
      {"H middle layer -5000 m",
       {{10.0F, 100.0F}, {-5000.0F, 50.0F}, {10000.0F, 10.0F}}, kH10, range, 2103, 366},
      {"H bottom -1000 m", {{10.0F, 100.0F}, {-1000.0F, 10.0F}}, kH10, overflow, 2101, 366},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetModel(row.model);
    platform::FakeHost host;
    double sigma{0.0};
    Complex zratio{0.0, 0.0};
    // Compute would count a failure report as a test failure, so the call is made directly here.
    const auto status = platform::RunOnFake(
        host, [&] { APPCON(row.c.space, row.c.freq, row.c.setup, sigma, zratio); });
    if (row.message.empty()) {
      EXPECT_FALSE(status.has_value()) << host.Stdout();
      // At -63 m the layer term is about e^708, whose square no 64-bit real can hold; the quotient
      // stays finite because complex.h carries the squares in the extended range.
      EXPECT_TRUE(std::isfinite(sigma));
      continue;
    }
    EXPECT_TRUE(status.has_value());
    char expected[200];
    std::snprintf(
        expected, sizeof expected,
        "\r\n? Error: %s\r\n  Error Code%5u\r\n Line %5u In APPCON Of QX71        \r\nPC =",
        row.message.c_str(), static_cast<unsigned>(row.code), static_cast<unsigned>(row.line));
    // Only the report's beginning, up to "PC =", is compared. Output shorter than that yields a
    // shorter substring and so a mismatch.
    EXPECT_EQ(host.Stdout().substr(0, std::string_view{expected}.size()), expected);
  }
}

}  // namespace
}  // namespace qx
