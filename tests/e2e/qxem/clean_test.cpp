// qxem clean run as a user runs it: files, standard input, the log, the
// summary on standard error, and positions checked against PROJ's own
// command-line tool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "csv_text.h"
#include "qxem/number_text.h"
#include "run_qxem.h"

namespace qxem::e2e {
namespace {

struct Fix {
  int lat_deg;
  double lat_min;
  int lon_deg;
  double lon_min;  // west
};

// A walk of some hundred metres near 52.4 N, 2.3 W.
std::vector<Fix> Walk() {
  std::vector<Fix> f;
  for (int i = 0; i < 12; ++i) f.push_back({52, 24.461265 + 0.0031 * i, 2, 20.673206 - 0.0017 * i});
  return f;
}

std::string Checksummed(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

std::vector<std::pair<double, double>> Cs2cs(const TempDir& dir, const std::vector<Fix>& fixes, int epsg) {
  std::string points;
  char line[96];
  for (const Fix& f : fixes) {
    std::snprintf(line, sizeof line, "%.12f %.12f\n", f.lat_deg + f.lat_min / 60.0, -(f.lon_deg + f.lon_min / 60.0));
    points += line;
  }
  dir.Write("points.txt", points);
  const std::string command =
      "cs2cs -f %.6f EPSG:4326 EPSG:" + std::to_string(epsg) + " < " + dir.Path("points.txt");
  std::vector<std::pair<double, double>> xy;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    double x, y, z;
    while (std::fscanf(p, "%lf %lf %lf", &x, &y, &z) == 3) xy.emplace_back(x, y);
    EXPECT_EQ(::pclose(p), 0);
  }
  return xy;
}

// The x,y columns of a written survey, after its comment lines.
std::vector<std::pair<double, double>> XyOf(const std::string& text, std::string* first_line) {
  std::istringstream in(text);
  std::string l;
  std::getline(in, l);
  *first_line = l;
  while (!l.empty() && l[0] == '#') std::getline(in, l);
  std::vector<std::string> names;
  {
    std::istringstream h(l);
    std::string n;
    while (std::getline(h, n, ',')) names.push_back(n);
  }
  std::size_t xi = 0, yi = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "x") xi = i;
    if (names[i] == "y") yi = i;
  }
  std::vector<std::pair<double, double>> xy;
  while (std::getline(in, l)) {
    // The sentences are quoted: their commas are not cells'.
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (char c : l) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        cells.push_back(cell);
        cell.clear();
      } else {
        cell.push_back(c);
      }
    }
    cells.push_back(cell);
    xy.emplace_back(std::stod(cells.at(xi)), std::stod(cells.at(yi)));
  }
  return xy;
}

