#include "cli/forward_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qxem::cli {
namespace {

TEST(ChooseCoils, TheInstrumentByDefault) {
  ForwardOptions o;
  EXPECT_EQ(ChooseCoils(o), Qx71Coils());
}

TEST(ChooseCoils, AListInItsOrderWithHeightForEvery) {
  ForwardOptions o;
  o.coils = "VCP0.71f30000h1,hcp2,PRP1.1f1000";
  std::vector<Coil> coils = ChooseCoils(o);
  ASSERT_EQ(coils.size(), 3u);
  EXPECT_EQ(CoilName(coils[0]), "VCP0.71f30000h1");
  EXPECT_EQ(CoilName(coils[1]), "HCP2f30000h0");
  EXPECT_EQ(CoilName(coils[2]), "PRP1.1f1000h0");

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
      EXPECT_EQ(std::string(e.what()).rfind("--coils: ", 0), 0u) << e.what();
      EXPECT_EQ(e.status(), kExitBadInput);
    }
  }
  ForwardOptions twice;
  twice.coils = "HCP1,VCP1,HCP1f30000h0";
  try {
    ChooseCoils(twice);
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()), "--coils: HCP1f30000h0 is given twice");
  }
  // Equal once the height is the same for all.
  twice.coils = "HCP1h1,HCP1";
  EXPECT_EQ(ChooseCoils(twice).size(), 2u);
  twice.height = 0.0;
  EXPECT_THROW(ChooseCoils(twice), UsageError);

  for (double h : {-1.0, std::numeric_limits<double>::infinity()}) {
    ForwardOptions o;
    o.height = h;
    EXPECT_THROW(ChooseCoils(o), UsageError) << h;
  }
}

}  // namespace
}  // namespace qxem::cli
