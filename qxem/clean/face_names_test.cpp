// Each face names the options in its own words: the command's by default
// ("--rolling", "--line-gap"), the Python package's keywords where it sets
// them, in the faults of the options and in the steps' reports alike.
#include <gtest/gtest.h>

#include "qxem/clean/table_fixture.h"

namespace qxem::clean {
namespace {

// Only the 30 lies outside the 0 to 20 used below, so exactly one reading is left out.
const std::string kSurvey = "x,y,HCP10f6400h0\n0,0,10\n1,0,11\n2,0,30\n3,0,13\n";

// Sets up the options as the Python face does: each step is called by its bare name, without
// dashes, and the three general options by their keywords.
CleanOptions Python(std::vector<StepRequest> steps) {
  CleanOptions o = testing::Steps(std::move(steps));
  for (StepRequest& r : o.steps) r.option = r.name;
  o.names = CleanNames{"crs", "line_turn", "line_gap"};
  return o;
}

TEST(FaceNames, TheFaultsOfTheOptions) {
  // One faulty set of options with the message expected under each face. The defaults of turn, gap
  // and crs are harmless, so a case changes just the one it is about.
  struct Case {
    std::vector<StepRequest> steps;
    double turn = 45.0;
    std::optional<double> gap;
    std::optional<int> crs;
    const char* command;
    const char* python;
  };
  // The last three cases have no steps: their faults lie in the general options, whose names come
  // from CleanNames and not from a step request.
  const Case cases[] = {
      {{{"rolling", "4", {}}}, 45.0, {}, {}, "--rolling: \"4\" is not an odd number of stations (3, 5, ...)",
       "rolling: \"4\" is not an odd number of stations (3, 5, ...)"},
      {{{"range", "HCP10f6400h0:5:1", {}}}, 45.0, {}, {}, "--range: HCP10f6400h0:5:1: MIN is above MAX",
       "range: HCP10f6400h0:5:1: MIN is above MAX"},
      {{{"crop", "0,0,1", {}}}, 45.0, {}, {}, "--crop: \"0,0,1\" is not x0,y0,x1,y1 (four numbers)",
       "crop: \"0,0,1\" is not x0,y0,x1,y1 (four numbers)"},
      {{{"drift", "", {}}}, 45.0, {}, {},
       "--drift: the survey needs a base column (1 at the base-station readings) and a time column",
       "drift: the survey needs a base column (1 at the base-station readings) and a time column"},
      {{}, 0.0, {}, {}, "--line-turn: the angle must be above 0 and at most 180 degrees",
       "line_turn: the angle must be above 0 and at most 180 degrees"},
      {{}, 45.0, -1.0, {}, "--line-gap: the gap must be above 0 m", "line_gap: the gap must be above 0 m"},
      {{}, 45.0, {}, 4326, "--crs: EPSG:4326 is not a projected coordinate reference system",
       "crs: EPSG:4326 is not a projected coordinate reference system"},
  };
  for (const Case& c : cases) {
    // Both faces get the same steps and the same values, so the two messages can differ in nothing
    // but the option's name.
    CleanOptions command = testing::Steps(c.steps), python = Python(c.steps);
    for (CleanOptions* o : {&command, &python}) {
      o->line_turn_deg = c.turn;
      o->line_gap_m = c.gap;
      o->crs_epsg = c.crs;
    }
    // EPSG:4326 has coordinates in degrees, so it can't serve as a projected system. Its case
    // brings a survey with lat and lon columns in place of x and y.
    const std::string survey = c.crs ? "lat,lon,HCP10f6400h0\n52.1,-2.1,10\n" : kSurvey;
    EXPECT_EQ(testing::Clean(survey, command).error, c.command);
    EXPECT_EQ(testing::Clean(survey, python).error, c.python);
  }
}

TEST(FaceNames, TheStepsReportsAndLog) {
  const auto command = testing::Clean(kSurvey, testing::Steps({{"range", "HCP10f6400h0:0:20", {}}}));
  const auto python = testing::Clean(kSurvey, Python({{"range", "HCP10f6400h0:0:20", {}}}));
  ASSERT_EQ(python.error, "");
  EXPECT_EQ(Describe(command.summary.steps.at(0)),
            "--range HCP10f6400h0:0:20: 1 reading left out and 0 changed, at 1 station; 0 stations dropped");
  EXPECT_EQ(Describe(python.summary.steps.at(0)),
            "range HCP10f6400h0:0:20: 1 reading left out and 0 changed, at 1 station; 0 stations dropped");
  // The text before the first bar of a log entry is the step's label, which must carry the face's
  // name too.
  EXPECT_EQ(python.log.at(0).substr(0, python.log.at(0).find('|')), "range HCP10f6400h0:0:20");
  // The wording must not touch the data: the cleaned table is the same under both faces.
  EXPECT_EQ(python.text, command.text);
}

}  // namespace
}  // namespace qxem::clean
