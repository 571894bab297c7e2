/*
 * Applies calibration lines to survey stations as one step of a cleaning chain.
 * MakeCalibrationStep resolves each line to channel indices once, so Push parses no names. Push
 * changes the readings of a batch in place, logging each change, and then hands the batch on to
 * out. A channel's ECa and its partner error are changed with the same line.
 */
#include "qxem/calibrate/calibration_step.h"

#include <cmath>
#include <string>
#include <utility>

#include "qxem/calibrate/calibration.h"

namespace qxem::calibrate {

namespace {

struct Target {
  std::size_t channel;
  std::size_t error_channel;  // clean::kNone without one
  CoilLine line;
};

class CalibrationStep : public clean::Step {
 public:
  explicit CalibrationStep(std::vector<Target> targets) : targets_(std::move(targets)) {}

  void Push(clean::Stations& in, clean::Stations& out, clean::Log& log) override {
    for (std::size_t i = 0; i < in.size(); ++i) {
      // The ECa and its error are separate channels, and neither result depends on the other, so
      // their order here is free.
      for (const Target& t : targets_) {
        Change(in, i, t.channel, ApplyToReading(t.line.a, t.line.b_mS_per_m, in.at(i, t.channel)), log);
        if (t.error_channel != clean::kNone) {
          Change(in, i, t.error_channel, ApplyToError(t.line.a, in.at(i, t.error_channel)), log);
        }
      }
    }
    // An empty out can take the whole batch in one swap; otherwise the stations already in it must
    // stay, and the new ones are taken over one by one.
    if (out.empty()) {
      std::swap(in, out);
      return;
    }
    for (std::size_t i = 0; i < in.size(); ++i) out.TakeFrom(in, i);
    in.Clear();
  }

 private:
  // A missing value stays missing, and a value the line does not move (a = 1, b = 0) gets no log
  // entry.
  static void Change(clean::Stations& s, std::size_t i, std::size_t c, double after, clean::Log& log) {
    const double before = s.at(i, c);
    if (std::isnan(before) || after == before) return;
    if (!std::isfinite(after)) return;  // beyond a double: the reading is left as it was read
    s.Set(i, c, after);
    log.Reading(s, i, c, before, after, "calibrated");
  }

  std::vector<Target> targets_;
};

}  // namespace

Expected<std::unique_ptr<clean::Step>> MakeCalibrationStep(const std::vector<CoilLine>& lines,
                                                           const survey::CoilRules& rules,
                                                           const clean::Layout& layout) {
  std::vector<Target> targets;
  for (const CoilLine& line : lines) {
    bool found = false;
    for (std::size_t c = 0; c < layout.channels.size(); ++c) {
      const clean::Channel& ch = layout.channels[c];
      if (!ch.is_eca || ch.is_error) continue;
      const auto [base, reading] = survey::SplitReadingSuffix(ch.name);
      if (reading != survey::Reading::kEca) continue;
      auto coil = survey::ParseCoilName(base, rules);
      // A channel whose name does not parse under the rules is passed over. The search goes on
      // after a match, so each ECa channel of the coil gets its own target.
      if (!coil || !(*coil == line.coil)) continue;
      targets.push_back({c, ch.partner, line});
      found = true;
    }
    if (!found) return Error{"the survey has no ECa column of coil " + line.name};
  }
  return std::unique_ptr<clean::Step>(std::make_unique<CalibrationStep>(std::move(targets)));
}

}  // namespace qxem::calibrate
