#include "qxem/invert/posterior_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace qxem::invert {
namespace {

constexpr std::size_t kChains = 4;

// The coordinate k of every kept draw.
std::vector<double> Coordinate(const ChainDraws& draws, std::size_t k) {
  std::vector<double> v;
  for (std::size_t i = 0; i < draws.generations * draws.chains; ++i) v.push_back(draws.points[i * draws.dimensions + k]);
  return v;
}

// A density of two coordinates evaluated point by point.
template <typename F>
LogDensityBatch Batch(F f) {
  return [f](std::span<const double> points, std::span<double> lp) {
    for (std::size_t i = 0; i < lp.size(); ++i) lp[i] = f(points[2 * i], points[2 * i + 1]);
  };
}

// Starts and archive: points of a small square around (x, y).
std::vector<double> Around(double x, double y, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.02, 0.02);
  std::vector<double> p;
  for (std::size_t i = 0; i < count; ++i) {
    p.push_back(x + u(rng));
    p.push_back(y + u(rng));
  }
  return p;
}

ChainDraws Sample(const LogDensityBatch& f, double x, double y, std::uint64_t seed = 7) {
  SamplerOptions o;
  o.generations = 10000;
  o.burn_in = 1000;
  o.seed = seed;
  return SampleDeMcZs(2, f, Around(x, y, kChains, 1), Around(x, y, 20, 2), o);
}

TEST(SampleDeMcZs, CorrelatedGaussianHasItsQuantiles) {
  // Means 0.5 and 0.4, standard deviations 0.05 and 0.1, correlation 0.9:
  // the 5 % and 95 % quantiles are the mean -+ 1.645 standard deviations.
  const double rho = 0.9;
  auto f = Batch([rho](double x, double y) {
    const double a = (x - 0.5) / 0.05, b = (y - 0.4) / 0.1;
    return -(a * a - 2.0 * rho * a * b + b * b) / (2.0 * (1.0 - rho * rho));
  });
  const ChainDraws d = Sample(f, 0.5, 0.4);
  struct Case {
    std::size_t k;
    double mean, sd;
  };
  for (const Case& c : {Case{0, 0.5, 0.05}, Case{1, 0.4, 0.1}}) {
    std::vector<double> v = Coordinate(d, c.k);
    EXPECT_NEAR(Quantile(v, 0.05), c.mean - 1.645 * c.sd, 0.12 * c.sd) << c.k;
    EXPECT_NEAR(Quantile(v, 0.50), c.mean, 0.08 * c.sd) << c.k;
    EXPECT_NEAR(Quantile(v, 0.95), c.mean + 1.645 * c.sd, 0.12 * c.sd) << c.k;
    EXPECT_LT(SplitRhat(Coordinate(d, c.k), kChains), 1.02) << c.k;
  }
  EXPECT_GT(d.acceptance, 0.2);
}

TEST(SampleDeMcZs, BananaHasTheQuantilesOfIndependentDraws) {
  // x ~ N(0.5, 0.1^2), y | x ~ N(0.2 + 3 (x - 0.5)^2, 0.01^2): a curved
  // ridge; its quantiles from a million independent draws.
  auto f = Batch([](double x, double y) {
    const double a = (x - 0.5) / 0.1, b = (y - 0.2 - 3.0 * (x - 0.5) * (x - 0.5)) / 0.01;
    return -0.5 * (a * a + b * b);
  });
  std::mt19937_64 rng(3);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> xs, ys;
  for (int i = 0; i < 1000000; ++i) {
    const double x = 0.5 + 0.1 * gauss(rng);
    xs.push_back(x);
    ys.push_back(0.2 + 3.0 * (x - 0.5) * (x - 0.5) + 0.01 * gauss(rng));
  }
  const ChainDraws d = Sample(f, 0.5, 0.2);
  for (double q : {0.05, 0.5, 0.95}) {
    std::vector<double> vx = Coordinate(d, 0), vy = Coordinate(d, 1);
    EXPECT_NEAR(Quantile(vx, q), Quantile(xs, q), 0.015) << q;
    EXPECT_NEAR(Quantile(vy, q), Quantile(ys, q), 0.008) << q;
  }
  EXPECT_LT(SplitRhat(Coordinate(d, 0), kChains), 1.05);
}

TEST(SampleDeMcZs, ChainsStartedInTheSmallModeFindTheLargeOne) {
  // Weights 0.3 and 0.7 on two narrow modes far apart; every chain starts in
  // the small one, the archive on a grid over the box (as the table's
  // models seed it for an earth).
  auto mode = [](double x, double y, double cx, double cy) {
    const double a = (x - cx) / 0.04, b = (y - cy) / 0.04;
    return -0.5 * (a * a + b * b);
  };
  auto f = Batch([mode](double x, double y) {
    return std::log(0.3 * std::exp(mode(x, y, 0.25, 0.25)) + 0.7 * std::exp(mode(x, y, 0.75, 0.7)));
  });
  SamplerOptions o;
  o.generations = 10000;
  o.burn_in = 1000;
  std::vector<double> grid;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      grid.push_back(0.1 + 0.2 * i);
      grid.push_back(0.1 + 0.2 * j);
    }
  }
  const ChainDraws d = SampleDeMcZs(2, f, Around(0.25, 0.25, kChains, 1), grid, o);
  const std::vector<double> x = Coordinate(d, 0);
  const double small = static_cast<double>(std::count_if(x.begin(), x.end(), [](double v) { return v < 0.5; })) /
                       static_cast<double>(x.size());
  EXPECT_NEAR(small, 0.3, 0.05);
}

