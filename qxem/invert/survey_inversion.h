// The inversion of a survey's stations, one entry for every kind: each
// station on its own (a blocky model, with its posterior if asked, or a
// smooth one), or tied to its neighbours along a profile or over a field.
// The rules of which options go together and the ranges they are computed
// right in are kept here; the command and the Python module only turn
// their own words into SurveyOptions and report the errors, which name the
// option by the face's own name for it (SurveyNames).
//
// A survey streams through: Prepare each station (from any thread: its
// own fit, or the start of a coupled one), Push the prepared stations in
// survey order and take the results that are ready, Finish for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/invert/blocky.h"
#include "qxem/invert/lateral.h"
#include "qxem/invert/neighbours.h"
#include "qxem/invert/posterior.h"
#include "qxem/invert/smooth.h"
#include "qxem/invert/station.h"

namespace qxem::invert {

enum class Neighbours { kFile, kSpatial };

// The most descents a blocky model may start.
inline constexpr std::size_t kMaxStarts = 1000;

struct SurveyOptions {
  ModelKind kind = ModelKind::kBlocky;
  std::size_t layers = 2;        // blocky: 1 .. kMaxBlockyLayers
  std::vector<double> depths;    // smooth: layer bottoms, m; empty: DefaultSmoothDepths
  std::optional<double> alpha;   // smooth: fixed roughness weight; nullopt: chosen at each station
  Bounds bounds;
  std::optional<std::size_t> starts;  // blocky: 1 .. kMaxStarts; nullopt: DefaultStarts
  FitKind fit = FitKind::kEca;
  ErrorModel errors;
  // Lateral coupling of weight beta; nullopt: every station alone.
  std::optional<double> lateral;
  // With lateral: along the file, or over the field by x, y; nullopt: spatial
  // when the survey has positions.
  std::optional<Neighbours> neighbours;
  std::optional<double> max_edge;  // spatial: the longest tie, m; nullopt: SpatialNeighbours' default
  std::size_t tile = 2048;         // spatial: core stations of a tile
  // The survey's dates fitted together, each station tied to its next date
  // by gamma (Finish then takes the stations and dates).
  bool time_lapse = false;
  double gamma = 1.0;
  bool gamma_given = false;
  // The first date's model as the prior of the others: each later date
  // tied to the station's first by gamma, not to its next date.
  bool reference_first = false;
  // Blocky: draws per station, kMinPosteriorDraws .. kMaxPosteriorDraws;
  // 0: no posterior.
  std::size_t posterior = 0;
  std::optional<std::uint64_t> seed;  // of the posterior's chains; nullopt: 1
  bool keep_samples = false;  // the posterior's draws kept in the results
  unsigned threads = 0;       // 0: all cores
  // What the survey holds: x, y positions; a coil height of each station's
  // own; lines; a time and a station column (time-lapse).
  bool positions = false;
  bool station_heights = false;
  bool lines = false;
  bool times = false, station_keys = false;
};

// The faces' names of the options, as the errors name them.
struct SurveyNames {
  std::string layers = "layers", starts = "starts", fit = "fit", error = "error", bounds = "bounds";
  std::string error_columns = "error_columns", seed = "seed";
  std::string depths = "depths", alpha = "alpha", smooth = "smooth";
  std::string lateral = "lateral", neighbours = "neighbours", max_edge = "max_edge";
  std::string posterior = "posterior", samples = "samples", height = "height";
  std::string time_lapse = "time_lapse", gamma = "gamma", reference = "reference";
  std::string spatial = "neighbours spatial";
  std::string height_option = "height=";  // the one coil height for every station
  // Before the engine's own messages on the depths, the lateral fit and
  // the posterior sampling.
  std::string depths_fault, lateral_fault, posterior_fault = "posterior: ";
};

// The checks of the options alone, before a survey is read: ranges and the
// options that go together. Create makes them again.
std::optional<Error> ValidateSurveyOptions(const SurveyOptions& options, const SurveyNames& names = {});

// A count of the posterior's draws per station (kMinPosteriorDraws ..
// kMaxPosteriorDraws) as ValidateSurveyOptions checks it, for a face where
// 0 is a count given and not "no posterior".
std::optional<Error> CheckPosteriorDraws(std::size_t draws, const SurveyNames& names = {});

// The checks of the options against what the survey holds (its positions,
// heights, times and station keys): made by Create after
// ValidateSurveyOptions, for a face that would know before its heavy work.
std::optional<Error> ValidateSurveyColumns(const SurveyOptions& options, const SurveyNames& names = {});

// One station as the faces read it.
struct SurveyStation {
  Station readings;
  double height = std::numeric_limits<double>::quiet_NaN();  // m, its own coil height; NaN: the coils'
  std::uint64_t index = 0;  // its position in the survey: the posterior's seed follows from it
  std::int64_t line = 0;    // stations of different lines are never tied
  Place place;              // spatial: its position, m
};

// A station through Prepare, ready for Push.
struct PreparedStation {
  std::uint64_t index = 0;
  std::int64_t line = 0;
  Place place;
  StationResult result;  // alone: the answer; coupled blocky: the start
  PosteriorResult posterior;
  Expected<std::vector<FittedReading>> readings = Error{""};  // profile
  CoupledStation coupled;                                     // field
};

struct SurveyResult {
  std::uint64_t index = 0;
  StationResult result;
  PosteriorResult posterior;  // with a posterior
  // Time-lapse: each layer's change from the station's first date, %; NaN
  // without a model at either.
  std::vector<double> change_pct;
};

// Time-lapse: a number per station pushed telling its station and its date
// apart, dates in their order (see TimeLapseNodes).
struct TimeLapseDates {
  std::span<const std::int64_t> station, date;
};

class SurveyInversion {
 public:
  // forward must outlive the object. An error names the option wrong.
  static Expected<SurveyInversion> Create(const Forward& forward, const SurveyOptions& options,
                                          const SurveyNames& names = {});
  SurveyInversion(SurveyInversion&&) noexcept;
  SurveyInversion& operator=(SurveyInversion&&) noexcept;
  ~SurveyInversion();

