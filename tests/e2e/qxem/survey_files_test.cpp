// Survey files as surveyors' software writes them, read by qxem invert and
// qxem forward: every dialect to the same answer, a coil name without its
// frequency refused rather than guessed, an instrument's own headers renamed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

const std::vector<std::string> kOneLayer = {"invert", "--layers", "1", "-j", "1"};

Outcome Invert(const std::string& survey, std::vector<std::string> options = {}) {
  std::vector<std::string> args = kOneLayer;
  args.insert(args.end(), options.begin(), options.end());
  return RunQxem(args, Input(survey));
}

TEST(SurveyFiles, EveryDialectInvertsToTheSameBytes) {
  const Outcome comma = Invert("x,HCP10f6400h0,VCP10f6400h0\n1,20.5,22.25\n2,30,31\n");
  ASSERT_EQ(comma.status, 0) << comma.err;
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"semicolon, decimal comma", "x;HCP10f6400h0;VCP10f6400h0\n1;20,5;22,25\n2;30;31\n"},
      {"tab, CR LF", "x\tHCP10f6400h0\tVCP10f6400h0\r\n1\t20.5\t22.25\r\n2\t30\t31\r\n"},
      {"blanks, CR", "x  HCP10f6400h0  VCP10f6400h0\r 1  20.5  22.25\r 2  30  31\r"},
      {"byte-order mark, quotes", "\xEF\xBB\xBFx,\"HCP10f6400h0\",VCP10f6400h0\n1,\"20.5\",22.25\n2,30,31\n"},
      {"comments", "# crs=EPSG:32631\n# logger 7\nx,HCP10f6400h0,VCP10f6400h0\n1,20.5,22.25\n2,30,31\n"},
      {"short names, the instrument's", "x,HCP10,VCP10\n1,20.5,22.25\n2,30,31\n"},
      {"an instrument's own names", "x,Cond.1 [mS/m],Cond.2 [mS/m]\n1,20.5,22.25\n2,30,31\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options;
    if (std::string(c.what).rfind("short", 0) == 0) options = {"--instrument", "qx71"};
    if (std::string(c.what).rfind("an instrument", 0) == 0) {
      options = {"--rename", "Cond.1 [mS/m]=HCP10f6400h0,Cond.2 [mS/m]=VCP10f6400h0"};
    }
    const Outcome run = Invert(c.text, options);
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_EQ(run.out, comma.out) << c.what;
  }
}

TEST(SurveyFiles, AShortCoilNameWithoutAFrequencyIsRefused) {
  TempDir dir;
  dir.Write("s.csv", "x,HCP10,VCP10\n1,20,22\n");
  const Outcome run = RunQxem({"invert", dir.Path("s.csv"), "-o", dir.Path("o.csv")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, dir.Path("s.csv") +
                         ":1: HCP10: no frequency in the coil's name: give --frequency HZ (or --instrument qx71), "
                         "or name the column in full, such as HCP10f6400h0\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"s.csv"});

  // --frequency completes every short name, as a full name would.
  const Outcome given = Invert("x,HCP10,VCP10\n1,20,22\n", {"--frequency", "6400"});
  const Outcome full = Invert("x,HCP10f6400h0,VCP10f6400h0\n1,20,22\n");
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, full.out);

  const Outcome json = Invert("{\"readings\": {\"VCP0.71\": {\"eca\": 20}}}\n");
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.err, "<stdin>:1: readings: VCP0.71: no frequency in the coil's name: give --frequency HZ (or "
                      "--instrument qx71), or name the column in full, such as VCP0.71f<HZ>h0\n");

  const Outcome forward = RunQxem({"forward", "--coils", "HCP10,VCP0.71f30000"}, Input("layer1\n20\n"));
  EXPECT_EQ(forward.status, 2);
  EXPECT_EQ(forward.err, "qxem forward: --coils: HCP10: no frequency in the coil's name: give --frequency HZ (or "
                         "--instrument qx71), or name the column in full, such as HCP10f6400h0\n");
  EXPECT_EQ(forward.out, "");
  const Outcome by_instrument = RunQxem({"forward", "--coils", "HCP10,VCP40", "--instrument", "qx71"}, Input("layer1\n20\n"));
  const Outcome by_name = RunQxem({"forward", "--coils", "HCP10f6400h0,VCP40f400h0"}, Input("layer1\n20\n"));
  EXPECT_EQ(by_instrument.status, 0) << by_instrument.err;
  EXPECT_EQ(by_instrument.out, by_name.out);
  const Outcome by_frequency = RunQxem({"forward", "--coils", "HCP10", "--frequency", "6400"}, Input("layer1\n20\n"));
  EXPECT_EQ(by_frequency.out, RunQxem({"forward", "--coils", "HCP10f6400"}, Input("layer1\n20\n")).out);
}

