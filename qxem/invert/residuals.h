// The weighted residuals of a station's readings over a layered earth in
// log parameters, and their Jacobian from the engine's derivatives.
#pragma once

#include <Eigen/Dense>

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "qxem/forward.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/station.h"
#include "qxem/response.h"

namespace qxem::invert {

// p = (ln sigma_1 .. ln sigma_L, ln h_1 .. ln h_{L-1}); residual i is
// (predicted_i - observed_i) / sigma_i. One instance per thread.
class Residuals {
 public:
  Residuals(const Forward& forward, std::span<const FittedReading> readings, std::size_t layers,
            Workspace& ws);

  // Earths with a layer more conductive than conductivity (S/m) run on
  // forward instead (same coils), the rest on the one given first.
  void RunAbove(double conductivity, const Forward& forward) {
    above_limit_ = conductivity;
    above_ = &forward;
  }

  std::size_t layers() const { return layers_; }
  std::size_t parameters() const { return 2 * layers_ - 1; }
  std::size_t residuals() const { return readings_.size(); }

  // False when the engine refuses the earth.
  bool operator()(const Eigen::VectorXd& p, Eigen::VectorXd& r, Eigen::MatrixXd& j);
  bool operator()(const Eigen::VectorXd& p, Eigen::VectorXd& r);
  // The Jacobian too unless j is null.
  bool operator()(const Eigen::VectorXd& p, Eigen::VectorXd& r, Eigen::MatrixXd* j) {
    return j ? (*this)(p, r, *j) : (*this)(p, r);
  }

 private:
  // The earth of p into cond_ and thick_, and the engine that runs it.
  const Forward& Earth(const Eigen::VectorXd& p);
  const Forward& forward_;
  const Forward* above_ = nullptr;
  double above_limit_ = 0.0;
  std::span<const FittedReading> readings_;
  std::size_t layers_;
  Workspace& ws_;
  std::vector<double> cond_, thick_;
  std::vector<Response> out_;
  std::vector<std::complex<double>> d_cond_, d_thick_;
};

LayeredModel ModelFromParameters(const Eigen::VectorXd& p, std::size_t layers);
Eigen::VectorXd ParametersFromModel(const LayeredModel& m);

}  // namespace qxem::invert
