/*
 * Checks the GeoPackage writer from outside, by running ogrinfo on a file it wrote and searching
 * the printed text, and checks that it refuses bad columns and a bad CRS. Both tests start from
 * the same three columns for three stations, and the refusals alter a copy of them or the EPSG
 * code.
 */
#include "qxem/maps/geopackage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "qxem/maps/testing.h"

namespace qxem::maps {
namespace {

using testing::RunCommand;
using testing::ScratchDir;

// Each column has at least one cell without a value, "" in text and NaN in numbers, so that both
// ways to a null are taken. The comma in "C, the last" must come through as plain text.
std::vector<Field> Columns() {
  return {Field{.name = "station", .numeric = false, .numbers = {}, .text = {"A", "", "C, the last"}},
          Field{.name = "layer1", .numeric = true, .numbers = {20.0, std::nan(""), 0.125}, .text = {}},
          Field{.name = "error", .numeric = false, .numbers = {}, .text = {"", "no readings", ""}}};
}

// ogrinfo, GDAL's own reader, names the CRS and gives every field back,
// an empty cell as a null.
TEST(GeoPackage, OgrinfoReadsTheStationsAndTheCrs) {
  ScratchDir dir;
  // The fractions .5 and .25 are exact in binary, so the coordinates print without rounding noise.
  const std::vector<double> x{500000.0, 500010.5, 500021.0}, y{5600000.0, 5600000.0, 5600004.25};
  WriteGeoPackage(x, y, Columns(), 32632, "stations", dir / "s.gpkg");
  const auto info = RunCommand(std::string(OGRINFO_PROGRAM) + " -ro -al " + (dir / "s.gpkg"));
  ASSERT_EQ(info.status, 0) << info.out;
  for (const char* expected :
       {"Layer name: stations", "Geometry: Point", "Feature Count: 3", "WGS 84 / UTM zone 32N", "ID[\"EPSG\",32632]",
        "station: String (0.0)", "layer1: Real (0.0)", "station (String) = A", "layer1 (Real) = 20", "layer1 (Real) = 0.125",
        "station (String) = C, the last", "error (String) = no readings", "layer1 (Real) = (null)",
        "POINT (500010.5 5600000.0)", "POINT (500021.0 5600004.25)"}) {
    EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;
  }
}

TEST(GeoPackage, RefusesWhatWouldLoseAColumn) {
  ScratchDir dir;
  const std::vector<double> x{1.0, 2.0, 3.0}, y{1.0, 2.0, 3.0};
  auto twice = Columns();
  // Differs from "layer1" in case alone, and has the right length, so the name is the sole reason
  // to refuse it.
  twice.push_back(Field{.name = "Layer1", .numeric = true, .numbers = {1, 2, 3}, .text = {}});
  EXPECT_THROW(WriteGeoPackage(x, y, twice, 0, "stations", dir / "a.gpkg"), std::invalid_argument);
  auto short_column = Columns();
  // Leaves two numbers for three stations. EPSG 0 here and above skips the CRS check, so that it
  // cannot be what throws.
  short_column[1].numbers.pop_back();
  EXPECT_THROW(WriteGeoPackage(x, y, short_column, 0, "stations", dir / "b.gpkg"), std::invalid_argument);
  // 4326 is geographic, in degrees, so ProjectedCrsFault turns it down although the columns are in
  // order.
  EXPECT_THROW(WriteGeoPackage(x, y, Columns(), 4326, "stations", dir / "c.gpkg"), std::invalid_argument);
}

}  // namespace
}  // namespace qxem::maps
