// The spatial neighbours of a field's stations and the tiles it is solved
// in, for qxem.invert and qxem.dask.invert: both cut a field the same way and
// solve each tile with invert_stations, so that a tile gives the same
// numbers wherever it runs.
#include "python/spatial_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <span>
#include <vector>

#include "qxem/invert/neighbours.h"
#include "qxem/invert/time_lapse.h"

namespace py = pybind11;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Integers = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Copies into a new array that owns its memory, so v may be a temporary. Creates a Python object,
// so the GIL must be held.
template <typename T>
py::array_t<T> ToArray(const std::vector<T>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// Builds one dict per tile, in the order of tiles. Needs the GIL, so both planners call it after
// their release block has closed.
py::list TileList(const std::vector<qxem::invert::Tile>& tiles) {
  py::list out;
  for (const qxem::invert::Tile& t : tiles) {
    // Indices are converted to int64 so that Python gets one integer dtype for stations, core and
    // edge ends.
    std::vector<std::int64_t> stations(t.stations.begin(), t.stations.end()), core(t.core.begin(), t.core.end());
    std::vector<std::int64_t> a, b;
    std::vector<double> w;
    // Splits the edges into three parallel arrays: entry i of a, b and w together is one edge.
    for (const qxem::invert::Edge& e : t.edges) {
      a.push_back(e.a);
      b.push_back(e.b);
      w.push_back(e.weight);
    }
    py::dict d;
    d["stations"] = ToArray(stations);
    d["core"] = ToArray(core);
    d["edges"] = py::make_tuple(ToArray(a), ToArray(b), ToArray(w));
    out.append(d);
  }
  return out;
}

// Returns a view into the array's own buffer, not a copy, so the array must outlive the span. The
// dimension test comes first because shape(0) needs at least one dimension. name opens the error
// message.
std::span<const std::int64_t> Numbers(const Integers& a, std::size_t n, const char* name) {
  if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n) {
    throw py::value_error(std::string(name) + ": expected one number per station");
  }
  return {a.data(), n};
}

// The tiles of a time-lapse fit (qxem/invert/time_lapse.h) and each node's
// first-date node.
py::dict PlanTimeLapse(const Integers& station, const Integers& date, const std::optional<Integers>& lines,
                       const std::optional<Doubles>& x, const std::optional<Doubles>& y, bool spatial,
                       double lateral, double temporal, double max_edge, std::size_t tile) {
  // The length of station sets n, which date, lines, x and y must then match.
  const auto n = static_cast<std::size_t>(station.shape(0));
  qxem::invert::TimeLapseNodes nodes;
  nodes.station = Numbers(station, n, "station");
  nodes.date = Numbers(date, n, "date");
  if (lines) nodes.lines = Numbers(*lines, n, "line");
  std::vector<qxem::invert::Place> places;
  // Positions count only as a pair: with x or y alone, nodes.places keeps its default and the one
  // given is not checked.
  if (x && y) {
    if (x->ndim() != 1 || y->ndim() != 1 || static_cast<std::size_t>(x->shape(0)) != n ||
        static_cast<std::size_t>(y->shape(0)) != n) {
      throw py::value_error("x and y: expected one position per station");
    }
    for (std::size_t i = 0; i < n; ++i) places.push_back({x->data()[i], y->data()[i]});
    nodes.places = places;
  }
  // tile is unsigned, so 0 is the one value this refuses.
  if (tile < 1) throw py::value_error("tile: expected at least 1 station");
  nodes.spatial = spatial;
  nodes.lateral = lateral;
  nodes.temporal = temporal;
  nodes.max_edge_m = max_edge;
  nodes.tiles.tile = tile;
  // Declared outside the block below so that the results outlive it and become Python objects once
  // the GIL is held again.
  std::vector<qxem::invert::Tile> tiles;
  std::vector<std::uint32_t> first;
  {
    // Lets other Python threads run during the planning. The block may touch C++ data only; the
    // spans in nodes stay valid because the caller's array arguments live until the return.
    py::gil_scoped_release release;
    auto made = qxem::invert::PlanTimeLapse(nodes);
    if (!made) {
      // Takes the GIL back for the error path. On the throw, acquire is destroyed before release,
      // so the two nest correctly.
      py::gil_scoped_acquire acquire;
      throw py::value_error("spatial neighbours: " + made.error().message);
    }
    tiles = std::move(*made);
    // Runs only after planning has succeeded, and still without the GIL, as it reads just the two
    // spans.
    first = qxem::invert::FirstDates(nodes.station, nodes.date);
  }
  py::dict plan;
  plan["tiles"] = TileList(tiles);
  plan["first"] = ToArray(std::vector<std::int64_t>(first.begin(), first.end()));
  return plan;
}

