// What the toolkit's fuzz targets share: the fuzzed bytes as an input file
// the command's readers open by name (an in-memory file, so that a run
// never touches the disk), and the checks of a clean error line.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/errors.h"
#include "tools/fuzz/fuzz_support.h"

namespace qxem::fuzz {

// One in-memory file for the whole run, refilled for each input; its path
// is that of the descriptor.
class MemoryInput {
 public:
  MemoryInput() {
    fd_ = ::memfd_create("qxem-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& Fill(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A message as the command shows it: one line, of bounded length.
inline void RequireOneLine(const std::string& message, std::string_view input) {
  const std::string shown = cli::OneLine(message);
  QX_REQUIRE(!shown.empty(), "an empty message for " + qx::fuzz::Shown(input));
  QX_REQUIRE(shown.find_first_of("\n\r") == std::string::npos,
             qx::fuzz::Shown(shown) + " for " + qx::fuzz::Shown(input));
  QX_REQUIRE(shown.size() <= 1003, qx::fuzz::Shown(shown.substr(0, 200)));
}

// "file:line: reason": the file is ours, the line a positive number no
// later than the input's last line, the reason one line.
inline void RequireLocated(const std::string& message, const std::string& file, std::string_view input) {
  const std::string head = file + ":";
  QX_REQUIRE(message.rfind(head, 0) == 0, qx::fuzz::Shown(message) + " for " + qx::fuzz::Shown(input));
  std::size_t at = head.size();
  std::size_t line = 0;
  while (at < message.size() && message[at] >= '0' && message[at] <= '9') {
    line = line * 10 + static_cast<std::size_t>(message[at] - '0');
    ++at;
  }
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n' || c == '\r';
  QX_REQUIRE(line >= 1 && line <= lines && message.compare(at, 2, ": ") == 0,
             qx::fuzz::Shown(message) + " for " + qx::fuzz::Shown(input));
  RequireOneLine(message, input);
}

}  // namespace qxem::fuzz
