// qxem grid run as a user runs it: a file of stations in, a GeoTIFF out,
// read back with GDAL's own gdalinfo and the maps' reader.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "qxem/maps/geotiff.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

std::string Gdalinfo(const std::string& path) {
  std::string out;
  FILE* p = ::popen((std::string(GDALINFO_PROGRAM) + " " + path + " 2>&1").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Two-layer models on a 3 x 2 grid of stations 10 m apart, at the centres
// of 10-m cells: the interface
// at 2 m in the western column and at C, and at 6 m elsewhere; the last station has
// no model, as an inversion's error row.
const char kResult[] =
    "# crs=EPSG:32633\n"
    "station,x,y,layer1,layer2,depth1,doi,chi2,error\n"
    "A,400005,6000005,10,50,2,8,0.5,\n"
    "B,400015,6000005,10,50,6,8,1.5,\n"
    "C,400025,6000005,10,50,2,3,2.5,\n"
    "D,400005,6000015,10,50,2,8,0.25,\n"
    "E,400015,6000015,10,50,6,8,1,\n"
    "F,400025,6000015,,,,,,no readings\n";

// Each cell takes its nearest station's value; F's cell, farther than the
// distance from every other station, has none.
TEST(GridCommand, ConductivityAtADepthFromEachStationsModel) {
  TempDir dir;
  dir.Write("result.csv", kResult);
  const Outcome o = RunQxem({"grid", dir.Path("result.csv"), "--value", "cond@4", "--cell", "10", "--method",
                             "nearest", "--max-distance", "8", "-o", dir.Path("c4.tif")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  const maps::Raster r = maps::ReadGeoTiff(dir.Path("c4.tif"));
  EXPECT_EQ(r.epsg, 32633);
  EXPECT_EQ(r.description, "cond@4");
  EXPECT_EQ(r.unit, "mS/m");
  // 10-m cells with their edges on multiples of 10 m, each station at the
  // centre of its own.
  ASSERT_EQ(r.grid.columns, 3u);
  ASSERT_EQ(r.grid.rows, 2u);
  EXPECT_EQ(r.grid.west_m, 400000.0);
  EXPECT_EQ(r.grid.north_m, 6000020.0);
  const double nan = std::nan("");
  const std::vector<double> expected{50, 10, nan, 50, 10, 50};  // north row first: D E F, A B C
  for (std::size_t k = 0; k < 6; ++k) {
    if (std::isnan(expected[k])) {
      EXPECT_TRUE(std::isnan(r.grid.values[k])) << k;
    } else {
      EXPECT_EQ(r.grid.values[k], expected[k]) << k;
    }
  }
  const std::string info = Gdalinfo(dir.Path("c4.tif"));
  EXPECT_NE(info.find("WGS 84 / UTM zone 33N"), std::string::npos) << info;
  EXPECT_NE(info.find("ID[\"EPSG\",32633]"), std::string::npos) << info;
}

// A finer grid checks the values: 1-m cells, nearest station, each station
// at the south-western corner of its cell.
TEST(GridCommand, TheValuesAreTheStationsOwn) {
  TempDir dir;
  dir.Write("result.csv", kResult);
  struct Case {
    const char* value;
    std::vector<double> a_to_f;  // the value at each station; NaN: none
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"cond@4", {50, 10, 50, 50, 10, nan}},
      {"cond@0", {10, 10, 10, 10, 10, nan}},
      {"cond@6", {50, 50, 50, 50, 50, nan}},  // on the interface: the layer below
      {"chi2", {0.5, 1.5, 2.5, 0.25, 1, nan}},
      {"depth1", {2, 6, 2, 2, 6, nan}},
  };
  const double xs[] = {400005, 400015, 400025, 400005, 400015, 400025};
  const double ys[] = {6000005, 6000005, 6000005, 6000015, 6000015, 6000015};
  for (const Case& c : cases) {
    const Outcome o = RunQxem({"grid", dir.Path("result.csv"), "--value", c.value, "--cell", "1", "--method",
                               "nearest", "--max-distance", "0.8", "-o", dir.Path("g.tif")});
    ASSERT_EQ(o.status, 0) << o.err;
    const maps::Raster r = maps::ReadGeoTiff(dir.Path("g.tif"));
    for (int s = 0; s < 6; ++s) {
      // The cell whose south-west corner is the station.
      const auto col = static_cast<std::size_t>(std::llround(xs[s] - r.grid.west_m));
      const auto row = static_cast<std::size_t>(std::llround(r.grid.north_m - ys[s])) - 1;
      const double got = r.grid.at(row, col);
      if (std::isnan(c.a_to_f[s])) {
        EXPECT_TRUE(std::isnan(got)) << c.value << " station " << s;
      } else {
        EXPECT_EQ(got, c.a_to_f[s]) << c.value << " station " << s;
      }
    }
    // Between the stations nobody walked.
    EXPECT_TRUE(std::isnan(r.grid.at(4, 4))) << c.value;
  }
}

TEST(GridCommand, WithinDoiLeavesOutStationsThatSeeLess) {
  TempDir dir;
  dir.Write("result.csv", kResult);
  for (const bool within : {false, true}) {
    std::vector<std::string> args{"grid", dir.Path("result.csv"), "--value", "cond@4", "--cell", "10", "--method",
                                  "nearest", "--max-distance", "100", "-o", dir.Path("g.tif")};
    if (within) args.push_back("--within-doi");
    const Outcome o = RunQxem(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const maps::Raster r = maps::ReadGeoTiff(dir.Path("g.tif"));
    // C (doi 3 m) sees 50 mS/m at 4 m; left out, its cell takes B's 10.
    EXPECT_EQ(r.grid.at(1, 2), within ? 10.0 : 50.0);
  }
}

// A spreadsheet's export: byte-order mark, CR LF, semicolons and decimal
// commas, a quoted name holding the delimiter.
TEST(GridCommand, ReadsTheSurveyDialects) {
  TempDir dir;
  dir.Write("semi.csv",
            "\xEF\xBB\xBF# crs=EPSG:25832\r\nStation;X;Y;layer1;layer2;depth1\r\n"
            "\"A;1\";500000,5;5600000;12,5;40;2,5\r\nB;500010;5600000;13;41;3\r\n");
  const Outcome o = RunQxem({"grid", dir.Path("semi.csv"), "--value", "cond@2", "--cell", "5", "--method",
                             "nearest", "-o", dir.Path("g.tif")});
  ASSERT_EQ(o.status, 0) << o.err;
  const maps::Raster r = maps::ReadGeoTiff(dir.Path("g.tif"));
  EXPECT_EQ(r.epsg, 25832);
  ASSERT_EQ(r.grid.columns, 3u);
  EXPECT_EQ(r.grid.west_m, 500000.0);
  EXPECT_EQ(r.grid.at(0, 0), 12.5);
  EXPECT_EQ(r.grid.at(0, 2), 13.0);
}

// The CRS rule: the file's, or --crs where it records none; the two must
// agree; with neither, an error unless --crs none asks for a raster in
// local metres.
TEST(GridCommand, TheCrsRule) {
  TempDir dir;
  const std::string body = "x,y,v\n0,0,1\n10,0,2\n";
  dir.Write("with.csv", "# crs=EPSG:32633\n" + body);
  dir.Write("without.csv", body);
  struct Case {
    const char* file;
    std::vector<std::string> crs;
    int status;
    int epsg;
    const char* says;
  };
  const Case cases[] = {
      {"with.csv", {}, 0, 32633, ""},
      {"with.csv", {"--crs", "EPSG:32633"}, 0, 32633, ""},
      {"with.csv", {"--crs", "EPSG:32632"}, 2, 0, "--crs EPSG:32632 contradicts the CRS"},
      {"with.csv", {"--crs", "none"}, 2, 0, "contradicts"},
      {"without.csv", {"--crs", "epsg:25832"}, 0, 25832, ""},
      {"without.csv", {"--crs", "none"}, 0, 0, ""},
      {"without.csv", {}, 2, 0, "records no CRS (a line \"# crs=EPSG:NNNN\" before its header): give --crs"},
      {"without.csv", {"--crs", "EPSG:4326"}, 2, 0, "is not a projected CRS"},
      {"without.csv", {"--crs", "32633"}, 2, 0, "is not EPSG:NNNN or none"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"grid", dir.Path(c.file), "--value", "v", "--cell", "5", "-o", dir.Path("g.tif")};
    args.insert(args.end(), c.crs.begin(), c.crs.end());
    ::unlink(dir.Path("g.tif").c_str());
    const Outcome o = RunQxem(args);
    EXPECT_EQ(o.status, c.status) << c.file << " " << o.err;
    if (c.status == 0) {
      EXPECT_EQ(maps::ReadGeoTiff(dir.Path("g.tif")).epsg, c.epsg) << c.file;
    } else {
      EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
      EXPECT_NE(::access(dir.Path("g.tif").c_str(), F_OK), 0) << "an output after a failure";
    }
  }
}

// A bad file or option: one line, status 2, and nothing written.
TEST(GridCommand, MistakesMeetAClearMessageAndLeaveNothing) {
  TempDir dir;
  dir.Write("r.csv", "\xEF\xBB\xBF# crs=EPSG:32633\r\nx,y,v,name\r\n0,0,1,a\r\n10,0,abc,b\r\n");
  dir.Write("nopos.csv", "# crs=EPSG:32633\nx,y,v\n0,0,1\n,5,2\n");
  dir.Write("geo.csv", "lat,lon,v\n50,8,1\n");
  dir.Write("empty.csv", "# crs=EPSG:32633\nx,y,v\n0,0,\n");
  dir.Write("ok.csv", "# crs=EPSG:32633\nx,y,v\n0,0,1\n10,0,2\n0,10,3\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string out = dir.Path("g.tif");
  const Case cases[] = {
      {{"grid", dir.Path("r.csv"), "--value", "v", "--cell", "5", "-o", out}, 2, "r.csv:4: v: \"abc\" is not a number"},
      {{"grid", dir.Path("r.csv"), "--value", "name", "--cell", "5", "-o", out}, 2, "r.csv:3: name: \"a\" is not a number"},
      {{"grid", dir.Path("r.csv"), "--value", "cond@1", "--cell", "5", "-o", out}, 2, "has no model: missing column layer1"},
      {{"grid", dir.Path("r.csv"), "--value", "w", "--cell", "5", "-o", out}, 2, "--value w: no such column"},
      {{"grid", dir.Path("r.csv"), "--value", "v", "--cell", "-5", "-o", out}, 2, "--cell"},
      {{"grid", dir.Path("r.csv"), "--value", "v", "--cell", "5", "--max-distance", "x", "-o", out}, 2, "--max-distance"},
      {{"grid", dir.Path("ok.csv"), "--value", "v", "--cell", "5", "--method", "linear:nodata=0", "-o", out}, 2, "always NaN"},
      {{"grid", dir.Path("nopos.csv"), "--value", "v", "--cell", "5", "-o", out}, 2, "nopos.csv:4: x: no position"},
      {{"grid", dir.Path("geo.csv"), "--value", "v", "--cell", "5", "-o", out}, 2, "lat and lon must be projected first"},
      {{"grid", dir.Path("empty.csv"), "--value", "v", "--cell", "5", "-o", out}, 2, "no station has a value"},
      {{"grid", dir.Path("r.csv"), "--value", "v", "--cell", "5", "-o", "-"}, 2, "needs a file name"},
      {{"grid", dir.Path("r.csv"), "--value", "v", "--cell", "5", "-o", dir.path()}, 1, "Is a directory"},
      {{"grid", dir.Path("missing.csv"), "--value", "v", "--cell", "5", "-o", out}, 1, "missing.csv"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunQxem(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.out, "");
    const auto left = dir.Entries();
    EXPECT_EQ(left.size(), 5u) << "left behind: " << left.back();
  }
}

// Interrupted while it waits for its input, its output open, the command
// leaves nothing behind and dies of the signal.
TEST(GridCommand, AnInterruptLeavesNothing) {
  TempDir dir;
  for (const int sig : {SIGINT, SIGTERM}) {
    const auto [pid, input] =
        StartQxem({"grid", "-", "--value", "v", "--cell", "1", "--crs", "none", "-o", dir.Path("g.tif")});
    // The output is an unnamed file once it is open; then the signal.
    int status = 0;
    bool ended = false;
    while (!HoldsUnnamedFileIn(pid, dir.path()) && !ended) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::yield();
    }
    ASSERT_FALSE(ended) << "the command ended before opening its output: " << status;
    ::kill(pid, sig);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(input);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(dir.Entries().empty()) << dir.Entries().front();
  }
}

}  // namespace
}  // namespace qxem::e2e
