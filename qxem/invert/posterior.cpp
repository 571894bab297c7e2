#include "qxem/invert/posterior.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "qxem/invert/blocky.h"
#include "qxem/invert/posterior_sampler.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/ranges.h"

namespace qxem::invert {

namespace {

// Points of the Halton sequence fill the box evenly in any dimension.
double RadicalInverse(std::size_t i, unsigned base) {
  double f = 1.0, r = 0.0;
  while (i > 0) {
    f /= base;
    r += f * static_cast<double>(i % base);
    i /= base;
  }
  return r;
}

std::size_t TableSize(std::size_t parameters) {
  switch (parameters) {
    case 1: return 64;
    case 3: return 1024;
    case 5: return 4096;
    default: return 8192;
  }
}

// The archive starts with this many of the table's models that fit the
// station best: their spread gives the first steps their scale.
constexpr std::size_t kArchiveStart = 64;
// Chain starts are table models at least this far apart (unit box, largest
// coordinate difference), so that the chains begin in different basins.
constexpr double kStartSeparation = 0.15;

std::size_t QuantityOffset(Quantity q) {
  switch (q) {
    case Quantity::kEca: return 0;
    case Quantity::kQuad: return 1;
    case Quantity::kInph: return 2;
  }
  return 0;
}

std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::uint64_t StationSeed(std::uint64_t seed, std::uint64_t station) {
  return SplitMix64(SplitMix64(seed) ^ station);
}

PosteriorSampling::PosteriorSampling(const Forward& forward, const PosteriorOptions& options)
    : forward_(&forward), options_(options) {}

std::size_t PosteriorSampling::generations() const {
  return (options_.draws + kPosteriorChains - 1) / kPosteriorChains;
}

std::size_t PosteriorSampling::burn_in() const {
  // From the table's best models the chains reach the posterior's bulk in
  // a few hundred generations; longer runs discard a tenth as many as they
  // keep.
  return std::max<std::size_t>(300, generations() / 10);
}

Expected<PosteriorSampling> PosteriorSampling::Create(const Forward& forward,
                                                      const PosteriorOptions& options) {
  const Bounds& b = options.bounds;
  if (options.layers < 1 || options.layers > kMaxBlockyLayers) {
    return Error{"the number of layers must be 1 to " + std::to_string(kMaxBlockyLayers)};
  }
  if (!(b.cond_min > 0.0 && b.cond_min < b.cond_max && std::isfinite(b.cond_max))) {
    return Error{"the conductivity bounds must satisfy 0 < MIN < MAX"};
  }
  if (!(b.thick_min > 0.0 && b.thick_min < b.thick_max && std::isfinite(b.thick_max))) {
    return Error{"the thickness bounds must satisfy 0 < MIN < MAX"};
  }
  if (options.draws < kMinPosteriorDraws || options.draws > kMaxPosteriorDraws) {
    return Error{"the posterior's draws must be " + std::to_string(kMinPosteriorDraws) + " to " +
                 std::to_string(kMaxPosteriorDraws)};
  }
  PosteriorSampling s(forward, options);
  // The chains run on a search transform: for ECa the readings of
  // search-eca are within 0.002 of a 2 % error bar of the accurate ones, so
  // chi-squared changes by less than 0.004 |r| per reading of residual r
  // (in error bars), too little to move a quantile; the quadrature and
  // in-phase need search's 0.03.
  if (forward.transform() == Transform::kAccurate) {
    auto search = Forward::Create(
        forward.coils(), options.fit == FitKind::kEca ? Transform::kSearchEca : Transform::kSearch);
    if (!search) return search.error();
    s.search_ = std::make_shared<const Forward>(std::move(*search));
  }
  const Forward& chain_forward = s.search_ ? *s.search_ : forward;
  const std::size_t layers = options.layers, n = 2 * layers - 1;
  Eigen::VectorXd lo, hi;
  ParameterBounds(b, layers, lo, hi);
  s.lo_.assign(lo.begin(), lo.end());
  s.hi_.assign(hi.begin(), hi.end());

  const std::size_t size = TableSize(n);
  static constexpr unsigned kPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23};
  s.table_size_ = size;
  s.table_params_.resize(size * n);
  std::vector<double> cond(size * layers), thick(size * (layers - 1));
  for (std::size_t t = 0; t < size; ++t) {
    for (std::size_t k = 0; k < n; ++k) {
      const double u = n == 1 ? (static_cast<double>(t) + 0.5) / static_cast<double>(size)
                              : RadicalInverse(t + 1, kPrimes[k]);
      s.table_params_[t * n + k] = u;
      const double p = std::exp(s.lo_[k] + u * (s.hi_[k] - s.lo_[k]));
      if (k < layers) {
        cond[t * layers + k] = p;
      } else {
        thick[t * (layers - 1) + (k - layers)] = p;
      }
    }
  }
  const std::size_t coils = forward.coils().size();
  std::vector<Response> out(size * coils);
  std::vector<std::optional<Error>> errors(size);
  RunBatch(chain_forward, layers, cond, thick, out, errors, options.threads);
  for (const auto& e : errors) {
    if (e) return *e;
  }
  s.table_readings_.resize(size * coils * 3);
  for (std::size_t i = 0; i < size * coils; ++i) {
    s.table_readings_[3 * i + 0] = out[i].eca;
    s.table_readings_[3 * i + 1] = out[i].quadrature;
    s.table_readings_[3 * i + 2] = out[i].inphase;
  }
  return s;
}

PosteriorResult PosteriorSampling::Sample(const Station& station, std::uint64_t station_index,
                                          Workspace& ws, bool keep_samples) const {
  PosteriorResult result;
  const std::size_t layers = options_.layers, n = 2 * layers - 1;
  const std::size_t coils = forward_->coils().size();
  auto selected = SelectReadings(station, coils, options_.fit, options_.errors);
  if (!selected) {
    result.error = selected.error();
    return result;
  }
  const std::vector<FittedReading>& readings = *selected;
  const Forward& chain_forward = search_ ? *search_ : *forward_;

  // The table's models ranked by their misfit to this station.
  std::vector<double> table_cost(table_size_);
  for (std::size_t t = 0; t < table_size_; ++t) {
    const double* row = &table_readings_[t * coils * 3];
    double c = 0.0;
    for (const FittedReading& r : readings) {
      const double e = (row[3 * r.coil + QuantityOffset(r.quantity)] - r.observed) / r.sigma;
      c += e * e;
    }
    table_cost[t] = c;
  }
  std::vector<std::size_t> order(table_size_);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const std::size_t look = std::min(table_size_, std::max(kArchiveStart, 4 * kPosteriorChains));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(look), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      return table_cost[a] < table_cost[b] || (table_cost[a] == table_cost[b] && a < b);
                    });
  std::vector<double> archive;
  for (std::size_t r = 0; r < std::min(look, kArchiveStart); ++r) {
    const double* u = &table_params_[order[r] * n];
    archive.insert(archive.end(), u, u + n);
  }
  // The best distinct models start the chains; when there are too few of
  // those, the best of the rest.
  std::vector<std::size_t> starts;
  std::vector<char> taken(look, 0);
  for (std::size_t r = 0; r < look && starts.size() < kPosteriorChains; ++r) {
    const double* u = &table_params_[order[r] * n];
    bool distinct = true;
    for (std::size_t s : starts) {
      const double* v = &table_params_[s * n];
      double dist = 0.0;
      for (std::size_t k = 0; k < n; ++k) dist = std::max(dist, std::abs(u[k] - v[k]));
      distinct = distinct && dist >= kStartSeparation;
    }
    if (distinct) {
      starts.push_back(order[r]);
      taken[r] = 1;
    }
  }
  for (std::size_t r = 0; r < look && starts.size() < kPosteriorChains; ++r) {
    if (!taken[r]) starts.push_back(order[r]);
  }
  std::vector<double> start_points;
  for (std::size_t s : starts) {
    start_points.insert(start_points.end(), &table_params_[s * n], &table_params_[s * n] + n);
  }

  std::vector<double> cond(layers), thick(layers - 1);
  std::vector<Response> response(coils);
  auto log_density = [&](std::span<const double> points, std::span<double> lp) {
    // ln L = -chi2 / 2 with the fit's standard deviations; the prior is
    // flat inside the box.
    for (std::size_t i = 0; i < lp.size(); ++i) {
      const double* u = &points[i * n];
      for (std::size_t k = 0; k < n; ++k) {
        const double v = std::exp(lo_[k] + u[k] * (hi_[k] - lo_[k]));
        if (k < layers) {
          cond[k] = v;
        } else {
          thick[k - layers] = v;
        }
      }
      if (chain_forward.Run(EarthView{cond, thick}, response, ws)) {
        lp[i] = -std::numeric_limits<double>::infinity();
        continue;
      }
      double chi2 = 0.0;
      for (const FittedReading& r : readings) {
        const double e = (Predicted(response[r.coil], r.quantity) - r.observed) / r.sigma;
        chi2 += e * e;
      }
      lp[i] = -0.5 * chi2;
    }
  };
  SamplerOptions so;
  so.generations = generations();
  so.burn_in = burn_in();
  so.seed = StationSeed(options_.seed, station_index);
  const ChainDraws chains = SampleDeMcZs(n, log_density, start_points, archive, so);
  result.acceptance = chains.acceptance;

  // Every kept state as ln conductivities and ln depths.
  const std::size_t states = chains.generations * chains.chains;
  std::vector<double> logs(states * n);
  for (std::size_t i = 0; i < states; ++i) {
    const double* u = &chains.points[i * n];
    double depth = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double p = lo_[k] + u[k] * (hi_[k] - lo_[k]);
      if (k < layers) {
        logs[i * n + k] = p;
      } else {
        depth += std::exp(p);
        logs[i * n + k] = std::log(depth);
      }
    }
  }
  std::vector<double> values(states);
  const std::size_t draws = options_.draws;
  std::vector<double> kept(draws);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < states; ++i) values[i] = logs[i * n + k];
    result.rhat = std::max(result.rhat, SplitRhat(values, chains.chains));
    // The quantiles of the reported values (S/m and m), over the first
    // draws states in generation order.
    for (std::size_t i = 0; i < draws; ++i) kept[i] = std::exp(values[i]);
    Quantiles q;
    q.p05 = Quantile(kept, 0.05);
    q.p50 = Quantile(kept, 0.50);
    q.p95 = Quantile(kept, 0.95);
    (k < layers ? result.conductivity : result.depth).push_back(q);
  }
  if (!std::isfinite(result.rhat)) {
    result.error = Error{"the posterior's chains did not move"};
    return result;
  }
  if (keep_samples) {
    result.samples.resize(draws * n);
    for (std::size_t i = 0; i < draws * n; ++i) result.samples[i] = std::exp(logs[i]);
  }
  return result;
}

}  // namespace qxem::invert
