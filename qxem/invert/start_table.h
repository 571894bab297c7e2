// Points spread evenly over the box of a blocky model's log parameters, for
// the start tables of the blocky search and of the posterior's chains.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace qxem::invert {

// Point t of a table of size points in the unit box of parameters
// dimensions, coordinate k: the Halton sequence (radical inverses of t + 1
// in the first primes, one prime a coordinate, up to nine), which fills the
// box evenly in any dimension; for one parameter a plain grid, centred in
// its cells.
double TableCoordinate(std::size_t t, std::size_t k, std::size_t size, std::size_t parameters);

// The model at unit-box coordinates u (conductivities, then thicknesses)
// within the log parameters' bounds lo and hi: its layers' conductivities
// and the thicknesses above the half-space.
inline void TableModel(std::span<const double> u, std::span<const double> lo, std::span<const double> hi,
                       std::size_t layers, double* cond, double* thick) {
  for (std::size_t k = 0; k < u.size(); ++k) {
    const double p = std::exp(lo[k] + u[k] * (hi[k] - lo[k]));
    if (k < layers) {
      cond[k] = p;
    } else {
      thick[k - layers] = p;
    }
  }
}

}  // namespace qxem::invert
