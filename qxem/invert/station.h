// One station of a survey: the readings of a coil set, the error model that
// weights them, and what an inversion reports for it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "qxem/expected.h"
#include "qxem/units.h"

namespace qxem::invert {

// What is fitted: the ECa values, the quadrature, or quadrature and in-phase.
enum class FitKind { kEca, kQuad, kQuadInph };

// Readings in the engine's units, one entry per coil of the coil set; NaN
// marks a reading that is not there. An empty error vector means "use the
// error model"; otherwise its NaN entries fall back to the error model.
struct Station {
  std::vector<double> eca, eca_err;    // S/m
  std::vector<double> quad, quad_err;  // ppt
  std::vector<double> inph, inph_err;  // ppt
};

// Standard deviation of a reading without a given one:
// relative * |reading| + absolute (absolute in the reading's unit).
struct ErrorModel {
  double relative = 0.02;
  double absolute_eca = 1e-4;  // S/m (0.1 mS/m)
  double absolute_ppt = 0.01;  // ppt
};

// The error model in the survey files' units: the absolute error in mS/m
// for ECa, and a tenth of that number in ppt for quadrature and in-phase,
// so that 0.1 mS/m goes with 0.01 ppt.
inline ErrorModel ErrorModelFromSurveyUnits(double relative, double absolute_ms_per_m) {
  return {relative, SiemensFromMilli(absolute_ms_per_m), absolute_ms_per_m / 10.0};
}

// Bounds of a blocky model's parameters, in the engine's units.
struct Bounds {
  double cond_min = 1e-4;  // S/m (0.1 mS/m)
  double cond_max = 10.0;  // S/m (10000 mS/m)
  double thick_min = 0.1;  // m
  double thick_max = 100.0;
};

struct LayeredModel {
  std::vector<double> conductivity;  // S/m, layer 1 first
  std::vector<double> thickness;     // m, one fewer than conductivity
};

struct Range {
  double lo = 0.0;
  double hi = 0.0;
};

struct StationResult {
  // Set when the station has no model (e.g. no finite reading); the other
  // fields are then meaningless.
  std::optional<Error> error;
  LayeredModel model;
  double chi2 = 0.0;     // chi-squared per fitted reading
  double rms_pct = 0.0;  // RMS relative misfit, %
  // 1-sigma ranges from the linearised posterior covariance, for each
  // layer's conductivity (S/m) and each layer bottom's depth (m).
  std::vector<Range> cond_sigma, depth_sigma;
  // Blocky models only: the range over all models whose total chi-squared
  // is within 4 of the best (the equivalent models); empty otherwise.
  std::vector<Range> cond_equiv, depth_equiv;
  double doi = 0.0;  // depth of investigation, m
};

}  // namespace qxem::invert
