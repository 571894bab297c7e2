/*
 * Checks a layered earth before use and converts between layer thicknesses and the depths of the
 * layers' lower boundaries. The lowest layer has no thickness, so n layers go with n - 1
 * thicknesses.
 */
#include "qxem/earth.h"

#include <cmath>
#include <string>

#include "qxem/number_text.h"

namespace qxem {

std::optional<Error> ValidateEarth(const EarthView& earth) {
  const std::size_t n = earth.layers();
  if (n < 1 || n > kMaxLayers) {
    return Error{"the earth has " + std::to_string(n) + " layers; it needs 1 to " +
                 std::to_string(kMaxLayers)};
  }
  // The count is settled before the loop, which then can index thickness without a bounds check. n
  // is at least 1 here, so n - 1 cannot wrap.
  if (earth.thickness.size() != n - 1) {
    return Error{"the earth has " + std::to_string(n) + (n == 1 ? " layer" : " layers") + " but " +
                 std::to_string(earth.thickness.size()) + " thicknesses; it needs " +
                 std::to_string(n - 1)};
  }
  // The message's prefix is made only for a fault: this runs for every earth.
  auto layer_of = [](std::size_t k) { return "layer " + std::to_string(k + 1) + ": "; };
  for (std::size_t k = 0; k < n; ++k) {
    const double sigma = earth.conductivity[k];
    if (!std::isfinite(sigma)) {
      return Error{layer_of(k) + "conductivity is not a finite number"};
    }
    // Zero conductivity is accepted, unlike zero thickness below.
    if (sigma < 0.0) {
      return Error{layer_of(k) + "conductivity " + ShortestText(sigma) + " S/m is negative"};
    }
    if (k + 1 < n) {
      const double t = earth.thickness[k];
      if (!std::isfinite(t)) {
        return Error{layer_of(k) + "thickness is not a finite number"};
      }
      if (t <= 0.0) {
        return Error{layer_of(k) + "thickness " + ShortestText(t) + " m is not positive"};
      }
    }
  }
  return std::nullopt;
}

void ThicknessesFromDepths(std::span<const double> depth_m, std::span<double> thickness_m) {
  // From the bottom up, so that the spans may be the same.
  for (std::size_t k = depth_m.size(); k-- > 0;) {
    // Depths 2, 5, 9 give 4, 3, 2 from the last to the first. Going downwards in place, 5 would
    // already be 3 when 9 needs it.
    thickness_m[k] = depth_m[k] - (k > 0 ? depth_m[k - 1] : 0.0);
  }
}

void DepthsFromThicknesses(std::span<const double> thickness_m, std::span<double> depth_m) {
  double depth = 0.0;
  // Thicknesses 2, 3, 4 give depths 2, 5, 9.
  for (std::size_t k = 0; k < thickness_m.size(); ++k) depth_m[k] = depth += thickness_m[k];
}

}  // namespace qxem
