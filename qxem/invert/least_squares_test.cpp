#include "qxem/invert/least_squares.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qxem::invert {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Rosenbrock's valley as two residuals: 10 (y - x^2) and 1 - x.
bool Rosenbrock(const VectorXd& p, VectorXd& r, MatrixXd* j) {
  r.resize(2);
  r << 10.0 * (p[1] - p[0] * p[0]), 1.0 - p[0];
  if (j) {
    j->resize(2, 2);
    *j << -20.0 * p[0], 10.0, -1.0, 0.0;
  }
  return true;
}

auto kNever = [](const VectorXd&, double) { return false; };

TEST(MinimiseBoxed, FindsTheFreeMinimumToRoundOff) {
  VectorXd lo(2), hi(2), p0(2);
  lo << -5, -5;
  hi << 5, 5;
  p0 << -1.2, 1.0;
  const LmResult r = MinimiseBoxed(Rosenbrock, p0, lo, hi, LmOptions{}, kNever);
  EXPECT_NEAR(r.p[0], 1.0, 1e-9);
  EXPECT_NEAR(r.p[1], 1.0, 1e-9);
  EXPECT_LT(r.cost, 1e-20);
  EXPECT_FALSE(r.stopped);
}

// With the minimum outside the box the answer is on the bound, and the
// gradient there points out of the box (the bound constrained optimum).
// Trial steps taken with the Jacobian reach the same minimum with no plain
// evaluation; an absolute decrease floor ends the crawl along the valley
// early, at a cost only slightly above the bottom.
TEST(MinimiseBoxed, TrialJacobiansAndTheAbsoluteFloor) {
  VectorXd lo(2), hi(2), p0(2);
  lo << -5, -5;
  hi << 5, 5;
  p0 << -1.2, 1.0;
  const LmResult plain = MinimiseBoxed(Rosenbrock, p0, lo, hi, LmOptions{}, kNever);
  LmOptions with_j;
  with_j.jacobian_with_trials = true;
  const LmResult direct = MinimiseBoxed(Rosenbrock, p0, lo, hi, with_j, kNever);
  EXPECT_EQ(direct.trials, 0);
  EXPECT_GT(plain.trials, 0);
  EXPECT_LT(direct.evaluations, plain.evaluations + plain.trials);
  EXPECT_NEAR(direct.p[0], 1.0, 1e-9);
  EXPECT_LT(direct.cost, 1e-20);

  LmOptions floor;
  floor.absolute_decrease = 0.01;
  const LmResult rough = MinimiseBoxed(Rosenbrock, p0, lo, hi, floor, kNever);
  EXPECT_LT(rough.evaluations, plain.evaluations);
  EXPECT_GT(rough.cost, 1e-12);
  EXPECT_LT(rough.cost, 0.5);
}

TEST(MinimiseBoxed, StopsOnTheBoundTheMinimumLiesBeyond) {
  VectorXd lo(2), hi(2), p0(2);
  lo << -2, -2;
  hi << 0.5, 2;
  p0 << -1.0, 1.5;
  const LmResult r = MinimiseBoxed(Rosenbrock, p0, lo, hi, LmOptions{}, kNever);
  EXPECT_DOUBLE_EQ(r.p[0], 0.5);
  EXPECT_NEAR(r.p[1], 0.25, 1e-8);  // y = x^2 minimises the first residual
  const VectorXd g = r.j.transpose() * r.r;
  EXPECT_LT(g[0], 0.0);
}

TEST(MinimiseBoxed, EqualBoundsPinAParameter) {
  VectorXd lo(2), hi(2), p0(2);
  lo << 0.3, -5;
  hi << 0.3, 5;
  p0 << 0.0, 0.0;
  const LmResult r = MinimiseBoxed(Rosenbrock, p0, lo, hi, LmOptions{}, kNever);
  EXPECT_EQ(r.p[0], 0.3);
  EXPECT_NEAR(r.p[1], 0.09, 1e-9);
  EXPECT_NEAR(r.cost, 0.49, 1e-12);
}

TEST(MinimiseBoxed, TheStopTestEndsTheDescent) {
  VectorXd lo(2), hi(2), p0(2);
  lo << -5, -5;
  hi << 5, 5;
  p0 << -1.2, 1.0;
  int asked = 0;
  const LmResult r = MinimiseBoxed(Rosenbrock, p0, lo, hi, LmOptions{},
                                   [&](const VectorXd&, double) { return ++asked == 2; });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(asked, 2);
  EXPECT_GT(r.cost, 1e-6);
}

TEST(MinimiseBoxed, AnUnevaluableStartGivesNoResult) {
  VectorXd lo(1), hi(1), p0(1);
  lo << 0;
  hi << 1;
  p0 << 0.5;
  auto never = [](const VectorXd&, VectorXd&, MatrixXd*) { return false; };
  const LmResult r = MinimiseBoxed(never, p0, lo, hi, LmOptions{}, kNever);
  EXPECT_TRUE(std::isinf(r.cost));
  EXPECT_EQ(r.r.size(), 0);
}

}  // namespace
}  // namespace qxem::invert
