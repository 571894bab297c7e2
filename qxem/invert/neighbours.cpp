/*
 * Ties stations to their neighbours by a Delaunay triangulation of each line's positions, weights
 * the ties by distance, and cuts the stations into overlapping tiles along those ties.
 * SpatialNeighbours returns edges as index pairs with a < b into the caller's places; PlanTiles
 * must get that graph with the same places, because the edge ends index arrays sized by them.
 * Inside a tile the numbering is local: core and edges refer to slots of the tile's stations,
 * which hold the global indices. Nothing is kept between calls.
 */
#include "qxem/invert/neighbours.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

namespace qxem::invert {

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<std::uint32_t, Kernel>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase>;
using Delaunay = CGAL::Delaunay_triangulation_2<Kernel, Tds>;

// The weight of an edge of length L: s / max(L, s / 10).
constexpr double kShortestTie = 0.1;  // in median spacings
// Applies where the caller passes a longest edge of 0: a median spacing of 20 m then cuts edges
// longer than 60 m.
constexpr double kDefaultMaxEdge = 3.0;  // in median spacings

double Distance(const Place& a, const Place& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The strong Delaunay edges of one line's stations (their indices, each
// position once): those whose two triangles are not on one circle.
void LineEdges(std::span<const Place> places, std::span<const std::uint32_t> members,
               std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
  // Each point carries its global station index, so the edges come back in the caller's numbering
  // whatever order CGAL inserts the points in.
  std::vector<std::pair<Kernel::Point_2, std::uint32_t>> points;
  points.reserve(members.size());
  for (std::uint32_t i : members) points.emplace_back(Kernel::Point_2(places[i].x, places[i].y), i);
  Delaunay dt;
  dt.insert(points.begin(), points.end());
  // Dimension below 1 means no point or a single one. Stations in a straight row have dimension 1
  // and still give edges between successive ones.
  if (dt.dimension() < 1) return;
  for (auto e = dt.finite_edges_begin(); e != dt.finite_edges_end(); ++e) {
    // CGAL names an edge by a face and the vertex opposite it, so the edge's ends are the face's
    // other two vertices.
    const auto f = e->first;
    const int i = e->second;
    const std::uint32_t a = f->vertex(Delaunay::cw(i))->info(), b = f->vertex(Delaunay::ccw(i))->info();
    if (dt.dimension() == 2) {
      const auto n = f->neighbor(i);
      // A hull edge has an infinite face on one side and so no fourth station to test; it is kept.
      if (!dt.is_infinite(f) && !dt.is_infinite(n)) {
        const auto opposite = n->vertex(n->index(f))->point();
        // Four stations on one circle: either diagonal is Delaunay, and
        // neither is a side shared by two Voronoi cells.
        if (dt.side_of_oriented_circle(f, opposite) == CGAL::ON_ORIENTED_BOUNDARY) continue;
      }
    }
    out.emplace_back(std::min(a, b), std::max(a, b));
  }
}

}  // namespace

Expected<NeighbourGraph> SpatialNeighbours(std::span<const Place> places, std::span<const std::int64_t> lines,
                                           double max_edge_m) {
  const std::size_t n = places.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) return Error{"too many stations for one field"};
  if (!lines.empty() && lines.size() != n) return Error{"a line number per station is wanted"};
  // The sort below relies on this check: a NaN coordinate would leave it without a consistent
  // order.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(places[i].x) || !std::isfinite(places[i].y)) {
      return Error{"station " + std::to_string(i + 1) + " has no finite position"};
    }
  }
  // Phrased as a negation so that NaN, which fails every comparison, is refused too. Zero passes
  // and selects the default.
  if (!(max_edge_m >= 0.0 && std::isfinite(max_edge_m))) return Error{"the longest edge is not a number >= 0"};
  // By line, then position, then index: a line's stations in a run, and the
  // stations at one place together, the first of them first.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Without line numbers all stations count as one line and are triangulated together.
  const auto line = [&](std::uint32_t i) { return lines.empty() ? std::int64_t{0} : lines[i]; };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (line(a) != line(b)) return line(a) < line(b);
    if (places[a].x != places[b].x) return places[a].x < places[b].x;
    if (places[a].y != places[b].y) return places[a].y < places[b].y;
    return a < b;
  });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs, repeats;
  std::vector<std::uint32_t> members;
  std::size_t distinct = 0;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin;
    members.clear();
    while (end < n && line(order[end]) == line(order[begin])) {
      const std::uint32_t i = order[end];
      // Looking at the last member is enough, since the sort puts equal positions side by side.
      // Repeats are tied to the first station of their place, not to each other: stations 2, 5 and
      // 9 at one spot give (2, 5) and (2, 9).
      if (!members.empty() && places[members.back()].x == places[i].x && places[members.back()].y == places[i].y) {
        repeats.emplace_back(std::min(members.back(), i), std::max(members.back(), i));
      } else {
        members.push_back(i);
      }
      ++end;
    }
    distinct += members.size();
    LineEdges(places, members, pairs);
    begin = end;
  }
  NeighbourGraph g;
  // One place, or every station alone on its line: nothing to tie.
  if (distinct < 2) {
    // These need no sort: all share the same first station and follow in index order.
    for (const auto& [a, b] : repeats) g.edges.push_back(Edge{a, b, 1.0 / kShortestTie});
    return g;
  }

  // The median spacing: every station's nearest other station is among its
  // Delaunay neighbours (a repeated position counts as the nearest, at 0).
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  for (const auto& [a, b] : pairs) {
    const double d = Distance(places[a], places[b]);
    nearest[a] = std::min(nearest[a], d);
    nearest[b] = std::min(nearest[b], d);
  }
  for (const auto& [a, b] : repeats) nearest[a] = nearest[b] = 0.0;
  // A station alone on its line has no spacing.
  std::vector<double> spacings;
  for (double d : nearest) {
    if (std::isfinite(d)) spacings.push_back(d);
  }
  if (spacings.empty()) return g;
  // With an even count this takes the upper of the two middle values: 1, 2, 3, 4 gives 3.
  const auto mid = spacings.begin() + static_cast<std::ptrdiff_t>(spacings.size() / 2);
  std::nth_element(spacings.begin(), mid, spacings.end());
  g.median_spacing = *mid;
  // A median of 0 would bring the default longest edge and the weights' numerator to 0. Three
  // stations at one place and a fourth 5 m away give 0, 0, 0, 5 and end here.
  if (!(g.median_spacing > 0.0)) {
    return Error{"most stations share their position with another: the median station spacing is 0"};
  }
  g.max_edge = max_edge_m > 0.0 ? max_edge_m : kDefaultMaxEdge * g.median_spacing;
  const double shortest = kShortestTie * g.median_spacing;
  for (const auto& [a, b] : pairs) {
    const double d = Distance(places[a], places[b]);
    // With a median of 20 m, an edge of 40 m weighs 0.5, one of 20 m weighs 1, and one of 1 m
    // counts as 2 m and weighs 10. A station whose edges are all too long stays without a tie.
    if (d <= g.max_edge) g.edges.push_back(Edge{a, b, g.median_spacing / std::max(d, shortest)});
  }
  // Repeats get the largest weight, 10, and are not subject to the longest edge.
  for (const auto& [a, b] : repeats) g.edges.push_back(Edge{a, b, 1.0 / kShortestTie});
  std::sort(g.edges.begin(), g.edges.end(),
            [](const Edge& p, const Edge& q) { return p.a != q.a ? p.a < q.a : p.b < q.b; });
  return g;
}

