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
    held_.Clear();
    merged_ = 0;
  }

  // The stations stay where they are: those merged are dropped, the first
  // of a run takes the mean. The block whose last station opens a run is
  // held, whole, until a later block shows where the run ends.
  void Push(Stations& in, Stations& out, Log& log) override {
    keep_.assign(in.size(), 1);
    bool held_open = !held_.empty();  // held_'s last station opens the run
    std::size_t anchor = kNone;       // else the open run's first station in this block
    for (std::size_t i = 0; i < in.size(); ++i) {
      const Stations& a = anchor != kNone ? in : held_;
      const std::size_t k = anchor != kNone ? anchor : held_.size() - 1;
      if ((anchor != kNone || held_open) && in.line[i] == a.line[k] && !std::isnan(in.x[i]) &&
          !std::isnan(a.x[k]) && std::hypot(in.x[i] - a.x[k], in.y[i] - a.y[k]) <= metres_) {
        Add(in, i);
        ++merged_;
        keep_[i] = 0;
        log.Dropped(in.file_line[i], log.wants_rows() ? "merged into the station of line " +
                                                            std::to_string(a.file_line[k]) + " of the file, " + reason_
                                                      : std::string());
        continue;
      }
      if (anchor != kNone) {
        Close(in, anchor, log);
      } else if (held_open) {
        Close(held_, held_.size() - 1, log);
        held_open = false;
      }
      anchor = i;
      Start(in, i);
    }
    in.Compact(keep_);
    // Every station merged into the held block's run: it stays held.
    if (anchor == kNone) return;
    if (!held_.empty()) HandOn(held_, out);
    std::swap(held_, in);
    in.Shape(held_.columns, held_.channels);
  }

  void Finish(Stations& out, Log& log) override {
    if (held_.empty()) return;
    Close(held_, held_.size() - 1, log);
    HandOn(held_, out);
    held_.Clear();
  }

 private:
  void Start(const Stations& s, std::size_t i) {
    const std::size_t n = s.channels;
    sum_.assign(n, 0.0);
    count_.assign(n, 0);
    merged_ = 0;
    Add(s, i);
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

  // The run's first station, station i of s, takes the mean of the run.
  void Close(Stations& s, std::size_t i, Log& log) {
    if (merged_ == 0) return;
    const std::string why = "mean of " + std::to_string(merged_ + 1) + " stations, " + reason_;
    for (std::size_t c = 0; c < s.channels; ++c) {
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
      const double before = s.at(i, c);
      if (after != before) {
        s.Set(i, c, after);
        log.Reading(s, i, c, before, after, why);
      }
    }
  }

  const Layout& layout_;
  double metres_;
  std::string reason_;
  Stations held_;  // the block whose last station opens the run
  std::vector<unsigned char> keep_;
  std::vector<double> sum_;
  std::vector<std::size_t> count_;
  std::size_t merged_ = 0;
};

}  // namespace

StepResult MakeRepeated(const std::string& argument, const Layout& layout) {
  const auto m = ArgumentNumber(argument);
  if (!m || !(*m > 0.0)) return Error{"\"" + argument + "\" is not a distance in metres above 0"};
  if (!layout.has_positions()) return Error{"the survey has no positions: x,y or lat,lon columns, or NMEA sentences"};
  return std::unique_ptr<Step>(new RepeatedStep(layout, *m));
}

}  // namespace qxem::clean
