/*
 * Checks a survey's options, builds the inversions they ask for, and carries stations from
 * readings to results. Create picks one of three paths: stations alone, a profile solved as
 * stations are pushed, or a field (spatial or time-lapse) gathered by Push and solved in Finish.
 * Prepare is const and does the per-station work, so it can run on many threads; the state it
 * shares and changes is the cache of per-height inversions, kept under a mutex. Push and Finish
 * change the lists of pending stations without a lock, so they belong to one thread, with Finish
 * after the last Push.
 */
#include "qxem/invert/survey_inversion.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "qxem/invert/time_lapse.h"
#include "qxem/number_text.h"

namespace qxem::invert {

namespace {

// A survey of ever-new station heights keeps a bounded set of inversions.
constexpr std::size_t kMaxHeightSolvers = 256;

// The test is written for what is accepted, so a NaN, which fails both comparisons, is refused
// along with negative values and those above max.
std::optional<Error> OutOfRange(const std::string& name, double value, double max) {
  if (value >= 0.0 && value <= max) return std::nullopt;
  return Error{name + ": " + ShortestText(value) + " is outside 0 to " + ShortestText(max) +
               ", the range the fit is computed right in"};
}

// A choice given by the caller wins; without one, the ties are spatial exactly when the survey has
// positions.
bool Spatial(const SurveyOptions& o) {
  return o.neighbours ? *o.neighbours == Neighbours::kSpatial : o.positions;
}

}  // namespace

// A posterior of 0 means "none" to ValidateSurveyOptions, which therefore calls this for non-zero
// counts alone.
std::optional<Error> CheckPosteriorDraws(std::size_t draws, const SurveyNames& n) {
  if (draws >= kMinPosteriorDraws && draws <= kMaxPosteriorDraws) return std::nullopt;
  return Error{n.posterior + ": " + std::to_string(draws) + " is not a count of draws from " +
               std::to_string(kMinPosteriorDraws) + " to " + std::to_string(kMaxPosteriorDraws)};
}

// The first broken rule is the one reported. Rules that need to know what columns the survey has
// are left to ValidateSurveyColumns, so this can run before a survey is read.
std::optional<Error> ValidateSurveyOptions(const SurveyOptions& o, const SurveyNames& n) {
  const bool smooth = o.kind == ModelKind::kSmooth;
  // A smooth model takes its layer count from its depths, so layers is not checked for it.
  if (!smooth && !(o.layers >= 1 && o.layers <= kMaxBlockyLayers)) {
    return Error{n.layers + ": " + std::to_string(o.layers) + ", expected 1 to " + std::to_string(kMaxBlockyLayers)};
  }
  if (o.starts && !(*o.starts >= 1 && *o.starts <= kMaxStarts)) {
    return Error{n.starts + ": " + std::to_string(*o.starts) + " is not a count from 1 to " + std::to_string(kMaxStarts)};
  }
  if (o.lateral) {
    if (auto e = OutOfRange(n.lateral, *o.lateral, kMaxLateralBeta)) return e;
  }
  if (o.alpha) {
    if (auto e = OutOfRange(n.alpha, *o.alpha, kMaxAlpha)) return e;
  }
  if (!smooth && (!o.depths.empty() || o.alpha)) {
    return Error{n.depths + " and " + n.alpha + " go with " + n.smooth};
  }
  if (o.posterior > 0) {
    if (auto e = CheckPosteriorDraws(o.posterior, n)) return e;
  }
  if (o.posterior > 0 && (smooth || o.lateral)) {
    return Error{n.posterior + " samples blocky models of each station alone: not with " + n.smooth + " or " +
                 n.lateral};
  }
  if (o.posterior == 0 && o.keep_samples) return Error{n.samples + " goes with " + n.posterior};
  if (o.posterior == 0 && o.seed) return Error{n.seed + " goes with " + n.posterior};
  if (!o.lateral && (o.neighbours || o.max_edge)) {
    return Error{n.neighbours + " and " + n.max_edge + " go with " + n.lateral};
  }
  // A NaN fails the first comparison and an infinity the second test, so both are refused with
  // zero and negative lengths.
  if (o.max_edge && !(*o.max_edge > 0.0 && std::isfinite(*o.max_edge))) {
    return Error{n.max_edge + ": M must be a length in metres above 0"};
  }
  // gamma holds 1 by default, so its value cannot tell whether the caller set it; gamma_given
  // does, and lets a gamma without time_lapse be refused instead of ignored.
  if (o.time_lapse) {
    if (o.posterior > 0) return Error{n.time_lapse + " fits the dates together: not with " + n.posterior};
    if (!(o.gamma >= 0.0 && o.gamma <= kMaxLateralBeta)) return Error{n.gamma + ": G must be 0 to 1e+06"};
  } else if (o.gamma_given) {
    return Error{n.gamma + " goes with " + n.time_lapse};
  } else if (o.reference_first) {
    return Error{n.reference + " goes with " + n.time_lapse};
  }
  return std::nullopt;
}

// Expects options that have passed ValidateSurveyOptions, and reads the flags saying what the
// survey holds (positions, station_heights, times, station_keys).
std::optional<Error> ValidateSurveyColumns(const SurveyOptions& o, const SurveyNames& n) {
  const bool blocky = o.kind == ModelKind::kBlocky;
  // The sampler and the joint fit have one coil set for every station.
  if (blocky && o.posterior > 0 && o.station_heights) {
    return Error{n.posterior + " samples stations of one coil height; this survey's " + n.height +
                 " column gives each its own (sample without it, or give the " + n.height + " by " +
                 n.height_option + ")"};
  }
  const bool spatial = Spatial(o);
  // This is reached when spatial neighbours were asked for by name: left open, the choice falls to
  // the file's order when there are no positions.
  if (o.lateral && spatial && !o.positions) {
    return Error{n.spatial + ": the survey has no x and y (or easting and northing) columns in metres"};
  }
  if (o.max_edge && !spatial) return Error{n.max_edge + " goes with spatial neighbours"};
  if (o.time_lapse) {
    if (!o.times) return Error{n.time_lapse + ": the survey has no time column to tell its dates apart"};
    // Dates of one station are matched by its key or, failing that, by its position, so one of the
    // two must be there.
    if (!o.station_keys && !o.positions) {
      return Error{n.time_lapse + ": the survey has no station column (nor x and y) to match its dates' stations by"};
    }
  }
  if ((o.lateral || o.time_lapse) && o.station_heights) {
    return Error{n.lateral + " couples stations of one coil height; this survey's " + n.height +
                 " column gives each its own (invert without " + n.lateral + ", or give the " + n.height +
                 " by " + n.height_option + ")"};
  }
  return std::nullopt;
}

struct SurveyInversion::Impl {
  // The inversions of the coils at one height: a station's own.
  struct HeightSolver {
    // Declared first, so destroyed last: the inversions below are created from this forward and go
    // before it.
    std::optional<Forward> forward;
    std::optional<BlockyInversion> blocky;
    std::optional<SmoothInversion> smooth;
    // When set, both inversions are empty. InvertOne checks it before using either.
    std::optional<Error> error;
  };

