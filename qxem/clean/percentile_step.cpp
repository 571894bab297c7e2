// --percentile LO:HI: each coil's readings below its LO-th or above its
// HI-th percentile over the whole survey are left out. The percentiles are
// exact: one pass over the survey keeps each coil's readings in a spool,
// and a few passes over the spool narrow them down in bounded memory
// (quantile.h).
#include <tbb/parallel_for.h>

#include <array>
#include <cmath>

#include "qxem/clean/quantile.h"
#include "qxem/clean/steps.h"
#include "qxem/number_text.h"

namespace qxem::clean {

namespace {

class PercentileStep : public Step {
 public:
  PercentileStep(const Layout& layout, double lo, double hi, std::string label)
      : layout_(layout), p_{lo, hi}, label_(std::move(label)) {
    for (std::size_t c = 0; c < layout.channels.size(); ++c) {
      if (layout.channels[c].is_error) continue;
      columns_.emplace_back();
      columns_.back().channel = c;
    }
  }

  bool WantsPass() const override { return !observed_; }

  void Observe(const Stations& s) override {
    for (Column& col : columns_) {
      // A block's readings into the spool at once.
      scratch_.clear();
      for (std::size_t i = 0; i < s.size(); ++i) {
        const double v = s.at(i, col.channel);
        if (!std::isnan(v)) scratch_.push_back(v);
      }
      col.values.Add(scratch_.data(), scratch_.size());
    }
  }

  void EndPass() override {
    observed_ = true;
    // Each coil's on its own thread: each has its own spool.
    tbb::parallel_for(std::size_t{0}, columns_.size(), [&](std::size_t k) {
      Column& col = columns_[k];
      const std::vector<double> bound = col.values.Find({p_[0], p_[1]});
      if (bound.empty()) return;
      col.n = col.values.count();
      col.bound = {bound[0], bound[1]};
      col.reason = "outside percentiles " + ShortestText(p_[0]) + " to " + ShortestText(p_[1]) + " (" +
                   ShortestText(col.bound[0]) + " to " + ShortestText(col.bound[1]) + ")";
      col.values = ColumnPercentiles();
    });
  }

  bool Independent() const override { return true; }
  bool ReadsReadingsOnly() const override { return true; }

  void Push(Stations& in, Stations& out, Log& log) override {
    for (std::size_t i = 0; i < in.size(); ++i) {
      for (const Column& col : columns_) {
        if (col.n == 0) continue;
        const double v = in.at(i, col.channel);
        if (!std::isnan(v) && (v < col.bound[0] || v > col.bound[1])) {
          LeaveOut(in, i, col.channel, layout_, log, col.reason);
        }
      }
    }
    HandOn(in, out);
  }

 private:
  struct Column {
    std::size_t channel = 0;
    std::uint64_t n = 0;
    ColumnPercentiles values;
    std::array<double, 2> bound{};
    std::string reason;
  };
  const Layout& layout_;
  std::array<double, 2> p_;
  std::string label_;
  std::vector<Column> columns_;
  std::vector<double> scratch_;
  bool observed_ = false;
};

}  // namespace

StepResult MakePercentile(const std::string& argument, const Layout& layout) {
  const std::size_t colon = argument.find(':');
  const auto lo = ArgumentNumber(std::string_view(argument).substr(0, std::min(colon, argument.size())));
  const auto hi = colon == std::string::npos ? std::nullopt : ArgumentNumber(std::string_view(argument).substr(colon + 1));
  if (!lo || !hi) return Error{"\"" + argument + "\" is not LO:HI (percentiles, 0 to 100)"};
  if (!(*lo >= 0.0 && *lo < *hi && *hi <= 100.0)) {
    return Error{argument + ": LO and HI must be in order within 0 to 100"};
  }
  return std::unique_ptr<Step>(new PercentileStep(layout, *lo, *hi, argument));
}

}  // namespace qxem::clean
