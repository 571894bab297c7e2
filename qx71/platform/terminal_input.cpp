#include "platform/terminal_input.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

namespace qx::platform {
namespace {

constexpr unsigned char kCtrlC{3};
constexpr unsigned char kCtrlD{4};
constexpr unsigned char kBackspace{8};
constexpr unsigned char kLineFeed{10};
constexpr unsigned char kEnter{13};
constexpr unsigned char kCtrlU{21};
constexpr unsigned char kCtrlZ{26};
constexpr unsigned char kEscape{27};
constexpr unsigned char kDelete{127};

// Keys arrive one by one and unchanged; the editor does its own echo. The
// output flags stay as the user has them: an answer's echo never holds a
// line feed, so no carriage return can be added to it.
termios RawSettings(termios settings) {
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  return settings;
}

int SetSettings(int fd, const termios& settings) {
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &settings);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// "^Z" takes two columns on the screen, every other character one.
std::string_view Erasure(char c) {
  return static_cast<unsigned char>(c) == kCtrlZ ? "\b \b\b \b" : "\b \b";
}

// Where an escape sequence of a cursor or function key stands: ESC, then
// "[" or "O", then parameter bytes up to a final byte from "@" to "~".
enum class Escape { kNone, kStarted, kSequence };

}  // namespace

TerminalInput::TerminalInput(int fd, int echo_fd, std::function<bool()> interrupted,
                             std::function<void(int)> record_signal)
    : fd_{fd},
      echo_fd_{echo_fd},
      interrupted_{std::move(interrupted)},
      record_signal_{std::move(record_signal)} {}

TerminalInput::~TerminalInput() { Restore(); }

void TerminalInput::Restore() {
  if (!saved_) return;
  SetSettings(fd_, *saved_);
  saved_.reset();
}

void TerminalInput::Echo(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(echo_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR && !Interrupted()) {
      continue;
    } else {
      return;  // The echo is a courtesy; a screen that refuses it is left be.
    }
  }
}

std::optional<unsigned char> TerminalInput::NextKey() {
  while (key_pos_ == keys_.size()) {
    if (Interrupted()) return std::nullopt;
    std::array<char, 256> block;
    const ssize_t n = ::read(fd_, block.data(), block.size());
    if (n > 0) {
      keys_.assign(block.data(), static_cast<std::size_t>(n));
      key_pos_ = 0;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Without canonical mode no key ends the input: a read that gives
      // nothing means the terminal has hung up. That ends the run as the
      // hang-up signal would, which a terminal that is not the program's
      // controlling one never sends.
      if (record_signal_ && (n == 0 || errno == EIO)) record_signal_(SIGHUP);
      return std::nullopt;
    }
  }
  return static_cast<unsigned char>(keys_[key_pos_++]);
}

std::optional<std::string> TerminalInput::ReadLine(std::size_t max_chars) {
  if (Interrupted()) return std::nullopt;
  termios before{};
  if (::tcgetattr(fd_, &before) != 0) return std::nullopt;
  if (SetSettings(fd_, RawSettings(before)) != 0) return std::nullopt;
  saved_ = before;
  struct RestoreOnReturn {
    TerminalInput& input;
    ~RestoreOnReturn() { input.Restore(); }
  } restore{*this};

  std::string line;
  Escape escape{Escape::kNone};
  for (;;) {
    const std::optional<unsigned char> next = NextKey();
    if (!next) return std::nullopt;
    const unsigned char key = *next;

    if (escape == Escape::kStarted) {
      escape = Escape::kNone;
      if (key == '[' || key == 'O') {
        escape = Escape::kSequence;
        continue;
      }
    } else if (escape == Escape::kSequence) {
      if (key >= 0x20 && key <= 0x3F) continue;
      escape = Escape::kNone;
      if (key >= 0x40 && key <= 0x7E) continue;
    }

    if ((key >= 32 && key != kDelete) || key == kCtrlZ) {
      if (line.size() >= max_chars) {
        Echo("\a");
        continue;
      }
      line.push_back(static_cast<char>(key));
      Echo(key == kCtrlZ ? std::string_view{"^Z"} : std::string_view{line}.substr(line.size() - 1));
      continue;
    }
    switch (key) {
      case kEnter:
      case kLineFeed:
        Echo("\r");
        return line;
      case kBackspace:
      case kDelete:
        if (!line.empty()) {
          Echo(Erasure(line.back()));
          line.pop_back();
        }
        break;
      case kCtrlU: {
        std::string erasure;
        for (; !line.empty(); line.pop_back()) erasure += Erasure(line.back());
        Echo(erasure);
        break;
      }
      case kCtrlD:
        if (line.empty()) {
          Echo("^Z\r");
          return std::string(1, static_cast<char>(kCtrlZ));
        }
        break;
      case kCtrlC:
        // The run ends here: the shell's prompt follows on a line of its own.
        Echo("^C\r\n");
        if (record_signal_) record_signal_(SIGINT);
        return std::nullopt;
      case kEscape:
        escape = Escape::kStarted;
        break;
      default:
        break;
    }
  }
}

}  // namespace qx::platform
