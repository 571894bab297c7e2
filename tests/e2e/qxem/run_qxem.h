// Runs the built qxem as a user would: arguments, standard input, and the
// outputs and exit status it leaves; optionally with a file-size limit or
// with standard output on /dev/full, on a pipe nobody reads, or closed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qxem::e2e {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

enum class Stdout { kCaptured, kDevFull, kClosedPipe, kClosed };

struct RunSetup {
  std::string input;
  std::string cwd;
  Stdout stdout_to = Stdout::kCaptured;
  long long file_size_limit = -1;  // bytes; -1 none
  std::string binary;               // empty: the built qxem
};

inline RunSetup Input(std::string text) {
  RunSetup s;
  s.input = std::move(text);
  return s;
}

inline RunSetup InDir(std::string cwd, Stdout to, long long file_size_limit = -1) {
  RunSetup s;
  s.cwd = std::move(cwd);
  s.stdout_to = to;
  s.file_size_limit = file_size_limit;
  return s;
}

inline Outcome RunQxem(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  if (setup.stdout_to == Stdout::kClosedPipe) {
    ::close(out[0]);  // before the child exists: its first write meets no reader
    out[0] = -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (setup.file_size_limit >= 0) {
      const rlimit lim{static_cast<rlim_t>(setup.file_size_limit), static_cast<rlim_t>(setup.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      std::signal(SIGXFSZ, SIG_IGN);
    }
    if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) ::_exit(125);
    ::dup2(in[0], 0);
    if (setup.stdout_to == Stdout::kDevFull) {
      const int full = ::open("/dev/full", O_WRONLY);
      ::dup2(full, 1);
    } else if (setup.stdout_to == Stdout::kClosed) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd > 2) ::close(fd);
    }
    std::vector<char*> argv;
    std::string binary = setup.binary.empty() ? std::string(QXEM_BINARY) : setup.binary;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome run;
  std::size_t written = 0;
  int to_child = in[1];
  if (setup.input.empty()) {
    ::close(to_child);
    to_child = -1;
  } else {
    ::fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  // A child that stops reading must not block the test: SIGPIPE ignored.
  std::signal(SIGPIPE, SIG_IGN);
  int from_out = out[0];
  int from_err = err[0];
  while (to_child >= 0 || from_out >= 0 || from_err >= 0) {
    pollfd fds[3];
    int n = 0;
    if (to_child >= 0) fds[n++] = pollfd{to_child, POLLOUT, 0};
    if (from_out >= 0) fds[n++] = pollfd{from_out, POLLIN, 0};
    if (from_err >= 0) fds[n++] = pollfd{from_err, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == to_child) {
        const ssize_t w = ::write(to_child, setup.input.data() + written, setup.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == setup.input.size()) {
          ::close(to_child);
          to_child = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == from_out ? run.out : run.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == from_out ? from_out : from_err) = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A fresh folder for one test's files, removed with them at the end.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/qxem_e2e_XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path_ = dir;
  }
  ~TempDir() {
    for (const std::string& name : Entries()) ::unlink(Path(name).c_str());
    ::rmdir(path_.c_str());
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    return names;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// qxem started with args and left running: its standard input a pipe
// whose write end is returned, its standard error /dev/null unless
// keep_stderr. The caller waits for it and closes the pipe.
struct Running {
  pid_t pid;
  int input;
};
inline Running StartQxem(const std::vector<std::string>& args, bool keep_stderr = false) {
  int in[2];
  if (::pipe(in) != 0) std::abort();
  // The arguments are made before the fork: the child only execs.
  std::vector<char*> argv = {const_cast<char*>(QXEM_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    if (!keep_stderr) ::dup2(::open("/dev/null", O_WRONLY), 2);
    ::execv(QXEM_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  return {pid, in[1]};
}

// Whether the process holds an unnamed file in the folder: its output,
// made and not yet linked.
inline bool HoldsUnnamedFileIn(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  bool held = false;
  if (DIR* d = ::opendir(fds.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[4096];
      const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(n));
      held = held || (link.rfind(folder + "/", 0) == 0 && link.find(" (deleted)") != std::string::npos);
    }
    ::closedir(d);
  }
  return held;
}

}  // namespace qxem::e2e
