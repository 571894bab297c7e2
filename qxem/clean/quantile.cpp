#include "qxem/clean/quantile.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qxem::clean {

namespace {

// The bit pattern of a double as an unsigned key in the doubles' order.
std::uint64_t Key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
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
  std::uint64_t below = 0;
  std::size_t bucket = 0;
  while (bucket + 1 < histogram_.size() && below + histogram_[bucket] <= rank_) below += histogram_[bucket++];
  const std::uint64_t count = histogram_[bucket];
  rank_ -= below;
  prefix_ = (prefix_ << 16) | bucket;
  prefix_bits_ += 16;
  std::fill(histogram_.begin(), histogram_.end(), 0u);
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
  r.upper = std::min(r.lower + 1, n - 1);
  r.fraction = h - lower;
  return r;
}

double Interpolate(double a, double b, double t) {
  const double d = b - a;
  return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

}  // namespace qxem::clean
