/*
 * Pins down the coil names in both directions, the ranges and the exact wording of the errors.
 * Names are written by CoilName, read back by ParseCoil and compared with the coil's defaulted ==,
 * so a lost digit fails. Messages are compared whole, which means that a change of wording or of
 * the order of the checks in coil.cpp shows up here.
 */
#include "qxem/coil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qxem {
namespace {

TEST(CoilName, ShortestRoundTripNumbers) {
  EXPECT_EQ(CoilName({Orientation::kHCP, 10.0, 6400.0, 0.0}), "HCP10f6400h0");
  EXPECT_EQ(CoilName({Orientation::kVCP, 0.71, 30000.0, 1.0}), "VCP0.71f30000h1");
  // One third needs sixteen digits to read back to the same double, and 1e5 must come out as
  // 100000, without an exponent.
  EXPECT_EQ(CoilName({Orientation::kPRP, 1.0 / 3.0, 1e5, 0.25}),
            "PRP0.3333333333333333f100000h0.25");
}

TEST(ParseCoil, NamesReadBackToTheSameCoil) {
  // The height 1e-7 lies below the 1e-5 limit of NameNumber's fixed notation, so this row covers a
  // name with an exponent in it.
  const Coil coils[] = {
      {Orientation::kHCP, 10.0, 6400.0, 0.0},     {Orientation::kVCP, 0.71, 30000.0, 1.0},
      {Orientation::kPRP, 1.0 / 3.0, 1e5, 0.25},  {Orientation::kHCP, 0.1234567, 12.5, 1e-7},
      {Orientation::kVCP, 99.999, 10.000001, 9.5},
  };
  for (const Coil& coil : coils) {
    const auto parsed = ParseCoil(CoilName(coil));
    ASSERT_TRUE(parsed.ok()) << CoilName(coil) << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, coil) << CoilName(coil);
  }
}

TEST(ParseCoil, DefaultsAndCase) {
  struct Row {
    const char* name;
    Coil want;
  };
  // Each name states its frequency, because ParseCoil is called without one. In the last row F
  // follows 4 and H follows the exponent's 3, so the parts are "4", "1e3" and "0.5".
  const Row rows[] = {
      {"HCP1.48f30000", {Orientation::kHCP, 1.48, 30000.0, 0.0}},
      {"vcp2f9000", {Orientation::kVCP, 2.0, 9000.0, 0.0}},
      {"Prp0.5f30000h1", {Orientation::kPRP, 0.5, 30000.0, 1.0}},
      {"hcp4F1e3H0.5", {Orientation::kHCP, 4.0, 1000.0, 0.5}},
  };
  for (const Row& row : rows) {
    const auto parsed = ParseCoil(row.name);
    ASSERT_TRUE(parsed.ok()) << row.name << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, row.want) << row.name;
  }
}

// No frequency is taken for granted: a name without one takes the one
// given, and is refused without it, naming both ways to fix it.
TEST(ParseCoil, AFrequencyMissingFromTheNameMustBeGiven) {
  // Spacings 10 and 40 find a frequency in Qx71Coils and 0.71 does not, hence <HZ>. The message
  // quotes the name as typed, "vcp40h1", but its example is in capitals and keeps the height of 1
  // m.
  const struct {
    const char* name;
    const char* message;
  } refused[] = {
      {"HCP10", "coil \"HCP10\": no frequency in the coil's name: give its frequency, or name it in full, such as "
                "HCP10f6400h0"},
      {"vcp40h1", "coil \"vcp40h1\": no frequency in the coil's name: give its frequency, or name it in full, such as "
                  "VCP40f400h1"},
      {"PRP0.71", "coil \"PRP0.71\": no frequency in the coil's name: give its frequency, or name it in full, such "
                  "as PRP0.71f<HZ>h0"},
  };
  for (const auto& r : refused) {
    const auto parsed = ParseCoil(r.name);
    ASSERT_FALSE(parsed.ok()) << r.name;
    EXPECT_EQ(parsed.error().message, r.message);
  }
  EXPECT_EQ(*ParseCoil("HCP10", 6400.0), (Coil{Orientation::kHCP, 10.0, 6400.0, 0.0}));
  EXPECT_EQ(*ParseCoil("Prp0.5h1", 9000.0), (Coil{Orientation::kPRP, 0.5, 9000.0, 1.0}));
  // The name's own frequency wins over the one given.
  EXPECT_EQ(*ParseCoil("HCP10f1600", 6400.0), (Coil{Orientation::kHCP, 10.0, 1600.0, 0.0}));
  // The name alone parses, so this error comes from the second validation, after the given 5 Hz
  // has been filled in.
  EXPECT_EQ(ParseCoil("HCP10", 5.0).error().message,
            "coil \"HCP10\": frequency 5 Hz is outside 10 to 100000 Hz, the range the forward model is computed right "
            "in");
}

