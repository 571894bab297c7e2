// qxem grid and qxem export write -o as every qxem output is written: the
// file built whole in memory goes in atomically, so that an interrupt or a
// kill leaves nothing new and a file that was there as it was; a replaced
// file keeps its mode, a link to a file replaces the file, a FIFO is written
// in place, and a folder or a link to where nothing can be made is one line
// of error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Stations with a value to grid and a two-layer model under each.
const char kStations[] =
    "x,y,v,layer1,layer2,depth1,doi\n"
    "0,0,10,20,5,2,6\n"
    "4,0,12,22,6,2.5,6\n"
    "0,4,14,24,7,3,6\n"
    "4,4,16,26,8,3.5,6\n";

struct MapCommand {
  std::vector<std::string> args;  // before -o; the input is "-" or IN
  std::string out;                // the output's name
};

const MapCommand kCommands[] = {
    {{"grid", "IN", "--value", "v", "--cell", "1", "--crs", "none"}, "g.tif"},
    {{"export", "IN", "--crs", "none"}, "s.gpkg"},
    {{"export", "IN"}, "m.vtu"},
};

std::vector<std::string> Args(const MapCommand& c, const std::string& in, const std::string& out) {
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "IN" ? in : a);
  args.insert(args.end(), {"-o", out});
  return args;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// What the command writes to a new file.
std::string Reference(const MapCommand& c) {
  TempDir dir;
  dir.Write("in.csv", kStations);
  const Outcome o = RunQxem(Args(c, dir.Path("in.csv"), dir.Path(c.out)));
  EXPECT_EQ(o.status, 0) << o.err;
  return dir.Read(c.out);
}

// A GeoPackage records when it was written; the rest is byte for byte.
void ExpectSameOutput(const MapCommand& c, const std::string& got, const std::string& want) {
  if (c.out.ends_with(".gpkg")) {
    EXPECT_EQ(got.size(), want.size()) << c.out;
    EXPECT_EQ(got.rfind(std::string("SQLite format 3\0", 16), 0), 0u) << c.out;
  } else {
    EXPECT_TRUE(got == want) << c.out << ": " << got.size() << " bytes, not " << want.size();
  }
}

TEST(MapOutputs, AReplacedFileKeepsItsModeAndALinkReplacesItsFile) {
  for (const MapCommand& c : kCommands) {
    const std::string want = Reference(c);
    ASSERT_GT(want.size(), 100u) << c.out;
    TempDir dir;
    dir.Write("in.csv", kStations);
    dir.Write(c.out, "old\n");
    ASSERT_EQ(::chmod(dir.Path(c.out).c_str(), 0600), 0);
    const Outcome o = RunQxem(Args(c, dir.Path("in.csv"), dir.Path(c.out)));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path(c.out).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.out;
    ExpectSameOutput(c, dir.Read(c.out), want);

    // Through a link: the file it names is replaced, the link stays.
    const std::string link = "link" + c.out.substr(c.out.find('.'));
    ASSERT_EQ(::symlink(c.out.c_str(), dir.Path(link).c_str()), 0);
    dir.Write(c.out, "old\n");
    const Outcome linked = RunQxem(Args(c, dir.Path("in.csv"), dir.Path(link)));
    ASSERT_EQ(linked.status, 0) << linked.err;
    ASSERT_EQ(::lstat(dir.Path(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.out;
    ExpectSameOutput(c, dir.Read(c.out), want);
    EXPECT_EQ(Sorted(dir.Entries()), Sorted({"in.csv", link, c.out})) << c.out;
  }
}

TEST(MapOutputs, AFifoIsWrittenInPlace) {
  for (const MapCommand& c : kCommands) {
    const std::string want = Reference(c);
    TempDir dir;
    dir.Write("in.csv", kStations);
    const std::string fifo = dir.Path("fifo" + c.out.substr(c.out.find('.')));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
      std::ifstream in(fifo, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      got = s.str();
    });
    const Outcome o = RunQxem(Args(c, dir.Path("in.csv"), fifo));
    reader.join();
    EXPECT_EQ(o.status, 0) << o.err;
    ExpectSameOutput(c, got, want);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.out;
    EXPECT_EQ(Sorted(dir.Entries()), Sorted({"fifo" + c.out.substr(c.out.find('.')), "in.csv"})) << c.out;
  }
}

TEST(MapOutputs, AFolderOrALinkToNowhereIsOneLineOfError) {
  for (const MapCommand& c : kCommands) {
    TempDir dir;
    dir.Write("in.csv", kStations);
    // Named as the command's outputs are, for export to take the kind.
    const std::string ext = c.out.substr(c.out.find('.'));
    ASSERT_EQ(::mkdir(dir.Path("folder" + ext).c_str(), 0700), 0);
    ASSERT_EQ(::symlink("no/such/folder/out", dir.Path("dangling" + ext).c_str()), 0);
    for (const std::string& target : {dir.Path("folder" + ext), dir.Path("dangling" + ext)}) {
      const Outcome o = RunQxem(Args(c, dir.Path("in.csv"), target));
      EXPECT_EQ(o.status, 1) << c.out << " " << target << ": " << o.err;
      EXPECT_EQ(o.err.rfind("qxem " + c.args[0] + ": " + target + ": ", 0), 0u) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    EXPECT_EQ(Sorted(dir.Entries()), Sorted({"dangling" + ext, "folder" + ext, "in.csv"})) << c.out;
    ::rmdir(dir.Path("folder" + ext).c_str());
  }
}

// An interrupt or a kill while the command waits for its input, its
// output open: nothing new in the folder, a file that was there as it was.
TEST(MapOutputs, AnInterruptOrAKillLeavesNothing) {
  for (const MapCommand& c : kCommands) {
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
      for (const bool replacing : {false, true}) {
        TempDir dir;
        if (replacing) dir.Write(c.out, "old\n");
        const auto [pid, input] = StartQxem(Args(c, "-", dir.Path(c.out)));
        bool started = false;
        for (int i = 0; i < 2000 && !started; ++i) {
          started = HoldsUnnamedFileIn(pid, dir.path());
          if (!started) ::usleep(5000);
        }
        ASSERT_TRUE(started) << c.out << ": no output file was opened";
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(input);
        const std::string where = c.out + " signal " + std::to_string(sig) + (replacing ? " replacing" : "");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << where;
        EXPECT_EQ(dir.Entries(), replacing ? std::vector<std::string>{c.out} : std::vector<std::string>{}) << where;
        if (replacing) {
          EXPECT_EQ(dir.Read(c.out), "old\n") << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qxem::e2e
