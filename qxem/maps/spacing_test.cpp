/*
 * Checks the spacings on layouts with known answers, then compares the bucket search with a plain
 * search over all pairs.
 */
#include "qxem/maps/spacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qxem::maps {
namespace {

TEST(Spacing, OfARegularGridIsItsStep) {
  std::vector<double> x, y;
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 20; ++j) {
      // Large offsets, as map coordinates have; multiples of 2.5 remain exact in a double at this
      // size.
      x.push_back(300000.0 + 2.5 * i);
      y.push_back(4e6 + 2.5 * j);
    }
  }
  EXPECT_DOUBLE_EQ(MedianSpacing(x, y), 2.5);
}

TEST(Spacing, AlongOneLineAndWithRepeatedStations) {
  // Along y only, one station read twice: the repeat is not a neighbour.
  const std::vector<double> x{5, 5, 5, 5, 5}, y{0, 1, 3, 3, 7};
  const auto d = NearestDistances(x, y);
  // The two stations at 3 skip each other and take the one at 1, so both get 2.
  EXPECT_EQ(d, (std::vector<double>{1, 1, 2, 2, 4}));
  EXPECT_EQ(MedianSpacing(x, y), 2.0);
}

TEST(Spacing, NoneForOneStationOrOnePosition) {
  EXPECT_TRUE(std::isnan(MedianSpacing(std::vector<double>{1.0}, std::vector<double>{2.0})));
  // Here the search does run, but finds only distances of zero.
  EXPECT_TRUE(std::isnan(MedianSpacing(std::vector<double>{1, 1}, std::vector<double>{2, 2})));
}

// The buckets find what comparing every pair finds.
TEST(Spacing, AgreesWithEveryPair) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> cluster(0.0, 1.0);
  std::uniform_real_distribution<double> spread(0.0, 1000.0);
  std::vector<double> x, y;
  for (int i = 0; i < 400; ++i) {
    // Half the stations crowd around (500, 500), the rest lie in a strip 1000 m by 10 m, so some
    // buckets are crowded and many are empty.
    const bool dense = i % 2 == 0;
    x.push_back(dense ? 500 + cluster(rng) : spread(rng));
    y.push_back(dense ? 500 + cluster(rng) : spread(rng) * 0.01);
  }
  const auto d = NearestDistances(x, y);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double best = INFINITY;
    for (std::size_t j = 0; j < x.size(); ++j) {
      const double e = std::hypot(x[j] - x[i], y[j] - y[i]);
      if (e > 0.0) best = std::min(best, e);
    }
    // Exact equality holds because both sides call std::hypot on the same differences.
    EXPECT_EQ(d[i], best) << i;
  }
}

}  // namespace
}  // namespace qxem::maps
