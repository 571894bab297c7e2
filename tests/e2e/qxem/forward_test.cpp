// qxem forward end to end: the built program on files and pipes, its bytes
// compared with the engine's own numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/number_format.h"
#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/units.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

using cli::AppendNumber;

// Runs the built program's forward command on small models and compares its output byte for byte
// with text made from the library called directly. Engine computes the responses, and CsvReadings
// and JsonReadings lay them out as the command must, so a difference in a number, its printed
// digits, its unit or its place in the row fails the test. Models here are in S/m and metres while
// the inputs use mS/m, ohm-m, depths or thicknesses, so the expected values check the conversions
// too.
struct Model {
  std::vector<double> conductivity;  // S/m
  // One entry fewer than conductivity, because the bottom layer has no lower boundary; a
  // half-space has none at all.
  std::vector<double> thickness;     // m
};

std::vector<Response> Engine(const std::string& coils, const Model& m, Transform t = Transform::kAccurate) {
  auto list = ParseCoilList(coils);
  EXPECT_TRUE(list.ok());
  auto forward = Forward::Create(*list, t);
  EXPECT_TRUE(forward.ok());
  // One slot per coil, in the order of the list; JsonReadings relies on that order to pair each
  // response with its coil's name.
  std::vector<Response> out(list->size());
  Workspace ws;
  // Run hands back an optional error, so an empty one means success.
  EXPECT_FALSE(forward->Run(EarthView{m.conductivity, m.thickness}, out, ws).has_value());
  return out;
}

// The reading cells of a CSV row, as the command must write them.
std::string CsvReadings(const std::string& coils, const Model& m, Transform t = Transform::kAccurate) {
  std::string s;
  for (const Response& r : Engine(coils, m, t)) {
    if (!s.empty()) s += ',';
    // Only eca changes unit, from S/m to mS/m, so 0.02 is written as 20; the in-phase and
    // quadrature parts go out as the engine gives them.
    AppendNumber(s, MilliFromSiemens(r.eca));
    s += ',';
    AppendNumber(s, r.inphase);
    s += ',';
    AppendNumber(s, r.quadrature);
  }
  return s;
}

// The list is parsed here a second time because Engine returns responses without names. Key order
// and the spaces after colons and commas matter, since the result is compared as text.
std::string JsonReadings(const std::string& coils, const Model& m) {
  auto list = ParseCoilList(coils);
  const std::vector<Response> rs = Engine(coils, m);
  std::string s = "\"readings\": {";
  for (std::size_t c = 0; c < rs.size(); ++c) {
    if (c > 0) s += ", ";
    s += "\"" + CoilName((*list)[c]) + "\": {\"eca\": ";
    AppendNumber(s, MilliFromSiemens(rs[c].eca));
    s += ", \"inph\": ";
    AppendNumber(s, rs[c].inphase);
    s += ", \"quad\": ";
    AppendNumber(s, rs[c].quadrature);
    s += "}";
  }
  return s + "}";
}

// The first coil leaves out its height and the second gives one; the header below shows the
// missing height written out as h0.
const std::string kCoils = "HCP1f30000,VCP2f1000h0.5";
const std::string kCoilHeader =
    "HCP1f30000h0,HCP1f30000h0_inph,HCP1f30000h0_quad,VCP2f1000h0.5,VCP2f1000h0.5_inph,VCP2f1000h0.5_quad";
const Model kTwoLayers{{0.02, 0.005}, {2.5}};
// Thicknesses, not depths: 2.5 and 7.5 put the interfaces at 2.5 m and 10 m.
const Model kThreeLayers{{0.02, 0.005, 0.1}, {2.5, 7.5}};
const Model kHalfSpace{{0.01}, {}};

// The second input has x last, its model columns interleaved and CR LF line ends, yet must give
// the same bytes: the model columns are dropped, which leaves x in front, and the output lines end
// in LF.
TEST(Forward, CsvModelsInBothUnitConventionsGiveTheSameReadings) {
  const std::string expected = "x," + kCoilHeader + "\n1.5," + CsvReadings(kCoils, kThreeLayers) + "\n";
  // 20 mS/m is 50 ohm-m, 5 is 200, 100 is 10; depths 2.5 and 10 are thicknesses 2.5 and 7.5.
  const Outcome a = RunQxem({"forward", "--coils", kCoils},
                        Input("x,layer1,layer2,layer3,depth1,depth2\n1.5,20,5,100,2.5,10\n"));
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.out, expected);
  const Outcome b = RunQxem({"forward", "--coils", kCoils},
                        Input("res1,thick1,res2,thick2,res3,x\r\n50,2.5,200,7.5,10,1.5\r\n"));
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, expected);
}

