#include "qxem/invert/ranges.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qxem/invert/least_squares.h"

namespace qxem::invert {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

Index Ix(std::size_t i) { return static_cast<Index>(i); }

// Quantity q of a model: q < L the log conductivity of layer q, otherwise
// the log depth of the bottom of layer q - L; with its gradient.
double ModelQuantity(const VectorXd& p, std::size_t layers, std::size_t q, VectorXd* grad) {
  if (grad) grad->setZero(p.size());
  if (q < layers) {
    if (grad) (*grad)[Ix(q)] = 1.0;
    return p[Ix(q)];
  }
  const std::size_t k = q - layers;
  double d = 0.0;
  for (std::size_t m = 0; m <= k; ++m) d += std::exp(p[Ix(layers + m)]);
  if (grad) {
    for (std::size_t m = 0; m <= k; ++m) (*grad)[Ix(layers + m)] = std::exp(p[Ix(layers + m)]) / d;  // d ln d / d ln h_m = h_m / d
  }
  return std::log(d);
}

}  // namespace

void ParameterBounds(const Bounds& bounds, std::size_t layers, VectorXd& lo, VectorXd& hi) {
  lo.resize(Ix(2 * layers - 1));
  hi.resize(Ix(2 * layers - 1));
  for (std::size_t k = 0; k < layers; ++k) {
    lo[Ix(k)] = std::log(bounds.cond_min);
    hi[Ix(k)] = std::log(bounds.cond_max);
  }
  for (std::size_t k = 0; k + 1 < layers; ++k) {
    lo[Ix(layers + k)] = std::log(bounds.thick_min);
    hi[Ix(layers + k)] = std::log(bounds.thick_max);
  }
}

MatrixXd PosteriorCovariance(const MatrixXd& j, const VectorXd& lo, const VectorXd& hi) {
  MatrixXd h = j.transpose() * j;
  for (Index k = 0; k < h.rows(); ++k) {
    const double width = std::max(hi[k] - lo[k], 1e-6);
    h(k, k) += 12.0 / (width * width);  // variance of a uniform: width^2 / 12
  }
  return h.ldlt().solve(MatrixXd::Identity(h.rows(), h.cols()));
}

void SigmaRanges(const VectorXd& p, const MatrixXd& cov, std::size_t layers, const Bounds& bounds,
                 std::vector<Range>& cond, std::vector<Range>& depth) {
  cond.assign(layers, Range{});
  depth.assign(layers - 1, Range{});
  VectorXd grad;
  for (std::size_t q = 0; q < 2 * layers - 1; ++q) {
    const double g = ModelQuantity(p, layers, q, &grad);
    const double sd = std::sqrt(std::max(grad.dot(cov * grad), 0.0));
    double lo = std::exp(g - sd), hi = std::exp(g + sd);
    if (q < layers) {
      cond[q] = {std::max(lo, bounds.cond_min), std::min(hi, bounds.cond_max)};
    } else {
      const double n = static_cast<double>(q - layers + 1);
      depth[q - layers] = {std::max(lo, n * bounds.thick_min), std::min(hi, n * bounds.thick_max)};
    }
  }
}

EquivalenceSet::EquivalenceSet(std::size_t layers, double threshold)
    : layers_(layers),
      threshold_(threshold),
      cond_(layers),
      depth_(layers - 1),
      thick_(layers - 1),
      conductance_(layers - 1) {}

void EquivalenceSet::Consider(const VectorXd& p, double cost) {
  if (!(cost <= threshold_)) return;
  auto extend = [&](Range& r, double v) {
    if (empty_) {
      r = {v, v};
    } else {
      r.lo = std::min(r.lo, v);
      r.hi = std::max(r.hi, v);
    }
  };
  for (std::size_t q = 0; q < 2 * layers_ - 1; ++q) {
    const double v = std::exp(ModelQuantity(p, layers_, q, nullptr));
    extend(q < layers_ ? cond_[q] : depth_[q - layers_], v);
  }
  for (std::size_t k = 0; k + 1 < layers_; ++k) {
    const double h = std::exp(p[Ix(layers_ + k)]);
    extend(thick_[k], h);
    extend(conductance_[k], h * std::exp(p[Ix(k)]));
  }
  empty_ = false;
}