// x, y (m) and a line number per station (or None); max_edge 0 for the
// default; tile: core stations of a tile at most.
py::dict PlanField(const Doubles& x, const Doubles& y, const std::optional<Integers>& lines, double max_edge,
                   std::size_t tile) {
  // The dimensions are tested before the shapes, so shape(0) is not asked of a zero-dimensional
  // array.
  if (x.ndim() != 1 || y.ndim() != 1 || x.shape(0) != y.shape(0)) {
    throw py::value_error("x and y: expected one position per station");
  }
  const auto n = static_cast<std::size_t>(x.shape(0));
  std::vector<qxem::invert::Place> places(n);
  for (std::size_t i = 0; i < n; ++i) places[i] = {x.data()[i], y.data()[i]};
  // Stays empty when lines is None, which is how SpatialNeighbours is told that there are no line
  // numbers. Otherwise it views the caller's array without a copy.
  std::span<const std::int64_t> line_numbers;
  if (lines) {
    if (lines->ndim() != 1 || static_cast<std::size_t>(lines->shape(0)) != n) {
      throw py::value_error("line: expected one line per station");
    }
    line_numbers = {lines->data(), n};
  }
  if (tile < 1) throw py::value_error("tile: expected at least 1 station");
  std::vector<qxem::invert::Tile> tiles;
  // Kept beyond the block because the spacing and longest edge are read from it for the result.
  qxem::invert::NeighbourGraph graph;
  {
    py::gil_scoped_release release;
    auto made = qxem::invert::SpatialNeighbours(places, line_numbers, max_edge);
    if (made) {
      graph = std::move(*made);
      qxem::invert::TileOptions options;
      options.tile = tile;
      // Tiles are cut from the finished graph, so this must follow the move out of made and cannot
      // run when the neighbours failed.
      tiles = qxem::invert::PlanTiles(places, graph, options);
    } else {
      py::gil_scoped_acquire acquire;
      throw py::value_error("spatial neighbours: " + made.error().message);
    }
  }
  py::list out = TileList(tiles);
  py::dict plan;
  plan["median_spacing"] = graph.median_spacing;
  // The graph's value, not the argument: a caller who passed 0 learns here which length was used.
  plan["max_edge"] = graph.max_edge;
  plan["tiles"] = out;
  return plan;
}

}  // namespace

// No argument has a default, so Python must pass each one, with None for an absent optional. The
// py::arg names attach by position and must keep the order of the C++ parameters.
void BindSpatial(py::module_& m) {
  m.def("plan_field", &PlanField, py::arg("x"), py::arg("y"), py::arg("lines"), py::arg("max_edge"),
        py::arg("tile"),
        "The tiles of a field: per tile its stations (core and halo), the positions of its core among "
        "them and its ties (a, b, weight) by those positions; with the median spacing and the longest tie.");
  m.def("plan_time_lapse", &PlanTimeLapse, py::arg("station"), py::arg("date"), py::arg("lines"), py::arg("x"),
        py::arg("y"), py::arg("spatial"), py::arg("lateral"), py::arg("temporal"), py::arg("max_edge"),
        py::arg("tile"),
        "The tiles of a time-lapse fit of (station, date) nodes, and each node's first-date node.");
}
