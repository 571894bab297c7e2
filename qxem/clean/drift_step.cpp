// --drift: the instrument's drift through the day, from the readings
// repeated at a base station (rows with base = 1). Each reading's offset
// from the day's first base reading is interpolated linearly in time
// between base readings (held at the first and last outside them) and
// taken off every reading of the survey; the base rows themselves are
// dropped. An offset is additive in ECa, quadrature and in-phase alike;
// standard deviations stay as they are.
#include <algorithm>
#include <cmath>

#include "qxem/clean/steps.h"
#include "qxem/number_text.h"

namespace qxem::clean {

namespace {

class DriftStep : public Step {
 public:
  explicit DriftStep(const Layout& layout) : layout_(layout) {
    for (std::size_t c = 0; c < layout.channels.size(); ++c) {
      if (!layout.channels[c].is_error) series_.push_back(Series{c, {}});
    }
  }

  bool WantsPass() const override { return !observed_; }

  void Observe(const Stations& s) override {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!s.base[i]) continue;
      if (std::isnan(s.time[i])) throw StationFault{s.file_line[i], "a base-station reading without a time"};
      for (Series& ser : series_) {
        const double v = s.at(i, ser.channel);
        if (!std::isnan(v)) ser.points.push_back({s.time[i], v});
      }
    }
  }

  void EndPass() override {
    observed_ = true;
    for (Series& ser : series_) {
      std::stable_sort(ser.points.begin(), ser.points.end(),
                       [](const Point& a, const Point& b) { return a.t < b.t; });
    }
  }

  bool Independent() const override { return true; }
  bool ReadsReadingsOnly() const override { return true; }
  bool ObservesBaseOnly() const override { return true; }

  void Push(Stations& in, Stations& out, Log& log) override {
    std::vector<unsigned char> keep(in.size(), 1);
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in.base[i]) {
        log.Dropped(in.file_line[i], "a base-station reading");
        keep[i] = 0;
        continue;
      }
      const double t = in.time[i];
      for (const Series& ser : series_) {
        const double before = in.at(i, ser.channel);
        if (std::isnan(before)) continue;
        if (ser.points.empty()) {
          throw StationFault{in.file_line[i], layout_.channels[ser.channel].name +
                                                  ": no base-station reading of this coil to take its drift from"};
        }
        if (std::isnan(t)) throw StationFault{in.file_line[i], "no time, where the drift needs the time of every station"};
        const double offset = Offset(ser, t);
        if (offset == 0.0) continue;
        const double after = before - offset;
        in.Set(i, ser.channel, after);
        log.Reading(in, i, ser.channel, before, after,
                    log.wants_rows() ? "drift " + ShortestText(offset) + " since the first base reading" : std::string());
      }
    }
    in.Compact(keep);
    HandOn(in, out);
  }

 private:
  struct Point {
    double t, v;
  };
  struct Series {
    std::size_t channel;
    std::vector<Point> points;
  };

  static double Offset(const Series& ser, double t) {
    const auto& p = ser.points;
    const double first = p.front().v;
    if (t <= p.front().t) return 0.0;
    if (t >= p.back().t) return p.back().v - first;
    const auto after = std::upper_bound(p.begin(), p.end(), t, [](double tt, const Point& q) { return tt < q.t; });
    const Point& b = *after;
    const Point& a = *(after - 1);
    // Linear in time between the base readings either side.
    const double level = a.v + (b.v - a.v) * ((t - a.t) / (b.t - a.t));
    return level - first;
  }

  const Layout& layout_;
  std::vector<Series> series_;
  bool observed_ = false;
};

}  // namespace

StepResult MakeDrift(const std::string& argument, const Layout& layout) {
  if (!argument.empty()) return Error{"takes no value"};
  if (layout.base == kNone || layout.time == kNone) {
    return Error{"the survey needs a base column (1 at the base-station readings) and a time column"};
  }
  return std::unique_ptr<Step>(new DriftStep(layout));
}

}  // namespace qxem::clean
