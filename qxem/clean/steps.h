// The cleaning steps' constructors and what they share; MakeStep (step.h)
// chooses among them.
#pragma once

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qxem/clean/step.h"

namespace qxem::clean {

using StepResult = Expected<std::unique_ptr<Step>>;

StepResult MakeRange(const std::string& argument, const Layout& layout);
StepResult MakePercentile(const std::string& argument, const Layout& layout);
StepResult MakeRolling(const std::string& argument, const Layout& layout);
StepResult MakeRepeated(const std::string& argument, const Layout& layout);
StepResult MakeCrop(const StepRequest& request, const Layout& layout);
StepResult MakeTemperature(const std::string& argument, const Layout& layout);
StepResult MakeDrift(const std::string& argument, const Layout& layout);

// A fault at one station, thrown by a step and reported as "file:line: message".
struct StationFault {
  std::size_t file_line;
  std::string message;
};

// A finite decimal number, the whole text.
inline std::optional<double> ArgumentNumber(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Leaves reading c of station i out, and its standard deviation with it.
inline void LeaveOut(Stations& s, std::size_t i, std::size_t c, const Layout& layout, Log& log,
                     std::string_view reason) {
  const double before = s.at(i, c);
  s.Set(i, c, kNaN);
  log.Reading(s, i, c, before, kNaN, reason);
  const std::size_t e = layout.channels[c].partner;
  if (!layout.channels[c].is_error && e != kNone && !std::isnan(s.at(i, e))) {
    const double err = s.at(i, e);
    s.Set(i, e, kNaN);
    log.Reading(s, i, e, err, kNaN, reason);
  }
}

// Hands every station of in on to out: for the steps that change stations
// where they are.
inline void HandOn(Stations& in, Stations& out) {
  if (out.empty()) {
    std::swap(in, out);
    return;
  }
  out.TakeRange(in, 0, in.size());
  in.Clear();
}

}  // namespace qxem::clean
