// What the readings allow of a blocky model: draws from the posterior of
// its log parameters (ln conductivity of each layer, ln thickness of each
// layer above the half-space) under a uniform prior within the bounds and
// the Gaussian likelihood exp(-chi2 / 2) of the readings with the fit's
// standard deviations, by differential-evolution Markov chains
// (posterior_sampler.h); their medians, 5 % and 95 % quantiles and the
// chains' split R-hat.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qxem/expected.h"
#include "qxem/forward.h"
#include "qxem/invert/station.h"

namespace qxem::invert {

// Chains per station, and the bounds of the draws asked for.
inline constexpr std::size_t kPosteriorChains = 64;
inline constexpr std::size_t kMinPosteriorDraws = 100;
inline constexpr std::size_t kMaxPosteriorDraws = 1000000;

struct PosteriorOptions {
  std::size_t layers = 2;  // 1 .. kMaxBlockyLayers
  Bounds bounds;
  FitKind fit = FitKind::kEca;
  ErrorModel errors;
  std::size_t draws = 20000;  // kept, over all chains
  std::uint64_t seed = 1;
  unsigned threads = 0;  // for the start table; 0: all cores
};

struct Quantiles {
  double p05 = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
};

struct PosteriorResult {
  std::optional<Error> error;  // set when the station has no readings to sample
  std::vector<Quantiles> conductivity;  // S/m, per layer
  std::vector<Quantiles> depth;         // m, bottom of each layer above the half-space
  double rhat = 0.0;  // the largest split R-hat over ln conductivity and ln depth
  double acceptance = 0.0;
  // With keep_samples: draws x (layers conductivities in S/m, then layers - 1
  // depths in m), draw i being generation i / chains of chain i % chains.
  std::vector<double> samples;
};

// The seed of a station's chains: a function of the run's seed and the
// station's position alone, so that no result depends on how stations are
// spread over threads or chunks.
std::uint64_t StationSeed(std::uint64_t seed, std::uint64_t station);

// Prepared once for a coil set (a table of models spread over the bounds,
// with their readings, from which chains start); Sample may then be called
// from any number of threads, each with its own Workspace.
class PosteriorSampling {
 public:
  static Expected<PosteriorSampling> Create(const Forward& forward, const PosteriorOptions& options);

  const PosteriorOptions& options() const { return options_; }
  // Generations of each chain: discarded first, then kept (the last kept
  // one in part when draws is not a multiple of the chains).
  std::size_t burn_in() const;
  std::size_t generations() const;

  PosteriorResult Sample(const Station& station, std::uint64_t station_index, Workspace& ws,
                         bool keep_samples = false) const;

 private:
  PosteriorSampling(const Forward& forward, const PosteriorOptions& options);
  const Forward* forward_;
  // The transform the chains run on (see posterior.cpp); forward_ itself
  // when that is cheap already.
  std::shared_ptr<const Forward> search_;
  // The one for earths more conductive than search_ is held for, when the
  // bounds reach them.
  std::shared_ptr<const Forward> wide_;
  // Which of those runs an earth of these conductivities (S/m).
  const Forward& ChainForward(std::span<const double> conductivity) const;
  PosteriorOptions options_;
  std::vector<double> lo_, hi_;         // bounds of the log parameters
  std::size_t table_size_ = 0;
  // The table's ECa, quadrature and in-phase (those the fit uses), coil
  // major: [coil * table_size_ + model]; the models' coordinates are
  // TableCoordinate's.
  std::array<std::vector<float>, 3> table_readings_;
};

}  // namespace qxem::invert