TEST(SampleDeMcZs, AFlatDensityFillsTheBox) {
  // The uniform prior alone: quantiles q of each coordinate are q.
  auto f = Batch([](double, double) { return 0.0; });
  const ChainDraws d = Sample(f, 0.5, 0.5);
  for (std::size_t k = 0; k < 2; ++k) {
    for (double q : {0.05, 0.5, 0.95}) {
      std::vector<double> v = Coordinate(d, k);
      EXPECT_NEAR(Quantile(v, q), q, 0.02) << k << " " << q;
    }
  }
  for (double v : d.points) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
}

TEST(SampleDeMcZs, TheSeedAloneDecidesTheDraws) {
  auto f = Batch([](double x, double y) { return -50.0 * ((x - 0.5) * (x - 0.5) + (y - 0.5) * (y - 0.5)); });
  const ChainDraws a = Sample(f, 0.5, 0.5, 11), b = Sample(f, 0.5, 0.5, 11), c = Sample(f, 0.5, 0.5, 12);
  EXPECT_EQ(a.points, b.points);
  EXPECT_NE(a.points, c.points);
}

TEST(SplitRhat, TellsAgreeingChainsFromOnesThatDisagree) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const std::size_t chains = 4, generations = 2000;
  struct Case {
    const char* what;
    double shift_of_chain_0;  // the mean of chain 0 moved by this
    double trend;             // every chain drifting by this over its run
    double lo, hi;            // where R-hat must lie
  };
  for (const Case& c : {Case{"iid", 0.0, 0.0, 0.99, 1.01}, Case{"one chain apart", 2.0, 0.0, 1.2, 10.0},
                        Case{"drifting chains", 0.0, 3.0, 1.1, 10.0}}) {
    std::vector<double> v(chains * generations);
    for (std::size_t g = 0; g < generations; ++g) {
      for (std::size_t ch = 0; ch < chains; ++ch) {
        v[g * chains + ch] = gauss(rng) + (ch == 0 ? c.shift_of_chain_0 : 0.0) +
                             c.trend * static_cast<double>(g) / static_cast<double>(generations);
      }
    }
    const double r = SplitRhat(v, chains);
    EXPECT_GE(r, c.lo) << c.what;
    EXPECT_LE(r, c.hi) << c.what;
  }
  EXPECT_EQ(SplitRhat(std::vector<double>(40, 3.0), chains), 1.0);
}

// Many short chains, each held near its own start (chain c about c / 16 of
// the way across), drawn in turn from the spread: alone they disagree,
// while groups of them, each group taking every fourth chain, agree; a
// group whose chains were all started apart from the others' does not.
TEST(SplitRhat, ComparesGroupsOfChains) {
  std::mt19937_64 rng(8);
  std::normal_distribution<double> gauss(0.0, 0.05);
  const std::size_t chains = 64, generations = 40, groups = 4;
  struct Case {
    const char* what;
    bool group_0_apart;  // group 0's chains all started beyond the others'
    double lo, hi;
  };
  for (const Case& c : {Case{"spread starts", false, 0.99, 1.03}, Case{"one group apart", true, 1.2, 100.0}}) {
    std::vector<double> v(chains * generations);
    for (std::size_t g = 0; g < generations; ++g) {
      for (std::size_t ch = 0; ch < chains; ++ch) {
        const double start = c.group_0_apart && ch % groups == 0 ? 10.0 : static_cast<double>(ch) / 16.0;
        v[g * chains + ch] = start + gauss(rng);
      }
    }
    EXPECT_GT(SplitRhat(v, chains), 3.0) << c.what;
    const double r = SplitRhat(v, chains, groups);
    EXPECT_GE(r, c.lo) << c.what;
    EXPECT_LE(r, c.hi) << c.what;
  }
}

TEST(Quantile, InterpolatesBetweenOrderStatistics) {
  struct Case {
    std::vector<double> values;
    double q, expected;
  };
  const std::vector<Case> cases = {
      {{4, 1, 3, 2}, 0.5, 2.5}, {{4, 1, 3, 2}, 0.05, 1.15}, {{4, 1, 3, 2}, 0.95, 3.85},
      {{4, 1, 3, 2}, 0.0, 1.0}, {{4, 1, 3, 2}, 1.0, 4.0},    {{7}, 0.05, 7.0},
  };
  for (Case c : cases) EXPECT_DOUBLE_EQ(Quantile(c.values, c.q), c.expected) << c.q;
}

}  // namespace
}  // namespace qxem::invert
