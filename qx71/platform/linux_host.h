// The host on Linux: console lines from a pipe or through a terminal line
// editor, a buffered standard output, the printer through the print
// spooler, the serial line, disk files, and the terminating signals.
#pragma once

#include <array>
#include <csignal>
#include <memory>
#include <string>

#include "platform/host.h"

namespace qx::platform {

class TerminalInput;

struct LinuxHostOptions {
  // Started directly, without a shell; the printer's bytes are its
  // standard input, and what it prints itself goes to standard error.
  std::string printer_command{"lp"};
  std::string serial_device{"/dev/ttyS0"};
  // The descriptors that stand for standard input, output and error.
  int input_fd{0};
  int output_fd{1};
  int error_fd{2};
};

// The signal handlers record into process-wide state, so one host exists at
// a time. Sinks and disk files it hands out must not outlive it.
class LinuxHost final : public Host {
 public:
  // Ignores SIGPIPE (a write to a vanished reader fails instead) and SIGXFSZ
  // (a file-size limit fails a write instead), and records SIGINT, SIGTERM
  // and SIGHUP, cutting reads short.
  LinuxHost(int argc, const char* const* argv, LinuxHostOptions options = {});
  // Writes what is buffered, restores the terminal and the signal handling.
  ~LinuxHost() override;
  LinuxHost(const LinuxHost&) = delete;
  LinuxHost& operator=(const LinuxHost&) = delete;

  // The terminal line editor when the input is a terminal, else the bytes
  // of the stream line by line. Standard output is written before each read.
  LineInput& Console() override;

  // After the first failed write, one line on standard error tells why
  // (nothing when the reader has gone) and every later byte is discarded.
  void WriteStdout(std::string_view bytes) override;
  void FlushStdout() override;
  StdoutState StdoutFate() const override { return stdout_state_; }

  // When the device cannot be reached, one line on standard error tells why
  // and the bytes are discarded; the run goes on.
  std::unique_ptr<ByteSink> OpenPrinter() override;
  std::unique_ptr<ByteSink> OpenSerial() override;

  std::unique_ptr<DiskFile> CreateDiskFile(const std::string& name) override;
  std::string CommandLineText() override { return command_line_; }
  int TakeSignal() override;

  // Writes what is buffered and restores the terminal, then ends at once.
  [[noreturn]] void Exit(int status) override;

 private:
  class FlushingConsole;

  void Warn(const std::string& message);

  static constexpr std::array<int, 5> kSignals{SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP};

  LinuxHostOptions options_;
  std::string command_line_;
  std::string stdout_buffer_;
  StdoutState stdout_state_{StdoutState::kIntact};
  std::array<struct sigaction, kSignals.size()> saved_actions_{};
  std::unique_ptr<FlushingConsole> console_;
  TerminalInput* terminal_{nullptr};
};

}  // namespace qx::platform
