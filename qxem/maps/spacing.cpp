/*
 * Finds each station's nearest neighbour through a grid of buckets and takes the median of those
 * distances. Buckets is built once from all the coordinates, then asked for one station at a time;
 * NaN marks a station without a neighbour and is dropped before the median.
 */
#include "qxem/maps/spacing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qxem::maps {

namespace {

// The stations sorted into square buckets about one station each, so that
// a nearest neighbour is found among the rings of buckets around a
// station's own, stopping once a ring lies beyond the best distance.
class Buckets {
 public:
  Buckets(std::span<const double> x, std::span<const double> y) : x_(x), y_(y) {
    const auto [xl, xh] = std::minmax_element(x.begin(), x.end());
    const auto [yl, yh] = std::minmax_element(y.begin(), y.end());
    x0_ = *xl;
    y0_ = *yl;
    const double w = *xh - *xl, h = *yh - *yl, n = static_cast<double>(x.size());
    // About n buckets over the extent; a survey along one line gets a
    // row of them.
    side_ = std::max(std::sqrt(w * h / n), std::max(w, h) / n);
    // All stations at one position give a side of zero, which would be divided by below.
    if (!(side_ > 0.0)) side_ = 1.0;
    // The one added makes room for the largest coordinate. Five stations along y from 0 to 7 have
    // a side of 1.4, so one column and six rows.
    nx_ = static_cast<std::int64_t>(w / side_) + 1;
    ny_ = static_cast<std::int64_t>(h / side_) + 1;
    // A counting sort: counts go in one place late, so that the running sum turns them into
    // starts. Buckets of 2, 0 and 1 stations give 0, 2, 2, 3, and bucket b holds order_[start_[b]]
    // up to order_[start_[b + 1]].
    start_.assign(static_cast<std::size_t>(nx_ * ny_) + 1, 0);
    for (std::size_t i = 0; i < x.size(); ++i) ++start_[Bucket(i) + 1];
    for (std::size_t b = 1; b < start_.size(); ++b) start_[b] += start_[b - 1];
    order_.resize(x.size());
    // A copy to advance while placing stations; start_ itself must stay as it is for Nearest.
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < x.size(); ++i) order_[fill[Bucket(i)]++] = i;
  }

  double Nearest(std::size_t i) const {
    const std::int64_t bx = Column(x_[i]), by = Row(y_[i]);
    double best = std::numeric_limits<double>::infinity();
    for (std::int64_t ring = 0;; ++ring) {
      // Every station of ring r or beyond is at least (r - 1) buckets away.
      if (static_cast<double>(ring - 1) * side_ > best) break;
      // The ring has passed all four sides, so no bucket is left. This ends the search when no
      // station is apart and best stays infinite.
      if (bx - ring < 0 && by - ring < 0 && bx + ring >= nx_ && by + ring >= ny_) break;
      for (std::int64_t cy = by - ring; cy <= by + ring; ++cy) {
        if (cy < 0 || cy >= ny_) continue;
        const bool edge_row = cy == by - ring || cy == by + ring;
        // The ring's top and bottom rows are walked whole, the rows between only at their two
        // ends: ring 2 around column 5 visits columns 3 and 7.
        for (std::int64_t cx = bx - ring; cx <= bx + ring; cx += (edge_row || ring == 0) ? 1 : 2 * ring) {
          if (cx < 0 || cx >= nx_) continue;
          const std::size_t b = static_cast<std::size_t>(cy * nx_ + cx);
          for (std::size_t k = start_[b]; k < start_[b + 1]; ++k) {
            const std::size_t j = order_[k];
            const double d = std::hypot(x_[j] - x_[i], y_[j] - y_[i]);
            // A distance of zero is the station itself or another at its position.
            if (d > 0.0 && d < best) best = d;
          }
        }
      }
    }
    return std::isinf(best) ? std::numeric_limits<double>::quiet_NaN() : best;
  }

 private:
  std::int64_t Column(double x) const { return std::min(nx_ - 1, static_cast<std::int64_t>((x - x0_) / side_)); }
  std::int64_t Row(double y) const { return std::min(ny_ - 1, static_cast<std::int64_t>((y - y0_) / side_)); }
  std::size_t Bucket(std::size_t i) const { return static_cast<std::size_t>(Row(y_[i]) * nx_ + Column(x_[i])); }

  // Views of the caller's coordinates, which must outlive this object.
  std::span<const double> x_, y_;
  double x0_ = 0.0, y0_ = 0.0, side_ = 1.0;
  std::int64_t nx_ = 1, ny_ = 1;
  std::vector<std::size_t> start_, order_;
};

}  // namespace

std::vector<double> NearestDistances(std::span<const double> x_m, std::span<const double> y_m) {
  std::vector<double> d(x_m.size(), std::numeric_limits<double>::quiet_NaN());
  // Also keeps empty input from Buckets, which needs at least one station for its extent.
  if (x_m.size() < 2) return d;
  const Buckets buckets(x_m, y_m);
  for (std::size_t i = 0; i < x_m.size(); ++i) d[i] = buckets.Nearest(i);
  return d;
}

double MedianSpacing(std::span<const double> x_m, std::span<const double> y_m) {
  std::vector<double> d = NearestDistances(x_m, y_m);
  // NaN has no place in an ordering, so it must go before the sort.
  std::erase_if(d, [](double v) { return std::isnan(v); });
  if (d.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(d.begin(), d.end());
  const std::size_t m = d.size() / 2;
  return d.size() % 2 == 1 ? d[m] : 0.5 * (d[m - 1] + d[m]);
}

}  // namespace qxem::maps
