// The program under real conditions of the machine, each made in the child
// that becomes the program: too little memory, a file-size limit, places
// where no file can be made, a full or read-only file system, and the
// signals that end a run. Each ends with the expected report and status, and
// what reached the report file before stays there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::LiveOptions;
using qx::testing::LiveProgram;
using qx::testing::Result;
using qx::testing::RunProgram;
using qx::testing::TempDir;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const fs::path kCases = fs::path(QX71_SOURCE_DIR) / "tests/e2e/cases";

using qx::testing::ReadFile;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file under `dir` with its bytes.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_regular_file()) {
      files[fs::relative(it->path(), dir).string()] = ReadFile(it->path());
    }
  }
  return files;
}

// A two-layer problem reported to RESULTS.TXT (1057 bytes and the end
// byte: two full blocks and a last one of 34 bytes), and the finished file.
const std::string kReportInput = ReadFile(kCases / "two_layer_report/stdin");
const std::string kReport = ReadFile(kCases / "two_layer_report/files/RESULTS.TXT");
// The same problem reported twice, to RESULTS.TXT and then to OTHER.TXT.
const std::string kTwoReportsInput =
    "2\nY\n10,100\n10\nY\nRESULTS.TXT\nN\nY\nOTHER.TXT\nY\nY\n";

std::string Failure(const std::string& file, int code) {
  return "\r\n? Error: Device full error in file " + file + "\r\n  Error Code " +
         std::to_string(code) + ", Status  0008\r\n";
}

void Limit(int resource, rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  if (setrlimit(resource, &limit) != 0) _exit(125);
}

// Root in the child becomes the unprivileged user, for whom permissions
// count; any other user is subject to them already.
void AsOrdinaryUser() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    _exit(125);
  }
}

long VmSizeKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    if (key == "VmSize:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// The address space the program holds while it waits for the first answer
// is its code and libraries, its fixed data and the half megabyte it keeps
// in reserve. A limit a quarter megabyte below that still loads the
// program, but leaves no room for the reserve. The stack must allow 64 KiB,
// the environment included (here: none).
TEST(StartUpMemory, TooLittleGivesTheMessageAndNothingElse) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own mappings outgrow any address-space limit";
  TempDir probe_dir;
  rlim_t held = 0;
  {
    LiveOptions options;
    options.in_child = [] { clearenv(); };
    LiveProgram probe(probe_dir.path(), options);
    ASSERT_TRUE(probe.AwaitInput());
    held = static_cast<rlim_t>(VmSizeKiB(probe.pid())) * 1024;
  }
  ASSERT_GT(held, 0u);

  struct Row {
    const char* what;
    int resource;
    rlim_t limit;
    bool enough;
  };
  const std::vector<Row> rows{
      {"address space for all it holds", RLIMIT_AS, held + 64 * 1024, true},
      {"address space short of the reserve", RLIMIT_AS, held - 256 * 1024, false},
      {"the stack it asks for", RLIMIT_STACK, 64 * 1024, true},
      {"a smaller stack", RLIMIT_STACK, 16 * 1024, false},
  };
  const fs::path session = kCases / "con_report";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const Result result = RunProgram(dir.path(), ReadFile(session / "stdin"), {}, [&] {
      clearenv();
      Limit(row.resource, row.limit);
    });
    if (row.enough) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, ReadFile(session / "stdout"));
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "Not Enough Memory");
    }
    EXPECT_EQ(result.err, "");
  }
}

struct FaultRow {
  const char* what;
  std::function<void(const fs::path&)> prepare;  // the directory, before the run
  std::function<void(const fs::path&)> in_child;
  std::string input;
  std::string report;  // the failure report's first lines, with what precedes them
  std::map<std::string, std::string> files;
};

// Runs a row in `dir`: the report is the last thing written, and the files
// are as expected.
void CheckFault(const FaultRow& row, const fs::path& dir,
                const std::string& binary = QX71_BINARY) {
  if (row.prepare) row.prepare(dir);
  const Result result = RunProgram(
      dir, row.input, {},
      [&] {
        if (row.in_child) row.in_child(dir);
      },
      binary);
  EXPECT_EQ(result.status, 1);
  const std::size_t at = result.out.find(row.report);
  ASSERT_NE(at, std::string::npos) << result.out;
  static const std::regex last_lines(
      "( Line +[0-9]+ In [A-Z ]{6} Of QX71 {8}\r\n)?PC = [^\r\n]*\r\n");
  EXPECT_TRUE(std::regex_match(result.out.substr(at + row.report.size()), last_lines));
  EXPECT_EQ(Files(dir), row.files);
}