// Model columns stand between the others here and are taken out without disturbing the rest. The
// other cells keep their text, so 0.10 does not become 0.1 and 1e3 is not expanded. Row "B 2"
// fills only layer1, which makes it a half-space of 10 mS/m.
TEST(Forward, OtherColumnsPassThroughUnchangedAndInOrder) {
  TempDir dir;
  dir.Write("models.csv",
            "station,layer1,x,depth1,note,layer2\n"
            "\"A,1\",20,0.10,2.5,\"said \"\"hi\"\"\",5\n"
            "B 2,10,1e3,,,\n");
  const Outcome run = RunQxem({"forward", "--coils", kCoils, dir.Path("models.csv")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "station,x,note," + kCoilHeader + "\n" +
                         "\"A,1\",0.10,\"said \"\"hi\"\"\"," + CsvReadings(kCoils, kTwoLayers) + "\n" +
                         "B 2,1e3,," + CsvReadings(kCoils, Model{{0.01}, {}}) + "\n");
}

// The filled cells set each row's layer count, not the header: 10 alone is a half-space, and 20,5
// with one depth is two layers, even though its empty layer3 cell comes before that depth.
TEST(Forward, RowsOfDifferentLayerCountsLeaveCellsEmpty) {
  const Outcome run = RunQxem({"forward", "--coils", kCoils},
                          Input("layer1,layer2,layer3,depth1,depth2\n"
                                    "20,5,100,2.5,10\n"
                                    "10,,,,\n"
                                    "20,5,,2.5,\n"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kCoilHeader + "\n" + CsvReadings(kCoils, kThreeLayers) + "\n" +
                         CsvReadings(kCoils, kHalfSpace) + "\n" + CsvReadings(kCoils, kTwoLayers) + "\n");
}

TEST(Forward, TheDefaultInstrumentAndHeight) {
  // Spelled out by hand, while the header below is built from Qx71Coils, so the two must agree in
  // coils and order for the output to match.
  const std::string qx71 = "HCP10f6400h0,VCP10f6400h0,HCP20f1600h0,VCP20f1600h0,HCP40f400h0,VCP40f400h0";
  const Outcome run = RunQxem({"forward"}, Input("layer1\n10\n"));
  EXPECT_EQ(run.status, 0) << run.err;
  std::string header;
  for (const auto& c : Qx71Coils()) {
    const std::string n = CoilName(c);
    header += (header.empty() ? "" : ",") + n + "," + n + "_inph," + n + "_quad";
  }
  EXPECT_EQ(run.out, header + "\n" + CsvReadings(qx71, kHalfSpace) + "\n");

  // The height option fills in coils that name none, and the column names then carry it as h0.5.
  const Outcome raised = RunQxem({"forward", "--coils", "HCP1f30000,VCP2f1000", "--height", "0.5"},
                             Input("layer1,layer2,depth1\n20,5,2.5\n"));
  EXPECT_EQ(raised.status, 0) << raised.err;
  EXPECT_EQ(raised.out, "HCP1f30000h0.5,HCP1f30000h0.5_inph,HCP1f30000h0.5_quad,"
                        "VCP2f1000h0.5,VCP2f1000h0.5_inph,VCP2f1000h0.5_quad\n" +
                            CsvReadings("HCP1f30000h0.5,VCP2f1000h0.5", kTwoLayers) + "\n");
}

TEST(Forward, SeedTransformGivesTheSeedNumbers) {
  const std::string coils = "HCP10f6400,VCP20f1600";
  const Outcome run = RunQxem({"forward", "--transform", "seed", "--coils", coils},
                          Input("res1,res2,thick1\n50,200,2.5\n"));
  EXPECT_EQ(run.status, 0) << run.err;
  // Starts after the first newline, which leaves the header out of the comparison.
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), CsvReadings(coils, kTwoLayers, Transform::kSeed) + "\n");
}