  // Not owned: it points at the forward given to Create, which must outlive this object.
  const Forward* forward = nullptr;
  SurveyOptions options;
  BlockyOptions blocky_options;
  SmoothOptions smooth_options;
  std::optional<BlockyInversion> blocky;
  std::optional<SmoothInversion> smooth;
  std::optional<PosteriorSampling> posterior;
  LateralOptions lateral_options;
  std::unique_ptr<LateralProfile> profile;
  std::unique_ptr<LateralFit> field;
  std::size_t layers = 0;
  bool spatial = false;  // the field's ties are its spatial neighbours

  // Mutable because SolverAt is const and is reached from Prepare on several threads at once. The
  // mutex guards the map; the solvers in it are const once stored, so they are used without the
  // lock.
  mutable std::mutex solvers_mutex;
  mutable std::map<double, std::shared_ptr<const HeightSolver>> solvers;

  // Profile: the stations pushed and not yet given back, and the last line.
  std::vector<std::uint64_t> profile_indices;
  // How many entries at the front of profile_indices already have their results given back; the
  // next result belongs to the entry at this position.
  std::size_t profile_popped = 0;
  std::optional<std::int64_t> last_line;
  // Field: its stations as they come.
  std::vector<std::uint64_t> field_indices;
  // The four field lists grow together in Push: entry i of each is the same station, and the
  // tiles' results come back under that same i.
  std::vector<Place> field_places;
  std::vector<std::int64_t> field_lines;
  std::vector<CoupledStation> field_stations;

