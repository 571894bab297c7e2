#include "qxem/invert/least_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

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

// Descend on |A x - b|^2 + alpha |D x|^2, D the first differences: more
// parameters than residuals, so only the regularisation, joined to the
// normal equations, makes the minimum unique. The state may be handed in
// with a Jacobian of its own (`given`), used at the first iteration and
// reported as `given_kind`.
template <class SystemT>
class Regularised {
 public:
  struct State {
    VectorXd x, r;
    double cost = 0.0;
    std::optional<MatrixXd> given;
  };
  using System = SystemT;

  Regularised(MatrixXd a, VectorXd b, double alpha, double lo, double hi,
              Linearisation given_kind = Linearisation::kApproximate)
      : a_(std::move(a)), b_(std::move(b)), alpha_(alpha), lo_(lo), hi_(hi), given_kind_(given_kind) {
    const Eigen::Index n = a_.cols();
    MatrixXd d = MatrixXd::Zero(n - 1, n);
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
      d(k, k) = -1.0;
      d(k, k + 1) = 1.0;
    }
    dtd_ = d.transpose() * d;
  }

  // The minimum: (A^T A + alpha D^T D) x = A^T b.
  VectorXd Minimum() const { return (a_.transpose() * a_ + alpha_ * dtd_).ldlt().solve(a_.transpose() * b_); }
  // The Gauss-Newton Hessian of the last linearisation.
  const MatrixXd& Hessian() const { return hessian_; }

  const VectorXd& X(const State& s) const { return s.x; }
  double Cost(const State& s) const { return s.cost; }
  double Lower(Eigen::Index) const { return lo_; }
  double Upper(Eigen::Index) const { return hi_; }
  void Clamp(VectorXd& x) const { x = x.cwiseMax(lo_).cwiseMin(hi_); }

  Linearisation Linearise(State& s, System& system) {
    const MatrixXd j = s.given ? *s.given : a_;
    const Linearisation kind = s.given ? given_kind_ : Linearisation::kExact;
    s.given.reset();
    system.g = j.transpose() * s.r + alpha_ * (dtd_ * s.x);
    hessian_ = j.transpose() * j + alpha_ * dtd_;
    if constexpr (std::is_same_v<SystemT, DenseNormal>) system.h = hessian_;
    return kind;
  }
  bool Evaluate(const VectorXd& x, State& t) const {
    t.x = x;
    t.r = a_ * x - b_;
    t.cost = t.r.squaredNorm() + alpha_ * t.x.dot(dtd_ * t.x);
    return true;
  }
  Verdict Confirm(State&) const { return Verdict::kTaken; }
  void Advance(State& s, State& t) const { std::swap(s, t); }
  void Refresh(State&) const {}
  bool Stop(const State&) const { return false; }

 private:
  MatrixXd a_;
  VectorXd b_;
  MatrixXd dtd_, hessian_;
  double alpha_, lo_, hi_;
  Linearisation given_kind_;
};

// A dense Hessian as SparseNormal takes it: the lower triangle, the
// diagonal damped.
struct LowerTriangle {
  const MatrixXd* h;
  template <class Damping>
  Eigen::SparseMatrix<double> operator()(const Damping& damping) const {
    std::vector<Eigen::Triplet<double>> t;
    for (Eigen::Index a = 0; a < h->rows(); ++a) {
      for (Eigen::Index b = 0; b <= a; ++b) t.emplace_back(a, b, a == b ? damping.Damp((*h)(a, a)) : (*h)(a, b));
    }
    Eigen::SparseMatrix<double> s(h->rows(), h->cols());
    s.setFromTriplets(t.begin(), t.end());
    return s;
  }
};

struct ProblemData {
  MatrixXd a;
  VectorXd b;
};

ProblemData FourReadingsSixParameters() {
  ProblemData d{MatrixXd(4, 6), VectorXd(4)};
  d.a << 1.0, 0.5, 0.2, 0.1, 0.0, 0.0,  //
      0.3, 1.0, 0.6, 0.3, 0.1, 0.0,     //
      0.0, 0.2, 0.7, 1.0, 0.5, 0.2,     //
      0.0, 0.0, 0.1, 0.4, 0.9, 1.0;
  d.b << 1.0, -0.5, 2.0, 0.3;
  return d;
}

template <class Problem, class Damping>
VectorXd DescendFrom(Problem& problem, typename Problem::System& system, Damping damping,
                     const DescentRules& rules, typename Problem::State start, DescentEnd* end = nullptr) {
  typename Problem::State state, trial;
  problem.Evaluate(start.x, state);
  state.given = start.given;
  const DescentEnd e = Descend(problem, state, trial, system, damping, rules);
  if (end) *end = e;
  return state.x;
}

