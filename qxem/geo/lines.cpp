#include "qxem/geo/lines.h"

#include <cmath>
#include <numbers>

namespace qxem::geo {

LineSplitter::LineSplitter(const LineRules& rules)
    : rules_(rules), cos_turn_(std::cos(rules.turn_deg * std::numbers::pi / 180.0)) {}

LineSplitter::Place LineSplitter::Next(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) {
    if (line_ == 0) line_ = 1;
    return Place{line_, std::numeric_limits<double>::quiet_NaN()};
  }
  if (!have_previous_) {
    have_previous_ = true;
    line_ = line_ == 0 ? 1 : line_;
    x0_ = xp_ = x;
    y0_ = yp_ = y;
    distance_ = 0.0;
    return Place{line_, 0.0};
  }
  const double dx = x - xp_, dy = y - yp_;
  const double step = std::hypot(dx, dy);
  bool new_line = step > rules_.gap_m;
  // The turn is the angle between this step and the line's heading so far,
  // from its first station to the previous one: steady against the jitter
  // of single positions, where step against step is not.
  const double cx = xp_ - x0_, cy = yp_ - y0_;
  const double chord = std::hypot(cx, cy);
  if (!new_line && step >= rules_.min_step_m && step > 0.0 && chord >= rules_.min_step_m && chord > 0.0) {
    const double cos_angle = (dx * cx + dy * cy) / (step * chord);
    new_line = cos_angle < cos_turn_;
  }
  if (new_line) {
    ++line_;
    x0_ = x;
    y0_ = y;
    distance_ = 0.0;
  } else {
    distance_ += step;
  }
  xp_ = x;
  yp_ = y;
  return Place{line_, distance_};
}

}  // namespace qxem::geo