TEST(ParseCoil, RejectsJunkWithTheReason) {
  struct Row {
    const char* name;
    const char* message;
  };
  // The rows run through the stages in which a name can fail: its first three letters, the order
  // of f and h, the text of a number, then its value. Several lack a frequency, yet the message is
  // about another part, because the missing frequency is looked at only once the rest is valid.
  // "HCP1e-200" is positive, so it fails on the range and not on the sign.
  const Row rows[] = {
      {"", "coil \"\": does not start with HCP, VCP or PRP"},
      {"XCP10", "coil \"XCP10\": does not start with HCP, VCP or PRP"},
      {"HCP", "coil \"HCP\": spacing \"\" is not a number"},
      {"HCPx", "coil \"HCPx\": spacing \"x\" is not a number"},
      {"HCP10f", "coil \"HCP10f\": frequency \"\" is not a number"},
      {"HCP10fabc", "coil \"HCP10fabc\": frequency \"abc\" is not a number"},
      {"HCP10h1f5", "coil \"HCP10h1f5\": the frequency (f) must come before the height (h)"},
      {"HCP10h1x", "coil \"HCP10h1x\": height \"1x\" is not a number"},
      {"HCP0", "coil \"HCP0\": spacing 0 m is not positive"},
      {"HCP-2", "coil \"HCP-2\": spacing -2 m is not positive"},
      {"HCP1f0", "coil \"HCP1f0\": frequency 0 Hz is not positive"},
      {"HCP1h-1", "coil \"HCP1h-1\": height -1 m is negative"},
      {"HCPinf", "coil \"HCPinf\": spacing \"inf\" is not a number"},
      {"HCP1fnan", "coil \"HCP1fnan\": frequency \"nan\" is not a number"},
      {"HCP1e999", "coil \"HCP1e999\": spacing \"1e999\" is not a number"},
      {"HCP1e-200", "coil \"HCP1e-200\": spacing 1e-200 m is outside 0.1 to 100 m, the range the forward "
                    "model is computed right in"},
      {"HCP0.09", "coil \"HCP0.09\": spacing 0.09 m is outside 0.1 to 100 m, the range the forward model is "
                  "computed right in"},
      {"VCP100.5", "coil \"VCP100.5\": spacing 100.5 m is outside 0.1 to 100 m, the range the forward model "
                   "is computed right in"},
      {"HCP1f1e-320", "coil \"HCP1f1e-320\": frequency 1e-320 Hz is outside 10 to 100000 Hz, the range the "
                      "forward model is computed right in"},
      {"HCP1f9.99", "coil \"HCP1f9.99\": frequency 9.99 Hz is outside 10 to 100000 Hz, the range the forward "
                    "model is computed right in"},
      {"PRP1f100001", "coil \"PRP1f100001\": frequency 100001 Hz is outside 10 to 100000 Hz, the range the "
                      "forward model is computed right in"},
      {"HCP1h10.01", "coil \"HCP1h10.01\": height 10.01 m is outside 0 to 10 m, the range the forward model "
                     "is computed right in"},
  };
  for (const Row& row : rows) {
    const auto parsed = ParseCoil(row.name);
    // The assertion ends the test if a name is accepted, so error() is read only from a failed
    // result.
    ASSERT_FALSE(parsed.ok()) << row.name;
    EXPECT_EQ(parsed.error().message, row.message);
  }
}

