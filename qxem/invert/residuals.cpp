/*
 * Turns a vector of log parameters into a layered earth, runs the forward engine on it and weighs
 * the differences from the readings, with or without their Jacobian. Both call operators first go
 * through Earth, which fills the shared buffers and picks the engine, so each call overwrites the
 * results of the one before. The two free functions convert between the same log parameters and a
 * model.
 */
#include "qxem/invert/residuals.h"

#include <algorithm>
#include <cmath>

namespace qxem::invert {

// The buffers get their size here once, for at least one layer, since layers - 1 would wrap at
// zero. The engine, the readings and the workspace are only referred to and must outlive the
// object.
Residuals::Residuals(const Forward& forward, std::span<const FittedReading> readings,
                     std::size_t layers, Workspace& ws)
    : forward_(forward),
      readings_(readings),
      layers_(layers),
      ws_(ws),
      cond_(layers),
      thick_(layers - 1),
      out_(forward.coils().size()),
      d_cond_(forward.coils().size() * layers),
      d_thick_(forward.coils().size() * (layers - 1)) {}

const Forward& Residuals::Earth(const Eigen::VectorXd& p) {
  double most = 0.0;
  for (std::size_t k = 0; k < layers_; ++k) {
    cond_[k] = std::exp(p[static_cast<Eigen::Index>(k)]);
    most = std::max(most, cond_[k]);
  }
  for (std::size_t k = 0; k + 1 < layers_; ++k) {
    thick_[k] = std::exp(p[static_cast<Eigen::Index>(layers_ + k)]);
  }
  // The half-space counts towards most too. The comparison is strict, and the limit has no effect
  // until RunAbove has set above_.
  return above_ && most > above_limit_ ? *above_ : forward_;
}

bool Residuals::operator()(const Eigen::VectorXd& p, Eigen::VectorXd& r, Eigen::MatrixXd& j) {
  const Forward& forward = Earth(p);
  // A true result is an error; r and j are then left as they were.
  if (forward.RunWithDerivatives(EarthView{cond_, thick_}, out_, d_cond_, d_thick_, ws_)) {
    return false;
  }
  const std::size_t m = readings_.size(), l = layers_;
  r.resize(static_cast<Eigen::Index>(m));
  j.resize(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(2 * l - 1));
  const auto coils = forward_.coils();
  for (std::size_t i = 0; i < m; ++i) {
    const FittedReading& f = readings_[i];
    const auto row = static_cast<Eigen::Index>(i);
    const double w = 1.0 / f.sigma;
    r[row] = (Predicted(out_[f.coil], f.quantity) - f.observed) * w;
    for (std::size_t k = 0; k < l; ++k) {
      // Derivatives lie coil by coil: with 3 layers, coil 2 and k = 1 read entry 7. No factor of
      // conductivity is applied, so they must already be by its log.
      j(row, static_cast<Eigen::Index>(k)) =
          PredictedDerivative(d_cond_[f.coil * l + k], coils[f.coil], f.quantity) * w;
    }
    for (std::size_t k = 0; k + 1 < l; ++k) {
      j(row, static_cast<Eigen::Index>(l + k)) =
          PredictedDerivative(d_thick_[f.coil * (l - 1) + k], coils[f.coil], f.quantity) * w;
    }
  }
  return true;
}

bool Residuals::operator()(const Eigen::VectorXd& p, Eigen::VectorXd& r) {
  const Forward& forward = Earth(p);
  if (forward.Run(EarthView{cond_, thick_}, out_, ws_)) return false;
  r.resize(static_cast<Eigen::Index>(readings_.size()));
  for (std::size_t i = 0; i < readings_.size(); ++i) {
    const FittedReading& f = readings_[i];
    // Dividing here, where the other operator multiplies by 1 / sigma, can change the last digits.
    r[static_cast<Eigen::Index>(i)] = (Predicted(out_[f.coil], f.quantity) - f.observed) / f.sigma;
  }
  return true;
}

LayeredModel ModelFromParameters(const Eigen::VectorXd& p, std::size_t layers) {
  LayeredModel m;
  for (std::size_t k = 0; k < layers; ++k) m.conductivity.push_back(std::exp(p[static_cast<Eigen::Index>(k)]));
  for (std::size_t k = 0; k + 1 < layers; ++k) {
    m.thickness.push_back(std::exp(p[static_cast<Eigen::Index>(layers + k)]));
  }
  return m;
}

Eigen::VectorXd ParametersFromModel(const LayeredModel& m) {
  const std::size_t l = m.conductivity.size();
  // Three layers give 5 parameters; an empty model would wrap the size.
  Eigen::VectorXd p(static_cast<Eigen::Index>(2 * l - 1));
  for (std::size_t k = 0; k < l; ++k) p[static_cast<Eigen::Index>(k)] = std::log(m.conductivity[k]);
  for (std::size_t k = 0; k + 1 < l; ++k) p[static_cast<Eigen::Index>(l + k)] = std::log(m.thickness[k]);
  return p;
}

}  // namespace qxem::invert
