// --percentile LO:HI: each coil's readings below its LO-th or above its
// HI-th percentile over the whole survey are left out. The percentiles are
// exact, found in a few passes over the survey in bounded memory
// (quantile.h).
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

  bool WantsPass() const override {
    if (passes_ == 0) return true;
    for (const Column& col : columns_) {
      for (const OrderStatistic& s : col.stats) {
        if (!s.done()) return true;
      }
    }
    return false;
  }

  void Observe(const Stations& s) override {
    for (Column& col : columns_) {
      for (std::size_t i = 0; i < s.size(); ++i) {
        const double v = s.at(i, col.channel);
        if (std::isnan(v)) continue;
        if (passes_ == 0) ++col.n;
        for (OrderStatistic& stat : col.stats) stat.Add(v);
      }
    }
  }

  void EndPass() override {
    for (Column& col : columns_) {
      if (passes_ == 0 && col.n > 0) {
        for (int b = 0; b < 2; ++b) {
          col.ranks[b] = RanksOfPercentile(p_[b], col.n);
          col.stats[2 * b].SetRank(col.ranks[b].lower);
          col.stats[2 * b + 1].SetRank(col.ranks[b].upper);
        }
      }
      if (col.n == 0) continue;
      for (OrderStatistic& stat : col.stats) stat.EndPass();
    }
    ++passes_;
    if (WantsPass()) return;
    for (Column& col : columns_) {
      if (col.n == 0) continue;
      for (int b = 0; b < 2; ++b) {
        col.bound[b] = Interpolate(col.stats[2 * b].value(), col.stats[2 * b + 1].value(), col.ranks[b].fraction);
      }
      col.reason = "outside percentiles " + ShortestText(p_[0]) + " to " + ShortestText(p_[1]) + " (" +
                   ShortestText(col.bound[0]) + " to " + ShortestText(col.bound[1]) + ")";
    }
  }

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
    // The two ranks on either side of each percentile.
    std::array<OrderStatistic, 4> stats{};
    std::array<PercentileRanks, 2> ranks{};
    std::array<double, 2> bound{};
    std::string reason;
  };
  const Layout& layout_;
  std::array<double, 2> p_;
  std::string label_;
  std::vector<Column> columns_;
  int passes_ = 0;
};

}  // namespace

StepResult MakePercentile(const std::string& argument, const Layout& layout) {
  const std::size_t colon = argument.find(':');
  const auto lo = ArgumentNumber(std::string_view(argument).substr(0, std::min(colon, argument.size())));
  const auto hi = colon == std::string::npos ? std::nullopt : ArgumentNumber(std::string_view(argument).substr(colon + 1));
  if (!lo || !hi) return Error{"--percentile: \"" + argument + "\" is not LO:HI (percentiles, 0 to 100)"};
  if (!(*lo >= 0.0 && *lo < *hi && *hi <= 100.0)) {
    return Error{"--percentile: " + argument + ": LO and HI must be in order within 0 to 100"};
  }
  return std::unique_ptr<Step>(new PercentileStep(layout, *lo, *hi, argument));
}

}  // namespace qxem::clean
