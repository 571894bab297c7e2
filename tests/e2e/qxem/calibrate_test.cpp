// qxem calibrate run as a user runs it: a survey read by miscalibrated
// coils and a reference along the line in, a calibration table out, and
// that table applied to the survey.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/qxem/csv_text.h"
#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

const std::vector<std::string> kCoils{"HCP10f6400h0", "VCP10f6400h0", "HCP20f1600h0",
                                      "VCP20f1600h0", "HCP40f400h0",  "VCP40f400h0"};

// Twenty three-layer earths along a line, 5 m apart.
std::string LineModels() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> cond(4.0, 90.0), top(0.5, 4.0), second(2.0, 12.0);
  std::string text = "station,x,y,layer1,layer2,layer3,depth1,depth2\n";
  for (int i = 0; i < 20; ++i) {
    const double d1 = top(rng), d2 = d1 + second(rng);
    std::ostringstream row;
    row.precision(17);
    row << "S" << i << "," << 5 * i << ",0," << cond(rng) << "," << cond(rng) << "," << cond(rng) << "," << d1 << ","
        << d2 << "\n";
    text += row.str();
  }
  return text;
}

// The survey the coils read over the line's earths: each coil's true ECa
// times its gain plus its offset, with 2 % Gaussian noise.
std::string MiscalibratedSurvey(TempDir& dir, const std::vector<double>& gain, const std::vector<double>& offset) {
  dir.Write("models.csv", LineModels());
  const Outcome o = RunQxem({"forward", dir.Path("models.csv"), "-o", dir.Path("true.csv")});
  EXPECT_EQ(o.status, 0) << o.err;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto gauss = [&] {  // Box-Muller
    const double u1 = 1.0 - u(rng), u2 = u(rng);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  };
  std::string text = "station,x,y";
  for (const std::string& c : kCoils) text += "," + c;
  text += "\n";
  for (const auto& row : Table(dir.Read("true.csv"))) {
    std::ostringstream line;
    line.precision(17);
    line << row.at("station") << "," << row.at("x") << "," << row.at("y");
    for (std::size_t c = 0; c < kCoils.size(); ++c) {
      const double read = gain[c] * std::stod(row.at(kCoils[c])) + offset[c];
      line << "," << read * (1.0 + 0.02 * gauss());
    }
    text += line.str() + "\n";
  }
  return text;
}

struct Fit {
  double a, b, a_se, b_se;
  std::string r2;
  int stations;
};

std::map<std::string, Fit> ReadCalibration(const std::string& text) {
  std::map<std::string, Fit> fits;
  EXPECT_EQ(text.substr(0, text.find('\n')), "coil,a,b,a_se,b_se,r2,stations");
  for (const auto& r : Table(text)) {
    fits[r.at("coil")] = {std::stod(r.at("a")), std::stod(r.at("b")), std::stod(r.at("a_se")),
                          std::stod(r.at("b_se")), r.at("r2"), std::stoi(r.at("stations"))};
  }
  return fits;
}

