// Stations inverted jointly: neighbouring stations' models are tied by a
// lateral smoothness penalty.
//
// Over a set of stations with parameters p_{s,j} (log conductivities of the
// layers; for blocky models also log thicknesses) and ties (edges) between
// them of weights w_e, the objective is
//   sum_s Phi_s(p_s) + beta * sum_{e = (a,b)} w_e sum_j ((p_{a,j} - p_{b,j}) / 0.1)^2,
// Phi_s the station's own objective (its chi2_total, plus for smooth models
// its vertical roughness term with that station's alpha). At beta = 1 a
// 10 % step across a tie of weight 1 costs as much as one unit of
// chi-squared.
//
// Along a profile (file order) each station with readings is tied, with
// weight 1, to the next one with readings: a gap in the readings does not
// break the profile's coupling. Stations without readings get an error
// result and take no part. Over a field (neighbours.h) the ties are the
// spatial neighbours; a tie to a station without readings is dropped.
//
// A profile of any length is solved in overlapping windows of `window`
// stations, consecutive windows sharing 2 * `overlap` of them; a field in
// overlapping tiles (neighbours.h). Each window or tile keeps only the
// results of its core, where the cut at its edges has died away, so results
// do not jump at the seams. The cut's effect falls off geometrically into a
// window, more slowly the larger beta is against what the readings say
// about a parameter: a larger beta wants a larger overlap. Windows are
// solved in batches of `threads`, so memory holds about threads * window
// stations; tiles `threads` at a time.
//
// The 1-sigma ranges come from the diagonal blocks of the inverse of the
// window's or tile's Gauss-Newton Hessian, computed on its factor's pattern
// (selected_inverse.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/invert/neighbours.h"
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

// A station ready for a joint fit: its readings and the single-station
// model that starts it, or why it takes no part.
struct CoupledStation {
  std::optional<Error> error;
  std::vector<FittedReading> readings;
  // The start's log parameters (ln conductivities; for blocky models then
  // ln thicknesses), for blocky models followed by its equivalence ranges
  // (conductivity lo, hi of each layer, then depth lo, hi of each
  // interface), which the joint fit passes on: one small block, as a field
  // holds a million of these.
  std::vector<double> start;
  double alpha = 0.0;  // smooth: the station's vertical roughness weight
};

// What the windows and tiles of one inversion share: the forward models,
// the layout of the parameters, the smooth stations' own inversion.
class LateralFit {
 public:
  // The options must be valid (ValidateLateralOptions); forward must outlive
  // the object.
  LateralFit(const Forward& forward, LateralOptions options);
  ~LateralFit();
  LateralFit(const LateralFit&) = delete;
  LateralFit& operator=(const LateralFit&) = delete;

  const LateralOptions& options() const;

  // A station as pushed to a profile (LateralProfile::Push): smooth models
  // fit it on its own here, for its alpha and start.
  CoupledStation Prepare(Expected<std::vector<FittedReading>> readings, StationResult start = {}) const;

  // One joint fit of `stations` tied by `edges` (by their positions in
  // `stations`); the results of the stations at positions `keep`, in that
  // order. Its evaluations run on the calling thread's task arena.
  std::vector<StationResult> Solve(std::span<const CoupledStation* const> stations, std::span<const Edge> edges,
                                   std::span<const std::uint32_t> keep) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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

  // The profile ends here (a new line begins): solves what is left, and the
  // stations pushed next are tied to none before.
  void Break();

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

// A field tied by its spatial neighbours, solved tile by tile (PlanTiles),
// `threads` tiles at once (0: all cores), in the plan's order. emit(i, r)
// gets every station's result, in increasing i, as soon as those before it
// are ready; a station is cleared once no tile left needs it, so memory
// holds the stations and results of the tiles in flight and not much more.
// The stations are as LateralFit::Prepare makes them. emit is called under
// a lock, from any thread.
void SolveTiles(const LateralFit& fit, std::span<const Tile> tiles, std::span<CoupledStation> stations,
                unsigned threads, const std::function<void(std::size_t, StationResult&&)>& emit);

// The whole field: the stations' neighbours, the tiles, their fits.
// places and lines (empty: one line) as SpatialNeighbours takes them; starts
// for blocky models.
Expected<std::vector<StationResult>> InvertField(const Forward& forward, std::span<const Place> places,
                                                 std::span<const std::int64_t> lines,
                                                 std::span<const Expected<std::vector<FittedReading>>> readings,
                                                 std::span<const StationResult> starts,
                                                 const LateralOptions& options, double max_edge_m = 0.0,
                                                 const TileOptions& tiles = {});

}  // namespace qxem::invert
