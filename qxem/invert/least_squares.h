// The inversions' one least-squares solver: bounded damped Gauss-Newton
// (Levenberg-Marquardt) on an objective |r(x)|^2 + (regularisation), the
// residuals r = (predicted - observed) / sd throughout. Hand-made on Eigen
// because a station's fit is a few tens of evaluations and a general
// solver's set-up per problem would cost as much as the fit.
//
// Descend is the core; what the fits do differently is a parameter of it:
// - the problem: its evaluations, its regularisation (added to the normal
//   equations by the problem's Linearise), whether the Jacobian of an
//   accepted step is evaluated at once, later, or updated by the secant;
// - the linear solve: DenseNormal (dense LDLT, one station) or SparseNormal
//   (sparse LDLT over a window of coupled stations);
// - the damping: Nielsen's (blocky) or Marquardt's multiplicative one;
// - the stop tests and whether a parameter on a bound is held there.
// MinimiseBoxed is the plain form of a residual function over a box.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace qxem::invert {

// What the problem's Linearise made of the Jacobian at a state: evaluated
// there now, or one the descent should not end on (updated by the secant,
// or handed in with the state) and evaluates afresh where it would end.
enum class Linearisation { kExact, kApproximate, kFailed };

// The problem's verdict on a trial that lowered the objective, once it has
// done what it does on acceptance (say, evaluate the Jacobian there).
enum class Verdict { kTaken, kRefused, kEnd };

// Nielsen's damping: (H + lambda (diag H + floor)) d = -g, lambda updated
// from the gain ratio of the step taken, doubled growth on each refusal.
struct NielsenDamping {
  static constexpr bool kGainRatio = true;
  double lambda = 1e-3;
  double nu = 2.0;
  double floor = 0.0;

  template <class System>
  void Begin(const System& system, const std::vector<Eigen::Index>& free) {
    double max_diag = 0.0;
    for (Eigen::Index k : free) max_diag = std::max(max_diag, system.Diagonal(k));
    floor = 1e-12 * std::max(max_diag, 1e-30);
  }
  double Damp(double h) const { return h + lambda * (h + floor); }  // Marquardt's scaling
  // True when the damping is spent.
  bool Refuse() {
    lambda *= nu;
    nu *= 2.0;
    return lambda > 1e8;
  }
  void Take(double rho) {
    lambda = std::max(lambda * std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3)), 1e-12);
    nu = 2.0;
  }
  void Reset() {
    lambda = 1e-3;
    nu = 2.0;
  }
};

// Marquardt's multiplicative damping: (H + lambda diag H) d = -g, lambda
// times `up` on a refused step and over `down` (not below `least`) on a
// taken one; spent once it reaches `most`.
struct MarquardtDamping {
  static constexpr bool kGainRatio = false;
  double start, least, up, down, most;
  double lambda = start;

  template <class System>
  void Begin(const System&, const std::vector<Eigen::Index>&) {}
  double Damp(double h) const { return h * (1.0 + lambda); }
  bool Refuse() {
    lambda *= up;
    return !(lambda < most);
  }
  void Take(double) { lambda = std::max(lambda / down, least); }
  void Reset() { lambda = start; }
};

struct DescentRules {
  int max_iterations = 40;
  // Settled when an accepted step lowers the objective by no more than
  // max(relative * objective, absolute), the objective after the step
  // (settle_on_new) or before it.
  double relative = 1e-10;
  double absolute = 0.0;
  bool settle_on_new = true;
  // A step that moves no parameter by more than this ends the descent
  // without being evaluated.
  std::optional<double> least_move;
  // A parameter on a bound whose gradient points outward is held there for
  // that step (projected steps, so the bounds never cut a step short for
  // the others); otherwise a step is only clamped to the bounds.
  bool hold_at_bounds = true;
};

struct DescentEnd {
  int iterations = 0;
  bool failed = false;   // the problem could not linearise at the state
  bool stopped = false;  // the problem's Stop ended it
};

// The normal equations of one station, dense: g = J^T r (+ the
// regularisation's), H = J^T J (+ its), filled by the problem; the damped
// system over the free parameters is solved by LDLT.
struct DenseNormal {
  Eigen::VectorXd g;
  Eigen::MatrixXd h;