TEST(ParseCoilList, CommaSeparated) {
  // The space after the comma is trimmed. The given 30000 Hz goes only to the second name; the
  // first keeps its own 6400 Hz.
  const auto coils = ParseCoilList("HCP10f6400h0, vcp0.71", 30000.0);
  ASSERT_TRUE(coils.ok()) << coils.error().message;
  ASSERT_EQ(coils->size(), 2U);
  EXPECT_EQ((*coils)[0], (Coil{Orientation::kHCP, 10.0, 6400.0, 0.0}));
  EXPECT_EQ((*coils)[1], (Coil{Orientation::kVCP, 0.71, 30000.0, 0.0}));
  EXPECT_EQ(ParseCoilList("HCP10f6400h0, vcp0.71").error().message,
            "coil \"vcp0.71\": no frequency in the coil's name: give its frequency, or name it in full, such as "
            "VCP0.71f<HZ>h0");
  // The empty item is met before VCP1, so the missing frequency of VCP1 is not what gets reported.
  EXPECT_EQ(ParseCoilList("HCP1f30000,,VCP1").error().message, "the coil list has an empty name");
  // VCPx lacks a frequency as well, but its spacing is read first.
  EXPECT_EQ(ParseCoilList("HCP1f30000,VCPx").error().message,
            "coil \"VCPx\": spacing \"x\" is not a number");
}

TEST(ValidateCoil, NamesTheValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(ValidateCoil({Orientation::kHCP, 1.0, 1000.0, 0.0}).has_value());
  // The edges of the ranges are inside.
  EXPECT_FALSE(ValidateCoil({Orientation::kHCP, kMinSpacing, kMinFrequency, 0.0}).has_value());
  // All three upper limits hold at once here, since CheckValue refuses only values strictly beyond
  // a limit.
  EXPECT_FALSE(ValidateCoil({Orientation::kPRP, kMaxSpacing, kMaxFrequency, kMaxHeight}).has_value());
  EXPECT_EQ(CoilRangesText(), "spacing 0.1 to 100 m, frequency 10 to 100000 Hz, height 0 to 10 m");
  // NaN and infinity cannot be reached by name in the junk rows above, which fail as text, so they
  // are set directly in the coil.
  EXPECT_EQ(ValidateCoil({Orientation::kHCP, nan, 1000.0, 0.0})->message,
            "spacing is not a finite number");
  EXPECT_EQ(ValidateCoil({Orientation::kHCP, 1.0, inf, 0.0})->message,
            "frequency is not a finite number");
  EXPECT_EQ(ValidateCoil({Orientation::kHCP, 1.0, 1000.0, -0.5})->message,
            "height -0.5 m is negative");
  // The underlying type is int, so 7 is a legal value of the enum although no enumerator has it.
  EXPECT_EQ(ValidateCoil({static_cast<Orientation>(7), 1.0, 1000.0, 0.0})->message,
            "orientation is not HCP, VCP or PRP");
}

// The order is checked too: by growing spacing, HCP before VCP.
TEST(Qx71Coils, TheSixPairs) {
  std::string names;
  for (const Coil& c : Qx71Coils()) names += CoilName(c) + " ";
  EXPECT_EQ(names,
            "HCP10f6400h0 VCP10f6400h0 HCP20f1600h0 VCP20f1600h0 HCP40f400h0 VCP40f400h0 ");
}

}  // namespace
}  // namespace qxem
