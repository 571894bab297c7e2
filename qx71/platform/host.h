// The host behind the runtime: console line input, standard output, the
// printer and the serial line, disk files, the command line and the exit.
// The runtime reaches the machine only through this interface; the Linux
// host implements it for the program, the fake host for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qx::platform {

// Where console answers come from. A line is the characters the user
// ended with Enter (or the bytes up to a line feed when the input is not
// a terminal), at most max_chars of them, without the line feed. A typed
// Ctrl-Z arrives as the byte 26 and a carriage return as 13; the runtime
// decides what they mean. nullopt: no line can be had any more.
class LineInput {
 public:
  virtual ~LineInput() = default;
  virtual std::optional<std::string> ReadLine(std::size_t max_chars) = 0;
};

// A character device (printer or serial line): bytes out, no error status.
// Destroying the sink ends the job (the printer's job is complete then).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// A disk file created empty. Write appends bytes and returns how many of
// them reached the file (all of them unless the disk is full or the file
// too large); Close makes the file exactly `length` bytes long, closes it
// and reports whether that worked.
class DiskFile {
 public:
  virtual ~DiskFile() = default;
  virtual std::size_t Write(std::string_view bytes) = 0;
  virtual bool Close(std::uint64_t length) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual LineInput& Console() = 0;

  // Standard output: the console screen and the failure report. After a
  // write to it has failed, nothing more is written to it.
  virtual void WriteStdout(std::string_view bytes) = 0;
  virtual void FlushStdout() = 0;
  // How standard output has fared so far; once it is not kIntact the run
  // must end, and after kFailed not as a success.
  enum class StdoutState { kIntact, kReaderGone, kFailed };
  virtual StdoutState StdoutFate() const { return StdoutState::kIntact; }

  virtual std::unique_ptr<ByteSink> OpenPrinter() = 0;
  virtual std::unique_ptr<ByteSink> OpenSerial() = 0;

  // Creates (or empties) a file of this name in the current directory.
  // nullptr when it cannot be created.
  virtual std::unique_ptr<DiskFile> CreateDiskFile(const std::string& name) = 0;

  // The program's arguments joined by single blanks, preceded by the blank
  // that separates them from the program's name ("" without arguments).
  virtual std::string CommandLineText() = 0;

  // The number of a terminating signal (interrupt, hang-up, termination)
  // that arrived since the last call, or 0. ReadLine returns nullopt when
  // such a signal cuts a read short; the runtime then ends the run.
  virtual int TakeSignal() { return 0; }

  // Ends the process (the fake turns it into an event a test can see).
  [[noreturn]] virtual void Exit(int status) = 0;
};

}  // namespace qx::platform
