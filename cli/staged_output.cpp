#include "cli/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cli/errors.h"

namespace qxem::cli {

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
  if (::mkdtemp(folder.data()) == nullptr) ThrowIoError(path, errno);
  folder_ = folder;
  // The library sees the output's own name, so that its driver's checks of
  // the extension hold.
  staged_ = folder_ + "/" + base;
}

StagedOutput::~StagedOutput() {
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
