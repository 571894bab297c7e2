// An exact order statistic of a column streamed past several times, in
// bounded memory: each pass narrows the value down by sixteen bits of its
// ordered bit pattern (a histogram of 65536 counts), until the few values
// left fit in memory and are sorted. One pass for a column of up to 16384
// values, else typically two or three.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>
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
  // Whether the next pass counts the same values as other's does, so
  // that one of them can count for both (CountsOf).
  bool SameWindow(const OrderStatistic& other) const {
    return first_pass_ == other.first_pass_ && collecting_ == other.collecting_ &&
           prefix_bits_ == other.prefix_bits_ && prefix_ == other.prefix_;
  }
  // The counts of a pass of other's, which looked at the same values.
  void CountsOf(const OrderStatistic& other) {
    histogram_ = other.histogram_;
    kept_ = other.kept_;
    overflow_ = other.overflow_;
  }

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

// Doubles written once and read back in order as often as wanted: in
// memory while they are few, then in a temporary file, so that memory stays
// bounded whatever their number.
class DoubleSpool {
 public:
  DoubleSpool() = default;
  ~DoubleSpool();
  DoubleSpool(const DoubleSpool&) = delete;
  DoubleSpool& operator=(const DoubleSpool&) = delete;
  DoubleSpool(DoubleSpool&& o) noexcept
      : buffer_(std::move(o.buffer_)), file_(std::exchange(o.file_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  DoubleSpool& operator=(DoubleSpool&& o) noexcept {
    std::swap(buffer_, o.buffer_);
    std::swap(file_, o.file_);
    std::swap(size_, o.size_);
    return *this;
  }
  void Push(double v) {
    if (buffer_.size() == kBuffer) Spill();
    buffer_.push_back(v);
    ++size_;
  }
  void Push(const double* v, std::size_t n);
  std::uint64_t size() const { return size_; }
  // Calls f(const double* values, std::size_t n) over every value in order.
  template <typename F>
  void ForEach(F&& f) {
    if (file_) {
      Spill();
      std::rewind(file_);
      std::vector<double> chunk(kBuffer);
      for (;;) {
        const std::size_t n = std::fread(chunk.data(), sizeof(double), chunk.size(), file_);
        if (n == 0) break;
        f(static_cast<const double*>(chunk.data()), n);
      }
      CheckRead();
      std::fseek(file_, 0, SEEK_END);
    }
    if (!buffer_.empty()) f(static_cast<const double*>(buffer_.data()), buffer_.size());
  }

  static constexpr std::size_t kBuffer = 1 << 13;

 private:
  void Spill();
  void CheckRead();
  std::vector<double> buffer_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// Exact percentiles of a column streamed past once: the values are kept in
// a spool and the order statistics narrowed down over it.
class ColumnPercentiles {
 public:
  void Add(double v) { values_.Push(v); }
  void Add(const double* v, std::size_t n) { values_.Push(v, n); }
  std::uint64_t count() const { return values_.size(); }
  // The percentiles (0 to 100) of the values added; none without values.
  std::vector<double> Find(const std::vector<double>& percentiles);

 private:
  DoubleSpool values_;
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
