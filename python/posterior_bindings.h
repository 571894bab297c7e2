// qxem.invert(..., posterior=N): the posterior's quantiles of each station's
// blocky model, as the one survey inversion samples them (see
// qxem/invert/survey_inversion.h), in the arrays the Python face takes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "qxem/invert/posterior.h"

// layer_p05/_p50/_p95 (stations x layers, mS/m), depth_p05/_p50/_p95
// (stations x layers - 1, m) and rhat; NaN where a station has none.
class PosteriorArrays {
 public:
  PosteriorArrays(std::size_t stations, std::size_t layers);
  void Store(std::size_t station, const qxem::invert::PosteriorResult& result);
  void AddTo(pybind11::dict& result) const;

 private:
  std::size_t stations_, layers_;
  std::vector<double> layer_[3], depth_[3], rhat_;
};

// The posterior's constants: posterior_chains, posterior_draws_range.
void BindPosterior(pybind11::module_& m);
