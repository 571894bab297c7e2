/*
 * Drives a LinuxHost against real kernel objects: pipes and pseudo-terminals serve as its streams,
 * temporary directories hold its files, and forked children take the steps that would end or
 * restrict the test process. A test builds the host on such descriptors, acts on it and then reads
 * their other end. Standard output is buffered, so it is checked after a flush, a console read or
 * the host's destruction. The printer and serial sinks are likewise reset before their results are
 * read. Many tests loop over a table of cases.
 */
#include "platform/linux_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct TempDir {
  explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
    std::string pattern = (parent / "qx71-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  fs::path path;
};

std::string Contents(const std::string& path) {
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, {}};
}

// The temporary stream is flushed and closed at the end of the statement, so the bytes can be
// read, or the script run, right afterwards. An existing file is emptied first.
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream{path, std::ios::binary} << bytes;
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
  void CloseWrite() { ::close(std::exchange(write_fd, -1)); }
  // What has arrived so far, without waiting.
  std::string Drain() const {
    std::string bytes;
    char block[4096];
    for (;;) {
      pollfd ready{read_fd, POLLIN, 0};
      // Timeout 0 makes an empty pipe return at once. With the writing end closed, poll still
      // reports the descriptor ready, and the read below gives 0, which ends the loop too.
      if (::poll(&ready, 1, 0) <= 0) return bytes;
      const ssize_t n = ::read(read_fd, block, sizeof block);
      if (n <= 0) return bytes;
      bytes.append(block, static_cast<std::size_t>(n));
    }
  }
  int read_fd{-1};
  int write_fd{-1};
};

struct Pty {
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  termios Settings() const {
    termios settings{};
    ::tcgetattr(slave, &settings);
    return settings;
  }
  bool Raw() const { return (Settings().c_lflag & ICANON) == 0; }
  // Everything that reached the master so far; a marker written after it
  // tells where it ends.
  std::string Screen() const {
    // The marker holds no line feed, so the terminal's output processing passes it unchanged and
    // it can be recognised at the end of the screen.
    const std::string marker{"<end of screen>"};
    EXPECT_EQ(::write(slave, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
    std::string screen;
    while (!screen.ends_with(marker)) {
      pollfd ready{master, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) {
        ADD_FAILURE() << "screen incomplete";
        return screen;
      }
      char block[512];
      const ssize_t n = ::read(master, block, sizeof block);
      if (n <= 0) break;
      screen.append(block, static_cast<std::size_t>(n));
    }
    return screen.substr(0, screen.size() - marker.size());
  }
  int master{-1};
  int slave{-1};
};

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// Waits for the editor's raw mode, as a user would wait for the prompt.
void AwaitRawMode(const Pty& pty) {
  // Up to 5000 sleeps of 1 ms, so at least five seconds before it gives up. It then returns
  // without a failure, leaving the caller's expectations to tell.
  for (int tries = 0; tries < 5000 && !pty.Raw(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

// Runs `body` in a child process; its return value is the exit status
// (-1 when the child died of a signal).
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _Exit skips the destructors and exit handlers inherited from the parent, so the child does not
  // remove the parent's temporary directories; objects local to the body are destroyed when it
  // returns. A failed expectation would stay in the child, which is why bodies report by number.
  if (pid == 0) std::_Exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LinuxHostOptions Streams(int input_fd, int output_fd, int error_fd = 2) {
  LinuxHostOptions options;
  options.input_fd = input_fd;
  options.output_fd = output_fd;
  options.error_fd = error_fd;
  return options;
}

TEST(LinuxHost, CommandLineTextJoinsTheArguments) {
  struct Case {
    std::vector<const char*> argv;
    std::string text;
  };
  // The program name is left out and one space goes before each argument, so an empty last
  // argument still shows as a trailing space.
  const std::vector<Case> cases{
      {{"qx71"}, ""},
      {{"qx71", "RESULTS.TXT"}, " RESULTS.TXT"},
      {{"qx71", "A.TXT", "prn"}, " A.TXT prn"},
      {{"qx71", "two words", ""}, " two words "},
  };
  for (const Case& c : cases) {
    LinuxHost host{static_cast<int>(c.argv.size()), c.argv.data()};
    EXPECT_EQ(host.CommandLineText(), c.text);
  }
}

TEST(LinuxHost, HandlesSignalsWhileItLives) {
  constexpr int kSignals[]{SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP};
  struct sigaction earlier[std::size(kSignals)] {};
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], nullptr, &earlier[i]);
  }
  {
    LinuxHost host{0, nullptr};
    for (const int number : {SIGPIPE, SIGXFSZ}) {
      struct sigaction action {};
      ::sigaction(number, nullptr, &action);
      EXPECT_EQ(action.sa_handler, SIG_IGN) << number;
    }
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(number);
      struct sigaction action {};
      ::sigaction(number, nullptr, &action);
      // Without SA_RESTART a blocked read returns with EINTR, which gives a console read the
      // chance to notice the signal.
      EXPECT_EQ(action.sa_flags & SA_RESTART, 0);
      ::raise(number);
      EXPECT_EQ(host.TakeSignal(), number);
      EXPECT_EQ(host.TakeSignal(), 0) << "taking clears it";
    }
  }
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    ::sigaction(kSignals[i], nullptr, &action);
    EXPECT_EQ(action.sa_handler, earlier[i].sa_handler) << "restored " << kSignals[i];
  }
}

