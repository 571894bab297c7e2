// The program on a terminal: a pseudo-terminal is its standard input,
// output and error, the test types as a person would (each answer once the
// program waits for it) and reads what the screen receives.
//
// The terminal is set not to add a carriage return to a line feed, so that
// the screen receives exactly the bytes that the program and its echo write.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::LiveOptions;
using qx::testing::LiveProgram;
using qx::testing::TempDir;

const fs::path kCases = fs::path(QX71_SOURCE_DIR) / "tests/e2e/cases";

using qx::testing::ReadFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A pseudo-terminal's own settings without the carriage return added to a
// line feed.
termios ExactScreen() {
  int master = -1;
  int slave = -1;
  termios settings{};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &settings);
    close(master);
    close(slave);
  }
  settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  return settings;
}

LiveOptions OnTerminal() {
  LiveOptions options;
  options.terminal = true;
  options.settings = ExactScreen();
  return options;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// The failure report's last line identifies places inside the program; only
// its layout is fixed.
std::string MaskLocation(const std::string& out) {
  static const std::regex line5(
      "PC = [0-9A-F]{4}: [0-9A-F]{4}; SS = [0-9A-F]{4}, FP = [0-9A-F]{4}, SP = [0-9A-F]{4}\r\n");
  return std::regex_replace(out, line5, "PC = <location>\r\n");
}

// Types each answer when the program waits for it; the whole screen.
std::string Answer(LiveProgram& program, const std::vector<std::string>& answers) {
  std::string screen;
  for (const std::string& keys : answers) {
    if (!program.AwaitInput()) {
      ADD_FAILURE() << "the program ended before " << testing::PrintToString(keys);
      break;
    }
    screen += program.TakeOutput();
    program.Type(keys);
  }
  return screen;
}

// The answers of a whole problem with a report on the console, typed at the
// keyboard. Between two answers the screen receives exactly what the program
// writes when its input is a pipe; where it waits, the answer is echoed as
// typed and Enter as a carriage return, and the program's own line feed
// follows.
TEST(Terminal, WholeProblemWithAConsoleReportLooksAsDesigned) {
  const std::vector<std::string> answers = Lines(ReadFile(kCases / "con_report/stdin"));
  TempDir dir;
  LiveProgram program(dir.path(), OnTerminal());
  std::string screen;
  std::string without_echo;
  for (std::size_t i = 0; i <= answers.size(); ++i) {
    const bool waits = program.AwaitInput();
    ASSERT_EQ(waits, i < answers.size()) << "at answer " << i;
    std::string shown = program.TakeOutput();
    screen += shown;
    if (i > 0) {
      const std::string echo = answers[i - 1] + "\r";
      ASSERT_EQ(shown.substr(0, echo.size() + 1), echo + "\n") << "at answer " << i;
      shown.erase(0, echo.size());
    }
    without_echo += shown;
    if (waits) program.Type(answers[i] + "\r");
  }
  EXPECT_EQ(program.Finish(), 0);
  const std::string last = program.TakeOutput();
  screen += last;
  without_echo += last;
  EXPECT_EQ(without_echo, ReadFile(kCases / "con_report/stdout"));
  EXPECT_NE(screen.find(" THEN HIT <ENTER>.\r\n2\r\n\r\n\r\n THE NUMBER OF LAYERS IS 2."),
            std::string::npos);
  // The report unit, still on the console, ends its last line at the end.
  EXPECT_TRUE(
      screen.ends_with(" AND THEN HIT <ENTER>.\r\nY\r\nStop - Program terminated.\r\n\r\n"));
  EXPECT_TRUE(SameSettings(program.Settings(), program.InitialSettings()));
}

// The editing keys, and the line's limit of 126 characters: each row types
// its answers and finds the excerpts on the screen.
TEST(Terminal, EditingKeysAndTheFullLine) {
  const std::string blanks(121, ' ');
  struct Row {
    const char* what;
    std::vector<std::string> answers;
    std::vector<std::string> excerpts;
  };
  const std::vector<Row> rows{
      {"Backspace erases the last character",
       {"3\x7f" "2\r"},
       {"<ENTER>.\r\n3\b \b2\r\n\r\n\r\n THE NUMBER OF LAYERS IS 2."}},
      {"the other Backspace code does too",
       {"3\b" "2\r"},
       {"<ENTER>.\r\n3\b \b2\r\n\r\n\r\n THE NUMBER OF LAYERS IS 2."}},
      {"Ctrl-U erases the line",
       {"4x\x15" "2\r"},
       {"<ENTER>.\r\n4x\b \b\b \b2\r\n\r\n\r\n THE NUMBER OF LAYERS IS 2."}},
      // 126 characters fill the line; the 7 typed after them is refused
      // with the bell, so the resistivity stays 100.
      {"a 127th character is refused",
       {"2\r", "Y\r", "10" + blanks + "1007\r", "10\r"},
       {"10" + blanks + "100\a\r\n", "     1               10.0                 100.\r\n"}},
      {"Ctrl-Z after an answer lets it through and ends the input",
       {"2\r", "Y\x1a\r"},
       {"Y^Z\r\n", "? Error: Operation error in file USER\r\n  Error Code 1298, Status  0003\r\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    LiveProgram program(dir.path(), OnTerminal());
    std::string screen = Answer(program, row.answers);
    if (program.AwaitInput()) program.Type("\x04");
    program.Finish();
    screen += program.TakeOutput();
    for (const std::string& excerpt : row.excerpts) {
      EXPECT_NE(screen.find(excerpt), std::string::npos) << testing::PrintToString(excerpt);
    }
  }
}

// Ctrl-Z and Enter, or Ctrl-D alone, at the start of the first answer: the
// end of the input, the failure report, and the terminal as it was.
TEST(Terminal, EndOfInputAtTheStartOfALine) {
  struct Row {
    const char* what;
    std::string keys;
  };
  const std::vector<Row> rows{
      {"Ctrl-Z, then Enter", "\x1a\r"},
      {"Ctrl-D on the empty line", "\x04"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    LiveProgram program(dir.path(), OnTerminal());
    Answer(program, {row.keys});
    EXPECT_EQ(program.Finish(), 1);
    EXPECT_EQ(MaskLocation(program.TakeOutput()),
              "^Z\r\n"
              "\r\n"
              "? Error: Operation error in file USER\r\n"
              "  Error Code 1298, Status  0003\r\n"
              " Line    30 In MAIN   Of QX71        \r\n"
              "PC = <location>\r\n");
    EXPECT_TRUE(SameSettings(program.Settings(), program.InitialSettings()));
  }
}

// An interrupt or a terminating signal while the program waits for the
// answer after a disk report: no failure report, the report file complete,
// the terminal as it was, and the status that tells the signal.
TEST(Terminal, InterruptAndSignalsAtAPromptRestoreTheTerminal) {
  struct Row {
    const char* what;
    std::string keys;  // typed at the prompt
    int signal;        // else sent at the prompt
    bool hang_up;      // else the terminal closes
    int status;
    std::string screen;  // after the prompt
  };
  const std::vector<Row> rows{
      {"Ctrl-C", "Y\x03", 0, false, 130, "Y^C\r\n"},
      {"SIGINT", "", SIGINT, false, 130, ""},
      {"SIGTERM", "", SIGTERM, false, 143, ""},
      {"SIGHUP", "", SIGHUP, false, 129, ""},
      {"the terminal hangs up", "", 0, true, 129, ""},
  };
  const fs::path report = kCases / "two_layer_report";
  std::vector<std::string> answers = Lines(ReadFile(report / "stdin"));
  answers.resize(6);  // up to the file name; the report is written then
  for (std::string& answer : answers) answer += "\r";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    LiveProgram program(dir.path(), OnTerminal());
    Answer(program, answers);
    ASSERT_TRUE(program.AwaitInput());
    const std::string before = program.TakeOutput();
    EXPECT_TRUE(before.ends_with(" ARE YOU FINISHED WITH THIS PROBLEM?\r\n"
                                 " TYPE (Y/ N) AND THEN HIT <ENTER>.\r\n"));
    if (!row.keys.empty()) program.Type(row.keys);
    if (row.signal != 0) kill(program.pid(), row.signal);
    if (row.hang_up) program.CloseInput();
    EXPECT_EQ(program.Finish(), row.status);
    if (!row.hang_up) {
      EXPECT_EQ(program.TakeOutput(), row.screen);
      EXPECT_TRUE(SameSettings(program.Settings(), program.InitialSettings()));
    }
    EXPECT_EQ(ReadFile(dir.path() / "RESULTS.TXT"), ReadFile(report / "files/RESULTS.TXT"));
  }
}

}  // namespace
