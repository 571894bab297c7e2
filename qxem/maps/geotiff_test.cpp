/*
 * Checks GeoTIFF files both by reading them back with ReadGeoTiff and by searching what gdalinfo
 * prints, so that an error made alike in writing and reading would still show. The other tests
 * cover a grid without a CRS, codes that must be refused and a path that cannot be created. They
 * share one small raster that varies in its EPSG code alone.
 */
#include "qxem/maps/geotiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "qxem/maps/testing.h"

namespace qxem::maps {
namespace {

using testing::RunCommand;
using testing::ScratchDir;

Raster Small(int epsg) {
  Raster r;
  // Three columns by two rows, unequal so that swapped dimensions would be noticed. 0.1 and 1e-3
  // have no exact binary form, so a detour through 32-bit floats would change them and fail the
  // exact comparison.
  r.grid = Grid{.columns = 3, .rows = 2, .west_m = 500000.0, .north_m = 5600010.0, .cell_m = 5.0,
                .values = {1.5, std::nan(""), 3.25, 0.1, 1e-3, 1234.5}};
  r.epsg = epsg;
  r.description = "cond@1.5";
  r.unit = "mS/m";
  return r;
}

TEST(GeoTiff, ReadsBackWhatItWrote) {
  ScratchDir dir;
  const Raster r = Small(32632);
  WriteGeoTiff(r, dir / "a.tif");
  const Raster back = ReadGeoTiff(dir / "a.tif");
  EXPECT_EQ(back.epsg, 32632);
  EXPECT_EQ(back.description, "cond@1.5");
  EXPECT_EQ(back.unit, "mS/m");
  EXPECT_EQ(back.grid.columns, 3u);
  EXPECT_EQ(back.grid.rows, 2u);
  EXPECT_EQ(back.grid.west_m, 500000.0);
  EXPECT_EQ(back.grid.north_m, 5600010.0);
  EXPECT_EQ(back.grid.cell_m, 5.0);
  ASSERT_EQ(back.grid.values.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    // NaN is unequal to itself, so EXPECT_EQ would fail on a cell that was read back correctly.
    if (std::isnan(r.grid.values[k])) {
      EXPECT_TRUE(std::isnan(back.grid.values[k]));
    } else {
      EXPECT_EQ(back.grid.values[k], r.grid.values[k]);
    }
  }
}

// gdalinfo, GDAL's own reader, names the CRS, the corner, the cell and the
// NaN nodata.
TEST(GeoTiff, GdalinfoNamesTheCrs) {
  ScratchDir dir;
  WriteGeoTiff(Small(32632), dir / "a.tif");
  const auto info = RunCommand(std::string(GDALINFO_PROGRAM) + " " + (dir / "a.tif"));
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("WGS 84 / UTM zone 32N"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("ID[\"EPSG\",32632]"), std::string::npos) << info.out;
  // The origin is the outer corner of the north-western cell, not its centre.
  EXPECT_NE(info.out.find("Origin = (500000.000000000000000,5600010.000000000000000)"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Pixel Size = (5.000000000000000,-5.000000000000000)"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("NoData Value=nan"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Type=Float64"), std::string::npos) << info.out;
}

TEST(GeoTiff, WithoutCrsGdalinfoShowsNone) {
  ScratchDir dir;
  WriteGeoTiff(Small(0), dir / "a.tif");
  const auto info = RunCommand(std::string(GDALINFO_PROGRAM) + " " + (dir / "a.tif"));
  ASSERT_EQ(info.status, 0) << info.out;
  // With epsg 0 the writer sets no CRS, so gdalinfo leaves out the whole section; ReadGeoTiff then
  // keeps the default 0.
  EXPECT_EQ(info.out.find("Coordinate System is:"), std::string::npos) << info.out;
  EXPECT_EQ(ReadGeoTiff(dir / "a.tif").epsg, 0);
}

TEST(GeoTiff, RefusesACrsNotProjectedInMetres) {
  ScratchDir dir;
  // One code for each refusal of ProjectedCrsFault: 4326 is in degrees, 2249 is projected but in
  // US survey feet, and 999999 is unknown to PROJ.
  for (int epsg : {4326, 2249, 999999}) {
    EXPECT_THROW(WriteGeoTiff(Small(epsg), dir / "a.tif"), std::invalid_argument) << epsg;
  }
}

TEST(GeoTiff, AFolderThatIsNotThereIsAnError) {
  // Caught by hand rather than with EXPECT_THROW in order to look at the message, which must start
  // its reason after the path. An std::invalid_argument is not a runtime_error and would escape
  // this catch, failing the test.
  try {
    WriteGeoTiff(Small(0), "/nonexistent-folder/a.tif");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/a.tif: "), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qxem::maps
