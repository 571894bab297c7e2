// qxem invert reads a copy of the user's survey when it merges dated files
// (--time-lapse A.csv B.csv) or places a survey in latitude and longitude:
// every fault it finds names the user's file and line, never the copy's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Runs qxem invert on small surveys with a planted fault and compares the exit status and the
// whole of standard error with what is expected. Each table entry holds file texts, options and a
// message; Check writes the files, passes them in table order and puts their directory into the
// message. Many texts carry blank lines, comments or quoted cells of two lines, so that a line of
// the file and a row of data have different numbers. Expected line numbers count from 1 in the
// text as written, header and comments included.
struct Case {
  const char* what;
  std::vector<std::pair<const char*, std::string>> files;  // written, then given in this order
  std::vector<std::string> options;
  std::string err;  // every "@" the files' directory
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A new directory for each case, since the cases reuse names such as a.csv.
    TempDir dir;
    std::vector<std::string> args = {"invert"};
    // Options go before the files, which gives the form --time-lapse a.csv b.csv.
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const auto& [name, text] : c.files) {
      dir.Write(name, text);
      args.push_back(dir.Path(name));
    }
    args.insert(args.end(), {"-o", dir.Path("out.csv")});
    const Outcome o = RunQxem(args);
    EXPECT_EQ(o.status, 2) << c.what;
    std::string err;
    // "@b.csv:3" becomes the directory followed by "b.csv:3". This needs Path("") plus a name to
    // equal Path(name), and leaves no way to expect a literal "@".
    for (char ch : c.err) err += ch == '@' ? dir.Path("") : std::string(1, ch);
    EXPECT_EQ(o.err, err + "\n") << c.what;
  }
}

// The note column gives a place for a quoted line break; the final newline lets rows be appended
// directly.
const std::string kHead = "station,note,HCP10f6400h0,VCP10f6400h0\n";

TEST(InvertCopyLines, AFaultOfADatedFileNamesThatFileAndLine) {
  const std::string a = kHead + "1,,20,22\n2,\"two\nlines\",21,23\n3,,22,24\n";
  const std::vector<std::string> tl = {"--time-lapse"};
  Check({
      {"a bad cell in the second file",
       {{"a.csv", a}, {"b.csv", kHead + "1,,20,22\n2,,abc,23\n3,,22,24\n"}}, tl,
       "@b.csv:3: HCP10f6400h0: \"abc\" is not a number"},
      {"after a comment, blank lines, a cell of two lines and a station left out",
       {{"a.csv", a}, {"b.csv", "# b\n\n" + kHead + "1,\"x\ny\",20,22\n\n9,,20,22\n3,,22,-\n"}}, tl,
       "qxem invert: --time-lapse: 1 station of later dates matched no station of @a.csv: left out (the first: "
       "@b.csv:7: station 9 is not in @a.csv)\n@b.csv:8: VCP10f6400h0: \"-\" is not a number"},
      {"in the first file, after a cell of two lines",
       {{"a.csv", kHead + "1,\"two\nlines\",20,22\n2,,21,2x\n"}, {"b.csv", kHead + "1,,20,22\n2,,21,23\n"}}, tl,
       "@a.csv:4: VCP10f6400h0: \"2x\" is not a number"},
      {"in the third of three files",
       {{"a.csv", a}, {"b.csv", a}, {"c.csv", kHead + "1,,20,22\n2,,21,23\n3,,22,nope\n"}}, tl,
       "@c.csv:4: VCP10f6400h0: \"nope\" is not a number"},
      {"semicolon files with the decimal comma",
       {{"a.csv", "station;HCP10f6400h0;VCP10f6400h0\n1;20,5;22\n2;21;23\n"},
        {"b.csv", "station;HCP10f6400h0;VCP10f6400h0\n\n1;20;22,5\n2;2,1,3;23\n"}}, tl,
       "@b.csv:4: HCP10f6400h0: \"2,1,3\" is not a number"},
      {"an _err cell",
       {{"a.csv", "station,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0\n1,20,1,22\n"},
        {"b.csv", "station,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0\n\n1,20,one,22\n"}}, tl,
       "@b.csv:3: HCP10f6400h0_err: \"one\" is not a number"},
      {"dated files in latitude and longitude, placed once merged",
       {{"a.csv", "station,lat,lon,HCP10f6400h0,VCP10f6400h0\n1,52,5,20,22\n2,52.0001,5,21,23\n"},
        {"b.csv", "\nstation,lat,lon,HCP10f6400h0,VCP10f6400h0\n1,52,5,20,22\n2,52.0001,5,x,23\n"}}, tl,
       "@b.csv:4: HCP10f6400h0: \"x\" is not a number"},
  });
}

TEST(InvertCopyLines, AFaultOfASurveyInLatitudeAndLongitudeNamesItsOwnLine) {
  const std::string head = "lat,lon,note,HCP10f6400h0,VCP10f6400h0";
  Check({
      {"a header after blank and comment lines",
       {{"g.csv", "\n\n# field notes\nlat,lon,HCP10f6400h0,VCP10f6400h0,layer1\n52,5,20,22,1\n"}}, {},
       "@g.csv:4: column layer1 would clash with an output column of that name"},
      {"a cell after a cell of two lines and a blank line",
       {{"g.csv", "# c\n" + head + "\n52,5,\"a\nb\",20,22\n\n52.0001,5,,abc,23\n"}}, {},
       "@g.csv:6: HCP10f6400h0: \"abc\" is not a number"},
      {"a semicolon file with the decimal comma",
       {{"g.csv", "\nlat;lon;HCP10f6400h0;VCP10f6400h0\n52;5;20,5;22\n52,0001;5;x;23\n"}}, {},
       "@g.csv:4: HCP10f6400h0: \"x\" is not a number"},
  });
}

}  // namespace
}  // namespace qxem::e2e
