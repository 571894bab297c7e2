/*
 * Tallies station results one at a time and keeps each chi-squared as a plain list up to kExact
 * stations and, from the first station on, in a log-scaled histogram. Median reads the list while
 * it is complete and the histogram after that. Warning compares the two counters and quotes that
 * median.
 */
#include "qxem/invert/poor_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qxem::invert {

void PoorFit::Add(const StationResult& result) {
  if (result.error) return;
  ++stations_;
  if (result.chi2 > kPoorChi2) ++poor_;
  if (stations_ <= kExact) {
    exact_.push_back(result.chi2);
  } else {
    // Swapping with a temporary gives the buffer back, which clear() would keep; the histogram
    // already counts these values.
    std::vector<double>().swap(exact_);
  }
  const double decades = std::log10(std::max(result.chi2, 1e-300)) - kLowestDecade;
  // A chi-squared of 1 gives 30 decades, bin 30000; 0 is raised to 1e-300, falls below the range
  // and is clamped into bin 0.
  const int bin = static_cast<int>(std::floor(decades * kBinsPerDecade));
  ++bins_[static_cast<std::size_t>(std::clamp(bin, 0, static_cast<int>(bins_.size()) - 1))];
}

double PoorFit::Median() const {
  if (stations_ == 0) return 0.0;
  const std::size_t half = (stations_ + 1) / 2;
  if (stations_ <= kExact) {
    std::vector<double> v = exact_;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(half - 1), v.end());
    return v[half - 1];
  }
  std::size_t seen = 0;
  for (std::size_t b = 0; b < bins_.size(); ++b) {
    seen += bins_[b];
    if (seen >= half) {
      // the bin's centre in log chi-squared
      return std::pow(10.0, kLowestDecade + (static_cast<double>(b) + 0.5) / kBinsPerDecade);
    }
  }
  return 0.0;
}

std::optional<std::string> PoorFit::Warning(bool lateral, const PoorFitNames& names) const {
  // With no stations this is 0 > 0, so nothing is told.
  if (!(static_cast<double>(poor_) > kPoorShare * static_cast<double>(stations_))) return std::nullopt;
  char median[32];
  std::snprintf(median, sizeof median, "%.3g", Median());
  return std::to_string(poor_) + " of " + std::to_string(stations_) +
         " stations fit poorly (chi-squared per reading above 4; median " + median +
         "): likely the errors are too small (" + names.error + ", the _err columns)" +
         (lateral ? ", the lateral coupling too strong (" + names.lateral + ")," : std::string()) +
         " or the coil names or heights wrong";
}

}  // namespace qxem::invert