  std::shared_ptr<const HeightSolver> SolverAt(double height) const;
  StationResult InvertOne(const Station& station, double height, Workspace& ws) const;
  void PopProfile(std::vector<SurveyResult>& out);
};

// Looks the height up, builds its solver on a miss, and stores it. The returned shared_ptr keeps a
// solver alive for its caller even if another thread empties the map meanwhile.
std::shared_ptr<const SurveyInversion::Impl::HeightSolver> SurveyInversion::Impl::SolverAt(double height) const {
  {
    const std::lock_guard<std::mutex> lock(solvers_mutex);
    const auto at = solvers.find(height);
    if (at != solvers.end()) return at->second;
  }
  // Built without the lock: the inversions' set-up may run parallel work,
  // which must not wait on a lock its own thread holds. Two threads may
  // build one height's; the first kept serves both.
  auto solver = std::make_shared<HeightSolver>();
  std::vector<Coil> coils(forward->coils().begin(), forward->coils().end());
  for (Coil& c : coils) c.height = height;
  auto at_height = Forward::Create(coils, forward->transform());
  if (!at_height) {
    // A failure is stored like a success, so further stations at this height get the error from
    // the map without another attempt, as long as the entry stays.
    solver->error = Error{"height: " + at_height.error().message};
  } else {
    solver->forward.emplace(std::move(*at_height));
    if (blocky) {
      auto inv = BlockyInversion::Create(*solver->forward, blocky_options);
      if (inv) solver->blocky.emplace(std::move(*inv));
      else solver->error = inv.error();
    } else {
      auto inv = SmoothInversion::Create(*solver->forward, smooth_options);
      if (inv) solver->smooth.emplace(std::move(*inv));
      else solver->error = inv.error();
    }
  }
  const std::lock_guard<std::mutex> lock(solvers_mutex);
  // The whole map is dropped at the limit, not its oldest entry: the 257th distinct height clears
  // 256 solvers and starts again with one. Heights that return later are built anew.
  if (solvers.size() >= kMaxHeightSolvers) solvers.clear();
  // If another thread stored this height first, emplace leaves its entry in place and returns that
  // one, and the solver built here is dropped.
  return solvers.emplace(height, std::move(solver)).first->second;
}

// Fits one station by itself, blocky or smooth. Failures come back in the result's error, so one
// bad station does not stop the survey.
StationResult SurveyInversion::Impl::InvertOne(const Station& station, double height, Workspace& ws) const {
  const BlockyInversion* b = blocky ? &*blocky : nullptr;
  const SmoothInversion* s = smooth ? &*smooth : nullptr;
  // Holds the height's solver until the fit is done; b and s may point into it.
  std::shared_ptr<const HeightSolver> own;
  const std::span<const Coil> coils = forward->coils();
  // The station's own height matters when at least one coil differs from it; otherwise the common
  // inversions serve and the map is not touched. The NaN test comes first because NaN differs from
  // every height and, as a map key, would break the ordering std::map relies on.
  if (!std::isnan(height) && std::any_of(coils.begin(), coils.end(), [&](const Coil& c) { return c.height != height; })) {
    own = SolverAt(height);
    if (own->error) {
      StationResult r;
      r.error = own->error;
      return r;
    }
    b = own->blocky ? &*own->blocky : nullptr;
    s = own->smooth ? &*own->smooth : nullptr;
  }
  if (b) return b->Invert(station, ws);
  // Without a blocky inversion there is a smooth one, which takes selected readings where the
  // blocky one takes the station itself.
  auto readings = SelectReadings(station, coils.size(), options.fit, options.errors);
  if (!readings) {
    StationResult r;
    r.error = readings.error();
    return r;
  }
  return s->Fit(*readings, ws).result;
}

// Pairs results with survey indices by count alone, so it relies on Pop giving them in the order
// pushed. With 10, 11 and 12 pushed, a Pop of two results yields 10 and 11 and leaves
// profile_popped at 2; the next result is 12, after which the list is emptied and the count starts
// again at 0.
void SurveyInversion::Impl::PopProfile(std::vector<SurveyResult>& out) {
  for (StationResult& r : profile->Pop()) out.push_back(SurveyResult{profile_indices[profile_popped++], std::move(r), {}, {}});
  if (profile_popped == profile_indices.size()) {
    profile_indices.clear();
    profile_popped = 0;
  }
}

// The special members are defined here because Impl is incomplete in the header, and unique_ptr
// needs the whole type to delete it. Holding Impl by pointer also makes the class movable although
// Impl has a mutex; a moved-from object has no Impl and must not be used except to assign to or
// destroy.
SurveyInversion::SurveyInversion(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SurveyInversion::SurveyInversion(SurveyInversion&&) noexcept = default;
SurveyInversion& SurveyInversion::operator=(SurveyInversion&&) noexcept = default;
SurveyInversion::~SurveyInversion() = default;

// Validates first, then builds the inversions, and last the coupling, which reuses the smooth
// options settled on the way. Any failure returns an error and no object.
Expected<SurveyInversion> SurveyInversion::Create(const Forward& forward, const SurveyOptions& options,
                                                  const SurveyNames& n) {
  if (auto e = ValidateSurveyOptions(options, n)) return *e;
  if (auto e = ValidateSurveyColumns(options, n)) return *e;
  auto impl = std::make_unique<Impl>();
  Impl& m = *impl;
  m.forward = &forward;
  m.options = options;
  const bool smooth = options.kind == ModelKind::kSmooth;
  if (smooth) {
    m.smooth_options.bounds = options.bounds;
    m.smooth_options.alpha = options.alpha;
    m.smooth_options.depths = options.depths.empty() ? DefaultSmoothDepths(forward.coils()) : options.depths;
    if (auto e = ValidateSmoothOptions(m.smooth_options)) return Error{n.depths_fault + e->message};
    // The depths are layer bottoms and the half-space below the last has none: three depths make
    // four layers.
    m.layers = m.smooth_options.depths.size() + 1;
    auto inv = SmoothInversion::Create(forward, m.smooth_options);
    if (!inv) return inv.error();
    m.smooth.emplace(std::move(*inv));
  } else {
    BlockyOptions& b = m.blocky_options;
    b.layers = options.layers;
    b.bounds = options.bounds;
    b.fit = options.fit;
    b.errors = options.errors;
    // Without a given count, starts keeps the default of BlockyOptions.
    if (options.starts) b.starts = *options.starts;
    b.threads = options.threads;
    auto inv = BlockyInversion::Create(forward, b);
    if (!inv) return inv.error();
    m.blocky.emplace(std::move(*inv));
    m.layers = options.layers;
    if (options.posterior > 0) {
      PosteriorOptions po;
      po.layers = options.layers;
      po.bounds = options.bounds;
      po.fit = options.fit;
      po.errors = options.errors;
      po.draws = options.posterior;
      po.seed = options.seed.value_or(1);
      po.threads = options.threads;
      auto sampling = PosteriorSampling::Create(forward, po);
      if (!sampling) return Error{n.posterior_fault + sampling.error().message};
      m.posterior.emplace(std::move(*sampling));
    }
  }
  m.spatial = Spatial(options);
  if (options.lateral || options.time_lapse) {
    LateralOptions& lo = m.lateral_options;
    // The fit's unit weight: beta, or gamma where there is no lateral
    // coupling; the ties carry their own weights relative to it.
    lo.beta = options.lateral && *options.lateral > 0.0 ? *options.lateral : (options.time_lapse ? options.gamma : 0.0);
    lo.kind = options.kind;
    lo.smooth = m.smooth_options;
    lo.layers = options.layers;
    lo.bounds = options.bounds;
    lo.threads = options.threads;
    if (auto e = ValidateLateralOptions(lo)) return Error{n.lateral_fault + e->message};
    // Time-lapse goes to the field solver whatever its neighbours are, since ties between dates do
    // not follow the file's order. A profile is left for lateral coupling along the file.
    if ((m.spatial && options.lateral) || options.time_lapse) {
      m.field = std::make_unique<LateralFit>(forward, lo);
      // A survey with positions but no lateral coupling counts as spatial up to here; its dates
      // are tied but its neighbours are not, so the flag is taken back.
      m.spatial = m.spatial && options.lateral;
    } else {
      m.profile = std::make_unique<LateralProfile>(forward, lo);
      m.spatial = false;
    }
  } else {
    m.spatial = false;
  }
  return SurveyInversion(std::move(impl));
}

const SurveyOptions& SurveyInversion::options() const { return impl_->options; }
std::size_t SurveyInversion::layers() const { return impl_->layers; }
bool SurveyInversion::equivalence() const { return impl_->blocky.has_value(); }
bool SurveyInversion::coupled() const { return impl_->profile || impl_->field; }
bool SurveyInversion::field() const { return impl_->field != nullptr; }
bool SurveyInversion::spatial() const { return impl_->spatial; }

// Consumes the station: its parts may be moved from afterwards. What is filled in depends on the
// path, and Push reads the matching part: result and posterior alone, readings and result for a
// profile, coupled for a field.
PreparedStation SurveyInversion::Prepare(SurveyStation&& s, Workspace& ws) const {
  const Impl& m = *impl_;
  PreparedStation p;
  p.index = s.index;
  p.line = s.line;
  p.place = s.place;
  const bool coupled = m.profile || m.field;
  // The coupled solve starts blocky stations from their own fits.
  if (!coupled || m.blocky) p.result = m.InvertOne(s.readings, s.height, ws);
  if (m.posterior) {
    p.posterior = m.posterior->Sample(s.readings, s.index, ws, m.options.keep_samples);
    // A failed sampling makes the whole station fail, but the fit's own error, if there is one, is
    // kept as the first cause.
    if (p.posterior.error && !p.result.error) p.result.error = p.posterior.error;
  }
  const std::size_t coils = m.forward->coils().size();
  if (m.field) {
    p.coupled = m.field->Prepare(SelectReadings(s.readings, coils, m.options.fit, m.options.errors), std::move(p.result));
    // The result was moved into coupled, so it is reset to a plain empty one.
    p.result = {};
  } else if (m.profile) {
    p.readings = SelectReadings(s.readings, coils, m.options.fit, m.options.errors);
  }
  return p;
}

// Moves the contents out of the prepared stations, so each may be pushed once. For a field it
// returns an empty list.
std::vector<SurveyResult> SurveyInversion::Push(std::span<PreparedStation> stations) {
  Impl& m = *impl_;
  std::vector<SurveyResult> out;
  if (m.field) {
    for (PreparedStation& p : stations) {
      m.field_indices.push_back(p.index);
      m.field_places.push_back(p.place);
      m.field_lines.push_back(p.line);
      m.field_stations.push_back(std::move(p.coupled));
    }
    return out;
  }
  if (m.profile) {
    for (PreparedStation& p : stations) {
      // A new line is a new profile.
      if (m.last_line && *m.last_line != p.line) m.profile->Break();
      m.last_line = p.line;
      m.profile_indices.push_back(p.index);
      m.profile->Push(std::move(p.readings), std::move(p.result));
      // Collected after each station, so results that are ready leave at once; the rest wait for
      // later stations or for Finish.
      m.PopProfile(out);
    }
    return out;
  }
  for (PreparedStation& p : stations) out.push_back(SurveyResult{p.index, std::move(p.result), std::move(p.posterior), {}});
  return out;
}

std::vector<SurveyResult> SurveyInversion::Push(std::span<SurveyStation> stations) {
  const unsigned threads =
      impl_->options.threads > 0 ? impl_->options.threads : static_cast<unsigned>(tbb::this_task_arena::max_concurrency());
  std::vector<PreparedStation> prepared(stations.size());
  // The arena caps the threads used by the loop inside it. Each thread takes its own Workspace, as
  // Prepare requires, and writes to slot i, so survey order holds however the work is shared out.
  tbb::task_arena arena(static_cast<int>(threads));
  tbb::enumerable_thread_specific<Workspace> workspaces;
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, stations.size(),
                      [&](std::size_t i) { prepared[i] = Prepare(std::move(stations[i]), workspaces.local()); });
  });
  // The vector is of PreparedStation, so this calls the other overload, on the calling thread
  // after all stations are prepared.
  return Push(prepared);
}