TEST(LinuxHost, StandardOutputWaitsForAFlushOrARead) {
  Pipe in;
  Pipe out;
  ASSERT_EQ(::write(in.write_fd, "3\n", 2), 2);
  in.CloseWrite();
  {
    LinuxHost host{0, nullptr, Streams(in.read_fd, out.write_fd)};
    host.WriteStdout("  ENTER THE NUMBER OF LAYERS");
    EXPECT_EQ(out.Drain(), "");
    EXPECT_EQ(host.Console().ReadLine(126), "3");
    EXPECT_EQ(out.Drain(), "  ENTER THE NUMBER OF LAYERS") << "nothing is echoed";
    host.WriteStdout("\n\r\n");
    host.FlushStdout();
    EXPECT_EQ(out.Drain(), "\n\r\n");
    // Fits in a pipe's default capacity of 64 KiB, so the flush can finish although nothing reads
    // until afterwards.
    const std::string big(20000, 'r');
    host.WriteStdout(big);
    host.FlushStdout();
    EXPECT_EQ(out.Drain(), big);
    host.WriteStdout("left over");
  }
  EXPECT_EQ(out.Drain(), "left over");
}

// The first write that fails, whether at a block or at a flush, gives
// standard output up: one line on standard error says why (nothing when its
// reader has gone), and nothing more is written to it.
TEST(LinuxHost, StandardOutputThatFailsIsGivenUp) {
  using State = Host::StdoutState;
  struct Case {
    const char* what;
    std::function<int(Pipe&)> output;  // gives the descriptor
    bool at_block;                     // fails at a full block, before any flush
    State state;
    std::string error;
  };
  const int full_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full_fd, 0);
  const auto full = [&](Pipe&) { return full_fd; };
  // A number that was valid a moment ago and now is not, so writing to it gives EBADF.
  const auto closed = [](Pipe&) {
    const int fd = ::dup(2);
    ::close(fd);
    return fd;
  };
  // With the read end closed a write gives EPIPE. The -1 left in the pipe keeps its destructor
  // from closing that number a second time.
  const auto no_reader = [](Pipe& pipe) {
    ::close(std::exchange(pipe.read_fd, -1));
    return pipe.write_fd;
  };
  const std::string no_space = "qx71: standard output: "s + std::strerror(ENOSPC) + "\n";
  const std::vector<Case> cases{
      {"a full device at a flush", full, false, State::kFailed, no_space},
      {"a full device at a block", full, true, State::kFailed, no_space},
      {"a closed descriptor", closed, false, State::kFailed,
       "qx71: standard output: "s + std::strerror(EBADF) + "\n"},
      {"a reader that has gone", no_reader, false, State::kReaderGone, ""},
      {"a reader that has gone, at a block", no_reader, true, State::kReaderGone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe out;
    Pipe err;
    // Called after both pipes exist, since they could otherwise be given the number that `closed`
    // has just freed.
    const int fd = c.output(out);
    {
      LinuxHost host{0, nullptr, Streams(0, fd, err.write_fd)};
      EXPECT_EQ(host.StdoutFate(), State::kIntact);
      host.WriteStdout("  ENTER THE NUMBER OF LAYERS");
      if (c.at_block) {
        // No flush on this path: the 5000 bytes by themselves must make the host write and meet
        // the error.
        host.WriteStdout(std::string(5000, 'b'));
      } else {
        host.FlushStdout();
      }
      EXPECT_EQ(host.StdoutFate(), c.state);
      host.WriteStdout(std::string(5000, 'c'));
      host.FlushStdout();
      EXPECT_EQ(host.StdoutFate(), c.state);
    }
    EXPECT_EQ(err.Drain(), c.error) << "said once";
  }
  ::close(full_fd);
}

