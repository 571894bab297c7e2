#include "qxem/maps/layered_value.h"

#include <algorithm>
#include <limits>

namespace qxem::maps {

double ConductivityAt(std::span<const double> conductivity, std::span<const double> bottoms_m, double depth_m) {
  if (conductivity.empty() || !(depth_m >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
  // The first bottom below the depth closes the layer that holds it.
  const auto layers_above = std::upper_bound(bottoms_m.begin(), bottoms_m.end(), depth_m) - bottoms_m.begin();
  const auto k = std::min<std::size_t>(static_cast<std::size_t>(layers_above), conductivity.size() - 1);
  return conductivity[k];
}

}  // namespace qxem::maps
