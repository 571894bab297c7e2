/*
 * Checks the layers made from samples, the messages for refused samples, and the depth of
 * investigation. That depth is tested twice: against fixed values, and against a numerical
 * integral of the sensitivity that shares no formula code with reference.cpp. An error in the
 * closed forms or their inverses therefore shows up as a wrong share.
 */
#include "qxem/calibrate/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qxem::calibrate {
namespace {

TEST(EarthFromSamples, EachSampleHoldsTheGroundHalfwayToItsNeighbours) {
  // Out of depth order on purpose: the conductivities must come back as 10, 20, 30, moved along
  // with their depths.
  const std::vector<double> depth{2.0, 0.5, 1.0}, cond{30.0, 10.0, 20.0};
  const auto e = EarthFromSamples(depth, cond);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->conductivity_mS_per_m, (std::vector<double>{10.0, 20.0, 30.0}));
  EXPECT_EQ(e->bottoms_m, (std::vector<double>{0.75, 1.5}));
  EXPECT_EQ(e->reach_m, 2.0);
}

TEST(EarthFromSamples, RefusesSamplesThatMakeNoEarth) {
  struct Case {
    std::vector<double> depth, cond;
    const char* message;
  };
  // Each case breaks one rule only, as the checks run in a fixed order and the first failure gives
  // the message.
  const std::vector<Case> cases{
      {{}, {}, "no sample"},
      {{1.0, 1.0}, {5.0, 6.0}, "two samples at 1 m"},
      {{-0.5}, {5.0}, "a sample's depth -0.5 m is not 0 or more"},
      {{0.5}, {-5.0}, "the conductivity -5 mS/m at 0.5 m is not 0 or more"},
      {{0.5}, {1.0, 2.0}, "as many depths as conductivities are needed"},
  };
  for (const Case& c : cases) {
    const auto e = EarthFromSamples(c.depth, c.cond);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, c.message);
  }
}

// The low-induction-number sensitivity of the ground at depth z (in
// spacings), integrated numerically: the share above the depth of
// investigation is the share it claims.
double Sensitivity(Orientation o, double z) {
  // Each case is minus the derivative of the matching cumulative response R(z), so a change to one
  // needs the same change to the other.
  const double q = 4.0 * z * z + 1.0;
  switch (o) {
    case Orientation::kHCP: return 4.0 * z / std::pow(q, 1.5);
    case Orientation::kVCP: return 2.0 - 4.0 * z / std::sqrt(q);
    case Orientation::kPRP: return 2.0 / std::pow(q, 1.5);
  }
  return 0.0;
}

double ShareAbove(Orientation o, double h, double d) {
  auto integral = [&](double from, double to) {  // Simpson's rule
    // Simpson's rule needs an even number of intervals; the inner points then weigh 4 and 2 in
    // turn.
    const int n = 200000;
    const double step = (to - from) / n;
    double sum = Sensitivity(o, from) + Sensitivity(o, to);
    for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0 : 2.0) * Sensitivity(o, from + i * step);
    return sum * step / 3.0;
  };
  // To 2000 spacings: the tail beyond holds less than 3e-4 of it.
  return integral(h, h + d) / (integral(h, h + d) + integral(h + d, 2000.0));
}

TEST(InvestigationDepth, HoldsItsShareOfTheSensitivity) {
  struct Case {
    Orientation o;
    double spacing, height, depth;
  };
  // The last two cases raise the coil, so they also test that the height is taken off again: VCP
  // with spacing 2 and height 1 reaches 1.98 spacings, 3.96 m from the coil and 2.96 m below the
  // ground.
  const std::vector<Case> cases{
      {Orientation::kHCP, 10.0, 0.0, 15.89},
      {Orientation::kVCP, 10.0, 0.0, 7.58},
      {Orientation::kPRP, 10.0, 0.0, 4.90},
      {Orientation::kHCP, 1.0, 0.5, 1.80},
      {Orientation::kVCP, 2.0, 1.0, 2.96},
  };
  for (const Case& c : cases) {
    // InvestigationDepth reads only orientation, spacing and height, so the 1000.0 does not affect
    // the result.
    const Coil coil{c.o, c.spacing, 1000.0, c.height};
    const double d = InvestigationDepth(coil);
    EXPECT_NEAR(d, c.depth, 0.01) << OrientationName(c.o) << c.spacing;
    EXPECT_NEAR(ShareAbove(c.o, c.height / c.spacing, d / c.spacing), kInvestigatedShare,
                1e-3)
        << OrientationName(c.o);
  }
}

}  // namespace
}  // namespace qxem::calibrate
