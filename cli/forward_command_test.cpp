/*
 * Checks how ChooseCoils turns options into a coil list, and how NonFiniteReading words its
 * complaint. The tests call both directly, without the command line, so coils_given stays false
 * and the text in coils alone selects the list. Messages are compared as text because they must
 * name the option or column at fault.
 */
#include "cli/forward_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qxem::cli {
namespace {

TEST(ChooseCoils, TheInstrumentByDefault) {
  ForwardOptions o;
  EXPECT_EQ(ChooseCoils(o), Qx71Coils());
}

TEST(ChooseCoils, AListInItsOrderWithHeightForEvery) {
  ForwardOptions o;
  o.coils = "VCP0.71f30000h1,hcp2f30000,PRP1.1f1000";
  std::vector<Coil> coils = ChooseCoils(o);
  ASSERT_EQ(coils.size(), 3u);
  EXPECT_EQ(CoilName(coils[0]), "VCP0.71f30000h1");
  EXPECT_EQ(CoilName(coils[1]), "HCP2f30000h0");
  EXPECT_EQ(CoilName(coils[2]), "PRP1.1f1000h0");

  // The height replaces one written in a name as well, here h1, and it also holds when the list is
  // cleared and the instrument's six coils are used.
  o.height = 1.5;
  coils = ChooseCoils(o);
  for (const Coil& c : coils) EXPECT_EQ(c.height, 1.5);
  o.coils.clear();
  coils = ChooseCoils(o);
  ASSERT_EQ(coils.size(), 6u);
  for (const Coil& c : coils) EXPECT_EQ(c.height, 1.5);
}

TEST(ChooseCoils, BadNamesAndHeightsAreUsageErrors) {
  for (const char* list : {"XYZ1", "HCP", "HCP10,", "HCP-1", "HCP1f0"}) {
    ForwardOptions o;
    o.coils = list;
    try {
      ChooseCoils(o);
      ADD_FAILURE() << list;
    } catch (const UsageError& e) {
      // rfind with position 0 tests for the prefix, so what follows "--coils: " may vary with the
      // name.
      EXPECT_EQ(std::string(e.what()).rfind("--coils: ", 0), 0u) << e.what();
      EXPECT_EQ(e.status(), kExitBadInput);
    }
  }
  ForwardOptions twice;
  // A name without h is at height 0, so the first and third are one coil; the message gives its
  // full name.
  twice.coils = "HCP1f30000,VCP1f30000,HCP1f30000h0";
  try {
    ChooseCoils(twice);
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()), "--coils: HCP1f30000h0 is given twice");
  }
  // Equal once the height is the same for all.
  twice.coils = "HCP1f30000h1,HCP1f30000";
  EXPECT_EQ(ChooseCoils(twice).size(), 2u);
  // Duplicates are looked for after the height is applied: at 0 m the h1 coil becomes a second
  // HCP1f30000h0.
  twice.height = 0.0;
  EXPECT_THROW(ChooseCoils(twice), UsageError);

  for (double h : {-1.0, 10.5, std::numeric_limits<double>::infinity()}) {
    ForwardOptions o;
    o.height = h;
    EXPECT_THROW(ChooseCoils(o), UsageError) << h;
  }
}

TEST(ChooseCoils, CoilsAndHeightsOutsideTheComputedRangeAreRefused) {
  for (const char* list : {"HCP1e-200", "HCP1f1e-320", "VCP0.05", "PRP150", "HCP1f5", "HCP1f2e5", "HCP1h11"}) {
    ForwardOptions o;
    o.coils = list;
    try {
      ChooseCoils(o);
      ADD_FAILURE() << list;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("the range the forward model is computed right in"), std::string::npos)
          << e.what();
    }
  }
  ForwardOptions high;
  high.height = 10.5;
  try {
    ChooseCoils(high);
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--height: 10.5 m is outside 0 to 10 m, the range the forward model is computed right in");
  }
  // The upper limit itself is accepted; 10.5 above is not.
  high.height = 10.0;
  EXPECT_EQ(ChooseCoils(high).size(), 6u);
}

TEST(NonFiniteReading, NamesTheFirstColumnThatIsNotFinite) {
  const std::vector<std::string> names = {"HCP1f30000h0", "VCP2f1000h0"};
  std::vector<Response> responses(2);
  for (Response& r : responses) {
    r.eca = 0.02;
    r.inphase = 1.0;
    r.quadrature = 2.0;
  }
  EXPECT_FALSE(NonFiniteReading(names, responses));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  responses[1].quadrature = inf;
  EXPECT_EQ(NonFiniteReading(names, responses).value_or(""),
            "coil VCP2f1000h0: the computed VCP2f1000h0_quad is not a finite number; the model lies beyond "
            "the range it is computed right in");
  // Coil 1's quadrature is still infinite, but coils are gone through in order, so coil 0's ECa is
  // reported; its column is the coil's name with no suffix. The 51 characters compared end at "is
  // not".
  responses[0].eca = nan;
  EXPECT_EQ(NonFiniteReading(names, responses).value_or("").substr(0, 51),
            "coil HCP1f30000h0: the computed HCP1f30000h0 is not");
}

}  // namespace
}  // namespace qxem::cli
