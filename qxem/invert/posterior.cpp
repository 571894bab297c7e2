#include "qxem/invert/posterior.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <string>

#include "qxem/invert/blocky.h"
#include "qxem/invert/posterior_sampler.h"
#include "qxem/invert/posterior_starts.h"
#include "qxem/invert/residuals.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/ranges.h"
#include "qxem/invert/start_table.h"

namespace qxem::invert {

namespace {

// The table is large for three layers: the chains start from its models
// drawn by their likelihood, and how well those draws spread over the
// posterior's modes and ridges decides how well the short chains do.
std::size_t TableSize(std::size_t parameters) {
  switch (parameters) {
    case 1: return 64;
    case 3: return 8192;
    case 5: return std::size_t{1} << 20;
    default: return 65536;
  }
}
// The table is computed in pieces of this many models.
constexpr std::size_t kTablePiece = 16384;

// The archive starts with this many draws of the start kernels.
constexpr std::size_t kArchiveStart = 64;
// The start kernels are the table's this many best models: a Jacobian
// each, about a twentieth of the chains' cost for 20,000 draws (1,024 gave
// the same calibration within its noise, at twice that cost)...
constexpr std::size_t kStartKernels = 512;
// ... each of this width against the table's spacing size^(-1 / d): wide
// enough that the kernels together cover the box about as evenly as the
// prior, narrow enough for the linearisation (three-layer calibration
// study: 0.5 to 1 alike, within a point).
constexpr double kKernelWidth = 0.75;
// Table models whose chi-squared exceeds the best's by more than this have
// weights below e^-30 against it and are left out of the starts.
constexpr double kStartChi2Window = 60.0;
// Steps of 0.6 of the scale for differences of draws of the target: the
// chains' first states and the archive's are draws of an approximation
// only (three-layer calibration study: 0.6, 0.8 and 1 alike within a
// point, 0.6 the highest acceptance).
constexpr double kStepScale = 0.6;
// R-hat compares the chains in this many groups.
constexpr std::size_t kRhatGroups = 4;

std::size_t QuantityOffset(Quantity q) {
  switch (q) {
    case Quantity::kEca: return 0;
    case Quantity::kQuad: return 1;
    case Quantity::kInph: return 2;
  }
  return 0;
}

// The table's misfits to the readings, cost[t] = sum over the readings of
// ((column[t] - observed) / sigma)^2 in that order, in one pass over the
// table a block of models at a time, so that the sums stay in registers;
// returns the smallest.
float TableCosts(const std::array<std::vector<float>, 3>& table, std::span<const FittedReading> readings,
                 std::size_t size, std::span<float> cost) {
  std::vector<const float*> columns;
  std::vector<float> observed, weight;
  for (const FittedReading& r : readings) {
    columns.push_back(&table[QuantityOffset(r.quantity)][r.coil * size]);
    observed.push_back(static_cast<float>(r.observed));
    weight.push_back(static_cast<float>(1.0 / r.sigma));
  }
  constexpr std::size_t kBlock = 16;
  std::array<float, kBlock> least;
  least.fill(std::numeric_limits<float>::infinity());
  const std::size_t blocked = size / kBlock * kBlock;
  for (std::size_t first = 0; first < blocked; first += kBlock) {
    std::array<float, kBlock> sum{};
    for (std::size_t r = 0; r < columns.size(); ++r) {
      const float* column = columns[r] + first;
      for (std::size_t j = 0; j < kBlock; ++j) {
        const float e = (column[j] - observed[r]) * weight[r];
        sum[j] += e * e;
      }
    }
    for (std::size_t j = 0; j < kBlock; ++j) {
      cost[first + j] = sum[j];
      least[j] = std::min(least[j], sum[j]);
    }
  }
  float best = *std::min_element(least.begin(), least.end());
  for (std::size_t t = blocked; t < size; ++t) {
    float sum = 0.0f;
    for (std::size_t r = 0; r < columns.size(); ++r) {
      const float e = (columns[r][t] - observed[r]) * weight[r];
      sum += e * e;
    }
    cost[t] = sum;
    best = std::min(best, sum);
  }
  return best;
}

// The 5 %, 50 % and 95 % quantiles, each as Quantile gives it: each order
// statistic is sought only among those not below the one before (values is
// reordered).
Quantiles KeptQuantiles(std::span<double> values) {
  const std::size_t n = values.size();
  const double at[3] = {0.05, 0.50, 0.95};
  double q[3];
  std::size_t from = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const double position = at[i] * static_cast<double>(n - 1);
    const std::size_t lo = std::min(n - 1, static_cast<std::size_t>(std::floor(position)));
    const auto lo_it = values.begin() + static_cast<std::ptrdiff_t>(lo);
    std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(from), lo_it, values.end());
    const double a = *lo_it;
    q[i] = lo + 1 >= n ? a : a + (position - static_cast<double>(lo)) * (*std::min_element(lo_it + 1, values.end()) - a);
    from = lo;
  }
  return Quantiles{q[0], q[1], q[2]};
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
  // The chains start from draws of the posterior already and need only
  // leave the table's points; longer runs discard a tenth as many
  // generations as they keep.
  return std::max<std::size_t>(10, generations() / 40);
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
  // The chains run on a cheaper transform than the accurate one, whose
  // readings stay within a small fraction of a 2 % error bar of the
  // accurate ones over the bounds, so that chi-squared changes by less than
  // twice that fraction times |r| per reading of residual r (in error
  // bars), too little to move a quantile: for ECa posterior-eca (0.025)
  // on each earth with no layer more conductive than it is held for, and
  // its longer tail (0.02) on the others, a choice per earth so that the
  // bounds' reach costs only the earths that need it; for the quadrature
  // and in-phase search (0.03).
  if (forward.transform() == Transform::kAccurate) {
    const bool eca = options.fit == FitKind::kEca;
    auto search = Forward::Create(forward.coils(), eca ? Transform::kPosteriorEca : Transform::kSearch);
    if (!search) return search.error();
    s.search_ = std::make_shared<const Forward>(std::move(*search));
    if (eca && b.cond_max > kPosteriorEcaMaxConductivity) {
      auto wide = Forward::Create(forward.coils(), Transform::kPosteriorEcaWide);
      if (!wide) return wide.error();
      s.wide_ = std::make_shared<const Forward>(std::move(*wide));
    }
  }
  const Forward& chain_forward = s.search_ ? *s.search_ : forward;
  const std::size_t layers = options.layers, n = 2 * layers - 1;
  Eigen::VectorXd lo, hi;
  ParameterBounds(b, layers, lo, hi);
  s.lo_.assign(lo.begin(), lo.end());
  s.hi_.assign(hi.begin(), hi.end());

