// The lines of a survey walked as one track: a new line starts where the
// track turns or jumps, and each station gets its distance along its line.
#pragma once

#include <cstdint>
#include <limits>

namespace qxem::geo {

struct LineRules {
  double turn_deg = 45.0;
  // A step longer than this starts a new line.
  double gap_m = std::numeric_limits<double>::infinity();
  // Steps shorter than this are position noise (the operator standing
  // still) and say nothing about the heading.
  double min_step_m = 0.0;
};

class LineSplitter {
 public:
  explicit LineSplitter(const LineRules& rules);

  struct Place {
    std::int64_t line = 1;
    double distance_m = 0.0;  // NaN for a station without a position
  };
  // The next station along the track. A station without a position (x or
  // y NaN) stays on the current line and leaves it unchanged.
  Place Next(double x, double y);

 private:
  LineRules rules_;
  double cos_turn_;
  std::int64_t line_ = 0;
  bool have_previous_ = false;
  double x0_ = 0, y0_ = 0;  // the line's first station
  double xp_ = 0, yp_ = 0;  // the previous station with a position
  double distance_ = 0.0;
};

}  // namespace qxem::geo
