/*
 * Turns counts of rows and bytes into a status line that overwrites itself. Update decides from
 * the elapsed time whether to draw, Describe makes the text, and Finish clears the line only if
 * one is on show. Clock and sink are passed in, so the same logic runs on a real terminal or on a
 * clock set by hand.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace qxem::cli {

namespace {

constexpr double kQuietSeconds = 1.0;
constexpr double kRedrawSeconds = 0.25;

// Rounds to whole seconds before splitting them, so 59.6 gives 1:00 and never 0:60.
std::string ClockText(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

Progress::Progress(bool enabled, std::optional<std::uint64_t> total_bytes, Clock clock, Sink sink)
    : enabled_(enabled), total_(total_bytes), clock_(std::move(clock)), sink_(std::move(sink)) {
  if (enabled_) start_ = clock_();
}

Progress Progress::ForStderr(std::optional<std::uint64_t> total_bytes) {
  auto clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto sink = [](std::string_view text) {
    // Best effort: a terminal that cannot take the line costs nothing else.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  };
  return Progress(::isatty(STDERR_FILENO) == 1, total_bytes, clock, sink);
}

std::string Progress::Describe(std::uint64_t rows, double seconds, std::uint64_t bytes,
                               std::optional<std::uint64_t> total_bytes) {
  std::string text = std::to_string(rows) + " rows";
  if (seconds > 0) {
    text += ", " + std::to_string(std::llround(static_cast<double>(rows) / seconds)) + " rows/s";
  }
  // Zero bytes would divide by zero, and a count above the total, as from a file that grew, would
  // wrap the unsigned difference.
  if (total_bytes && *total_bytes > 0 && bytes > 0 && bytes <= *total_bytes) {
    // Takes the rate so far for the rest: 2 s for 1000 of 3000 bytes leaves 2 * 2000 / 1000 = 4 s.
    const double left = seconds * static_cast<double>(*total_bytes - bytes) / static_cast<double>(bytes);
    text += ", " + ClockText(left) + " left";
  }
  return text;
}

void Progress::Update(std::uint64_t rows, std::uint64_t bytes) {
  if (!enabled_) return;
  const double now = clock_() - start_;
  // The redraw gap counts only after a first drawing, so the first line waits for the quiet second
  // alone.
  if (now < kQuietSeconds || (drawn_ && now - last_draw_ < kRedrawSeconds)) return;
  last_draw_ = now;
  drawn_ = true;
  // The closing escape clears to the end of the line, or a shorter text would leave the tail of a
  // longer one.
  sink_("\r" + Describe(rows, now, bytes, total_) + "\x1b[K");
}

void Progress::Finish() {
  if (drawn_) sink_("\r\x1b[K");
  drawn_ = false;
}

}  // namespace qxem::cli
