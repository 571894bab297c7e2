#include "qxem/invert/posterior_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace qxem::invert {

namespace {

// The archive takes every chain's state once in this many generations.
constexpr std::size_t kArchiveEvery = 10;
// Snooker updates among the proposals, and full-length (mode to mode)
// steps among the others.
constexpr double kSnookerRate = 0.1;
constexpr double kModeJumpRate = 0.1;
// Each step's length varies by up to this fraction, and a jitter this
// small keeps a chain free to reach any point.
constexpr double kStepJitter = 0.1;
constexpr double kPointJitter = 1e-7;
// The archive's window never shrinks below this many points.
constexpr std::size_t kMinWindow = 64;
// During the burn-in, once in this many generations, a chain whose mean log
// density over them is an outlier (below Q1 - 2 IQR of the chains' means)
// is stuck in a region of no weight and is moved to the best chain's state.
constexpr std::size_t kOutlierWindow = 50;

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Uniform in [0, 1) from the top 53 bits.
  double Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  std::size_t Index(std::size_t n) {
    return std::min(n - 1, static_cast<std::size_t>(Uniform() * static_cast<double>(n)));
  }

 private:
  std::mt19937_64 engine_;
};

bool InsideBox(std::span<const double> x) {
  return std::all_of(x.begin(), x.end(), [](double v) { return v >= 0.0 && v <= 1.0; });
}

}  // namespace

ChainDraws SampleDeMcZs(std::size_t d, const LogDensityBatch& log_density,
                        std::span<const double> starts, std::span<const double> archive,
                        const SamplerOptions& options) {
  const std::size_t chains = starts.size() / d;
  ChainDraws out;
  out.dimensions = d;
  out.chains = chains;
  out.generations = options.generations;
  out.points.resize(options.generations * chains * d);

  Random random(options.seed);
  std::vector<double> z(archive.begin(), archive.end());
  std::vector<double> x(starts.begin(), starts.end());
  std::vector<double> lp(chains);
  log_density(x, lp);

  // The parallel step, ter Braak's optimal scale for a Gaussian target,
  // gamma = 2.38 / sqrt(2 d), times the caller's factor.
  const double gamma = options.step_scale * 2.38 / std::sqrt(2.0 * static_cast<double>(d));
  std::vector<double> proposal(chains * d), lp_new(chains), log_jacobian(chains);
  std::vector<double> batch, batch_lp;
  std::vector<std::size_t> asked;
  std::vector<char> inside(chains);
  std::vector<double> window_lp(chains, 0.0), sorted(chains);
  std::size_t accepted = 0, proposed = 0;
  const std::size_t total = options.burn_in + options.generations;
  for (std::size_t g = 0; g < total; ++g) {
    // Steps take their differences from the newer half of the archive: the
    // older half holds the first, wider wanderings, whose differences would
    // keep proposing steps across the posterior's narrow directions.
    const std::size_t archived = z.size() / d;
    const std::size_t oldest = archived >= 2 * kMinWindow ? archived / 2 : 0;
    const std::size_t window = archived - oldest;
    for (std::size_t c = 0; c < chains; ++c) {
      const double* xc = &x[c * d];
      double* y = &proposal[c * d];
      log_jacobian[c] = 0.0;
      bool snooker = random.Uniform() < kSnookerRate;
      std::size_t a = random.Index(window), b = random.Index(window - 1);
      if (b >= a) ++b;
      a += oldest;
      b += oldest;
      if (snooker) {
        // Snooker: along the line through the state and an archive point
        // zc, by the difference of two more archive points projected on it;
        // the density of such steps is kept even by the factor
        // (|y - zc| / |x - zc|)^(d - 1) in the acceptance.
        std::size_t k = random.Index(window - 2);
        if (k + oldest >= std::min(a, b)) ++k;
        if (k + oldest >= std::max(a, b)) ++k;
        k += oldest;
        const double* zc = &z[k * d];
        const double* z1 = &z[a * d];
        const double* z2 = &z[b * d];
        double nn = 0.0, p1 = 0.0, p2 = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
          const double dir = xc[i] - zc[i];
          nn += dir * dir;
          p1 += (z1[i] - zc[i]) * dir;
          p2 += (z2[i] - zc[i]) * dir;
        }
        if (nn > 0.0) {
          const double step = (1.2 + random.Uniform()) * (p1 - p2) / nn;  // gamma_s in [1.2, 2.2)
          double yy = 0.0;
          for (std::size_t i = 0; i < d; ++i) {
            y[i] = xc[i] + step * (xc[i] - zc[i]);
            yy += (y[i] - zc[i]) * (y[i] - zc[i]);
          }
          log_jacobian[c] = 0.5 * static_cast<double>(d - 1) * std::log(yy / nn);
        } else {
          snooker = false;
        }
      }
      if (!snooker) {
        // Parallel: y = x + gamma (1 + e) (z_a - z_b) + eps, taken round the
        // box as on a torus, where translations by a symmetric step keep the
        // uniform measure (a reflection at the faces would not, for steps
        // whose coordinates are correlated).
        const double jump = random.Uniform() < kModeJumpRate ? 1.0 : gamma;
        const double scale = jump * (1.0 + kStepJitter * (2.0 * random.Uniform() - 1.0));
        for (std::size_t i = 0; i < d; ++i) {
          double v = xc[i] + scale * (z[a * d + i] - z[b * d + i]) +
                     kPointJitter * (2.0 * random.Uniform() - 1.0);
          v -= std::floor(v);
          y[i] = v;
        }
      }
      inside[c] = InsideBox({y, d});
    }
    batch.clear();
    asked.clear();
    for (std::size_t c = 0; c < chains; ++c) {
      if (!inside[c]) continue;
      batch.insert(batch.end(), &proposal[c * d], &proposal[c * d] + d);
      asked.push_back(c);
    }
    batch_lp.resize(asked.size());
    if (!asked.empty()) log_density(batch, batch_lp);
    std::fill(lp_new.begin(), lp_new.end(), -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < asked.size(); ++i) lp_new[asked[i]] = batch_lp[i];
    for (std::size_t c = 0; c < chains; ++c) {
      ++proposed;
      // Metropolis: accept with probability min(1, ratio), drawn for every
      // chain so that the stream of numbers does not depend on the outcomes.
      const double u = random.Uniform();
      const double log_ratio = lp_new[c] - lp[c] + log_jacobian[c];
      if (std::isfinite(lp_new[c]) && std::log(u) < log_ratio) {
        std::copy(&proposal[c * d], &proposal[c * d] + d, &x[c * d]);
        lp[c] = lp_new[c];
        ++accepted;
      }
    }
    if (g < options.burn_in) {
      for (std::size_t c = 0; c < chains; ++c) window_lp[c] += lp[c];
      if ((g + 1) % kOutlierWindow == 0) {
        std::copy(window_lp.begin(), window_lp.end(), sorted.begin());
        const double q1 = Quantile(sorted, 0.25), q3 = Quantile(sorted, 0.75);
        const std::size_t best = static_cast<std::size_t>(
            std::max_element(lp.begin(), lp.end()) - lp.begin());
        for (std::size_t c = 0; c < chains; ++c) {
          if (window_lp[c] < q1 - 2.0 * (q3 - q1)) {
            std::copy(&x[best * d], &x[best * d] + d, &x[c * d]);
            lp[c] = lp[best];
          }
        }
        std::fill(window_lp.begin(), window_lp.end(), 0.0);
      }
    }
    if (g >= options.burn_in) {
      std::copy(x.begin(), x.end(), out.points.begin() + static_cast<std::ptrdiff_t>((g - options.burn_in) * chains * d));
    }
    if ((g + 1) % kArchiveEvery == 0) z.insert(z.end(), x.begin(), x.end());
  }
  out.acceptance = proposed > 0 ? static_cast<double>(accepted) / static_cast<double>(proposed) : 0.0;
  return out;
}

