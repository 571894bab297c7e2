// A grid of values from scattered stations, by GDAL's gridding: inverse
// distance to a power, nearest neighbour, or linear on the Delaunay
// triangulation, with no value (NaN) farther than a distance from every
// station.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace qxem::maps {

struct GridOptions {
  double cell_m = 0.0;  // the side of a square cell
  // GDAL's algorithm with its parameters, as gdal_grid's -a takes it:
  // "invdist", "invdist:power=3", "nearest", "linear", ... Where the
  // algorithm finds no value (no station in its search, or outside the
  // triangulation) the cell is NaN, never GDAL's default of 0.
  std::string method = "invdist";
  double max_distance_m = 0.0;  // cells farther from every station are NaN
};

// North up: row 0 is the northern row, column 0 the western one. The
// cells' edges are multiples of the cell size, so that grids of one survey
// with one cell size line up, and the grid spans the cells that hold a
// station (a station on an edge belongs to the cell east or north of it).
struct Grid {
  std::size_t columns = 0;
  std::size_t rows = 0;
  double west_m = 0.0;   // x of the western edge
  double north_m = 0.0;  // y of the northern edge
  double cell_m = 0.0;
  std::vector<double> values;  // rows * columns, row by row; NaN: no value

  double x(std::size_t column) const { return west_m + (static_cast<double>(column) + 0.5) * cell_m; }
  double y(std::size_t row) const { return north_m - (static_cast<double>(row) + 0.5) * cell_m; }
  double at(std::size_t row, std::size_t column) const { return values[row * columns + column]; }
};

// The most cells a grid may have (8e8 bytes of doubles).
inline constexpr std::size_t kMaxGridCells = 100'000'000;

// The grid over the stations' extent. Stations whose value is NaN are left
// out of the gridding but not of the extent, so that grids of different
// values of one survey line up cell for cell. Throws std::invalid_argument on a method GDAL does not know, a cell
// or distance that is not positive and finite, no station with a value, or
// a grid of more than kMaxGridCells cells; std::runtime_error when GDAL
// fails.
Grid GridStations(std::span<const double> x_m, std::span<const double> y_m, std::span<const double> value,
                  const GridOptions& options);

}  // namespace qxem::maps
