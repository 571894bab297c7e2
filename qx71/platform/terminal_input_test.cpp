/*
 * Drives TerminalInput through a pseudo-terminal: the slave end serves both as its keyboard and as
 * its screen, while the test types and looks at the screen on the master end. ReadLine blocks on
 * the test's own thread, so a Typist types from a second thread once it sees raw mode on the
 * slave. After the reads, Raw() joins that thread, and only then are the captured settings, the
 * screen and the recorded signal compared with what is expected.
 */
#include "platform/terminal_input.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qx::platform {
namespace {

using namespace std::string_literals;

struct Pty {
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
  }
  ~Pty() {
    // A hang-up has already closed the master and left -1 here, so the descriptor is not closed a
    // second time.
    if (master >= 0) ::close(master);
    ::close(slave);
  }
  termios Settings() const {
    termios settings{};
    ::tcgetattr(slave, &settings);
    return settings;
  }
  int master{-1};
  int slave{-1};
};

// Compares field by field, since comparing the raw bytes would also compare any padding in the
// structure.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Types the keys on the master once the editor has put the terminal in raw
// mode (keys typed earlier would meet the terminal's own line editing), and
// keeps the settings it saw then. A hang-up closes the master after typing.
class Typist {
 public:
  Typist(Pty& pty, std::string keys, bool hang_up = false)
      : thread_{[this, &pty, keys = std::move(keys), hang_up] {
          // Waits for up to 5000 pauses of 1 ms; after that the keys are typed anyway.
          for (int tries = 0; tries < 5000; ++tries) {
            raw_ = pty.Settings();
            if ((raw_.c_lflag & ICANON) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
          }
          if (::write(pty.master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            ADD_FAILURE() << "typing";
          }
          if (hang_up) ::close(std::exchange(pty.master, -1));
        }} {}
  // Call this once before the Typist is destroyed: destroying a thread that was never joined ends
  // the process. The join also makes raw_ readable without a race.
  termios Raw() {
    thread_.join();
    return raw_;
  }

 private:
  // Declared before thread_, because members are initialised in declaration order and the thread
  // writes raw_ as soon as it runs.
  termios raw_{};
  std::thread thread_;
};

// Everything shown on the terminal so far: a marker written after it tells
// where it ends.
std::string Screen(const Pty& pty) {
  // The terminal delivers output in the order written, so once the marker arrives, all earlier
  // echo has arrived as well.
  const std::string marker{"<end of screen>"};
  EXPECT_EQ(::write(pty.slave, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
  std::string screen;
  while (!screen.ends_with(marker)) {
    pollfd ready{pty.master, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) {
      ADD_FAILURE() << "screen incomplete";
      return screen;
    }
    char block[512];
    const ssize_t n = ::read(pty.master, block, sizeof block);
    if (n <= 0) break;
    screen.append(block, static_cast<std::size_t>(n));
  }
  return screen.substr(0, screen.size() - marker.size());
}

// One case: keys typed in one burst, the result of each successive ReadLine with the limit max,
// and the whole echo.
struct Row {
  const char* what;
  std::size_t max;
  std::string keys;
  std::vector<std::optional<std::string>> lines;
  std::string echo;
};

TEST(TerminalInput, EditsOneLineWithEchoAndRestoresTheTerminal) {
  const std::string a126(126, 'a');
  // Literals are split after some escapes because a hexadecimal escape takes in every hex digit
  // that follows: "\x7f" "c" is two bytes, while "\x7fc" would be one oversized escape.
  const std::vector<Row> rows{
      {"typing, Enter echoes 13 only", 126, "3\r", {"3"}, "3\r"},
      {"line feed ends the line too", 126, "ab\n", {"ab"}, "ab\r"},
      {"empty line", 126, "\r", {""}, "\r"},
      {"bytes 128 to 255 as typed", 126, "\xe9\xff\r", {"\xe9\xff"}, "\xe9\xff\r"},
      {"backspace 127 and 8", 126, "ab\x7f" "c\b" "d\r", {"ad"}, "ab\b \bc\b \bd\r"},
      {"backspace on an empty line", 126, "\x7f" "x\r", {"x"}, "x\r"},
      {"Ctrl-U erases the line", 126, "abc\x15" "d\r", {"d"}, "abc\b \b\b \b\b \bd\r"},
      {"127th character refused", 126, std::string(127, 'a') + "\r", {a126}, a126 + "\a\r"},
      {"room again after an erase", 3, "abcd\x7f" "x\r", {"abx"}, "abc\a\b \bx\r"},
      {"Ctrl-Z kept as 26 and shown", 126, "Y\x1a\r", {"Y\x1a"}, "Y^Z\r"},
      {"Ctrl-Z erased as two columns", 126, "\x1a\x7f" "n\r", {"n"}, "^Z\b \b\b \bn\r"},
      {"Ctrl-Z refused on a full line", 1, "Y\x1a\r", {"Y"}, "Y\a\r"},
      {"Ctrl-D on an empty line", 126, "\x04", {"\x1a"}, "^Z\r"},
      {"Ctrl-D inside a line ignored", 126, "a\x04\r", {"a"}, "a\r"},
      {"other controls and cursor keys ignored", 126, "a\x01\tb\x1b[D\x1bOAc\x1b[1;5C\r",
       {"abc"}, "abc\r"},
      // The terminal adds a carriage return to the line feed after "^C".
      {"Ctrl-C gives no line", 126, "ab\x03", {std::nullopt}, "ab^C\r\r\n"},
      {"a pasted burst is two lines", 126, "ab\rcd\r", {"ab", "cd"}, "ab\rcd\r"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Pty pty;
    const termios before = pty.Settings();
    int recorded = 0;
    TerminalInput input{pty.slave, pty.slave, [] { return false; },
                        [&](int number) { recorded = number; }};
    Typist typist{pty, row.keys};
    for (const std::optional<std::string>& expected : row.lines) {
      EXPECT_EQ(input.ReadLine(row.max), expected);
      EXPECT_TRUE(SameSettings(pty.Settings(), before));
    }
    const termios raw = typist.Raw();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With these off, Enter stays 13 instead of becoming 10, Ctrl-S and Ctrl-Q arrive as keys, and
    // bytes from 128 keep their top bit.
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(raw.c_oflag, before.c_oflag);
    EXPECT_EQ(Screen(pty), row.echo);
    // Only the Ctrl-C row ends in nullopt, so only there must SIGINT have been recorded.
    EXPECT_EQ(recorded, row.lines.back() ? 0 : SIGINT);
  }
}

TEST(TerminalInput, HangUpDuringALineEndsTheInput) {
  Pty pty;
  int recorded = 0;
  TerminalInput input{pty.slave, pty.slave, [] { return false; },
                      [&](int number) { recorded = number; }};
  Typist typist{pty, "ab", true};
  EXPECT_EQ(input.ReadLine(126), std::nullopt);
  typist.Raw();
  EXPECT_EQ(recorded, SIGHUP);
}

TEST(TerminalInput, RecordedSignalLeavesTheTerminalAlone) {
  Pty pty;
  const termios before = pty.Settings();
  // A complete line is already waiting, so the nullopt must come from the recorded signal and not
  // from missing input.
  ASSERT_EQ(::write(pty.master, "x\r", 2), 2);
  TerminalInput input{pty.slave, pty.slave, [] { return true; }};
  EXPECT_EQ(input.ReadLine(126), std::nullopt);
  EXPECT_TRUE(SameSettings(pty.Settings(), before));
}

}  // namespace
}  // namespace qx::platform
