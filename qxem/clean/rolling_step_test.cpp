#include <gtest/gtest.h>

#include "qxem/clean/table_fixture.h"

namespace qxem::clean {
namespace {

using testing::CleanInBlocks;
using testing::Steps;

// Two lines, labelled: the median of 3 never reaches across them; at a
// line's ends the window has the stations there are; a spike is taken
// out; a missing reading stays missing and is not counted in its
// neighbours' windows.
TEST(RollingStep, MedianAlongEachLine) {
  const std::string survey =
      "line,HCP10f6400h0\n"
      "A,10\n"
      "A,11\n"
      "A,90\n"
      "A,12\n"
      "A,\n"
      "A,13\n"
      "B,50\n"
      "B,52\n"
      "B,51\n";
  const auto c = CleanInBlocks(survey, Steps({{"rolling", "3", {}}}));
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.text,
            "line,HCP10f6400h0\n"
            "A,10.5\n"  // 10, 11
            "A,11\n"    // 10, 11, 90
            "A,12\n"    // 11, 90, 12
            "A,51\n"    // 90, 12 (the next is missing)
            "A,\n"
            "A,13\n"    // 13 alone (its neighbour is missing)
            "B,51\n"    // 50, 52
            "B,51\n"    // 50, 52, 51
            "B,51.5\n");  // 52, 51
}

TEST(RollingStep, WiderWindow) {
  std::string survey = "HCP10f6400h0\n";
  for (int v : {1, 9, 2, 8, 3, 7, 4}) survey += std::to_string(v) + "\n";
  const auto c = CleanInBlocks(survey, Steps({{"rolling", "5", {}}}));
  // Windows: {1,9,2} {1,9,2,8} {1,9,2,8,3} {9,2,8,3,7} {2,8,3,7,4} {8,3,7,4} {3,7,4}
  EXPECT_EQ(c.text, "HCP10f6400h0,line\n2,1\n5,1\n3,1\n7,1\n4,1\n5.5,1\n4,1\n");
}

// Zeros of both signs are equal, so a median of them is written as the
// window's order gives it, the same however the windows are taken.
TEST(RollingStep, ZerosOfBothSigns) {
  const std::string survey = "HCP10f6400h0\n0\n-0\n0\n-0\n-0\n0\n5\n-0\n";
  EXPECT_EQ(CleanInBlocks(survey, Steps({{"rolling", "3", {}}})).text,
            "HCP10f6400h0,line\n0,1\n-0,1\n0,1\n-0,1\n-0,1\n0,1\n-0,1\n2.5,1\n");
  EXPECT_EQ(CleanInBlocks(survey, Steps({{"rolling", "5", {}}})).text,
            "HCP10f6400h0,line\n0,1\n-0,1\n0,1\n-0,1\n-0,1\n0,1\n0,1\n-0,1\n");
}

TEST(RollingStep, RefusesAnEvenOrBadCount) {
  for (const char* arg : {"4", "0", "2.5", "x", "-3"}) {
    EXPECT_NE(testing::Clean("HCP10f6400h0\n1\n", Steps({{"rolling", arg, {}}})).error, "") << arg;
  }
}

}  // namespace
}  // namespace qxem::clean
