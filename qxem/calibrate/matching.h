// Which survey station each station of a calibration line's reference is:
// by a station name both files give, or by position within a distance.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qxem/expected.h"

namespace qxem::calibrate {

// For each reference name, the index of the survey row of that name, or
// nullopt where the survey has none. An error naming a name the survey
// gives to more than one row that a reference station asks for.
Expected<std::vector<std::optional<std::size_t>>> MatchByName(std::span<const std::string> reference,
                                                              std::span<const std::string> survey);

// For each reference position, the nearest survey position no farther
// than max_distance_m (the first in the survey's order of those equally
// near), or nullopt.
std::vector<std::optional<std::size_t>> MatchByPosition(std::span<const double> reference_x,
                                                        std::span<const double> reference_y,
                                                        std::span<const double> survey_x,
                                                        std::span<const double> survey_y, double max_distance_m);

}  // namespace qxem::calibrate