TEST(CalibrateCommand, RecoversEachCoilsGainAndOffsetWithinItsStandardErrors) {
  TempDir dir;
  const std::vector<double> gain{1.08, 0.93, 1.12, 0.97, 1.05, 0.9};
  const std::vector<double> offset{-2.5, 1.5, 3.0, -1.0, 0.8, -4.0};  // mS/m
  dir.Write("survey.csv", MiscalibratedSurvey(dir, gain, offset));
  const Outcome o = RunQxem({"calibrate", dir.Path("survey.csv"), "--against", dir.Path("models.csv"), "-o",
                             dir.Path("calib.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const auto fits = ReadCalibration(dir.Read("calib.csv"));
  ASSERT_EQ(fits.size(), kCoils.size());
  for (std::size_t c = 0; c < kCoils.size(); ++c) {
    SCOPED_TRACE(kCoils[c]);
    const Fit& f = fits.at(kCoils[c]);
    // ECa_true = a ECa_read + b undoes ECa_read = g ECa_true + o.
    const double a = 1.0 / gain[c], b = -offset[c] / gain[c];
    EXPECT_LT(std::abs(f.a - a), 2.0 * f.a_se);
    EXPECT_LT(std::abs(f.b - b), 2.0 * f.b_se);
    // Standard errors of 2 % readings over 20 stations, not of a fit that says nothing.
    EXPECT_GT(f.a_se, 0.002);
    EXPECT_LT(f.a_se, 0.05);
    EXPECT_LT(f.b_se, 1.5);
    EXPECT_GT(std::stod(f.r2), 0.95);
    EXPECT_EQ(f.stations, 20);
  }
  // Matched by position instead of by name: the same table.
  const Outcome p = RunQxem({"calibrate", dir.Path("survey.csv"), "--against", dir.Path("models.csv"),
                             "--match-distance", "1", "-o", dir.Path("by_position.csv")});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(dir.Read("by_position.csv"), dir.Read("calib.csv"));
}

TEST(CalibrateCommand, OffsetOnlyFitsTheOffsetWithUnitGain) {
  TempDir dir;
  const std::vector<double> offset{-2.5, 1.5, 3.0, -1.0, 0.8, -4.0};
  dir.Write("survey.csv", MiscalibratedSurvey(dir, std::vector<double>(6, 1.0), offset));
  const Outcome o = RunQxem({"calibrate", dir.Path("survey.csv"), "--against", dir.Path("models.csv"),
                             "--offset-only", "-o", dir.Path("calib.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto fits = ReadCalibration(dir.Read("calib.csv"));
  for (std::size_t c = 0; c < kCoils.size(); ++c) {
    SCOPED_TRACE(kCoils[c]);
    const Fit& f = fits.at(kCoils[c]);
    EXPECT_EQ(f.a, 1.0);
    EXPECT_EQ(f.a_se, 0.0);
    EXPECT_LT(std::abs(f.b + offset[c]), 2.0 * f.b_se);
    EXPECT_LT(f.b_se, 0.5);
  }
}

// An instrument's export and a laboratory's table name their columns as
// they like: Station, Depth, EC and DOI are station, depth, ec and doi.
TEST(CalibrateCommand, TheKeyColumnsAreKnownInAnyLetterCase) {
  TempDir dir;
  const std::string survey = MiscalibratedSurvey(dir, std::vector<double>(6, 1.1), std::vector<double>(6, 2.0));
  std::string samples = "station,depth,ec\n";
  for (const auto& row : Table(dir.Read("models.csv"))) {
    samples += row.at("station") + ",0.5," + row.at("layer1") + "\n" + row.at("station") + ",20," + row.at("layer3") + "\n";
  }
  std::string models = dir.Read("models.csv");
  models.replace(models.find('\n'), 0, ",doi");
  for (std::size_t at = models.find('\n', models.find('\n') + 1); at != std::string::npos; at = models.find('\n', at + 4)) {
    models.replace(at, 0, ",30");
  }
  auto upper = [](std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
    for (const auto& [from, to] : names) text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const auto& [reference, names] :
       std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {samples, {{"station,depth,ec", "Station,Depth,EC"}}}, {models, {{"station", "Station"}, {",doi", ",DOI"}}}}) {
    dir.Write("survey.csv", survey);
    dir.Write("reference.csv", reference);
    const Outcome lower = RunQxem({"calibrate", dir.Path("survey.csv"), "--against", dir.Path("reference.csv")});
    ASSERT_EQ(lower.status, 0) << lower.err;
    dir.Write("survey.csv", upper(survey, {{"station", "Station"}}));
    dir.Write("reference.csv", upper(reference, names));
    const Outcome capitals = RunQxem({"calibrate", dir.Path("survey.csv"), "--against", dir.Path("reference.csv")});
    ASSERT_EQ(capitals.status, 0) << capitals.err;
    EXPECT_EQ(capitals.out, lower.out);
    EXPECT_EQ(capitals.err, lower.err);
  }
}

// Conductivities sampled to 2 m: the 10 m coils look to 8-16 m, and the
// warning names each coil with its depth; the table is still written.
TEST(CalibrateCommand, WarnsInOneLineOfAReferenceShallowerThanTheCoilsLook) {
  TempDir dir;
  dir.Write("survey.csv", "station,HCP10f6400h0,VCP10f6400h0,HCP1f30000h0\nA,20,18,15\nB,30,27,22\nC,12,11,9\n");
  dir.Write("reference.csv", "station,d0.5,d1,d2\nA,15,20,25\nB,22,30,40\nC,9,12,14\n");
  const Outcome o = RunQxem({"calibrate", dir.Path("survey.csv"), "--against", dir.Path("reference.csv"), "-o",
                             dir.Path("calib.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err,
            "qxem calibrate: warning: the reference reaches only 2 m, above the depth that holds 70 % of the "
            "sensitivity of HCP10f6400h0 (15.9 m), VCP10f6400h0 (7.6 m): below it their true ECa rest on the "
            "reference's deepest value\n");
  EXPECT_EQ(Table(dir.Read("calib.csv")).size(), 3u);
  // Soil samples to 2 m at one station each, in rows: the same earths, the same table and warning.
  dir.Write("samples.csv",
            "station,depth,ec\nA,1,20\nA,0.5,15\nB,0.5,22\nA,2,25\nB,1,30\nB,2,40\nC,0.5,9\nC,1,12\nC,2,14\n");
  const Outcome s = RunQxem({"calibrate", dir.Path("survey.csv"), "--against", dir.Path("samples.csv"), "-o",
                             dir.Path("samples_calib.csv")});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, o.err);
  EXPECT_EQ(dir.Read("samples_calib.csv"), dir.Read("calib.csv"));
  // A model known to 20 m (its doi) reaches below every one of them.
  dir.Write("models.csv", "station,layer1,layer2,depth1,doi\nA,15,25,1.5,20\nB,22,40,1.5,20\nC,9,14,1.5,20\n");
  const Outcome m = RunQxem({"calibrate", dir.Path("survey.csv"), "--against", dir.Path("models.csv"), "-o",
                             dir.Path("models_calib.csv")});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.err, "");
}

TEST(CalibrateCommand, BadInputIsRefusedWithItsReason) {
  TempDir dir;
  dir.Write("survey.csv", "station,x,y,HCP10f6400h0,VCP10f6400h0\nA,0,0,20,18\nB,5,0,30,27\nC,10,0,12,11\n");
  dir.Write("ref.csv", "station,x,y,layer1,layer2,depth1\nA,0,0,15,25,3\nB,5,0,22,40,3\nC,10,0,9,14,3\n");
  dir.Write("stranger.csv", "station,x,y,layer1,layer2,depth1\nA,0,0,15,25,3\nZ,50,0,22,40,3\n");
  dir.Write("one.csv", "station,layer1,layer2,depth1\nA,15,25,3\n");
  dir.Write("empty.csv", "station,layer1,layer2,depth1\n");
  dir.Write("calib.csv", "coil,a,b,a_se,b_se,r2,stations\nHCP10f6400h0,1.1,-2,0.01,0.2,0.99,3\n"
                         "HCP20f1600h0,1.1,-2,0.01,0.2,0.99,3\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"--against", "stranger.csv"}, "stranger.csv:3: station \"Z\" is not in "},
      {{"--against", "stranger.csv", "--match-distance", "2"}, "stranger.csv:3: no survey station within 2 m of x 50, y 0"},
      {{"--against", "one.csv"}, "one.csv: the calibration line has 1 station; 2 are needed to fit a and b (1 with --offset-only)"},
      {{"--against", "empty.csv", "--offset-only"}, "empty.csv: the calibration line has 0 stations; 1 is needed to fit b"},
      {{"--apply", "calib.csv"}, "survey.csv: no ECa column of coil HCP20f1600h0, which the calibration gives"},
      {{"--against", "ref.csv", "--apply", "calib.csv"}, "qxem calibrate: --apply and --against: one or the other"},
      {{}, "qxem calibrate: give --against REFERENCE to fit a calibration, or --apply CALIB.csv to apply one"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"calibrate", dir.Path("survey.csv"), "-o", dir.Path("out.csv")};
    for (const std::string& a : c.args) args.push_back(a.ends_with(".csv") ? dir.Path(a) : a);
    SCOPED_TRACE(c.err);
    const Outcome o = RunQxem(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_FALSE(::access(dir.Path("out.csv").c_str(), F_OK) == 0);
  }
}

// Each calibrated ECa becomes a ECa + b and its _err |a| _err; the comment,
// the header, the quadrature, empty cells and the quoted note stay byte for byte.
TEST(CalibrateCommand, ApplyChangesTheCalibratedColumnsAlone) {
  TempDir dir;
  dir.Write("calib.csv", "coil,a,b,a_se,b_se,r2,stations\nHCP10f6400h0,1.1,-2,0.01,0.2,0.99,3\n");
  dir.Write("survey.csv",
            "# crs=EPSG:32632\n"
            "station,note,HCP10f6400h0,HCP10f6400h0_err,HCP10f6400h0_quad,VCP10f6400h0\n"
            "A,\"wet, soft\",20.5,0.4,3.25,18\n"
            "B,,,0.5,4.50,27\n");
  const Outcome o = RunQxem({"calibrate", "--apply", dir.Path("calib.csv"), dir.Path("survey.csv"), "-o",
                             dir.Path("out.csv")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "qxem calibrate: VCP10f6400h0 has no line in " + dir.Path("calib.csv") + " and is left as read\n");
  auto text = [](double v) {  // the shortest form that reads back to v
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  const double a = 1.1, b = -2.0;
  EXPECT_EQ(dir.Read("out.csv"),
            "# crs=EPSG:32632\n"
            "station,note,HCP10f6400h0,HCP10f6400h0_err,HCP10f6400h0_quad,VCP10f6400h0\n"
            "A,\"wet, soft\"," + text(a * 20.5 + b) + "," + text(a * 0.4) + ",3.25,18\n"
            "B,,," + text(a * 0.5) + ",4.50,27\n");
}

// --apply writes each survey in its own delimiter, quoting what its reader
// would misread: a first name that would be a comment, a character that
// would make the header's delimiter unclear; a decimal comma stays bare.
TEST(CalibrateCommand, ApplyQuotesWhatTheFilesReaderWouldMisread) {
  const struct {
    const char* survey;
    const char* written;
  } cases[] = {
      {"\"#id\",note,HCP10f6400h0\nA,\"x;y\",\n", "\"#id\",note,HCP10f6400h0\nA,\"x;y\",\n"},
      {"id;\"a\tb\";HCP10f6400h0\nA;12,5;\n", "id;\"a\tb\";HCP10f6400h0\nA;12,5;\n"},
      // A name's comma in a semicolon file is no decimal comma: quoted there.
      {"id;\"a,b\";HCP10f6400h0\nA;x,y;\n", "id;\"a,b\";HCP10f6400h0\nA;x,y;\n"},
      {"id\t\"a,b\"\tHCP10f6400h0\nA\t\"c;d\"\t\n", "id\t\"a,b\"\tHCP10f6400h0\nA\t\"c;d\"\t\n"},
      {"\"#id\" note HCP10f6400h0\nA \"\" \"\"\n", "\"#id\" note HCP10f6400h0\nA \"\" \"\"\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("calib.csv", "coil,a,b,a_se,b_se,r2,stations\nHCP10f6400h0,1.1,-2,0.01,0.2,0.99,3\n");
    dir.Write("survey.csv", c.survey);
    const Outcome o = RunQxem({"calibrate", "--apply", dir.Path("calib.csv"), dir.Path("survey.csv"), "-o",
                               dir.Path("out.csv")});
    ASSERT_EQ(o.status, 0) << c.survey << o.err;
    EXPECT_EQ(dir.Read("out.csv"), c.written);
    // And it reads back as it was read.
    const Outcome again = RunQxem({"calibrate", "--apply", dir.Path("calib.csv"), dir.Path("out.csv")});
    EXPECT_EQ(again.status, 0) << c.survey << again.err;
    EXPECT_EQ(again.out, c.written);
  }
}

// qxem clean --calibration: the same numbers as --apply, as a step in the
// order given: a range after it sees calibrated readings, one before it
// the readings as read.
TEST(CalibrateCommand, CleanAppliesTheCalibrationInItsOrder) {
  TempDir dir;
  dir.Write("calib.csv", "coil,a,b,a_se,b_se,r2,stations\nHCP10f6400h0,1.1,-2,0.01,0.2,0.99,3\n");
  dir.Write("survey.csv", "x,y,HCP10f6400h0,HCP10f6400h0_err,VCP10f6400h0\n0,0,20.5,0.4,18\n5,0,12,,11\n");
  const Outcome applied = RunQxem({"calibrate", "--apply", dir.Path("calib.csv"), dir.Path("survey.csv")});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const Outcome cleaned = RunQxem({"clean", dir.Path("survey.csv"), "--crs", "EPSG:32632", "--calibration",
                                   dir.Path("calib.csv"), "-o", dir.Path("clean.csv")});
  ASSERT_EQ(cleaned.status, 0) << cleaned.err;
  const auto want = Table(applied.out);
  auto got = Table(dir.Read("clean.csv").substr(dir.Read("clean.csv").find('\n') + 1));  // after its crs line
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) {
    for (const auto& [column, cell] : want[r]) EXPECT_EQ(got[r].at(column), cell) << column;
  }
  // 12 reads as 11.2 once calibrated: a range from 11.5 leaves it out only after the calibration.
  auto hcp_after = [&](std::vector<std::string> steps) {
    std::vector<std::string> args{"clean", dir.Path("survey.csv"), "--crs", "EPSG:32632"};
    for (std::string& a : steps) args.push_back(a == "calib.csv" ? dir.Path(a) : a);
    const Outcome o = RunQxem(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return Table(o.out.substr(o.out.find('\n') + 1))[1].at("HCP10f6400h0");
  };
  EXPECT_EQ(hcp_after({"--calibration", "calib.csv", "--range", "HCP10f6400h0:11.5:100"}), "");
  EXPECT_EQ(hcp_after({"--range", "HCP10f6400h0:11.5:100", "--calibration", "calib.csv"}), "11.200000000000001");
}

}  // namespace
}  // namespace qxem::e2e