  const std::size_t size = TableSize(n);
  const std::size_t coils = forward.coils().size();
  s.table_size_ = size;
  for (int q = 0; q < 3; ++q) {
    const bool used = q == 0 ? options.fit == FitKind::kEca
                             : (q == 1 ? options.fit != FitKind::kEca : options.fit == FitKind::kQuadInph);
    if (used) s.table_readings_[static_cast<std::size_t>(q)].resize(coils * size);
  }
  std::vector<double> cond, thick;
  std::vector<Response> out;
  std::vector<std::optional<Error>> errors;
  for (std::size_t first = 0; first < size; first += kTablePiece) {
    const std::size_t piece = std::min(kTablePiece, size - first);
    cond.resize(piece * layers);
    thick.resize(piece * (layers - 1));
    double u[2 * kMaxBlockyLayers - 1];
    for (std::size_t t = 0; t < piece; ++t) {
      for (std::size_t k = 0; k < n; ++k) u[k] = TableCoordinate(first + t, k, size, n);
      TableModel({u, n}, s.lo_, s.hi_, layers, &cond[t * layers], layers > 1 ? &thick[t * (layers - 1)] : nullptr);
    }
    out.resize(piece * coils);
    errors.assign(piece, std::nullopt);
    if (!s.wide_) {
      RunBatch(chain_forward, layers, cond, thick, out, errors, options.threads);
    } else {
      // The piece's models in two batches, each on its transform, their
      // readings put back in table order.
      for (const bool wide : {false, true}) {
        std::vector<std::size_t> which;
        for (std::size_t t = 0; t < piece; ++t) {
          if ((&s.ChainForward({&cond[t * layers], layers}) == s.wide_.get()) == wide) which.push_back(t);
        }
        if (which.empty()) continue;
        std::vector<double> part_cond, part_thick;
        for (const std::size_t t : which) {
          part_cond.insert(part_cond.end(), cond.begin() + static_cast<std::ptrdiff_t>(t * layers),
                           cond.begin() + static_cast<std::ptrdiff_t>((t + 1) * layers));
          part_thick.insert(part_thick.end(), thick.begin() + static_cast<std::ptrdiff_t>(t * (layers - 1)),
                            thick.begin() + static_cast<std::ptrdiff_t>((t + 1) * (layers - 1)));
        }
        std::vector<Response> part_out(which.size() * coils);
        std::vector<std::optional<Error>> part_errors(which.size());
        RunBatch(wide ? *s.wide_ : chain_forward, layers, part_cond, part_thick, part_out, part_errors,
                 options.threads);
        for (std::size_t i = 0; i < which.size(); ++i) {
          errors[which[i]] = part_errors[i];
          std::copy_n(part_out.begin() + static_cast<std::ptrdiff_t>(i * coils), coils,
                      out.begin() + static_cast<std::ptrdiff_t>(which[i] * coils));
        }
      }
    }
    for (const auto& e : errors) {
      if (e) return *e;
    }
    for (std::size_t t = 0; t < piece; ++t) {
      for (std::size_t c = 0; c < coils; ++c) {
        const Response& r = out[t * coils + c];
        const double v[3] = {r.eca, r.quadrature, r.inphase};
        for (std::size_t q = 0; q < 3; ++q) {
          if (!s.table_readings_[q].empty()) {
            s.table_readings_[q][c * size + first + t] = static_cast<float>(v[q]);
          }
        }
      }
    }
  }
  return s;
}