// Every linear solve and damping reaches the regularised minimum.
TEST(Descend, EachSolveAndDampingReachesTheRegularisedMinimum) {
  const ProblemData d = FourReadingsSixParameters();
  DescentRules rules;
  rules.relative = 1e-14;
  const VectorXd x0 = VectorXd::Zero(6);
  const MarquardtDamping marquardt{1e-3, 1e-12, 4.0, 3.0, 1e8};
  for (const double alpha : {0.01, 1.0, 30.0}) {
    Regularised<DenseNormal> dense(d.a, d.b, alpha, -100.0, 100.0);
    const VectorXd best = dense.Minimum();
    DenseNormal dense_system;
    const VectorXd by_nielsen = DescendFrom(dense, dense_system, NielsenDamping{}, rules, {x0, {}, 0.0, {}});
    const VectorXd by_marquardt = DescendFrom(dense, dense_system, marquardt, rules, {x0, {}, 0.0, {}});
    Regularised<SparseNormal<LowerTriangle>> sparse(d.a, d.b, alpha, -100.0, 100.0);
    SparseNormal<LowerTriangle> sparse_system(LowerTriangle{&sparse.Hessian()});
    typename Regularised<SparseNormal<LowerTriangle>>::State first;
    sparse.Evaluate(x0, first);
    sparse.Linearise(first, sparse_system);
    sparse_system.Prepare(NoDamping{});
    const VectorXd by_sparse = DescendFrom(sparse, sparse_system, marquardt, rules, {x0, {}, 0.0, {}});
    for (Eigen::Index k = 0; k < 6; ++k) {
      EXPECT_NEAR(by_nielsen[k], best[k], 1e-8 * (1.0 + std::abs(best[k]))) << alpha << " " << k;
      EXPECT_NEAR(by_marquardt[k], best[k], 1e-8 * (1.0 + std::abs(best[k]))) << alpha << " " << k;
      EXPECT_NEAR(by_sparse[k], best[k], 1e-8 * (1.0 + std::abs(best[k]))) << alpha << " " << k;
    }
  }
}

// A Jacobian the descent did not evaluate (here one of the wrong sign, as
// a stale one may be) cannot end it: where every damped step from it is
// refused, the Jacobian is evaluated afresh and the descent goes on to the
// minimum. Taken as evaluated, the same refusals end the descent at its
// start.
TEST(Descend, AJacobianNotEvaluatedHereIsRefreshedWhereTheDescentWouldEnd) {
  const ProblemData d = FourReadingsSixParameters();
  struct Case {
    Linearisation given;
    bool reaches;
    int iterations;
  };
  const Case cases[] = {{Linearisation::kApproximate, true, 0}, {Linearisation::kExact, false, 0}};
  DescentRules rules;
  rules.relative = 1e-14;
  const MarquardtDamping marquardt{1e-3, 1e-12, 4.0, 3.0, 1e8};
  const VectorXd x0 = VectorXd::Zero(6);
  for (const Case& c : cases) {
    Regularised<DenseNormal> problem(d.a, d.b, 1.0, -100.0, 100.0, c.given);
    DenseNormal system;
    DescentEnd end;
    const VectorXd x = DescendFrom(problem, system, marquardt, rules, {x0, {}, 0.0, MatrixXd(-d.a)}, &end);
    const VectorXd best = problem.Minimum();
    const double off = (x - best).cwiseAbs().maxCoeff();
    if (c.reaches) {
      EXPECT_LT(off, 1e-8);
      EXPECT_GE(end.iterations, 2);  // the refusals' iteration, then a step
    } else {
      EXPECT_EQ(x, x0);
      EXPECT_EQ(end.iterations, 0);
    }
  }
}

// Held at the bounds, a parameter whose gradient points out of the box
// stays on its bound and the others go to their best given it; only
// clamped, every step is cut by the bound and the descent stops short of
// that optimum.
TEST(Descend, HeldBoundsReachTheBoxsOptimum) {
  const ProblemData d = FourReadingsSixParameters();
  const double alpha = 0.1;
  Regularised<DenseNormal> free_problem(d.a, d.b, alpha, -100.0, 100.0);
  const VectorXd unbounded = free_problem.Minimum();
  // A box that cuts the free minimum's largest parameter.
  Eigen::Index cut = 0;
  unbounded.cwiseAbs().maxCoeff(&cut);
  const double bound = 0.5 * std::abs(unbounded[cut]);
  Regularised<DenseNormal> problem(d.a, d.b, alpha, -bound, bound);
  for (const bool hold : {true, false}) {
    DescentRules rules;
    rules.relative = 1e-14;
    rules.max_iterations = 200;
    rules.hold_at_bounds = hold;
    DenseNormal system;
    const VectorXd x = DescendFrom(problem, system, NielsenDamping{}, rules, {VectorXd::Zero(6), {}, 0.0, {}});
    // The optimum in the box: the gradient vanishes on the parameters
    // inside and points outward on those at a bound.
    typename Regularised<DenseNormal>::State at;
    problem.Evaluate(x, at);
    problem.Linearise(at, system);
    int on_bound = 0;
    double inside = 0.0;
    for (Eigen::Index k = 0; k < 6; ++k) {
      if (std::abs(x[k]) == bound) {
        ++on_bound;
        EXPECT_LT(system.g[k] * x[k], 0.0) << hold << " " << k;
      } else {
        inside = std::max(inside, std::abs(system.g[k]));
      }
    }
    EXPECT_GE(on_bound, 1) << hold;
    if (hold) {
      EXPECT_LT(inside, 1e-9);
    } else {
      EXPECT_GT(inside, 1e-4);
    }
  }
}

}  // namespace
}  // namespace qxem::invert
