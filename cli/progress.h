// A progress line on standard error for runs long enough to want one:
// shown only on a terminal and only once a run has taken about a second,
// redrawn a few times a second, erased at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qxem::cli {

class Progress {
 public:
  using Clock = std::function<double()>;                 // seconds since any fixed start
  using Sink = std::function<void(std::string_view)>;   // the terminal

  // total_bytes: the input's size when known (a regular file), for the
  // time left.
  Progress(bool enabled, std::optional<std::uint64_t> total_bytes, Clock clock, Sink sink);
  // On standard error, enabled when it is a terminal.
  static Progress ForStderr(std::optional<std::uint64_t> total_bytes);

  // rows done so far and the input bytes they came from.
  void Update(std::uint64_t rows, std::uint64_t bytes);
  // Erases the line if one was drawn.
  void Finish();

  // The line's text, without the carriage return: "12000 rows, 8000 rows/s, 0:03 left".
  static std::string Describe(std::uint64_t rows, double seconds, std::uint64_t bytes,
                              std::optional<std::uint64_t> total_bytes);

 private:
  bool enabled_;
  std::optional<std::uint64_t> total_;
  Clock clock_;
  Sink sink_;
  double start_ = 0.0;
  double last_draw_ = -1.0;
  bool drawn_ = false;
};

}  // namespace qxem::cli
