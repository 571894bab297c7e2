#include "qxem/invert/time_lapse.h"

#include <algorithm>
#include <numeric>

namespace qxem::invert {

namespace {

// The nodes by station, then date, then order.
std::vector<std::uint32_t> ByStationAndDate(std::span<const std::int64_t> station, std::span<const std::int64_t> date) {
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
                                double weight) {
  const std::vector<std::uint32_t> order = ByStationAndDate(station, date);
  std::vector<Edge> edges;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::uint32_t a = order[k - 1], b = order[k];
    if (station[a] == station[b]) edges.push_back(Edge{std::min(a, b), std::max(a, b), weight});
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

}  // namespace qxem::invert