  const SurveyOptions& options() const;  // the defaults filled in
  std::size_t layers() const;            // of every model
  bool equivalence() const;              // blocky models have equivalence ranges
  bool coupled() const;  // along a profile, over a field or over dates
  bool field() const;    // the stations are solved at Finish
  bool spatial() const;  // tied to their spatial neighbours

  // A station's own part, from any thread, each with its own Workspace.
  // Not coupled, its result (and posterior) are the answer already, which
  // Push gives back unchanged: a face may write it at once.
  PreparedStation Prepare(SurveyStation&& station, Workspace& ws) const;

  // Prepared stations in survey order, from one thread: the results ready
  // so far, in survey order (a field's come from Finish).
  std::vector<SurveyResult> Push(std::span<PreparedStation> stations);
  // Prepare (on threads) and Push, for a face that has the stations at once.
  std::vector<SurveyResult> Push(std::span<SurveyStation> stations);

  // Spatial: one tile of a field whose tiles a face plans itself, its
  // stations tied by edges (by their positions in stations); the results of
  // the stations at positions keep, in that order. Runs on the calling
  // thread's task arena.
  std::vector<StationResult> SolveTile(std::span<const PreparedStation> stations, std::span<const Edge> edges,
                                       std::span<const std::uint32_t> keep) const;

  // No more stations: every result not yet given, in survey order, to take.
  // An error when a field's neighbours cannot be found. Time-lapse: with the
  // stations' dates.
  std::optional<Error> Finish(const std::function<void(SurveyResult&&)>& take, const TimeLapseDates* dates = nullptr);

 private:
  struct Impl;
  explicit SurveyInversion(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qxem::invert
