// Survey files as surveyors' software writes them, read by qxem invert and
// qxem forward: every dialect to the same answer, a coil name without its
// frequency refused rather than guessed, an instrument's own headers renamed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Runs qxem on small surveys and models, then checks its exit status, its output and its messages.
// Expected output is mostly another run's: a variant and its plain form must give the same text,
// so few fitted numbers are written down here. Input usually goes through standard input, which is
// why messages name <stdin>; the refusal test uses a TempDir to see which files remain. Invert
// puts this one-layer command before a test's own options, and tests of forward or of other layer
// counts call RunQxem directly.
const std::vector<std::string> kOneLayer = {"invert", "--layers", "1", "-j", "1"};

// Works on a copy of kOneLayer, so one call's options do not reach the next. No file argument is
// passed: the survey text arrives on standard input.
Outcome Invert(const std::string& survey, std::vector<std::string> options = {}) {
  std::vector<std::string> args = kOneLayer;
  args.insert(args.end(), options.begin(), options.end());
  return RunQxem(args, Input(survey));
}

TEST(SurveyFiles, EveryDialectInvertsToTheSameBytes) {
  // The reference for the whole table. It is asserted, not just expected, because a failed run
  // here would leave nothing meaningful to compare with.
  const Outcome comma = Invert("x,HCP10f6400h0,VCP10f6400h0\n1,20.5,22.25\n2,30,31\n");
  ASSERT_EQ(comma.status, 0) << comma.err;
  // The label does more than name a case in failures: its opening words choose the options below,
  // so rewording "short" or "an instrument" at its start changes what is run.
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
    // The survey's crs line goes first into the result.
    const bool crs = c.text.rfind("# crs=", 0) == 0;
    // Of the two comment lines in that case only the crs line is expected back; "# logger 7" must
    // not appear, or the texts would differ.
    EXPECT_EQ(run.out, (crs ? "# crs=EPSG:32631\n" : "") + comma.out) << c.what;
  }
}

TEST(SurveyFiles, AShortCoilNameWithoutAFrequencyIsRefused) {
  TempDir dir;
  dir.Write("s.csv", "x,HCP10,VCP10\n1,20,22\n");
  // The output goes to a named file so that the folder listing below can show that the refusal
  // left neither a result nor a temporary.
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

  // The same refusal for JSON input, where the message leads with the field path, readings then
  // the coil. The suggested name carries the placeholder <HZ> here, while HCP10 is offered with
  // 6400 filled in.
  const Outcome json = Invert("{\"readings\": {\"VCP0.71\": {\"eca\": 20}}}\n");
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.err, "<stdin>:1: readings: VCP0.71: no frequency in the coil's name: give --frequency HZ (or "
                      "--instrument qx71), or name the column in full, such as VCP0.71f<HZ>h0\n");

  // The second coil has a frequency but no height and draws no complaint: only HCP10 is named. The
  // fault lies in an option, so the message starts with the command and --coils instead of an
  // input line.
  const Outcome forward = RunQxem({"forward", "--coils", "HCP10,VCP0.71f30000"}, Input("layer1\n20\n"));
  EXPECT_EQ(forward.status, 2);
  EXPECT_EQ(forward.err, "qxem forward: --coils: HCP10: no frequency in the coil's name: give --frequency HZ (or "
                         "--instrument qx71), or name the column in full, such as HCP10f6400h0\n");
  EXPECT_EQ(forward.out, "");
  // The instrument gives each coil its own frequency: HCP10 becomes 6400 and VCP40 becomes 400.
  // One --frequency value could not stand in for it here.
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
  // The mark in the first survey touches the first coil's name, with no other column between, so a
  // mark left in place would become part of that name.
  const Outcome plain = Invert("HCP1f30000,VCP1f30000\n20,22\n");
  EXPECT_EQ(bom.status, 0) << bom.err;
  EXPECT_EQ(bom.out, plain.out);
  // A name starting with another character whose first byte is EF is text.
  const Outcome wide = RunQxem({"forward", "--coils", "HCP1f30000"}, Input("\xEF\xBD\x98,layer1\n1,20\n"));
  EXPECT_EQ(wide.status, 0) << wide.err;
  // The passed-through column keeps its name and its place in front, and the coil, asked for
  // without a height, is written out with h0.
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
  // With the delimiter given, "x;y" is one column name and "1;2" its cell, which leaves 3 as the
  // reading.
  EXPECT_EQ(Invert("# note\nx;y,HCP1f30000\n1;2,3\n", {"--delimiter", "comma"}).status, 0);
}