namespace {

// Splits stations [first, last) of `order` at the median across the longer
// side of their bounding box until a part has at most `tile`; the parts are
// appended to `parts`.
void Split(std::span<const Place> places, std::vector<std::uint32_t>& order, std::size_t first, std::size_t last,
           std::size_t tile, std::vector<std::pair<std::size_t, std::size_t>>& parts) {
  // The tile size must be at least 1: a part of two or more then splits into two non-empty halves
  // and the recursion ends. Ten stations with a tile of 4 give parts of 2, 3, 2 and 3.
  if (last - first <= tile) {
    parts.emplace_back(first, last);
    return;
  }
  double x0 = places[order[first]].x, x1 = x0, y0 = places[order[first]].y, y1 = y0;
  for (std::size_t k = first; k < last; ++k) {
    const Place& p = places[order[k]];
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  const bool across_x = x1 - x0 >= y1 - y0;
  // A total order, so that the halves are the same sets whatever the
  // algorithm's inner order.
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    const Place &p = places[a], &q = places[b];
    const double pa = across_x ? p.x : p.y, qa = across_x ? q.x : q.y;
    if (pa != qa) return pa < qa;
    const double pb = across_x ? p.y : p.x, qb = across_x ? q.y : q.x;
    if (pb != qb) return pb < qb;
    return a < b;
  };
  const std::size_t mid = first + (last - first) / 2;
  const auto base = order.begin();
  // Only which side of mid a station falls on is settled; the order within each half is left open,
  // so PlanTiles sorts each core itself.
  std::nth_element(base + static_cast<std::ptrdiff_t>(first), base + static_cast<std::ptrdiff_t>(mid),
                   base + static_cast<std::ptrdiff_t>(last), less);
  Split(places, order, first, mid, tile, parts);
  Split(places, order, mid, last, tile, parts);
}

}  // namespace

