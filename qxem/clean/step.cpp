/*
 * Tallies what a step changes, leaves out or drops, passes each change to the sink if there is
 * one, and words the step's label and summary.
 */
#include "qxem/clean/step.h"

namespace qxem::clean {

namespace {

std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string Describe(const StepReport& r) {
  return r.label + ": " + Count(r.readings_left_out, "reading", "readings") + " left out and " +
         std::to_string(r.readings_changed) + " changed, at " + Count(r.stations_changed, "station", "stations") +
         "; " + Count(r.stations_dropped, "station", "stations") + " dropped";
}

void Log::Reading(const Stations& s, std::size_t i, std::size_t channel, double before, double after,
                  std::string_view reason) {
  const Channel& c = layout_.channels[channel];
  // Errors get a row but no count, so a value left out with its error is one reading, not two.
  if (!c.is_error) {
    if (after != after) {
      ++report_->readings_left_out;
    } else {
      ++report_->readings_changed;
    }
    if (s.file_line[i] != last_station_) {
      ++report_->stations_changed;
      last_station_ = s.file_line[i];
    }
  }
  // The row's texts are views, so a sink keeping rows must copy the reason.
  if (sink_) sink_->Add(LogRow{step_index_, report_->label, s.file_line[i], c.name, before, after, reason});
}

void Log::Dropped(std::size_t file_line, std::string_view reason) {
  ++report_->stations_dropped;
  if (sink_) sink_->Add(LogRow{step_index_, report_->label, file_line, {}, kNaN, kNaN, reason});
}

std::string StepOption(const StepRequest& request) {
  return request.option.empty() ? "--" + request.name : request.option;
}

std::string StepLabel(const StepRequest& request) {
  return StepOption(request) + (request.argument.empty() ? "" : " " + request.argument);
}

}  // namespace qxem::clean
