/*
 * Finds exact percentiles of a column without sorting it whole. Find turns each percentile into
 * two neighbouring ranks, then runs the spooled values past one OrderStatistic per rank until all
 * are done, and interpolates between each pair. Within a pass Add must see every value before
 * EndPass narrows the window, and the rank must be set before the first EndPass.
 */
#include "qxem/clean/quantile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace qxem::clean {

namespace {

// The bit pattern of a double as an unsigned key in the doubles' order.
std::uint64_t Key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // Negative doubles have larger bit patterns the further they are from zero, so their bits are
  // flipped; the others get the top bit set and so sort above them. -0.0 comes directly below 0.0.
  return (bits & kSign) ? ~bits : bits | kSign;
}

double FromKey(std::uint64_t key) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return std::bit_cast<double>((key & kSign) ? key & ~kSign : ~key);
}

}  // namespace

OrderStatistic::OrderStatistic() : histogram_(1 << 16, 0) {}

void OrderStatistic::Add(double v) {
  if (done_) return;
  const std::uint64_t key = Key(v);
  // Tests for a prefix first, since a shift by the full 64 bits is undefined.
  if (prefix_bits_ > 0 && (key >> (64 - prefix_bits_)) != prefix_) return;
  if (collecting_) {
    kept_.push_back(key);
    return;
  }
  if (first_pass_) {
    if (kept_.size() < kFirstPass) {
      kept_.push_back(key);
    } else {
      overflow_ = true;
    }
  }
  // The first pass counts by the top 16 bits of the key, the next by the 16 below them, and so on.
  // Counting goes on beside kept_, so the first pass still serves if the column proves too long.
  ++histogram_[(key >> (48 - prefix_bits_)) & 0xFFFF];
}

void OrderStatistic::EndPass() {
  if (done_) return;
  if (first_pass_) {
    first_pass_ = false;
    collecting_ = !overflow_;
    if (!collecting_) kept_ = {};
  }
  if (collecting_) {
    std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(rank_), kept_.end());
    value_ = FromKey(kept_[rank_]);
    done_ = true;
    kept_ = {};
    return;
  }
  // Finds the bucket holding the rank. With counts 3, 0, 5 and rank 4, the first two buckets are
  // passed, below is 3, and the value has rank 1 within the third.
  std::uint64_t below = 0;
  std::size_t bucket = 0;
  while (bucket + 1 < histogram_.size() && below + histogram_[bucket] <= rank_) below += histogram_[bucket++];
  const std::uint64_t count = histogram_[bucket];
  rank_ -= below;
  prefix_ = (prefix_ << 16) | bucket;
  prefix_bits_ += 16;
  std::fill(histogram_.begin(), histogram_.end(), 0u);
  // After four passes the prefix is the whole key, so even a column of equal values, which never
  // thins out, comes to an end.
  if (prefix_bits_ == 64) {
    value_ = FromKey(prefix_);
    done_ = true;
  } else if (count <= kCollect) {
    collecting_ = true;
    histogram_ = {};
    kept_.reserve(count);
  }
}

PercentileRanks RanksOfPercentile(double p, std::uint64_t n) {
  // h = (n - 1) p / 100; the value is v[floor h] + (h - floor h)(v[floor h + 1] - v[floor h]).
  const double h = static_cast<double>(n - 1) * p / 100.0;
  const double lower = std::floor(h);
  PercentileRanks r;
  r.lower = static_cast<std::uint64_t>(lower);
  // At the 100th percentile of 4 values h is 3, and the upper rank is held at 3, the last. n must
  // be at least 1, or n - 1 wraps round.
  r.upper = std::min(r.lower + 1, n - 1);
  r.fraction = h - lower;
  return r;
}

DoubleSpool::~DoubleSpool() {
  if (file_) std::fclose(file_);
}

void DoubleSpool::Push(const double* v, std::size_t n) {
  while (n > 0) {
    if (buffer_.size() == kBuffer) Spill();
    const std::size_t take = std::min(n, kBuffer - buffer_.size());
    buffer_.insert(buffer_.end(), v, v + take);
    size_ += take;
    v += take;
    n -= take;
  }
}

void DoubleSpool::Spill() {
  if (buffer_.empty()) return;
  if (!file_) file_ = std::tmpfile();
  if (!file_ || std::fwrite(buffer_.data(), sizeof(double), buffer_.size(), file_) != buffer_.size()) {
    throw std::runtime_error("a temporary file for a column's values: write failed");
  }
  buffer_.clear();
}

void DoubleSpool::CheckRead() {
  if (std::ferror(file_)) throw std::runtime_error("a temporary file for a column's values: read failed");
}

std::vector<double> ColumnPercentiles::Find(const std::vector<double>& percentiles) {
  const std::uint64_t n = values_.size();
  if (n == 0) return {};
  std::vector<PercentileRanks> ranks;
  std::vector<OrderStatistic> stats(2 * percentiles.size());
  for (std::size_t k = 0; k < percentiles.size(); ++k) {
    ranks.push_back(RanksOfPercentile(percentiles[k], n));
    stats[2 * k].SetRank(ranks[k].lower);
    stats[2 * k + 1].SetRank(ranks[k].upper);
  }
  std::vector<std::size_t> counter(stats.size());
  for (;;) {
    // Statistics narrowed to the same values are counted once.
    for (std::size_t i = 0; i < stats.size(); ++i) {
      counter[i] = i;
      for (std::size_t j = 0; j < i; ++j) {
        // SameWindow doesn't look at done_, so a finished statistic must be ruled out here: it
        // ignores values and has no counts to share.
        if (counter[j] == j && !stats[j].done() && stats[j].SameWindow(stats[i])) {
          counter[i] = j;
          break;
        }
      }
    }
    values_.ForEach([&](const double* v, std::size_t m) {
      for (std::size_t k = 0; k < stats.size(); ++k) {
        if (stats[k].done() || counter[k] != k) continue;
        for (std::size_t i = 0; i < m; ++i) stats[k].Add(v[i]);
      }
    });
    // The counts are shared out before any EndPass, which clears them and moves the window.
    for (std::size_t k = 0; k < stats.size(); ++k) {
      if (!stats[k].done() && counter[k] != k) stats[k].CountsOf(stats[counter[k]]);
    }
    bool done = true;
    for (OrderStatistic& s : stats) {
      s.EndPass();
      done = done && s.done();
    }
    if (done) break;
  }
  std::vector<double> out;
  for (std::size_t k = 0; k < percentiles.size(); ++k) {
    out.push_back(Interpolate(stats[2 * k].value(), stats[2 * k + 1].value(), ranks[k].fraction));
  }
  return out;
}

double Interpolate(double a, double b, double t) {
  const double d = b - a;
  // Working from the nearer end gives exactly a at t = 0 and exactly b at t = 1.
  return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

}  // namespace qxem::clean
