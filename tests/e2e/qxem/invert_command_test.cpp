// qxem invert as a user runs it: a survey made by qxem forward inverted
// back to its models, every bad input told in one located line with exit
// status 2 and no -o file, and a station without readings told in its row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qxem/forward.h"
#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Makes surveys from known earths with the forward command, inverts them with the invert command
// and checks that the models come back, in CSV and JSON lines, for blocky, smooth and laterally
// coupled runs. Later tests feed it small hand-written surveys, some with stations that have no
// usable reading, which must cost only their own row, and some with faults that must stop the run.
// Outputs are read back by column name through Table and Number, while headers and error messages
// are compared as exact text.
const char kModels[] =
    "name,x,layer1,layer2,depth1\n"
    "a,0,20,100,3\n"
    "b,10,50,5,8\n"
    "c,20,10,10,2\n";

TEST(InvertRoundTrip, ASurveyOfKnownEarthsGivesThemBack) {
  TempDir dir;
  dir.Write("models.csv", kModels);
  const Outcome forward = RunQxem({"forward", dir.Path("models.csv"), "-o", dir.Path("survey.csv")});
  ASSERT_EQ(forward.status, 0) << forward.err;
  const Outcome run = RunQxem({"invert", dir.Path("survey.csv"), "-o", dir.Path("out.csv"), "-j", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string out = dir.Read("out.csv");
  // The input's own columns come first, then the model, the misfit, the _lo and _hi pairs, the
  // _min and _max pairs, doi and error. The whole header is compared, so a new or moved column has
  // to be entered here.
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "name,x,layer1,layer2,depth1,chi2,rms_pct,layer1_lo,layer1_hi,layer2_lo,layer2_hi,depth1_lo,"
            "depth1_hi,layer1_min,layer1_max,layer2_min,layer2_max,depth1_min,depth1_max,doi,error");
  const auto rows = Table(out), truth = Table(kModels);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].at("name"), truth[i].at("name"));
    EXPECT_EQ(rows[i].at("x"), truth[i].at("x"));
    EXPECT_EQ(rows[i].at("error"), "");
    // No noise was added to the survey, so the right model fits it almost exactly.
    EXPECT_LT(Number(rows[i], "chi2"), 1e-12);
    EXPECT_GT(Number(rows[i], "doi"), 0.0);
    for (const char* name : {"layer1", "layer2"}) {
      // Dividing by the truth makes the tolerance relative: 1e-6 allows 0.0001 on a layer of 100
      // mS/m.
      EXPECT_NEAR(Number(rows[i], name) / Number(truth[i], name), 1.0, 1e-6) << name << " of " << i;
      // Both ranges must enclose the fitted value; equality is allowed, so a range may end at the
      // value itself.
      EXPECT_LE(Number(rows[i], std::string(name) + "_lo"), Number(rows[i], name));
      EXPECT_GE(Number(rows[i], std::string(name) + "_hi"), Number(rows[i], name));
      EXPECT_LE(Number(rows[i], std::string(name) + "_min"), Number(rows[i], name));
      EXPECT_GE(Number(rows[i], std::string(name) + "_max"), Number(rows[i], name));
    }
  }
  // Two layers of equal conductivity leave the interface anywhere.
  EXPECT_NEAR(Number(rows[0], "depth1"), 3.0, 3e-6);
  // The depth tolerances are relative as well, 1e-6 of the true depth: 3e-6 on 3 m and 8e-6 on 8
  // m.
  EXPECT_NEAR(Number(rows[1], "depth1"), 8.0, 8e-6);
  // Station c has 10 mS/m in both layers, so no reading depends on the interface, and its range
  // must open out to 0.1 m and 100 m.
  EXPECT_DOUBLE_EQ(Number(rows[2], "depth1_min"), 0.1);
  EXPECT_NEAR(Number(rows[2], "depth1_max"), 100.0, 1e-9);

  // The models written read straight back into qxem forward: the same readings.
  const Outcome again = RunQxem({"forward", dir.Path("out.csv")});
  // The inverted file also holds columns such as chi2 and layer1_lo, which must not be taken for
  // layers. Both forward runs use the default coils, so their reading columns share names and can
  // be matched below.
  ASSERT_EQ(again.status, 0) << again.err;
  const auto survey = Table(dir.Read("survey.csv")), remodelled = Table(again.out);
  ASSERT_EQ(remodelled.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    for (const auto& [name, value] : survey[i]) {
      // Skips name and x; the prefix test also lets the _inph and _quad columns through, so all
      // three kinds of reading are compared.
      if (name.rfind("HCP", 0) != 0 && name.rfind("VCP", 0) != 0) continue;
      const double a = std::strtod(value.c_str(), nullptr), b = Number(remodelled[i], name);
      // A reading of 20 may differ by about 2e-6. The small absolute term keeps a reading of or
      // near zero from demanding exact equality.
      EXPECT_NEAR(b, a, 1e-7 * std::abs(a) + 1e-12) << name << " of " << i;
    }
  }

  // The thread count changes nothing.
  const Outcome one = RunQxem({"invert", dir.Path("survey.csv"), "-j", "1"});
  // This run writes to standard output with one thread and must match, byte for byte, the file
  // written with two.
  EXPECT_EQ(one.out, out);
}

