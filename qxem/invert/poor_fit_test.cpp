/*
 * Feeds hand-made results to PoorFit and checks when it warns, the exact wording and the median.
 * Small surveys are compared for equality, since their median is picked from stored values. The
 * last test passes kExact to reach the histogram and so allows a tolerance.
 */
#include "qxem/invert/poor_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxem::invert {
namespace {

// The error stays unset, so Add counts the result as a station with a model.
StationResult WithChi2(double chi2) {
  StationResult r;
  r.chi2 = chi2;
  return r;
}

TEST(PoorFit, ToldWhenMoreThanATenthOfTheModelsAreAboveFour) {
  PoorFit fit;
  for (int i = 0; i < 18; ++i) fit.Add(WithChi2(1.0));
  fit.Add(WithChi2(4.0));  // not above 4
  fit.Add(WithChi2(9.0));
  EXPECT_FALSE(fit.Warning(false));  // 1 of 20
  fit.Add(WithChi2(9.0));
  StationResult failed;
  failed.error = Error{"no finite reading to fit"};
  fit.Add(failed);  // not counted
  const auto warning = fit.Warning(false);  // 2 of 21 > 2.1? no
  EXPECT_FALSE(warning);
  // Now 3 exceeds 2.2. The median is the 11th of 22 sorted values, still one of the eighteen 1.0s.
  fit.Add(WithChi2(100.0));
  ASSERT_TRUE(fit.Warning(true));  // 3 of 22
  EXPECT_EQ(fit.stations(), 22u);
  EXPECT_EQ(fit.poor(), 3u);
  EXPECT_EQ(*fit.Warning(true),
            "3 of 22 stations fit poorly (chi-squared per reading above 4; median 1): likely the errors "
            "are too small (--error, the _err columns), the lateral coupling too strong (--lateral), or "
            "the coil names or heights wrong");
}

// One poor station of two is above the share, and the median quoted is the lower value, 2.5.
TEST(PoorFit, EachFaceNamesItsOwnOptions) {
  PoorFit fit;
  fit.Add(WithChi2(9.0));
  fit.Add(WithChi2(2.5));
  const PoorFitNames python{"error=", "lateral="};
  EXPECT_EQ(*fit.Warning(false, python),
            "1 of 2 stations fit poorly (chi-squared per reading above 4; median 2.5): likely the errors are too "
            "small (error=, the _err columns) or the coil names or heights wrong");
  EXPECT_EQ(*fit.Warning(true, python),
            "1 of 2 stations fit poorly (chi-squared per reading above 4; median 2.5): likely the errors are too "
            "small (error=, the _err columns), the lateral coupling too strong (lateral=), or the coil names or "
            "heights wrong");
}

TEST(PoorFit, TheMedianToATenthOfAPercent) {
  struct Case {
    std::vector<double> chi2;
    double median;
  };
  // The last case has an even count: 2 is expected, not the mean 2.5.
  const Case cases[] = {
      {{3.0}, 3.0}, {{1.0, 2.0, 50.0}, 2.0}, {{7.5, 1e-25, 8.0, 1e20, 7.0}, 7.5}, {{0.0, 0.0, 5.0}, 0.0},
      {{4.0, 1.0, 2.0, 3.0}, 2.0}};
  for (const Case& c : cases) {
    PoorFit fit;
    for (double v : c.chi2) fit.Add(WithChi2(v));
    EXPECT_EQ(fit.Median(), c.median) << c.median;
  }
  EXPECT_EQ(PoorFit().Median(), 0.0);
}

TEST(PoorFit, BeyondTheExactCountTheMedianComesFromAHistogram) {
  PoorFit fit;
  // The loop adds kExact + 1 stations, a third of them at 7.77, so the middle one is 1.23. Half a
  // bin is 0.0005 of a decade, about 0.115 %, just inside the 0.12 % allowed.
  for (std::size_t i = 0; i <= PoorFit::kExact; ++i) fit.Add(WithChi2(i % 3 == 0 ? 7.77 : 1.23));
  EXPECT_NEAR(fit.Median(), 1.23, 1.2e-3 * 1.23);
}

}  // namespace
}  // namespace qxem::invert
