// --rolling N: each reading becomes the median of the readings of the N
// stations centred on it along its line (fewer at a line's ends), those
// left out by earlier steps not counted. A station without the reading
// stays without it: the median smooths, it does not fill gaps.
#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "qxem/clean/steps.h"

namespace qxem::clean {

namespace {

// The median of a window's readings, the mean of the two middle ones for
// an even count. A short window is sorted; one with both zeros (-0 and 0,
// equal but written apart) is taken as std::nth_element orders it, as
// every window was before, so that the zero written stays the same.
double Median(std::vector<double>& window) {
  const std::size_t n = window.size(), m = n / 2;
  bool negative_zero = false, positive_zero = false;
  for (double v : window) {
    if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
  }
  if (n <= 16 && !(negative_zero && positive_zero)) {
    for (std::size_t i = 1; i < n; ++i) {
      const double v = window[i];
      std::size_t j = i;
      for (; j > 0 && v < window[j - 1]; --j) window[j] = window[j - 1];
      window[j] = v;
    }
    return n % 2 == 0 ? window[m - 1] + (window[m] - window[m - 1]) / 2.0 : window[m];
  }
  std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(m), window.end());
  double median = window[m];
  if (n % 2 == 0) {
    const double below = *std::max_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(m));
    median = below + (median - below) / 2.0;
  }
  return median;
}

class RollingStep : public Step {
 public:
  RollingStep(const Layout& layout, std::size_t n)
      : half_(n / 2), reason_("median of " + std::to_string(n) + " stations along the line") {
    for (std::size_t c = 0; c < layout.channels.size(); ++c) {
      if (!layout.channels[c].is_error) channels_.push_back(c);
    }
  }

  void Begin() override {
    held_.clear();
    before_.clear();
    before_line_.clear();
  }

  // The blocks are held whole, as they came, until the stations after
  // them complete their last station's window.
  void Push(Stations& in, Stations& out, Log&) override {
    if (channels_.empty()) {
      HandOn(in, out);
      return;
    }
    out.work.clear();
    out.work_index.clear();
    if (!in.empty()) {
      // Stations objects are kept for reuse, their buffers with them, so
      // that memory does not churn between the threads that fill them.
      Stations spare;
      if (!free_.empty()) {
        spare = std::move(free_.back());
        free_.pop_back();
      }
      std::swap(spare, in);
      in.Shape(spare.columns, spare.channels);
      held_.push_back(std::move(spare));
    }
    while (!held_.empty() && FrontComplete()) Emit(out);
  }

  void Finish(Stations& out, Log&) override {
    out.work.clear();
    out.work_index.clear();
    while (!held_.empty()) Emit(out);
  }

  bool HasWork() const override { return !channels_.empty(); }

