// Preloaded into qxem by the write-fault tests: makes the N-th write to a
// regular file fail, and can deny unnamed files (O_TMPFILE), as a file
// system without them does.
//   QXEM_FAIL_WRITE=N  fail the N-th write (1 is the first); 0 counts the
//                      writes and tells the count on standard error at exit
//   QXEM_FAIL_ERRNO=E  the error of that write (default ENOSPC)
//   QXEM_NO_TMPFILE=1  open(..., O_TMPFILE) fails with EOPNOTSUPP
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

long Setting(const char* name, long otherwise) {
  const char* text = std::getenv(name);
  return text == nullptr ? otherwise : std::strtol(text, nullptr, 10);
}

std::atomic<long> g_writes{0};

struct Report {
  ~Report() {
    if (Setting("QXEM_FAIL_WRITE", -1) == 0) {
      char line[64];
      const int n = std::snprintf(line, sizeof line, "write-fault-shim: %ld writes\n", g_writes.load());
      using Write = ssize_t (*)(int, const void*, size_t);
      static const auto next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
      (void)!next(2, line, static_cast<size_t>(n));
    }
  }
} g_report;

bool DeniedTmpfile(int flags) { return (flags & O_TMPFILE) == O_TMPFILE && Setting("QXEM_NO_TMPFILE", 0) == 1; }

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  struct stat st {};
  if (fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const long n = ++g_writes;
    if (n == Setting("QXEM_FAIL_WRITE", -1)) {
      errno = static_cast<int>(Setting("QXEM_FAIL_ERRNO", ENOSPC));
      return -1;
    }
  }
  return next(fd, data, size);
}

int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (DeniedTmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (DeniedTmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(path, flags, mode);
}

}  // extern "C"
