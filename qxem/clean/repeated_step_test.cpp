#include <gtest/gtest.h>

#include <cmath>

#include "qxem/clean/table_fixture.h"

namespace qxem::clean {
namespace {

using testing::CleanInBlocks;
using testing::Steps;

// The operator stood still at x = 2 for three readings: they merge into
// the first of them (its cells kept, readings averaged, the standard
// deviation of the mean); the slow steps after it, each within 0.5 m of
// the one before but not of the first, are not merged; nor is a station of
// another line at the same place.
TEST(RepeatedStep, MergesStationsWhereTheOperatorStoodStill) {
  const std::string survey =
      "x,y,line,HCP10f6400h0,HCP10f6400h0_err,note\n"
      "0,0,1,10,0.3,a\n"
      "2,0,1,12,0.3,b\n"
      "2.1,0,1,14,0.4,c\n"
      "2.0,0.2,1,16,0.3,d\n"
      "2.4,0,1,20,,e\n"
      "2.8,0,1,21,0.3,f\n"
      "2.8,0,2,30,0.3,g\n";
  const auto c = CleanInBlocks(survey, Steps({{"repeated", "0.3", {}}}));
  ASSERT_EQ(c.error, "");
  // sqrt(0.3^2 + 0.4^2 + 0.3^2) / 3
  const std::string err = ShortestText(std::sqrt(0.3 * 0.3 + 0.4 * 0.4 + 0.3 * 0.3) / 3.0);
  // Distances along the line are those of the stations as read.
  double d = std::hypot(2.0 - 0.0, 0.0) + std::hypot(2.1 - 2.0, 0.0);
  d += std::hypot(2.0 - 2.1, 0.2 - 0.0);
  d += std::hypot(2.4 - 2.0, 0.0 - 0.2);
  const std::string at_e = ShortestText(d);
  d += std::hypot(2.8 - 2.4, 0.0);
  const std::string at_f = ShortestText(d);
  EXPECT_EQ(c.text,
            "x,y,line,HCP10f6400h0,HCP10f6400h0_err,note,distance\n"
            "0,0,1,10,0.3,a,0\n"
            "2,0,1,14," + err + ",b,2\n"
            "2.4,0,1,20,,e," + at_e + "\n"
            "2.8,0,1,21,0.3,f," + at_f + "\n"
            "2.8,0,2,30,0.3,g,0\n");
  EXPECT_EQ(c.summary.steps[0].stations_dropped, 2u);
  EXPECT_EQ(c.log[0], "--repeated 0.3|4||||merged into the station of line 3 of the file, within 0.3 m of the station before it");
}

TEST(RepeatedStep, NeedsPositions) {
  EXPECT_EQ(testing::Clean("HCP10f6400h0\n1\n", Steps({{"repeated", "0.5", {}}})).error,
            "--repeated: the survey has no positions: x,y or lat,lon columns, or NMEA sentences");
  EXPECT_NE(testing::Clean("x,y,HCP10f6400h0\n0,0,1\n", Steps({{"repeated", "0", {}}})).error, "");
}

}  // namespace
}  // namespace qxem::clean
