#include "cli/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli/errors.h"

namespace qxem::cli {

namespace {

constexpr std::size_t kBufferSize = 1 << 18;
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary file of the output being written, for the interrupt
// handler to remove: a fixed buffer, since the handler may not allocate.
char g_temp_path[4096];
std::atomic<bool> g_temp_live{false};

extern "C" void RemoveTempAndDie(int sig) {
  if (g_temp_live.load()) ::unlink(g_temp_path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void WatchTemp(const std::string& path) {
  if (path.size() >= sizeof g_temp_path) return;
  std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
  g_temp_live.store(true);
  for (int sig : kInterrupts) {
    struct sigaction sa {};
    sa.sa_handler = RemoveTempAndDie;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  }
}

void UnwatchTemp() { g_temp_live.store(false); }

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void IgnoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::OutputFile(const std::string& path) {
  buffer_.reserve(kBufferSize);
  if (path.empty() || path == "-") {
    fd_ = STDOUT_FILENO;
    name_ = "<stdout>";
    return;
  }
  name_ = path_ = path;
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) ThrowIoError(path, EISDIR);
  std::string temp = DirectoryOf(path) + "/." + base + ".XXXXXX";
  // An interrupt between making the file and watching it would leave it.
  sigset_t interrupts, old;
  sigemptyset(&interrupts);
  for (int sig : kInterrupts) sigaddset(&interrupts, sig);
  pthread_sigmask(SIG_BLOCK, &interrupts, &old);
  fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
  const int err = errno;
  if (fd_ >= 0) {
    temp_ = temp;
    WatchTemp(temp_);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd_ < 0) ThrowIoError(path, err);
  // mkstemp makes the file private; give it the mode a new file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  if (!committed_) Abandon();
}

void OutputFile::Abandon() {
  if (is_stdout()) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  UnwatchTemp();
}

void OutputFile::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIoError(name_, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::Write(std::string_view data) {
  if (buffer_.size() + data.size() > kBufferSize) {
    Flush();
    if (data.size() >= kBufferSize) {
      WriteAll(data.data(), data.size());
      return;
    }
  }
  buffer_.append(data);
}

void OutputFile::Flush() {
  if (buffer_.empty()) return;
  WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void OutputFile::Commit() {
  Flush();
  if (is_stdout()) {
    committed_ = true;
    return;
  }
  if (::fsync(fd_) != 0) ThrowIoError(name_, errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) ThrowIoError(name_, errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) ThrowIoError(name_, errno);
  committed_ = true;
  UnwatchTemp();
  // The rename itself lasts once the folder is synced; a folder that cannot
  // be opened for that still holds the file.
  const int dir = ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace qxem::cli
