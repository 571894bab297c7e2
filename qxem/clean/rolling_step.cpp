// --rolling N: each reading becomes the median of the readings of the N
// stations centred on it along its line (fewer at a line's ends), those
// left out by earlier steps not counted. A station without the reading
// stays without it: the median smooths, it does not fill gaps.
#include <algorithm>
#include <cmath>

#include "qxem/clean/steps.h"

namespace qxem::clean {

namespace {

class RollingStep : public Step {
 public:
  RollingStep(const Layout& layout, std::size_t n)
      : half_(n / 2), reason_("median of " + std::to_string(n) + " stations along the line") {
    for (std::size_t c = 0; c < layout.channels.size(); ++c) {
      if (!layout.channels[c].is_error) channels_.push_back(c);
    }
  }

  void Begin() override {
    held_.Clear();
    next_ = 0;
    raw_.clear();
    raw_off_ = 0;
    first_raw_ = 0;
    held_base_ = 0;
    started_ = false;
  }

  void Push(Stations& in, Stations& out, Log& log) override {
    if (channels_.empty()) {
      HandOn(in, out);
      return;
    }
    if (held_.columns != in.columns || held_.channels != in.channels) held_.Shape(in.columns, in.channels);
    // Runs of stations of one line at a time.
    for (std::size_t i = 0; i < in.size();) {
      if (started_ && in.line[i] != line_) Emit(out, log, true);
      started_ = true;
      line_ = in.line[i];
      std::size_t j = i;
      for (; j < in.size() && in.line[j] == line_; ++j) {
        for (std::size_t c : channels_) raw_.push_back(in.at(j, c));
      }
      held_.TakeRange(in, i, j);
      Emit(out, log, false);
      i = j;
    }
    in.Clear();
  }

  void Finish(Stations& out, Log& log) override { Emit(out, log, true); }

 private:
  // Hands on the held stations whose window is complete (all of them at a
  // line's end).
  void Emit(Stations& out, Log& log, bool line_ended) {
    std::vector<double> window;
    const std::size_t first = next_;
    while (next_ < held_.size()) {
      // raw_ holds the readings of stations first_raw_ .. of the line, in
      // the same order as held_ from its index 0 on.
      const std::size_t p = next_ + held_base_ - first_raw_;
      const std::size_t after = RawCount() - 1 - p;
      if (!line_ended && after < half_) break;
      const std::size_t lo = p >= half_ ? p - half_ : 0;
      const std::size_t hi = std::min(RawCount() - 1, p + half_);
      for (std::size_t k = 0; k < channels_.size(); ++k) {
        const double own = Raw(p, k);
        if (std::isnan(own)) continue;
        window.clear();
        for (std::size_t j = lo; j <= hi; ++j) {
          if (!std::isnan(Raw(j, k))) window.push_back(Raw(j, k));
        }
        const std::size_t m = window.size() / 2;
        std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(m), window.end());
        double median = window[m];
        if (window.size() % 2 == 0) {
          // The mean of the two middle values.
          const double below = *std::max_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(m));
          median = below + (median - below) / 2.0;
        }
        if (median != own) {
          held_.Set(next_, channels_[k], median);
          log.Reading(held_, next_, channels_[k], own, median, reason_);
        }
      }
      ++next_;
      // Keep the readings of the half window before the next held station.
      while (next_ + held_base_ - first_raw_ > half_) {
        ++raw_off_;
        ++first_raw_;
      }
      if (raw_off_ >= 4096) {
        raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_off_ * channels_.size()));
        raw_off_ = 0;
      }
    }
    out.TakeRange(held_, first, next_);
    if (line_ended) {
      raw_.clear();
      raw_off_ = 0;
      first_raw_ = held_base_ + next_;
    }
    if (next_ == held_.size() || next_ >= 4096) Compact();
  }

  // The readings of the current line's stations first_raw_ on, station by station.
  std::size_t RawCount() const { return raw_.size() / channels_.size() - raw_off_; }
  double Raw(std::size_t p, std::size_t k) const { return raw_[(raw_off_ + p) * channels_.size() + k]; }

  void Compact() {
    Stations rest;
    rest.Shape(held_.columns, held_.channels);
    for (std::size_t i = next_; i < held_.size(); ++i) rest.TakeFrom(held_, i);
    held_base_ += next_;
    next_ = 0;
    std::swap(held_, rest);
  }

  std::size_t half_;
  std::string reason_;
  std::vector<std::size_t> channels_;
  Stations held_;
  std::size_t next_ = 0;       // the first held station not yet handed on
  std::size_t held_base_ = 0;  // stations handed on and compacted away
  std::vector<double> raw_;
  std::size_t raw_off_ = 0;    // stations at raw_'s front no longer wanted
  std::size_t first_raw_ = 0;  // the station number of raw_.front()
  std::string line_;
  bool started_ = false;
};

}  // namespace

StepResult MakeRolling(const std::string& argument, const Layout& layout) {
  const auto n = ArgumentNumber(argument);
  if (!n || *n < 1 || *n != std::floor(*n) || *n > 1e6 || static_cast<long long>(*n) % 2 == 0) {
    return Error{"--rolling: \"" + argument + "\" is not an odd number of stations (3, 5, ...)"};
  }
  return std::unique_ptr<Step>(new RollingStep(layout, static_cast<std::size_t>(*n)));
}

}  // namespace qxem::clean