const Forward& PosteriorSampling::ChainForward(std::span<const double> conductivity) const {
  if (wide_ && *std::max_element(conductivity.begin(), conductivity.end()) > kPosteriorEcaMaxConductivity) {
    return *wide_;
  }
  return search_ ? *search_ : *forward_;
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

  // The table's models' misfits to this station, in single precision (the
  // readings' rounding, 6e-8 of each, is far below their errors).
  const std::size_t size = table_size_;
  std::vector<float> cost(size);
  const float best_cost = TableCosts(table_readings_, readings, size, cost);
  std::vector<std::size_t> near;
  const float cut = best_cost + static_cast<float>(kStartChi2Window);
  for (std::size_t t = 0; t < size; ++t) {
    if (cost[t] <= cut) near.push_back(t);
  }
  if (near.size() < kArchiveStart) {
    near.resize(size);
    std::iota(near.begin(), near.end(), std::size_t{0});
  }
  auto point = [&](std::size_t t, std::vector<double>& to) {
    for (std::size_t k = 0; k < n; ++k) to.push_back(TableCoordinate(t, k, size, n));
  };
  // The best kStartKernels of them in order (ties by index, so that the
  // order is the same with any library); the rest stay in table order.
  std::vector<std::size_t> order(near);
  const std::size_t kernel_count = std::min(order.size(), kStartKernels);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kernel_count), order.end(),
                    [&](std::size_t a, std::size_t b) { return cost[a] < cost[b] || (cost[a] == cost[b] && a < b); });

  // The chains start from draws of the linearised kernels of the best table
  // models (posterior_starts.h), and the archive is seeded with more of
  // them, so that its first differences have the posterior's own scale;
  // when those models hold only part of the table's likelihood (a broad
  // posterior), the rest of the chains start from the other models, drawn
  // by their likelihood.
  std::vector<double> kernel_points;
  for (std::size_t r = 0; r < kernel_count; ++r) point(order[r], kernel_points);
  Eigen::VectorXd lo = Eigen::Map<const Eigen::VectorXd>(lo_.data(), static_cast<Eigen::Index>(n));
  Eigen::VectorXd hi = Eigen::Map<const Eigen::VectorXd>(hi_.data(), static_cast<Eigen::Index>(n));
  Residuals residuals(chain_forward, readings, layers, ws);
  if (wide_) residuals.RunAbove(kPosteriorEcaMaxConductivity, *wide_);
  const double spacing = std::pow(1.0 / static_cast<double>(size), 1.0 / static_cast<double>(n));
  const std::vector<StartKernel> kernels =
      LinearisedKernels(residuals, kernel_points, lo, hi, kKernelWidth * spacing);
  auto weight = [&](std::size_t t) { return std::exp(-0.5 * static_cast<double>(cost[t] - best_cost)); };
  double kernel_share = 0.0, table_total = 0.0;
  for (std::size_t r = 0; r < kernel_count; ++r) kernel_share += weight(order[r]);
  // Each near model's weight once: a broad posterior has many of them.
  std::vector<double> near_weight(near.size());
  for (std::size_t i = 0; i < near.size(); ++i) {
    near_weight[i] = weight(near[i]);
    table_total += near_weight[i];
  }
  const auto kernel_chains = static_cast<std::size_t>(
      std::lround(kernel_share / table_total * static_cast<double>(kPosteriorChains)));
  const std::size_t from_kernels = kernels.empty() ? 0 : std::min(kPosteriorChains, kernel_chains);
  std::mt19937_64 engine(SplitMix64(StationSeed(options_.seed, station_index)));
  std::vector<double> start_points, archive;
  DrawFromKernels(kernels, from_kernels, engine, start_points);
  DrawFromKernels(kernels, kArchiveStart, engine, archive);
  if (archive.empty()) {
    const std::size_t look = std::min(order.size(), kArchiveStart);
    for (std::size_t r = 0; r < look; ++r) point(order[r], archive);
  }
  // The other chains: table models past the kernels' drawn with probability
  // in proportion to their likelihood (the prior being uniform, and the
  // table spread evenly over it), a rough draw from the rest of the
  // posterior. Systematic resampling: one uniform offset, the chains evenly
  // spaced in the cumulative weight.
  const std::size_t from_table = kPosteriorChains - from_kernels;
  if (from_table > 0) {
    // The other models as positions in near.
    std::vector<std::size_t> rest;
    if (kernels.empty() || kernel_count == order.size()) {
      rest.resize(near.size());
      std::iota(rest.begin(), rest.end(), std::size_t{0});
    } else {
      // near and the kernels' models both in table order, walked together.
      std::vector<std::size_t> taken(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kernel_count));
      std::sort(taken.begin(), taken.end());
      std::size_t j = 0;
      for (std::size_t i = 0; i < near.size(); ++i) {
        while (j < taken.size() && taken[j] < near[i]) ++j;
        if (j == taken.size() || taken[j] != near[i]) rest.push_back(i);
      }
    }
    std::vector<double> cumulative(rest.size());
    double total = 0.0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      total += near_weight[rest[i]];
      cumulative[i] = total;
    }
    const double offset = static_cast<double>(engine() >> 11) * 0x1.0p-53;
    for (std::size_t c = 0; c < from_table; ++c) {
      point(near[rest[SystematicPick(cumulative, c, from_table, offset)]], start_points);
    }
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
      if (ChainForward(cond).Run(EarthView{cond, thick}, response, ws)) {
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
  so.step_scale = kStepScale;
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
    result.rhat = std::max(result.rhat, SplitRhat(values, chains.chains, kRhatGroups));
    // The quantiles of the reported values (S/m and m), over the first
    // draws states in generation order.
    for (std::size_t i = 0; i < draws; ++i) kept[i] = std::exp(values[i]);
    (k < layers ? result.conductivity : result.depth).push_back(KeptQuantiles(kept));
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
