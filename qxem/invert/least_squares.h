// Bounded damped Gauss-Newton (Levenberg-Marquardt) for the small problems
// of one station: a handful of parameters and tens of residuals. Hand-made
// on Eigen because a station's fit is a few tens of evaluations and a
// general solver's set-up per problem would cost as much as the fit.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qxem::invert {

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

// Minimises |r(p)|^2 over lo <= p <= hi (lo == hi fixes a parameter).
// eval(p, r, j) fills the residuals and, when j is not null, their Jacobian,
// and returns false when p cannot be evaluated. Trial steps are evaluated
// without the Jacobian, which is computed only where a step is accepted
// (unless opt.jacobian_with_trials). stop(p, cost) is asked after each accepted
// step and ends the descent when it returns true. A parameter on a bound
// whose gradient points outward is held there for that step (projected
// steps, so the bounds never cut a step short for the others).
template <class Eval, class Stop>
LmResult MinimiseBoxed(Eval&& eval, Eigen::VectorXd p, const Eigen::VectorXd& lo,
                       const Eigen::VectorXd& hi, const LmOptions& opt, Stop&& stop) {
  const Eigen::Index n = p.size();
  LmResult out;
  p = p.cwiseMax(lo).cwiseMin(hi);
  Eigen::VectorXd r, r_try;
  Eigen::MatrixXd j, j_try;
  ++out.evaluations;
  if (!eval(p, r, &j)) return out;
  double cost = r.squaredNorm();
  double lambda = 1e-3, nu = 2.0;
  Eigen::VectorXd g(n), delta(n), p_try(n);
  Eigen::MatrixXd h(n, n);
  for (int it = 0; it < opt.max_iterations; ++it) {
    g.noalias() = j.transpose() * r;
    h.noalias() = j.transpose() * j;
    int free_count = 0;
    Eigen::VectorXi free_index(n);
    for (Eigen::Index k = 0; k < n; ++k) {
      const bool pinned = lo[k] == hi[k];
      const bool held = (p[k] <= lo[k] && g[k] > 0.0) || (p[k] >= hi[k] && g[k] < 0.0);
      if (!pinned && !held) free_index[free_count++] = static_cast<int>(k);
    }
    if (free_count == 0) break;
    Eigen::MatrixXd a(free_count, free_count);
    Eigen::VectorXd b(free_count);
    double max_diag = 0.0;
    for (int u = 0; u < free_count; ++u) max_diag = std::max(max_diag, h(free_index[u], free_index[u]));
    const double floor = 1e-12 * std::max(max_diag, 1e-30);
    bool accepted = false, done = false;
    while (!accepted && !done) {
      for (int u = 0; u < free_count; ++u) {
        b[u] = -g[free_index[u]];
        for (int v = 0; v < free_count; ++v) a(u, v) = h(free_index[u], free_index[v]);
        a(u, u) += lambda * (h(free_index[u], free_index[u]) + floor);  // Marquardt's scaling
      }
      const Eigen::VectorXd step = a.ldlt().solve(b);
      delta.setZero();
      for (int u = 0; u < free_count; ++u) delta[free_index[u]] = step[u];
      p_try = (p + delta).cwiseMax(lo).cwiseMin(hi);
      const double moved = (p_try - p).cwiseAbs().maxCoeff();
      if (!(moved > opt.step)) {
        done = true;
        break;
      }
      ++(opt.jacobian_with_trials ? out.evaluations : out.trials);
      const bool ok = eval(p_try, r_try, opt.jacobian_with_trials ? &j_try : nullptr);
      const double cost_try = ok ? r_try.squaredNorm() : std::numeric_limits<double>::infinity();
      if (cost_try < cost) {
        if (!opt.jacobian_with_trials) {
          ++out.evaluations;
          if (!eval(p_try, r_try, &j_try)) {
            done = true;
            break;
          }
        }
        // Nielsen's damping update from the gain ratio: actual decrease over
        // the linear model's, |r|^2 - |r + J d|^2 = -(2 d.g + d.H d).
        delta = p_try - p;
        const double predicted = -(2.0 * delta.dot(g) + delta.dot(h * delta));
        const double decrease = cost - r_try.squaredNorm();
        const double rho = predicted > 0.0 ? decrease / predicted : 1.0;
        p.swap(p_try);
        r.swap(r_try);
        j.swap(j_try);
        cost = r.squaredNorm();
        lambda = std::max(lambda * std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3)), 1e-12);
        nu = 2.0;
        accepted = true;
        if (decrease <= std::max(opt.relative_decrease * cost, opt.absolute_decrease)) done = true;
      } else {
        lambda *= nu;
        nu *= 2.0;
        if (lambda > 1e8) done = true;
      }
    }
    if (accepted && stop(p, cost)) {
      out.stopped = true;
      break;
    }
    if (done) break;
  }
  out.p = std::move(p);
  out.r = std::move(r);
  out.j = std::move(j);
  out.cost = cost;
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
