#include "qxem/invert/ranges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "qxem/coil.h"
#include "qxem/invert/blocky.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

TEST(SigmaRanges, FollowTheCovarianceInLogsAndTheBounds) {
  // Two layers: ln sigma sd 0.1 and 10 (cut by the bounds), ln h sd 0.2.
  Eigen::VectorXd p(3);
  p << std::log(0.01), std::log(0.1), std::log(2.0);
  Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(3, 3);
  cov.diagonal() << 0.01, 100.0, 0.04;
  std::vector<Range> cond, depth;
  SigmaRanges(p, cov, 2, Bounds{}, cond, depth);
  EXPECT_NEAR(cond[0].lo, 0.01 * std::exp(-0.1), 1e-15);
  EXPECT_NEAR(cond[0].hi, 0.01 * std::exp(0.1), 1e-15);
  EXPECT_DOUBLE_EQ(cond[1].lo, Bounds{}.cond_min);
  EXPECT_DOUBLE_EQ(cond[1].hi, Bounds{}.cond_max);
  EXPECT_NEAR(depth[0].lo, 2.0 * std::exp(-0.2), 1e-14);
  EXPECT_NEAR(depth[0].hi, 2.0 * std::exp(0.2), 1e-14);
}

TEST(SigmaRanges, ADeeperDepthCombinesTheThicknessesAbove) {
  // d2 = h1 + h2 with h1 = 1, h2 = 3: d ln d2 = (h1 dln h1 + h2 dln h2) / d2.
  Eigen::VectorXd p(5);
  p << 0, 0, 0, std::log(1.0), std::log(3.0);
  Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(5, 5);
  cov(3, 3) = 0.04;
  cov(4, 4) = 0.01;
  std::vector<Range> cond, depth;
  SigmaRanges(p, cov, 3, Bounds{0.1, 10, 0.1, 100}, cond, depth);
  const double sd = std::sqrt(0.25 * 0.25 * 0.04 + 0.75 * 0.75 * 0.01);
  EXPECT_NEAR(depth[1].lo, 4.0 * std::exp(-sd), 1e-13);
  EXPECT_NEAR(depth[1].hi, 4.0 * std::exp(sd), 1e-13);
}

TEST(PosteriorCovariance, TheBoundsKeepAnUnseenParameterFinite) {
  Eigen::MatrixXd j(2, 2);
  j << 10.0, 0.0, 20.0, 0.0;  // the second parameter is not seen at all
  Eigen::VectorXd lo(2), hi(2);
  lo << -3, -3;
  hi << 3, 3;
  const Eigen::MatrixXd cov = PosteriorCovariance(j, lo, hi);
  EXPECT_NEAR(cov(0, 0), 1.0 / (500.0 + 12.0 / 36.0), 1e-15);
  EXPECT_NEAR(cov(1, 1), 3.0, 1e-12);  // width^2 / 12
}

// A thin conductive layer between resistive ones: its conductivity and
// thickness trade against each other over a wide range while their product,
// the conductance, stays narrow.
TEST(ExploreEquivalence, AThinConductiveLayerKeepsOnlyItsConductance) {
  const auto forward = Forward::Create(Qx71Coils(), Transform::kAccurate);
  ASSERT_TRUE(forward);
  BlockyOptions opt;
  opt.layers = 3;
  opt.threads = 0;  // the start table on every core
  opt.equivalence = false;
  opt.doi = false;
  auto inv = BlockyInversion::Create(*forward, opt);
  ASSERT_TRUE(inv);
  const LayeredModel truth{{0.01, 1.0, 0.01}, {5.0, 1.0}};
  std::mt19937_64 rng(11);
  synthetic::NoiseOptions noise;
  noise.errors.relative = 0.01;
  const Station station = synthetic::MakeStation(*forward, truth, noise, rng);
  Workspace ws;
  const StationResult best = inv->Invert(station, ws);
  ASSERT_FALSE(best.error);

  const auto readings = *SelectReadings(station, 6, opt.fit, noise.errors);
  Residuals residuals(*forward, readings, 3, ws);
  const Eigen::VectorXd p = ParametersFromModel(best.model);
  Eigen::VectorXd r, lo, hi;
  Eigen::MatrixXd j;
  ASSERT_TRUE(residuals(p, r, j));
  ParameterBounds(opt.bounds, 3, lo, hi);
  EquivalenceSet set(3, r.squaredNorm() + 4.0);
  ExploreEquivalence(residuals, p, r.squaredNorm(), PosteriorCovariance(j, lo, hi), lo, hi, set);
  const Range cond = set.cond()[1], thick = set.thickness()[1], g = set.conductance()[1];
  EXPECT_GT(cond.hi / cond.lo, 3.0);
  EXPECT_GT(thick.hi / thick.lo, 3.0);
  EXPECT_LT(g.hi / g.lo, 1.5);
  EXPECT_TRUE(g.lo <= 1.0 && g.hi >= 1.0) << g.lo << " " << g.hi;  // the true conductance, 1 S
}

// Every model the exploration admits is within the threshold, and the set
// keeps the extremes of what it admitted.
TEST(EquivalenceSet, KeepsTheExtremesOfTheModelsWithinTheThreshold) {
  EquivalenceSet set(2, 10.0);
  Eigen::VectorXd a(3), b(3), c(3);
  a << std::log(0.01), std::log(0.1), std::log(2.0);
  b << std::log(0.02), std::log(0.05), std::log(1.0);
  c << std::log(1.0), std::log(1.0), std::log(50.0);
  set.Consider(a, 9.0);
  set.Consider(b, 10.0);
  set.Consider(c, 10.5);  // beyond the threshold
  EXPECT_DOUBLE_EQ(set.cond()[0].lo, 0.01);
  EXPECT_DOUBLE_EQ(set.cond()[0].hi, 0.02);
  EXPECT_DOUBLE_EQ(set.cond()[1].lo, 0.05);
  EXPECT_DOUBLE_EQ(set.cond()[1].hi, 0.1);
  EXPECT_DOUBLE_EQ(set.depth()[0].lo, 1.0);
  EXPECT_DOUBLE_EQ(set.depth()[0].hi, 2.0);
  EXPECT_DOUBLE_EQ(set.conductance()[0].lo, 0.02);
  EXPECT_DOUBLE_EQ(set.conductance()[0].hi, 0.02);
}

}  // namespace
}  // namespace qxem::invert
