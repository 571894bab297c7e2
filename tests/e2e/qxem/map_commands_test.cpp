// qxem grid and qxem export run in qxem's map program: reached with every
// argument and its exit status, listed by qxem's help with their own
// summaries, and a qxem without that program says so on one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Each name here goes through the help test and the missing-program test, so a new one must print
// its summary as the first line of its own --help.
const char* const kMapCommands[] = {"grid", "export"};

TEST(MapCommands, HelpListsThemWithTheSummariesTheyGiveThemselves) {
  const Outcome top = RunQxem({"--help"});
  ASSERT_EQ(top.status, 0) << top.err;
  for (const std::string name : kMapCommands) {
    const Outcome own = RunQxem({name, "--help"});
    ASSERT_EQ(own.status, 0) << name << ": " << own.err;
    const std::string summary = own.out.substr(0, own.out.find('\n'));
    ASSERT_FALSE(summary.empty()) << name;
    // The spaces around the name keep it from matching inside a longer word; the newline after the
    // summary below makes a cut or wrapped summary fail.
    EXPECT_NE(top.out.find("  " + name + " "), std::string::npos) << top.out;
    EXPECT_NE(top.out.find(" " + summary + "\n"), std::string::npos) << name << ": " << summary << "\n" << top.out;
    EXPECT_NE(own.out.find("Usage: qxem " + name + " "), std::string::npos) << own.out;
  }
}

TEST(MapCommands, TheirArgumentsAndExitStatusPassThrough) {
  TempDir dir;
  dir.Write("stations.csv", "x,y,ECa\n5,5,10\n15,5,20\n");
  // The negative cell size is what gets refused. Status 2 differs from the 1 of a missing map
  // program, so it shows that the command itself ran and answered.
  const Outcome bad = RunQxem({"grid", dir.Path("stations.csv"), "--value", "ECa", "--cell", "-1", "--crs", "none",
                               "-o", dir.Path("eca.tif")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("qxem grid: ", 0), 0u) << bad.err;
  EXPECT_EQ(bad.out, "");

  const Outcome good = RunQxem({"grid", dir.Path("stations.csv"), "--value", "ECa", "--cell", "10", "--method",
                                "nearest", "--crs", "none", "-o", dir.Path("eca.tif")});
  ASSERT_EQ(good.status, 0) << good.err;
  // A little-endian TIFF starts with these four bytes. The explicit length keeps the final NUL, at
  // which a plain literal would end after three.
  EXPECT_EQ(dir.Read("eca.tif").substr(0, 4), std::string("II*\0", 4));
}

TEST(MapCommands, WithoutTheMapProgramOneLineAndStatusOne) {
  TempDir dir;
  const std::string lone = dir.Path("qxem");
  // The copy stands alone in the temporary folder, with no map program beside it.
  std::filesystem::copy_file(QXEM_BINARY, lone);
  for (const std::string name : kMapCommands) {
    RunSetup setup;
    setup.binary = lone;
    const Outcome o = RunQxem({name, "x.csv", "-o", dir.Path("x.out")}, setup);
    EXPECT_EQ(o.status, 1) << name;
    EXPECT_EQ(o.out, "");
    // The first newline must be the last character, hence one line. Empty text would pass too, as
    // npos equals 0 - 1 in size_t, but fails the prefix check that follows.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(o.err.rfind("qxem " + name + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("qxem-maps"), std::string::npos) << o.err;
  }
  // The other subcommands need nothing of it.
  RunSetup setup;
  setup.binary = lone;
  const Outcome version = RunQxem({"--version"}, setup);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("qxem ") + QXEM_VERSION_TEXT + "\n");
}

}  // namespace
}  // namespace qxem::e2e
