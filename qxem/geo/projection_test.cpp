/*
 * Checks projected positions against PROJ's own cs2cs program, which must be on the path, and
 * checks the refusals of Create, the copies made by Clone and the choice of UTM zone. The
 * comparison sends the same points through both routes and allows a millimetre between them.
 * Copies must instead match their original exactly.
 */
#include "qxem/geo/projection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qxem::geo {
namespace {

struct Place {
  double lat, lon;
};

// PROJ's own command-line tool on the same points: "lat lon" in, for
// EPSG:4326's axis order, "x y z" out.
std::vector<std::pair<double, double>> Cs2cs(const std::vector<Place>& places, int epsg) {
  const std::string dir = ::testing::TempDir();
  // Each call overwrites the same file, so calls must follow one another.
  const std::string in = dir + "/cs2cs_in.txt";
  {
    std::FILE* f = std::fopen(in.c_str(), "w");
    for (const Place& p : places) std::fprintf(f, "%.12f %.12f\n", p.lat, p.lon);
    // Closing flushes the points to disk before the command reads them.
    std::fclose(f);
  }
  const std::string command = "cs2cs -f %.6f EPSG:4326 EPSG:" + std::to_string(epsg) + " < " + in;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // An ASSERT cannot be used in a function that returns a value, so the lines below test the pipe
  // again.
  EXPECT_NE(pipe, nullptr);
  std::vector<std::pair<double, double>> xy;
  double x = 0, y = 0, z = 0;
  while (pipe && std::fscanf(pipe, "%lf %lf %lf", &x, &y, &z) == 3) xy.emplace_back(x, y);
  if (pipe) {
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return xy;
}

TEST(Projection, AgreesWithCs2csWithinAMillimetre) {
  const std::vector<std::pair<int, std::vector<Place>>> cases = {
      {32630, {{52.40768775, -2.34455343}, {52.0, -3.0}, {55.95, -5.999}}},
      {32733, {{-33.9249, 18.4241}, {-34.5, 17.01}}},
      {27700, {{52.40768775, -2.34455343}, {51.5, -0.12}}},  // a national grid
      {32632, {{60.39, 5.32}}},  // the widened zone of southern Norway
  };
  for (const auto& [epsg, places] : cases) {
    auto projection = Projection::Create(epsg);
    ASSERT_TRUE(projection) << projection.error().message;
    const auto want = Cs2cs(places, epsg);
    // Output that is not three numbers ends the reading early; the sizes must match before want is
    // indexed.
    ASSERT_EQ(want.size(), places.size()) << epsg;
    for (std::size_t i = 0; i < places.size(); ++i) {
      auto got = projection->Forward(places[i].lat, places[i].lon);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_NEAR(got->first, want[i].first, 1e-3) << epsg << " point " << i;
      EXPECT_NEAR(got->second, want[i].second, 1e-3) << epsg << " point " << i;
    }
  }
}

TEST(Projection, RefusesWhatIsNotProjectedMetres) {
  const std::pair<int, const char*> cases[] = {
      {4326, "EPSG:4326 is not a projected coordinate reference system"},
      {2227, "EPSG:2227 is not in metres on both axes"},  // US survey feet
      {999999, "EPSG:999999 is not a coordinate reference system PROJ knows"},
  };
  // The three codes fail at three different checks in Create, and the exact message shows which
  // one refused.
  for (const auto& [epsg, message] : cases) {
    auto p = Projection::Create(epsg);
    ASSERT_FALSE(p) << epsg;
    EXPECT_EQ(p.error().message, message);
  }
}

// A copy for another thread places every point bit for bit as the
// original does, a datum shift's CRS as well, and outlives it.
TEST(Projection, ACopyGivesTheSameNumbers) {
  for (int epsg : {32630, 27700, 2157}) {
    // Held by pointer so that it can be destroyed while the copy lives on.
    auto original = std::make_unique<Projection>(std::move(*Projection::Create(epsg)));
    auto copy = original->Clone();
    ASSERT_TRUE(copy) << epsg;
    EXPECT_EQ(copy->epsg(), epsg);
    std::vector<std::pair<double, double>> expected;
    // Eleven latitudes by eleven longitudes, 121 points; the loops below repeat the same
    // additions, so k meets the points in the same order.
    for (double lat = 50.0; lat < 58.0; lat += 0.77) {
      for (double lon = -8.0; lon < 2.0; lon += 0.93) expected.push_back(*original->Forward(lat, lon));
    }
    // Gone before the copy is first used, so a copy leaning on the original's context would show
    // here.
    original.reset();
    std::size_t k = 0;
    for (double lat = 50.0; lat < 58.0; lat += 0.77) {
      for (double lon = -8.0; lon < 2.0; lon += 0.93) {
        const auto xy = *copy->Forward(lat, lon);
        // Compares bytes, which is stricter than ==: even 0.0 and -0.0 would differ.
        EXPECT_EQ(std::memcmp(&xy, &expected[k++], sizeof xy), 0) << epsg << " at " << lat << ", " << lon;
      }
    }
  }
}

TEST(UtmEpsg, ZonesAndHemispheres) {
  const std::tuple<double, double, int> cases[] = {
      {52.4, -2.3, 32630}, {-33.9, 18.4, 32734}, {0.0, 0.0, 32631}, {-0.1, -179.9, 32701},
      {60.0, 5.0, 32632},  {78.0, 15.0, 32633},  {40.0, 180.0, 32660},
  };
  // Longitude 180 comes to zone 61 and is held to 60; latitude 60, longitude 5 moves from zone 31
  // to 32; the equator counts as north.
  for (const auto& [lat, lon, epsg] : cases) EXPECT_EQ(UtmEpsg(lat, lon), epsg) << lat << "," << lon;
}

}  // namespace
}  // namespace qxem::geo