TEST(LinuxHost, ExitWritesTheOutputAndEndsWithTheStatus) {
  Pipe out;
  // The return type is spelled out because the body has no return statement: deduced as void, the
  // lambda would not fit std::function<int()>.
  const int status = InChild([&]() -> int {
    LinuxHost host{0, nullptr, Streams(0, out.write_fd)};
    host.WriteStdout("Stop - Program terminated.\r\n");
    host.Exit(7);
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(out.Drain(), "Stop - Program terminated.\r\n");
}

TEST(LinuxHost, TerminalConsoleEchoesAfterThePrompt) {
  struct Case {
    const char* what;
    std::string keys;
    std::optional<std::string> line;
    int signal;
    std::string screen;
  };
  // The screen is what the terminal passed on, not what the editor wrote. Enter echoes as a bare
  // carriage return. Ctrl-C echoes as "^C\r\n", and the terminal's own output processing adds a
  // carriage return before the line feed, giving "^C\r\r\n".
  const std::vector<Case> cases{
      {"answer", "res.txt\r", "res.txt", 0, "UNIT 1? res.txt\r"},
      {"Ctrl-C", "ab\x03", std::nullopt, SIGINT, "UNIT 1? ab^C\r\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    const termios before = pty.Settings();
    LinuxHost host{0, nullptr, Streams(pty.slave, pty.slave)};
    host.WriteStdout("UNIT 1? ");
    std::thread typist{[&] {
      // Keys typed earlier would meet the terminal's own echo and line editing, and the screen
      // would no longer show the editor's echo alone.
      AwaitRawMode(pty);
      EXPECT_EQ(::write(pty.master, c.keys.data(), c.keys.size()),
                static_cast<ssize_t>(c.keys.size()));
    }};
    EXPECT_EQ(host.Console().ReadLine(79), c.line);
    typist.join();
    EXPECT_EQ(host.TakeSignal(), c.signal);
    EXPECT_TRUE(SameSettings(pty.Settings(), before));
    EXPECT_EQ(pty.Screen(), c.screen);
  }
}

TEST(LinuxHost, SignalEndsAConsoleRead) {
  struct Case {
    const char* what;
    bool terminal;
    int signal;
    bool before_read;  // recorded before the read starts, keys waiting
  };
  const std::vector<Case> cases{
      {"terminal, during the read", true, SIGTERM, false},
      {"pipe, during the read", false, SIGHUP, false},
      {"terminal, before the read", true, SIGINT, true},
      {"pipe, before the read", false, SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    Pipe in;
    const termios before = pty.Settings();
    LinuxHost host{0, nullptr, Streams(c.terminal ? pty.slave : in.read_fd, pty.slave)};
    std::optional<std::string> line;
    if (c.before_read) {
      ASSERT_EQ(::write(c.terminal ? pty.master : in.write_fd, "1\n", 2), 2);
      ::raise(c.signal);
      // A whole line is waiting, yet the signal recorded first must win and the line is not
      // returned.
      line = host.Console().ReadLine(126);
    } else {
      // Sent again and again: one that lands just before the wait begins
      // cannot cut it short.
      std::atomic<bool> done{false};
      // Signals are aimed at this thread, because one taken by the sender's thread would not
      // interrupt the read.
      const pthread_t reader = ::pthread_self();
      std::thread sender{[&] {
        if (c.terminal) AwaitRawMode(pty);
        while (!done) {
          ::pthread_kill(reader, c.signal);
          std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
      }};
      line = host.Console().ReadLine(126);
      done = true;
      // Joined while the host still lives: once its handlers are gone, a late signal would meet
      // the earlier disposition, which by default ends the process. It also means that no new
      // signal can follow TakeSignal.
      sender.join();
    }
    EXPECT_EQ(line, std::nullopt);
    EXPECT_EQ(host.TakeSignal(), c.signal);
    EXPECT_TRUE(SameSettings(pty.Settings(), before));
  }
}

TEST(LinuxHost, DiskFileWritesAndCloseSetsTheLength) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::uint64_t length;
    std::string contents;
  };
  const std::string block(512, 'b');
  // Close sets the final length whatever was written: 1024 bytes closed at 513 keep the first
  // block and one byte more, and 2 bytes closed at 4 gain two zeros. The s suffix keeps those
  // zeros in the expected string.
  const std::vector<Case> cases{
      {"length as written", {"LINE\r\n", "\x1a"}, 7, "LINE\r\n\x1a"},
      {"cut shorter", {block, block}, 513, block + "b"},
      {"longer fills with zeros", {"ab"}, 4, "ab\0\0"s},
      {"nothing written", {}, 0, ""},
  };
  TempDir dir;
  LinuxHost host{0, nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "REPORT.TXT";
    std::unique_ptr<DiskFile> file = host.CreateDiskFile(path);
    ASSERT_NE(file, nullptr);
    for (const std::string& bytes : c.writes) EXPECT_EQ(file->Write(bytes), bytes.size());
    EXPECT_TRUE(file->Close(c.length));
    EXPECT_EQ(Contents(path), c.contents);
    EXPECT_EQ(file->Write("x"), 0u) << "closed";
    EXPECT_FALSE(file->Close(0)) << "closed";
  }
}

TEST(LinuxHost, CreateEmptiesAnExistingFile) {
  TempDir dir;
  const std::string path = dir / "OLD.TXT";
  Put(path, "former report");
  LinuxHost host{0, nullptr};
  std::unique_ptr<DiskFile> file = host.CreateDiskFile(path);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(LinuxHost, CreateFailsWhereNoFileCanBeMade) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> prepare;  // gives the name
  };
  // Some of these would yield to a plain open: the link would lead to its target, and /dev/null
  // would accept writes. Opening the named pipe for writing waits for a reader by default, so a
  // blocking open would hang the test.
  const std::vector<Case> cases{
      {"directory in the way",
       [](const TempDir& d) {
         fs::create_directory(d / "RESULTS");
         return d / "RESULTS";
       }},
      {"missing directory", [](const TempDir& d) { return d / "nowhere/RESULTS"; }},
      {"symbolic link",
       [](const TempDir& d) {
         Put(d / "target", "kept");
         fs::create_symlink(d / "target", d / "LINK");
         return d / "LINK";
       }},
      {"named pipe without a reader",
       [](const TempDir& d) {
         ::mkfifo((d / "FIFO").c_str(), 0666);
         return d / "FIFO";
       }},
      {"device in the way", [](const TempDir&) { return "/dev/null"s; }},
      {"empty name", [](const TempDir&) { return ""s; }},
      {"name with a zero byte", [](const TempDir& d) { return d / "A\0B"s; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string name = c.prepare(dir);
    LinuxHost host{0, nullptr};
    EXPECT_EQ(host.CreateDiskFile(name), nullptr);
    if (fs::exists(dir / "target")) {
      EXPECT_EQ(Contents(dir / "target"), "kept");
    }
    EXPECT_FALSE(fs::exists(dir / "A")) << "the name is not cut at the zero";
  }
}

// Root becomes the unprivileged user, for whom permissions count; any other
// user is subject to them already.
bool AsOrdinaryUser() {
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // Root loses the saved user id as well and cannot come back, so this is called in children.
  return ::geteuid() != 0 ||
         (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
}

TEST(LinuxHost, ProtectedPlacesRefuseAnOrdinaryUser) {
  TempDir dir;
  // mkdtemp makes the directory for its owner alone, so other users must be let in before the
  // probe.
  fs::permissions(dir.path, fs::perms(0755));
  // A trial run in a child tells a missing privilege (1) from a directory that cannot be entered
  // (2). Both skip the test, as the refusals below would then prove nothing.
  const int reach = InChild([&] {
    if (!AsOrdinaryUser()) return 1;
    return ::access(dir.path.c_str(), X_OK) == 0 ? 0 : 2;
  });
  if (reach == 1) GTEST_SKIP() << "root cannot become the unprivileged user (uid 65534)";
  if (reach != 0) {
    GTEST_SKIP() << "the unprivileged user may not enter " << dir.path.parent_path().string()
                 << " (a temporary directory that anyone may enter, named by TMPDIR, would do)";
  }
  fs::create_directory(dir / "readonly");
  fs::permissions(dir / "readonly", fs::perms(0555));
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0777));
  Put(dir / "LOCKED.TXT", "kept");
  fs::permissions(dir / "LOCKED.TXT", fs::perms(0444));
  const int status = InChild([&] {
    if (!AsOrdinaryUser()) return 10;
    LinuxHost host{0, nullptr};
    if (host.CreateDiskFile(dir / "readonly/NEW.TXT")) return 11;
    if (host.CreateDiskFile(dir / "LOCKED.TXT")) return 12;
    // The counterpart that must succeed: it shows that the two refusals come from the permissions
    // and not from a general failure.
    if (!host.CreateDiskFile(dir / "open/NEW.TXT")) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Contents(dir / "LOCKED.TXT"), "kept");
}

TEST(LinuxHost, FileSizeLimitFailsAWriteAndKeepsWhatFitted) {
  TempDir dir;
  const std::string path = dir / "BIG.TXT";
  const int status = InChild([&] {
    LinuxHost host{0, nullptr};
    // Both the soft and the hard limit drop to 1000 bytes; an ordinary process cannot raise the
    // hard one again, so this happens in a child. The host is made first, as it ignores SIGXFSZ,
    // which by default would kill the process.
    const rlimit limit{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    std::unique_ptr<DiskFile> file = host.CreateDiskFile(path);
    if (!file) return 11;
    if (file->Write(std::string(600, 'x')) != 600) return 12;
    // 600 bytes are in the file, so 400 of these fit; the next write starts at the limit and
    // stores nothing.
    if (file->Write(std::string(600, 'y')) != 400) return 13;
    if (file->Write("z") != 0) return 14;
    if (!file->Close(1000)) return 15;
    return 0;
  });
  EXPECT_EQ(status, 0) << "-1: died of the file-size signal";
  EXPECT_EQ(Contents(path), std::string(600, 'x') + std::string(400, 'y'));
}

// Where the stand-in spooler can be run: beside the program's build, as the
// temporary directory may be mounted without that right; the temporary
// directory when the build may not be written.
const fs::path kRunnablePlace = [] {
  const fs::path build = fs::path(QX71_BINARY).parent_path();
  return ::access(build.c_str(), W_OK | X_OK) == 0 ? build : fs::temp_directory_path();
}();

// A stand-in spooler: a shell script that copies its input into a file.
std::string Spooler(const TempDir& dir, const std::string& body) {
  const std::string path = dir / "spool";
  Put(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

TEST(LinuxHost, PrinterBytesReachTheSpooler) {
  TempDir dir{kRunnablePlace};
  Pipe out;
  Pipe err;
  LinuxHostOptions options = Streams(0, out.write_fd, err.write_fd);
  // The script's "queued" goes to its standard output and is expected on the host's error stream.
  // exec lets cat take the place of the shell, and the inner quotes hold a path with spaces
  // together.
  options.printer_command = Spooler(dir, "echo queued; exec cat > '" + (dir / "received") + "'");
  LinuxHost host{0, nullptr, options};
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  std::unique_ptr<ByteSink> printer = host.OpenPrinter();
  printer->Write("\r\n  LAYER  THICKNESS");
  printer->Write(all_bytes);
  // Destroying the sink must wait for the spooler to finish, or the file below could be read half
  // written.
  printer.reset();
  EXPECT_EQ(Contents(dir / "received"), "\r\n  LAYER  THICKNESS" + all_bytes)
      << "complete once the sink is gone";
  EXPECT_EQ(err.Drain(), "queued\n") << "the spooler's own words";
  EXPECT_EQ(out.Drain(), "");
}

// The search path names only `dir` while this lives, so that a missing
// program is missing whatever the search path of the tests holds.
class SearchOnly {
 public:
  explicit SearchOnly(const fs::path& dir) {
    // Copied, because the setenv below may invalidate the pointer from getenv.
    if (const char* path = std::getenv("PATH")) saved_ = path;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~SearchOnly() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  SearchOnly(const SearchOnly&) = delete;
  SearchOnly& operator=(const SearchOnly&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(LinuxHost, UnreachableDeviceIsReportedOnceAndTheRunGoesOn) {
  struct Case {
    const char* what;
    std::string spooler_body;  // empty: the serial line
    std::string device;
    std::string warning;
  };
  const std::string missing = std::strerror(ENOENT);
  const std::vector<Case> cases{
      {"missing spooler", "", "qx71-no-such-spooler",
       "qx71: cannot start the print spooler qx71-no-such-spooler: " + missing + "\n"},
      {"spooler that quits", "exit 0", "",
       "qx71: the print spooler {spool} stopped taking output: " +
           std::string(std::strerror(EPIPE)) + "\n"},
      {"missing serial line", "", "/nonexistent/ttyQX",
       "qx71: cannot open the serial line /nonexistent/ttyQX: " + missing + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir{kRunnablePlace};
    Pipe out;
    Pipe err;
    LinuxHostOptions options = Streams(0, out.write_fd, err.write_fd);
    std::string warning = c.warning;
    // The device decides: a leading slash means the serial line. Otherwise an empty body leaves
    // the name of a program that does not exist, and a non-empty one becomes a script whose path
    // replaces {spool}, 7 characters long, in the expected warning.
    const bool serial = c.device.starts_with("/");
    if (serial) {
      options.serial_device = c.device;
    } else if (c.spooler_body.empty()) {
      options.printer_command = c.device;
    } else {
      options.printer_command = Spooler(dir, c.spooler_body);
      warning.replace(warning.find("{spool}"), 7, options.printer_command);
    }
    LinuxHost host{0, nullptr, options};
    host.WriteStdout("PRN");
    std::optional<SearchOnly> search;
    // PATH is narrowed just for the opening and restored right after it. The script case has a
    // full path and needs no search.
    if (!serial && c.spooler_body.empty()) search.emplace(dir.path);
    std::unique_ptr<ByteSink> sink = serial ? host.OpenSerial() : host.OpenPrinter();
    search.reset();
    // More than a pipe holds, so that a spooler that has quit is noticed.
    const std::string page(300000, 'p');
    for (int i = 0; i < 3; ++i) sink->Write(page);
    sink.reset();
    EXPECT_EQ(err.Drain(), warning);
    EXPECT_EQ(out.Drain(), "PRN") << "the console is written before the warning";
  }
}

TEST(LinuxHost, SerialLineGetsTheBytesUnchanged) {
  // A new terminal turns a line feed into carriage return and line feed by default, so unchanged
  // bytes show that this processing was off while the host wrote.
  Pty line;
  const termios before = line.Settings();
  LinuxHostOptions options;
  options.serial_device = ::ttyname(line.slave);
  LinuxHost host{0, nullptr, options};
  std::unique_ptr<ByteSink> serial = host.OpenSerial();
  serial->Write("\r\n REPORT\r\n\x1a");
  // Releases the line before Screen writes its marker and before the settings are compared with
  // the earlier ones.
  serial.reset();
  EXPECT_EQ(line.Screen(), "\r\n REPORT\r\n\x1a") << "no carriage return added";
  EXPECT_TRUE(SameSettings(line.Settings(), before));
}

}  // namespace
}  // namespace qx::platform