TEST(DiskFaults, EachEndsWithItsReportAndKeepsWhatWasWritten) {
  const std::vector<FaultRow> rows{
      // The second block meets the limit after 488 of its bytes.
      {"file-size limit at a block",
       {},
       [](const fs::path&) { Limit(RLIMIT_FSIZE, 1000); },
       kReportInput,
       Failure("RESULTS.TXT", 1008),
       {{"RESULTS.TXT", kReport.substr(0, 1000)}}},
      // Two full blocks fit; the last one, written when the next report's
      // unit is opened, does not.
      {"file-size limit at the close for a new report",
       {},
       [](const fs::path&) { Limit(RLIMIT_FSIZE, 1024); },
       kTwoReportsInput,
       Failure("RESULTS.TXT", 1000),
       {{"RESULTS.TXT", kReport.substr(0, 1024)}}},
      {"file-size limit at the close after the stop",
       {},
       [](const fs::path&) { Limit(RLIMIT_FSIZE, 1024); },
       kReportInput,
       "Stop - Program terminated.\r\n" + Failure("RESULTS.TXT", 1000),
       {{"RESULTS.TXT", kReport.substr(0, 1024)}}},
      {"a directory in the way",
       [](const fs::path& dir) {
         fs::create_directory(dir / "RESULTS.TXT");
         WriteFile(dir / "RESULTS.TXT/KEPT", "kept");
       },
       {},
       kReportInput,
       Failure("RESULTS.TXT", 1003),
       {{"RESULTS.TXT/KEPT", "kept"}}},
      {"a directory removed under the program",
       {},
       [](const fs::path& dir) {
         if (rmdir(dir.c_str()) != 0) _exit(125);
       },
       kReportInput,
       Failure("RESULTS.TXT", 1003),
       {}},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    CheckFault(row, dir.path());
  }
}

// The program as the unprivileged user can start it. The build may lie where
// that user cannot go (a clone in a private home directory), so root, who
// becomes that user, runs a copy in a directory of the test's own that anyone
// may enter.
class ProgramForAnyone {
 public:
  ProgramForAnyone() {
    if (geteuid() != 0) return;
    fs::permissions(place_.path(), fs::perms(0755));
    binary_ = (place_.path() / "qx71").string();
    fs::copy_file(QX71_BINARY, binary_);
    fs::permissions(binary_, fs::perms(0755));
  }
  const std::string& binary() const { return binary_; }

