#include "qxem/clean/survey_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "qxem/clean/table_fixture.h"
#include "qxem/geo/projection.h"

namespace qxem::clean {
namespace {

using testing::Clean;
using testing::CleanInBlocks;

std::string Xy(int epsg, double lat, double lon) {
  auto p = geo::Projection::Create(epsg);
  auto xy = p->Forward(lat, lon);
  return ShortestText(xy->first) + "," + ShortestText(xy->second);
}

TEST(CleanSurvey, GeographicPositionsProjectedToTheZoneOfTheCentre) {
  const std::string survey =
      "# logged on the north field\n"
      "Latitude,LONGITUDE,HCP10f6400h0\n"
      "5224.461265N,00220.673206W,20\n"
      "52.40770,-2.34450,21\n";
  const auto c = CleanInBlocks(survey, {});
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.summary.crs_epsg, 32630);
  const double lat0 = 52.0 + 24.461265 / 60.0, lon0 = -(2.0 + 20.673206 / 60.0);
  auto p = geo::Projection::Create(32630);
  const auto a = *p->Forward(lat0, lon0), b = *p->Forward(52.40770, -2.34450);
  const double step = std::hypot(b.first - a.first, b.second - a.second);
  EXPECT_EQ(c.text, "# crs=EPSG:32630\n# logged on the north field\n"
                    "Latitude,LONGITUDE,HCP10f6400h0,x,y,line,distance\n"
                    "5224.461265N,00220.673206W,20," + Xy(32630, lat0, lon0) + ",1,0\n"
                    "52.40770,-2.34450,21," + Xy(32630, 52.40770, -2.34450) + ",1," + ShortestText(step) + "\n");
  // The positions (the centre, the median spacing), then the run.
  EXPECT_EQ(c.summary.passes, 2u);
}

TEST(CleanSurvey, SouthernHemisphereAndAGivenCrs) {
  const std::string survey = "lat,lon,HCP10f6400h0\n-33.9249,18.4241,20\n";
  EXPECT_EQ(Clean(survey, {}).summary.crs_epsg, 32734);
  CleanOptions o;
  o.crs_epsg = 32733;
  const auto c = Clean(survey, o);
  EXPECT_EQ(c.summary.crs_epsg, 32733);
  EXPECT_NE(c.text.find(Xy(32733, -33.9249, 18.4241)), std::string::npos);
  o.crs_epsg = 4326;
  EXPECT_EQ(Clean(survey, o).error, "--crs: EPSG:4326 is not a projected coordinate reference system");
}

TEST(CleanSurvey, NmeaSentencesGiveXyAndAltitude) {
  const std::string survey =
      "gga,HCP10f6400h0\n"
      "$GPGGA;123519;4807.038;N;01131.000;E;1;08;0.9;545.4;M;46.9;M;;*47,20\n";
  // The fixture splits at commas: the sentence's commas are written as
  // semicolons here and turned back below.
  std::string text = survey;
  std::replace(text.begin(), text.end(), ';', '\x01');
  struct CommaSource : testing::TextSource {
    using TextSource::TextSource;
    bool Next(std::vector<std::string_view>& cells, std::size_t& line) override {
      if (!TextSource::Next(cells, line)) return false;
      sentence_ = std::string(cells[0]);
      std::replace(sentence_.begin(), sentence_.end(), '\x01', ',');
      cells[0] = sentence_;
      return true;
    }
    std::string sentence_;
  };
  CommaSource source(text);
  testing::TextSink sink;
  auto s = CleanSurvey(source, {}, sink, nullptr);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->crs_epsg, 32632);
  EXPECT_NE(sink.text.find("gga,HCP10f6400h0,x,y,altitude,line,distance\n"), std::string::npos) << sink.text;
  EXPECT_NE(sink.text.find(",20," + Xy(32632, 48.0 + 7.038 / 60.0, 11.0 + 31.0 / 60.0) + ",545.4,1,0\n"),
            std::string::npos)
      << sink.text;
}

TEST(CleanSurvey, ProjectedSurveysKeepTheirCrs) {
  const std::string survey = "# crs=EPSG:27700\n# other\nEasting,Northing,HCP10f6400h0\n1,2,3\n";
  const auto c = Clean(survey, {});
  EXPECT_EQ(c.text, "# crs=EPSG:27700\n# other\nEasting,Northing,HCP10f6400h0,line,distance\n1,2,3,1,0\n");
  CleanOptions o;
  o.crs_epsg = 32630;
  EXPECT_EQ(Clean(survey, o).error,
            "--crs EPSG:32630: the survey's x,y are in EPSG:27700 (its crs line), and are not reprojected");
  EXPECT_EQ(Clean("HCP10f6400h0\n1\n", o).error, "--crs: the survey has no positions (x,y, lat,lon or NMEA)");
}

