#include "cli/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "cli/errors.h"

namespace qxem::cli {

namespace {

constexpr std::size_t kBufferSize = 1 << 18;
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kMaxLinks = 40;  // as the kernel's own limit for a path
constexpr std::string_view kTempLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The named temporary of the output being written, for the interrupt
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

// Interrupts held back while a name is made and not yet watched or gone.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int sig : kInterrupts) sigaddset(&interrupts, sig);
    pthread_sigmask(SIG_BLOCK, &interrupts, &old_);
  }
  ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t old_;
};

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TempPrefix(const std::string& target) {
  const std::string dir = DirectoryOf(target);
  return (dir == "/" ? "" : dir) + "/." + BaseOf(target) + ".";
}

// A hidden name beside the target that nothing holds yet is found by
// trying: six random letters, as mkstemp makes.
std::string RandomTempName(const std::string& target) {
  static std::mt19937_64 random{std::random_device{}()};
  std::string name = TempPrefix(target);
  for (int i = 0; i < 6; ++i) name.push_back(kTempLetters[random() % kTempLetters.size()]);
  return name;
}

bool IsTempName(std::string_view entry, std::string_view base) {
  if (entry.size() != base.size() + 8 || entry[0] != '.' || entry.substr(1, base.size()) != base ||
      entry[base.size() + 1] != '.') {
    return false;
  }
  for (char c : entry.substr(base.size() + 2)) {
    if (kTempLetters.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Follows symbolic links to the file they name. `exists` says whether
// there is something there (st is then its lstat).
std::string FollowLinks(const std::string& name, struct stat& st, bool& exists) {
  std::string path = name;
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) ThrowIoError(name, errno);
      exists = false;
      return path;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return path;
    }
    if (hops == kMaxLinks) ThrowIoError(name, ELOOP);
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) ThrowIoError(name, errno);
    link.resize(static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : DirectoryOf(path) + "/" + link;
  }
}

// linkat of an open unnamed file: by its descriptor where the process may
// (CAP_DAC_READ_SEARCH), else through /proc.
int LinkDescriptor(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return -1;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

void SyncDirectory(const std::string& path) {
  // The new name lasts once the folder is synced; a folder that cannot be
  // opened for that still holds the file.
  const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void PrepareStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A closed descriptor is given /dev/null opened the other way round:
  // using it still fails with EBADF, as on the closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

int RemoveStaleTemporaries(const std::string& target) {
  const std::string dir = DirectoryOf(target);
  const std::string base = BaseOf(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name, base)) continue;
    const std::string path = (dir == "/" ? "" : dir) + "/" + e->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // A running writer holds a lock on its temporary; the lock went with
    // a killed one. The age covers a writer between making and locking.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        held.st_mtime + 1 < now && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

void AddOutputOptions(CLI::App* sub, std::string& path, OutputOptions& options) {
  sub->add_option("-o,--output", path,
                  "Write to FILE instead of standard output, atomically: no file at all after a failure "
                  "(or the one that was there, untouched, its mode kept); a device, FIFO or socket is "
                  "written in place")
      ->type_name("FILE");
  sub->add_flag("--remove-stale-temporaries", options.remove_stale,
                "Before writing -o FILE, remove the hidden .FILE.XXXXXX temporaries that killed runs left "
                "beside it (only on file systems without unnamed temporary files; none that a running "
                "qxem holds)");
}

OutputFile::OutputFile(const std::string& path, const OutputOptions& options) {
  buffer_.reserve(kBufferSize);
  if (path.empty() || path == "-") {
    fd_ = STDOUT_FILENO;
    name_ = "<stdout>";
    return;
  }
  name_ = path;
  if (path.back() == '/') ThrowIoError(path, EISDIR);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) ThrowIoError(path, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // Opened through the name as given: /dev/stdout and its kind are
      // links the kernel resolves, not text to follow.
      OpenInPlace(path, st.st_mode & S_IFMT);
      return;
    }
    replacing_ = true;
    struct stat link {};
    target_ = path;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char* real = ::realpath(path.c_str(), nullptr);
      if (real == nullptr) ThrowIoError(path, errno);
      target_ = real;
      std::free(real);
    }
  } else if (errno == ENOENT) {
    // Nothing there, or a dangling link: the file is made where it points.
    bool exists = false;
    target_ = FollowLinks(path, st, exists);
    if (exists) ThrowIoError(path, ENOENT);
  } else {
    ThrowIoError(path, errno);
  }
  if (options.remove_stale) RemoveStaleTemporaries(target_);
  OpenReplacement(options);
  if (replacing_) {
    // The owner first: a change of owner clears the set-id bits.
    if (::geteuid() == 0) (void)!::fchown(fd_, st.st_uid, st.st_gid);
    ::fchmod(fd_, st.st_mode & 07777);
  }
  ::flock(fd_, LOCK_EX | LOCK_NB);
}

