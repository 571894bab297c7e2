// Stations along a profile inverted jointly: neighbouring stations' models
// are tied by a lateral smoothness penalty.
//
// Over a window of stations with parameters p_{s,j} (log conductivities of
// the layers; for blocky models also log thicknesses), the objective is
//   sum_s Phi_s(p_s) + beta * sum_s sum_j ((p_{s,j} - p_{s+1,j}) / 0.1)^2,
// Phi_s the station's own objective (its chi2_total, plus for smooth models
// its vertical roughness term with that station's alpha), s and s + 1
// neighbouring stations with readings. At beta = 1 a 10 % step between
// neighbours costs as much as one unit of chi-squared.
//
// Stations without readings get an error result and take no part; the
// stations on either side of them are neighbours of each other, so a gap in
// the readings does not break the profile's coupling.
//
// A profile of any length is solved in overlapping windows of `window`
// stations, consecutive windows sharing 2 * `overlap` of them. Each window
// keeps only the results of its centre (all but `overlap` stations at each
// inner edge), where the cut at its edges has died away, so results do not
// jump at the seams. The cut's effect falls off geometrically into a window,
// more slowly the larger beta is against what the readings say about a
// parameter: a larger beta wants a larger overlap. Windows are solved in
// batches of `threads`, so memory holds about threads * window stations.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/smooth.h"
#include "qxem/invert/station.h"

namespace qxem::invert {

enum class ModelKind { kSmooth, kBlocky };

// The largest lateral weight: beyond it the coupling swamps the readings in
// double precision (at 1e6 neighbours already differ by a part in 1e4).
inline constexpr double kMaxLateralBeta = 1e6;

struct LateralOptions {
  double beta = 1.0;  // 0 to kMaxLateralBeta
  ModelKind kind = ModelKind::kSmooth;
  // Smooth: the depths, the bounds and alpha (fixed, or chosen at each
  // station by its own single-station inversion, which also starts the
  // joint fit).
  SmoothOptions smooth;
  // Blocky: every station's start must have this many layers; the bounds
  // hold every conductivity and thickness.
  std::size_t layers = 2;
  Bounds bounds;
  std::size_t window = 128;  // stations solved together, > 2 * overlap
  std::size_t overlap = 16;  // stations at each inner window edge solved twice
  unsigned threads = 1;      // windows solved at once; 0 = all cores
  int max_iterations = 30;
};

// nullopt when the options can be used.
std::optional<Error> ValidateLateralOptions(const LateralOptions& options);

// Streams a profile: Push the stations in profile order, Pop the results in
// the same order as they become ready, Finish after the last station and Pop
// the rest. One result per pushed station.
class LateralProfile {
 public:
  // The options must be valid (ValidateLateralOptions); forward must outlive
  // the object.
  LateralProfile(const Forward& forward, LateralOptions options);
  ~LateralProfile();
  LateralProfile(const LateralProfile&) = delete;
  LateralProfile& operator=(const LateralProfile&) = delete;

  // One station: its readings (or why there are none: it then gets that
  // error) and, for blocky models, its single-station result, which starts
  // the joint fit (an error in it is passed on as the station's result; its
  // equivalence ranges are passed on unchanged). Smooth models ignore start.
  // Solves a batch of windows before it returns once `threads` windows have
  // all their stations.
  void Push(Expected<std::vector<FittedReading>> readings, StationResult start = {});

  // No more stations: solves what is left.
  void Finish();

  // The results ready so far, in push order, each once.
  std::vector<StationResult> Pop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole profile at once (one window), for short profiles and as the
// reference the windowed solve approximates.
std::vector<StationResult> InvertLateral(const Forward& forward,
                                         std::span<const Expected<std::vector<FittedReading>>> readings,
                                         std::span<const StationResult> starts,  // blocky only
                                         const LateralOptions& options);

}  // namespace qxem::invert
