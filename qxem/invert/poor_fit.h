// The warning that a survey fits poorly: when more than a tenth of the
// stations with a model end with chi-squared per reading above 4, the
// readings and the model disagree beyond their errors, and a user who
// looks only at the exit status should still hear of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qxem/invert/station.h"

namespace qxem::invert {

// The options a face sets the errors and the coupling by, as the warning
// names them: the command's by default.
struct PoorFitNames {
  std::string error = "--error";
  std::string lateral = "--lateral";
};

class PoorFit {
 public:
  // One station's result; one without a model is not counted.
  void Add(const StationResult& result);
  // The one line to tell (how many, the median chi-squared and the likely
  // causes), or nullopt when the fit is not poor. lateral: stations were
  // coupled, which is then one of the causes.
  std::optional<std::string> Warning(bool lateral, const PoorFitNames& names = {}) const;

  std::size_t stations() const { return stations_; }
  std::size_t poor() const { return poor_; }
  // The median chi-squared per reading: the middle station's (the lower of
  // the two middle ones for an even count); beyond kExact stations, to
  // 0.1 % from a histogram, so memory stays bounded whatever the survey's
  // size.
  double Median() const;

  static constexpr std::size_t kExact = std::size_t{1} << 20;

 private:
  static constexpr int kBinsPerDecade = 1000;
  static constexpr int kLowestDecade = -30;
  static constexpr int kDecades = 60;
  std::size_t stations_ = 0;
  std::size_t poor_ = 0;
  std::vector<double> exact_;
  std::vector<std::size_t> bins_ = std::vector<std::size_t>(kBinsPerDecade * kDecades);
};

inline constexpr double kPoorChi2 = 4.0;      // chi-squared per reading above it is a poor fit
inline constexpr double kPoorShare = 0.1;     // ... told when more than this share of stations

}  // namespace qxem::invert
