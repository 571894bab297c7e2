/*
 * Checks how readings are weighted and judged before and after a fit, and which limits and error
 * settings are accepted. Apart from the misfit test, the tests are tables of inputs with the
 * verdict expected, run through one loop that prints the failing row's numbers. Refused rows sit
 * next to accepted ones at or near the edges of the ranges.
 */
#include "qxem/invert/problem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qxem::invert {
namespace {

TEST(ComputeMisfit, TheRelativeMisfitLeavesOutReadingsWithinTheirErrorOfZero) {
  // A reading of 1e-320 S/m once made the RMS relative misfit infinite.
  const std::vector<FittedReading> readings{{0, Quantity::kEca, 1e-320, 1e-4},
                                            {1, Quantity::kEca, 0.02, 1e-4}};
  const std::vector<double> predicted{0.001, 0.021};
  const Misfit m = ComputeMisfit(readings, predicted);
  // Only the second reading counts here: 0.021 against 0.02 is 5 %.
  EXPECT_NEAR(m.rms_pct, 5.0, 1e-12);
  // Each reading is ten errors off (0.001 / 1e-4), so each squares to 100; a mean stays at 100
  // where a sum would give 200.
  EXPECT_NEAR(m.chi2, 100.0, 1e-9);
}

TEST(SelectReadings, AStandardDeviationTooSmallOrTooLargeToWeighIsTheStationsError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double reading, given;
    ErrorModel errors;
    bool ok;
  };
  const Case cases[] = {
      {0.02, nan, ErrorModel{}, true},
      {1e-320, nan, ErrorModel{}, true},                 // the absolute error weighs it
      {1e-320, nan, ErrorModel{0.02, 0.0, 0.0}, false},  // 2e-322: the weight overflows
      {0.02, 1e-300, ErrorModel{}, false},
      {0.02, kMinSigma, ErrorModel{}, true},
      {1.7e308, nan, ErrorModel{10.0, 0.0, 0.0}, false},  // the error overflows
  };
  for (const Case& c : cases) {
    Station s;
    s.eca = {c.reading};
    // A NaN here stands for no error given, and the error model then supplies one.
    s.eca_err = {c.given};
    const auto r = SelectReadings(s, 1, FitKind::kEca, c.errors);
    EXPECT_EQ(bool(r), c.ok) << c.reading << " " << c.given;
    if (!r) {
      EXPECT_NE(r.error().message.find("too small or too large"), std::string::npos);
    }
  }
}

TEST(ValidateBounds, TheRangesTheFitIsComputedRightIn) {
  struct Case {
    Bounds b;
    bool ok;
  };
  // Each refused row breaks one rule: a limit out of range, a reversed or empty interval, or NaN,
  // which fails every ordered comparison.
  const Case cases[] = {
      {Bounds{}, true},
      {Bounds{kMinConductivity, kMaxConductivity, kMinThickness, kMaxThickness}, true},
      // The limits as 1e-6 to 1e7 mS/m, converted: a rounding below and above.
      {Bounds{1e-6 / 1000.0, 1e7 / 1000.0, kMinThickness, kMaxThickness}, true},
      {Bounds{1e-12, 1.0, 0.1, 100.0}, false},
      {Bounds{1e-4, 1e6, 0.1, 100.0}, false},
      {Bounds{1e-4, 1.0, 1e-6, 100.0}, false},
      {Bounds{1e-4, 1.0, 0.1, 1e300}, false},
      {Bounds{1.0, 0.1, 0.1, 100.0}, false},
      {Bounds{1e-4, 1.0, 5.0, 5.0}, false},
      {Bounds{std::numeric_limits<double>::quiet_NaN(), 1.0, 0.1, 100.0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!ValidateBounds(c.b), c.ok) << c.b.cond_min << " " << c.b.cond_max << " " << c.b.thick_min
                                          << " " << c.b.thick_max;
  }
}

TEST(ValidateErrorModel, TheRangesTheFitIsComputedRightIn) {
  struct Case {
    ErrorModel e;
    bool ok;
  };
  // One kind of error may be zero, but not all of them, since the residuals are divided by their
  // sum.
  const Case cases[] = {
      {ErrorModel{}, true},          {ErrorModel{0.0, 1e-4, 0.01}, true},
      {ErrorModel{0.02, 0.0, 0.0}, true}, {ErrorModel{0.0, 0.0, 0.0}, false},
      {ErrorModel{11.0, 1e-4, 0.01}, false}, {ErrorModel{-0.1, 1e-4, 0.01}, false},
      {ErrorModel{0.02, 1e3, 1e4}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(!ValidateErrorModel(c.e), c.ok) << c.e.relative << " " << c.e.absolute_eca;
}

}  // namespace
}  // namespace qxem::invert
