/*
 * Wraps a file descriptor, either one it opens itself or standard input, as a block reader that
 * counts the bytes delivered.
 */
#include "cli/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/errors.h"

namespace qxem::cli {

InputFile::InputFile(const std::string& path, const std::string& name) {
  if (path.empty() || path == "-") {
    fd_ = STDIN_FILENO;
    name_ = "<stdin>";
  } else {
    name_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) ThrowIoError(path, errno);
    owned_ = true;
  }
  struct stat st {};
  // Standard input redirected from a regular file has a size too.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  if (!name.empty()) name_ = name;
}

InputFile::~InputFile() {
  // Standard input is left open, as this object did not open it.
  if (owned_) ::close(fd_);
}

std::size_t InputFile::Read(char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, data, size);
    if (n >= 0) {
      bytes_read_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    // A read interrupted by a signal before it got data is repeated.
    if (errno != EINTR) ThrowIoError(name_, errno);
  }
}

}  // namespace qxem::cli
