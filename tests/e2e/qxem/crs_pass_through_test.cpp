// A survey's "# crs=EPSG:NNNN" line goes with its x,y through qxem forward
// and qxem invert, so that the maps of an inversion's result are placed
// without --crs; JSON Lines, which has no comment lines, carries none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxem/maps/geotiff.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Two-layer models on a 2 x 2 grid of stations 10 m apart.
const char kModels[] =
    "x,y,layer1,layer2,depth1\n"
    "400005,6000005,20,80,3\n"
    "400015,6000005,25,70,4\n"
    "400005,6000015,30,60,5\n"
    "400015,6000015,35,50,2\n";

TEST(CrsPassThrough, ForwardAndInvertWriteTheSurveysCrsLineFirst) {
  TempDir dir;
  // Any letter case and blanks in the line; a comment of other content is
  // not a CRS and is not passed on.
  dir.Write("crs.csv", std::string("# north field\n#  crs = epsg:32633 \n") + kModels);
  dir.Write("plain.csv", std::string("# north field\n") + kModels);
  struct Case {
    const char* file;
    std::vector<std::string> options;
    const char* first_line;  // of the output
  };
  const Case cases[] = {
      {"crs.csv", {}, "# crs=EPSG:32633\n"},
      {"crs.csv", {"--format", "jsonl"}, "{"},
      {"plain.csv", {}, "x,y,"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"forward", dir.Path(c.file)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome f = RunQxem(args);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out.substr(0, std::string(c.first_line).size()), c.first_line) << c.file;
    EXPECT_EQ(f.out.find("north field"), std::string::npos);
    // The readings written, inverted: by station and, coupled, as a field.
    dir.Write("readings", f.out);
    for (const std::vector<std::string>& how : {std::vector<std::string>{}, {"--lateral", "1"}}) {
      std::vector<std::string> invert{"invert", dir.Path("readings"), "--format", "csv"};
      invert.insert(invert.end(), how.begin(), how.end());
      const Outcome i = RunQxem(invert);
      ASSERT_EQ(i.status, 0) << i.err;
      const bool crs = c.first_line[0] == '#';
      EXPECT_EQ(i.out.find("# crs"), crs ? 0 : std::string::npos) << c.file;
      EXPECT_EQ(i.out.find("x,y,layer1,"), crs ? std::string("# crs=EPSG:32633\n").size() : 0) << c.file;
    }
  }
}

// The chain a user runs: readings with a CRS, inverted, gridded with no
// --crs, and the raster is placed in the survey's CRS.
TEST(CrsPassThrough, AnInversionsResultIsGriddedInTheSurveysCrs) {
  TempDir dir;
  dir.Write("models.csv", std::string("# crs=EPSG:32633\n") + kModels);
  const Outcome f = RunQxem({"forward", dir.Path("models.csv"), "-o", dir.Path("readings.csv")});
  ASSERT_EQ(f.status, 0) << f.err;
  const Outcome i = RunQxem({"invert", dir.Path("readings.csv"), "-o", dir.Path("result.csv")});
  ASSERT_EQ(i.status, 0) << i.err;
  const Outcome g = RunQxem({"grid", dir.Path("result.csv"), "--value", "depth1", "--cell", "10", "-o",
                             dir.Path("depth1.tif")});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(maps::ReadGeoTiff(dir.Path("depth1.tif")).epsg, 32633);
}

}  // namespace
}  // namespace qxem::e2e
