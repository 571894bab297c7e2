/*
 * Checks how coil names, headers and cells are read: names and rules become coils, a header is
 * sorted into readings, a height and passed-through columns, and cell text becomes a number, NaN
 * or a message. Many refusals are compared as whole strings, so rewording one in the library means
 * changing it here too. No state is shared between the tests.
 */
#include "qxem/survey/coil_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qxem/survey/number_cell.h"

namespace qxem::survey {
namespace {

TEST(ParseCoilName, AShortNameTakesItsFrequencyFromTheRulesNeverADefault) {
  const Coil hcp10{Orientation::kHCP, 10.0, 6400.0, 0.0};
  CoilRules none;
  EXPECT_EQ(*ParseCoilName("HCP10f6400h0", none), hcp10);
  // The suggested full name has a real frequency for 10 m but only a placeholder for 0.71 m. It
  // keeps the height the name gave (h1) or fills in h0.
  EXPECT_EQ(ParseCoilName("HCP10", none).error().message,
            "HCP10: no frequency in the coil's name: give --frequency HZ (or --instrument qx71), or name the "
            "column in full, such as HCP10f6400h0");
  EXPECT_EQ(ParseCoilName("VCP0.71h1", none).error().message,
            "VCP0.71h1: no frequency in the coil's name: give --frequency HZ (or --instrument qx71), or name the "
            "column in full, such as VCP0.71f<HZ>h1");

  CoilRules frequency;
  frequency.frequency = 9000.0;
  frequency.height = 1.0;
  EXPECT_EQ(*ParseCoilName("VCP0.71", frequency), (Coil{Orientation::kVCP, 0.71, 9000.0, 1.0}));
  // What the name says stays.
  EXPECT_EQ(*ParseCoilName("VCP0.71f30000h0.5", frequency), (Coil{Orientation::kVCP, 0.71, 30000.0, 0.5}));
  // A height the rules give is held to the coils' range, with or without
  // a frequency in the name.
  CoilRules high;
  // 25 m is past the 10 m limit. One name takes its frequency from the rules and the other carries
  // its own, and both must meet the height check.
  high.height = 25.0;
  high.frequency = 9000.0;
  for (const char* name : {"VCP0.71", "VCP0.71f30000"}) {
    const auto coil = ParseCoilName(name, high);
    ASSERT_FALSE(coil.ok()) << name;
    EXPECT_NE(coil.error().message.find("height 25 m is outside 0 to 10 m"), std::string::npos)
        << coil.error().message;
  }

  // With the instrument set, the spacing picks the frequency: 10, 20 and 40 m give 6400, 1600 and
  // 400 Hz, a quarter for each doubling. A height that neither the name nor the rules give is 0.
  CoilRules qx71;
  qx71.qx71 = true;
  EXPECT_EQ(*ParseCoilName("hcp10", qx71), hcp10);
  EXPECT_EQ(*ParseCoilName("VCP20", qx71), (Coil{Orientation::kVCP, 20.0, 1600.0, 0.0}));
  EXPECT_EQ(*ParseCoilName("HCP40", qx71), (Coil{Orientation::kHCP, 40.0, 400.0, 0.0}));
  EXPECT_EQ(ParseCoilName("HCP15", qx71).error().message,
            "HCP15: the QX-71 has no 15 m spacing (10, 20 and 40 m): name the column in full, such as "
            "HCP15f<HZ>h0, or give --frequency HZ");
}

TEST(ValidateCoilRules, FrequencyAndHeight) {
  CoilRules r;
  r.frequency = -1.0;
  // The message opens with the option's name alone: the part from the space in "--frequency HZ",
  // or from the equals sign in "frequency=HZ", is cut off.
  EXPECT_EQ(ValidateCoilRules(r)->message, "--frequency: -1 is not a frequency (Hz, more than 0)");
  r.frequency_option = "frequency=HZ";  // a keyword, as Python names it
  EXPECT_EQ(ValidateCoilRules(r)->message, "frequency: -1 is not a frequency (Hz, more than 0)");
  r.frequency_option = "--frequency HZ";
  r.frequency = 100.0;
  // 100 Hz is valid by itself, so the fault comes from giving a frequency and an instrument
  // together. Clearing qx71 next leaves the negative height as the only fault.
  r.qx71 = true;
  EXPECT_TRUE(ValidateCoilRules(r).has_value());
  r.qx71 = false;
  r.height = -0.5;
  EXPECT_TRUE(ValidateCoilRules(r).has_value());
  r.height = 0.0;
  EXPECT_FALSE(ValidateCoilRules(r).has_value());
}

TEST(ReadSurveyHeader, CoilsReadingsHeightAndThePassedThrough) {
  CoilRules qx71;
  qx71.qx71 = true;
  // Columns 1 and 2 are one coil, since the rules complete HCP10 to 6400 Hz at height 0, and so
  // are 5 and 7: two coils for four readings, in order of first appearance.
  const std::vector<std::string> names = {"x",          "HCP10",     "HCP10f6400h0_quad", "", "Height",
                                          "VCP20_err",  "",          "vcp20_inph",        "note"};
  const auto c = ReadSurveyHeader(names, qx71);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->coils, (std::vector<Coil>{{Orientation::kHCP, 10.0, 6400.0, 0.0}, {Orientation::kVCP, 20.0, 1600.0, 0.0}}));
  ASSERT_EQ(c->readings.size(), 4u);
  EXPECT_EQ(c->readings[1].index, 2u);
  EXPECT_EQ(c->readings[1].coil, 0u);
  EXPECT_EQ(c->readings[1].reading, Reading::kQuad);
  EXPECT_EQ(c->readings[2].reading, Reading::kEcaErr);
  EXPECT_EQ(c->readings[3].reading, Reading::kInph);
  EXPECT_EQ(c->height, std::optional<std::size_t>(4));
  // The height is kept in what is written too; unnamed columns pass through.
  EXPECT_EQ(c->passthrough, (std::vector<std::size_t>{0, 3, 4, 6, 8}));
}

TEST(ReadSurveyHeader, RefusesWithTheColumnNamed) {
  CoilRules at30k;
  at30k.frequency = 30000.0;
  // HCPten shows that the prefix alone makes a name a coil's: it is refused, not passed through.
  // Under the 30000 Hz rule vcp2 completes to VCP2f30000h0, so the last pair collides though the
  // spellings differ.
  const struct {
    std::vector<std::string> names;
    CoilRules rules;
    const char* fault;
  } cases[] = {
      {{"x", "HCP10"}, CoilRules{}, "HCP10: no frequency in the coil's name: give --frequency HZ (or --instrument qx71), "
                                    "or name the column in full, such as HCP10f6400h0"},
      {{"x", "HCP10_quad"}, CoilRules{}, "HCP10_quad: no frequency in the coil's name: give --frequency HZ (or "
                                         "--instrument qx71), or name the column in full, such as HCP10f6400h0"},
      {{"x", "y"}, at30k, "no coil columns (HCP.., VCP.., PRP..)"},
      {{"x", "x", "HCP1"}, at30k, "column x is duplicated"},
      {{"height", "HEIGHT", "HCP1"}, at30k, "column HEIGHT is duplicated (as height)"},
      {{"HCPten"}, at30k, "HCPten: not a coil column: coil \"HCPten\": spacing \"ten\" is not a number"},
      {{"vcp2", "VCP2f30000h0"}, at30k, "VCP2f30000h0: the same reading as column vcp2"},
  };
  for (const auto& c : cases) {
    const auto r = ReadSurveyHeader(c.names, c.rules);
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().message, c.fault);
  }
}