// A track of three lines: east, a turn back west, a gap; split with the
// default gap, ten times the median spacing (1 m).
TEST(CleanSurvey, LinesFromTheTrack) {
  std::string survey = "x,y,HCP10f6400h0\n";
  for (int i = 0; i < 10; ++i) survey += std::to_string(i) + ",0,1\n";
  for (int i = 0; i < 10; ++i) survey += std::to_string(9 - i) + ",2,1\n";
  for (int i = 0; i < 5; ++i) survey += std::to_string(-20 - i) + ",2,1\n";
  const auto c = CleanInBlocks(survey, {});
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.summary.median_spacing_m, 1.0);
  EXPECT_NE(c.text.find("9,0,1,1,9\n9,2,1,2,0\n8,2,1,2,1\n"), std::string::npos) << c.text;
  EXPECT_NE(c.text.find("0,2,1,2,9\n-20,2,1,3,0\n"), std::string::npos) << c.text;
  CleanOptions wide;
  wide.line_gap_m = 25.0;
  EXPECT_NE(Clean(survey, wide).text.find("0,2,1,2,9\n-20,2,1,2,29\n"), std::string::npos);
}

// Visits to a base station away from the track neither split a line nor
// lengthen it, and are a line of their own.
TEST(CleanSurvey, BaseStationVisitsAreNoPartOfTheTrack) {
  const std::string survey =
      "x,y,base,HCP10f6400h0\n"
      "50,50,1,1\n0,0,0,1\n1,0,0,1\n2,0,0,1\n50,50,1,1\n3,0,0,1\n4,0,0,1\n";
  const auto c = CleanInBlocks(survey, {});
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.text,
            "x,y,base,HCP10f6400h0,line,distance\n"
            "50,50,1,1,base,\n0,0,0,1,1,0\n1,0,0,1,1,1\n2,0,0,1,1,2\n50,50,1,1,base,\n3,0,0,1,1,3\n4,0,0,1,1,4\n");
  EXPECT_EQ(c.summary.median_spacing_m, 1.0);
}

TEST(CleanSurvey, BadCellsAreLocated) {
  const std::pair<const char*, const char*> cases[] = {
      {"x,y,HCP10f6400h0\n0,0,1\n1,0,abc\n", "survey.csv:3: HCP10f6400h0: \"abc\" is not a number"},
      {"x,y,HCP10f6400h0\n0,0,inf\n", "survey.csv:2: HCP10f6400h0: \"inf\" is not a finite number"},
      {"x,y,HCP10f6400h0\n0,0\n", "survey.csv:2: 2 cells where the header has 3"},
      {"lat,lon,HCP10f6400h0\n95,0,1\n",
       "survey.csv:2: lat: \"95\" is not a latitude: beyond 90 degrees (degrees and minutes need their hemisphere "
       "letter, as in 5224.4612N)"},
      {"HCP10f6400h0,HCP10f6400h0_err\n1,0\n",
       "survey.csv:2: HCP10f6400h0_err: 0 is not a standard deviation (it must be positive)"},
      {"x,HCP10f6400h0\n1,1\n", "survey.csv:1: an x column without y"},
      {"x,y,note\n1,1,a\n", "survey.csv:1: no coil columns (HCP.., VCP.., PRP..)"},
      {"lat,lon,line,HCP10f6400h0,x\n1,1,1,1,2\n", "survey.csv:1: an x column without y"},
      {"lat,lon,HCP10f6400h0,x,y\n1,1,1,2,2\n", ""},
  };
  for (const auto& [survey, message] : cases) EXPECT_EQ(Clean(survey, {}).error, message) << survey;
}

// The steps first in order that read no more than readings (the drift,
// a range, a percentile) take their passes from what placing read, not
// from the survey's text again: the same result as from the text, which a
// step reading positions first (a crop of everything) makes them read.
TEST(CleanSurvey, PassesOfTheStepsThatReadReadingsOnlyComeFromPlacing) {
  std::string survey = "lat,lon,time,base,HCP10f6400h0,VCP10f6400h0\n";
  for (int i = 0; i < 40; ++i) {
    const bool base = i % 10 == 0;
    survey += base ? "52.39,-2.35," : "52.4" + std::to_string(100 + i) + ",-2.34,";
    survey += std::to_string(1000 + 10 * i) + "," + (base ? "1," : "0,") + std::to_string(20 + i % 7 + (i == 13 ? 900 : 0)) +
              "," + std::to_string(40 - i % 5) + "\n";
  }
  const StepRequest crop{"crop", "-1e9,-1e9,1e9,1e9", {}}, drift{"drift", "", {}},
      range{"range", "HCP10f6400h0:0:500", {}}, percentile{"percentile", "10:90", {}}, rolling{"rolling", "3", {}};
  const auto spooled = testing::CleanInBlocks(survey, testing::Steps({drift, range, percentile, crop}));
  const auto read = testing::CleanInBlocks(survey, testing::Steps({crop, drift, range, percentile}));
  ASSERT_EQ(spooled.error, "");
  EXPECT_EQ(spooled.text, read.text);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(Describe(spooled.summary.steps[k]).substr(Describe(spooled.summary.steps[k]).find(':')),
              Describe(read.summary.steps[k + 1]).substr(Describe(read.summary.steps[k + 1]).find(':')));
  }
  EXPECT_EQ(spooled.summary.steps[2].readings_left_out, 12u);
  // Passes over the text: placing and writing; and one for each pass of a
  // step after one that reads more.
  EXPECT_EQ(spooled.summary.passes, 2u);
  EXPECT_EQ(read.summary.passes, 4u);
  EXPECT_EQ(testing::Clean(survey, testing::Steps({drift, rolling, percentile})).summary.passes, 3u);
  EXPECT_EQ(testing::Clean(survey, testing::Steps({percentile})).summary.passes, 2u);
}

