// qxem invert's _err columns: with --error-columns use (the default) they
// give the readings' standard deviations, and a zero or negative cell (what
// other software writes there need not be one) leaves its reading to
// --error's rule, counted in one line on standard error; with ignore,
// --error gives them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// The same readings, with _err cells that are standard deviations or not.
const char kGood[] = "x,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0,VCP10f6400h0_err\n1,20,0.5,25,0.6\n";
const char kBad[] = "x,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0,VCP10f6400h0_err\n1,20,0,25,-1\n";
const char kNone[] = "x,HCP10f6400h0,VCP10f6400h0\n1,20,25\n";

TEST(InvertErrorColumns, ZeroOrNegativeCellsFallBackToTheErrorRuleAndAreCounted) {
  const std::vector<std::string> invert = {"invert", "--layers", "1"};
  const Outcome none = RunQxem(invert, Input(kNone));
  const Outcome bad = RunQxem(invert, Input(kBad));
  const Outcome good = RunQxem(invert, Input(kGood));
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(good.status, 0) << good.err;
  // Both readings took --error's rule: the fit is the one without _err columns.
  EXPECT_EQ(bad.out.substr(bad.out.find('\n')), none.out.substr(none.out.find('\n')));
  EXPECT_EQ(bad.err, "qxem invert: 2 _err cells were zero or negative: their readings took --error's rule\n");
  EXPECT_NE(good.out.substr(good.out.find('\n')), none.out.substr(none.out.find('\n')));
  EXPECT_EQ(good.err, "");

  const Outcome one = RunQxem(invert, Input("x,HCP10f6400h0,HCP10f6400h0_err\n1,20,0\n2,21,0.4\n"));
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.err, "qxem invert: 1 _err cell was zero or negative: its readings took --error's rule\n");
}

TEST(InvertErrorColumns, IgnoreLeavesEveryReadingToTheErrorRule) {
  const Outcome none = RunQxem({"invert", "--layers", "1"}, Input(kNone));
  for (const char* survey : {kGood, kBad}) {
    const Outcome ignored = RunQxem({"invert", "--layers", "1", "--error-columns", "ignore"}, Input(survey));
    EXPECT_EQ(ignored.status, 0) << ignored.err;
    EXPECT_EQ(ignored.out.substr(ignored.out.find('\n')), none.out.substr(none.out.find('\n'))) << survey;
    EXPECT_EQ(ignored.err, "") << survey;
  }
  const Outcome wrong = RunQxem({"invert", "--error-columns", "maybe"}, Input(kNone));
  EXPECT_EQ(wrong.status, 2);
}

TEST(InvertErrorColumns, JsonLinesErrorsFollowTheSameRule) {
  TempDir dir;
  dir.Write("bad.jsonl", "{\"x\": 1, \"readings\": {\"HCP10f6400h0\": {\"eca\": 20, \"eca_err\": 0}, "
                         "\"VCP10f6400h0\": {\"eca\": 25, \"eca_err\": -1}}}\n");
  dir.Write("none.jsonl", "{\"x\": 1, \"readings\": {\"HCP10f6400h0\": {\"eca\": 20}, "
                          "\"VCP10f6400h0\": {\"eca\": 25}}}\n");
  const Outcome bad = RunQxem({"invert", "--layers", "1", dir.Path("bad.jsonl")});
  const Outcome none = RunQxem({"invert", "--layers", "1", dir.Path("none.jsonl")});
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(bad.out, none.out);
  EXPECT_EQ(bad.err, "qxem invert: 2 _err cells were zero or negative: their readings took --error's rule\n");
}

}  // namespace
}  // namespace qxem::e2e
