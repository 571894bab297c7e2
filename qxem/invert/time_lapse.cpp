/*
 * Turns (station, date) nodes into a weighted graph and has it cut into tiles. Sorting by station
 * and date puts a station's visits side by side, and both the temporal ties and the first dates
 * are read off that order. PlanTimeLapse checks the inputs, adds lateral ties within a line and
 * date, then temporal ties within a station, and passes graph and positions to PlanTiles.
 */
#include "qxem/invert/time_lapse.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace qxem::invert {

namespace {

// The nodes by station, then date, then order.
std::vector<std::uint32_t> ByStationAndDate(std::span<const std::int64_t> station, std::span<const std::int64_t> date) {
  // Indices are sorted, not nodes, so that edges can name nodes by their place in the input. The
  // last comparison gives duplicates a definite order, which std::sort alone would not.
  std::vector<std::uint32_t> order(station.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (station[a] != station[b]) return station[a] < station[b];
    if (date[a] != date[b]) return date[a] < date[b];
    return a < b;
  });
  return order;
}

}  // namespace

std::vector<Edge> TemporalEdges(std::span<const std::int64_t> station, std::span<const std::int64_t> date,
                                double weight, bool reference_first) {
  const std::vector<std::uint32_t> order = ByStationAndDate(station, date);
  std::vector<Edge> edges;
  if (reference_first) {
    const std::vector<std::uint32_t> first = FirstDates(station, date);
    for (std::uint32_t i = 0; i < first.size(); ++i) {
      // A station's first node is its own reference and gets no tie: with first = {2, 1, 2}, only
      // node 0 yields an edge, (0, 2).
      if (first[i] != i) edges.push_back(Edge{std::min(first[i], i), std::max(first[i], i), weight});
    }
  }
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::uint32_t a = order[k - 1], b = order[k];
    if (!reference_first && station[a] == station[b]) edges.push_back(Edge{std::min(a, b), std::max(a, b), weight});
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& p, const Edge& q) { return p.a != q.a ? p.a < q.a : p.b < q.b; });
  return edges;
}

std::vector<std::uint32_t> FirstDates(std::span<const std::int64_t> station, std::span<const std::int64_t> date) {
  const std::vector<std::uint32_t> order = ByStationAndDate(station, date);
  std::vector<std::uint32_t> first(station.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const bool starts = k == 0 || station[order[k - 1]] != station[order[k]];
    first[order[k]] = starts ? order[k] : first[order[k - 1]];
  }
  return first;
}

Expected<std::vector<Tile>> PlanTimeLapse(const TimeLapseNodes& nodes) {
  const std::size_t n = nodes.station.size();
  if (nodes.date.size() != n || (!nodes.lines.empty() && nodes.lines.size() != n) ||
      (!nodes.places.empty() && nodes.places.size() != n)) {
    return Error{"a station, a date, a line and a position per node are wanted"};
  }
  if (nodes.spatial && nodes.lateral > 0.0 && nodes.places.empty()) return Error{"spatial ties need positions"};
  const std::int64_t dates = n ? *std::max_element(nodes.date.begin(), nodes.date.end()) + 1 : 0;
  // A line of one date is a group of its own.
  std::vector<std::int64_t> group(n);
  for (std::size_t i = 0; i < n; ++i) group[i] = (nodes.lines.empty() ? 0 : nodes.lines[i]) * dates + nodes.date[i];
  NeighbourGraph graph;
  if (nodes.lateral > 0.0 && nodes.spatial) {
    auto g = SpatialNeighbours(nodes.places, group, nodes.max_edge_m);
    if (!g) return g.error();
    graph = std::move(*g);
    for (Edge& e : graph.edges) e.weight *= nodes.lateral;
  } else if (nodes.lateral > 0.0) {
    // The latest node seen in each group. The next one is tied to it and takes its place, so a
    // group becomes a chain in node order.
    std::unordered_map<std::int64_t, std::uint32_t> last;
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto [at, fresh] = last.try_emplace(group[i], i);
      if (!fresh) {
        graph.edges.push_back(Edge{at->second, i, nodes.lateral});
        at->second = i;
      }
    }
  }
  if (nodes.temporal > 0.0) {
    for (const Edge& e : TemporalEdges(nodes.station, nodes.date, nodes.temporal, nodes.reference_first)) graph.edges.push_back(e);
  }
  std::vector<Place> places(nodes.places.begin(), nodes.places.end());
  if (places.empty()) {
    // The station number serves as x, so the dates of one station share a point.
    places.resize(n);
    for (std::size_t i = 0; i < n; ++i) places[i] = {static_cast<double>(nodes.station[i]), 0.0};
  }
  return PlanTiles(places, graph, nodes.tiles);
}

}  // namespace qxem::invert