ProfileOutcome ExploreEquivalence(Residuals& residuals, const VectorXd& best_p, double best_cost,
                                  const MatrixXd& cov, const VectorXd& lo, const VectorXd& hi,
                                  EquivalenceSet& set) {
  const std::size_t layers = residuals.layers();
  const std::size_t m = residuals.residuals();
  const Index n = best_p.size();
  ProfileOutcome outcome;
  outcome.better_cost = best_cost;
  set.Consider(best_p, best_cost);
  const double margin = set.threshold() - best_cost;
  // The steps aim inside the threshold, in the middle of the band accepted.
  constexpr double kNear = 0.2;
  const double aim = std::sqrt((1.0 - 0.5 * kNear) * margin);

  // A re-fit starts close to its answer and only has to place the profile
  // against the threshold to a fraction of its margin.
  LmOptions opt;
  opt.max_iterations = 3;
  opt.relative_decrease = 1e-3;
  opt.step = 1e-6;
  auto no_stop = [](const VectorXd&, double) { return false; };
  VectorXd rd;
  auto note = [&](const VectorXd& p, double cost) {
    set.Consider(p, cost);
    if (cost < outcome.better_cost - 1e-9 * std::max(1.0, best_cost)) {
      outcome.improved = true;
      outcome.better_cost = cost;
      outcome.better_p = p;
    }
  };

  VectorXd grad0, grad;
  for (std::size_t q = 0; q < 2 * layers - 1; ++q) {
    const double g0 = ModelQuantity(best_p, layers, q, &grad0);
    VectorXd lo_q = lo, hi_q = hi;
    // One parameter is pinned by its bounds; a depth below the first is held
    // by a stiff penalty on its log.
    const bool single = q < layers || q == layers;
    const Index pinned = q < layers ? Ix(q) : Ix(layers);
    const double g_lo = ModelQuantity(lo, layers, q, nullptr), g_hi = ModelQuantity(hi, layers, q, nullptr);
    const VectorXd path = cov * grad0;
    const double var = std::max(grad0.dot(path), 1e-30);
    const double sd = std::sqrt(var);
    for (const int s : {-1, 1}) {
      const double room = s > 0 ? g_hi - g0 : g0 - g_lo;
      if (!(room > 1e-9)) continue;
      double delta = std::min(aim * sd, room);
      double in_delta = 0.0, in_root = 0.0;
      double out_delta = std::numeric_limits<double>::infinity(), out_root = 0.0;
      VectorXd in_p = best_p;
      for (int iter = 0; iter < 6; ++iter) {
        const double t = g0 + s * delta;
        VectorXd start = (in_p + (s * (delta - in_delta) / var) * path).cwiseMax(lo).cwiseMin(hi);
        LmResult fit;
        double cost = 0.0;
        // The Jacobian is taken once, where the re-fit starts, and kept for
        // its later steps (each step's residuals are exact): a chord method,
        // enough since the re-fits start close to their answers.
        auto noted = [&](const VectorXd& p, VectorXd& r, MatrixXd* j) {
          if (!residuals(p, r, j)) return false;
          note(p, r.squaredNorm());
          return true;
        };
        Chord<decltype(noted)> data(noted, outcome.evaluations, outcome.trials);
        if (single) {
          lo_q = lo;
          hi_q = hi;
          lo_q[pinned] = hi_q[pinned] = t;
          fit = MinimiseBoxed(data, start, lo_q, hi_q, opt, no_stop);
          cost = fit.r.size() > 0 ? fit.r.squaredNorm() : std::numeric_limits<double>::infinity();
        } else {
          constexpr double kStiffness = 1e3;
          MatrixXd jdata;
          auto eval = [&](const VectorXd& p, VectorXd& r, MatrixXd* j) {
            if (!data(p, rd, j ? &jdata : nullptr)) return false;
            const double g = ModelQuantity(p, layers, q, &grad);
            r.resize(Ix(m + 1));
            r.head(Ix(m)) = rd;
            r[Ix(m)] = kStiffness * (g - t);
            if (j) {
              j->resize(Ix(m + 1), n);
              j->topRows(Ix(m)) = jdata;
              j->row(Ix(m)) = kStiffness * grad.transpose();
            }
            return true;
          };
          fit = MinimiseBoxed(eval, start, lo, hi, opt, no_stop);
          cost = fit.r.size() > 0 ? fit.r.head(Ix(m)).squaredNorm()
                                  : std::numeric_limits<double>::infinity();
        }
        if (!std::isfinite(cost)) break;
        const double rise = cost - best_cost;
        const double root = std::sqrt(std::max(rise, 0.0));
        const double reached = s * (ModelQuantity(fit.p, layers, q, nullptr) - g0);
        if (cost <= set.threshold()) {
          in_delta = std::max(reached, 0.0);
          in_root = root;
          in_p = fit.p;
          if (delta >= room * (1.0 - 1e-9)) break;
        } else {
          out_delta = delta;
          out_root = root;
        }
        // Done when a model inside lies near the threshold: one just outside
        // would leave the range at the last model inside, short of it.
        if (cost <= set.threshold() && rise >= (1.0 - kNear) * margin) break;
        if (std::isinf(out_delta)) {
          // sqrt of the rise grows about linearly with the step
          const double grow = std::clamp(aim / std::max(root, 1e-3), 1.3, 4.0);
          delta = std::min(room, std::max(delta, in_delta) * grow);
        } else {
          if (out_delta - in_delta < 1e-4) break;
          const double f = (aim - in_root) / std::max(out_root - in_root, 1e-12);
          delta = in_delta + std::clamp(f, 0.05, 0.95) * (out_delta - in_delta);
        }
      }
    }
  }
  return outcome;
}

}  // namespace qxem::invert