TEST(SurveyFiles, EmptyHeaderCellsPassThroughAsUnnamedColumns) {
  const Outcome forward = RunQxem({"forward", "--coils", "HCP1f30000"}, Input("x,,layer1,\n1,a,20,b\n"));
  EXPECT_EQ(forward.status, 0) << forward.err;
  // layer1 is consumed and the other three columns stay in order: x and two empty names give
  // "x,,,", and the row 1,a,20,b gives "1,a,b,".
  EXPECT_EQ(forward.out.substr(0, forward.out.find('\n')), "x,,,HCP1f30000h0,HCP1f30000h0_inph,HCP1f30000h0_quad");
  EXPECT_EQ(forward.out.substr(forward.out.find('\n') + 1, 6), "1,a,b,");
  const Outcome invert = Invert(",x,,HCP1f30000\np,1,q,20\n");
  EXPECT_EQ(invert.status, 0) << invert.err;
  EXPECT_EQ(invert.out.rfind(",x,,layer1,", 0), 0u) << invert.out;
  EXPECT_EQ(invert.out.substr(invert.out.find('\n') + 1, 6), "p,1,q,");
  // As JSON Lines fields, two unnamed columns would be one field twice.
  const Outcome json = Invert(",x,,HCP1f30000\np,1,q,20\n", {"--format", "jsonl"});
  EXPECT_EQ(json.status, 2);
  // Columns are counted from 1 across the survey's header, and the clash is reported before
  // anything is written to standard output.
  EXPECT_EQ(json.err, "<stdin>:1: columns 1 and 3 have no name, and JSON Lines fields need one each: name them "
                      "in the header\n");
  EXPECT_EQ(json.out, "");
}

TEST(SurveyFiles, TheInputsFormatIsItsOwnAndFormatNamesTheOutputs) {
  // A CSV on standard input written as JSON Lines on standard output.
  const Outcome to_json = Invert("x,HCP1f30000\n1,20\n", {"--format", "jsonl"});
  EXPECT_EQ(to_json.status, 0) << to_json.err;
  EXPECT_EQ(to_json.out.rfind("{\"x\": 1, \"layer\": [", 0), 0u) << to_json.out;
  // JSON Lines on standard input told by its first byte, written as CSV.
  const Outcome from_json = Invert("\n{\"x\": 1, \"readings\": {\"HCP1f30000\": {\"eca\": 20}}}\n", {"--format", "csv"});
  // The input opens with an empty line, so the brace that marks JSON Lines has to be found past
  // it.
  EXPECT_EQ(from_json.status, 0) << from_json.err;
  EXPECT_EQ(from_json.out.rfind("x,layer1,", 0), 0u) << from_json.out;
  const Outcome forward = RunQxem({"forward", "--coils", "HCP1f30000", "--format", "jsonl"}, Input("id,layer1\na,20\n"));
  EXPECT_EQ(forward.status, 0) << forward.err;
  // The id cell is text and comes out quoted, whereas the x cell above, a number, is written
  // without quotes.
  EXPECT_EQ(forward.out.rfind("{\"id\": \"a\", \"readings\": {\"HCP1f30000h0\": {\"eca\": ", 0), 0u) << forward.out;
}