  double Diagonal(Eigen::Index k) const { return h(k, k); }
  // The step -(H + damping)^-1 g over the free parameters, zero elsewhere.
  template <class Damping>
  bool Solve(const Damping& damping, const std::vector<Eigen::Index>& free, Eigen::VectorXd& step) {
    const auto nf = static_cast<Eigen::Index>(free.size());
    a_.resize(nf, nf);
    b_.resize(nf);
    for (Eigen::Index u = 0; u < nf; ++u) {
      b_[u] = -g[free[u]];
      for (Eigen::Index v = 0; v < nf; ++v) a_(u, v) = h(free[u], free[v]);
      a_(u, u) = damping.Damp(h(free[u], free[u]));
    }
    const Eigen::VectorXd d = a_.ldlt().solve(b_);
    step.setZero(g.size());
    for (Eigen::Index u = 0; u < nf; ++u) step[free[u]] = d[u];
    return true;
  }
  // d.H d, for the gain ratio.
  double Curvature(const Eigen::VectorXd& d) const { return d.dot(h * d); }

 private:
  Eigen::MatrixXd a_;
  Eigen::VectorXd b_;
};

// The normal equations of coupled stations, sparse: the problem fills g
// and assembles H with the damping applied to its diagonal
// (assemble(damping) -> SparseMatrix, lower triangle). The pattern does not
// change with the damping, so it is analysed once. Every parameter is free.
template <class Assemble>
class SparseNormal {
 public:
  explicit SparseNormal(Assemble assemble) : assemble_(std::move(assemble)) {}

  Eigen::VectorXd g;

  // Analyses the pattern of H, once.
  template <class Damping>
  void Prepare(const Damping& undamped) {
    if (!analysed_) ldlt_.analyzePattern(assemble_(undamped));
    analysed_ = true;
  }
  template <class Damping>
  bool Solve(const Damping& damping, const std::vector<Eigen::Index>&, Eigen::VectorXd& step) {
    ldlt_.factorize(assemble_(damping));
    if (ldlt_.info() != Eigen::Success) return false;
    step = ldlt_.solve(-g);
    return true;
  }

 private:
  Assemble assemble_;
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower> ldlt_;
  bool analysed_ = false;
};

// No damping, for the undamped normal equations.
struct NoDamping {
  double Damp(double h) const { return h; }
};