TEST(QxemClean, LoggerAndNmeaPositionsAgreeWithCs2csWithinAMillimetre) {
  TempDir dir;
  const auto fixes = Walk();
  std::string logger = "lat,lon,HCP10f6400h0\n", nmea = "time,nmea,HCP10f6400h0\n";
  char a[64], b[64];
  for (const Fix& f : fixes) {
    std::snprintf(a, sizeof a, "%02d%09.6fN", f.lat_deg, f.lat_min);
    std::snprintf(b, sizeof b, "%03d%09.6fW", f.lon_deg, f.lon_min);
    logger += std::string(a) + "," + b + ",20\n";
    const std::string body = std::string("GPGGA,131143.00,") + std::string(a).substr(0, 11) + ",N," +
                             std::string(b).substr(0, 12) + ",W,1,09,0.9,81.5,M,48.0,M,,";
    nmea += "13:11:43,\"" + Checksummed(body) + "\",20\n";
  }
  dir.Write("logger.csv", logger);
  dir.Write("nmea.csv", nmea);
  const auto want = Cs2cs(dir, fixes, 32630);
  ASSERT_EQ(want.size(), fixes.size());
  for (const char* name : {"logger", "nmea"}) {
    const Outcome r = RunQxem({"clean", dir.Path(std::string(name) + ".csv"), "-o", dir.Path("out.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string first;
    const auto got = XyOf(dir.Read("out.csv"), &first);
    EXPECT_EQ(first, "# crs=EPSG:32630");
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, want[i].first, 1e-3) << name << " " << i;
      EXPECT_NEAR(got[i].second, want[i].second, 1e-3) << name << " " << i;
    }
  }
  // A given CRS, a national grid.
  const auto grid = Cs2cs(dir, fixes, 27700);
  const Outcome r = RunQxem({"clean", dir.Path("logger.csv"), "--crs", "EPSG:27700", "-o", dir.Path("out.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string first;
  const auto got = XyOf(dir.Read("out.csv"), &first);
  EXPECT_EQ(first, "# crs=EPSG:27700");
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, grid[i].first, 1e-3);
    EXPECT_NEAR(got[i].second, grid[i].second, 1e-3);
  }
}

const char kSurvey[] =
    "x,y,HCP10f6400h0,VCP10f6400h0\n"
    "0,0,10,5\n"
    "1,0,11,5\n"
    "2,0,95,5\n"
    "3,0,12,6\n"
    "4,0,13,6\n";

TEST(QxemClean, StepsRunInTheOrderGivenAndSayWhatTheyDid) {
  TempDir dir;
  dir.Write("s.csv", kSurvey);
  const Outcome range_first = RunQxem({"clean", dir.Path("s.csv"), "--range", "HCP10f6400h0:0:50", "--rolling", "3",
                                       "--log", dir.Path("log.csv")});
  ASSERT_EQ(range_first.status, 0) << range_first.err;
  EXPECT_EQ(range_first.out,
            "x,y,HCP10f6400h0,VCP10f6400h0,line,distance\n"
            "0,0,10.5,5,1,0\n1,0,10.5,5,1,1\n2,0,,5,1,2\n3,0,12.5,6,1,3\n4,0,12.5,6,1,4\n");
  EXPECT_EQ(range_first.err,
            "qxem clean: --range HCP10f6400h0:0:50: 1 reading left out and 0 changed, at 1 station; 0 stations dropped\n"
            "qxem clean: --rolling 3: 0 readings left out and 4 changed, at 4 stations; 0 stations dropped\n"
            "qxem clean: 5 stations read, 5 written\n");
  EXPECT_EQ(dir.Read("log.csv"),
            "step,file_line,column,before,after,reason\n"
            "--range HCP10f6400h0:0:50,4,HCP10f6400h0,95,,outside 0 to 50\n"
            "--rolling 3,2,HCP10f6400h0,10,10.5,median of 3 stations along the line\n"
            "--rolling 3,3,HCP10f6400h0,11,10.5,median of 3 stations along the line\n"
            "--rolling 3,5,HCP10f6400h0,12,12.5,median of 3 stations along the line\n"
            "--rolling 3,6,HCP10f6400h0,13,12.5,median of 3 stations along the line\n");
  // The median first takes the spike out; the range then has nothing to do.
  const Outcome rolling_first =
      RunQxem({"clean", dir.Path("s.csv"), "--rolling", "3", "--range", "HCP10f6400h0:0:50"});
  ASSERT_EQ(rolling_first.status, 0) << rolling_first.err;
  EXPECT_EQ(rolling_first.out,
            "x,y,HCP10f6400h0,VCP10f6400h0,line,distance\n"
            "0,0,10.5,5,1,0\n1,0,11,5,1,1\n2,0,12,5,1,2\n3,0,13,6,1,3\n4,0,12.5,6,1,4\n");
  EXPECT_EQ(rolling_first.err,
            "qxem clean: --rolling 3: 0 readings left out and 4 changed, at 4 stations; 0 stations dropped\n"
            "qxem clean: --range HCP10f6400h0:0:50: 0 readings left out and 0 changed, at 0 stations; 0 stations "
            "dropped\n"
            "qxem clean: 5 stations read, 5 written\n");
}

TEST(QxemClean, StandardInputIsReadAsOftenAsTheStepsNeed) {
  TempDir dir;
  dir.Write("s.csv", kSurvey);
  const Outcome from_file = RunQxem({"clean", dir.Path("s.csv"), "--percentile", "0:80"});
  const Outcome from_stdin = RunQxem({"clean", "--percentile", "0:80"}, Input(kSurvey));
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, from_file.out);
  EXPECT_NE(from_file.out.find("2,0,,5,1,2\n"), std::string::npos) << from_file.out;
}

TEST(QxemClean, CropByAPolygonFile) {
  TempDir dir;
  dir.Write("s.csv", kSurvey);
  dir.Write("area.csv", "X,Y\n0.5,-1\n3.5,-1\n3.5,1\n0.5,1\n");
  const Outcome r = RunQxem({"clean", dir.Path("s.csv"), "--crop", dir.Path("area.csv"), "-o", dir.Path("out.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.Read("out.csv"),
            "x,y,HCP10f6400h0,VCP10f6400h0,line,distance\n1,0,11,5,1,1\n2,0,95,5,1,2\n3,0,12,6,1,3\n");
  // A polygon file's name may hold commas; in a path, even four numbers' worth
  // (four numbers alone are a rectangle).
  dir.Write("0,5,1,5", "X,Y\n0.5,-1\n3.5,-1\n3.5,1\n0.5,1\n");
  dir.Write("north,1.csv", "X,Y\n0.5,-1\n3.5,-1\n3.5,1\n0.5,1\n");
  for (const char* name : {"north,1.csv", "0,5,1,5"}) {
    const Outcome commas = RunQxem({"clean", dir.Path("s.csv"), "--crop", dir.Path(name), "-o", dir.Path("out2.csv")});
    ASSERT_EQ(commas.status, 0) << commas.err;
    EXPECT_EQ(dir.Read("out2.csv"), dir.Read("out.csv"));
  }
}

TEST(QxemClean, BadInputIsStatusTwoWithOneLineAndNoOutput) {
  TempDir dir;
  dir.Write("bad.csv", "x,y,HCP10f6400h0\n0,0,10\n1,0,abc\n");
  dir.Write("s.csv", kSurvey);
  // Blank lines and a comment before the header: its fault is told on its own line.
  dir.Write("dup.csv", "\n# north field\n\nx,y,X,HCP10f6400h0\n0,0,0,10\n");
  dir.Write("ll.csv", "lat,lon,HCP10f6400h0\n52.1,-2.1,10\n52.1001,-2.1,11\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"clean", dir.Path("bad.csv"), "-o", dir.Path("out.csv")},
       dir.Path("bad.csv") + ":3: HCP10f6400h0: \"abc\" is not a number\n"},
      {{"clean", dir.Path("dup.csv"), "-o", dir.Path("out.csv")},
       dir.Path("dup.csv") + ":4: columns x and X are both x\n"},
      {{"clean", dir.Path("s.csv"), "--rolling", "4", "-o", dir.Path("out.csv")},
       "qxem clean: --rolling: \"4\" is not an odd number of stations (3, 5, ...)\n"},
      {{"clean", dir.Path("s.csv"), "--crs", "32630", "-o", dir.Path("out.csv")},
       "qxem clean: --crs: \"32630\" is not EPSG:NNNN\n"},
      // Told once, without PROJ's own log line.
      {{"clean", dir.Path("ll.csv"), "--crs", "EPSG:999999", "-o", dir.Path("out.csv")},
       "qxem clean: --crs: EPSG:999999 is not a coordinate reference system PROJ knows\n"},
      {{"clean", dir.Path("s.csv"), "--drift", "-o", dir.Path("out.csv")},
       "qxem clean: --drift: the survey needs a base column (1 at the base-station readings) and a time column\n"},
      // A box written wrong is not taken for a polygon file's name.
      {{"clean", dir.Path("s.csv"), "--crop", "0,0,1", "-o", dir.Path("out.csv")},
       "qxem clean: --crop: \"0,0,1\" is not x0,y0,x1,y1 (four numbers)\n"},
      {{"clean", dir.Path("s.csv"), "--crop", "0,0,a,1", "-o", dir.Path("out.csv")},
       "qxem clean: --crop: \"0,0,a,1\" is not x0,y0,x1,y1 (metres) nor a polygon file\n"},
      {{"clean", dir.Path("s.csv"), "--crop", "0,0,0,5", "-o", dir.Path("out.csv")},
       "qxem clean: --crop: the rectangle 0,0,0,5 has no area\n"},
      {{"clean", dir.Path("s.csv"), "--range", "HCP10f6400h0:5:1", "-o", dir.Path("out.csv")},
       "qxem clean: --range: HCP10f6400h0:5:1: MIN is above MAX\n"},
      {{"clean", dir.Path("s.csv"), "--range", ":5:10", "-o", dir.Path("out.csv")},
       "qxem clean: --range: \":5:10\" is not COIL:MIN:MAX\n"},
      {{"clean", dir.Path("s.csv"), "--percentile", "5:150", "-o", dir.Path("out.csv")},
       "qxem clean: --percentile: 5:150: LO and HI must be in order within 0 to 100\n"},
      {{"clean", dir.Path("s.csv"), "--repeated", "-1", "-o", dir.Path("out.csv")},
       "qxem clean: --repeated: \"-1\" is not a distance in metres above 0\n"},
      {{"clean", dir.Path("s.csv"), "--temperature", "nan", "-o", dir.Path("out.csv")},
       "qxem clean: --temperature: \"nan\" is neither a temperature in degrees C nor a column of the survey\n"},
      {{"clean", dir.Path("s.csv"), "--line-turn", "abc", "-o", dir.Path("out.csv")},
       "qxem clean: --line-turn: \"abc\" is not a number\n"},
      {{"clean", dir.Path("s.csv"), "--line-turn", "200", "-o", dir.Path("out.csv")},
       "qxem clean: --line-turn: the angle must be above 0 and at most 180 degrees\n"},
      {{"clean", dir.Path("s.csv"), "--line-gap", "nan", "-o", dir.Path("out.csv")},
       "qxem clean: --line-gap: \"nan\" is not a number\n"},
      {{"clean", dir.Path("s.csv"), "--line-gap", "0", "-o", dir.Path("out.csv")},
       "qxem clean: --line-gap: the gap must be above 0 m\n"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome r = RunQxem(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(dir.Entries().size(), 4u);  // no output, no temporary file left
}

// A spreadsheet's file: a byte-order mark, semicolons and decimal commas,
// CR LF, short coil names completed by the instrument. Written as the
// toolkit's comma file: the readings and positions with a point, the coil
// columns by their full names, the other cells as they were.
TEST(QxemClean, SemicolonFilesAndShortCoilNames) {
  TempDir dir;
  dir.Write("s.csv", "\xEF\xBB\xBFx;y;HCP10;HCP10_err;Note\r\n0;0;12,5;0,5;a,b\r\n1;0;99;0,5;c\r\n");
  const Outcome refused = RunQxem({"clean", dir.Path("s.csv")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("s.csv:1: HCP10: no frequency in the coil's name"), std::string::npos) << refused.err;
  const Outcome r = RunQxem({"clean", dir.Path("s.csv"), "--instrument", "qx71", "--range", "HCP10:0:50"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "x,y,HCP10f6400h0,HCP10f6400h0_err,Note,line,distance\n"
            "0,0,12.5,0.5,\"a,b\",1,0\n"
            "1,0,,,c,1,1\n");
}

// The columns the toolkit reads as numbers or times (a temperature column,
// height, time, altitude, distance) are read with the file's decimal comma
// and written with a point, so that the cleaned file and a survey placed by
// qxem invert read back; the other cells stay as they were.
TEST(QxemClean, DecimalCommasOfTheColumnsItReads) {
  TempDir dir;
  dir.Write("s.csv",
            "lat;lon;time;HCP10;height;soil_t;Note\n"
            "52,4074;-2,3445;08:00:00,5;20;0,5;11,2;1,5\n"
            "52,4075;-2,3445;08:00:01,5;21;0,5;11,3;x\n");
  const Outcome r = RunQxem({"clean", dir.Path("s.csv"), "--instrument", "qx71", "--temperature", "soil_t"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = Lines(r.out);
  ASSERT_GE(rows.size(), 4u) << r.out;
  EXPECT_EQ(rows[1], "lat,lon,time,HCP10f6400h0,height,soil_t,Note,x,y,line,distance");
  // 20 and 21 mS/m at 11.2 and 11.3 degrees C, brought to 25 degrees C.
  const auto to25 = [](double eca, double t) { return eca * (0.4470 + 1.4034 * std::exp(-t / 26.815)); };
  EXPECT_EQ(rows[2].substr(0, rows[2].find(",0.5,")), "52.4074,-2.3445,08:00:00.5," + ShortestText(to25(20, 11.2)));
  EXPECT_EQ(rows[2].substr(rows[2].find(",0.5,"), 16), ",0.5,11.2,\"1,5\",") << rows[2];
  EXPECT_EQ(rows[3].substr(0, rows[3].find(",0.5,")), "52.4075,-2.3445,08:00:01.5," + ShortestText(to25(21, 11.3)));
  EXPECT_EQ(rows[3].substr(rows[3].find(",0.5,"), 12), ",0.5,11.3,x,") << rows[3];
  const Outcome placed = RunQxem({"invert", dir.Path("s.csv"), "--instrument", "qx71", "--layers", "1"});
  EXPECT_EQ(placed.status, 0) << placed.err;
}

// qxem invert places a survey in latitude and longitude as qxem clean does:
// its result has x, y, line and distance, the same as inverting the cleaned
// file, and a bad cell is told at the survey's own line.
TEST(QxemInvert, ASurveyInLatitudeAndLongitudeIsPlaced) {
  TempDir dir;
  dir.Write("m.csv", "x,layer1,layer2,depth1\n0,20,5,3.2\n10,15,40,2.1\n20,12,30,2.5\n");
  ASSERT_EQ(RunQxem({"forward", dir.Path("m.csv"), "-o", dir.Path("s.csv")}).status, 0);
  std::istringstream in(dir.Read("s.csv"));
  std::string line, survey = "# north field\n";
  std::getline(in, line);
  survey += "lat,lon" + line.substr(line.find(',')) + "\n";
  for (int i = 0; std::getline(in, line); ++i) {
    survey += "52.40" + std::to_string(i) + ",-2.344" + line.substr(line.find(',')) + "\n";
    if (i == 0) survey += "\n";
  }
  dir.Write("ll.csv", survey);
  const Outcome placed = RunQxem({"invert", dir.Path("ll.csv"), "-o", dir.Path("r1.csv")});
  ASSERT_EQ(placed.status, 0) << placed.err;
  ASSERT_EQ(RunQxem({"clean", dir.Path("ll.csv"), "-o", dir.Path("c.csv")}).status, 0);
  ASSERT_EQ(RunQxem({"invert", dir.Path("c.csv"), "-o", dir.Path("r2.csv")}).status, 0);
  EXPECT_EQ(dir.Read("r1.csv"), dir.Read("r2.csv"));
  // The UTM zone the survey was placed in goes first, as in the cleaned file.
  EXPECT_EQ(dir.Read("r1.csv").substr(0, 47), "# crs=EPSG:32630\nlat,lon,x,y,line,distance,laye");
  // Line 6 of the survey: the comment, the header, a station, a blank line, two stations.
  std::string bad = survey;
  bad.replace(bad.find("52.402,-2.344,") + 14, 1, "x");
  dir.Write("bad.csv", bad);
  const Outcome r = RunQxem({"invert", dir.Path("bad.csv"), "-o", dir.Path("r3.csv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, dir.Path("bad.csv").size() + 3), dir.Path("bad.csv") + ":6:") << r.err;
}

// An instrument's export in latitude and longitude: semicolons and decimal
// commas, its own headers renamed, the delimiter named or told. Placed and
// inverted at once, it gives what inverting the cleaned file gives.
TEST(QxemInvert, AnInstrumentsExportInLatitudeAndLongitudeIsPlacedWithItsRenames) {
  TempDir dir;
  dir.Write("e.csv",
            "\xEF\xBB\xBF# logger export\r\nLat;Lon;Cond.1 [mS/m];Cond.2 [mS/m];Remark\r\n"
            "52,4074;-2,3445;20,5;25,5;a,b\r\n52,4075;-2,3445;21,5;26;\r\n52,4076;-2,3445;22;27,5;c\r\n");
  const std::vector<std::string> names = {"--instrument", "qx71", "--rename",
                                          "Cond.1 [mS/m]=HCP10,Cond.2 [mS/m]=VCP10", "--layers", "1"};
  std::vector<std::string> clean = {"clean", dir.Path("e.csv"), "-o", dir.Path("c.csv")};
  clean.insert(clean.end(), names.begin(), names.end() - 2);
  ASSERT_EQ(RunQxem(clean).status, 0);
  const Outcome cleaned = RunQxem({"invert", dir.Path("c.csv"), "--layers", "1"});
  ASSERT_EQ(cleaned.status, 0) << cleaned.err;
  for (const std::vector<std::string>& delimiter : std::vector<std::vector<std::string>>{{}, {"--delimiter", "semicolon"}}) {
    std::vector<std::string> args = {"invert", dir.Path("e.csv")};
    args.insert(args.end(), names.begin(), names.end());
    args.insert(args.end(), delimiter.begin(), delimiter.end());
    const Outcome placed = RunQxem(args);
    ASSERT_EQ(placed.status, 0) << placed.err;
    EXPECT_EQ(placed.out, cleaned.out);
  }
}

// A day's survey of some blocks of stations as a logger writes it: CR LF,
// degrees and minutes, times of day, a base station every 250 rows, a
// spike now and then, readings missing, the operator standing still, a
// quoted cell with a comma, a blank line.
std::string LoggedDay() {
  std::string text = "lat,lon,time,base,soil_t,HCP10f6400h0,HCP20f1600h0,VCP10f6400h0,VCP20f1600h0,note\r\n";
  unsigned seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % 1000;
  };
  char row[200];
  int k = 0;
  for (int i = 0; i < 3500; ++i) {
    const bool base = i % 250 == 0;
    if (!base && !(i % 97 == 1)) ++k;  // the next station, or the same one again
    const int line = k / 400, along = line % 2 ? 399 - k % 400 : k % 400;
    const double north = base ? 0.0 : 0.5 * along / 1852.0, west = base ? 0.05 : -2.0 * line / (1852.0 * 0.61);
    const double t = 8 * 3600 + 0.5 * i;
    const int h = static_cast<int>(t / 3600), m = static_cast<int>(t / 60) % 60;
    std::snprintf(row, sizeof row, "52%09.6fN,002%09.6fW,%02d:%02d:%05.2f,%d,%.1f", 24.461265 + north,
                  20.673206 + west, h, m, t - 3600 * h - 60 * m, base ? 1 : 0, 8 + next() / 100.0);
    text += row;
    for (int c = 0; c < 4; ++c) {
      const unsigned r = next();
      if (r < 5 && !base) {
        text += ",";  // no reading
      } else {
        std::snprintf(row, sizeof row, ",%.2f", 20 + 5 * c + r / 300.0 + (r > 997 ? 900 : 0) + i / 1000.0);
        text += row;
      }
    }
    text += i % 600 == 3 ? ",\"wet, muddy\"\r\n" : ",\r\n";
    if (i == 1700) text += "\r\n";
  }
  return text;
}

// Every step, on all cores or one: the same bytes, the log's too.
TEST(QxemClean, TheSameBytesWhateverTheThreads) {
  TempDir dir;
  dir.Write("day.csv", LoggedDay());
  auto run = [&](const std::string& jobs) {
    const Outcome r = RunQxem({"clean", dir.Path("day.csv"), "--drift", "--range", "HCP10f6400h0:0:500",
                               "--percentile", "1:99", "--rolling", "5", "--repeated", "0.1", "--temperature",
                               "soil_t", "--crop", "0,0,1e7,5806700", "-o", dir.Path("out" + jobs + ".csv"),
                               "--log", dir.Path("log" + jobs + ".csv"), "-j", jobs});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err + dir.Read("out" + jobs + ".csv") + dir.Read("log" + jobs + ".csv");
  };
  const std::string one = run("1");
  // Each step did something, and the crop and the merges dropped stations.
  for (const char* said : {"--drift: 0 readings left out and 13865 changed, at 3486 stations; 14 stations dropped",
                           "--percentile 1:99: 280 readings left out", "--rolling 5: 0 readings left out and 11063",
                           "--repeated 0.1: 0 readings left out and 100 changed, at 35 stations; 36 stations dropped",
                           "; 1398 stations dropped", "3500 stations read, 2052 written; x,y in EPSG:32630"}) {
    EXPECT_NE(one.find(said), std::string::npos) << said << "\n" << one.substr(0, 1200);
  }
  for (const char* jobs : {"2", "5", "0"}) EXPECT_TRUE(run(jobs) == one) << "-j " << jobs;
}

TEST(QxemClean, HelpNamesTheSteps) {
  const Outcome r = RunQxem({"clean", "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"--range", "--percentile", "--rolling", "--repeated", "--crop", "--temperature", "--drift",
                           "--log", "--crs", "--line-turn", "--line-gap", "# crs=EPSG:NNNN"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

// --delimiter is the one every command that reads a table has: the same
// help, and the same value read the same way.
TEST(QxemClean, TheDelimiterOptionIsTheOtherCommandsOwn) {
  auto help_line = [](const std::string& command) {
    const std::string out = RunQxem({command, "--help"}).out;
    const std::size_t at = out.find("  --delimiter ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  ASSERT_NE(help_line("invert"), "");
  EXPECT_EQ(help_line("clean"), help_line("invert"));
  EXPECT_EQ(help_line("clean"), help_line("forward"));
  TempDir dir;
  dir.Write("s.csv", "x;y;HCP10f6400h0\n0;0;12,5\n1;0;13\n");
  const Outcome named = RunQxem({"clean", dir.Path("s.csv"), "--delimiter", "semicolon"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "x,y,HCP10f6400h0,line,distance\n0,0,12.5,1,0\n1,0,13,1,1\n");
  for (const char* command : {"clean", "invert"}) {
    const Outcome bad = RunQxem({command, dir.Path("s.csv"), "--delimiter", "pipe"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, std::string("qxem ") + command + ": --delimiter: \"pipe\" is not comma, semicolon, tab or blanks\n");
  }
}

}  // namespace
}  // namespace qxem::e2e
