/*
 * Collects the posterior quantiles of each station in flat row-major vectors and copies them into
 * NumPy arrays at the end. The constructor fills every vector with NaN, Store overwrites the rows
 * of one station, and AddTo puts the arrays in the caller's dict. A station whose result carries
 * an error, or that is not stored, therefore stays NaN.
 */
#include "python/posterior_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>

#include "qxem/units.h"

namespace py = pybind11;

namespace {

namespace inv = qxem::invert;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The order is shared with layer_ and depth_: Store puts p05 at index 0, p50 at 1 and p95 at 2,
// and AddTo pairs suffix and vector by index.
constexpr const char* kQuantiles[] = {"_p05", "_p50", "_p95"};

}  // namespace

PosteriorArrays::PosteriorArrays(std::size_t stations, std::size_t layers) : stations_(stations), layers_(layers) {
  const double nan = std::nan("");
  for (auto& v : layer_) v.assign(stations * layers, nan);
  // layers must be at least 1: layers - 1 is unsigned and would wrap at 0.
  for (auto& v : depth_) v.assign(stations * (layers - 1), nan);
  rhat_.assign(stations, nan);
}

void PosteriorArrays::Store(std::size_t i, const inv::PosteriorResult& r) {
  if (r.error) return;
  const std::size_t n = layers_;
  for (std::size_t k = 0; k < n; ++k) {
    const inv::Quantiles& q = r.conductivity[k];
    layer_[0][i * n + k] = qxem::MilliFromSiemens(q.p05);
    layer_[1][i * n + k] = qxem::MilliFromSiemens(q.p50);
    layer_[2][i * n + k] = qxem::MilliFromSiemens(q.p95);
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const inv::Quantiles& q = r.depth[k];
    // Rows are n - 1 wide here: with 3 layers, depth 1 of station 2 lands at 2 * 2 + 1 = 5, its
    // layer 1 at 2 * 3 + 1 = 7.
    depth_[0][i * (n - 1) + k] = q.p05;
    depth_[1][i * (n - 1) + k] = q.p50;
    depth_[2][i * (n - 1) + k] = q.p95;
  }
  rhat_[i] = r.rhat;
}

void PosteriorArrays::AddTo(py::dict& d) const {
  auto array = [&](const std::vector<double>& v, std::size_t cols) {
    Array a({stations_, cols});
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
  };
  for (std::size_t q = 0; q < 3; ++q) {
    d[py::str(std::string("layer") + kQuantiles[q])] = array(layer_[q], layers_);
    d[py::str(std::string("depth") + kQuantiles[q])] = array(depth_[q], layers_ - 1);
  }
  Array r(stations_);
  std::copy(rhat_.begin(), rhat_.end(), r.mutable_data());
  d["rhat"] = r;
}

void BindPosterior(py::module_& m) {
  m.attr("posterior_chains") = inv::kPosteriorChains;
  m.attr("posterior_draws_range") = py::make_tuple(inv::kMinPosteriorDraws, inv::kMaxPosteriorDraws);
}
