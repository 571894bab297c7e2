/*
 * Turns table points in the unit box into weighted Gaussian kernels and draws chain starts from
 * their mixture. LinearisedKernels builds the kernels; DrawFromKernels turns their log masses into
 * running sums, lets SystematicPick choose a kernel for each start and draws from it. The random
 * state is the caller's engine, which only the drawing advances, so the order of draws from one
 * engine decides their values.
 */
#include "qxem/invert/posterior_starts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace qxem::invert {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// A draw outside the box is drawn again, this many times at most.
constexpr int kDrawTries = 64;

// The top 53 bits times 2^-53 fit a double exactly, so the result reaches 0 but never 1.
double Uniform(std::mt19937_64& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

// A standard normal by Box and Muller from the engine's own bits, so that
// the draws are the same with any standard library.
double Normal(std::mt19937_64& engine) {
  const double a = 1.0 - Uniform(engine);  // in (0, 1]
  const double b = Uniform(engine);
  return std::sqrt(-2.0 * std::log(a)) * std::cos(2.0 * std::numbers::pi * b);
}

}  // namespace

std::vector<StartKernel> LinearisedKernels(Residuals& residuals, std::span<const double> points,
                                           const VectorXd& lo, const VectorXd& hi, double s) {
  const Index d = lo.size();
  const std::size_t count = points.size() / static_cast<std::size_t>(d);
  const VectorXd width = hi - lo;
  const double s2 = s * s;
  std::vector<StartKernel> kernels;
  kernels.reserve(count);
  VectorXd p(d), r;
  MatrixXd j, ju;
  StartVector u(d), b(d), cb(d);
  StartMatrix precision(d, d), covariance(d, d);
  for (std::size_t t = 0; t < count; ++t) {
    for (Index k = 0; k < d; ++k) u[k] = points[t * static_cast<std::size_t>(d) + static_cast<std::size_t>(k)];
    p = lo + u.cwiseProduct(width);
    // A skipped point leaves no gap, so a kernel's index need not be its point's index.
    if (!residuals(p, r, j)) continue;
    // The Jacobian over the unit coordinates: dp / du = hi - lo.
    ju.noalias() = j * width.asDiagonal();
    precision.noalias() = ju.transpose() * ju;
    // Without this term a direction the readings leave undetermined would make J^T J singular and
    // the factorisation fail.
    precision.diagonal().array() += 1.0 / s2;
    b.noalias() = ju.transpose() * r;
    Eigen::LLT<StartMatrix> llt(precision);
    if (llt.info() != Eigen::Success) continue;
    cb = llt.solve(b);
    // det(I + s^2 A) = s^2d det(A + I / s^2) = s^2d (prod diag L)^2.
    double log_det = static_cast<double>(d) * std::log(s2);
    // With d = 1, s = 0.5 and A = 12 the precision is 16 and L = 4: ln 0.25 + 2 ln 4 = ln 4, which
    // is ln(1 + 0.25 x 12).
    for (Index k = 0; k < d; ++k) log_det += 2.0 * std::log(llt.matrixLLT()(k, k));
    StartKernel kernel;
    kernel.log_mass = -0.5 * r.squaredNorm() - 0.5 * log_det + 0.5 * b.dot(cb);
    if (!std::isfinite(kernel.log_mass)) continue;
    kernel.mean = u - cb;
    // C = (L L^T)^-1; its own lower Cholesky factor draws N(0, C).
    covariance = llt.solve(StartMatrix::Identity(d, d));
    Eigen::LLT<StartMatrix> factor(covariance);
    if (factor.info() != Eigen::Success) continue;
    kernel.factor = factor.matrixL();
    kernels.push_back(std::move(kernel));
  }
  return kernels;
}

std::size_t SystematicPick(std::span<const double> cumulative, std::size_t i, std::size_t count, double offset) {
  const double at = (static_cast<double>(i) + offset) / static_cast<double>(count) * cumulative.back();
  // The first sum strictly above the position. With sums {1, 4}, count 4 and offset 0.5 the
  // positions 0.5, 1.5, 2.5, 3.5 pick 0, 1, 1, 1.
  const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), at);
  // Rounding may lift the last position to the total, where the search returns the end.
  return std::min(static_cast<std::size_t>(it - cumulative.begin()), cumulative.size() - 1);
}

void DrawFromKernels(std::span<const StartKernel> kernels, std::size_t count, std::mt19937_64& engine,
                     std::vector<double>& out) {
  if (kernels.empty() || count == 0) return;
  double top = -std::numeric_limits<double>::infinity();
  for (const StartKernel& k : kernels) top = std::max(top, k.log_mass);
  std::vector<double> cumulative;
  cumulative.reserve(kernels.size());
  double total = 0.0;
  // Relative to the heaviest kernel, whose weight becomes 1, so the total cannot underflow to zero
  // however negative the log masses are.
  for (const StartKernel& k : kernels) cumulative.push_back(total += std::exp(k.log_mass - top));
  const double offset = Uniform(engine);
  const Index d = kernels.front().mean.size();
  StartVector z(d), u(d);
  for (std::size_t i = 0; i < count; ++i) {
    const StartKernel& k = kernels[SystematicPick(cumulative, i, count, offset)];
    // A redraw keeps the same kernel, so rejection at the box's edge leaves the kernels' shares
    // unchanged.
    for (int tries = 0;; ++tries) {
      for (Index c = 0; c < d; ++c) z[c] = Normal(engine);
      u.noalias() = k.mean + k.factor * z;
      if ((u.array() >= 0.0).all() && (u.array() <= 1.0).all()) break;
      if (tries + 1 == kDrawTries) {
        u = u.cwiseMax(0.0).cwiseMin(1.0);
        break;
      }
    }
    out.insert(out.end(), u.begin(), u.end());
  }
}

}  // namespace qxem::invert
