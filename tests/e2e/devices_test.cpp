// The printer and the serial line as the program reaches them: the print
// spooler lp, found on the search path and fed on its standard input, one
// job per report; the serial line /dev/ttyS0. A stand-in spooler and a
// pseudo-terminal in the serial line's place receive the bytes.
//
// What a device receives is what the console shows for the same report:
// each record after its control sequence, and the last line's end when the
// unit closes.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::Result;
using qx::testing::RunProgram;
using qx::testing::TempDir;

using qx::testing::ReadFile;

// A two-layer problem reported to `first`, corrected (nothing changed) and
// reported again to `second`.
std::string TwoReports(const std::string& first, const std::string& second) {
  return "2\nY\n10,100\n10\nY\n" + first + "\nN\nY\n" + second + "\nY\nY\n";
}

// Where the report's bytes stand in the console output: after the line
// feed that follows each answer to the destination question.
std::vector<std::size_t> AfterDestinations(const std::string& out) {
  const std::string question = "TO THE CONSOLE\r\n AND THEN HIT <ENTER>.\r\n\n";
  std::vector<std::size_t> at;
  for (std::size_t p = out.find(question); p != std::string::npos; p = out.find(question, p + 1)) {
    at.push_back(p + question.size());
  }
  return at;
}

// The run with both reports on the console, and the same run with both on
// a device whose console output is `device_out`: what the device must have
// received for one report.
std::string ReportBytes(const std::string& device_out) {
  TempDir dir;
  const std::string con = RunProgram(dir.path(), TwoReports("CON", "CON"), {}).out;
  const std::vector<std::size_t> at = AfterDestinations(device_out);
  if (at.size() != 2) return "<no two destinations>";
  // The console run: the first report, the second destination's answer,
  // the first report's last line end (its close), the second report, ...,
  // and at the end the second report's last line end.
  const std::size_t report = (con.size() - device_out.size() - 4) / 2;
  const std::string bytes = con.substr(at[0], report);
  const std::string rebuilt = device_out.substr(0, at[0]) + bytes +
                              device_out.substr(at[0], at[1] - at[0]) + "\r\n" + bytes +
                              device_out.substr(at[1]) + "\r\n";
  if (rebuilt != con) return "<the console run differs elsewhere>";
  return bytes + "\r\n";
}

void SetPath(const fs::path& dir) {
  if (setenv("PATH", dir.c_str(), 1) != 0) _exit(125);
}

// A stand-in for lp: each job into a file of its own, job1, job2, ...; any
// argument is reported on standard error.
fs::path StandInSpooler(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  const std::string jobs = (dir / "job").string();
  std::ofstream(bin / "lp") << "#!/bin/sh\n"
                               "[ $# -eq 0 ] || echo \"arguments: $*\" >&2\n"
                               "n=1\n"
                               "while [ -e '" << jobs << "'$n ]; do n=$((n + 1)); done\n"
                               "exec /bin/cat > '" << jobs << "'$n\n";
  fs::permissions(bin / "lp", fs::perms(0755));
  return bin;
}

TEST(Printer, EachReportIsOneSpoolerJobOfTheConsoleBytes) {
  TempDir spool(qx::testing::RunnablePlace());
  const fs::path bin = StandInSpooler(spool.path());
  TempDir dir;
  const Result result =
      RunProgram(dir.path(), TwoReports("PRN", "lpt1"), {}, [&] { SetPath(bin); });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::string job = ReportBytes(result.out);
  EXPECT_EQ(ReadFile(spool.path() / "job1"), job);
  EXPECT_EQ(ReadFile(spool.path() / "job2"), job);
  EXPECT_FALSE(fs::exists(spool.path() / "job3"));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no file for a device";
}

TEST(Printer, WithoutASpoolerEachReportIsOneWarningAndTheRunGoesOn) {
  TempDir spool(qx::testing::RunnablePlace());
  const fs::path bin = StandInSpooler(spool.path());
  TempDir dir;
  const Result with =
      RunProgram(dir.path(), TwoReports("PRN", "PRN"), {}, [&] { SetPath(bin); });
  const Result without =
      RunProgram(dir.path(), TwoReports("PRN", "PRN"), {}, [&] { SetPath(dir.path()); });
  const std::string warning =
      "qx71: cannot start the print spooler lp: " + std::string(std::strerror(ENOENT)) + "\n";
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(without.err, warning + warning);
  EXPECT_EQ(without.out, with.out);
}

// The serial line's place is taken, in a mount namespace of the program's
// own, by a pseudo-terminal or by nothing at all.
TEST(SerialLine, GetsTheReportOrWarnsWhenMissing) {
  TempDir probe;
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    GTEST_SKIP() << "no permission to put a test device in the serial line's place";
  }
  int master = -1;
  int line = -1;
  ASSERT_EQ(openpty(&master, &line, nullptr, nullptr, nullptr), 0);
  const std::string terminal = ttyname(line);
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "a terminal at /dev/ttyS0" : "no /dev/ttyS0");
    TempDir dir;
    TempDir stage;
    const std::string staged = (stage.path() / "line").string();
    const Result result = RunProgram(dir.path(), TwoReports("LINE", "LINE"), {}, [&] {
      // Only this program's view of /dev changes: a new /dev holding
      // nothing but, when present, the terminal, which is put aside first
      // as the new /dev hides it.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(125);
      }
      std::ofstream{staged};
      if (mount(terminal.c_str(), staged.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount("qx71-test", "/dev", "tmpfs", 0, "size=16k") != 0) {
        _exit(125);
      }
      if (present) {
        std::ofstream{"/dev/ttyS0"};
        if (mount(staged.c_str(), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0) _exit(125);
      }
    });
    EXPECT_EQ(result.status, 0);
    if (present) {
      EXPECT_EQ(result.err, "");
      // What the line received, up to a marker written after the run.
      const std::string marker = "<end of line>";
      ASSERT_EQ(write(line, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
      std::string received;
      while (!received.ends_with(marker)) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) break;
        char block[4096];
        const ssize_t n = read(master, block, sizeof block);
        if (n <= 0) break;
        received.append(block, static_cast<std::size_t>(n));
      }
      const std::string job = ReportBytes(result.out);
      EXPECT_EQ(received, job + job + marker);
    } else {
      const std::string warning = "qx71: cannot open the serial line /dev/ttyS0: " +
                                  std::string(std::strerror(ENOENT)) + "\n";
      EXPECT_EQ(result.err, warning + warning);
    }
  }
  close(master);
  close(line);
}

}  // namespace
