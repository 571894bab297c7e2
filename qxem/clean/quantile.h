// An exact order statistic of a column streamed past several times, in
// bounded memory: each pass narrows the value down by sixteen bits of its
// ordered bit pattern (a histogram of 65536 counts), until the few values
// left fit in memory and are sorted. One pass for a column of up to 16384
// values, else typically two or three.
#pragma once

#include <cstdint>
#include <vector>

namespace qxem::clean {

class OrderStatistic {
 public:
  OrderStatistic();
  // The 0-based rank wanted: set before the end of the first pass, when
  // the count is known.
  void SetRank(std::uint64_t rank) { rank_ = rank; }
  bool done() const { return done_; }
  void Add(double v);
  void EndPass();
  double value() const { return value_; }

  // Values kept in memory instead of another histogram.
  static constexpr std::size_t kCollect = 1 << 16;
  // Values kept during the first pass, enough for a short column.
  static constexpr std::size_t kFirstPass = 1 << 14;

 private:
  std::uint64_t rank_ = 0;
  std::uint64_t prefix_ = 0;
  int prefix_bits_ = 0;
  bool collecting_ = false;
  bool first_pass_ = true;
  bool overflow_ = false;
  bool done_ = false;
  double value_ = 0.0;
  std::vector<std::uint32_t> histogram_;
  std::vector<std::uint64_t> kept_;
};

// The percentile p (0 to 100) of n values by linear interpolation between
// the closest ranks, numpy's default: the ranks it needs.
struct PercentileRanks {
  std::uint64_t lower;
  std::uint64_t upper;
  double fraction;
};
PercentileRanks RanksOfPercentile(double p, std::uint64_t n);
// a + (b - a) t, from whichever end is nearer, as numpy interpolates.
double Interpolate(double a, double b, double t);

}  // namespace qxem::clean
