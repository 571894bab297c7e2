/*
 * Runs the crop step on one small survey and compares the resulting table, the log and the error
 * text. The rectangle and the L-shaped polygon share the same outer square, so their results
 * differ only by the station in the notch. The last test covers requests that must fail before any
 * station is cropped.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qxem/clean/table_fixture.h"

namespace qxem::clean {
namespace {

using testing::CleanInBlocks;
using testing::Steps;

const std::string kSurvey =
    "x,y,line,distance,HCP10f6400h0\n"
    "1,1,1,0,10\n"   // inside both
    "10,1,1,9,11\n"  // on the edge of both
    "7,9,1,18,12\n"  // inside the rectangle, in the L's notch
    "20,20,1,35,13\n"  // outside both
    ",,1,,14\n"      // no position
    "1,9,1,60,15\n";  // inside both

TEST(CropStep, Rectangle) {
  // The corners run from high to low, which must give the same area as 0,0,10,10.
  const auto c = CleanInBlocks(kSurvey, Steps({{"crop", "10,10,0,0", {}}}));
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.text, "x,y,line,distance,HCP10f6400h0\n1,1,1,0,10\n10,1,1,9,11\n7,9,1,18,12\n1,9,1,60,15\n");
  // The reason quotes the argument as typed, not the sorted corners.
  EXPECT_EQ(c.log, (std::vector<std::string>{"--crop 10,10,0,0|5||||outside 10,10,0,0",
                                             "--crop 10,10,0,0|6||||no position"}));
}

TEST(CropStep, Polygon) {
  // An L: the square 0..10 without its upper right quarter, either way round.
  StepRequest request{"crop", "l.csv", {{0, 0}, {10, 0}, {10, 5}, {5, 5}, {5, 10}, {0, 10}}};
  const auto c = CleanInBlocks(kSurvey, Steps({request}));
  ASSERT_EQ(c.error, "");
  // 7,9 is gone here, though the rectangle keeps it: both coordinates are above 5, in the missing
  // quarter.
  EXPECT_EQ(c.text, "x,y,line,distance,HCP10f6400h0\n1,1,1,0,10\n10,1,1,9,11\n1,9,1,60,15\n");
  StepRequest reversed{"crop", "l.csv", {{0, 10}, {5, 10}, {5, 5}, {10, 5}, {10, 0}, {0, 0}}};
  EXPECT_EQ(CleanInBlocks(kSurvey, Steps({reversed})).text, c.text);
  // A bow tie crosses itself.
  StepRequest bow{"crop", "bow.csv", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}};
  // Only the start of the message is fixed, as the rest is Boost's own explanation.
  EXPECT_NE(testing::Clean(kSurvey, Steps({bow})).error.find("is not valid"), std::string::npos);
}

TEST(CropStep, RefusesBadRectanglesAndSurveysWithoutPositions) {
  // Fields are parsed before they are counted, and the area is tested last, so each argument
  // reaches just the check its message belongs to.
  const std::pair<const char*, const char*> cases[] = {
      {"0,0,1", "--crop: \"0,0,1\" is not x0,y0,x1,y1 (four numbers)"},
      {"0,0,1,1,1", "--crop: \"0,0,1,1,1\" is not x0,y0,x1,y1 (four numbers)"},
      {"0,0,a,1", "--crop: \"0,0,a,1\" is not x0,y0,x1,y1 (metres) nor a polygon file"},
      {"nan,0,1,1", "--crop: \"nan,0,1,1\" is not x0,y0,x1,y1 (metres) nor a polygon file"},
      {"0,0,0,5", "--crop: the rectangle 0,0,0,5 has no area"},
      {"3,4,9,4", "--crop: the rectangle 3,4,9,4 has no area"},
  };
  for (const auto& [arg, message] : cases) EXPECT_EQ(testing::Clean(kSurvey, Steps({{"crop", arg, {}}})).error, message);
  // The rectangle is a good one, so only the lack of positions can cause the error.
  EXPECT_EQ(testing::Clean("HCP10f6400h0\n1\n", Steps({{"crop", "0,0,1,1", {}}})).error,
            "--crop: the survey has no positions: x,y or lat,lon columns, or NMEA sentences");
}

}  // namespace
}  // namespace qxem::clean
