// The smooth inversion of one station: the conductivities of many thin
// layers at fixed depths, kept smooth with depth by a roughness penalty.
//
// In log conductivity m_k = ln sigma_k, the objective is
//   Phi(m) = chi2_total(m) + alpha * sum_k (m_{k+1} - m_k)^2,
// chi2_total the sum over fitted readings of ((predicted - observed) / sd)^2
// and the sum over the L - 1 neighbouring layer pairs. The penalty is on
// the plain difference of natural logs per layer step, so at alpha = 1 a
// factor e between neighbouring layers costs as much as one unit of
// chi-squared. On depths spaced evenly in log depth (the default) this is a
// penalty on d ln(sigma) / d ln(depth), which does not depend on the coil
// spacings' scale.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qxem/coil.h"
#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/weighted_residuals.h"
#include "qxem/invert/station.h"
#include "qxem/response.h"

namespace qxem::invert {

struct SmoothOptions {
  // Layer-bottom depths (m), increasing; layers = depths.size() + 1, the last
  // a half-space. Empty means DefaultSmoothDepths of the forward's coils.
  std::vector<double> depths;
  // The roughness weight alpha; nullopt chooses it at each station by the
  // discrepancy principle (chi2_total = target_chi2 * number of readings).
  std::optional<double> alpha;
  double target_chi2 = 1.0;  // chi-squared per reading aimed at, > 0
  // Only the conductivity bounds apply: every layer stays inside them.
  Bounds bounds;
  int max_iterations = 30;
};

// The default fixed layering of a coil set: `layers` layers whose `layers` - 1
// bottoms are evenly spaced in log depth from 0.05 times the smallest
// spacing down to 1.5 times the largest.
std::vector<double> DefaultSmoothDepths(std::span<const Coil> coils, std::size_t layers = 20);

// The largest fixed alpha: beyond it the roughness swamps the readings in
// double precision and the model would not move from its start.
inline constexpr double kMaxAlpha = 1e10;

// nullopt when the options can be used with this many coils' forward model:
// depths increasing, not more than kMaxLayers - 1, within kMinThickness to
// kMaxThickness (problem.h), alpha (if given) within 0 to kMaxAlpha,
// target_chi2 > 0, conductivity bounds in order and in range
// (ValidateBounds; the thickness bounds are not used).
std::optional<Error> ValidateSmoothOptions(const SmoothOptions& options);

struct SmoothFit {
  StationResult result;
  double alpha = 0.0;  // the roughness weight used (chosen or given)
  int iterations = 0;  // Gauss-Newton iterations taken
  // Chosen alpha only: the chi-squared per reading aimed at. It is
  // target_chi2 unless no model reaches that; then it lies 5 % above the
  // least misfit found, and the model is the smoothest that fits as well.
  double aimed_chi2 = 0.0;
};

// Prepared once for a coil set and the options (the layering, and the
// readings of the half-spaces a station may start from); Fit may then be
// called from any number of threads, each with its own Workspace. Over an
// accurate forward model the search for alpha and the model runs on its
// search stand-in (Transform::kSearch), and the answer is then finished with
// the accurate transform: a chosen alpha tuned to the target on its
// Jacobian, then a Gauss-Newton step or two at that alpha.
class SmoothInversion {
 public:
  // An error when the options are invalid (ValidateSmoothOptions) or the
  // forward model fails on the half-spaces. forward must outlive the object.
  static Expected<SmoothInversion> Create(const Forward& forward, const SmoothOptions& options);

  const SmoothOptions& options() const { return options_; }  // depths filled in

  // Evaluations of the forward model spent on a station, for studies: with
  // derivatives and plain, by the search and by the finish (the depth of
  // investigation's own runs are not counted).
  struct Counts {
    int search_derivatives = 0;
    int search_plain = 0;
    int finish_derivatives = 0;
    int finish_plain = 0;
  };

  // The smooth model of one station: alpha fixed or chosen by Occam's
  // search along the Gauss-Newton iterations (the largest alpha whose
  // model's misfit, from the forward model itself, reaches the target). The
  // result's cond_sigma holds each layer's 1-sigma range from the
  // linearised posterior covariance (J^T J + alpha R^T R)^-1 of the forward
  // model asked for; depth_sigma holds the fixed depths as zero-width
  // ranges; cond_equiv and depth_equiv stay empty; doi is
  // InvestigationDepth (doi.h) of the final model. chi2 and rms_pct are the
  // misfit of the forward model asked for. An error result when readings is
  // empty or the forward model fails.
  SmoothFit Fit(std::span<const FittedReading> readings, Workspace& ws,
                Counts* counts = nullptr) const;

 private:
  SmoothInversion(const Forward& forward, const SmoothOptions& options);
  const Forward& Search() const { return search_ ? *search_ : *forward_; }
  const Forward* forward_;
  // Null when the forward model asked for is cheap already.
  std::shared_ptr<const Forward> search_;
  SmoothOptions options_;
  std::vector<double> thickness_;
  // Half-spaces spread evenly in log conductivity over the bounds, as the
  // search's layering: their ln conductivity, readings and derivatives.
  std::vector<double> start_log_sigma_;
  std::vector<Response> start_out_;                    // starts x coils
  std::vector<std::complex<double>> start_d_cond_;     // starts x coils x layers
};

// One station with a SmoothInversion made for it alone (see
// SmoothInversion::Fit); an error result also when the options are invalid.
// Stations of a survey are better served by one SmoothInversion.
SmoothFit FitSmooth(const Forward& forward, std::span<const FittedReading> readings,
                    const SmoothOptions& options, Workspace& ws);

StationResult InvertSmooth(const Forward& forward, std::span<const FittedReading> readings,
                           const SmoothOptions& options, Workspace& ws);

}  // namespace qxem::invert