double SplitRhat(std::span<const double> values, std::size_t chains, std::size_t groups) {
  if (groups == 0 || groups > chains) groups = chains;
  const std::size_t generations = values.size() / chains;
  const std::size_t n = generations / 2;  // each half chain's length
  if (n == 0 || n * (chains / groups) < 2) return std::numeric_limits<double>::infinity();
  // The halves are a group's first n and last n generations (an odd
  // generation count leaves the middle one out); group j holds the chains
  // c with c % groups == j.
  const std::size_t halves = 2 * groups;
  std::vector<double> mean(halves, 0.0), var(halves, 0.0);
  std::vector<std::size_t> count(halves, 0);
  for (std::size_t j = 0; j < groups; ++j) {
    for (std::size_t h = 0; h < 2; ++h) {
      const std::size_t first = h == 0 ? 0 : generations - n;
      double m = 0.0;
      std::size_t k = 0;
      for (std::size_t g = first; g < first + n; ++g) {
        for (std::size_t c = j; c < chains; c += groups) {
          m += values[g * chains + c];
          ++k;
        }
      }
      m /= static_cast<double>(k);
      double s = 0.0;
      for (std::size_t g = first; g < first + n; ++g) {
        for (std::size_t c = j; c < chains; c += groups) {
          const double e = values[g * chains + c] - m;
          s += e * e;
        }
      }
      mean[2 * j + h] = m;
      var[2 * j + h] = s / static_cast<double>(k - 1);
      count[2 * j + h] = k;
    }
  }
  // Gelman and Rubin: W the mean within-half variance, B / n the variance
  // of the halves' means, var+ = (n - 1) / n W + B / n, R = sqrt(var+ / W),
  // n the values in each half.
  double w = 0.0, grand = 0.0;
  for (std::size_t h = 0; h < halves; ++h) {
    w += var[h];
    grand += mean[h];
  }
  w /= static_cast<double>(halves);
  grand /= static_cast<double>(halves);
  double b_over_n = 0.0;
  for (std::size_t h = 0; h < halves; ++h) b_over_n += (mean[h] - grand) * (mean[h] - grand);
  b_over_n /= static_cast<double>(halves - 1);
  if (w == 0.0) return b_over_n == 0.0 ? 1.0 : std::numeric_limits<double>::infinity();
  const double nn = static_cast<double>(count[0]);
  return std::sqrt(((nn - 1.0) / nn * w + b_over_n) / w);
}

double Quantile(std::span<double> values, double q) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double at = q * static_cast<double>(n - 1);
  const std::size_t lo = std::min(n - 1, static_cast<std::size_t>(std::floor(at)));
  const auto lo_it = values.begin() + static_cast<std::ptrdiff_t>(lo);
  std::nth_element(values.begin(), lo_it, values.end());
  const double a = *lo_it;
  if (lo + 1 >= n) return a;
  const double b = *std::min_element(lo_it + 1, values.end());
  return a + (at - static_cast<double>(lo)) * (b - a);
}

}  // namespace qxem::invert
