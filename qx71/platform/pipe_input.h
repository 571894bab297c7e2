// Console lines from a standard input that is not a terminal: a pipe or a
// file. Nothing is echoed; the bytes arrive as they stand in the stream.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/host.h"

namespace qx::platform {

class PipeInput final : public LineInput {
 public:
  // `interrupted` tells whether a terminating signal has been recorded; a
  // read then gives up instead of waiting for more bytes.
  explicit PipeInput(int fd, std::function<bool()> interrupted = {});

  // The bytes up to the next line feed, of which only the first max_chars
  // are kept: "abcdef\nxy\n" read with max 3 gives "abc", then "xy". A last
  // line without a line feed still counts; nullopt when no byte is left or
  // a signal cuts the read short.
  std::optional<std::string> ReadLine(std::size_t max_chars) override;

 private:
  enum class Fill { kData, kEnd, kInterrupted };
  Fill FillBlock();
  bool Interrupted() const { return interrupted_ && interrupted_(); }

  int fd_;
  std::function<bool()> interrupted_;
  std::array<char, 4096> block_{};
  std::size_t pos_{0};
  std::size_t end_{0};
  bool at_end_{false};
};

}  // namespace qx::platform
