#include "qxem/invert/neighbours.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace qxem::invert {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Pairs PairsOf(const NeighbourGraph& g) {
  Pairs p;
  for (const Edge& e : g.edges) p.emplace_back(e.a, e.b);
  return p;
}

std::vector<Place> Grid(int nx, int ny, double dx, double dy) {
  std::vector<Place> p;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) p.push_back({dx * i, dy * j});
  }
  return p;
}

// Each station of a rectangular grid is tied to its axis neighbours only:
// the diagonals of a square are on one circle and neither is kept, whatever
// the order of the stations.
TEST(SpatialNeighbours, AGridTiesEachStationToItsAxisNeighbours) {
  std::vector<Place> places = Grid(4, 3, 2.0, 2.0);
  std::vector<std::uint32_t> shuffled(places.size());
  for (std::uint32_t i = 0; i < shuffled.size(); ++i) shuffled[i] = i;
  std::mt19937_64 rng(5);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<Place> reordered;
  for (std::uint32_t i : shuffled) reordered.push_back(places[i]);

  const auto g = SpatialNeighbours(places, {});
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->median_spacing, 2.0);
  EXPECT_EQ(g->max_edge, 6.0);
  Pairs expected;
  for (std::uint32_t j = 0; j < 3; ++j) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t s = j * 4 + i;
      if (i + 1 < 4) expected.emplace_back(s, s + 1);
      if (j + 1 < 3) expected.emplace_back(s, s + 4);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(PairsOf(*g), expected);
  for (const Edge& e : g->edges) EXPECT_EQ(e.weight, 1.0);

  const auto h = SpatialNeighbours(reordered, {});
  ASSERT_TRUE(h);
  std::set<std::pair<std::uint32_t, std::uint32_t>> back;
  for (const Edge& e : h->edges) {
    const std::uint32_t a = shuffled[e.a], b = shuffled[e.b];
    back.emplace(std::min(a, b), std::max(a, b));
  }
  EXPECT_EQ(Pairs(back.begin(), back.end()), expected);
}

// Along one straight line the graph is the chain of consecutive stations;
// an edge weighs the median spacing over its length, and one longer than
// max_edge is no tie.
TEST(SpatialNeighbours, WeightsAndTheLongestEdge) {
  const std::vector<Place> places = {{0, 0}, {1, 0}, {2, 0}, {2.5, 0}, {3.5, 0}, {9.5, 0}};
  const auto g = SpatialNeighbours(places, {});
  ASSERT_TRUE(g);
  // Nearest distances 1, 1, 0.5, 0.5, 1, 6: the median is the fourth, 1.
  EXPECT_EQ(g->median_spacing, 1.0);
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> expected = {
      {0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 2.0}, {3, 4, 1.0}};
  ASSERT_EQ(g->edges.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(std::tuple(g->edges[k].a, g->edges[k].b, g->edges[k].weight), expected[k]) << k;
  }
  const auto wide = SpatialNeighbours(places, {}, 6.0);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->edges.size(), 5u);
  EXPECT_DOUBLE_EQ(wide->edges.back().weight, 1.0 / 6.0);
}

// Stations of different lines are never tied, however close; stations at
// one place are tied at the heaviest weight.
TEST(SpatialNeighbours, LinesAndRepeatedPlaces) {
  std::vector<Place> places;
  std::vector<std::int64_t> lines;
  for (int i = 0; i < 5; ++i) {
    places.push_back({1.0 * i, 0.0});
    lines.push_back(7);
    places.push_back({1.0 * i, 0.4});
    lines.push_back(-2);
  }
  places.push_back({2.0, 0.0});
  lines.push_back(7);
  const auto g = SpatialNeighbours(places, lines);
  ASSERT_TRUE(g) << g.error().message;
  for (const Edge& e : g->edges) EXPECT_EQ(lines[e.a], lines[e.b]) << e.a << "-" << e.b;
  // Two chains of four ties, and the repeated station tied to its twin.
  EXPECT_EQ(g->edges.size(), 9u);
  const auto twin = std::find_if(g->edges.begin(), g->edges.end(), [](const Edge& e) { return e.b == 10; });
  ASSERT_NE(twin, g->edges.end());
  EXPECT_EQ(twin->a, 4u);
  EXPECT_EQ(twin->weight, 10.0);
}

