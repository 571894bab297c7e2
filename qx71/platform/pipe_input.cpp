/*
 * Splits a raw byte stream into lines. ReadLine scans the current block for a line feed and calls
 * FillBlock when the block is used up, so a line may span several blocks. The end of the stream is
 * remembered, and a recorded signal wins over both data and the end.
 */
#include "platform/pipe_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qx::platform {

PipeInput::PipeInput(int fd, std::function<bool()> interrupted)
    : fd_{fd}, interrupted_{std::move(interrupted)} {}

PipeInput::Fill PipeInput::FillBlock() {
  for (;;) {
    if (Interrupted()) return Fill::kInterrupted;
    if (at_end_) return Fill::kEnd;
    const ssize_t n = ::read(fd_, block_.data(), block_.size());
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return Fill::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the stream as its end would: what was read counts.
    at_end_ = true;
  }
}

std::optional<std::string> PipeInput::ReadLine(std::size_t max_chars) {
  std::string line;
  bool any_byte = false;
  for (;;) {
    if (pos_ == end_ || Interrupted()) {
      switch (FillBlock()) {
        case Fill::kData:
          break;
        case Fill::kEnd:
          if (any_byte) return line;
          return std::nullopt;
        case Fill::kInterrupted:
          return std::nullopt;
      }
    }
    any_byte = true;
    const char* begin = block_.data() + pos_;
    const std::size_t available = end_ - pos_;
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', available));
    const std::size_t length = lf ? static_cast<std::size_t>(lf - begin) : available;
    // The room left is max_chars less what is kept: with 126, a first block of 4096 adds 126 and
    // later ones add 0, yet are consumed up to the line feed.
    line.append(begin, std::min(length, max_chars - std::min(max_chars, line.size())));
    if (lf) {
      pos_ += length + 1;
      return line;
    }
    pos_ = end_;
  }
}

}  // namespace qx::platform
