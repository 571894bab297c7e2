// A write of the -o output that fails at any block, for every command that
// writes one and each of its formats: status 1, one line naming the file and the error, no
// file at the target (or the one that was there, untouched) and no
// temporary. The fault comes from a shim preloaded into qxem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Sets the shim's variables for the runs started while it lives.
class Shim {
 public:
  explicit Shim(long fail_write, bool no_tmpfile = false) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan_ = asan ? asan : "";
    had_asan_ = asan != nullptr;
    // The sanitizer runtime wants to be first; here the shim is.
    const std::string options = (had_asan_ ? saved_asan_ + ":" : "") + "verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    ::setenv("LD_PRELOAD", QXEM_WRITE_FAULT_SHIM, 1);
    ::setenv("QXEM_FAIL_WRITE", std::to_string(fail_write).c_str(), 1);
    if (no_tmpfile) ::setenv("QXEM_NO_TMPFILE", "1", 1);
  }
  ~Shim() {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("QXEM_FAIL_WRITE");
    ::unsetenv("QXEM_NO_TMPFILE");
    if (had_asan_) {
      ::setenv("ASAN_OPTIONS", saved_asan_.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

 private:
  std::string saved_asan_;
  bool had_asan_ = false;
};

// Rows made wide by a passed-through cell, so that a few hundred of them
// fill several of the output's 256 KiB blocks.
std::string Wide(int i) { return "s" + std::to_string(i) + std::string(1500, 'w'); }

std::string Models() {
  std::string s = "id,layer1,layer2,depth1\n";
  for (int i = 0; i < 600; ++i) s += Wide(i) + ",20," + std::to_string(5 + i % 7) + ",2.5\n";
  return s;
}

std::string Survey() {
  std::string s = "id,HCP10f6400h0,VCP10f6400h0\n";
  for (int i = 0; i < 600; ++i) s += Wide(i) + "," + std::to_string(20 + i % 5) + ",18\n";
  return s;
}

// Stations of a field: a value to grid, a wide passed-through cell, and a
// model under each, so that the maps fill several blocks too.
std::string Stations(int count, bool wide) {
  std::string s = "x,y,v,id,layer1,layer2,depth1,doi\n";
  for (int i = 0; i < count; ++i) {
    s += std::to_string(i % 80 * 2) + "," + std::to_string(i / 80 * 2) + "," + std::to_string(10 + i * 7919 % 97) +
         "," + (wide ? Wide(i) : "s" + std::to_string(i)) + "," + std::to_string(20 + i * 31 % 89) + "," +
         std::to_string(5 + i * 37 % 13) + "," + std::to_string(1 + i * 13 % 7) + ".5,9\n";
  }
  return s;
}

struct Command {
  std::vector<std::string> args;  // before the input
  std::string input_name;
  std::string input;
  std::vector<std::string> outputs;
};

TEST(WriteFault, EveryBlockOfEveryOutputFailsCleanly) {
  const Command commands[] = {
      {{"forward"}, "m.csv", Models(), {"out.csv", "out.jsonl"}},
      {{"invert", "--layers", "1"}, "s.csv", Survey(), {"out.csv", "out.jsonl"}},
      {{"grid", "--value", "v", "--cell", "0.1", "--max-distance", "400", "--crs", "none"}, "f.csv",
       Stations(600, false), {"out.tif"}},
      {{"export", "--crs", "none"}, "f.csv", Stations(600, true), {"out.gpkg"}},
      {{"export"}, "f.csv", Stations(12000, false), {"out.vtu"}},
  };
  for (const Command& command : commands) {
    for (const std::string& out : command.outputs) {
      for (const bool no_tmpfile : {false, true}) {
        TempDir dir;
        dir.Write(command.input_name, command.input);
        std::vector<std::string> args = command.args;
        args.insert(args.end(), {dir.Path(command.input_name), "-o", dir.Path(out)});
        long writes = 0;
        {
          Shim counting(0, no_tmpfile);
          const Outcome run = RunQxem(args);
          ASSERT_EQ(run.status, 0) << run.err;
          const std::string tail = "write-fault-shim: ";
          const auto at = run.err.rfind(tail);
          ASSERT_NE(at, std::string::npos) << run.err;
          writes = std::atol(run.err.c_str() + at + tail.size());
        }
        const std::string whole = dir.Read(out);
        ASSERT_GE(writes, 3) << command.args[0] << " " << out;  // the test needs several blocks
        for (const bool replacing : {false, true}) {
          for (long n = 1; n <= writes; ++n) {
            if (replacing) {
              dir.Write(out, "old\n");
            } else {
              ::unlink(dir.Path(out).c_str());
            }
            Shim failing(n, no_tmpfile);
            const Outcome run = RunQxem(args);
            const std::string where = command.args[0] + " -o " + out + " write " + std::to_string(n) +
                                      (no_tmpfile ? " named" : "") + (replacing ? " replacing" : "");
            EXPECT_EQ(run.status, 1) << where;
            EXPECT_EQ(run.err, "qxem " + command.args[0] + ": " + dir.Path(out) + ": No space left on device\n")
                << where;
            std::vector<std::string> expected = {command.input_name};
            if (replacing) expected.push_back(out);
            std::vector<std::string> left = dir.Entries();
            std::sort(left.begin(), left.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(left, expected) << where;
            if (replacing) {
              EXPECT_EQ(dir.Read(out), "old\n") << where;
            }
          }
        }
        // And without a fault the output is whole.
        {
          Shim counting(writes + 1, no_tmpfile);
          ASSERT_EQ(RunQxem(args).status, 0);
          // A GeoPackage records when it was written.
          if (out.ends_with(".gpkg")) {
            EXPECT_EQ(dir.Read(out).size(), whole.size());
          } else {
            EXPECT_EQ(dir.Read(out), whole);
          }
        }
      }
    }
  }
}

// On a file system without unnamed files a kill leaves the hidden
// temporary; the next run removes it only when asked.
TEST(WriteFault, AKilledRunsTemporaryGoesOnlyWhenAsked) {
  TempDir dir;
  dir.Write("m.csv", "layer1\n10\n");
  Shim shim(-1, true);
  const auto [pid, input] = StartQxem({"forward", "-o", dir.Path("out.csv")}, true);
  ASSERT_EQ(::write(input, "layer1\n10\n", 10), 10);
  std::vector<std::string> entries;
  for (int i = 0; i < 2000 && entries.empty(); ++i) {
    entries = dir.Entries();
    entries.erase(std::remove(entries.begin(), entries.end(), "m.csv"), entries.end());
    if (entries.empty()) ::usleep(5000);
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind(".out.csv.", 0), 0u);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(input);
  // As if the kill was a while ago.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Path(entries[0]).c_str(), old, 0), 0);

  ASSERT_EQ(RunQxem({"forward", dir.Path("m.csv"), "-o", dir.Path("out.csv")}).status, 0);
  std::vector<std::string> left = dir.Entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{entries[0], "m.csv", "out.csv"}));
  ASSERT_EQ(RunQxem({"forward", dir.Path("m.csv"), "-o", dir.Path("out.csv"), "--remove-stale-temporaries"}).status, 0);
  left = dir.Entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"m.csv", "out.csv"}));
}

}  // namespace
}  // namespace qxem::e2e
