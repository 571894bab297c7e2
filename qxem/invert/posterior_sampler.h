// Markov chains over a density on the unit box [0, 1]^d by differential
// evolution with a past archive and snooker updates (DE-MCzs): each chain
// proposes a step along the difference of two past states of any chain, so
// the steps take the scale and orientation of the density as it is found,
// along curved ridges (the bananas of equivalent layers) and, with the
// occasional full-length step, from one mode to another. The proposals of
// all chains in one generation are independent of each other, so the
// density is evaluated for all of them in one batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qxem::invert {

// The log density at count points (points holds count x d coordinates);
// log_density receives one value each. Outside the box is never asked.
using LogDensityBatch =
    std::function<void(std::span<const double> points, std::span<double> log_density)>;

struct SamplerOptions {
  std::size_t generations = 1000;  // kept, per chain
  std::size_t burn_in = 250;       // discarded first, per chain
  std::uint64_t seed = 1;
  // The parallel steps' length against ter Braak's scale for a Gaussian
  // target, which is right when the archive's differences are those of
  // draws of the target itself.
  double step_scale = 1.0;
};

struct ChainDraws {
  std::size_t dimensions = 0;
  std::size_t chains = 0;
  std::size_t generations = 0;
  // The kept states: point (g * chains + c) * dimensions, unit box coordinates.
  std::vector<double> points;
  double acceptance = 0.0;  // accepted proposals over all, burn-in included
};

// Chains from their starts (chains x d points inside the box, each of finite
// log density) with the archive seeded by archive (points inside the box,
// at least three). The same seed gives the same draws.
ChainDraws SampleDeMcZs(std::size_t dimensions, const LogDensityBatch& log_density,
                        std::span<const double> starts, std::span<const double> archive,
                        const SamplerOptions& options);

// Split R-hat of one quantity: values[g * chains + c] for generations g of
// chains c, the chains pooled in groups (chain c in group c % groups; each
// chain its own group when groups is 0), each group's generations cut into
// halves; near 1 when the halves agree. Many short chains started from
// draws of the posterior are compared in groups: each alone explores too
// little for its spread to be the posterior's, while groups of them, if
// they have mixed, agree with each other and from one half to the next.
// Infinity when no half varies and they differ; 1 when all are equal.
double SplitRhat(std::span<const double> values, std::size_t chains, std::size_t groups = 0);

// The q-quantile of values by linear interpolation between order
// statistics (the sample's (n - 1) q-th, counting from 0). values is
// reordered.
double Quantile(std::span<double> values, double q);

}  // namespace qxem::invert
