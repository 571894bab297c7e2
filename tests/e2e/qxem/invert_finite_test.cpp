// qxem invert never writes NaN or infinity: readings and options that once
// led to them give finite answers (a range without bound written as the
// bound it reaches), and an option outside the range it is computed right
// in is refused with exit status 2 and the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Every row of a CSV output whose header starts with `x`: each cell from
// the first output column on is a finite number, or the empty error.
void ExpectAllFinite(const std::string& csv, const std::string& what) {
  std::istringstream in(csv);
  std::string line;
  // A fatal failure returns from this helper only; the calling test goes on with its next step.
  ASSERT_TRUE(std::getline(in, line)) << what;
  const std::vector<std::string> names = Split(line, ',');
  int rows = 0;
  while (std::getline(in, line)) {
    ++rows;
    const std::vector<std::string> cells = Split(line, ',');
    // Starts at 1 to skip the x column, and stops at the shorter of row and header so that neither
    // is read past its end.
    for (std::size_t k = 1; k < cells.size() && k < names.size(); ++k) {
      if (names[k] == "error") continue;
      char* end = nullptr;
      const double v = std::strtod(cells[k].c_str(), &end);
      // The whole cell must be a number: an empty cell leaves end at its start, "1.5x" leaves it
      // before the x, and "nan" or "inf" parse but are not finite.
      EXPECT_TRUE(end != cells[k].c_str() && *end == '\0' && std::isfinite(v))
          << what << ": " << names[k] << " = " << cells[k];
      // Lower ends of ranges and layer columns must also be above zero, so a range without bound
      // cannot pass by being written as 0.
      if (names[k].find("_lo") != std::string::npos || names[k].find("layer") == 0) {
        EXPECT_GT(v, 0.0) << what << ": " << names[k];
      }
    }
  }
  // Output with a header alone would pass the loop without a single check.
  EXPECT_GT(rows, 0) << what;
}

// Doubles as the header of the outlier survey and as the list of columns to keep from the forward
// output.
const char kQx71[] = "x,HCP10f6400h0,VCP10f6400h0,HCP20f1600h0,VCP20f1600h0,HCP40f400h0,VCP40f400h0\n";

