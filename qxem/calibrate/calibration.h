// A survey's readings set against what a reference along a calibration
// line says they should be: per coil the line ECa_true = a ECa_read + b
// fitted by weighted least squares, and that line applied to a survey.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qxem/calibrate/reference.h"
#include "qxem/coil.h"
#include "qxem/expected.h"
#include "qxem/invert/station.h"

namespace qxem::calibrate {

// One station of the line: the reference's earth and what the survey read
// there, in the survey files' units, one entry per coil; NaN for a reading
// that is not there, and for an _err value the error model stands in for
// (an empty err_mS_per_m: all of them).
struct LineStation {
  ReferenceEarth earth;
  std::vector<double> read_mS_per_m;
  std::vector<double> err_mS_per_m;
  std::optional<double> height_m;  // the station's own coil height
};

struct Options {
  invert::ErrorModel errors;  // the standard deviation of a reading without _err
  bool offset_only = false;   // fit b alone, a = 1
  std::string offset_only_option = "--offset-only";  // as the face names it, in errors
};

struct CoilCalibration {
  Coil coil;
  double a = 1.0;
  double b_mS_per_m = 0.0;
  double a_se = 0.0;  // 0 with offset_only
  double b_se_mS_per_m = 0.0;
  // The weighted coefficient of determination; none when the true ECa do
  // not vary over the line.
  std::optional<double> r2;
  std::size_t stations = 0;
};

// Where the reference is shallower than a coil's depth of investigation.
struct ShallowReference {
  double reach_m = 0.0;  // the least reach of a station that falls short
  std::vector<std::size_t> coils;
  std::vector<double> depth_m;  // each coil's deepest InvestigationDepth over those stations
};

struct Calibration {
  std::vector<CoilCalibration> coils;  // in the order of the coil set
  std::vector<std::vector<double>> true_mS_per_m;  // per station, per coil: the reference's ECa
  std::optional<ShallowReference> shallow;
};

// The ECa each coil should have read over each station's reference earth
// (accurate transform, the station's height where it has one), and per
// coil the weighted least-squares line through the stations with a
// reading. The weight of a reading is 1 / (a sigma)^2, sigma its error as
// qxem invert takes it; the standard errors are scaled up by the reduced
// chi-squared where the scatter exceeds the readings' errors (never down).
// An error for a coil with too few readings (2, or 1 with offset_only), or
// readings that do not vary when a is fitted, naming the coil.
// A fault of one station (a height outside the coils' range, an error
// below the floor) is reported in `fault` too, when given.
struct StationFault {
  std::size_t station = 0;
  bool reference = false;  // its reference earth; otherwise its readings
};
Expected<Calibration> Calibrate(std::span<const Coil> coils, std::span<const LineStation> stations,
                                const Options& options, std::optional<StationFault>* fault = nullptr);

// The ECa (mS/m) each coil reads over a reference earth: the accurate
// transform, at the given coil height where there is one.
Expected<std::vector<double>> ReferenceEca(std::span<const Coil> coils, const ReferenceEarth& earth,
                                           std::optional<double> height_m);

// A reading and its standard deviation calibrated: a ECa + b, |a| err.
double ApplyToReading(double a, double b_mS_per_m, double eca_mS_per_m);
double ApplyToError(double a, double err_mS_per_m);

}  // namespace qxem::calibrate