  // Why the unprivileged user cannot start it in a directory like `dir`,
  // or "" when nothing is in the way.
  std::string Obstacle(const fs::path& dir) const {
    static const std::string kElsewhere{
        " (a temporary directory that anyone may enter and run programs in, named by TMPDIR, "
        "would do)"};
    const pid_t pid = fork();
    if (pid == 0) {
      AsOrdinaryUser();
      if (access(binary_.c_str(), X_OK) != 0) _exit(1);
      _exit(access(dir.c_str(), X_OK) != 0 ? 2 : 0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    switch (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) {
      case 0: return "";
      case 1: return "the unprivileged user may not run " + binary_ + kElsewhere;
      case 2: return "the unprivileged user may not enter " + dir.parent_path().string() +
                     kElsewhere;
      default: return "root cannot become the unprivileged user (uid 65534)";
    }
  }

 private:
  TempDir place_;
  std::string binary_{QX71_BINARY};
};

// Places that the program may not write for a user subject to permissions.
TEST(DiskFaults, ProtectedPlacesEndWithTheirReport) {
  const ProgramForAnyone program;
  {
    TempDir probe;
    fs::permissions(probe.path(), fs::perms(0755));
    if (const std::string obstacle = program.Obstacle(probe.path()); !obstacle.empty()) {
      GTEST_SKIP() << obstacle;
    }
  }
  const std::string earlier = "an earlier report";
  const std::vector<FaultRow> rows{
      {"a read-only directory",
       [](const fs::path& dir) { fs::permissions(dir, fs::perms(0555)); },
       [](const fs::path&) { AsOrdinaryUser(); },
       kReportInput,
       Failure("RESULTS.TXT", 1003),
       {}},
      {"a file that may not be written",
       [&](const fs::path& dir) {
         WriteFile(dir / "RESULTS.TXT", earlier);
         fs::permissions(dir / "RESULTS.TXT", fs::perms(0444));
       },
       [](const fs::path&) { AsOrdinaryUser(); },
       kReportInput,
       Failure("RESULTS.TXT", 1003),
       {{"RESULTS.TXT", earlier}}},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    // Reachable by the unprivileged user.
    fs::permissions(dir.path(), fs::perms(0755));
    CheckFault(row, dir.path(), program.binary());
  }
}

// A file system of one page (4096 bytes) or of one file, or read-only,
// mounted for the test in a mount namespace of its own.
TEST(DiskFaults, SmallOrReadOnlyFileSystem) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no permission to mount a small file system here";
  }
  const std::string two_files = "2\nY\n10,100\n10\nY\nFIRST.TXT\nN\nY\nSECOND.TXT\nY\nY\n";
  const std::string earlier = "an earlier report";
  struct Row {
    const char* options;
    bool read_only;  // after `fault.prepare`
    FaultRow fault;
  };
  const std::vector<Row> rows{
      // FIRST.TXT takes the only page; SECOND.TXT is made, but its first
      // block finds no room.
      {"size=4k", false,
       {"the disk fills at a block", {}, {}, two_files, Failure("SECOND.TXT", 1008),
        {{"FIRST.TXT", kReport}, {"SECOND.TXT", ""}}}},
      {"nr_inodes=2", false,
       {"no room for another file", {}, {}, two_files, Failure("SECOND.TXT", 1003),
        {{"FIRST.TXT", kReport}}}},
      {"size=64k", true,
       {"a read-only file system",
        [&](const fs::path& dir) { WriteFile(dir / "RESULTS.TXT", earlier); }, {}, kReportInput,
        Failure("RESULTS.TXT", 1003), {{"RESULTS.TXT", earlier}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault.what);
    TempDir top;
    const fs::path dir = top.path() / "disk";
    fs::create_directory(dir);
    ASSERT_EQ(mount("qx71-test", dir.c_str(), "tmpfs", 0, row.options), 0);
    struct Unmount {
      const fs::path& at;
      ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir};
    FaultRow fault = row.fault;
    if (row.read_only) {
      fault.prepare(dir);
      fault.prepare = {};
      ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, row.options), 0);
    }
    CheckFault(fault, dir);
  }
}

// A signal while the program waits for the answer after a disk report: the
// run ends without a failure report, the report file is complete, with its
// end byte, and the status tells the signal.
TEST(Signals, EndTheRunWithTheReportFileComplete) {
  struct Row {
    int signal;
    int status;
  };
  const std::vector<Row> rows{{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  std::istringstream lines(kReportInput);
  std::vector<std::string> answers;
  for (std::string line; answers.size() < 6 && std::getline(lines, line);) answers.push_back(line);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.signal);
    TempDir dir;
    LiveProgram program(dir.path(), LiveOptions{});
    for (const std::string& answer : answers) {
      ASSERT_TRUE(program.AwaitInput());
      program.Type(answer + "\n");
    }
    ASSERT_TRUE(program.AwaitInput());
    EXPECT_TRUE(program.TakeOutput().ends_with(" TYPE (Y/ N) AND THEN HIT <ENTER>.\r\n"));
    kill(program.pid(), row.signal);
    EXPECT_EQ(program.Finish(), row.status);
    EXPECT_EQ(program.TakeOutput(), "");
    EXPECT_EQ(program.Errors(), "");
    EXPECT_EQ(Files(dir.path()), (std::map<std::string, std::string>{{"RESULTS.TXT", kReport}}));
  }
}

// Standard output put in the child's hands: a full device, a closed
// descriptor, or a file of `dir` (the child's other directory) that has room
// for the output up to the question after the report and no more.
struct LostOutputRow {
  const char* what;
  std::function<void(const fs::path& dir)> in_child;
  int error;
  std::map<std::string, std::string> files;
};

