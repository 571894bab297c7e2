/*
 * Grids one scattered field of stations with GridStations and holds the result against two
 * references: the gdal_grid program run on the same points, and distances computed here by brute
 * force. For the first, the stations go out as GeoJSON, GridStations chooses the cells, and
 * gdal_grid is then told to fill exactly those cells, so GridStations has to run first. The
 * remaining tests use a few hand-placed stations to pin down the extent, the treatment of NaN
 * values and the messages of refused input.
 */
#include "qxem/maps/grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "qxem/maps/geotiff.h"
#include "qxem/maps/testing.h"

namespace qxem::maps {
namespace {

using testing::RunCommand;
using testing::ScratchDir;

struct Stations {
  std::vector<double> x, y, value;
};

// Scattered stations over a field of 200 x 120 m, values spanning decades,
// with a gap in the middle where nobody walked.
Stations Field() {
  // The fixed seed gives every call the same stations, so a failing cell number can be found
  // again.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> ux(1000.0, 1200.0), uy(5000.0, 5120.0), ulog(0.0, 2.5);
  Stations s;
  // Counts the stations kept, not the draws, so that those rejected in the gap do not reduce the
  // 60.
  while (s.x.size() < 60) {
    const double x = ux(rng), y = uy(rng);
    if (std::hypot(x - 1100.0, y - 5060.0) < 40.0) continue;
    s.x.push_back(x);
    s.y.push_back(y);
    s.value.push_back(std::pow(10.0, ulog(rng)));
  }
  return s;
}

// The stream closes its file on return, so the points are complete on disk before gdal_grid opens
// them.
void WriteGeoJson(const Stations& s, const std::string& path) {
  std::ofstream out(path);
  out << "{\"type\":\"FeatureCollection\",\"features\":[";
  char buf[200];
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    // 17 significant digits bring a double back exactly, so both sides grid the same numbers. The
    // fixed text takes about 90 characters and each number at most 24, which fits in buf.
    std::snprintf(buf, sizeof buf,
                  "%s{\"type\":\"Feature\",\"properties\":{\"value\":%.17g},"
                  "\"geometry\":{\"type\":\"Point\",\"coordinates\":[%.17g,%.17g]}}",
                  i == 0 ? "" : ",", s.value[i], s.x[i], s.y[i]);
    out << buf;
  }
  out << "]}\n";
}

// gdal_grid's own grid of the points over the same cells, north up.
Grid GdalGrid(const std::string& points, const std::string& method, const Grid& like, const ScratchDir& dir) {
  const std::string out = dir / "gdal_grid.tif";
  // A test calls this twice with one folder; without the removal, a failed second run could leave
  // the first run's grid to be read as its own.
  std::remove(out.c_str());
  char extent[400];
  // The northern edge comes first in -tye, which makes row 0 the northern row as in Grid.
  std::snprintf(extent, sizeof extent, "-txe %.17g %.17g -tye %.17g %.17g -outsize %zu %zu", like.west_m,
                like.west_m + static_cast<double>(like.columns) * like.cell_m, like.north_m,
                like.north_m - static_cast<double>(like.rows) * like.cell_m, like.columns, like.rows);
  const auto ran = RunCommand(std::string(GDAL_GRID_PROGRAM) + " -q -ot Float64 -zfield value -a " + method + " " +
                       extent + " " + points + " " + out);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The message carries the program's output, errors included.
  EXPECT_EQ(ran.status, 0) << ran.out;
  return ReadGeoTiff(out).grid;
}

struct MethodCase {
  const char* method;
  double max_distance_m;
};

class AgainstGdalGrid : public ::testing::TestWithParam<MethodCase> {};

// The same points, options and cells give gdal_grid's numbers, and the
// cells beyond the distance from every station are those gdal_grid's
// nearest neighbour within that radius leaves empty.
TEST_P(AgainstGdalGrid, GivesItsNumbers) {
  const MethodCase c = GetParam();
  const Stations s = Field();
  ScratchDir dir;
  const std::string points = dir / "points.geojson";
  WriteGeoJson(s, points);

  GridOptions options;
  // 7 does not divide the field's bounds, so the edges have to be rounded outwards: a westernmost
  // station at 1003 puts the western edge at 1001 = 143 * 7.
  options.cell_m = 7.0;
  options.method = c.method;
  options.max_distance_m = c.max_distance_m;
  const Grid grid = GridStations(s.x, s.y, s.value, options);
  ASSERT_EQ(std::fmod(grid.west_m, 7.0), 0.0);
  ASSERT_GE(grid.north_m, *std::max_element(s.y.begin(), s.y.end()));
  ASSERT_LE(grid.west_m, *std::min_element(s.x.begin(), s.x.end()));

  // gdal_grid has no distance limit common to all the methods, so its grid is taken without one
  // and the limit is applied below from a second grid.
  const Grid theirs = GdalGrid(points, std::string(c.method) + ":nodata=nan", grid, dir);
  char radius[100];
  std::snprintf(radius, sizeof radius, "nearest:radius1=%.17g:radius2=%.17g:nodata=nan", c.max_distance_m,
                c.max_distance_m);
  const Grid reach = GdalGrid(points, radius, grid, dir);
  // The loop below uses one index for all the grids, which is only valid when their shapes agree.
  ASSERT_EQ(theirs.rows, grid.rows);
  ASSERT_EQ(theirs.columns, grid.columns);
  std::size_t valued = 0, empty = 0;
  for (std::size_t k = 0; k < grid.values.size(); ++k) {
    // A cell is expected empty for either of two reasons: no station within reach, or no value
    // from the method itself, as outside the triangulation.
    const double expected = std::isnan(reach.values[k]) ? std::nan("") : theirs.values[k];
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(grid.values[k])) << "cell " << k;
      ++empty;
    } else {
      // The tolerance is relative above 1 and absolute below it: an expected 300 allows 3e-7.
      EXPECT_NEAR(grid.values[k], expected, 1e-9 * std::max(1.0, std::fabs(expected))) << "cell " << k;
      ++valued;
    }
  }
  // A grid of nothing but NaN must not pass merely because the reference is empty too.
  EXPECT_GT(valued, grid.values.size() / 3);
  // A distance of 1e4 m exceeds the field's diagonal of about 233 m, so it need not leave any cell
  // empty.
  if (c.max_distance_m < 100.0) {
    EXPECT_GT(empty, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, AgainstGdalGrid,
                         ::testing::Values(MethodCase{"invdist", 20.0}, MethodCase{"invdist:power=3:smoothing=1", 1e4},
                                           MethodCase{"nearest", 15.0}, MethodCase{"linear", 20.0},
                                           MethodCase{"linear:radius=0", 1e4},
                                           MethodCase{"invdistnn:power=2:radius=30:max_points=8", 20.0}));

// A cell has a value exactly when a station lies within the distance of
// its centre.
TEST(GridStations, NoValueBeyondTheDistanceFromEveryStation) {
  const Stations s = Field();
  GridOptions options{.cell_m = 3.0, .method = "invdist", .max_distance_m = 12.0};
  const Grid grid = GridStations(s.x, s.y, s.value, options);
  std::size_t checked = 0;
  for (std::size_t r = 0; r < grid.rows; ++r) {
    for (std::size_t c = 0; c < grid.columns; ++c) {
      double nearest = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        // Measured from the cell's centre, over every station, with no search structure that could
        // share a mistake with the gridding.
        nearest = std::min(nearest, std::hypot(s.x[i] - grid.x(c), s.y[i] - grid.y(r)));
      }
      // Within a micrometre of the limit, rounding may decide either way, so those cells are not
      // judged.
      if (std::fabs(nearest - 12.0) < 1e-6) continue;
      EXPECT_EQ(std::isnan(grid.at(r, c)), nearest > 12.0) << r << "," << c << " at " << nearest;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000u);
}

// The stations without a value still count for the extent: x from 0 to 35 in cells of 10 needs
// four columns, though the last value is at 20.
TEST(GridStations, LeavesOutStationsWithoutAValue) {
  const std::vector<double> x{0.0, 10.0, 20.0, 35.0}, y{0.0, 0.0, 0.0, 0.0};
  const std::vector<double> v{5.0, std::nan(""), 7.0, std::nan("")};
  const Grid grid = GridStations(x, y, v, GridOptions{.cell_m = 10.0, .method = "nearest", .max_distance_m = 100.0});
  ASSERT_EQ(grid.columns, 4u);  // the last station's cell too
  ASSERT_EQ(grid.rows, 1u);
  EXPECT_EQ(grid.west_m, 0.0);
  // All stations lie on the edge y = 0, which belongs to the cell north of it, so the one row runs
  // from 0 to 10.
  EXPECT_EQ(grid.north_m, 10.0);
  EXPECT_EQ(grid.at(0, 0), 5.0);  // centre x 5: station 0 is nearest
  EXPECT_EQ(grid.at(0, 1), 7.0);  // centre x 15: station 1 would be, but has no value
  EXPECT_EQ(grid.at(0, 2), 7.0);
  // The centre is x 35, right above station 3, which has no value; station 2 is some 16 m away and
  // supplies it.
  EXPECT_EQ(grid.at(0, 3), 7.0);
}

TEST(GridStations, RefusesWhatCannotMakeAGrid) {
  const std::vector<double> x{0.0, 10.0}, y{0.0, 5.0}, v{1.0, 2.0}, none{std::nan(""), std::nan("")};
  const GridOptions good{.cell_m = 1.0, .method = "invdist", .max_distance_m = 10.0};
  struct Case {
    GridOptions options;
    std::vector<double> values;
    const char* says;
  };
  // Each case spoils one thing and names a part of the message, so that a refusal for another
  // reason fails. The cell of 1e-4 over 10 x 5 m would need about 5e9 cells, beyond kMaxGridCells.
  const Case cases[] = {
      {{.cell_m = 0.0, .method = "invdist", .max_distance_m = 10.0}, v, "cell"},
      {{.cell_m = 1.0, .method = "invdist", .max_distance_m = -1.0}, v, "distance"},
      {{.cell_m = 1.0, .method = "kriging", .max_distance_m = 10.0}, v, "\"kriging\" is not a gridding method"},
      {{.cell_m = 1.0, .method = "count", .max_distance_m = 10.0}, v, "not a gridding method"},
      {{.cell_m = 1.0, .method = "invdist:nodata=0", .max_distance_m = 10.0}, v, "always NaN"},
      {{.cell_m = 1e-4, .method = "invdist", .max_distance_m = 10.0}, v, "too large"},
      {good, none, "no station"},
  };
  for (const Case& c : cases) {
    try {
      GridStations(x, y, c.values, c.options);
      ADD_FAILURE() << c.says;
    } catch (const std::invalid_argument& e) {
      // Only std::invalid_argument is caught; an exception of another type leaves the test body
      // and fails it.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qxem::maps
