// The maps' entries for the Python package: GDAL's gridding as the command
// grids, the conductivity at a depth of many layered models, and GeoTIFF
// rasters read back, so that the pictures draw what `qxem grid` writes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxem/maps/geotiff.h"
#include "qxem/maps/grid.h"
#include "qxem/maps/layered_value.h"
#include "qxem/maps/spacing.h"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Checks the shape and lends the array's memory without copying. The Array type has already made
// it contiguous doubles, so data() can be read straight through; the span is valid only while the
// array lives.
std::span<const double> Flat(const Array& a, const char* name, std::size_t n) {
  if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n) {
    throw py::value_error(std::string(name) + ": an array of " + std::to_string(n) + " values");
  }
  return {a.data(), n};
}

// Shared by GridStations and ReadGeoTiff, so both give Python the same keys. The copy fills a
// row-major array in one run and so needs g.values stored row after row, rows x columns in number.
py::dict GridDict(const qxem::maps::Grid& g) {
  py::array_t<double> values({g.rows, g.columns});
  std::copy(g.values.begin(), g.values.end(), values.mutable_data());
  py::dict d;
  d["values"] = values;
  d["west"] = g.west_m;
  d["north"] = g.north_m;
  d["cell"] = g.cell_m;
  return d;
}

py::dict GridStations(const Array& x, const Array& y, const Array& value, double cell, const std::string& method,
                      double max_distance) {
  // The length of x sets what y and value must match. An x that is not 1-D gives 0 here and is
  // then refused by Flat for its dimensions.
  const std::size_t n = static_cast<std::size_t>(x.ndim() == 1 ? x.shape(0) : 0);
  const auto xs = Flat(x, "x", n), ys = Flat(y, "y", n), vs = Flat(value, "value", n);
  qxem::maps::Grid g;
  try {
    // The spans were taken beforehand, so the gridding touches no Python object. If it throws,
    // unwinding takes the GIL back before the handler below runs.
    py::gil_scoped_release release;
    g = qxem::maps::GridStations(xs, ys, vs, {.cell_m = cell, .method = method, .max_distance_m = max_distance});
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  return GridDict(g);
}

// Models x layers, NaN after a model's last layer; bottoms models x
// (layers - 1).
py::array_t<double> ConductivityAt(const Array& conductivity, const Array& bottoms, double depth) {
  // The loop below steps through raw pointers by layers and layers - 1 with no further check, so
  // the shapes must agree here.
  if (conductivity.ndim() != 2 || bottoms.ndim() != 2 || bottoms.shape(0) != conductivity.shape(0) ||
      bottoms.shape(1) + 1 != std::max<py::ssize_t>(conductivity.shape(1), 1)) {
    throw py::value_error("conductivity: models x layers; bottoms: models x (layers - 1)");
  }
  const auto models = static_cast<std::size_t>(conductivity.shape(0));
  const auto layers = static_cast<std::size_t>(conductivity.shape(1));
  py::array_t<double> out(static_cast<py::ssize_t>(models));
  double* o = out.mutable_data();
  for (std::size_t m = 0; m < models; ++m) {
    const double* c = conductivity.data() + m * layers;
    // Counts the layers before the first NaN. With conductivity 20, 50, NaN and bottoms 1.5, NaN,
    // n is 2 and one bottom, 1.5, is passed on.
    std::size_t n = 0;
    while (n < layers && !std::isnan(c[n])) ++n;
    // A model of n layers has n - 1 bottoms; the test for 0 keeps the unsigned subtraction from
    // wrapping when the first value is already NaN.
    o[m] = qxem::maps::ConductivityAt({c, n}, {bottoms.data() + m * (layers - 1), n == 0 ? 0 : n - 1}, depth);
  }
  return out;
}

py::dict ReadGeoTiff(const std::string& path) {
  qxem::maps::Raster r;
  try {
    r = qxem::maps::ReadGeoTiff(path);
  } catch (const std::runtime_error& e) {
    // The reader's runtime errors reach Python as ValueError, like the refusals of the other
    // entries.
    throw py::value_error(e.what());
  }
  py::dict d = GridDict(r.grid);
  d["epsg"] = r.epsg;
  d["description"] = r.description;
  d["unit"] = r.unit;
  return d;
}

// As in GridStations, x sets the length, so a y of another length is the one named in the error.
double MedianSpacing(const Array& x, const Array& y) {
  const std::size_t n = static_cast<std::size_t>(x.ndim() == 1 ? x.shape(0) : 0);
  return qxem::maps::MedianSpacing(Flat(x, "x", n), Flat(y, "y", n));
}

}  // namespace

void BindMaps(py::module_& m) {
  // max_distance has no default although method before it does: a caller who leaves out method
  // must give max_distance by keyword.
  m.def("grid_stations", &GridStations, py::arg("x"), py::arg("y"), py::arg("value"), py::arg("cell"),
        py::arg("method") = "invdist", py::arg("max_distance"),
        "A north-up grid of the stations' values by GDAL's gridding, as qxem grid makes it: a dict of "
        "values (rows x columns, row 0 the northern; NaN: no value), west, north and cell (m).");
  m.def("conductivity_at", &ConductivityAt, py::arg("conductivity"), py::arg("bottoms"), py::arg("depth"),
        "Each model's conductivity at depth (m): the value of the layer that holds it.");
  m.def("read_geotiff", &ReadGeoTiff, py::arg("path"),
        "A raster qxem grid wrote: the dict of grid_stations with epsg (0: none), description and unit.");
  m.def("median_spacing", &MedianSpacing, py::arg("x"), py::arg("y"),
        "The median distance from a station to its nearest neighbour (m); NaN for fewer than two places.");
}
