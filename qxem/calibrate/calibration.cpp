/*
 * Fits for each coil a gain a and an offset b that turn its ECa readings into the ECa computed for
 * known reference earths. Calibrate runs the forward model over each station's earth, pairs the
 * results with the readings that the error model selects, gathers the pairs by coil and hands them
 * to FitCoil. It then notes the coils whose depth of investigation goes below a station's
 * reference. Callers pass and receive mS/m while the model and the fit work in S/m, so values are
 * converted on the way in and out. The first failure ends the calibration with its error.
 */
#include "qxem/calibrate/calibration.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "qxem/earth.h"
#include "qxem/forward.h"
#include "qxem/invert/problem.h"
#include "qxem/units.h"

namespace qxem::calibrate {

namespace {

// Six significant digits, for messages only; even the longest such number fits well inside the 32
// bytes.
std::string Text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The true ECa (S/m) of every coil over one reference earth.
Expected<std::vector<double>> TrueEca(std::span<const Coil> coils, const ReferenceEarth& e,
                                      std::optional<double> height_m) {
  // A copy, because a station's own height replaces the height of every coil for this run only.
  std::vector<Coil> own(coils.begin(), coils.end());
  if (height_m) {
    for (Coil& c : own) c.height = *height_m;
  }
  auto forward = Forward::Create(own, Transform::kAccurate);
  if (!forward) return forward.error();
  std::vector<double> conductivity(e.conductivity_mS_per_m.size()), thickness(e.bottoms_m.size());
  std::transform(e.conductivity_mS_per_m.begin(), e.conductivity_mS_per_m.end(), conductivity.begin(),
                 SiemensFromMilli);
  ThicknessesFromDepths(e.bottoms_m, thickness);
  std::vector<Response> out(own.size());
  Workspace ws;
  if (auto fault = forward->Run(EarthView{conductivity, thickness}, out, ws)) return *fault;
  std::vector<double> eca;
  for (const Response& r : out) eca.push_back(r.eca);
  return eca;
}

// One station's contribution to one coil's fit. The weights divide by sigma, so it must not be
// zero.
struct Point {
  double read;   // S/m
  double truth;  // S/m
  double sigma;  // S/m
};

// ECa_true = a ECa_read + b by weighted least squares. The residual of a
// station is a times its reading's error, so its weight is 1 / (a sigma)^2:
// a common factor of every weight, which leaves a and b as the fit with
// 1 / sigma^2 gives them and scales their covariance by a^2.
Expected<CoilCalibration> FitCoil(const Coil& coil, std::span<const Point> points, bool offset_only,
                                  const std::string& offset_only_option) {
  const std::string name = CoilName(coil);
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  const Eigen::Index p = offset_only ? 1 : 2;
  if (n < p) {
    return Error{name + ": " + std::to_string(n) + (n == 1 ? " station" : " stations") +
                 " with a reading and a reference; " + (offset_only ? "1 is" : "2 are") +
                 " needed to fit " + (offset_only ? "b" : "a and b")};
  }
  // Each row is divided by its sigma, so plain least squares on x and y minimises the weighted
  // sum. A reading of 0.02 with truth 0.025 and sigma 0.001 gives the row (20, 1000) and y = 25;
  // with the offset alone it gives the row (1000) and y = 5, hence b = 0.005.
  Eigen::MatrixXd x(n, p);
  Eigen::VectorXd y(n), w(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Point& pt = points[static_cast<std::size_t>(i)];
    w(i) = 1.0 / (pt.sigma * pt.sigma);
    const double sw = 1.0 / pt.sigma;
    if (offset_only) {
      x(i, 0) = sw;
      y(i) = (pt.truth - pt.read) * sw;
    } else {
      x(i, 0) = pt.read * sw;
      x(i, 1) = sw;
      y(i) = pt.truth * sw;
    }
  }
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(x);
  // When all readings are equal, the first column is a multiple of the second and the rank falls
  // to 1, so a and b cannot be told apart.
  if (qr.rank() < p) {
    return Error{name + ": the readings do not vary over the line, so a gain cannot be fitted (" + offset_only_option +
                        " fits b alone)"};
  }
  const Eigen::VectorXd beta = qr.solve(y);
  const double a = offset_only ? 1.0 : beta(0);
  const double b = offset_only ? beta(0) : beta(1);
  // Written as a negation so that a NaN gain is refused too. The division by a * a below relies on
  // this check.
  if (!(a > 0.0)) {
    return Error{name + ": the fitted gain a = " + Text(a) +
                 " is not positive: the readings do not follow the reference's ECa"};
  }
  const Eigen::VectorXd residual = y - x * beta;  // weighted by 1 / sigma
  const double chi2 = residual.squaredNorm() / (a * a);
  const double dof = static_cast<double>(n - p);
  // Scatter larger than the stated errors widens the standard errors, but smaller scatter never
  // narrows them. Ten stations and two parameters with chi2 = 24 give 24 / 8 = 3; chi2 = 4 gives
  // 1. With n equal to p there is no scatter to judge by.
  const double scale = n > p ? std::max(1.0, chi2 / dof) : 1.0;
  const Eigen::MatrixXd cov = (x.transpose() * x).inverse() * (a * a * scale);

  CoilCalibration c;
  c.coil = coil;
  c.a = a;
  c.b_mS_per_m = MilliFromSiemens(b);
  c.a_se = offset_only ? 0.0 : std::sqrt(cov(0, 0));
  c.b_se_mS_per_m = MilliFromSiemens(std::sqrt(offset_only ? cov(0, 0) : cov(1, 1)));
  c.stations = points.size();
  // R^2 = 1 - sum w (y - fit)^2 / sum w (y - weighted mean)^2
  double sw = 0.0, swy = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    sw += w(i);
    // Uses the unscaled truth, since y holds values already divided by sigma and, for an
    // offset-only fit, differences from the reading.
    swy += w(i) * points[static_cast<std::size_t>(i)].truth;
  }
  const double mean = swy / sw;
  double total = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double d = points[static_cast<std::size_t>(i)].truth - mean;
    total += w(i) * d * d;
  }
  // Compared exactly, because rounding in the mean can leave a tiny positive total even when all
  // truths are equal. In that case r2 stays unset. With the gain held at 1, r2 can be negative.
  const bool varies = std::any_of(points.begin(), points.end(),
                                  [&](const Point& q) { return q.truth != points.front().truth; });
  if (varies && total > 0.0) c.r2 = 1.0 - residual.squaredNorm() / total;
  for (double v : {c.a, c.b_mS_per_m, c.a_se, c.b_se_mS_per_m, c.r2.value_or(0.0)}) {
    if (!std::isfinite(v)) return Error{name + ": the fit came out as a number that is not finite"};
  }
  return c;
}

}  // namespace

