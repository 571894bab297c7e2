/*
 * Pairs the stations of a reference with rows of a survey, by equal name or by smallest distance.
 * Both functions give one entry per reference station, in the reference's order, so the result is
 * indexed like the reference. Nothing marks a survey row as taken: two reference stations may get
 * the same one.
 */
#include "qxem/calibrate/matching.h"

#include <cmath>
#include <unordered_map>

namespace qxem::calibrate {

Expected<std::vector<std::optional<std::size_t>>> MatchByName(std::span<const std::string> reference,
                                                              std::span<const std::string> survey) {
  std::unordered_map<std::string, std::size_t> first;
  std::unordered_map<std::string, bool> twice;
  for (std::size_t i = 0; i < survey.size(); ++i) {
    // emplace leaves an existing entry alone, so first keeps the earliest row and a failed insert
    // marks the name as repeated.
    if (!first.emplace(survey[i], i).second) twice[survey[i]] = true;
  }
  std::vector<std::optional<std::size_t>> match;
  for (const std::string& name : reference) {
    const auto it = first.find(name);
    if (it == first.end()) {
      match.emplace_back();
      continue;
    }
    if (twice.count(name) != 0) return Error{"station \"" + name + "\" is on more than one row of the survey"};
    match.emplace_back(it->second);
  }
  return match;
}

std::vector<std::optional<std::size_t>> MatchByPosition(std::span<const double> reference_x,
                                                        std::span<const double> reference_y,
                                                        std::span<const double> survey_x,
                                                        std::span<const double> survey_y, double max_distance_m) {
  std::vector<std::optional<std::size_t>> match;
  for (std::size_t r = 0; r < reference_x.size(); ++r) {
    std::optional<std::size_t> best;
    double best_distance = max_distance_m;
    for (std::size_t s = 0; s < survey_x.size(); ++s) {
      const double d = std::hypot(survey_x[s] - reference_x[r], survey_y[s] - reference_y[r]);
      // A station exactly at the limit gets in only by the second test, while best is empty; later
      // ties are refused. A NaN distance passes neither.
      if (d < best_distance || (!best && d == best_distance)) {
        best = s;
        best_distance = d;
      }
    }
    match.push_back(best);
  }
  return match;
}

}  // namespace qxem::calibrate
