/*
 * Checks the range step through the whole cleaning, from survey text to table, log and summary.
 * The tests cover which cells are emptied and what is recorded of them, a run without a log, and
 * the arguments that are refused with their exact messages.
 */
#include <gtest/gtest.h>

#include "qxem/clean/table_fixture.h"

namespace qxem::clean {
namespace {

using testing::CleanInBlocks;
using testing::Steps;
using testing::TextSink;
using testing::TextSource;

// The third reading is out of range: it and its standard deviation are
// left out (empty cells); the other coil and the other cells are kept as
// written, "20.50" included.
TEST(RangeStep, LeavesOutReadingsOutsideTheRange) {
  // -1 lies below the range and 500 above it, while 100 is exactly MAX and stays. The nan of the
  // other coil comes out as an empty cell without a log entry, as it is no reading to leave out.
  const std::string survey =
      "HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0,note\n"
      "20.50,0.5,15,a\n"
      "-1,0.5,16,b\n"
      "500,0.5,17,c\n"
      "100,,nan,d\n";
  const auto c = CleanInBlocks(survey, Steps({{"range", "HCP10f6400h0:0:100", {}}}));
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.text,
            "HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0,note,line\n"
            "20.50,0.5,15,a,1\n"
            ",,16,b,1\n"
            ",,17,c,1\n"
            "100,,,d,1\n");
  // Each reading left out gives two entries, its own and that of its standard deviation, under the
  // same line and reason. The summary below still counts 2 readings, not 4.
  EXPECT_EQ(c.log, (std::vector<std::string>{
                       "--range HCP10f6400h0:0:100|3|HCP10f6400h0|-1||outside 0 to 100",
                       "--range HCP10f6400h0:0:100|3|HCP10f6400h0_err|0.5||outside 0 to 100",
                       "--range HCP10f6400h0:0:100|4|HCP10f6400h0|500||outside 0 to 100",
                       "--range HCP10f6400h0:0:100|4|HCP10f6400h0_err|0.5||outside 0 to 100",
                   }));
  ASSERT_EQ(c.summary.steps.size(), 1u);
  EXPECT_EQ(Describe(c.summary.steps[0]),
            "--range HCP10f6400h0:0:100: 2 readings left out and 0 changed, at 2 stations; 0 stations dropped");
}

TEST(RangeStep, ReportsWithoutALogToo) {
  TextSink sink;
  TextSource source("HCP10f6400h0\n1\n200\n");
  // The null pointer stands for no log: the counts in the summary must not depend on one being
  // written.
  auto s = CleanSurvey(source, Steps({{"range", "HCP10f6400h0:0:100", {}}}), sink, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->steps[0].readings_left_out, 1u);
  EXPECT_EQ(s->stations_read, 2u);
}

TEST(RangeStep, RefusesABadArgument) {
  // The cases follow the order of the checks: the shape of the argument, the numbers, their order,
  // and last whether the survey has the column.
  const std::pair<const char*, const char*> cases[] = {
      {"HCP10f6400h0:0", "--range: \"HCP10f6400h0:0\" is not COIL:MIN:MAX"},
      {":0:1", "--range: \":0:1\" is not COIL:MIN:MAX"},
      {"HCP10f6400h0:nan:1", "--range: \"HCP10f6400h0:nan:1\": MIN and MAX must be numbers"},
      {"HCP10f6400h0::1", "--range: \"HCP10f6400h0::1\": MIN and MAX must be numbers"},
      {"HCP10f6400h0:a:1", "--range: \"HCP10f6400h0:a:1\": MIN and MAX must be numbers"},
      {"HCP10f6400h0:5:1", "--range: HCP10f6400h0:5:1: MIN is above MAX"},
      {"VCP20f1600h0:0:1", "--range: the survey has no column VCP20f1600h0"},
  };
  for (const auto& [arg, message] : cases) {
    const auto c = testing::Clean("HCP10f6400h0\n1\n", Steps({{"range", arg, {}}}));
    EXPECT_EQ(c.error, message);
  }
}

}  // namespace
}  // namespace qxem::clean
