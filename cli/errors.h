// How a command fails: an exception carrying the one line to show and the
// exit status, caught once in main.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qxem::cli {

enum ExitStatus : int {
  kExitDone = 0,
  kExitIoFailure = 1,  // reading or writing failed: a full disk, a closed pipe
  kExitBadInput = 2,   // bad input or usage
  kExitReaderGone = 141,  // 128 + SIGPIPE: the reader of a pipe left, as coreutils end
};

class CommandError : public std::runtime_error {
 public:
  CommandError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A fault in the data, already located: "models.csv:17: res2: ...".
// Shown as it is, without the command's name, as compilers do.
class InputError : public CommandError {
 public:
  explicit InputError(const std::string& message) : CommandError(kExitBadInput, message) {}
};

// A bad option or combination of options.
class UsageError : public CommandError {
 public:
  explicit UsageError(const std::string& message) : CommandError(kExitBadInput, message) {}
};

// A failed system call on a file or stream: "out.csv: No space left on device".
class IoError : public CommandError {
 public:
  explicit IoError(const std::string& message) : CommandError(kExitIoFailure, message) {}
};

// The reader of our output has left (EPIPE): not a failure to report, so
// the command ends at once with kExitReaderGone and no message.
class ReaderGone : public CommandError {
 public:
  ReaderGone() : CommandError(kExitReaderGone, "") {}
};

// A computed number about to be written is NaN or infinite: the last guard
// of the writers, so that such a number never goes out as a reading. The
// commands catch these earlier, as the row's or the station's error.
class NotFiniteOutput : public CommandError {
 public:
  NotFiniteOutput()
      : CommandError(kExitBadInput,
                     "a computed number is not finite and was not written: the input lies beyond the range "
                     "the model is computed right in") {}
};

// "<what>: <strerror(err)>".
[[noreturn]] void ThrowIoError(const std::string& what, int err);

// A message made fit for one line of standard error: control characters
// escaped (\n, \r, \t, \xNN), each quoted cell cut to its first 40
// characters and "...", and the whole cut likewise to about 1000 bytes,
// so that a hostile cell cannot make many lines or megabytes of it.
std::string OneLine(std::string_view message);

// "file:line: message".
std::string Located(const std::string& file, std::size_t line, const std::string& message);

// What a subcommand's callback leaves for main beyond a thrown error: the
// exit status of a run that finished (2 when --keep-going met bad rows).
struct CommandResult {
  int status = kExitDone;
};

}  // namespace qxem::cli
