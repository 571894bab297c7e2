/*
 * Checks bounds and error models, gathers a station's finite readings with their standard
 * deviations, and measures how far predictions lie from them. SelectReadings fixes the order of
 * the readings, coil by coil, and ComputeMisfit pairs predictions with them by position, so a
 * caller must predict in that same order. Bad input comes back as an Error, and no state is kept
 * between calls.
 */
#include "qxem/invert/problem.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace qxem::invert {

namespace {

// A vector shorter than the coil set reads as NaN, so an absent entry and a non-finite one are
// treated alike.
double Entry(const std::vector<double>& values, std::size_t i) {
  return i < values.size() ? values[i] : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::optional<Error> ValidateBounds(const Bounds& b) {
  // A limit given in other units (1e-6 mS/m) may land a rounding below it.
  constexpr double kSlack = 1e-12;
  // The comparisons are negated as a whole so that a NaN limit, which fails every comparison, is
  // rejected too.
  if (!(b.cond_min >= kMinConductivity * (1.0 - kSlack) && b.cond_max <= kMaxConductivity * (1.0 + kSlack))) {
    return Error{"the conductivity bounds must lie within 1e-9 to 1e4 S/m"};
  }
  // Together with the one-sided checks above, this order puts both limits inside the range; equal
  // limits are refused.
  if (!(b.cond_min < b.cond_max)) return Error{"the conductivity bounds are not in order"};
  if (!(b.thick_min >= kMinThickness * (1.0 - kSlack) && b.thick_max <= kMaxThickness * (1.0 + kSlack))) {
    return Error{"the thickness bounds must lie within 1e-4 to 1e5 m"};
  }
  if (!(b.thick_min < b.thick_max)) return Error{"the thickness bounds are not in order"};
  return std::nullopt;
}

std::optional<Error> ValidateErrorModel(const ErrorModel& e) {
  if (!(e.relative >= 0.0 && e.relative <= kMaxRelativeError)) {
    return Error{"the relative error must lie within 0 to 10"};
  }
  if (!(e.absolute_eca >= 0.0 && e.absolute_eca <= kMaxAbsoluteEca && e.absolute_ppt >= 0.0 &&
        e.absolute_ppt <= kMaxAbsolutePpt)) {
    return Error{"the absolute error must lie within 0 to 100 S/m (ECa) and 0 to 1e4 ppt"};
  }
  // Both absolute parts are needed here, whatever kind is fitted later: relative 0 with 0.01 S/m
  // and 0 ppt is refused.
  if (e.relative == 0.0 && (e.absolute_eca == 0.0 || e.absolute_ppt == 0.0)) {
    return Error{"with no relative error the absolute error must be positive"};
  }
  return std::nullopt;
}

Expected<std::vector<FittedReading>> SelectReadings(const Station& station, std::size_t coils,
                                                    FitKind fit, const ErrorModel& errors) {
  std::vector<FittedReading> out;
  // Returns nullopt both for a reading added and for one skipped as not finite; only an unusable
  // standard deviation is an error.
  auto add = [&](std::size_t coil, Quantity q, const std::vector<double>& values,
                 const std::vector<double>& given, double absolute) -> std::optional<Error> {
    const double v = Entry(values, coil);
    if (!std::isfinite(v)) return std::nullopt;
    double sigma = Entry(given, coil);
    // A finite given value wins, even a zero or negative one, which then fails below. Otherwise
    // 0.05 S/m with 2 % and 0.001 S/m gets 0.001 + 0.001 = 0.002 S/m.
    if (!std::isfinite(sigma)) sigma = errors.relative * std::abs(v) + absolute;
    if (!(sigma > 0.0)) {
      return Error{"coil " + std::to_string(coil + 1) + ": the standard deviation of a reading is not positive"};
    }
    // Below the floor the weight 1 / sigma overflows the misfit's squares.
    if (!(sigma >= kMinSigma && sigma < std::numeric_limits<double>::infinity())) {
      return Error{"coil " + std::to_string(coil + 1) +
                   ": the standard deviation of a reading is too small or too large to weigh it"};
    }
    out.push_back({coil, q, v, sigma});
    return std::nullopt;
  };
  for (std::size_t c = 0; c < coils; ++c) {
    std::optional<Error> e;
    if (fit == FitKind::kEca) {
      e = add(c, Quantity::kEca, station.eca, station.eca_err, errors.absolute_eca);
    } else {
      e = add(c, Quantity::kQuad, station.quad, station.quad_err, errors.absolute_ppt);
      // The in-phase reading follows its coil's quadrature, and is not tried after an error, which
      // it would overwrite.
      if (!e && fit == FitKind::kQuadInph) {
        e = add(c, Quantity::kInph, station.inph, station.inph_err, errors.absolute_ppt);
      }
    }
    // One unusable standard deviation ends the whole selection, and the readings gathered so far
    // are dropped.
    if (e) return *e;
  }
  if (out.empty()) return Error{"no finite reading to fit"};
  return out;
}

double Predicted(const Response& response, Quantity quantity) {
  switch (quantity) {
    case Quantity::kEca: return response.eca;
    case Quantity::kQuad: return response.quadrature;
    case Quantity::kInph: return response.inphase;
  }
  return 0.0;
}

// The conversion of a value serves for its derivative too, which needs EcaFromHsHp to be linear in
// its first argument with no constant term. A derivative of 0.002 + 0.005i gives 5 ppt in
// quadrature and 2 ppt in phase.
double PredictedDerivative(std::complex<double> d_hs_hp, const Coil& coil, Quantity quantity) {
  switch (quantity) {
    case Quantity::kEca: return EcaFromHsHp(d_hs_hp, coil.frequency, coil.spacing);
    case Quantity::kQuad: return 1000.0 * d_hs_hp.imag();
    case Quantity::kInph: return 1000.0 * d_hs_hp.real();
  }
  return 0.0;
}

// Needs at least as many predictions as readings; the lengths are not compared.
Misfit ComputeMisfit(std::span<const FittedReading> readings, std::span<const double> predicted) {
  Misfit m;
  double rel2 = 0.0;
  std::size_t rel_count = 0;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const double d = predicted[i] - readings[i].observed;
    m.chi2_total += (d / readings[i].sigma) * (d / readings[i].sigma);
    // A reading within its standard deviation of zero has no relative
    // misfit worth the name (and a tiny one's would overflow).
    if (std::abs(readings[i].observed) > readings[i].sigma) {
      // Observed 0.05, sigma 0.002 and predicted 0.054 give d = 0.004: 4 towards chi-squared, and
      // 0.08^2 here, 8 % if it is the only reading.
      rel2 += (d / readings[i].observed) * (d / readings[i].observed);
      ++rel_count;
    }
  }
  if (!readings.empty()) m.chi2 = m.chi2_total / static_cast<double>(readings.size());
  // Divided by the readings that passed the test above, not by all of them as chi2 is.
  if (rel_count > 0) m.rms_pct = 100.0 * std::sqrt(rel2 / static_cast<double>(rel_count));
  return m;
}

}  // namespace qxem::invert
