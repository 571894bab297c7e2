// The readings a station contributes to a fit, weighted by their errors,
// and the predictions of the forward model that they are compared with.
#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "qxem/coil.h"
#include "qxem/expected.h"
#include "qxem/invert/station.h"
#include "qxem/response.h"

namespace qxem::invert {

enum class Quantity { kEca, kQuad, kInph };

struct FittedReading {
  std::size_t coil = 0;  // index into the coil set
  Quantity quantity = Quantity::kEca;
  double observed = 0.0;  // S/m for ECa, ppt otherwise
  double sigma = 0.0;     // same unit, > 0
};

// The smallest standard deviation a reading may have, in its unit (S/m or
// ppt): far below any instrument's, and far enough above zero that the
// squares of weighted residuals stay finite.
inline constexpr double kMinSigma = 1e-9;

// The ranges the inversions are computed right in, set by the engine's and
// the least-squares solvers' double precision: conductivity bounds (S/m),
// thickness bounds and fixed depths (m), and the error model's parts.
inline constexpr double kMinConductivity = 1e-9;
inline constexpr double kMaxConductivity = 1e4;
inline constexpr double kMinThickness = 1e-4;
inline constexpr double kMaxThickness = 1e5;
inline constexpr double kMaxRelativeError = 10.0;
inline constexpr double kMaxAbsoluteEca = 100.0;  // S/m
inline constexpr double kMaxAbsolutePpt = 1e4;

// nullopt when the bounds are in order and inside the ranges above.
std::optional<Error> ValidateBounds(const Bounds& bounds);
// nullopt when the error model's parts are >= 0, not all zero, and inside
// the ranges above.
std::optional<Error> ValidateErrorModel(const ErrorModel& errors);

// The finite readings of the chosen kind, each with its standard deviation
// (given, or from the error model). An error when none is left, or when a
// given or modelled standard deviation is not positive, below kMinSigma or
// not finite.
Expected<std::vector<FittedReading>> SelectReadings(const Station& station, std::size_t coils,
                                                    FitKind fit, const ErrorModel& errors);

// The forward model's value of a reading's quantity.
double Predicted(const Response& response, Quantity quantity);

// The derivative of that value given the derivative of Hs/Hp.
double PredictedDerivative(std::complex<double> d_hs_hp, const Coil& coil, Quantity quantity);

// chi-squared per reading and RMS relative misfit (%) of predictions, one
// per reading, against the readings; the relative misfit over the readings
// larger in size than their standard deviation (0 when there are none).
struct Misfit {
  double chi2_total = 0.0;
  double chi2 = 0.0;
  double rms_pct = 0.0;
};
Misfit ComputeMisfit(std::span<const FittedReading> readings, std::span<const double> predicted);

}  // namespace qxem::invert