// Needs an object for which field() is true, as the field solver does not exist otherwise. The
// members point into stations, which must hold their coupled parts still: Push moves them out.
std::vector<StationResult> SurveyInversion::SolveTile(std::span<const PreparedStation> stations,
                                                      std::span<const Edge> edges,
                                                      std::span<const std::uint32_t> keep) const {
  std::vector<const CoupledStation*> members;
  members.reserve(stations.size());
  for (const PreparedStation& p : stations) members.push_back(&p.coupled);
  return impl_->field->Solve(members, edges, keep);
}

std::optional<Error> SurveyInversion::Finish(const std::function<void(SurveyResult&&)>& take,
                                             const TimeLapseDates* dates) {
  Impl& m = *impl_;
  if (m.profile) {
    // Ends the last line, so that the stations still held back can be popped.
    m.profile->Finish();
    std::vector<SurveyResult> out;
    m.PopProfile(out);
    for (SurveyResult& r : out) take(std::move(r));
    return std::nullopt;
  }
  // Stations alone were given back by Push, so nothing is left.
  if (!m.field) return std::nullopt;
  if (m.options.time_lapse) {
    // The dates are matched to stations by position in the order pushed, so both lists must be as
    // long as the list of stations.
    if (!dates || dates->station.size() != m.field_stations.size() || dates->date.size() != m.field_stations.size()) {
      return Error{"time-lapse: a station and a date for every station pushed"};
    }
    const double unit = m.field->options().beta;  // the ties' weights relative to it
    TimeLapseNodes nodes;
    nodes.station = dates->station;
    nodes.date = dates->date;
    if (m.options.lines) nodes.lines = m.field_lines;
    // Positions where the ties or the matching of dates need them.
    if (m.spatial || !m.options.station_keys) nodes.places = m.field_places;
    nodes.spatial = m.spatial;
    // Beta is already the unit, so the ties are given as ratios: with lateral 50 and gamma 10 the
    // unit is 50, lateral becomes 1 and temporal 0.2. A unit of 0 gives weights of 0 and avoids
    // dividing by it.
    nodes.lateral = m.options.lateral && unit > 0.0 ? *m.options.lateral / unit : 0.0;
    nodes.temporal = unit > 0.0 ? m.options.gamma / unit : 0.0;
    nodes.reference_first = m.options.reference_first;
    nodes.max_edge_m = m.options.max_edge.value_or(0.0);
    nodes.tiles.tile = m.options.tile;
    auto plan = PlanTimeLapse(nodes);
    if (!plan) return Error{"spatial neighbours: " + plan.error().message};
    const std::size_t count = m.field_stations.size();
    // Results are held by position until all tiles are solved, because a change needs the model of
    // the station's first date as well as its own.
    std::vector<StationResult> results(count);
    SolveTiles(*m.field, *plan, m.field_stations, m.options.threads,
               [&](std::size_t i, StationResult&& r) { results[i] = std::move(r); });
    m.field_stations = {};
    const std::vector<std::uint32_t> first = FirstDates(dates->station, dates->date);
    for (std::size_t i = 0; i < count; ++i) {
      const StationResult& f = results[first[i]];
      std::vector<double> change(m.layers, std::numeric_limits<double>::quiet_NaN());
      if (!results[i].error && !f.error) {
        // The change from the first date: 100 (sigma_k(t) / sigma_k(first) - 1), in mS/m as written.
        for (std::size_t k = 0; k < m.layers; ++k) {
          // From 20 mS/m at the first date to 25 mS/m now is 100 * (25 / 20 - 1) = 25 %; the first
          // date itself gets 0.
          change[k] = 100.0 * (MilliFromSiemens(results[i].model.conductivity[k]) /
                                   MilliFromSiemens(f.model.conductivity[k]) -
                               1.0);
        }
      }
      // The result is copied, not moved: it may be the first date that later stations in this loop
      // still compare with, and a move would empty its model.
      take(SurveyResult{m.field_indices[i], results[i], {}, std::move(change)});
    }
    m.field_indices = {};
    return std::nullopt;
  }
  // A failure here returns before any result is taken and leaves the gathered stations as they
  // were.
  auto graph = SpatialNeighbours(m.field_places, m.field_lines, m.options.max_edge.value_or(0.0));
  if (!graph) return Error{"spatial neighbours: " + graph.error().message};
  TileOptions tiles;
  tiles.tile = m.options.tile;
  const std::vector<Tile> plan = PlanTiles(m.field_places, *graph, tiles);
  m.field_places = {};
  m.field_lines = {};
  graph->edges = {};
  // No station needs another's result here, so each goes straight to take under its survey index
  // as SolveTiles hands it over.
  SolveTiles(*m.field, plan, m.field_stations, m.options.threads, [&](std::size_t i, StationResult&& r) {
    take(SurveyResult{m.field_indices[i], std::move(r), {}, {}});
  });
  m.field_stations = {};
  m.field_indices = {};
  return std::nullopt;
}

}  // namespace qxem::invert
