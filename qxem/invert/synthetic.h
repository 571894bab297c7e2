// Synthetic surveys for tests and studies: random layered earths inside
// bounds, their readings from the forward model, and seeded Gaussian noise
// of the stated standard deviations.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <vector>

#include "qxem/earth.h"
#include "qxem/forward.h"
#include "qxem/invert/station.h"
#include "qxem/response.h"

namespace qxem::invert::synthetic {

// Conductivities and thicknesses drawn log-uniformly within bounds.
inline LayeredModel RandomEarth(std::mt19937_64& rng, std::size_t layers, double cond_min,
                                double cond_max, double thick_min, double thick_max) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto log_uniform = [&](double lo, double hi) {
    return std::exp(std::log(lo) + unit(rng) * (std::log(hi) - std::log(lo)));
  };
  LayeredModel m;
  for (std::size_t k = 0; k < layers; ++k) m.conductivity.push_back(log_uniform(cond_min, cond_max));
  for (std::size_t k = 0; k + 1 < layers; ++k) m.thickness.push_back(log_uniform(thick_min, thick_max));
  return m;
}

inline LayeredModel RandomEarth(std::mt19937_64& rng, std::size_t layers, const Bounds& b) {
  return RandomEarth(rng, layers, b.cond_min, b.cond_max, b.thick_min, b.thick_max);
}

// The exact readings of an earth (throws on an invalid earth: a fixture bug).
inline std::vector<Response> Readings(const Forward& forward, const LayeredModel& m) {
  std::vector<Response> out(forward.coils().size());
  Workspace ws;
  if (auto e = forward.Run(EarthView{m.conductivity, m.thickness}, out, ws)) {
    throw std::invalid_argument(e->message);
  }
  return out;
}

struct NoiseOptions {
  ErrorModel errors;     // the standard deviation of each reading
  bool noisy = true;     // false: the exact readings
  bool state_errors = true;  // fill the _err vectors with those deviations
};

// A station over the earth: every reading of every coil (ECa, quadrature
// and in-phase), each with noise of its standard deviation computed from the
// exact reading by the error model.
inline Station MakeStation(const Forward& forward, const LayeredModel& m, const NoiseOptions& opt,
                           std::mt19937_64& rng) {
  const std::vector<Response> exact = Readings(forward, m);
  std::normal_distribution<double> gauss(0.0, 1.0);
  Station s;
  auto reading = [&](double value, double absolute, std::vector<double>& v, std::vector<double>& err) {
    const double sigma = opt.errors.relative * std::abs(value) + absolute;  // relative |x| + absolute
    v.push_back(opt.noisy ? value + sigma * gauss(rng) : value);
    if (opt.state_errors) err.push_back(sigma);
  };
  for (const Response& r : exact) {
    reading(r.eca, opt.errors.absolute_eca, s.eca, s.eca_err);
    reading(r.quadrature, opt.errors.absolute_ppt, s.quad, s.quad_err);
    reading(r.inphase, opt.errors.absolute_ppt, s.inph, s.inph_err);
  }
  return s;
}

}  // namespace qxem::invert::synthetic
