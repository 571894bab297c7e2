/*
 * Turns scattered stations into a north-up grid with GDAL's gridding algorithms. GridStations
 * checks its input, drops stations without a value, fits the cells around the stations' extent and
 * then runs RunGdalGrid twice over the same cells. The first run interpolates with the method that
 * ParseMethod read from text; the second looks for the nearest station within the largest
 * distance, and where it finds none the interpolated value is blanked. NaN stands for "no value"
 * throughout, which is why SetNoData must run before an algorithm does.
 */
#include "qxem/maps/grid.h"

#include <cpl_conv.h>
#include <gdal_alg.h>
#include <gdalgrid.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "qxem/maps/gdal_session.h"

namespace qxem::maps {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// GDAL allocates the parsed options with its own allocator, so they must go back through CPLFree,
// not delete.
struct CplFree {
  void operator()(void* p) const { CPLFree(p); }
};
using GdalOptions = std::unique_ptr<void, CplFree>;

// Where an algorithm finds no value it writes its nodata, which GDAL's
// parser sets to 0 unless told: every algorithm's is set to NaN here.
void SetNoData(GDALGridAlgorithm algorithm, void* options) {
  // The options are an untyped block whose layout depends on the algorithm, so each case must cast
  // to the struct of its own enumerator; another struct would put the NaN at a wrong offset.
  switch (algorithm) {
    case GGA_InverseDistanceToAPower:
      static_cast<GDALGridInverseDistanceToAPowerOptions*>(options)->dfNoDataValue = kNaN;
      return;
    case GGA_InverseDistanceToAPowerNearestNeighbor:
      static_cast<GDALGridInverseDistanceToAPowerNearestNeighborOptions*>(options)->dfNoDataValue = kNaN;
      return;
    case GGA_MovingAverage:
      static_cast<GDALGridMovingAverageOptions*>(options)->dfNoDataValue = kNaN;
      return;
    case GGA_NearestNeighbor:
      static_cast<GDALGridNearestNeighborOptions*>(options)->dfNoDataValue = kNaN;
      return;
    case GGA_Linear:
      static_cast<GDALGridLinearOptions*>(options)->dfNoDataValue = kNaN;
      return;
    default:
      throw std::invalid_argument("not an interpolation");
  }
}

GdalOptions ParseMethod(const std::string& method, GDALGridAlgorithm& algorithm) {
  // The name ends at the first colon: "invdist:power=2" gives "invdist". Without a colon find
  // returns npos and substr takes the whole string.
  const std::string name = method.substr(0, method.find(':'));
  static constexpr const char* kMethods[] = {"invdist", "invdistnn", "average", "nearest", "linear"};
  if (std::find_if(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return name == m; }) ==
      std::end(kMethods)) {
    throw std::invalid_argument("\"" + name + "\" is not a gridding method (invdist, invdistnn, average, nearest, linear)");
  }
  // Refused rather than ignored, since SetNoData would overwrite the caller's setting without a
  // word.
  if (method.find("nodata") != std::string::npos) {
    throw std::invalid_argument("a cell without a value is always NaN; nodata cannot be set");
  }
  detail::GdalErrors errors;
  void* raw = nullptr;
  if (ParseAlgorithmAndOptions(method.c_str(), &algorithm, &raw) != CE_None || raw == nullptr) {
    CPLFree(raw);
    throw std::invalid_argument("\"" + method + "\": " + errors.Last("not a gridding method"));
  }
  // Takes ownership before SetNoData, which can throw, so that the options are freed then too.
  GdalOptions options(raw);
  SetNoData(algorithm, options.get());
  return options;
}

void RunGdalGrid(GDALGridAlgorithm algorithm, const void* options, std::span<const double> x,
                 std::span<const double> y, std::span<const double> z, Grid& grid, std::vector<double>& out) {
  // out may be grid.values itself, as in the first call from GridStations: of grid, only its
  // dimensions and placement are used.
  out.assign(grid.rows * grid.columns, kNaN);
  detail::GdalErrors errors;
  // The northern edge first, so that row 0 is the northern row.
  const double east = grid.west_m + static_cast<double>(grid.columns) * grid.cell_m;
  const double south = grid.north_m - static_cast<double>(grid.rows) * grid.cell_m;
  // The northern edge goes in as the lower y bound and the southern as the upper, so GDAL's step
  // in y is negative. With north_m 5600010, two rows and cells of 5 m, south is 5600000 and the
  // rows are evaluated at their centres, 5600007.5 and 5600002.5.
  const CPLErr status =
      GDALGridCreate(algorithm, options, static_cast<GUInt32>(x.size()), x.data(), y.data(), z.data(), grid.west_m,
                     east, grid.north_m, south, static_cast<GUInt32>(grid.columns), static_cast<GUInt32>(grid.rows),
                     GDT_Float64, out.data(), nullptr, nullptr);
  if (status != CE_None) errors.Throw("gridding", "GDAL failed");
}

}  // namespace

