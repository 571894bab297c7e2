#include "platform/linux_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "platform/pipe_input.h"
#include "platform/terminal_input.h"

extern char** environ;

namespace qx::platform {
namespace {

// The terminating signal not yet taken. A signal handler can reach nothing
// but process-wide state, so this is the host's one global.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void RecordSignal(int number) { g_signal.store(number); }
bool SignalPending() { return g_signal.load() != 0; }

// Standard output goes out in blocks of this size, and whenever a console
// read or the end of the run needs it.
constexpr std::size_t kStdoutBlock{4096};

struct Written {
  std::size_t count;
  int error;  // 0 when every byte was written
};

// Writes all of `bytes` unless an error stops it. A wait cut short by a
// terminating signal gives up: the run is ending.
Written WriteAll(int fd, std::string_view bytes) {
  std::size_t count = 0;
  while (count < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + count, bytes.size() - count);
    if (n > 0) {
      count += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return {count, EIO};
    } else if (errno != EINTR || SignalPending()) {
      return {count, errno};
    }
  }
  return {count, 0};
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

using Warner = std::function<void(const std::string&)>;

// A printer or serial-line job. After the first failed write the device is
// reported once and the rest of its bytes are discarded.
class DeviceSink final : public ByteSink {
 public:
  // fd < 0: the device could not be reached and every byte is discarded.
  // `spooler`: the process to wait for when the job ends, or 0.
  DeviceSink(int fd, pid_t spooler, std::string what, Warner warn,
             std::optional<termios> restore = std::nullopt)
      : fd_{fd},
        spooler_{spooler},
        what_{std::move(what)},
        warn_{std::move(warn)},
        restore_{restore} {}

  ~DeviceSink() override {
    // Closing the pipe ends the spooler's input; the job is complete when
    // the spooler has gone.
    End();
    if (spooler_ > 0) {
      int status = 0;
      while (::waitpid(spooler_, &status, 0) < 0 && errno == EINTR && !SignalPending()) {
      }
    }
  }
  DeviceSink(const DeviceSink&) = delete;
  DeviceSink& operator=(const DeviceSink&) = delete;

  void Write(std::string_view bytes) override {
    if (fd_ < 0) return;
    if (const int error = WriteAll(fd_, bytes).error; error != 0) {
      if (error != EINTR) warn_(what_ + " stopped taking output: " + std::strerror(error));
      End();
    }
  }

 private:
  void End() {
    if (fd_ >= 0 && restore_) ::tcsetattr(fd_, TCSADRAIN, &*restore_);
    CloseFd(fd_);
  }

  int fd_;
  pid_t spooler_;
  std::string what_;
  Warner warn_;
  std::optional<termios> restore_;
};

class LinuxDiskFile final : public DiskFile {
 public:
  explicit LinuxDiskFile(int fd) : fd_{fd} {}
  ~LinuxDiskFile() override { CloseFd(fd_); }
  LinuxDiskFile(const LinuxDiskFile&) = delete;
  LinuxDiskFile& operator=(const LinuxDiskFile&) = delete;

  // What reached the file before a failure (a full disk, the file-size
  // limit) stays in it.
  std::size_t Write(std::string_view bytes) override {
    return fd_ >= 0 ? WriteAll(fd_, bytes).count : 0;
  }

  bool Close(std::uint64_t length) override {
    if (fd_ < 0) return false;
    const bool fits = length <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    const bool cut = fits && ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    return cut && closed;
  }

 private:
  int fd_;
};

std::string JoinArguments(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text += ' ';
    text += argv[i];
  }
  return text;
}

}  // namespace

// Whatever the program wrote reaches the screen before it waits for keys.
class LinuxHost::FlushingConsole final : public LineInput {
 public:
  FlushingConsole(LinuxHost& host, std::unique_ptr<LineInput> source)
      : host_{host}, source_{std::move(source)} {}

  std::optional<std::string> ReadLine(std::size_t max_chars) override {
    host_.FlushStdout();
    return source_->ReadLine(max_chars);
  }

 private:
  LinuxHost& host_;
  std::unique_ptr<LineInput> source_;
};

