// An in-memory host for tests: the bytes typed are scripted, every output
// stream, device and file is captured, and the exit becomes an ExitEvent
// exception that the test catches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace qx::platform {

struct ExitEvent {
  int status;
};

class FakeHost final : public Host {
 public:
  // `typed` is the standard input as a byte stream: lines end at 10;
  // 13 and 26 pass through as typed. `command_line` is the argument text as
  // CommandLineText() returns it (a leading blank when not empty).
  explicit FakeHost(std::string typed = "", std::string command_line = "");
  ~FakeHost() override;

  LineInput& Console() override;
  void WriteStdout(std::string_view bytes) override;
  void FlushStdout() override {}
  StdoutState StdoutFate() const override { return stdout_fate_; }
  std::unique_ptr<ByteSink> OpenPrinter() override;
  std::unique_ptr<ByteSink> OpenSerial() override;
  std::unique_ptr<DiskFile> CreateDiskFile(const std::string& name) override;
  std::string CommandLineText() override { return command_line_; }
  [[noreturn]] void Exit(int status) override;

  const std::string& Stdout() const { return stdout_; }
  const std::string& Printer() const { return printer_; }
  const std::string& Serial() const { return serial_; }
  // Files as they stand on the fake disk (closed or not).
  const std::map<std::string, std::string>& Files() const { return files_; }
  // Number of printer and serial jobs ended so far.
  int PrinterJobsClosed() const { return printer_closed_; }
  int SerialJobsClosed() const { return serial_closed_; }

  // Fault injection: names that cannot be created; a byte budget after
  // which writes to disk fail; whether Close fails.
  void RefuseCreate(const std::string& name) { refused_.push_back(name); }
  void SetDiskSpace(std::uint64_t bytes) { disk_space_ = bytes; }
  void FailClose(bool fail) { fail_close_ = fail; }
  // Standard output takes `bytes` more and then no more, lost as `how` says.
  void LoseStdoutAfter(std::size_t bytes, StdoutState how) {
    stdout_room_ = bytes;
    stdout_loss_ = how;
  }

 private:
  class Input;
  class Sink;
  class File;
  friend class Sink;
  friend class File;

  std::unique_ptr<Input> input_;
  std::string command_line_;
  std::string stdout_;
  std::string printer_;
  std::string serial_;
  int printer_closed_ = 0;
  int serial_closed_ = 0;
  std::map<std::string, std::string> files_;
  std::vector<std::string> refused_;
  std::optional<std::uint64_t> disk_space_;
  bool fail_close_ = false;
  std::optional<std::size_t> stdout_room_;
  StdoutState stdout_loss_ = StdoutState::kIntact;
  StdoutState stdout_fate_ = StdoutState::kIntact;
};

// Runs `body` (normally a program unit) on a fresh run bound to `host`;
// returns the exit status, or nullopt when `body` returned normally.
std::optional<int> RunOnFake(FakeHost& host, const std::function<void()>& body);

}  // namespace qx::platform