  // The medians of the windows Push found, those that differ from the
  // reading written; the last stations of s are those Push handed on.
  void Work(Stations& s, Log& log) const override {
    const std::size_t k_count = channels_.size();
    const std::size_t n = s.work_index.size() / 3, first = s.size() - n;
    std::vector<double> window;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t t = s.work_index[3 * i], lo = s.work_index[3 * i + 1], hi = s.work_index[3 * i + 2];
      for (std::size_t k = 0; k < k_count; ++k) {
        const double own = s.work[t * k_count + k];
        if (std::isnan(own)) continue;
        window.clear();
        for (std::size_t j = lo; j <= hi; ++j) {
          const double v = s.work[j * k_count + k];
          if (!std::isnan(v)) window.push_back(v);
        }
        const double median = Median(window);
        if (median != own) {
          s.Set(first + i, channels_[k], median);
          log.Reading(s, first + i, channels_[k], own, median, reason_);
        }
      }
    }
  }

 private:
  // Whether the held stations after the first block end its last line or
  // reach half a window past it.
  bool FrontComplete() const {
    const std::string& line = held_.front().line.back();
    std::size_t after = 0;
    for (std::size_t b = 1; b < held_.size(); ++b) {
      for (const std::string& l : held_[b].line) {
        if (l != line || ++after >= half_) return true;
      }
    }
    return half_ == 0;
  }

  // The first held block to out, with its stations' windows for Work.
  void Emit(Stations& out) {
    Stations& f = held_.front();
    const std::size_t k_count = channels_.size();
    // The readings in order: the half window before the block (on the
    // line of the station before it), the block's, the half window after.
    const std::size_t before = before_.size() / k_count;
    lines_.assign(before, &before_line_);
    raw_.assign(before_.begin(), before_.end());
    for (std::size_t i = 0; i < f.size(); ++i) {
      lines_.push_back(&f.line[i]);
      for (std::size_t c : channels_) raw_.push_back(f.at(i, c));
    }
    const std::size_t end_of_block = lines_.size();
    for (std::size_t b = 1; b < held_.size() && lines_.size() < end_of_block + half_; ++b) {
      const Stations& s = held_[b];
      for (std::size_t i = 0; i < s.size() && lines_.size() < end_of_block + half_; ++i) {
        lines_.push_back(&s.line[i]);
        for (std::size_t c : channels_) raw_.push_back(s.at(i, c));
      }
    }
    const std::size_t n = lines_.size();
    // Each reading's line runs from run_start_ to run_end_.
    run_start_.resize(n);
    run_end_.resize(n);
    for (std::size_t t = 0; t < n; ++t) run_start_[t] = t > 0 && *lines_[t] == *lines_[t - 1] ? run_start_[t - 1] : t;
    for (std::size_t t = n; t-- > 0;) run_end_[t] = t + 1 < n && *lines_[t] == *lines_[t + 1] ? run_end_[t + 1] : t;
    // Each station's window, for Work: its readings and its window's
    // first and last in raw_, appended to out's.
    const std::size_t offset = out.work.size() / k_count;
    out.work.insert(out.work.end(), raw_.begin(), raw_.end());
    for (std::size_t i = 0; i < f.size(); ++i) {
      const std::size_t t = before + i;
      out.work_index.push_back(offset + t);
      out.work_index.push_back(offset + std::max(run_start_[t], t >= half_ ? t - half_ : 0));
      out.work_index.push_back(offset + std::min(run_end_[t], t + half_));
    }
    // The half window before the next block: the last readings of this
    // one's last line, as they came.
    const std::size_t last = end_of_block - 1;
    const std::size_t from = std::max(run_start_[last], end_of_block > half_ ? end_of_block - half_ : 0);
    before_.assign(raw_.begin() + static_cast<std::ptrdiff_t>(from * k_count),
                   raw_.begin() + static_cast<std::ptrdiff_t>(end_of_block * k_count));
    before_line_ = f.line.back();
    if (out.empty()) {
      // The stations, out's work just made going with them.
      std::swap(out.work, f.work);
      std::swap(out.work_index, f.work_index);
      std::swap(out, f);
    } else {
      out.TakeRange(f, 0, f.size());
    }
    f.Clear();
    free_.push_back(std::move(f));
    held_.pop_front();
  }

  std::size_t half_;
  std::string reason_;
  std::vector<std::size_t> channels_;
  std::deque<Stations> held_;
  std::vector<Stations> free_;
  std::vector<double> before_;  // readings of the stations before held_.front(), channel by channel
  std::string before_line_;
  // Emit's scratch.
  std::vector<const std::string*> lines_;
  std::vector<double> raw_;
  std::vector<std::size_t> run_start_, run_end_;
};

}  // namespace

StepResult MakeRolling(const std::string& argument, const Layout& layout) {
  const auto n = ArgumentNumber(argument);
  if (!n || *n < 1 || *n != std::floor(*n) || *n > 1e6 || static_cast<long long>(*n) % 2 == 0) {
    return Error{"\"" + argument + "\" is not an odd number of stations (3, 5, ...)"};
  }
  return std::unique_ptr<Step>(new RollingStep(layout, static_cast<std::size_t>(*n)));
}

}  // namespace qxem::clean
