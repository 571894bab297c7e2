// --repeated M: a station within M metres of the station before it on its
// line (the operator stood still) merges into that one: it keeps the first
// station's place and cells and takes the mean of the readings. The test
// is against the first station of a run, not the last, so that a slow walk
// does not merge a whole line.
#include <cmath>

#include "qxem/clean/steps.h"
#include "qxem/number_text.h"

namespace qxem::clean {

namespace {

class RepeatedStep : public Step {
 public:
  RepeatedStep(const Layout& layout, double metres)
      : layout_(layout), metres_(metres), reason_("within " + ShortestText(metres) + " m of the station before it") {}

  void Begin() override {
    group_.Clear();
    merged_ = 0;
  }

  void Push(Stations& in, Stations& out, Log& log) override {
    if (group_.columns != in.columns || group_.channels != in.channels) group_.Shape(in.columns, in.channels);
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (!group_.empty() && in.line[i] == group_.line[0] && !std::isnan(in.x[i]) && !std::isnan(group_.x[0]) &&
          std::hypot(in.x[i] - group_.x[0], in.y[i] - group_.y[0]) <= metres_) {
        Add(in, i);
        ++merged_;
        log.Dropped(in.file_line[i], log.wants_rows() ? "merged into the station of line " +
                                                            std::to_string(group_.file_line[0]) + " of the file, " +
                                                            reason_
                                                      : std::string());
        continue;
      }
      Close(out, log);
      group_.TakeFrom(in, i);
      Start();
    }
    in.Clear();
  }

  void Finish(Stations& out, Log& log) override { Close(out, log); }

 private:
  void Start() {
    const std::size_t n = group_.channels;
    sum_.assign(n, 0.0);
    count_.assign(n, 0);
    merged_ = 0;
    Add(group_, 0);
  }

  void Add(const Stations& s, std::size_t i) {
    for (std::size_t c = 0; c < s.channels; ++c) {
      const double v = s.at(i, c);
      if (std::isnan(v)) continue;
      const Channel& ch = layout_.channels[c];
      // A standard deviation counts with its reading only.
      if (ch.is_error && (ch.partner == kNone || std::isnan(s.at(i, ch.partner)))) continue;
      sum_[c] += ch.is_error ? v * v : v;
      ++count_[c];
    }
  }

  void Close(Stations& out, Log& log) {
    if (group_.empty()) return;
    if (merged_ > 0) {
      const std::string why = "mean of " + std::to_string(merged_ + 1) + " stations, " + reason_;
      for (std::size_t c = 0; c < group_.channels; ++c) {
        if (count_[c] == 0) continue;
        const Channel& ch = layout_.channels[c];
        double after = 0.0;
        if (ch.is_error) {
          // The standard deviation of a mean of k readings: sqrt(sum of squares) / k,
          // when every reading of the mean had one; otherwise the first station's stays.
          const std::size_t k = ch.partner == kNone ? 0 : count_[ch.partner];
          if (count_[c] != k) continue;
          after = std::sqrt(sum_[c]) / static_cast<double>(k);
        } else {
          after = sum_[c] / static_cast<double>(count_[c]);
        }
        const double before = group_.at(0, c);
        if (after != before) {
          group_.Set(0, c, after);
          log.Reading(group_, 0, c, before, after, why);
        }
      }
    }
    out.TakeFrom(group_, 0);
    group_.Clear();
  }

  const Layout& layout_;
  double metres_;
  std::string reason_;
  Stations group_;  // the first station of the current run
  std::vector<double> sum_;
  std::vector<std::size_t> count_;
  std::size_t merged_ = 0;
};

}  // namespace

StepResult MakeRepeated(const std::string& argument, const Layout& layout) {
  const auto m = ArgumentNumber(argument);
  if (!m || !(*m > 0.0)) return Error{"--repeated: \"" + argument + "\" is not a distance in metres above 0"};
  if (!layout.has_positions()) return Error{"--repeated needs positions: x,y or lat,lon columns, or NMEA sentences"};
  return std::unique_ptr<Step>(new RepeatedStep(layout, *m));
}

}  // namespace qxem::clean