const std::string kReportOut = ReadFile(kCases / "two_layer_report/stdout");
const std::size_t kRoomToTheQuestion = kReportOut.find(" ARE YOU FINISHED WITH THIS PROBLEM?");

void OutputTo(const fs::path& file, off_t at) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || lseek(fd, at, SEEK_SET) != at || dup2(fd, 1) != 1) _exit(125);
  close(fd);
}

// The run ends at the first flush that fails: one line on standard error,
// status 1, and the report file, when there is one, closed complete.
void CheckLostOutput(const LostOutputRow& row) {
  SCOPED_TRACE(row.what);
  TempDir dir;
  TempDir other;
  const Result result =
      RunProgram(dir.path(), kReportInput, {}, [&] { row.in_child(other.path()); });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "qx71: standard output: " + std::string(std::strerror(row.error)) + "\n");
  EXPECT_EQ(Files(dir.path()), row.files);
}

TEST(LostOutput, EndsTheRunAsAFailure) {
  const std::map<std::string, std::string> report{{"RESULTS.TXT", kReport}};
  const std::vector<LostOutputRow> rows{
      // The first question never reaches the screen: no answer is read.
      {"a full device",
       [](const fs::path&) {
         const int fd = open("/dev/full", O_WRONLY);
         if (fd < 0 || dup2(fd, 1) != 1) _exit(125);
         close(fd);
       },
       ENOSPC,
       {}},
      {"a closed descriptor", [](const fs::path&) { close(1); }, EBADF, {}},
      {"a file-size limit after the report",
       [](const fs::path& other) {
         OutputTo(other / "screen", 0);
         Limit(RLIMIT_FSIZE, kRoomToTheQuestion);
       },
       EFBIG,
       report},
  };
  for (const LostOutputRow& row : rows) CheckLostOutput(row);
}

// A file system of one page holds the output up to the question after the
// report: a file that starts that far before the page's end.
TEST(LostOutput, FullFileSystemAfterTheReport) {
  const pid_t probe = fork();
  if (probe == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int wstatus = 0;
  waitpid(probe, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    GTEST_SKIP() << "no permission to mount a small file system for the output";
  }
  CheckLostOutput({"a full file system",
                   [](const fs::path& other) {
                     // Only the child sees the mount.
                     if (unshare(CLONE_NEWNS) != 0 ||
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("qx71-test", other.c_str(), "tmpfs", 0, "size=4k") != 0) {
                       _exit(125);
                     }
                     OutputTo(other / "screen", static_cast<off_t>(4096 - kRoomToTheQuestion));
                   },
                   ENOSPC,
                   {{"RESULTS.TXT", kReport}}});
}

// The reader of the output goes while the report file is open: the run ends
// as an interrupt ends it, at the next question or at the stop's last flush,
// with no message, the status the shell shows for `| head`, and the report
// file complete. The program starts with the pipe signal's default action,
// which must not end it before its files are closed.
TEST(LostOutput, ReaderGoneEndsTheRunAsAnInterrupt) {
  std::istringstream lines(kReportInput);
  std::vector<std::string> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  ASSERT_EQ(answers.size(), 8u);
  for (const std::size_t gone_after : {6u, 7u}) {
    SCOPED_TRACE(gone_after == 6 ? "at the next question" : "at the stop");
    TempDir dir;
    LiveOptions options;
    options.in_child = [] { signal(SIGPIPE, SIG_DFL); };
    LiveProgram program(dir.path(), options);
    for (std::size_t i = 0; i < gone_after; ++i) {
      ASSERT_TRUE(program.AwaitInput());
      program.Type(answers[i] + "\n");
    }
    ASSERT_TRUE(program.AwaitInput());
    program.CloseOutput();
    for (std::size_t i = gone_after; i < answers.size(); ++i) program.Type(answers[i] + "\n");
    EXPECT_EQ(program.Finish(), 141);
    EXPECT_FALSE(program.Signaled()) << "ended by the pipe signal";
    EXPECT_EQ(program.Errors(), "");
    EXPECT_EQ(Files(dir.path()), (std::map<std::string, std::string>{{"RESULTS.TXT", kReport}}));
  }
}

}  // namespace
