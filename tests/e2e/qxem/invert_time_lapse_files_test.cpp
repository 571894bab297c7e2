// qxem invert --time-lapse A.csv B.csv: one survey file per date, their
// stations matched by a station column or by position; the result is the
// same bytes as that of the one survey of those dates with a time column.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

const char* const kCoils = "HCP10f6400h0,VCP10f6400h0,HCP20f1600h0,VCP20f1600h0";

// Readings of station s at date t, mS/m: a deeper layer that dries.
std::string Readings(int s, int t, char sep, bool decimal_comma) {
  std::string out;
  for (int c = 0; c < 4; ++c) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", (40.0 + 0.7 * s + 3.0 * c) * (1.0 - 0.1 * t * (c + 1) / 4.0));
    std::string cell = b;
    if (decimal_comma) cell.replace(cell.find('.'), 1, ",");
    out += sep + cell;
  }
  return out;
}

std::string Place(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// 9 stations on a 3 m grid at the first date; at the second the same in
// the reverse order, each moved by 0.25 m in x and y, station 5 missing
// and one more far from all. A default match distance of 1 m (a third of
// 3 m) matches them.
TEST(InvertTimeLapseFiles, StationsMatchedByPosition) {
  TempDir dir;
  std::string a = std::string("x,y,") + kCoils + "\n", b = a;
  std::string one = std::string("time,station,x,y,") + kCoils + "\n", later;
  for (int s = 0; s < 9; ++s) {
    const std::string row = Place(3 * (s % 3)) + "," + Place(3 * (s / 3)) + Readings(s, 0, ',', false) + "\n";
    a += row;
    one += "1," + std::to_string(s + 1) + "," + row;
  }
  for (int s = 8; s >= 0; --s) {
    if (s == 4) continue;
    const std::string row =
        Place(3 * (s % 3) + 0.25) + "," + Place(3 * (s / 3) - 0.25) + Readings(s, 1, ',', false) + "\n";
    b += row;
    later += "2," + std::to_string(s + 1) + "," + row;
  }
  b += "40,40" + Readings(0, 1, ',', false) + "\n";
  dir.Write("a.csv", a);
  dir.Write("b.csv", b);
  dir.Write("one.csv", one + later);
  const Outcome o = RunQxem({"invert", "--time-lapse", dir.Path("a.csv"), dir.Path("b.csv"), "-o", dir.Path("out.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1),
            "qxem invert: --time-lapse: 1 station of later dates matched no station of " + dir.Path("a.csv") +
                       " within 1 m: left out (the first: " + dir.Path("b.csv") + ":10: no station within 1 m)\n");
  const Outcome single = RunQxem({"invert", "--time-lapse", dir.Path("one.csv"), "-o", dir.Path("one_out.csv")});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(dir.Read("out.csv"), dir.Read("one_out.csv"));
  EXPECT_EQ(dir.Read("out.csv").substr(0, 13), "time,station,");

  // Closer than the moves: only the first date is left.
  const Outcome tight = RunQxem({"invert", "--time-lapse", "--match-distance", "0.3", dir.Path("a.csv"), dir.Path("b.csv"),
                                 "-o", dir.Path("tight.csv")});
  ASSERT_EQ(tight.status, 0) << tight.err;
  EXPECT_EQ(tight.err.substr(0, tight.err.find('\n') + 1),
            "qxem invert: --time-lapse: 9 stations of later dates matched no station of " + dir.Path("a.csv") +
                " within 0.3 m: left out (the first: " + dir.Path("b.csv") + ":2: no station within 0.3 m)\n");
}

// A station column matches them, in any row and column order, in
// semicolon files with decimal commas; three dates in the files' order.
TEST(InvertTimeLapseFiles, StationsMatchedByStationColumn) {
  TempDir dir;
  std::string coils = kCoils;
  for (char& c : coils) c = c == ',' ? ';' : c;
  std::string one = "time;station;note;" + coils + "\n";
  std::vector<std::string> files;
  for (int t = 0; t < 3; ++t) {
    std::string f = "station;note;" + coils + "\n";
    for (int k = 0; k < 6; ++k) {
      const int s = t == 1 ? 5 - k : k;
      const std::string row = "s" + std::to_string(s) + ";\"a;b\"" + Readings(s, t, ';', true) + "\n";
      f += row;
      one += std::to_string(t + 1) + ";" + row;
    }
    if (t == 2) f += "s9;x" + Readings(9, t, ';', true) + "\n";
    files.push_back(dir.Path("d" + std::to_string(t) + ".csv"));
    dir.Write("d" + std::to_string(t) + ".csv", f);
  }
  dir.Write("one.csv", one);
  const Outcome o = RunQxem({"invert", "--time-lapse", "--smooth", "--alpha", "1", files[0], files[1], files[2], "-o",
                             dir.Path("out.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1),
            "qxem invert: --time-lapse: 1 station of later dates matched no station of " + files[0] +
                ": left out (the first: " + files[2] + ":8: station s9 is not in " + files[0] + ")\n");
  const Outcome single =
      RunQxem({"invert", "--time-lapse", "--smooth", "--alpha", "1", dir.Path("one.csv"), "-o", dir.Path("one_out.csv")});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(dir.Read("out.csv"), dir.Read("one_out.csv"));
}

// Two dated files, each a header "station<sep>NAMES<sep>coils" and rows
// "sN<sep>CELLS<sep>readings", inverted together: the output must be the
// one survey of both dates' output. Returns the output.
std::string MergedAsOneSurvey(const std::string& names, const std::string& cells, int stations, char sep,
                              bool decimal_comma) {
  TempDir dir;
  const std::string header = names + "\n";
  const std::string time_column = std::string("time") + sep;
  std::string one = time_column + header, a = header, b = header;
  for (int s = 0; s < stations; ++s) {
    const std::string id = "s" + std::to_string(s) + sep + cells;
    a += id + Readings(s, 0, sep, decimal_comma) + "\n";
    b += id + Readings(s, 1, sep, decimal_comma) + "\n";
    one += std::string("1") + sep + id + Readings(s, 0, sep, decimal_comma) + "\n";
  }
  for (int s = 0; s < stations; ++s) {
    one += std::string("2") + sep + "s" + std::to_string(s) + sep + cells + Readings(s, 1, sep, decimal_comma) + "\n";
  }
  dir.Write("a.csv", a);
  dir.Write("b.csv", b);
  dir.Write("one.csv", one);
  const Outcome o = RunQxem({"invert", "--time-lapse", dir.Path("a.csv"), dir.Path("b.csv"), "-o", dir.Path("out.csv")});
  EXPECT_EQ(o.status, 0) << o.err;
  const Outcome single = RunQxem({"invert", "--time-lapse", dir.Path("one.csv"), "-o", dir.Path("one_out.csv")});
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(dir.Read("out.csv"), dir.Read("one_out.csv"));
  return dir.Read("out.csv");
}

// Comma files whose column names hold a semicolon and a tab: the merged
// survey quotes them, so that its header's delimiter stays clear.
TEST(InvertTimeLapseFiles, NamesThatHoldAnotherDelimiterPassThrough) {
  const std::string out =
      MergedAsOneSurvey(std::string("station,\"a;b\",\"c\td\",") + kCoils, "1,2", 4, ',', false);
  EXPECT_EQ(out.substr(0, out.find(",layer1,")), "time,station,\"a;b\",\"c\td\"");
}

// Semicolon files with the decimal comma and a name holding a comma: the
// merged survey keeps the name quoted, its header's delimiter clear.
TEST(InvertTimeLapseFiles, ANameHoldingACommaInSemicolonFiles) {
  const std::string out = MergedAsOneSurvey(
      "station;\"a,b\";HCP10f6400h0;VCP10f6400h0;HCP20f1600h0;VCP20f1600h0", "1,5", 3, ';', true);
  EXPECT_EQ(out.substr(0, out.find(",layer1,")), "time,station,\"a,b\"");
}

// --reference 1 and a gamma that dwarfs the readings: every later date's
// model is the first date's, though the readings change date by date.
TEST(InvertTimeLapseFiles, TheFirstDateAsReferenceHoldsTheLaterDatesToIt) {
  TempDir dir;
  std::vector<std::string> args = {"invert", "--time-lapse", "--reference", "1", "--gamma", "1e6"};
  for (int t = 0; t < 3; ++t) {
    std::string f = std::string("station,") + kCoils + "\n";
    for (int s = 0; s < 4; ++s) f += "s" + std::to_string(s) + Readings(s, t, ',', false) + "\n";
    dir.Write("d" + std::to_string(t) + ".csv", f);
    args.push_back(dir.Path("d" + std::to_string(t) + ".csv"));
  }
  args.push_back("-o");
  args.push_back(dir.Path("out.csv"));
  const Outcome o = RunQxem(args);
  ASSERT_EQ(o.status, 0) << o.err;
  const Csv result = ReadCsv(dir.Read("out.csv"));
  for (std::size_t i = 4; i < 12; ++i) {
    for (const char* name : {"layer1", "layer2", "depth1"}) {
      EXPECT_NEAR(result.At(i, name) / result.At(i % 4, name), 1.0, 1e-3) << i << " " << name;
    }
    EXPECT_NEAR(result.At(i, "layer2_change_pct"), 0.0, 0.1) << i;
  }
  // Without the ties the readings' change shows.
  args[5] = "0";
  ASSERT_EQ(RunQxem(args).status, 0);
  EXPECT_LT(ReadCsv(dir.Read("out.csv")).At(8, "layer2_change_pct"), -5.0);
}

TEST(InvertTimeLapseFiles, WhatItRefuses) {
  TempDir dir;
  const std::string head = std::string("x,y,") + kCoils + "\n";
  const std::string row = "0,0" + Readings(0, 0, ',', false) + "\n" + "3,0" + Readings(1, 0, ',', false) + "\n";
  dir.Write("a.csv", head + row);
  dir.Write("station.csv", "station," + head + "s," + row.substr(0, row.find('\n') + 1));
  dir.Write("timed.csv", "time," + head + "1," + row.substr(0, row.find('\n') + 1));
  dir.Write("other.csv", std::string("x,y,") + "HCP10f6400h0,VCP10f6400h0,HCP20f1600h0,VCP40f400h0\n" + row);
  dir.Write("semicolon.csv", "x;y;HCP10f6400h0;VCP10f6400h0;HCP20f1600h0;VCP20f1600h0\n0;0;1;2;3;4\n");
  const std::string a = dir.Path("a.csv");
  // Faults of a file are named by its file and line; others by the command.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"invert", a, a}, "qxem invert: several survey files go with --time-lapse (one per date)"},
      {{"invert", "--match-distance", "1", a}, "qxem invert: --match-distance goes with --time-lapse of several survey files"},
      {{"invert", "--time-lapse", "--match-distance", "0", a, a}, "qxem invert: --match-distance: M must be a length in metres above 0"},
      {{"invert", "--time-lapse", "--match-distance", "1", dir.Path("station.csv"), dir.Path("station.csv")},
       "qxem invert: --match-distance: the surveys' station column matches them"},
      {{"invert", "--time-lapse", a, dir.Path("timed.csv")},
       dir.Path("timed.csv") + ":1: --time-lapse of several files: the files' order gives the dates; a time column "
                               "would contradict it (give one file with its time column instead)"},
      {{"invert", "--time-lapse", a, dir.Path("other.csv")},
       dir.Path("other.csv") + ":1: no column VCP20f1600h0, which " + a + " has"},
      {{"invert", "--time-lapse", a, dir.Path("semicolon.csv")},
       dir.Path("semicolon.csv") + ":1: its decimal comma differs from " + a + "'s"},
      {{"invert", "--reference", "1", a}, "qxem invert: --reference goes with --time-lapse"},
      {{"invert", "--time-lapse", "--reference", "2", a, a},
       "qxem invert: --reference: only 1, the first date, can be the reference"},
      {{"invert", "--time-lapse", a, "-"}, "qxem invert: --time-lapse: several dates are read from files, not standard input"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunQxem(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.err, c.message + "\n");
  }
}

}  // namespace
}  // namespace qxem::e2e