TEST(Renames, MapAnInstrumentsOwnHeaders) {
  // Entries are cut at commas and each at its last equals sign, so "a=b=c" maps "a=b" to "c": an
  // old name may hold an equals sign, a new one cannot.
  const auto r = ParseRenames("Cond.1 [mS/m]=HCP1.48f15000h1,a=b=c");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Renames{{"Cond.1 [mS/m]", "HCP1.48f15000h1"}, {"a=b", "c"}}));
  std::vector<std::string> names = {"x", "Cond.1 [mS/m]", "a=b"};
  EXPECT_FALSE(ApplyRenames(*r, names));
  EXPECT_EQ(names, (std::vector<std::string>{"x", "HCP1.48f15000h1", "c"}));
  // The first call changed the names in place, so the same renames no longer find their old
  // column.
  EXPECT_EQ(ApplyRenames(*r, names)->message, "no column \"Cond.1 [mS/m]\" to rename");
  EXPECT_EQ(ParseRenames("x").error().message, "\"x\" is not OLD=NEW");
  // A trailing comma leaves an empty last entry, which is refused and not skipped.
  EXPECT_EQ(ParseRenames("a=b,").error().message, "\"\" is not OLD=NEW");
}

TEST(CheckFieldNames, OneUnnamedColumnAtMost) {
  EXPECT_FALSE(CheckFieldNames(std::vector<std::string>{"x", "", "y"}));
  // The message counts columns from 1, so indexes 1 and 3 read as 2 and 4.
  EXPECT_EQ(CheckFieldNames(std::vector<std::string>{"x", "", "y", ""})->message,
            "columns 2 and 4 have no name, and JSON Lines fields need one each: name them in the header");
}

