// Which stations of a field are neighbours, and the overlapping tiles a
// field is solved in.
//
// Spatial neighbours are the edges of the Delaunay graph of the stations'
// positions (the dual of their Voronoi diagram: two stations are neighbours
// when their Voronoi cells share a side of positive length, so a regular
// grid ties each station to its four axis neighbours, not to an arbitrary
// diagonal of each square), kept when shorter than max_edge and when both
// stations are on the same line. An edge of length L weighs s / max(L, s/10),
// s the median station spacing (the median over stations of the distance to
// the nearest other station): 1 between stations at the usual spacing, more
// between closer ones, capped at 10 so that stations at one place (which
// share a Delaunay vertex and are tied to its first station) stay finite.
//
// A field is cut into tiles by splitting it at the median station across
// its longer side, recursively, until a part has at most `tile` stations:
// a tile's core. Its halo is every station within `halo` edges of the core.
// The cut depends on the positions and the two counts only, never on how
// many threads or workers solve the tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qxem/expected.h"

namespace qxem::invert {

struct Place {
  double x = 0.0;  // m, projected
  double y = 0.0;
};

// A tie between stations a < b (indices into a station list) of relative
// weight w: the lateral penalty on it is beta w sum_j ((p_aj - p_bj)/0.1)^2.
struct Edge {
  std::uint32_t a = 0, b = 0;
  double weight = 1.0;
};

struct NeighbourGraph {
  std::vector<Edge> edges;  // a < b, sorted by (a, b)
  double median_spacing = 0.0;  // m
  double max_edge = 0.0;        // m: the longest tie kept
};

// lines: a line number per station, or empty (one line); max_edge_m: 0 for
// the default, three times the median spacing. An error when there are
// fewer than two distinct positions, or a position is not finite.
Expected<NeighbourGraph> SpatialNeighbours(std::span<const Place> places, std::span<const std::int64_t> lines,
                                           double max_edge_m = 0.0);

struct Tile {
  std::vector<std::uint32_t> stations;  // core and halo, in increasing order
  std::vector<std::uint32_t> core;      // positions in `stations` of the core, increasing
  std::vector<Edge> edges;              // between stations of the tile, by their positions
};

struct TileOptions {
  std::size_t tile = 2048;  // core stations of a tile at most, >= 1
  std::size_t halo = 10;    // edges from the core to the halo's rim
};

// Every station is in the core of exactly one tile. Tiles come in the order
// of their first core station.
std::vector<Tile> PlanTiles(std::span<const Place> places, const NeighbourGraph& graph, const TileOptions& options);

}  // namespace qxem::invert
