// Console lines typed at a terminal: a small line editor that puts the
// terminal in raw mode only while a line is being read and echoes the line
// itself.
//
// Keys: printable characters and the bytes 128 to 255 are taken and echoed
// as typed; Backspace (8 or 127) erases the last character ("\b \b");
// Ctrl-U erases the whole line; Enter (13 or 10) ends the line and echoes a
// carriage return only, the line feed being the caller's. Ctrl-Z is kept as
// the byte 26 and shown as "^Z"; Ctrl-D on an empty line gives the line
// "\x1a" at once, as Ctrl-Z and Enter would. Ctrl-C is shown as "^C" and a
// new line, records SIGINT and gives nullopt; a hang-up of the terminal
// records SIGHUP. A full line refuses further characters with the bell (7).
// Other control characters and the escape sequences of cursor keys are
// ignored.
#pragma once

#include <termios.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/host.h"

namespace qx::platform {

class TerminalInput final : public LineInput {
 public:
  // Keys come from the terminal `fd`, the echo goes to `echo_fd`.
  // `interrupted` tells whether a terminating signal has been recorded;
  // `record_signal` records the interrupt that Ctrl-C stands for and the
  // hang-up.
  TerminalInput(int fd, int echo_fd, std::function<bool()> interrupted = {},
                std::function<void(int)> record_signal = {});
  ~TerminalInput() override;
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // nullopt after Ctrl-C, a recorded signal, or the end of the terminal's
  // input. The terminal's settings are as before on every return.
  std::optional<std::string> ReadLine(std::size_t max_chars) override;

  // Puts back the settings that a read in progress replaced; does nothing
  // when no read is in progress.
  void Restore();

 private:
  std::optional<unsigned char> NextKey();
  void Echo(std::string_view bytes);
  bool Interrupted() const { return interrupted_ && interrupted_(); }

  int fd_;
  int echo_fd_;
  std::function<bool()> interrupted_;
  std::function<void(int)> record_signal_;
  std::optional<termios> saved_;
  // Keys read from the terminal but not yet handled: the rest of a pasted
  // burst belongs to the next line.
  std::string keys_;
  std::size_t key_pos_{0};
};

}  // namespace qx::platform
