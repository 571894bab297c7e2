// A horizontally layered earth under air: layer 1 at the surface, the last
// layer a half-space. Conductivities in S/m, thicknesses in m.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "qxem/expected.h"

namespace qxem {

inline constexpr std::size_t kMaxLayers = 64;

// A view of one earth: conductivity.size() layers (1..kMaxLayers) and
// thickness.size() == conductivity.size() - 1 (the half-space has none).
struct EarthView {
  std::span<const double> conductivity;
  std::span<const double> thickness;

  std::size_t layers() const { return conductivity.size(); }
};

// nullopt when the earth is valid; otherwise the first fault, naming the
// layer (1-based) and what is wrong with it: a layer count out of range,
// a thickness count that does not match, a conductivity that is not
// finite or negative, a thickness that is not finite or not positive.
std::optional<Error> ValidateEarth(const EarthView& earth);

}  // namespace qxem