TEST(SurveyFiles, ByteOrderMarksAndValidUtf8) {
  // Both readings of a file with a mark are fitted: one layer from two coils.
  const Outcome bom = Invert("\xEF\xBB\xBFHCP1f30000,VCP1f30000\n20,22\n");
  const Outcome plain = Invert("HCP1f30000,VCP1f30000\n20,22\n");
  EXPECT_EQ(bom.status, 0) << bom.err;
  EXPECT_EQ(bom.out, plain.out);
  // A name starting with another character whose first byte is EF is text.
  const Outcome wide = RunQxem({"forward", "--coils", "HCP1f30000"}, Input("\xEF\xBD\x98,layer1\n1,20\n"));
  EXPECT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(wide.out.rfind("\xEF\xBD\x98,HCP1f30000h0,", 0), 0u) << wide.out;
}

TEST(SurveyFiles, LineNumbersCountEveryLineEnd) {
  const Outcome run = RunQxem({"forward"}, Input("n,layer1\r\"a\rb\",20\rc,x\r"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "<stdin>:4: layer1: \"x\" is not a number\n");
  const Outcome ambiguous = Invert("# note\nx;y,HCP1f30000\n1;2,3\n");
  EXPECT_EQ(ambiguous.status, 2);
  EXPECT_EQ(ambiguous.err, "<stdin>:2: the header line has commas and semicolons between its names, so which one "
                           "separates the columns is not clear: give --delimiter\n");
  EXPECT_EQ(Invert("# note\nx;y,HCP1f30000\n1;2,3\n", {"--delimiter", "comma"}).status, 0);
}

TEST(SurveyFiles, EmptyHeaderCellsPassThroughAsUnnamedColumns) {
  const Outcome forward = RunQxem({"forward", "--coils", "HCP1f30000"}, Input("x,,layer1,\n1,a,20,b\n"));
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(forward.out.substr(0, forward.out.find('\n')), "x,,,HCP1f30000h0,HCP1f30000h0_inph,HCP1f30000h0_quad");
  EXPECT_EQ(forward.out.substr(forward.out.find('\n') + 1, 6), "1,a,b,");
  const Outcome invert = Invert(",x,,HCP1f30000\np,1,q,20\n");
  EXPECT_EQ(invert.status, 0) << invert.err;
  EXPECT_EQ(invert.out.rfind(",x,,layer1,", 0), 0u) << invert.out;
  EXPECT_EQ(invert.out.substr(invert.out.find('\n') + 1, 6), "p,1,q,");
}

TEST(SurveyFiles, TheInputsFormatIsItsOwnAndFormatNamesTheOutputs) {
  // A CSV on standard input written as JSON Lines on standard output.
  const Outcome to_json = Invert("x,HCP1f30000\n1,20\n", {"--format", "jsonl"});
  EXPECT_EQ(to_json.status, 0) << to_json.err;
  EXPECT_EQ(to_json.out.rfind("{\"x\": 1, \"layer\": [", 0), 0u) << to_json.out;
  // JSON Lines on standard input told by its first byte, written as CSV.
  const Outcome from_json = Invert("\n{\"x\": 1, \"readings\": {\"HCP1f30000\": {\"eca\": 20}}}\n", {"--format", "csv"});
  EXPECT_EQ(from_json.status, 0) << from_json.err;
  EXPECT_EQ(from_json.out.rfind("x,layer1,", 0), 0u) << from_json.out;
  const Outcome forward = RunQxem({"forward", "--coils", "HCP1f30000", "--format", "jsonl"}, Input("id,layer1\na,20\n"));
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(forward.out.rfind("{\"id\": \"a\", \"readings\": {\"HCP1f30000h0\": {\"eca\": ", 0), 0u) << forward.out;
}

}  // namespace
}  // namespace qxem::e2e