// The cores share out the stations without overlap, while the halos reach into other tiles' cores.
std::vector<Tile> PlanTiles(std::span<const Place> places, const NeighbourGraph& graph, const TileOptions& options) {
  const std::size_t n = places.size();
  std::vector<Tile> tiles;
  if (n == 0) return tiles;
  // The graph both ways, as lists of neighbours.
  std::vector<std::size_t> start(n + 1, 0);
  // Counts go one slot late so that the running sum turns them into offsets: edges (0, 1) and (0,
  // 2) among three stations count as 0, 2, 1, 1 and become 0, 2, 3, 4. Station i's neighbours then
  // lie from start[i] up to start[i + 1].
  for (const Edge& e : graph.edges) {
    ++start[e.a + 1];
    ++start[e.b + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::pair<std::uint32_t, double>> adjacent(start[n]);
  {
    // A separate write cursor per station, because start must keep the list bounds for the
    // searches below.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const Edge& e : graph.edges) {
      adjacent[fill[e.a]++] = {e.b, e.weight};
      adjacent[fill[e.b]++] = {e.a, e.weight};
    }
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  Split(places, order, 0, n, std::max<std::size_t>(options.tile, 1), parts);

  constexpr std::int32_t kOutside = -1;
  // Shared by all tiles: between tiles every entry is kOutside, and within one an entry marks
  // membership first and the local index later.
  std::vector<std::int32_t> position(n, kOutside);
  for (const auto& [first, last] : parts) {
    Tile t;
    std::vector<std::uint32_t> core(order.begin() + static_cast<std::ptrdiff_t>(first),
                                    order.begin() + static_cast<std::ptrdiff_t>(last));
    std::sort(core.begin(), core.end());
    // The halo, ring by ring.
    std::vector<std::uint32_t> members = core, ring = core, next;
    for (std::uint32_t i : core) position[i] = 0;
    for (std::size_t hop = 0; hop < options.halo && !ring.empty(); ++hop) {
      next.clear();
      for (std::uint32_t i : ring) {
        for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
          const std::uint32_t j = adjacent[k].first;
          if (position[j] == kOutside) {
            // Marked at once, so a station reached from two ring members joins only once.
            position[j] = 0;
            next.push_back(j);
            members.push_back(j);
          }
        }
      }
      std::swap(ring, next);
    }
    std::sort(members.begin(), members.end());
    // Ascending members make local order agree with global order. On a chain 0-1-2-3-4 with core 2
    // and a halo of 1, the stations are 1, 2, 3, the core is local 1 and the edges are (0, 1) and
    // (1, 2).
    for (std::size_t k = 0; k < members.size(); ++k) position[members[k]] = static_cast<std::int32_t>(k);
    t.core.reserve(core.size());
    for (std::uint32_t i : core) t.core.push_back(static_cast<std::uint32_t>(position[i]));
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::uint32_t i = members[k];
      for (std::size_t q = start[i]; q < start[i + 1]; ++q) {
        const auto [j, w] = adjacent[q];
        // Each edge is listed from both ends, so j > i takes it once. Edges between two halo
        // stations are kept as well.
        if (j > i && position[j] != kOutside) {
          t.edges.push_back(Edge{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(position[j]), w});
        }
      }
    }
    std::sort(t.edges.begin(), t.edges.end(),
              [](const Edge& p, const Edge& q) { return p.a != q.a ? p.a < q.a : p.b < q.b; });
    // Must come before members is moved from; resetting just these entries spares a pass over all
    // n for each tile.
    for (std::uint32_t i : members) position[i] = kOutside;
    t.stations = std::move(members);
    tiles.push_back(std::move(t));
  }
  // Each core is ascending, so its front is its smallest station. Cores are non-empty and
  // disjoint, so no two keys tie and the tile order is fully determined.
  std::sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) {
    return a.stations[a.core.front()] < b.stations[b.core.front()];
  });
  return tiles;
}

}  // namespace qxem::invert
