// qxem invert on a survey it cannot fit to the readings' errors: one line on
// standard error at the end says how many stations, their median
// chi-squared and the likely causes; the exit status stays 0.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Readings no layered earth gives (a VCP ECa far below its HCP's at every
// spacing, within 2 % errors), and readings of a half-space.
const char kHeader[] = "x,HCP10f6400h0,VCP10f6400h0,HCP20f1600h0,VCP20f1600h0\n";
const char kPoor[] = "1,49.2,5.0,33.4,0.5\n";
const char kFine[] = "0,15.2668,17.6181,15.2668,17.6181\n";

std::string Survey(int poor, int fine) {
  std::string s = kHeader;
  for (int i = 0; i < poor; ++i) s += kPoor;
  for (int i = 0; i < fine; ++i) s += kFine;
  return s;
}

TEST(InvertPoorFit, MoreThanATenthOfTheStationsAboveFourIsToldOnce) {
  const Outcome run = RunQxem({"invert", "--layers", "1"}, Input(Survey(2, 8)));
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out, "");
  const std::string line = run.err;
  EXPECT_EQ(line.rfind("qxem invert: 2 of 10 stations fit poorly (chi-squared per reading above 4; median ", 0), 0u)
      << line;
  EXPECT_NE(line.find("errors are too small"), std::string::npos) << line;
  EXPECT_NE(line.find("coil names or heights"), std::string::npos) << line;
  EXPECT_EQ(line.find("--lateral"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

  const Outcome lateral = RunQxem({"invert", "--layers", "1", "--lateral", "1"}, Input(Survey(2, 8)));
  EXPECT_EQ(lateral.status, 0);
  EXPECT_NE(lateral.err.find("the lateral coupling too strong (--lateral)"), std::string::npos) << lateral.err;
}

TEST(InvertPoorFit, ATenthOrFewerIsNotTold) {
  const Outcome run = RunQxem({"invert", "--layers", "1"}, Input(Survey(1, 9)));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const Outcome fine = RunQxem({"invert", "--smooth"}, Input(Survey(0, 5)));
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.err, "");
}

}  // namespace
}  // namespace qxem::e2e