Expected<Calibration> Calibrate(std::span<const Coil> coils, std::span<const LineStation> stations,
                                const Options& options, std::optional<StationFault>* fault) {
  // This inner fault hides the parameter of the same name: a bad error model belongs to no
  // station, so the caller's fault is left untouched.
  if (auto fault = invert::ValidateErrorModel(options.errors)) return *fault;
  Calibration result;
  std::vector<std::vector<Point>> points(coils.size());
  for (std::size_t s = 0; s < stations.size(); ++s) {
    const LineStation& st = stations[s];
    if (st.read_mS_per_m.size() != coils.size() ||
        (!st.err_mS_per_m.empty() && st.err_mS_per_m.size() != coils.size())) {
      return Error{"station " + std::to_string(s + 1) + ": not one reading and error per coil"};
    }
    auto truth = TrueEca(coils, st.earth, st.height_m);
    if (!truth) {
      // The index counts from 0, while messages count stations from 1. The flag is true when the
      // reference failed and false when the readings did.
      if (fault) *fault = StationFault{s, true};
      return truth.error();
    }
    std::vector<double> milli(truth->size());
    std::transform(truth->begin(), truth->end(), milli.begin(), MilliFromSiemens);
    // Stored before the readings are looked at, so entry s belongs to station s even when that
    // station adds nothing to the fits.
    result.true_mS_per_m.push_back(std::move(milli));

    invert::Station read;
    for (std::size_t c = 0; c < coils.size(); ++c) {
      read.eca.push_back(SiemensFromMilli(st.read_mS_per_m[c]));
      if (!st.err_mS_per_m.empty()) read.eca_err.push_back(SiemensFromMilli(st.err_mS_per_m[c]));
    }
    // A station without a single finite reading is passed over rather than reported as an error.
    if (std::none_of(read.eca.begin(), read.eca.end(), [](double v) { return std::isfinite(v); })) continue;
    auto selected = invert::SelectReadings(read, coils.size(), invert::FitKind::kEca, options.errors);
    if (!selected) {
      if (fault) *fault = StationFault{s, false};
      return selected.error();
    }
    for (const invert::FittedReading& r : *selected) {
      points[r.coil].push_back({r.observed, (*truth)[r.coil], r.sigma});
    }
  }
  for (std::size_t c = 0; c < coils.size(); ++c) {
    // A coil left with too few points fails here, and with it the whole calibration.
    auto fit = FitCoil(coils[c], points[c], options.offset_only, options.offset_only_option);
    if (!fit) return fit.error();
    result.coils.push_back(*fit);
  }
  // A coil is warned about where a station's reference stops above the
  // depth of investigation at that station's coil height.
  ShallowReference shallow;
  // Starts at infinity so that the first shallow station sets the minimum.
  shallow.reach_m = std::numeric_limits<double>::infinity();
  std::vector<double> deepest(coils.size(), 0.0);
  for (const LineStation& st : stations) {
    for (std::size_t c = 0; c < coils.size(); ++c) {
      Coil own = coils[c];
      if (st.height_m) own.height = *st.height_m;
      const double depth = InvestigationDepth(own);
      // Keeps the shallowest reach over all coils but the greatest depth per coil. References
      // reaching 3 m and 4 m against a coil depth of 6 m leave reach_m = 3 and a depth of 6 for
      // that coil.
      if (st.earth.reach_m < depth) {
        shallow.reach_m = std::min(shallow.reach_m, st.earth.reach_m);
        deepest[c] = std::max(deepest[c], depth);
      }
    }
  }
  for (std::size_t c = 0; c < coils.size(); ++c) {
    // Zero means that no station was too shallow for this coil. The coil indices and depths are
    // pushed together and so stay parallel.
    if (deepest[c] > 0.0) {
      shallow.coils.push_back(c);
      shallow.depth_m.push_back(deepest[c]);
    }
  }
  if (!shallow.coils.empty()) result.shallow = std::move(shallow);
  return result;
}

Expected<std::vector<double>> ReferenceEca(std::span<const Coil> coils, const ReferenceEarth& earth,
                                           std::optional<double> height_m) {
  auto eca = TrueEca(coils, earth, height_m);
  if (eca) std::transform(eca->begin(), eca->end(), eca->begin(), MilliFromSiemens);
  return eca;
}

double ApplyToReading(double a, double b_mS_per_m, double eca_mS_per_m) { return a * eca_mS_per_m + b_mS_per_m; }

// The offset shifts a reading without changing its uncertainty, so only the gain counts: with a =
// 1.1, an error of 2 becomes 2.2.
double ApplyToError(double a, double err_mS_per_m) { return std::abs(a) * err_mS_per_m; }

}  // namespace qxem::calibrate