TEST(InvertRoundTrip, JsonLinesInAndOut) {
  TempDir dir;
  dir.Write("models.jsonl", "{\"id\": \"p\", \"layer\": [30, 3], \"depth\": [4]}\n");
  const Outcome forward = RunQxem({"forward", dir.Path("models.jsonl"), "-o", dir.Path("survey.jsonl")});
  ASSERT_EQ(forward.status, 0) << forward.err;
  // Fits the quadrature and in-phase readings instead of eca, so the model must come back from
  // those two alone.
  const Outcome run = RunQxem({"invert", dir.Path("survey.jsonl"), "--fit", "quad,inph"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& line = run.out;
  ASSERT_EQ(line.rfind("{\"id\": \"p\", \"layer\": [", 0), 0u) << line;
  // The id before it contains no bracket, so the first "[" opens the layer array and the first "]"
  // closes it.
  const std::size_t layer = line.find("[") + 1;
  const std::vector<std::string> values = Split(line.substr(layer, line.find(']') - layer), ',');
  ASSERT_EQ(values.size(), 2u);
  // strtod skips the space that follows the comma in the array, so the pieces need no trimming.
  EXPECT_NEAR(std::strtod(values[0].c_str(), nullptr), 30.0, 1e-5);
  EXPECT_NEAR(std::strtod(values[1].c_str(), nullptr), 3.0, 1e-6);
  for (const char* field : {"\"depth\": [", "\"chi2\": ", "\"rms_pct\": ", "\"layer_lo\": [", "\"depth_hi\": [",
                            "\"layer_min\": [", "\"depth_max\": [", "\"doi\": "}) {
    EXPECT_NE(line.find(field), std::string::npos) << field;
  }
  // The expected ending is 17 characters long, newline included. A station that succeeds has null
  // here, where CSV has an empty cell.
  EXPECT_EQ(line.substr(line.size() - 17), ", \"error\": null}\n");
}

// The smooth model's fixed layers and the laterally coupled profile come
// out in the same columns as the blocky ones, in station order.
TEST(InvertModels, SmoothAndLateralRunsWriteTheirModels) {
  TempDir dir;
  dir.Write("models.csv", kModels);
  ASSERT_EQ(RunQxem({"forward", dir.Path("models.csv"), "-o", dir.Path("survey.csv")}).status, 0);
  // Three depths make four layers. The depths are fixed, and the header has no _min or _max
  // columns, unlike the blocky run's.
  const Outcome smooth = RunQxem({"invert", dir.Path("survey.csv"), "--smooth", "--depths", "2,6,15"});
  ASSERT_EQ(smooth.status, 0) << smooth.err;
  EXPECT_EQ(smooth.out.substr(0, smooth.out.find('\n')),
            "name,x,layer1,layer2,layer3,layer4,depth1,depth2,depth3,chi2,rms_pct,layer1_lo,layer1_hi,"
            "layer2_lo,layer2_hi,layer3_lo,layer3_hi,layer4_lo,layer4_hi,depth1_lo,depth1_hi,depth2_lo,"
            "depth2_hi,depth3_lo,depth3_hi,doi,error");
  const auto rows = Table(smooth.out);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("error"), "");
    // Compared as text: a given depth is written back as 6, not as a fitted value close to it.
    EXPECT_EQ(row.at("depth2"), "6");
    EXPECT_GT(Number(row, "doi"), 0.0);
  }
  // The homogeneous earth stays homogeneous.
  EXPECT_NEAR(Number(rows[2], "layer1") / Number(rows[2], "layer4"), 1.0, 0.02);

  const Outcome lateral = RunQxem({"invert", dir.Path("survey.csv"), "--lateral", "1", "--layers", "2"});
  ASSERT_EQ(lateral.status, 0) << lateral.err;
  const auto coupled = Table(lateral.out);
  ASSERT_EQ(coupled.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The names were a, b and c in the survey, so 'a' + i checks that the coupled run keeps
    // station order.
    EXPECT_EQ(coupled[i].at("name"), std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(coupled[i].at("error"), "");
    EXPECT_GT(Number(coupled[i], "layer1"), 0.0);
  }
  // An option that belongs to the smooth model is refused without --smooth, not ignored.
  const Outcome bad = RunQxem({"invert", dir.Path("survey.csv"), "--alpha", "1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "qxem invert: --depths and --alpha go with --smooth\n");
}

// A station whose readings are all missing or not finite gets the reason in
// its row; the others are inverted and the run succeeds.
TEST(InvertStations, AllMissingReadingsAreToldInTheErrorColumn) {
  TempDir dir;
  dir.Write("s.csv",
            "id,HCP10f6400h0,VCP10f6400h0\n"
            "1,20,22\n"
            "2,,nan\n"
            "3,inf,NaN\n"
            "4,20,\n");
  const Outcome ok = RunQxem({"invert", "--layers", "1", dir.Path("s.csv")});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // Only the inf of station 3 is counted. The nan cells and the empty ones are left out without a
  // notice.
  EXPECT_EQ(ok.err, "qxem invert: 1 reading cell was not finite (inf, or beyond a double's range): left out as empty\n");
  const auto rows = Table(ok.out);
  // Stations without a model keep their rows, so the output still has one row per station.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("error"), "");
  EXPECT_EQ(rows[1].at("error"), "no finite reading to fit");
  EXPECT_EQ(rows[1].at("layer1"), "");
  EXPECT_EQ(rows[2].at("error"), "no finite reading to fit");
  // One of its two readings is missing, which is no error: the station is fitted on the other.
  EXPECT_EQ(rows[3].at("error"), "");
  EXPECT_LT(Number(rows[3], "chi2"), 1e-12);  // one reading, the half-space that gives it
  // the row without a model has every cell of a row with one
  const std::vector<std::string> lines = Split(ok.out, '\n');
  EXPECT_EQ(Split(lines[2], ',').size(), Split(lines[0], ',').size()) << lines[2];
}

struct BadCase {
  // The ending decides how the input is read, and the test gives the output file the same ending.
  const char* file;
  std::string text;
  std::vector<std::string> options;
  std::string message;  // after "<path>"; or the whole line when it starts with "qxem"
};

// Takes the parser's own message, so the cases below check how the command passes it on and not
// its wording. The name must be one that fails to parse, since error() is read without a check.
std::string CoilFault(const std::string& name) { return ParseCoil(name).error().message; }
// The list must parse, but the seed transform must refuse it. The 30000 matches the --frequency
// given to each case, so both sides describe the same coil.
std::string SeedFault(const std::string& list) {
  return Forward::Create(*ParseCoilList(list, 30000.0), Transform::kSeed).error().message;
}

TEST(InvertBadInput, OneLocatedLineStatusTwoAndNoOutputFile) {
  const std::vector<std::string> one = {"--layers", "1"};
  const BadCase cases[] = {
      {"s.csv", "x,HCP10\n1,20\n2,abc\n", one, ":3: HCP10: \"abc\" is not a number"},
      {"s.csv", "x,y\n1,2\n", one, ":1: no coil columns (HCP.., VCP.., PRP..)"},
      {"s.csv", "x,HCPten\n1,2\n", one, ":1: HCPten: not a coil column: " + CoilFault("HCPten")},
      {"s.csv", "x,prp1_quad_err\n1,2\n", one, ":1: no readings of what --fit eca fits (<coil>)"},
      {"s.csv", "vcp2,VCP2_inph,VCP2\n1,2,3\n", one, ":1: VCP2: the same reading as column vcp2"},
      {"s.csv", "x,HCP10\n1,20\n2,21,5\n", one, ":3: 3 cells where the header has 2"},
      {"s.csv", "x,HCP10,HCP10_err\n1,20,abc\n", one, ":2: HCP10_err: \"abc\" is not a number"},
      {"s.csv", "x,x,HCP10\n1,2,3\n", one, ":1: column x is duplicated"},
      {"s.csv", "", one, ":1: empty file: no header"},
      {"s.csv", "doi,HCP10\n1,20\n", one, ":1: column doi would clash with an output column of that name"},
      {"s.csv", "HCP10,HCP10_inph\n20,1\n", {"--fit", "quad"}, ":1: no readings of what --fit quad fits (<coil>_quad)"},
      {"s.csv", "HCP10,HCP10_quad\n20,1\n", {"--fit", "quad,inph"},
       ":1: no readings of what --fit quad,inph fits (<coil>_inph)"},
      {"s.csv", "HCP10,HCP10_inph\n20,1\n", {"--fit", "quad,inph"},
       ":1: no readings of what --fit quad,inph fits (<coil>_quad)"},
      {"s.jsonl", "{\"readings\": {\"HCP10\": {\"eca\": 20, \"quad\": 1}}}\n", {"--fit", "quad,inph"},
       ":1: no readings of what --fit quad,inph fits (<coil>_inph)"},
      {"s.jsonl", "{\"readings\": {\"HCP10\": {\"eca\": 20}}}\n{\"readings\": {\"HCP10\": {\"eca\": \"x\"}}}\n", one,
       ":2: readings: HCP10.eca: \"x\" is not a number"},
      {"s.jsonl", "{\"readings\": {\"XCP10\": {\"eca\": 20}}}\n", one,
       ":1: readings: XCP10: not a coil: " + CoilFault("XCP10")},
      {"s.jsonl", "{\"readings\": {\"HCP10\": {\"eca\": 20}}}\n{\"readings\": {\"HCP20\": {\"eca\": 20}}}\n", one,
       ":2: readings: HCP20 is not among the first line's coils"},
      {"s.jsonl", "{\"x\": 1}\n", one, ":1: no readings field"},
      {"s.csv", "HCP10\n20\n", {"--error", "-0.1,0.1"}, "qxem invert: --error: a negative error (-0.1,0.1)"},
      {"s.csv", "HCP10\n20\n", {"--error", "0.02,-1"}, "qxem invert: --error: a negative error (0.02,-1)"},
      {"s.csv", "HCP10\n20\n", {"--error", "0,0"}, "qxem invert: --error: both errors are zero"},
      {"s.csv", "HCP10\n20\n", {"--error", "0.02"}, "qxem invert: --error: give REL,ABS, e.g. 0.02,0.1"},
      {"s.csv", "HCP10\n20\n", {"--bounds", "cond=100:10"},
       "qxem invert: --bounds: cond: the bounds are out of order (100 is not below 10)"},
      {"s.csv", "HCP10\n20\n", {"--bounds", "cond=1:1000,thick=5:5"},
       "qxem invert: --bounds: thick: the bounds are out of order (5 is not below 5)"},
      {"s.csv", "HCP10\n20\n", {"--bounds", "depth=1:2"}, "qxem invert: --bounds: unknown bound \"depth\" (cond or thick)"},
      {"s.csv", "HCP10\n20\n", {"--fit", "inph"}, "qxem invert: --fit: \"inph\" is not eca, quad or quad,inph"},
      {"s.csv", "PRP1\n20\n", {"--transform", "seed"}, "qxem invert: " + SeedFault("PRP1")},
  };
  for (const BadCase& c : cases) {
    // A new directory for each case, so the listing at the end shows only what this run left.
    TempDir dir;
    dir.Write(c.file, c.text);
    const std::string out = std::string("out.") + (std::string(c.file).find("jsonl") != std::string::npos ? "jsonl" : "csv");
    // The fixtures' short coil names are of 30 kHz.
    std::vector<std::string> args = {"invert", dir.Path(c.file), "-o", dir.Path(out), "--frequency", "30000"};
    // The case's own options follow the common ones, so a case can add --layers, --fit or --bounds
    // without repeating the rest.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = RunQxem(args);
    // Faults in an option have no place in a file and start with the command's name. For the
    // others the path is put in front, giving "<path>:3: HCP10: ..." for the first case.
    const std::string line = c.message.rfind("qxem", 0) == 0 ? c.message : dir.Path(c.file) + c.message;
    EXPECT_EQ(run.status, 2) << c.message;
    // Full equality also rules out a second line or a warning next to the message.
    EXPECT_EQ(run.err, line + "\n");
    // Only the input may remain, so neither a partial output nor a temporary file passes.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{c.file}) << c.message;
  }
}

TEST(InvertBadInput, GoodRowsBeforeABadOneStreamButNeverReachTheFile) {
  const std::string survey = "id,HCP10\n1,20\n2,21\n3,x\n4,22\n";
  const Outcome streamed = RunQxem({"invert", "--layers", "1", "-j", "1", "--frequency", "30000"}, Input(survey));
  EXPECT_EQ(streamed.status, 2);
  EXPECT_EQ(streamed.err, "<stdin>:4: HCP10: \"x\" is not a number\n");
  const auto rows = Table(streamed.out);
  // Stations 1 and 2 were written before the fault; station 4, though good, comes after it and
  // must not appear.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("id"), "2");

  TempDir dir;
  dir.Write("s.csv", survey);
  // The same survey with -o: the two good rows must not show up as a partial file, so the
  // directory ends as it began.
  const Outcome to_file =
      RunQxem({"invert", "--layers", "1", "--frequency", "30000", dir.Path("s.csv"), "-o", dir.Path("o.csv")});
  EXPECT_EQ(to_file.status, 2);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"s.csv"});
}

}  // namespace
}  // namespace qxem::e2e
