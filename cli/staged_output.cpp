#include "cli/staged_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "cli/errors.h"

namespace qxem::cli {

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What an interrupt must remove, in fixed buffers, since the handler may
// not allocate: the staged file, the companions a GeoPackage's database
// keeps beside it while it writes, and the private folder.
constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};
char g_staged[4][4096];
char g_folder[4096];
std::atomic<bool> g_live{false};

extern "C" void RemoveStagedAndDie(int sig) {
  if (g_live.load()) {
    for (const char* path : g_staged) ::unlink(path);
    ::rmdir(g_folder);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

bool Watch(const std::string& folder, const std::string& staged) {
  if (folder.size() >= sizeof g_folder || staged.size() + 10 >= sizeof g_staged[0]) return false;
  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string path = staged + kCompanions[k];
    std::memcpy(g_staged[k], path.c_str(), path.size() + 1);
  }
  g_live.store(true);
  for (int sig : kInterrupts) {
    struct sigaction sa {};
    sa.sa_handler = RemoveStagedAndDie;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  }
  return true;
}

}  // namespace

StagedOutput::StagedOutput(const std::string& path) : target_(path) {
  if (path.empty() || path == "-") throw UsageError("-o: this output needs a file name, not standard output");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw UsageError(path + ": exists and is not a regular file");
  }
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) ThrowIoError(path, EISDIR);
  std::string folder = dir + "/." + base + ".XXXXXX";
  // An interrupt between making the folder and watching it would leave it.
  sigset_t interrupts, old;
  sigemptyset(&interrupts);
  for (int sig : kInterrupts) sigaddset(&interrupts, sig);
  pthread_sigmask(SIG_BLOCK, &interrupts, &old);
  const bool made = ::mkdtemp(folder.data()) != nullptr;
  const int err = errno;
  if (made) {
    folder_ = folder;
    // The library sees the output's own name, so that its driver's checks
    // of the extension hold.
    staged_ = folder_ + "/" + base;
    Watch(folder_, staged_);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!made) ThrowIoError(path, err);
}

StagedOutput::~StagedOutput() {
  g_live.store(false);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void StagedOutput::Commit() {
  const int fd = ::open(staged_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowIoError(target_, errno);
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) ThrowIoError(target_, err);
  if (::rename(staged_.c_str(), target_.c_str()) != 0) ThrowIoError(target_, errno);
  committed_ = true;
}

}  // namespace qxem::cli