TEST(SpatialNeighbours, WhatCannotBeCoupled) {
  const std::vector<Place> bad = {{0, 0}, {NAN, 1}};
  EXPECT_FALSE(SpatialNeighbours(bad, {}));
  const std::vector<Place> same = {{1, 1}, {1, 1}, {1, 1}, {2, 2}};
  EXPECT_FALSE(SpatialNeighbours(same, {}));
  const std::vector<Place> one = {{1, 1}};
  const auto g = SpatialNeighbours(one, {});
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->edges.empty());
}

// Every station is in the core of one tile; a tile's halo is what lies
// within `halo` ties of its core, and its edges are the graph's between its
// stations.
TEST(PlanTiles, CoresPartitionTheFieldAndHalosReachTheirDepth) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::vector<Place> places;
  for (int i = 0; i < 700; ++i) places.push_back({u(rng), 0.5 * u(rng)});
  const auto g = SpatialNeighbours(places, {});
  ASSERT_TRUE(g);
  for (const std::size_t tile : {std::size_t{1}, std::size_t{50}, std::size_t{700}}) {
    TileOptions o;
    o.tile = tile;
    o.halo = 3;
    const std::vector<Tile> tiles = PlanTiles(places, *g, o);
    std::vector<int> cores(places.size(), 0);
    std::uint32_t previous_first = 0;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const Tile& t = tiles[k];
      EXPECT_LE(t.core.size(), tile);
      EXPECT_TRUE(std::is_sorted(t.stations.begin(), t.stations.end()));
      for (std::uint32_t c : t.core) ++cores[t.stations[c]];
      if (k > 0) {
        EXPECT_GT(t.stations[t.core.front()], previous_first);
      }
      previous_first = t.stations[t.core.front()];
      // Hops from the core by breadth-first search over the whole graph.
      std::vector<int> hops(places.size(), -1);
      std::vector<std::uint32_t> ring;
      for (std::uint32_t c : t.core) {
        hops[t.stations[c]] = 0;
        ring.push_back(t.stations[c]);
      }
      for (int h = 1; h <= 3; ++h) {
        std::vector<std::uint32_t> next;
        for (const Edge& e : g->edges) {
          for (const auto& [from, to] : {std::pair{e.a, e.b}, std::pair{e.b, e.a}}) {
            if (hops[from] == h - 1 && hops[to] < 0) {
              hops[to] = h;
              next.push_back(to);
            }
          }
        }
        ring = next;
      }
      std::vector<std::uint32_t> within;
      for (std::uint32_t i = 0; i < places.size(); ++i) {
        if (hops[i] >= 0) within.push_back(i);
      }
      EXPECT_EQ(t.stations, within) << "tile " << k << " of " << tiles.size();
      std::size_t inside = 0;
      for (const Edge& e : g->edges) inside += hops[e.a] >= 0 && hops[e.b] >= 0;
      ASSERT_EQ(t.edges.size(), inside);
      for (const Edge& e : t.edges) {
        const auto at = std::find_if(g->edges.begin(), g->edges.end(), [&](const Edge& f) {
          return f.a == t.stations[e.a] && f.b == t.stations[e.b];
        });
        ASSERT_NE(at, g->edges.end());
        EXPECT_EQ(at->weight, e.weight);
      }
    }
    EXPECT_TRUE(std::all_of(cores.begin(), cores.end(), [](int c) { return c == 1; })) << tile;
    if (tile == 700) {
      EXPECT_EQ(tiles.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qxem::invert
