#include "qxem/clean/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace qxem::clean {
namespace {

// Streams values through order statistics pass after pass, as the
// percentile step does; the count of passes is returned.
int Select(const std::vector<double>& values, std::vector<OrderStatistic>& stats,
           const std::vector<std::uint64_t>& ranks) {
  int passes = 0;
  for (;;) {
    for (double v : values) {
      for (auto& s : stats) s.Add(v);
    }
    if (passes == 0) {
      for (std::size_t i = 0; i < stats.size(); ++i) stats[i].SetRank(ranks[i]);
    }
    for (auto& s : stats) s.EndPass();
    ++passes;
    if (std::all_of(stats.begin(), stats.end(), [](const OrderStatistic& s) { return s.done(); })) return passes;
  }
}

TEST(OrderStatistic, ExactOnDataThatNeedsSeveralPasses) {
  std::mt19937_64 rng(7);
  // Many values close together (one histogram bucket holds them all),
  // repeats, negative numbers and signed zeros.
  std::vector<double> values;
  std::normal_distribution<double> narrow(20.0, 1e-6);
  for (int i = 0; i < 300000; ++i) values.push_back(narrow(rng));
  for (int i = 0; i < 1000; ++i) values.push_back(-3.5);
  for (int i = 0; i < 10; ++i) values.push_back(i % 2 ? 0.0 : -0.0);
  std::shuffle(values.begin(), values.end(), rng);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::uint64_t> ranks = {0, 999, 1000, 1010, 150000, sorted.size() - 1};
  std::vector<OrderStatistic> stats(ranks.size());
  const int passes = Select(values, stats, ranks);
  EXPECT_GE(passes, 3);
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    EXPECT_EQ(stats[i].value(), sorted[ranks[i]]) << "rank " << ranks[i];
  }
}

TEST(OrderStatistic, AllEqualValues) {
  std::vector<double> values(200000, 12.5);
  std::vector<OrderStatistic> stats(1);
  Select(values, stats, {123456});
  EXPECT_EQ(stats[0].value(), 12.5);
}

// Values pushed one at a time and in runs (across the buffer's edge, into
// the file and out again) come back in the order pushed.
TEST(DoubleSpool, ValuesOneByOneAndInRunsComeBackInOrder) {
  DoubleSpool spool;
  std::vector<double> pushed;
  const std::size_t runs[] = {1, DoubleSpool::kBuffer - 3, 7, 0, 2 * DoubleSpool::kBuffer + 5, 1};
  for (std::size_t n : runs) {
    std::vector<double> run;
    for (std::size_t k = 0; k < n; ++k) run.push_back(static_cast<double>(pushed.size() + k) * 0.5);
    if (n == 1) {
      spool.Push(run[0]);
    } else {
      spool.Push(run.data(), run.size());
    }
    pushed.insert(pushed.end(), run.begin(), run.end());
  }
  EXPECT_EQ(spool.size(), pushed.size());
  for (int round = 0; round < 2; ++round) {
    std::vector<double> back;
    spool.ForEach([&](const double* v, std::size_t n) { back.insert(back.end(), v, v + n); });
    EXPECT_EQ(back, pushed);
  }
}

TEST(RanksOfPercentile, AsNumpyInterpolates) {
  // numpy.percentile([1, 2, 3, 4], 25) is 1.75: h = 0.75.
  const auto r = RanksOfPercentile(25.0, 4);
  EXPECT_EQ(r.lower, 0u);
  EXPECT_EQ(r.upper, 1u);
  EXPECT_DOUBLE_EQ(r.fraction, 0.75);
  EXPECT_DOUBLE_EQ(Interpolate(1.0, 2.0, r.fraction), 1.75);
  const auto top = RanksOfPercentile(100.0, 4);
  EXPECT_EQ(top.lower, 3u);
  EXPECT_EQ(top.upper, 3u);
}

}  // namespace
}  // namespace qxem::clean