// Fields that are not part of the model keep their source text, such as 1.50, the nested tag and
// the escaped quote. The blank line gives no output line, and the CR LF ending comes out as LF.
TEST(Forward, JsonLinesInAndOut) {
  TempDir dir;
  dir.Write("models.jsonl",
            "{\"x\": 1.50, \"layer\": [20, 5], \"depth\": [2.5], \"tag\": {\"a\": [1]}}\n"
            "\n"
            "{\"name\": \"q\\\"r\", \"res\": [50, 200, 10], \"thick\": [2.5, 7.5]}\r\n");
  const Outcome run = RunQxem({"forward", "--coils", kCoils, dir.Path("models.jsonl")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"x\": 1.50, \"tag\": {\"a\": [1]}, " + JsonReadings(kCoils, kTwoLayers) + "}\n" +
                         "{\"name\": \"q\\\"r\", " + JsonReadings(kCoils, kThreeLayers) + "}\n");

  // --format says so for standard input too.
  const Outcome piped = RunQxem({"forward", "--format", "jsonl", "--coils", kCoils},
                            Input("{\"layer\": [10]}\n"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  // With no other field to copy, the readings follow the opening brace directly, without a comma.
  EXPECT_EQ(piped.out, "{" + JsonReadings(kCoils, kHalfSpace) + "}\n");
}

TEST(Forward, CsvToJsonLinesAndBackByTheFileNames) {
  TempDir dir;
  // JSON allows no leading zeros in a number, so 007 must come out as a string while 1.5 stays a
  // number.
  dir.Write("m.csv", "x,name,layer1,layer2,depth1\n1.5,007,20,5,2.5\n");
  const Outcome to_json = RunQxem({"forward", "--coils", kCoils, dir.Path("m.csv"), "-o", dir.Path("r.jsonl")});
  EXPECT_EQ(to_json.status, 0) << to_json.err;
  EXPECT_EQ(to_json.out, "");
  EXPECT_EQ(dir.Read("r.jsonl"), "{\"x\": 1.5, \"name\": \"007\", " + JsonReadings(kCoils, kTwoLayers) + "}\n");

  // The second record has its fields in another order and no name; its x must still land in the x
  // column and its name cell stay empty. The comma in "a,b" forces quotes in the CSV.
  dir.Write("m.jsonl", "{\"x\": 1.5, \"name\": \"a,b\", \"layer\": [20, 5], \"depth\": [2.5]}\n"
                       "{\"layer\": [10], \"x\": 2}\n");
  const Outcome to_csv = RunQxem({"forward", "--coils", kCoils, dir.Path("m.jsonl"), "-o", dir.Path("r.csv")});
  EXPECT_EQ(to_csv.status, 0) << to_csv.err;
  EXPECT_EQ(dir.Read("r.csv"), "x,name," + kCoilHeader + "\n1.5,\"a,b\"," + CsvReadings(kCoils, kTwoLayers) +
                                   "\n2,," + CsvReadings(kCoils, kHalfSpace) + "\n");
}

TEST(Forward, ThreadCountDoesNotChangeTheOutput) {
  std::string models = "id,layer1,layer2,layer3,depth1,depth2\n";
  // The first depth runs from 0.5 to 6.5 m and so stays above the second at 9 m, which keeps each
  // model's interfaces in order.
  for (int i = 0; i < 4000; ++i) {
    models += std::to_string(i) + "," + std::to_string(1 + i % 97) + "," + std::to_string(1 + i % 13) + ",50," +
              std::to_string(0.5 + i % 7) + ",9\n";
  }
  TempDir dir;
  dir.Write("m.csv", models);
  const Outcome one = RunQxem({"forward", "--coils", "HCP1f30000", "-j", "1", dir.Path("m.csv")});
  const Outcome four = RunQxem({"forward", "--coils", "HCP1f30000", "-j", "4", dir.Path("m.csv")});
  // Both runs must succeed before they are compared, since two failed runs could match with
  // equally empty outputs.
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(four.status, 0) << four.err;
  // 4000 rows and the header.
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 4001);
  EXPECT_EQ(one.out, four.out);
  // The last model's row must be there under its own id. If it were missing, npos + 1 wraps to 0
  // and the header's first characters fail the comparison.
  EXPECT_EQ(one.out.substr(one.out.rfind("\n3999,") + 1, 5), "3999,");
}

TEST(Forward, HelpVersionAndUsage) {
  const Outcome version = RunQxem({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("qxem ") + QXEM_VERSION_TEXT + "\n");
  const Outcome help = RunQxem({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("forward"), std::string::npos);
  const Outcome forward_help = RunQxem({"forward", "--help"});
  EXPECT_EQ(forward_help.status, 0);
  EXPECT_NE(forward_help.out.find("--keep-going"), std::string::npos);

  // Each of these must end with status 2, a message and no output, even though a valid model waits
  // on standard input.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"nonsense"}, {"forward", "--no-such-option"}, {"forward", "--transform", "fast"},
           {"forward", "--coils", "HCP1", "--instrument", "qx71"}, {"forward", "-j", "x"},
           {"forward", "--format", "xml"}}) {
    const Outcome run = RunQxem(args, Input("layer1\n10\n"));
    // The first case has no arguments, and back() on an empty vector is undefined.
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args.back());
    EXPECT_NE(run.err, "");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace qxem::e2e
