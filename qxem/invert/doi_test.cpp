#include "qxem/invert/doi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qxem/coil.h"

namespace qxem::invert {
namespace {

struct DoiCase {
  const char* coil;
  double spacings;  // expected depth of investigation in spacings
};

class LowInductionNumber : public ::testing::TestWithParam<DoiCase> {};

// Over a half-space at low induction number (the induction number's own
// correction to HCP's ECa falls only as its first power, hence the very
// resistive ground) the fraction of the response
// from below z is 1 / sqrt(4 (z/s)^2 + 1) for HCP and sqrt(4 (z/s)^2 + 1)
// - 2 z/s for VCP; it is 0.3 at z/s = 1.590 and 0.758.
TEST_P(LowInductionNumber, MatchesTheCumulativeResponse) {
  const DoiCase c = GetParam();
  const Coil coil = *ParseCoil(c.coil);
  const std::vector<Coil> coils{coil};
  const auto forward = Forward::Create(coils, Transform::kAccurate);
  ASSERT_TRUE(forward);
  const std::vector<FittedReading> readings{{0, Quantity::kEca, 1e-3, 1e-4}};
  Workspace ws;
  for (const double sigma : {1e-7, 1e-6}) {
    const LayeredModel halfspace{{sigma}, {}};
    const double doi = InvestigationDepth(*forward, readings, halfspace, ws);
    EXPECT_NEAR(doi / coil.spacing, c.spacings, 0.01 * c.spacings) << c.coil << " " << sigma;
    // the same earth split into layers is the same earth
    const LayeredModel layered{{sigma, sigma, sigma}, {0.3 * coil.spacing, 2.0 * coil.spacing}};
    EXPECT_NEAR(InvestigationDepth(*forward, readings, layered, ws), doi, 1e-6 * doi);
  }
}

INSTANTIATE_TEST_SUITE_P(Coils, LowInductionNumber,
                         ::testing::Values(DoiCase{"HCP10f1000", 1.590}, DoiCase{"VCP10f1000", 0.758},
                                           DoiCase{"HCP40f400", 1.590}, DoiCase{"VCP2f10000", 0.758}));

TEST(InvestigationDepth, AConductiveCoverMakesItShallower) {
  const std::vector<Coil> coils = Qx71Coils();
  const auto forward = Forward::Create(coils, Transform::kAccurate);
  ASSERT_TRUE(forward);
  std::vector<FittedReading> readings;
  for (std::size_t c = 0; c < coils.size(); ++c) readings.push_back({c, Quantity::kEca, 0.01, 2e-4});
  Workspace ws;
  const double plain = InvestigationDepth(*forward, readings, LayeredModel{{0.01}, {}}, ws);
  const double covered = InvestigationDepth(*forward, readings, LayeredModel{{0.5, 0.01}, {5.0}}, ws);
  EXPECT_GT(plain, 10.0);
  EXPECT_LT(plain, 1.6 * 40.0);
  EXPECT_LT(covered, plain);
}

TEST(InvestigationDepth, FiniteWhereTheGroundBelowIsNotSeenAtAll) {
  // Over a 10 S/m half-space at 33 m the change from ground below 200 m
  // underflows to zero: the search must not take its logarithm.
  const std::vector<Coil> coils = Qx71Coils();
  const auto forward = Forward::Create(coils, Transform::kAccurate);
  ASSERT_TRUE(forward);
  const double observed[] = {0.0492, 0.0684, 0.0334, 0.0005, 0.0147, 0.0428};
  std::vector<FittedReading> readings;
  for (std::size_t c = 0; c < coils.size(); ++c) {
    readings.push_back({c, Quantity::kEca, observed[c], 0.02 * observed[c] + 1e-4});
  }
  Workspace ws;
  const double doi = InvestigationDepth(*forward, readings, LayeredModel{{1e-4, 10.0}, {33.088}}, ws);
  EXPECT_TRUE(std::isfinite(doi));
  EXPECT_GT(doi, 33.0);
  EXPECT_LT(doi, 200.0);
}

}  // namespace
}  // namespace qxem::invert
