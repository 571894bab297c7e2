// What a calibration line's reference says about the ground under a
// station, as a layered earth, and how deep the coils look into it.
#pragma once

#include <limits>
#include <span>
#include <vector>

#include "qxem/coil.h"
#include "qxem/expected.h"

namespace qxem::calibrate {

// A reference's earth at one station, in the survey files' units. reach_m
// is how deep the reference knows the ground: below it the deepest layer
// is the reference's guess, not a measurement.
struct ReferenceEarth {
  std::vector<double> conductivity_mS_per_m;  // layer 1 first
  std::vector<double> bottoms_m;              // depths of the layer bottoms, one fewer
  double reach_m = std::numeric_limits<double>::infinity();
};

// Conductivities measured at depths (an ERT section read down a column,
// soil EC at sampling depths) as layers: each sample holds the ground from
// halfway to the sample above (the surface for the first) to halfway to the
// one below, and the deepest continues as the half-space. Depths 0 or more,
// in any order, no depth twice; conductivities finite and 0 or more. The
// reach is the deepest sample. Samples 0.5, 1, 2 m -> layers 0-0.75,
// 0.75-1.5, 1.5 m down.
Expected<ReferenceEarth> EarthFromSamples(std::span<const double> depth_m,
                                          std::span<const double> conductivity_mS_per_m);

// The share of a coil's sensitivity to the ground that the depth of
// investigation holds.
inline constexpr double kInvestigatedShare = 0.7;

// The depth below the ground (m) above which kInvestigatedShare of the
// coil's low-induction-number sensitivity to the ground lies. The
// cumulative responses of the ground below z (in spacings, from the coils):
// HCP R(z) = 1 / sqrt(4z^2 + 1), VCP R(z) = sqrt(4z^2 + 1) - 2z,
// PRP R(z) = 1 - 2z / sqrt(4z^2 + 1); at height h the ground's share is
// R((d + h) / s) / R(h / s). At zero height: HCP 1.59 s, VCP 0.76 s, PRP 0.49 s.
double InvestigationDepth(const Coil& coil);

}  // namespace qxem::calibrate
