// qxem.invert(..., posterior=N): the posterior's quantiles of each
// station's blocky model, by the library's sampling (qxem/invert/posterior.h),
// the numbers qxem invert --posterior writes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/invert/posterior.h"
#include "qxem/invert/station.h"
#include "qxem/units.h"

namespace py = pybind11;

namespace {

namespace inv = qxem::invert;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Stations sampled per thread between looks at the interrupt flag.
constexpr std::size_t kChunkStationsPerThread = 4;

inv::PosteriorOptions OptionsFromDict(const py::dict& o) {
  inv::PosteriorOptions p;
  p.layers = o["layers"].cast<std::size_t>();
  const auto fit = o["fit"].cast<std::string>();
  p.fit = fit == "quad" ? inv::FitKind::kQuad : fit == "quad,inph" ? inv::FitKind::kQuadInph : inv::FitKind::kEca;
  // As the command's --error: ABS in mS/m for ECa, a tenth of it in ppt.
  const auto error = o["error"].cast<std::pair<double, double>>();
  p.errors = inv::ErrorModel{error.first, qxem::SiemensFromMilli(error.second), error.second / 10.0};
  const auto bounds = o["bounds"].cast<py::dict>();
  if (bounds.contains("cond")) {
    const auto cond = bounds["cond"].cast<std::pair<double, double>>();
    p.bounds.cond_min = qxem::SiemensFromMilli(cond.first);
    p.bounds.cond_max = qxem::SiemensFromMilli(cond.second);
  }
  if (bounds.contains("thick")) {
    const auto thick = bounds["thick"].cast<std::pair<double, double>>();
    p.bounds.thick_min = thick.first;
    p.bounds.thick_max = thick.second;
  }
  p.draws = o["posterior"].cast<std::size_t>();
  p.seed = o["seed"].cast<std::uint64_t>();
  return p;
}

// Station i of stations x coils arrays (eca, eca_err in mS/m, the rest in ppt).
inv::Station StationAt(const std::vector<const double*>& r, std::size_t i, std::size_t coils) {
  inv::Station st;
  std::vector<double>* to[] = {&st.eca, &st.eca_err, &st.quad, &st.quad_err, &st.inph, &st.inph_err};
  for (std::size_t k = 0; k < 6; ++k) {
    to[k]->resize(coils);
    for (std::size_t c = 0; c < coils; ++c) {
      const double v = r[k][i * coils + c];
      (*to[k])[c] = k < 2 && !std::isnan(v) ? qxem::SiemensFromMilli(v) : v;
    }
  }
  return st;
}

// The quantiles of every station: layer_p05/_p50/_p95 (stations x layers,
// mS/m), depth_p05/_p50/_p95 (stations x layers - 1, m), rhat, and error
// (why a station has none, else empty); NaN where a station has none.
py::dict PosteriorStations(const std::vector<qxem::Coil>& coils, const py::dict& readings,
                           const py::dict& options) {
  const inv::PosteriorOptions po = OptionsFromDict(options);
  std::vector<Array> arrays;
  std::vector<const double*> data;
  std::size_t stations = 0;
  for (const char* key : {"eca", "eca_err", "quad", "quad_err", "inph", "inph_err"}) {
    arrays.push_back(readings[key].cast<Array>());
    const Array& a = arrays.back();
    if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(1)) != coils.size()) {
      throw py::value_error(std::string(key) + ": expected stations x coils values");
    }
    stations = static_cast<std::size_t>(a.shape(0));
    data.push_back(a.data());
  }
  auto transform = qxem::ParseTransform(options["transform"].cast<std::string>());
  if (!transform) throw py::value_error("transform: " + transform.error().message);
  auto forward = qxem::Forward::Create(coils, *transform);
  if (!forward) throw py::value_error(forward.error().message);
  unsigned threads = options["threads"].cast<unsigned>();
  if (threads == 0) threads = static_cast<unsigned>(tbb::this_task_arena::max_concurrency());
  inv::PosteriorOptions with_threads = po;
  with_threads.threads = threads;
  std::optional<inv::PosteriorSampling> sampling;
  {
    py::gil_scoped_release release;
    auto created = inv::PosteriorSampling::Create(*forward, with_threads);
    if (created) sampling.emplace(std::move(*created));
    else {
      py::gil_scoped_acquire acquire;
      throw py::value_error("posterior: " + created.error().message);
    }
  }
  const std::size_t layers = po.layers;
  const double nan = std::nan("");
  std::vector<double> layer[3], depth[3];
  for (auto& v : layer) v.assign(stations * layers, nan);
  for (auto& v : depth) v.assign(stations * (layers - 1), nan);
  std::vector<double> rhat(stations, nan);
  std::vector<std::string> error(stations);
  auto store = [&](std::size_t i, const inv::PosteriorResult& r) {
    if (r.error) {
      error[i] = r.error->message;
      return;
    }
    for (std::size_t k = 0; k < layers; ++k) {
      const inv::Quantiles& q = r.conductivity[k];
      layer[0][i * layers + k] = qxem::MilliFromSiemens(q.p05);
      layer[1][i * layers + k] = qxem::MilliFromSiemens(q.p50);
      layer[2][i * layers + k] = qxem::MilliFromSiemens(q.p95);
    }
    for (std::size_t k = 0; k + 1 < layers; ++k) {
      const inv::Quantiles& q = r.depth[k];
      depth[0][i * (layers - 1) + k] = q.p05;
      depth[1][i * (layers - 1) + k] = q.p50;
      depth[2][i * (layers - 1) + k] = q.p95;
    }
    rhat[i] = r.rhat;
  };
  tbb::task_arena arena(static_cast<int>(threads));
  tbb::enumerable_thread_specific<qxem::Workspace> workspaces;
  const std::size_t chunk = kChunkStationsPerThread * threads;
  for (std::size_t first = 0; first < stations; first += chunk) {
    const std::size_t last = std::min(stations, first + chunk);
    {
      py::gil_scoped_release release;
      arena.execute([&] {
        tbb::parallel_for(first, last, [&](std::size_t i) {
          store(i, sampling->Sample(StationAt(data, i, coils.size()), i, workspaces.local()));
        });
      });
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  auto array = [&](const std::vector<double>& v, std::size_t cols) {
    Array a({stations, cols});
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
  };
  py::dict d;
  const char* names[] = {"_p05", "_p50", "_p95"};
  for (std::size_t q = 0; q < 3; ++q) {
    d[py::str(std::string("layer") + names[q])] = array(layer[q], layers);
    d[py::str(std::string("depth") + names[q])] = array(depth[q], layers - 1);
  }
  Array r(stations);
  std::copy(rhat.begin(), rhat.end(), r.mutable_data());
  d["rhat"] = r;
  d["error"] = error;
  return d;
}

}  // namespace

void BindPosterior(py::module_& m) {
  m.def("posterior_stations", &PosteriorStations, py::arg("coils"), py::arg("readings"), py::arg("options"),
        "The posterior quantiles of each station's blocky model, as qxem invert --posterior writes them.");
  m.attr("posterior_chains") = inv::kPosteriorChains;
  m.attr("posterior_draws_range") = py::make_tuple(inv::kMinPosteriorDraws, inv::kMaxPosteriorDraws);
}
