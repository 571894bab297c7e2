// What a station's layered model says at a depth.
#pragma once

#include <span>

namespace qxem::maps {

// The conductivity of the layer that holds depth_m (m, below the surface):
// the model is uniform within each layer, so this is the model's own value
// there, not an interpolation between layers. bottoms_m are the depths of
// the layer bottoms (one fewer than the layers, increasing); a depth on an
// interface belongs to the layer below it. NaN for a negative or NaN depth
// or an empty model.
double ConductivityAt(std::span<const double> conductivity, std::span<const double> bottoms_m, double depth_m);

}  // namespace qxem::maps