TEST(InvertFinite, ReadingsAndOptionsThatOnceGaveNanOrInfinity) {
  TempDir dir;
  const Outcome forward = RunQxem(
      {"forward", "--coils", "HCP10f6400h0,VCP10f6400h0,HCP20f1600h0,VCP20f1600h0,HCP40f400h0,VCP40f400h0"},
      Input("x,layer1,layer2,layer3,depth1,depth2\n0,20,100,10,2,8\n1,22,90,12,2.5,8\n"
            "2,25,80,15,3,9\n3,20,120,8,2,7\n"));
  ASSERT_EQ(forward.status, 0) << forward.err;
  // The forward output's model columns would clash with the inversion's.
  std::string survey;
  {
    std::istringstream in(forward.out);
    std::string line;
    // Filled once from the header line, then applied to each data row.
    std::vector<std::size_t> keep;
    while (std::getline(in, line)) {
      const std::vector<std::string> cells = Split(line, ',');
      if (keep.empty()) {
        // sizeof counts the newline and the terminating NUL; taking off 2 drops both. With the
        // newline left on, the last name would match no column.
        const std::vector<std::string> wanted = Split(std::string(kQx71).substr(0, sizeof kQx71 - 2), ',');
        // Looping over the wanted names first puts the kept columns in their order, whatever order
        // forward writes them in.
        for (const std::string& w : wanted) {
          for (std::size_t k = 0; k < cells.size(); ++k) {
            if (cells[k] == w) keep.push_back(k);
          }
        }
        // A wanted column that is absent, or present twice, changes the count and stops the test
        // before a misaligned survey is used.
        ASSERT_EQ(keep.size(), wanted.size());
      }
      std::string kept;
      for (std::size_t k : keep) kept += (kept.empty() ? "" : ",") + cells[k];
      survey += kept + "\n";
    }
  }
  dir.Write("three.csv", survey);
  // One station whose VCP20f1600h0 reading of 0.5 lies far below the other five, which run from
  // 14.7 to 68.4.
  dir.Write("outlier.csv", std::string(kQx71) + "1,49.2,68.4,33.4,0.5,14.7,42.8\n");
  dir.Write("two.csv", "x,HCP10f6400h0,VCP10f6400h0\n0,20,25\n1,21,26\n2,22,24\n");
  // 1e-320 is above zero but below the smallest normal double, about 2.2e-308, and its reciprocal
  // overflows to infinity.
  dir.Write("tiny.csv", "x,HCP10f6400h0,VCP10f6400h0\n0,1e-320,25\n");
  struct Case {
    std::string file;
    std::vector<std::string> options;
  };
  // The values 1e10, 1e5 and 1e6 are the upper ends of the ranges that the refusal messages
  // further down quote, so the ends themselves must be accepted.
  const Case cases[] = {
      {"outlier.csv", {}},  // the depth of investigation below a good conductor
      {"three.csv", {"--layers", "3", "--lateral", "1"}},
      {"two.csv", {"--lateral", "0"}},
      {"two.csv", {"--smooth", "--lateral", "0"}},
      {"tiny.csv", {}},
      {"two.csv", {"--smooth", "--alpha", "1e10"}},
      {"two.csv", {"--smooth", "--depths", "1e5"}},
      {"two.csv", {"--lateral", "1e6"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"invert", dir.Path(c.file)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string what = c.file;
    for (const std::string& o : c.options) what += " " + o;
    const Outcome run = RunQxem(args);
    EXPECT_EQ(run.status, 0) << what << ": " << run.err;
    ExpectAllFinite(run.out, what);
    // The same command again with an output file, so that CSV and JSON Lines are both checked for
    // each case.
    args.insert(args.end(), {"-o", dir.Path("out.jsonl")});
    const Outcome jsonl = RunQxem(args);
    EXPECT_EQ(jsonl.status, 0) << what << ": " << jsonl.err;
    const std::string text = dir.Read("out.jsonl");
    // A search of the raw text, not of parsed values: a key or message containing these letters
    // would fail too.
    EXPECT_EQ(text.find("nan"), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("inf"), std::string::npos) << what << ": " << text;
  }
}

TEST(InvertFinite, TheLargestAlphaStillFitsTheReadings) {
  // At alpha 1e10 the smooth model is the best-fitting half-space, not the
  // start it would be left at beyond the range.
  const std::string survey = "x,HCP10f6400h0,VCP10f6400h0\n0,20,25\n";
  const Outcome smooth = RunQxem({"invert", "--smooth", "--alpha", "1e10"}, Input(survey));
  const Outcome half = RunQxem({"invert", "--layers", "1"}, Input(survey));
  ASSERT_EQ(smooth.status, 0) << smooth.err;
  ASSERT_EQ(half.status, 0) << half.err;
  std::istringstream a(smooth.out), b(half.out);
  std::string line;
  // The first read takes the header and the second overwrites it with the station's row; cell 1 is
  // then the first output column after x.
  std::getline(a, line);
  std::getline(a, line);
  const double top = std::strtod(Split(line, ',')[1].c_str(), nullptr);
  std::getline(b, line);
  std::getline(b, line);
  const double best = std::strtod(Split(line, ',')[1].c_str(), nullptr);
  // The tolerance is relative, a thousandth of the half-space value: for 20 mS/m it allows 0.02.
  EXPECT_NEAR(top, best, 1e-3 * best);
}

TEST(InvertFinite, OptionsOutsideTheirRangeAreRefused) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  // --alpha and --lateral are echoed as parsed numbers (1e308 comes back as 1e+308), while
  // --bounds and --error are quoted as typed. Depths are counted from 1, so in "0.5,1e-5" the
  // second is named. A pair is refused when either of its values is out of range.
  const Case cases[] = {
      {{"--smooth", "--alpha", "1e308"}, "--alpha: 1e+308 is outside 0 to 1e+10, the range the fit is computed right in"},
      {{"--smooth", "--alpha", "1e20"}, "--alpha: 1e+20 is outside 0 to 1e+10, the range the fit is computed right in"},
      {{"--smooth", "--alpha", "-1"}, "--alpha: -1 is outside 0 to 1e+10, the range the fit is computed right in"},
      {{"--smooth", "--depths", "1e308"}, "--depths: depth 1 is not within 1e-4 to 1e5 m"},
      {{"--smooth", "--depths", "0.5,1e-5"}, "--depths: depth 2 is not within 1e-4 to 1e5 m"},
      {{"--lateral", "1e200"}, "--lateral: 1e+200 is outside 0 to 1e+06, the range the fit is computed right in"},
      {{"--bounds", "cond=1e-9:10"},
       "--bounds: cond: 1e-9:10 is outside the range the fit is computed right in (1e-06 to 1e+07 mS/m)"},
      {{"--bounds", "thick=0.1:1e300"},
       "--bounds: thick: 0.1:1e300 is outside the range the fit is computed right in (0.0001 to 100000 m)"},
      {{"--error", "100,1"},
       "--error: 100,1 is outside the range the fit is computed right in (REL 0 to 10, ABS 0 to 1e+05)"},
      {{"--error", "0.02,1e300"},
       "--error: 0.02,1e300 is outside the range the fit is computed right in (REL 0 to 10, ABS 0 to 1e+05)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"invert"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // These are the readings that the test above fits with status 0, so a refusal here comes from
    // the option.
    const Outcome run = RunQxem(args, Input("x,HCP10f6400h0,VCP10f6400h0\n0,20,25\n"));
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.err, "qxem invert: " + c.message + "\n");
    // Not even a header may reach standard output before the refusal.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace qxem::e2e
