/*
 * Checks the option parsers from both sides: words and numbers that must be read into exact
 * values, and inputs that must be refused with an exact message. The faults are held in a table
 * whose rows carry a small function taking the names, so one call can be replayed with the default
 * names, which are the Python ones, and with the command's. A change of wording in the parsers has
 * to be made in both texts of a row.
 */
#include "qxem/invert/survey_options_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "qxem/units.h"

namespace qxem::invert {
namespace {

// The command's names for the options, as cli/invert_command.cpp gives them.
SurveyNames CommandNames() {
  // Sets the names that the functions under test use; the rest of SurveyNames stays at its
  // defaults.
  SurveyNames n;
  n.fit = "--fit";
  n.error = "--error";
  n.bounds = "--bounds";
  n.neighbours = "--neighbours";
  n.error_columns = "--error-columns";
  return n;
}

// Reduces a parse result of whatever type to a string. Input that is wrongly accepted yields the
// marker, which then shows up as a plain mismatch against the expected message, without reading an
// error that is not there.
template <typename T>
std::string Fault(const Expected<T>& parsed) {
  return parsed ? std::string("(no fault)") : parsed.error().message;
}

TEST(SurveyOptionsText, WordsReadIntoTheirValues) {
  // The enum values are compared after dereferencing, so these lines cover accepted words; refused
  // ones are in the table below.
  EXPECT_EQ(*ParseFitKind("eca"), FitKind::kEca);
  EXPECT_EQ(*ParseFitKind("quad"), FitKind::kQuad);
  EXPECT_EQ(*ParseFitKind("quad,inph"), FitKind::kQuadInph);
  EXPECT_EQ(*ParseFitKind("inph,quad"), FitKind::kQuadInph);
  EXPECT_EQ(*ParseNeighbours("file"), Neighbours::kFile);
  EXPECT_EQ(*ParseNeighbours("spatial"), Neighbours::kSpatial);
  EXPECT_TRUE(*ParseErrorColumns("use"));
  EXPECT_FALSE(*ParseErrorColumns("ignore"));

  // ABS in mS/m for ECa and a tenth of it in ppt, the numbers read as the
  // survey cells are (blanks and a '+' allowed).
  const ErrorModel e = *ParseErrorModel(" 0.03,+0.5");
  // The relative error is a plain fraction and goes through unconverted. The one absolute figure
  // of 0.5 feeds two fields: 0.0005 S/m for ECa and 0.05 ppt.
  EXPECT_EQ(e.relative, 0.03);
  EXPECT_EQ(e.absolute_eca, SiemensFromMilli(0.5));
  EXPECT_EQ(e.absolute_ppt, 0.05);

  // What is not given keeps the engine's default.
  const Bounds defaults;
  const Bounds b = *ParseBounds("cond=1:300,thick=0.5:15");
  // Exact comparison works because the expected value goes through the same SiemensFromMilli as
  // the parsed one. Thickness is in metres already and is compared as typed.
  EXPECT_EQ(b.cond_min, SiemensFromMilli(1.0));
  EXPECT_EQ(b.cond_max, SiemensFromMilli(300.0));
  EXPECT_EQ(b.thick_min, 0.5);
  EXPECT_EQ(b.thick_max, 15.0);
  // Leaving out cond must keep both of its defaults, not just one.
  const Bounds thick = *ParseBounds("thick=0.5:15");
  EXPECT_EQ(thick.cond_min, defaults.cond_min);
  EXPECT_EQ(thick.cond_max, defaults.cond_max);
  // The numeric entry point must agree with the text one: 1 and 300 in mS/m have to give the same
  // stored limits as "cond=1:300" did.
  Bounds set;
  ASSERT_FALSE(SetBound(set, "cond", 1.0, 300.0));
  EXPECT_EQ(set.cond_min, b.cond_min);
  EXPECT_EQ(set.cond_max, b.cond_max);
  // The limits given in mS/m are the engine's own, not refused for a rounding.
  EXPECT_TRUE(ParseBounds("cond=1e-06:1e+07"));

  // Items may be whole, decimal or with an exponent, and the order given is kept.
  EXPECT_EQ(*ParseNumberList("1,2.5,1e1", "depths"), (std::vector<double>{1.0, 2.5, 10.0}));
}

// Each fault in one line naming the option as the face names it.
TEST(SurveyOptionsText, FaultsNameTheOptionAndWhatWasGiven) {
  const SurveyNames cli = CommandNames();
  // The texts are what a user of each face sees. The fault is a plain function pointer, so the
  // lambdas in the table must not capture; the names reach them as their argument.
  struct Case {
    std::string python, command;
    std::string (*fault)(const SurveyNames&);
  };
  // The rows follow the order of the checks: form first, then sign or order, then range. Messages
  // repeat the input as typed, such as 2e5 or 1e-7, while limits are printed in the parser's own
  // format, such as 1e+05. The two rows that call SetBound have no typed text, so 1e-5 comes back
  // as 1e-05.
  const Case cases[] = {
      {"fit: \"inph\" is not eca, quad or quad,inph", "--fit: \"inph\" is not eca, quad or quad,inph",
       [](const SurveyNames& n) { return Fault(ParseFitKind("inph", n)); }},
      {"error: \"x\" is not a number", "--error: \"x\" is not a number",
       [](const SurveyNames& n) { return Fault(ParseErrorModel("0.02,x", n)); }},
      {"error: \"inf\" is not a number", "--error: \"inf\" is not a number",
       [](const SurveyNames& n) { return Fault(ParseErrorModel("0.02,inf", n)); }},
      {"error: give REL,ABS, e.g. 0.02,0.1", "--error: give REL,ABS, e.g. 0.02,0.1",
       [](const SurveyNames& n) { return Fault(ParseErrorModel("0.02", n)); }},
      {"error: a negative error (0.02,-1)", "--error: a negative error (0.02,-1)",
       [](const SurveyNames& n) { return Fault(ParseErrorModel("0.02,-1", n)); }},
      {"error: both errors are zero", "--error: both errors are zero",
       [](const SurveyNames& n) { return Fault(ParseErrorModel("0,0", n)); }},
      {"error: 0.02,2e5 is outside the range the fit is computed right in (REL 0 to 10, ABS 0 to 1e+05)",
       "--error: 0.02,2e5 is outside the range the fit is computed right in (REL 0 to 10, ABS 0 to 1e+05)",
       [](const SurveyNames& n) { return Fault(ParseErrorModel("0.02,2e5", n)); }},
      {"bounds: \"cond=1\" is not NAME=MIN:MAX (cond in mS/m, thick in m)",
       "--bounds: \"cond=1\" is not NAME=MIN:MAX (cond in mS/m, thick in m)",
       [](const SurveyNames& n) { return Fault(ParseBounds("cond=1", n)); }},
      {"bounds: thick: \"a\" is not a number", "--bounds: thick: \"a\" is not a number",
       [](const SurveyNames& n) { return Fault(ParseBounds("thick=a:2", n)); }},
      {"bounds: cond: the lower bound must be positive", "--bounds: cond: the lower bound must be positive",
       [](const SurveyNames& n) { return Fault(ParseBounds("cond=0:2", n)); }},
      {"bounds: cond: the bounds are out of order (10 is not below 1)",
       "--bounds: cond: the bounds are out of order (10 is not below 1)",
       [](const SurveyNames& n) { return Fault(ParseBounds("cond=10:1", n)); }},
      {"bounds: cond: 1e-7:10 is outside the range the fit is computed right in (1e-06 to 1e+07 mS/m)",
       "--bounds: cond: 1e-7:10 is outside the range the fit is computed right in (1e-06 to 1e+07 mS/m)",
       [](const SurveyNames& n) { return Fault(ParseBounds("cond=1e-7:10", n)); }},
      {"bounds: unknown bound \"depth\" (cond or thick)", "--bounds: unknown bound \"depth\" (cond or thick)",
       [](const SurveyNames& n) { return Fault(ParseBounds("depth=1:2", n)); }},
      {"bounds: thick: \"nan\" is not a number", "--bounds: thick: \"nan\" is not a number",
       [](const SurveyNames& n) {
         // The bounds are a throwaway target, as only the fault matters. The upper number is
         // valid, so the NaN is the sole reason for refusal.
         Bounds b;
         auto e = SetBound(b, "thick", std::numeric_limits<double>::quiet_NaN(), 2.0, n);
         return e ? e->message : std::string("(no fault)");
       }},
      {"bounds: thick: 1e-05:2 is outside the range the fit is computed right in (0.0001 to 100000 m)",
       "--bounds: thick: 1e-05:2 is outside the range the fit is computed right in (0.0001 to 100000 m)",
       [](const SurveyNames& n) {
         // 1e-5 m is positive and below 2, so it passes the first two checks and fails on the
         // lower limit of 0.0001 m.
         Bounds b;
         auto e = SetBound(b, "thick", 1e-5, 2.0, n);
         return e ? e->message : std::string("(no fault)");
       }},
      {"neighbours: \"near\" is neither file nor spatial", "--neighbours: \"near\" is neither file nor spatial",
       [](const SurveyNames& n) { return Fault(ParseNeighbours("near", n)); }},
      {"error_columns: \"maybe\" is neither use nor ignore", "--error-columns: \"maybe\" is neither use nor ignore",
       [](const SurveyNames& n) { return Fault(ParseErrorColumns("maybe", n)); }},
      {"no readings of what fit eca fits (<coil>)", "no readings of what --fit eca fits (<coil>)",
       [](const SurveyNames& n) {
         // Having both other kinds of reading does not make up for the missing ECa.
         auto e = CheckFittedReadings(FitKind::kEca, "eca", false, true, true, n);
         return e ? e->message : std::string("(no fault)");
       }},
      {"no readings of what fit inph,quad fits (<coil>_inph)", "no readings of what --fit inph,quad fits (<coil>_inph)",
       [](const SurveyNames& n) {
         // The pair is given in reverse order and must be echoed that way, not in the usual
         // spelling. ECa being present does not help; the in-phase readings are what is missing.
         auto e = CheckFittedReadings(FitKind::kQuadInph, "inph,quad", true, true, false, n);
         return e ? e->message : std::string("(no fault)");
       }},
      {"no readings of what fit quad,inph fits (<coil>_quad)", "no readings of what --fit quad,inph fits (<coil>_quad)",
       [](const SurveyNames& n) {
         // The mirror of the row above: with the in-phase readings there, the quadrature column is
         // the one asked for.
         auto e = CheckFittedReadings(FitKind::kQuadInph, "quad,inph", true, false, true, n);
         return e ? e->message : std::string("(no fault)");
       }},
  };
  // Non-fatal checks, so one wrong text does not hide the others. Each row's function runs once
  // per set of names.
  for (const Case& c : cases) {
    EXPECT_EQ(c.fault(SurveyNames{}), c.python);
    EXPECT_EQ(c.fault(cli), c.command);
  }
  // Kept out of the table because ParseNumberList takes the option's name directly and not a
  // SurveyNames. The empty item between the commas must be refused, not skipped.
  EXPECT_EQ(Fault(ParseNumberList("1,,2", "--depths")), "--depths: \"\" is not a number");
  // A fit of both kinds does not need ECa, so its absence here must give no fault.
  EXPECT_FALSE(CheckFittedReadings(FitKind::kQuadInph, "quad,inph", false, true, true));
}

}  // namespace
}  // namespace qxem::invert