TEST(SurveyFiles, CellsNotReadPassThroughByteForByte) {
  // A semicolon file's cells: a decimal comma, a quoted delimiter, a line
  // end and a quote in a quoted cell, spaces, UTF-8, an empty cell.
  const std::string survey =
      "note;lon;HCP1f30000;id\n"
      "\"a;b \"\"c\"\"\r\nd\";  12,5 ;20;\xC3\xA9t\xC3\xA9\n"
      "  x  ;;21;\n";
  const Outcome run = Invert(survey);
  ASSERT_EQ(run.status, 0) << run.err;
  // The header holds no quoted line end, so the first newline in the output ends it and the first
  // data row starts right after.
  const std::size_t first = run.out.find('\n') + 1;
  // The output is separated by commas, so "  12,5 " now needs quotes that it did not have in the
  // semicolon file. The reading, 20, is dropped, which puts id directly after lon.
  const std::string row = "\"a;b \"\"c\"\"\r\nd\",\"  12,5 \",\xC3\xA9t\xC3\xA9,";
  EXPECT_EQ(run.out.substr(first, row.size()), row);
  // Searched for instead of taken at an offset, because the first row contains a line end of its
  // own and ends in fitted values of unknown length.
  EXPECT_NE(run.out.find("\n\"  x  \",,"), std::string::npos) << run.out;
  // And as JSON Lines, each cell's text as a string.
  const Outcome json = Invert(survey, {"--format", "jsonl"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The doubled quotes are undone before JSON escaping, and "  12,5 " stays a string with its
  // blanks instead of turning into a number.
  EXPECT_EQ(json.out.rfind("{\"note\": \"a;b \\\"c\\\"\\r\\nd\", \"lon\": \"  12,5 \", \"id\": \"\xC3\xA9t\xC3\xA9\"", 0), 0u)
      << json.out;
}


TEST(SurveyFiles, EachStationsOwnHeightAndTheInstrumentsOwnNamesInvertBackToTheModels) {
  // A hand-held instrument at three heights over three earths, its columns
  // named as its software names them.
  const struct {
    // Height and model are kept as text as well as numbers: the text is what qxem is given and
    // what the height column must repeat exactly, while the numbers serve the tolerance checks.
    const char* height;
    const char* model;  // layer1,layer2,depth1
    double layer1, layer2, depth1;
  } stations[] = {{"0", "20,100,3", 20, 100, 3}, {"0.5", "50,5,8", 50, 5, 8}, {"1.25", "35,80,2", 35, 80, 2}};
  // The order matters: the n-th name receives the n-th coil of forward's default output, and the
  // renames below must map it back to that same coil.
  const char* const kNames[] = {"Cond.1 [mS/m]", "Cond.2 [mS/m]", "Cond.3 [mS/m]",
                                "Cond.4 [mS/m]", "Cond.5 [mS/m]", "Cond.6 [mS/m]"};
  std::string survey = "station,height";
  for (const char* name : kNames) survey += std::string(",") + name;
  survey += "\n";
  for (const auto& s : stations) {
    const Outcome f = RunQxem({"forward", "--height", s.height}, Input(std::string("layer1,layer2,depth1\n") + s.model + "\n"));
    ASSERT_EQ(f.status, 0) << f.err;
    const std::vector<std::string> cells = Split(Lines(f.out)[1], ',');
    survey += std::string("s") + s.height + "," + s.height;
    // Forward writes three columns a coil, the ECa first and then _inph and _quad, so the six
    // values are in cells 0, 3, 6, 9, 12 and 15.
    for (std::size_t c = 0; c < 6; ++c) survey += "," + cells[3 * c];  // the ECa of each coil
    survey += "\n";
  }
  const std::string renames = "Cond.1 [mS/m]=HCP10,Cond.2 [mS/m]=VCP10,Cond.3 [mS/m]=HCP20,"
                              "Cond.4 [mS/m]=VCP20,Cond.5 [mS/m]=HCP40,Cond.6 [mS/m]=VCP40";
  // kOneLayer is not used, since the models have two layers. The renames give short names, which
  // --instrument then has to complete, so both options must work together.
  const std::vector<std::string> args = {"invert", "-j", "1", "--instrument", "qx71", "--rename", renames};
  const Outcome run = RunQxem(args, Input(survey));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> names = Split(lines[0], ',');
  EXPECT_EQ(names[0], "station");
  EXPECT_EQ(names[1], "height");
  EXPECT_EQ(names[2], "layer1");
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<std::string> cells = Split(lines[i + 1], ',');
    EXPECT_EQ(cells[1], stations[i].height);
    // The tolerance is relative: a layer of 100 may be off by 0.001 and a depth of 2 by 0.00002.
    EXPECT_NEAR(std::stod(cells[2]) / stations[i].layer1, 1.0, 1e-5) << i;
    EXPECT_NEAR(std::stod(cells[3]) / stations[i].layer2, 1.0, 1e-5) << i;
    EXPECT_NEAR(std::stod(cells[4]) / stations[i].depth1, 1.0, 1e-5) << i;
  }
  // Read at the coils' height of 0, the raised stations fit worse: the column is what was used.
  std::string flat = survey;
  // The leading comma keeps the match off the station name, as in "s0.5,0.5,", where only the
  // second 0.5 is emptied. A height that is not found would make replace throw.
  for (const char* h : {",0.5,", ",1.25,"}) flat.replace(flat.find(h), std::string(h).size(), ",,");
  const Outcome ignored = RunQxem(args, Input(flat));
  ASSERT_EQ(ignored.status, 0) << ignored.err;
  // The first station was at height 0 already and its row is unchanged, so its result must be
  // identical; the second, raised to 0.5, must differ.
  EXPECT_EQ(Lines(ignored.out)[1], lines[1]);
  EXPECT_NE(Lines(ignored.out)[2], lines[2]);

  std::vector<std::string> coupled = args;
  coupled.insert(coupled.end(), {"--lateral", "1"});
  // The survey that was just inverted is now refused, because the added option needs one coil
  // height for all stations and these have three.
  const Outcome lateral = RunQxem(coupled, Input(survey));
  EXPECT_EQ(lateral.status, 2);
  EXPECT_EQ(lateral.err, "qxem invert: --lateral couples stations of one coil height; this survey's height column "
                         "gives each its own (invert without --lateral, or give the height by --height)\n");
}

}  // namespace
}  // namespace qxem::e2e
