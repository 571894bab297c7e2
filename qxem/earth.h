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

// The depths of the layer bottoms (m, increasing) as the thicknesses of the
// layers above the half-space: t_k = z_k - z_(k-1), z_0 = 0. The two spans
// are of one size and may be the same.
void ThicknessesFromDepths(std::span<const double> depth_m, std::span<double> thickness_m);

// The depths of the layer bottoms: z_k = t_1 + ... + t_k, summed from the
// top. The two spans are of one size and may be the same.
void DepthsFromThicknesses(std::span<const double> thickness_m, std::span<double> depth_m);

}  // namespace qxem