// Levenberg-Marquardt from `state`, which ends at the last accepted step.
// The problem provides:
//   State                       a point: at least its parameters and objective
//   System                      DenseNormal, or a SparseNormal
//   const VectorXd& X(const State&), double Cost(const State&)
//   double Lower(k), Upper(k)   the bounds (equal bounds fix a parameter)
//   void Clamp(VectorXd&)       a point into the bounds
//   Linearisation Linearise(State&, System&)
//                               the Jacobian at the state (evaluated unless it
//                               has one) and the normal equations from it
//   bool Evaluate(const VectorXd&, State&)
//                               a trial point, false when it cannot be evaluated
//   Verdict Confirm(State&)     a trial that lowered the objective, accepted
//   void Advance(State& state, State& trial)
//                               the state becomes the accepted trial
//   void Refresh(State&)        its Jacobian is evaluated at the next Linearise
//   bool Stop(const State&)     asked after each accepted step
// Returns the iterations taken (an accepted step each, or a refreshed
// Jacobian).
template <class Problem, class Damping>
DescentEnd Descend(Problem& problem, typename Problem::State& state, typename Problem::State& trial,
                   typename Problem::System& system, Damping& damping, const DescentRules& rules) {
  DescentEnd end;
  std::vector<Eigen::Index> free;
  Eigen::VectorXd step, x_try, moved;
  int& it = end.iterations;
  for (; it < rules.max_iterations; ++it) {
    const Linearisation lin = problem.Linearise(state, system);
    if (lin == Linearisation::kFailed) {
      end.failed = true;
      return end;
    }
    const Eigen::VectorXd& x = problem.X(state);
    const Eigen::VectorXd& g = system.g;
    free.clear();
    for (Eigen::Index k = 0; k < x.size(); ++k) {
      const double lo = problem.Lower(k), hi = problem.Upper(k);
      const bool pinned = lo == hi;
      const bool held = rules.hold_at_bounds && ((x[k] <= lo && g[k] > 0.0) || (x[k] >= hi && g[k] < 0.0));
      if (!pinned && !held) free.push_back(k);
    }
    if (free.empty()) break;
    damping.Begin(system, free);
    const double cost = problem.Cost(state);
    bool accepted = false, done = false;
    for (;;) {
      if (system.Solve(damping, free, step)) {
        x_try = x + step;
        problem.Clamp(x_try);
        if (rules.least_move && !((x_try - x).cwiseAbs().maxCoeff() > *rules.least_move)) {
          done = true;
          break;
        }
        if (problem.Evaluate(x_try, trial) && problem.Cost(trial) < cost) {
          const Verdict v = problem.Confirm(trial);
          if (v == Verdict::kEnd) {
            done = true;
            break;
          }
          if (v == Verdict::kTaken) {
            accepted = true;
            break;
          }
        }
      }
      if (damping.Refuse()) {
        done = true;
        break;
      }
    }
    const double cost_new = accepted ? problem.Cost(trial) : cost;
    if (accepted) {
      done = cost - cost_new <= std::max(rules.relative * (rules.settle_on_new ? cost_new : cost), rules.absolute);
    }
    // A Jacobian the descent did not evaluate itself may be what ends it:
    // evaluate it and go on.
    if (done && lin == Linearisation::kApproximate) {
      if (accepted) problem.Advance(state, trial);
      problem.Refresh(state);
      damping.Reset();
      continue;
    }
    if (!accepted) break;
    if constexpr (Damping::kGainRatio) {
      // Nielsen's update from the gain ratio: actual decrease over the
      // linear model's, |r|^2 - |r + J d|^2 = -(2 d.g + d.H d).
      moved = problem.X(trial) - x;
      const double predicted = -(2.0 * moved.dot(g) + system.Curvature(moved));
      const double decrease = cost - cost_new;
      damping.Take(predicted > 0.0 ? decrease / predicted : 1.0);
    } else {
      damping.Take(0.0);
    }
    problem.Advance(state, trial);
    if (problem.Stop(state)) {
      end.stopped = true;
      break;
    }
    if (done) break;
  }
  return end;
}

struct LmOptions {
  int max_iterations = 40;
  // Stop when an accepted step lowers the cost by less than this fraction.
  double relative_decrease = 1e-10;
  // ... or by less than this (the cost's own units).
  double absolute_decrease = 0.0;
  // Stop when no parameter moves by more than this (log units).
  double step = 1e-10;
  // Evaluate every trial step with its Jacobian, so that an accepted step
  // needs no second evaluation: the cheaper way when derivatives cost
  // about two plain evaluations and most steps are accepted.
  bool jacobian_with_trials = false;
};

struct LmResult {
  Eigen::VectorXd p;
  Eigen::VectorXd r;  // residuals at p
  Eigen::MatrixXd j;  // their Jacobian at p
  double cost = std::numeric_limits<double>::infinity();  // r.r
  int evaluations = 0;  // with the Jacobian
  int trials = 0;       // without
  bool stopped = false;  // the caller's stop test ended it
};

namespace detail {

// MinimiseBoxed's problem: |r(p)|^2 over a box, the Jacobian of an accepted
// step evaluated at once (or with every trial).
template <class EvalFn, class StopFn>
class BoxedProblem {
 public:
  struct State {
    Eigen::VectorXd p, r;
    Eigen::MatrixXd j;
    double cost = 0.0;
  };
  using System = DenseNormal;

  BoxedProblem(EvalFn& eval, StopFn& stop, const Eigen::VectorXd& lo, const Eigen::VectorXd& hi,
               const LmOptions& opt, LmResult& out)
      : eval_(eval), stop_(stop), lo_(lo), hi_(hi), opt_(opt), out_(out) {}

  const Eigen::VectorXd& X(const State& s) const { return s.p; }
  double Cost(const State& s) const { return s.cost; }
  double Lower(Eigen::Index k) const { return lo_[k]; }
  double Upper(Eigen::Index k) const { return hi_[k]; }
  void Clamp(Eigen::VectorXd& p) const { p = p.cwiseMax(lo_).cwiseMin(hi_); }

