// Runs the built program as a user would: in a directory of the test's,
// with given arguments and standard input, capturing standard output and
// standard error and the exit status; or live, answering each question when
// the program waits for it, on pipes or on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::testing {

// A whole file's bytes ("" when it cannot be read).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "qx71-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where a stand-in program of a test can be run: beside the program under
// test, as the temporary directory may be mounted without that right; the
// temporary directory when the build may not be written.
inline std::filesystem::path RunnablePlace() {
  const std::filesystem::path build = std::filesystem::path(QX71_BINARY).parent_path();
  if (access(build.c_str(), W_OK | X_OK) == 0) return build;
  return std::filesystem::temp_directory_path();
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `in_child` runs in the child just before the program starts (limits,
// signal dispositions, environment).
inline Result RunProgram(const std::filesystem::path& dir, const std::string& input,
                         const std::vector<std::string>& args,
                         const std::function<void()>& in_child = {},
                         const std::string& binary = QX71_BINARY) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (in_child) in_child();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed the input and drain both outputs together, so that neither side
  // blocks on a full pipe.
  signal(SIGPIPE, SIG_IGN);
  Result result;
  std::size_t fed = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  int open_outputs = 2;
  while (open_outputs > 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(fds, in[1] >= 0 ? 3 : 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(in[1], input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}


// Where a running program stands with its standard input: whether it sleeps
// in a read of it, and how many reads (of any file) it has completed.
struct InputState {
  bool waiting = false;
  unsigned long long reads = 0;
};

inline InputState InputStateOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  InputState state;
  // The count first: a read seen sleeping afterwards began after it.
  std::ifstream io(proc + "/io");
  for (std::string key; io >> key;) {
    if (key == "syscr:") {
      io >> state.reads;
      break;
    }
  }
  // "0 0x0 ..." (the number of read, then descriptor 0) while the program
  // sleeps in that call; "running" while it runs.
  std::ifstream call(proc + "/syscall");
  long number = -1;
  std::string fd;
  if (call >> number >> fd) state.waiting = number == SYS_read && fd == "0x0";
  return state;
}

struct LiveOptions {
  std::vector<std::string> args;
  // Runs in the child just before the program starts.
  std::function<void()> in_child;
  // Standard input, output and error on one pseudo-terminal, else on pipes.
  bool terminal = false;
  // The terminal's settings when the program starts (else its defaults).
  std::optional<termios> settings;
};

// The program running in `dir`, driven as a person would drive it: wait
// until it waits for input, read what it has written by then, type.
class LiveProgram {
 public:
  LiveProgram(const std::filesystem::path& dir, const LiveOptions& options,
              const std::string& binary = QX71_BINARY) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int terminal = -1;
    if (options.terminal) {
      if (openpty(&keys_, &terminal, nullptr, nullptr, nullptr) != 0) std::abort();
      if (options.settings) tcsetattr(terminal, TCSANOW, &*options.settings);
      tcgetattr(terminal, &initial_);
      fcntl(keys_, F_SETFD, FD_CLOEXEC);
      fcntl(terminal, F_SETFD, FD_CLOEXEC);
      screen_ = keys_;
      mark_ = terminal;
    } else {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
          pipe2(err, O_CLOEXEC) != 0) {
        std::abort();
      }
      keys_ = in[1];
      screen_ = out[0];
      mark_ = out[1];
      errors_ = err[0];
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (options.terminal) {
        setsid();
        ioctl(terminal, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) dup2(terminal, fd);
      } else {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
      }
      if (chdir(dir.c_str()) != 0) _exit(126);
      if (options.in_child) options.in_child();
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    if (!options.terminal) {
      close(in[0]);
      close(err[1]);
    }
    signal(SIGPIPE, SIG_IGN);
  }

  ~LiveProgram() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {keys_, screen_ == keys_ ? -1 : screen_, mark_, errors_}) {
      if (fd >= 0) close(fd);
    }
  }
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the program waits for input once more after the last keys
  // typed; false when it ends instead (or takes far too long).
  bool AwaitInput() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      Drain(1);
      if (Ended()) break;
      const InputState state = InputStateOf(pid_);
      if (state.waiting && (!typed_ || state.reads > reads_when_typed_)) {
        Mark();
        return true;
      }
    }
    Mark();
    return false;
  }

  void Type(std::string_view keys) {
    reads_when_typed_ = InputStateOf(pid_).reads;
    typed_ = true;
    while (!keys.empty()) {
      const ssize_t n = write(keys_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Closes the program's input: the end of a pipe, the hang-up of a terminal.
  void CloseInput() {
    if (screen_ == keys_) screen_ = -1;
    close(keys_);
    keys_ = -1;
  }

  // Closes the reading end of the program's output, as a reader that has
  // had enough does (pipes only).
  void CloseOutput() {
    close(screen_);
    screen_ = -1;
  }

  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int Finish() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Ended() && std::chrono::steady_clock::now() < give_up) Drain(1);
    if (!Ended()) kill(pid_, SIGKILL);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    reaped_ = true;
    signaled_ = WIFSIGNALED(wstatus);
    Mark();
    if (errors_ >= 0) {
      char buf[4096];
      for (ssize_t n; (n = read(errors_, buf, sizeof buf)) > 0;) {
        errors_text_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  // What the program has written (on a terminal: with the echo) since the
  // last call.
  std::string TakeOutput() { return std::exchange(output_, {}); }
  // Its standard error, after Finish (pipes only).
  const std::string& Errors() const { return errors_text_; }
  // Whether a signal ended it rather than its own exit, after Finish.
  bool Signaled() const { return signaled_; }

  // The terminal's settings as the program found them, and as they are.
  const termios& InitialSettings() const { return initial_; }
  termios Settings() const {
    termios now{};
    tcgetattr(mark_, &now);
    return now;
  }

 private:
  bool Ended() const {
    if (reaped_) return true;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Reads what is there, waiting at most `ms` for something to arrive.
  void Drain(int ms) {
    pollfd fds[2] = {{screen_, POLLIN, 0}, {errors_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? output_ : errors_text_).append(buf, static_cast<std::size_t>(n));
    }
  }

  // Everything the program wrote before now: a marker written behind it
  // shows where it ends.
  void Mark() {
    static constexpr std::string_view kMarker{"\x01<end of output>\x01"};
    if (screen_ < 0 || write(mark_, kMarker.data(), kMarker.size()) != ssize_t{kMarker.size()}) {
      return;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_.find(kMarker) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      Drain(10);
    }
    if (const std::size_t at = output_.find(kMarker); at != std::string::npos) {
      output_.erase(at, kMarker.size());
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool signaled_ = false;
  int keys_ = -1;    // where typing goes
  int screen_ = -1;  // where the program's output arrives
  int mark_ = -1;    // a second way into the program's output
  int errors_ = -1;
  termios initial_{};
  bool typed_ = false;
  unsigned long long reads_when_typed_ = 0;
  std::string output_;
  std::string errors_text_;
};

}  // namespace qx::testing
