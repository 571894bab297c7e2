#include <gtest/gtest.h>

#include "qxem/clean/table_fixture.h"

namespace qxem::clean {
namespace {

using testing::CleanInBlocks;
using testing::Steps;

// Eleven readings 0..10 and one of 100: the 10th and 90th percentiles,
// interpolated, are 1.1 and 9.9 for the first coil; the second coil's
// percentiles are its own.
TEST(PercentileStep, EachCoilByItsOwnPercentiles) {
  std::string survey = "HCP10f6400h0,VCP10f6400h0\n";
  for (int i = 0; i <= 10; ++i) survey += std::to_string(i) + "," + std::to_string(50 + i) + "\n";
  survey += "100,\n";
  const auto c = CleanInBlocks(survey, Steps({{"percentile", "10:90", {}}}));
  ASSERT_EQ(c.error, "");
  // Ranks: h = 11 * 0.1 = 1.1 -> 1 + 0.1 (2 - 1) = 1.1; h = 9.9 -> 9 + 0.9 = 9.9.
  // The second coil (11 values 50..60): 51 and 59.
  std::string want = "HCP10f6400h0,VCP10f6400h0,line\n";
  want += ",\n";
  for (int i = 0; i <= 10; ++i) {
    const std::string a = (i >= 2 && i <= 9) ? std::to_string(i) : "";
    const std::string b = (i >= 1 && i <= 9) ? std::to_string(50 + i) : "";
    if (i == 0) want = "HCP10f6400h0,VCP10f6400h0,line\n";
    want += a + "," + b + ",1\n";
  }
  want += ",,1\n";
  EXPECT_EQ(c.text, want);
  EXPECT_EQ(c.log.front(), "--percentile 10:90|2|HCP10f6400h0|0||outside percentiles 10 to 90 (1.1 to 9.9)");
}

// The percentile sees the survey as the steps before it leave it: with the
// range first, 100 is gone before the percentiles are taken.
TEST(PercentileStep, SeesWhatTheStepsBeforeItLeave) {
  std::string survey = "HCP10f6400h0\n";
  for (int i = 0; i <= 10; ++i) survey += std::to_string(i) + "\n";
  survey += "100\n";
  const auto first = CleanInBlocks(survey, Steps({{"range", "HCP10f6400h0:0:50", {}}, {"percentile", "0:90", {}}}));
  const auto second = CleanInBlocks(survey, Steps({{"percentile", "0:90", {}}, {"range", "HCP10f6400h0:0:50", {}}}));
  // 0..10: the 90th percentile is 9; with 100 among them it is 9.9.
  EXPECT_NE(first.text.find("\n9,1\n,1\n,1\n"), std::string::npos) << first.text;
  EXPECT_NE(second.text.find("\n9,1\n,1\n,1\n"), std::string::npos) << second.text;
  EXPECT_EQ(first.log.back(), "--percentile 0:90|12|HCP10f6400h0|10||outside percentiles 0 to 90 (0 to 9)");
  EXPECT_EQ(second.log[1], "--percentile 0:90|13|HCP10f6400h0|100||outside percentiles 0 to 90 (0 to 9.9)");
}

TEST(PercentileStep, RefusesABadArgument) {
  for (const char* arg : {"90:10", "5", "-1:50", "10:101", "a:b"}) {
    const auto c = testing::Clean("HCP10f6400h0\n1\n", Steps({{"percentile", arg, {}}}));
    EXPECT_NE(c.error, "") << arg;
  }
}

}  // namespace
}  // namespace qxem::clean
