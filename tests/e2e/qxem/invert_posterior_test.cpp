// qxem invert --posterior as a user runs it: the quantile columns and the
// draws' file, the same bytes on any number of threads, and the options it
// does not go with refused in one line with exit status 2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Three stations of two-layer earths (20 and 60 mS/m, 4 m; 70 and 25 mS/m,
// 6 m: the readings rounded to four digits), the middle one without readings.
const char kSurvey[] =
    "name,HCP10f6400h0,HCP20f1600h0,HCP40f400h0,VCP10f6400h0,VCP20f1600h0,VCP40f400h0\n"
    "a,30.23,34.71,36.02,28.58,35.69,41\n"
    "b,,,,,,\n"
    "c,31.2,23.31,19.61,48.61,40.41,32.84\n";

TEST(InvertPosterior, WritesTheQuantilesAndEveryDraw) {
  TempDir dir;
  dir.Write("s.csv", kSurvey);
  // The bounds are given so that the quantile checks below have known limits.
  const Outcome run = RunQxem({"invert", dir.Path("s.csv"), "-o", dir.Path("out.csv"), "--posterior", "400",
                               "--samples", dir.Path("draws.csv"), "--bounds", "cond=1:300,thick=1:20"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string out = dir.Read("out.csv");
  // The full header is pinned: the survey's own column comes first, the quantiles stand between
  // doi and rhat, and error is last.
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "name,layer1,layer2,depth1,chi2,rms_pct,layer1_lo,layer1_hi,layer2_lo,layer2_hi,depth1_lo,depth1_hi,"
            "layer1_min,layer1_max,layer2_min,layer2_max,depth1_min,depth1_max,doi,layer1_p05,layer1_p50,"
            "layer1_p95,layer2_p05,layer2_p50,layer2_p95,depth1_p05,depth1_p50,depth1_p95,rhat,error");
  const auto rows = Table(out);
  // The station without readings keeps its row, with a reason in error, and the exit status is
  // still 0.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].at("error"), "no finite reading to fit");
  EXPECT_EQ(rows[1].at("rhat"), "");
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(rows[i].at("error"), "");
    for (const char* name : {"layer1", "layer2", "depth1"}) {
      const std::string n = name;
      EXPECT_LE(Number(rows[i], n + "_p05"), Number(rows[i], n + "_p50")) << n;
      EXPECT_LE(Number(rows[i], n + "_p50"), Number(rows[i], n + "_p95")) << n;
    }
    // cond=1:300 puts conductivities at 1 or above. In a two-layer model depth1 is the thickness
    // of the first layer, so thick=1:20 caps it at 20.
    EXPECT_GE(Number(rows[i], "layer1_p05"), 1.0);
    EXPECT_LE(Number(rows[i], "depth1_p95"), 20.0);
    // rhat is near 1 when the chains agree. The limits are wide because 400 draws over 64 chains
    // leave only 6 or 7 for each.
    EXPECT_GT(Number(rows[i], "rhat"), 0.9);
    EXPECT_LT(Number(rows[i], "rhat"), 2.0);
  }
  const std::vector<std::string> draws = Lines(dir.Read("draws.csv"));
  // One header line and 400 draws for each of the two stations with readings.
  ASSERT_EQ(draws.size(), 1u + 2u * 400u);
  EXPECT_EQ(draws[0], "station,chain,draw,layer1,layer2,depth1");
  EXPECT_EQ(draws[1].substr(0, 6), "0,0,0,");
  EXPECT_EQ(draws[2].substr(0, 6), "0,1,0,");
  EXPECT_EQ(draws[400].substr(0, 7), "0,15,6,");  // 64 chains
  // The station number is the row's place in the survey counted from 0, so the skipped station
  // leaves a gap.
  EXPECT_EQ(draws[401].substr(0, 6), "2,0,0,");  // station 1 has none
}

TEST(InvertPosterior, TheSameBytesOnAnyNumberOfThreadsAndInJsonLines) {
  TempDir dir;
  dir.Write("s.csv", kSurvey);
  std::vector<std::string> outs, draws;
  for (const char* jobs : {"1", "3"}) {
    // A file for each thread count, so that the second run does not overwrite the first one's
    // draws.
    const std::string name = std::string("draws") + jobs + ".csv";
    const Outcome run = RunQxem({"invert", dir.Path("s.csv"), "--posterior", "300", "--seed", "5", "--samples",
                                 dir.Path(name), "-j", jobs});
    ASSERT_EQ(run.status, 0) << run.err;
    outs.push_back(run.out);
    draws.push_back(dir.Read(name));
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(draws[0], draws[1]);
  // Without this run the equalities above would also hold if --seed had no effect.
  const Outcome other = RunQxem({"invert", dir.Path("s.csv"), "--posterior", "300", "--seed", "6"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out, outs[0]);
  // JSON Lines carries the same numbers, as arrays over the layers.
  const Outcome json = RunQxem({"invert", dir.Path("s.csv"), "--posterior", "300", "--seed", "5", "-o",
                                dir.Path("out.jsonl")});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto rows = Table(outs[0]);
  const std::vector<std::string> lines = Lines(dir.Read("out.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  // The CSV cells are pasted in as text: both formats must write the same digits, not just close
  // values.
  EXPECT_NE(lines[0].find("\"layer_p50\": [" + rows[0].at("layer1_p50") + ", " + rows[0].at("layer2_p50") + "]"),
            std::string::npos)
      << lines[0];
  // The closing brace pins rhat and error as the last keys; an error cell that is empty in CSV is
  // null here.
  EXPECT_NE(lines[0].find("\"rhat\": " + rows[0].at("rhat") + ", \"error\": null}"), std::string::npos) << lines[0];
}

TEST(InvertPosterior, RefusesWhatItDoesNotGoWith) {
  TempDir dir;
  dir.Write("s.csv", kSurvey);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The last case spells the -o file as "./out.csv", so comparing the two paths as plain strings
  // would not find the clash.
  const std::vector<Case> cases = {
      {{"--posterior", "500", "--smooth"},
       "qxem invert: --posterior samples blocky models of each station alone: not with --smooth or --lateral\n"},
      {{"--posterior", "500", "--lateral", "1"},
       "qxem invert: --posterior samples blocky models of each station alone: not with --smooth or --lateral\n"},
      {{"--samples", "d.csv"}, "qxem invert: --samples goes with --posterior\n"},
      {{"--seed", "3"}, "qxem invert: --seed goes with --posterior\n"},
      {{"--posterior", "500", "--samples", "-"},
       "qxem invert: --samples: give a file of its own, not standard output or the -o file\n"},
      {{"--posterior", "500", "--samples", dir.Path("./out.csv")},
       "qxem invert: --samples: give a file of its own, not standard output or the -o file\n"},
  };
  for (const Case& c : cases) {
    // Each case names an output file, which the clash with --samples needs and which lets the
    // check below see whether one was created.
    std::vector<std::string> args = {"invert", dir.Path("s.csv"), "-o", dir.Path("out.csv")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = RunQxem(args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.err, c.message);
    // A refusal must come before an output or draws file is created. The directory is shared by
    // the cases, so a file left by one would fail the later ones too.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"s.csv"}) << c.message;
  }
  // Too few draws are refused as well; only the option's name is looked for, which leaves the
  // wording and the minimum free to change.
  const Outcome few = RunQxem({"invert", dir.Path("s.csv"), "--posterior", "10"});
  EXPECT_EQ(few.status, 2);
  EXPECT_NE(few.err.find("--posterior"), std::string::npos) << few.err;
}

}  // namespace
}  // namespace qxem::e2e