// Placing's faults are told first, then those of the first pass over the
// placed survey (before the steps), then the steps', each the first in
// the survey, as when every pass read the text.
TEST(CleanSurvey, FaultsInTheOrderOfThePasses) {
  const StepRequest drift{"drift", "", {}}, percentile{"percentile", "1:99", {}};
  struct Case {
    const char* survey;
    std::vector<StepRequest> steps;
    const char* error;
  } cases[] = {
      // A reading's fault before a position's: placing tells the position's.
      {"lat,lon,HCP10f6400h0\n52.4,-2.3,1\n52.4,-2.3,x\n52.4,-2.3,1\nabc,-2.3,1\n", {percentile},
       "survey.csv:5: lat: \"c\" is not a hemisphere of a latitude (DDMM.mmmm followed by N or S)"},
      // Nothing to place: the first fault of all.
      {"x,y,line,base,HCP10f6400h0\n1,1,1,0,1\n1,2,1,0,x\n1,3,1,0,1\n1,4,1,2,1\n", {percentile},
       "survey.csv:3: HCP10f6400h0: \"x\" is not a number"},
      {"x,y,line,base,HCP10f6400h0\n1,1,1,0,1\n1,2,1,0,1\n1,3,1,0,1\n1,4,1,2,1\n", {percentile},
       "survey.csv:5: base: \"2\" is not 1 (a base-station reading) or 0"},
      // A time in another form, found as the stations are placed.
      {"x,y,time,base,HCP10f6400h0\n0,0,08:00:00,1,1\n1,0,3600,0,1\n2,0,08:00:02,0,1\n", {drift},
       "survey.csv:3: time: \"3600\" is written in another form than the times before it"},
      // The drift's own, after the faults of the text.
      {"x,y,time,base,HCP10f6400h0\n0,0,,1,1\n1,0,08:00:01,0,1\n2,0,08:00:02,0,1\n", {drift},
       "survey.csv:2: a base-station reading without a time"},
      {"x,y,time,base,HCP10f6400h0\n0,0,08:00:00,1,1\n1,0,,0,1\n2,0,08:00:02,0,1\n", {drift, percentile},
       "survey.csv:3: no time, where the drift needs the time of every station"},
      {"x,y,time,base,HCP10f6400h0\n0,0,08:00:00,1,1\n1,0,,0,1\n2,0,08:00:02,0,x\n", {drift, percentile},
       "survey.csv:4: HCP10f6400h0: \"x\" is not a number"},
      // A position the CRS cannot reach, told where a pass over the placed
      // survey meets it: before a later fault, after an earlier one.
      {"lat,lon,HCP10f6400h0\n52.4,-2.3,1\n-90,-2.3,1\n52.4,-2.3,x\n", {percentile},
       "survey.csv:3: EPSG:2154 cannot place latitude -90.000000, longitude -2.300000"},
      {"lat,lon,HCP10f6400h0\n52.4,-2.3,x\n-90,-2.3,1\n52.4,-2.3,1\n", {percentile},
       "survey.csv:2: HCP10f6400h0: \"x\" is not a number"},
      {"lat,lon,time,base,HCP10f6400h0\n52.4,-2.3,1,1,1\n-90,-2.3,2,1,1\n52.4,-2.3,,1,1\n", {drift},
       "survey.csv:3: EPSG:2154 cannot place latitude -90.000000, longitude -2.300000"},
      {"lat,lon,time,base,HCP10f6400h0\n52.4,-2.3,1,0,1\n52.4,-2.3,2,1,1\n-90,-2.3,3,1,1\n52.4,-2.3,,1,1\n"
       "52.4,-2.3,5,0,1\n",
       {drift, percentile}, "survey.csv:4: EPSG:2154 cannot place latitude -90.000000, longitude -2.300000"},
  };
  for (const Case& c : cases) {
    CleanOptions o = testing::Steps(c.steps);
    if (std::string(c.survey).rfind("lat", 0) == 0) o.crs_epsg = 2154;
    EXPECT_EQ(testing::CleanInBlocks(c.survey, o).error, c.error) << c.survey;
  }
}

TEST(CrsComment, ReadAndWritten) {
  EXPECT_EQ(CrsOfComment("# crs=EPSG:32630"), 32630);
  EXPECT_EQ(CrsOfComment("#crs=epsg:27700 "), 27700);
  EXPECT_EQ(CrsOfComment("# crs=EPSG:abc"), std::nullopt);
  EXPECT_EQ(CrsOfComment("# logged"), std::nullopt);
  EXPECT_EQ(CrsComment(32630), "# crs=EPSG:32630");
}

}  // namespace
}  // namespace qxem::clean