  Linearisation Linearise(State& s, System& system) const {
    system.g.noalias() = s.j.transpose() * s.r;
    system.h.noalias() = s.j.transpose() * s.j;
    return Linearisation::kExact;
  }
  bool Evaluate(const Eigen::VectorXd& p, State& t) {
    ++(opt_.jacobian_with_trials ? out_.evaluations : out_.trials);
    t.p = p;
    const bool ok = eval_(t.p, t.r, opt_.jacobian_with_trials ? &t.j : nullptr);
    t.cost = ok ? t.r.squaredNorm() : std::numeric_limits<double>::infinity();
    return ok;
  }
  Verdict Confirm(State& t) {
    if (!opt_.jacobian_with_trials) {
      ++out_.evaluations;
      if (!eval_(t.p, t.r, &t.j)) return Verdict::kEnd;
      t.cost = t.r.squaredNorm();
    }
    return Verdict::kTaken;
  }
  void Advance(State& s, State& t) const {
    s.p.swap(t.p);
    s.r.swap(t.r);
    s.j.swap(t.j);
    s.cost = s.r.squaredNorm();
  }
  void Refresh(State&) const {}
  bool Stop(const State& s) { return stop_(s.p, s.cost); }

 private:
  EvalFn& eval_;
  StopFn& stop_;
  const Eigen::VectorXd& lo_;
  const Eigen::VectorXd& hi_;
  const LmOptions& opt_;
  LmResult& out_;
};

}  // namespace detail

// Minimises |r(p)|^2 over lo <= p <= hi (lo == hi fixes a parameter) by
// Descend with Nielsen's damping and held bounds.
// eval(p, r, j) fills the residuals and, when j is not null, their Jacobian,
// and returns false when p cannot be evaluated. Trial steps are evaluated
// without the Jacobian, which is computed only where a step is accepted
// (unless opt.jacobian_with_trials). stop(p, cost) is asked after each accepted
// step and ends the descent when it returns true.
template <class Eval, class Stop>
LmResult MinimiseBoxed(Eval&& eval, Eigen::VectorXd p, const Eigen::VectorXd& lo,
                       const Eigen::VectorXd& hi, const LmOptions& opt, Stop&& stop) {
  LmResult out;
  using Problem = detail::BoxedProblem<std::remove_reference_t<Eval>, std::remove_reference_t<Stop>>;
  Problem problem(eval, stop, lo, hi, opt, out);
  typename Problem::State state, trial;
  state.p = p.cwiseMax(lo).cwiseMin(hi);
  ++out.evaluations;
  if (!eval(state.p, state.r, &state.j)) return out;
  state.cost = state.r.squaredNorm();
  DenseNormal system;
  NielsenDamping damping;
  DescentRules rules;
  rules.max_iterations = opt.max_iterations;
  rules.relative = opt.relative_decrease;
  rules.absolute = opt.absolute_decrease;
  rules.settle_on_new = true;
  rules.least_move = opt.step;
  out.stopped = Descend(problem, state, trial, system, damping, rules).stopped;
  out.p = std::move(state.p);
  out.r = std::move(state.r);
  out.j = std::move(state.j);
  out.cost = state.cost;
  return out;
}

// Residuals for MinimiseBoxed by the chord method: the Jacobian of the
// first point it is asked for is kept for every later step. An accepted
// trial step is asked for again with the Jacobian; its residuals are kept,
// not computed twice.
template <class Eval>
class Chord {
 public:
  // evaluations and trials count the evaluations with and without the
  // Jacobian.
  Chord(Eval& residuals, int& evaluations, int& trials)
      : residuals_(residuals), evaluations_(evaluations), trials_(trials) {}

  bool operator()(const Eigen::VectorXd& p, Eigen::VectorXd& r, Eigen::MatrixXd* j) {
    const bool fresh = j && !have_j_;
    if (!fresh && j && last_p_.size() == p.size() && last_p_ == p) {
      r = last_r_;
    } else {
      if (!residuals_(p, r, fresh ? &j_ : nullptr)) return false;
      ++(fresh ? evaluations_ : trials_);
      last_p_ = p;
      last_r_ = r;
    }
    have_j_ = have_j_ || fresh;
    if (j) *j = j_;
    return true;
  }

 private:
  Eval& residuals_;
  int& evaluations_;
  int& trials_;
  Eigen::MatrixXd j_;
  Eigen::VectorXd last_p_, last_r_;
  bool have_j_ = false;
};

}  // namespace qxem::invert
