/*
 * Turns point samples of conductivity into a layered earth, and works out how deep a coil looks.
 * EarthFromSamples checks its input, sorts it by depth and puts layer bounds halfway between
 * neighbours. InvestigationDepth goes forward through Cumulative and back through CumulativeDepth,
 * so these two must stay inverses of each other for each orientation.
 */
#include "qxem/calibrate/reference.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "qxem/earth.h"

namespace qxem::calibrate {

namespace {

std::string Text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The cumulative response R(z) of the ground below z spacings, and its
// inverse.
double Cumulative(Orientation o, double z) {
  switch (o) {
    case Orientation::kHCP:
      return 1.0 / std::sqrt(4.0 * z * z + 1.0);
    case Orientation::kVCP:
      return std::sqrt(4.0 * z * z + 1.0) - 2.0 * z;
    case Orientation::kPRP:
      return 1.0 - 2.0 * z / std::sqrt(4.0 * z * z + 1.0);
  }
  return 0.0;
}

// Solves r = R(z) for z, with r above 0 and at most 1. For VCP, squaring sqrt(4z^2 + 1) = r + 2z
// leaves 1 = r^2 + 4rz; for PRP, u = 2z / sqrt(4z^2 + 1).
double CumulativeDepth(Orientation o, double r) {
  switch (o) {
    case Orientation::kHCP:
      return std::sqrt(1.0 / (r * r) - 1.0) / 2.0;
    case Orientation::kVCP:
      return (1.0 - r * r) / (4.0 * r);
    case Orientation::kPRP: {
      const double u = 1.0 - r;
      return u / (2.0 * std::sqrt(1.0 - u * u));
    }
  }
  return 0.0;
}

}  // namespace

Expected<ReferenceEarth> EarthFromSamples(std::span<const double> depth_m,
                                          std::span<const double> conductivity_mS_per_m) {
  if (depth_m.size() != conductivity_mS_per_m.size()) return Error{"as many depths as conductivities are needed"};
  if (depth_m.empty()) return Error{"no sample"};
  if (depth_m.size() > kMaxLayers) return Error{"more than " + std::to_string(kMaxLayers) + " samples"};
  std::vector<std::size_t> order(depth_m.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Checked before sorting, since a NaN depth would break the ordering the sort relies on.
  for (std::size_t i : order) {
    if (!std::isfinite(depth_m[i]) || depth_m[i] < 0.0) {
      return Error{"a sample's depth " + Text(depth_m[i]) + " m is not 0 or more"};
    }
    if (!std::isfinite(conductivity_mS_per_m[i]) || conductivity_mS_per_m[i] < 0.0) {
      return Error{"the conductivity " + Text(conductivity_mS_per_m[i]) + " mS/m at " + Text(depth_m[i]) +
                   " m is not 0 or more"};
    }
  }
  // Sorting indices keeps each conductivity with its depth.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth_m[a] < depth_m[b]; });
  ReferenceEarth earth;
  for (std::size_t k = 0; k < order.size(); ++k) {
    earth.conductivity_mS_per_m.push_back(conductivity_mS_per_m[order[k]]);
    if (k + 1 < order.size()) {
      const double upper = depth_m[order[k]], lower = depth_m[order[k + 1]];
      // Equal depths are neighbours after the sort, so comparing adjacent samples finds every
      // repeat.
      if (!(lower > upper)) return Error{"two samples at " + Text(upper) + " m"};
      earth.bottoms_m.push_back(upper + (lower - upper) / 2.0);
    }
  }
  earth.reach_m = depth_m[order.back()];
  return earth;
}

double InvestigationDepth(const Coil& coil) {
  const double s = coil.spacing;
  // Depths here count from the coil, in spacings. HCP with spacing 1 and height 0.5: above is
  // 0.707, 30 % of it is 0.212, which lies at z = 2.303; less the height, 1.80 m below the ground.
  const double above = Cumulative(coil.orientation, coil.height / s);
  const double z = CumulativeDepth(coil.orientation, (1.0 - kInvestigatedShare) * above);
  return z * s - coil.height;
}

}  // namespace qxem::calibrate