void OutputFile::OpenInPlace(const std::string& path, mode_t type) {
  kind_ = Kind::kInPlace;
  if (type == S_IFSOCK) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) ThrowIoError(name_, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) ThrowIoError(name_, errno);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      ThrowIoError(name_, err);
    }
    return;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) ThrowIoError(name_, errno);
}

void OutputFile::OpenReplacement(const OutputOptions& options) {
  const std::string dir = DirectoryOf(target_);
  if (options.unnamed) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      kind_ = Kind::kUnnamed;
      return;
    }
    // Only a file system without unnamed files falls back.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      if (errno == ENOENT && target_ != name_) {
        throw IoError(name_ + ": a symbolic link to " + target_ +
                      ", which cannot be made: " + std::strerror(errno));
      }
      ThrowIoError(name_, errno);
    }
  }
  kind_ = Kind::kNamed;
  std::string temp = TempPrefix(target_) + "XXXXXX";
  int err = 0;
  {
    // An interrupt between making the file and watching it would leave it.
    InterruptsHeld held;
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    err = errno;
    if (fd_ >= 0) {
      temp_ = temp;
      WatchTemp(temp_);
    }
  }
  if (fd_ < 0) {
    if (err == ENOENT && target_ != name_) {
      throw IoError(name_ + ": a symbolic link to " + target_ + ", which cannot be made: " + std::strerror(err));
    }
    ThrowIoError(name_, err);
  }
  // mkstemp makes the file private; give it the mode a new file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  if (!committed_) Abandon();
}

void OutputFile::Abandon() {
  if (kind_ == Kind::kStdout) return;
  // An unnamed file vanishes with its descriptor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (kind_ == Kind::kNamed) {
    ::unlink(temp_.c_str());
    UnwatchTemp();
  }
}

void OutputFile::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    // A block at a time, so that a file built whole in memory goes out as
    // a row-by-row output does.
    const ssize_t n = ::write(fd_, data, std::min(size, kBufferSize));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) throw ReaderGone();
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

void OutputFile::LinkIntoPlace() {
  // A new name gets the file at once; it is complete, so a reader never
  // sees part of it.
  if (!replacing_) {
    if (LinkDescriptor(fd_, target_) == 0) return;
    if (errno != EEXIST) ThrowIoError(name_, errno);
  }
  // Over an existing file: a hidden name first, then renamed over it.
  // Between the two, interrupts wait; only a kill there leaves the hidden
  // name, which --remove-stale-temporaries finds.
  InterruptsHeld held;
  for (int attempt = 0;; ++attempt) {
    const std::string temp = RandomTempName(target_);
    if (LinkDescriptor(fd_, temp) != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      ThrowIoError(name_, errno);
    }
    if (::rename(temp.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      ThrowIoError(name_, err);
    }
    return;
  }
}

void OutputFile::Commit() {
  Flush();
  if (kind_ == Kind::kStdout) {
    committed_ = true;
    return;
  }
  if (kind_ == Kind::kInPlace) {
    const int fd = fd_;
    fd_ = -1;
    committed_ = true;
    if (::close(fd) != 0 && errno != EINTR) ThrowIoError(name_, errno);
    return;
  }
  if (::fsync(fd_) != 0) ThrowIoError(name_, errno);
  if (kind_ == Kind::kUnnamed) {
    LinkIntoPlace();
  } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    ThrowIoError(name_, errno);
  }
  committed_ = true;
  UnwatchTemp();
  // The data is synced: a close that fails now loses nothing. The
  // descriptor (and its lock) is held up to here so that a stale-temporary
  // sweep never takes a name that is about to be renamed.
  ::close(fd_);
  fd_ = -1;
  SyncDirectory(target_);
}

}  // namespace qxem::cli
