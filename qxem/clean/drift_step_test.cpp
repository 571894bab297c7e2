/*
 * Checks the drift step from end to end: a small survey given as text goes through the cleaning
 * with that step alone, and the resulting table, summary, log or error text is compared exactly.
 * The first two tests cover the interpolation of the base readings and the ways a time may be
 * written. The last one covers the surveys the step turns down, each with its full message.
 */
#include <gtest/gtest.h>

#include "qxem/clean/table_fixture.h"

namespace qxem::clean {
namespace {

using testing::CleanInBlocks;
using testing::Steps;

// The base reads 10 at 13:00, 12 at 13:10 and 11 at 13:20 (and its
// quadrature 1, 1.5, 1.5): a station at 13:05 reads 1 too high, one at
// 13:15 1.5, one before the first base reading nothing, one after the last
// 1. The base rows are dropped.
TEST(DriftStep, OffsetsInterpolatedInTimeAndTakenOff) {
  // The err column is the same in every row, and comes back unchanged: drift shifts the reading
  // and its quadrature, not their standard deviation.
  const std::string survey =
      "time,base,HCP10f6400h0,HCP10f6400h0_quad,HCP10f6400h0_err\n"
      "12:59:00,0,30,3,0.5\n"
      "13:00:00,1,10,1,0.5\n"
      "13:05:00,0,30,3,0.5\n"
      "13:10:00.0,1,12,1.5,0.5\n"
      "13:15:00,0,30,3,0.5\n"
      "13:20:00,1,11,1.5,0.5\n"
      "13:25:00,0,30,3,0.5\n";
  const auto c = CleanInBlocks(survey, Steps({{"drift", "", {}}}));
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.text,
            "time,base,HCP10f6400h0,HCP10f6400h0_quad,HCP10f6400h0_err,line\n"
            "12:59:00,0,30,3,0.5,1\n"
            "13:05:00,0,29,2.75,0.5,1\n"
            "13:15:00,0,28.5,2.5,0.5,1\n"
            "13:25:00,0,29,2.5,0.5,1\n");
  EXPECT_EQ(c.summary.steps[0].stations_dropped, 3u);
  EXPECT_EQ(c.log[0], "--drift|3||||a base-station reading");
}

TEST(DriftStep, SecondsAndIsoTimes) {
  // Each string holds first base, second base and station. 15:10+02:00 is 13:10Z, so in both sets
  // the station lies halfway: the base reads 11 there against 10 at first, and 30 becomes 29.
  for (const char* times : {"0|600|300", "2026-05-04T13:00:00Z|2026-05-04T15:10:00+02:00|2026-05-04 13:05:00Z"}) {
    std::string t(times);
    const std::string a = t.substr(0, t.find('|'));
    t = t.substr(t.find('|') + 1);
    const std::string b = t.substr(0, t.find('|'));
    const std::string s = t.substr(t.find('|') + 1);
    // The station's row comes after both base rows though its time lies between them, so the
    // result must follow the times and not the order of rows.
    const auto c = CleanInBlocks("time,base,HCP10f6400h0\n" + a + ",1,10\n" + b + ",1,12\n" + s + ",0,30\n",
                                 Steps({{"drift", "", {}}}));
    ASSERT_EQ(c.error, "") << times;
    EXPECT_EQ(c.text, "time,base,HCP10f6400h0,line\n" + s + ",0,29,1\n") << times;
  }
}

TEST(DriftStep, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"base,HCP10f6400h0\n1,10\n", "--drift: the survey needs a base column (1 at the base-station readings) and a time column"},
      {"time,base,HCP10f6400h0\n,1,10\n", "survey.csv:2: a base-station reading without a time"},
      {"time,base,HCP10f6400h0\n0,1,10\n5,0,11\n,0,12\n", "survey.csv:4: no time, where the drift needs the time of every station"},
      {"time,base,HCP10f6400h0\n0,1,10\n13:00:00,0,11\n",
       "survey.csv:3: time: \"13:00:00\" is written in another form than the times before it"},
      {"time,base,HCP10f6400h0\n0,2,10\n", "survey.csv:2: base: \"2\" is not 1 (a base-station reading) or 0"},
      {"time,base,HCP10f6400h0\n23:50:00,1,10\n23:55:00,0,11\n00:05:00,1,12\n",
       "survey.csv:4: time: \"00:05:00\" is after midnight: write the times with their dates (ISO 8601) or as seconds"},
      {"time,base,HCP10f6400h0,VCP10f6400h0\n0,1,10,\n1,0,11,12\n",
       "survey.csv:3: VCP10f6400h0: no base-station reading of this coil to take its drift from"},
  };
  for (const auto& [survey, message] : cases) {
    EXPECT_EQ(testing::Clean(survey, Steps({{"drift", "", {}}})).error, message) << survey;
  }
}

}  // namespace
}  // namespace qxem::clean
