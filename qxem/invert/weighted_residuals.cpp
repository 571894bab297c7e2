/*
 * Runs the forward model once for an earth, then divides each reading's misfit, and on request its
 * derivatives, by the reading's sigma. Several readings may draw on one coil's result through
 * f.coil. An error from the model returns before residuals or jacobian are written, and the
 * intermediate arrays live in the workspace so that later calls reuse them.
 */
#include "qxem/invert/weighted_residuals.h"

#include <complex>
#include <vector>

#include "qxem/response.h"

namespace qxem::invert {

std::optional<Error> WeightedResiduals(const Forward& forward,
                                       std::span<const FittedReading> readings,
                                       const EarthView& earth, bool with_thickness,
                                       std::span<double> residuals, std::span<double> jacobian,
                                       Workspace& ws) {
  const auto coils = forward.coils();
  const std::size_t layers = earth.layers();
  const std::size_t thick = layers - 1;
  const std::size_t columns = layers + (with_thickness ? thick : 0);
  Workspace::Readings& room = ws.readings();
  std::vector<Response>& out = room.responses;
  std::vector<std::complex<double>>& d_cond = room.d_cond;
  std::vector<std::complex<double>>& d_thick = room.d_thick;
  out.resize(coils.size());
  std::optional<Error> e;
  // An empty jacobian asks for residuals alone, so the derivative arrays are neither sized nor
  // filled.
  if (jacobian.empty()) {
    e = forward.Run(earth, out, ws);
  } else {
    d_cond.resize(coils.size() * layers);
    d_thick.resize(coils.size() * thick);
    e = forward.RunWithDerivatives(earth, out, d_cond, d_thick, ws);
  }
  if (e) return e;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const FittedReading& f = readings[i];
    residuals[i] = (Predicted(out[f.coil], f.quantity) - f.observed) / f.sigma;
    if (jacobian.empty()) continue;
    double* row = jacobian.data() + i * columns;
    const Coil& coil = coils[f.coil];
    for (std::size_t k = 0; k < layers; ++k) {
      // d_cond holds a run of layers values per coil: with 3 layers, coil 2 at k = 1 is entry 2 *
      // 3 + 1 = 7.
      row[k] = PredictedDerivative(d_cond[f.coil * layers + k], coil, f.quantity) / f.sigma;
    }
    if (with_thickness) {
      for (std::size_t k = 0; k < thick; ++k) {
        row[layers + k] = PredictedDerivative(d_thick[f.coil * thick + k], coil, f.quantity) / f.sigma;
      }
    }
  }
  return std::nullopt;
}

}  // namespace qxem::invert