TEST(Cells, ReadingsHeightsAndTheDecimalComma) {
  double v = 0;
  EXPECT_FALSE(ReadReadingCell(" 12.5 ", "HCP1", Reading::kEca, false, v));
  EXPECT_EQ(v, 12.5);
  EXPECT_FALSE(ReadReadingCell("12,5", "HCP1", Reading::kEca, true, v));
  EXPECT_EQ(v, 12.5);
  EXPECT_EQ(*ReadReadingCell("12,5", "HCP1", Reading::kEca, false, v), "HCP1: \"12,5\" is not a number");
  // No digit grouping is guessed.
  EXPECT_EQ(*ReadReadingCell("1.012,5", "HCP1", Reading::kEca, true, v), "HCP1: \"1.012,5\" is not a number");
  for (const char* missing : {"", "  ", "NaN", "inf", "-inf", "1e400"}) {
    EXPECT_FALSE(ReadReadingCell(missing, "HCP1", Reading::kEca, true, v)) << missing;
    EXPECT_TRUE(std::isnan(v)) << missing;
  }
  // Not finite is told apart from missing for the caller to count.
  for (const auto& [cell, not_finite] : {std::pair{"inf", true}, {"-inf", true}, {"1e400", true}, {"-1e999", true},
                                         {"nan", false}, {"", false}, {"12", false}}) {
    // Starts as the opposite of what is expected, so the check passes only if the call writes the
    // flag in both cases, false as well as true.
    bool told = !not_finite;
    EXPECT_FALSE(ReadReadingCell(cell, "HCP1", Reading::kEca, false, v, &told)) << cell;
    EXPECT_EQ(told, not_finite) << cell;
  }
  // A negative standard deviation is still a number, so it comes back unchanged and without a
  // fault.
  EXPECT_FALSE(ReadReadingCell("-1", "HCP1_err", Reading::kEcaErr, false, v));
  EXPECT_EQ(v, -1.0);
  EXPECT_FALSE(ReadHeightCell("0,25", "height", true, v));
  EXPECT_EQ(v, 0.25);
  EXPECT_FALSE(ReadHeightCell("", "height", true, v));
  EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(*ReadHeightCell("-1", "height", false, v), "height: \"-1\" is not a height (m, 0 or more)");
  // A station's height is its coils' height: within their range.
  EXPECT_FALSE(ReadHeightCell("10", "height", false, v));
  EXPECT_EQ(*ReadHeightCell("1e9", "height", false, v),
            "height: \"1e9\" m is outside 0 to 10 m, the range the forward model is computed right in");
}

}  // namespace
}  // namespace qxem::survey