Grid GridStations(std::span<const double> x_m, std::span<const double> y_m, std::span<const double> value,
                  const GridOptions& options) {
  detail::UseGdal();
  if (x_m.size() != y_m.size() || x_m.size() != value.size()) {
    throw std::invalid_argument("x, y and values differ in length");
  }
  // The negated comparison also catches NaN, for which cell_m <= 0.0 would be false.
  if (!(options.cell_m > 0.0) || !std::isfinite(options.cell_m)) {
    throw std::invalid_argument("the cell size must be positive");
  }
  if (!(options.max_distance_m > 0.0) || !std::isfinite(options.max_distance_m)) {
    throw std::invalid_argument("the largest distance from a station must be positive");
  }
  GDALGridAlgorithm algorithm{};
  const GdalOptions method = ParseMethod(options.method, algorithm);

  std::vector<double> x, y, z;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Infinity is an error in a value, while NaN passes as "no value"; positions must be finite
    // even for a station that is then skipped.
    if (!std::isfinite(x_m[i]) || !std::isfinite(y_m[i]) || std::isinf(value[i])) {
      throw std::invalid_argument("station " + std::to_string(i) + " has a position or value that is not finite");
    }
    // Such a station still widens the grid, as the extent below is taken from x_m and y_m, but it
    // neither feeds the interpolation nor keeps cells near it from being blanked.
    if (std::isnan(value[i])) continue;
    x.push_back(x_m[i]);
    y.push_back(y_m[i]);
    z.push_back(value[i]);
  }
  // Covers empty input as well, so the minmax_element iterators below can be dereferenced.
  if (z.empty()) throw std::invalid_argument("no station has a value to grid");

  // The cells k * cell <= x < (k + 1) * cell that hold a station, and
  // every cell between them: each station lies inside a cell, the
  // western and southern edges of its cell included.
  const auto [x_lo, x_hi] = std::minmax_element(x_m.begin(), x_m.end());
  const auto [y_lo, y_hi] = std::minmax_element(y_m.begin(), y_m.end());
  const double cell = options.cell_m;
  Grid grid;
  grid.cell_m = cell;
  // Edges fall on multiples of the cell size, not on the first station: x from 12 to 27 with cells
  // of 5 gives west_m 10 and 5 - 2 + 1 = 4 columns, up to 30.
  grid.west_m = std::floor(*x_lo / cell) * cell;
  // One cell beyond the floor, because a station on an edge belongs to the cell north of it: y_hi
  // 20 with cells of 5 gives 25, not 20.
  grid.north_m = (std::floor(*y_hi / cell) + 1.0) * cell;
  const double columns = std::floor(*x_hi / cell) - std::floor(*x_lo / cell) + 1.0;
  const double rows = std::floor(*y_hi / cell) - std::floor(*y_lo / cell) + 1.0;
  // Compared as doubles, before the conversion to size_t, so that a huge extent over a tiny cell
  // cannot overflow the product and slip under the limit.
  if (columns * rows > static_cast<double>(kMaxGridCells)) {
    throw std::invalid_argument("a grid of " + std::to_string(static_cast<long long>(columns)) + " x " +
                                std::to_string(static_cast<long long>(rows)) + " cells is too large (at most " +
                                std::to_string(kMaxGridCells) + "): choose a larger cell");
  }
  grid.columns = static_cast<std::size_t>(columns);
  grid.rows = static_cast<std::size_t>(rows);

  RunGdalGrid(algorithm, method.get(), x, y, z, grid, grid.values);

  // No paint where nobody walked: a cell with no station within the
  // distance has no value. GDAL's nearest-neighbour search over an ellipse
  // of that radius tells which.
  GDALGridNearestNeighborOptions near{};
  // GDAL reads the struct's size to tell which layout the caller was compiled with.
  near.nSizeOfStructure = sizeof near;
  // Equal radii make the ellipse a circle, so the angle has no effect. Distance counts from the
  // cell's centre: a station in the corner of a 5 m cell is about 3.54 m away, so a largest
  // distance of 3 can blank even a cell that holds a station.
  near.dfRadius1 = near.dfRadius2 = options.max_distance_m;
  near.dfAngle = 0.0;
  near.dfNoDataValue = kNaN;
  std::vector<double> nearest;
  RunGdalGrid(GGA_NearestNeighbor, &near, x, y, z, grid, nearest);
  for (std::size_t k = 0; k < nearest.size(); ++k) {
    // z holds no NaN, so NaN here means that no station was found. Both runs used the same grid,
    // so k is the same cell in each; a NaN that the interpolation itself left stays as it is.
    if (std::isnan(nearest[k])) grid.values[k] = kNaN;
  }
  return grid;
}

}  // namespace qxem::maps
