// Where the posterior's chains start: a mixture of Gaussians over the
// sampler's unit box that approximates the posterior from the start table.
//
// A table model's likelihood alone weighs its neighbourhood badly when the
// posterior is narrower than the table's spacing in some direction (the
// half-space's conductivity, say): whether a model lies 0.5 or 3 posterior
// widths off the ridge is chance, and so are the weights of whole regions,
// and the short chains keep the proportions they start with. Each model
// therefore stands for the prior's mass about it, a Gaussian kernel
// N(u_t, s^2 I) of the spacing's width, and the readings' residuals are
// linearised there, r(u_t + d) = r + J d; the likelihood's mass inside the
// kernel and the posterior there are then Gaussian (A = J^T J, b = J^T r,
// C = (A + I / s^2)^-1):
//   w_t = exp(-|r|^2 / 2) det(I + s^2 A)^-1/2 exp(b^T C b / 2),
//   d ~ N(-C b, C),
// which is the posterior itself as s -> 0 and takes the kernel's whole
// mass into account, not only its centre's likelihood.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "qxem/invert/residuals.h"

namespace qxem::invert {

// Vectors and matrices of up to nine parameters (five layers), kept
// without the heap: a station computes a thousand kernels.
inline constexpr int kMaxStartParameters = 9;
using StartVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxStartParameters, 1>;
using StartMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMaxStartParameters, kMaxStartParameters>;

// One kernel's posterior, in unit coordinates u = (p - lo) / (hi - lo).
struct StartKernel {
  StartVector mean;
  StartMatrix factor;     // lower Cholesky factor of the covariance C
  double log_mass = 0.0;  // ln w_t
};

// The kernels of width s (unit coordinates) about points (count x d unit
// coordinates), d the residuals' parameters, their residuals and Jacobian
// evaluated by residuals in the log parameters within lo..hi. A point the
// forward model refuses has no kernel.
std::vector<StartKernel> LinearisedKernels(Residuals& residuals, std::span<const double> points,
                                           const Eigen::VectorXd& lo, const Eigen::VectorXd& hi,
                                           double s);

// Systematic resampling: of count picks evenly spaced in the cumulative
// weight (the running sums of the weights) from one uniform offset in
// [0, 1), the index that pick i falls on.
std::size_t SystematicPick(std::span<const double> cumulative, std::size_t i, std::size_t count, double offset);

// count draws (count x d coordinates appended to out) from the mixture of
// the kernels weighted by their masses: the kernels' shares by systematic
// resampling (a kernel of a tenth of the mass gets a tenth of the draws,
// give or take one), each draw cut to the unit box (drawn again when
// outside, clamped after many tries).
void DrawFromKernels(std::span<const StartKernel> kernels, std::size_t count, std::mt19937_64& engine,
                     std::vector<double>& out);

}  // namespace qxem::invert