LinuxHost::LinuxHost(int argc, const char* const* argv, LinuxHostOptions options)
    : options_{std::move(options)}, command_line_{JoinArguments(argc, argv)} {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    const bool ignored = kSignals[i] == SIGPIPE || kSignals[i] == SIGXFSZ;
    action.sa_handler = ignored ? SIG_IGN : RecordSignal;
    // No SA_RESTART: a signal must cut a waiting read short.
    action.sa_flags = 0;
    ::sigaction(kSignals[i], &action, &saved_actions_[i]);
  }

  std::unique_ptr<LineInput> source;
  if (::isatty(options_.input_fd)) {
    auto terminal = std::make_unique<TerminalInput>(options_.input_fd, options_.output_fd,
                                                    SignalPending, RecordSignal);
    terminal_ = terminal.get();
    source = std::move(terminal);
  } else {
    source = std::make_unique<PipeInput>(options_.input_fd, SignalPending);
  }
  console_ = std::make_unique<FlushingConsole>(*this, std::move(source));
}

LinuxHost::~LinuxHost() {
  FlushStdout();
  if (terminal_) terminal_->Restore();
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &saved_actions_[i], nullptr);
  }
}

LineInput& LinuxHost::Console() { return *console_; }

void LinuxHost::WriteStdout(std::string_view bytes) {
  if (stdout_state_ != StdoutState::kIntact) return;
  stdout_buffer_.append(bytes);
  if (stdout_buffer_.size() >= kStdoutBlock) FlushStdout();
}

void LinuxHost::FlushStdout() {
  if (stdout_state_ != StdoutState::kIntact) return;
  const int error = WriteAll(options_.output_fd, stdout_buffer_).error;
  stdout_buffer_.clear();
  // A write cut short by a terminating signal loses nothing that matters:
  // the run is ending for that signal.
  if (error == 0 || error == EINTR) return;
  // A reader that has gone (the end of `| head`) is told by the status
  // alone; any other loss is said, as nothing else would show it.
  if (error == EPIPE) {
    stdout_state_ = StdoutState::kReaderGone;
  } else {
    stdout_state_ = StdoutState::kFailed;
    WriteAll(options_.error_fd,
             "qx71: standard output: " + std::string(std::strerror(error)) + "\n");
  }
}

void LinuxHost::Warn(const std::string& message) {
  FlushStdout();
  WriteAll(options_.error_fd, "qx71: " + message + "\n");
}

std::unique_ptr<ByteSink> LinuxHost::OpenPrinter() {
  const std::string& command = options_.printer_command;
  const std::string what = "the print spooler " + command;
  Warner warn = [this](const std::string& message) { Warn(message); };
  // What the console shows stays ahead of anything the spooler says.
  FlushStdout();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int error = errno;
    Warn("cannot start " + what + ": " + std::strerror(error));
    return std::make_unique<DeviceSink>(-1, 0, what, warn);
  }

  // The spooler's own messages must not mix with the console's bytes: they
  // go to standard error. It starts with the signal handling a process
  // normally has.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options_.error_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options_.error_fd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int number : kSignals) sigaddset(&defaults, number);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = command;
  char* const spawn_argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int error =
      ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, spawn_argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (error != 0) {
    ::close(fds[1]);
    Warn("cannot start " + what + ": " + std::strerror(error));
    return std::make_unique<DeviceSink>(-1, 0, what, warn);
  }
  return std::make_unique<DeviceSink>(fds[1], pid, what, warn);
}

std::unique_ptr<ByteSink> LinuxHost::OpenSerial() {
  const std::string what = "the serial line " + options_.serial_device;
  Warner warn = [this](const std::string& message) { Warn(message); };
  // Opening without waiting for the carrier; the writes then block as usual.
  const int fd =
      ::open(options_.serial_device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    Warn("cannot open " + what + ": " + std::strerror(error));
    return std::make_unique<DeviceSink>(-1, 0, what, warn);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The program ends its lines with 13 10 itself: the line must not add a
  // carriage return to the line feed. Its own settings come back at the end.
  std::optional<termios> restore;
  if (termios settings{}; ::tcgetattr(fd, &settings) == 0) {
    restore = settings;
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(fd, TCSANOW, &settings);
  }
  return std::make_unique<DeviceSink>(fd, 0, what, warn, restore);
}

std::unique_ptr<DiskFile> LinuxHost::CreateDiskFile(const std::string& name) {
  if (name.find('\0') != std::string::npos) return nullptr;
  // Without waiting: a named pipe in the way must not hold the run up.
  // Only an ordinary file will do; a symbolic link is not followed.
  constexpr int kFlags{O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                       O_NONBLOCK};
  const int fd = ::open(name.c_str(), kFlags, 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<LinuxDiskFile>(fd);
}

int LinuxHost::TakeSignal() { return g_signal.exchange(0); }

void LinuxHost::Exit(int status) {
  FlushStdout();
  if (terminal_) terminal_->Restore();
  std::_Exit(status);
}

}  // namespace qx::platform
