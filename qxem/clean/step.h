// A cleaning step: stations in, stations out, and an account of every
// reading it changed or left out and every station it dropped.
//
// Steps stream: Push takes the next block of stations in survey order and
// hands on those that are final (a median over a window, or a merge of
// repeated stations, holds back a few until the stations after them have
// come); Finish hands on the rest. A step that needs a whole column first
// (a percentile, the base-station readings of a day) asks for passes over
// the survey, and sees every station, as the steps before it leave it,
// through Observe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qxem/clean/stations.h"
#include "qxem/expected.h"

namespace qxem::clean {

// What a step did, for the summary on standard error.
struct StepReport {
  std::string label;  // the step as the command line gives it: "--range HCP10f6400h0:0:100"
  std::size_t readings_changed = 0;
  std::size_t readings_left_out = 0;
  std::size_t stations_changed = 0;  // with a reading changed or left out
  std::size_t stations_dropped = 0;
};

// "--range HCP10f6400h0:0:100: 2 readings left out and 0 changed, at 2 stations; 0 stations dropped".
std::string Describe(const StepReport& report);

// One change: a reading (column set) or a whole station (column empty).
// Rows come in the order of the stations within one step, while the steps'
// rows interleave as blocks of stations pass; a sink that wants them step
// by step (as the command writes them) sorts by step_index.
struct LogRow {
  std::size_t step_index = 0;
  std::string_view step;
  std::size_t file_line = 0;
  std::string_view column;
  double before = kNaN;  // NaN: none
  double after = kNaN;   // NaN: left out
  std::string_view reason;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Add(const LogRow& row) = 0;
};

// A step's account, counted into its report and, with a sink, row by row.
class Log {
 public:
  Log(std::size_t step_index, StepReport* report, LogSink* sink, const Layout& layout)
      : step_index_(step_index), report_(report), sink_(sink), layout_(layout) {}
  // Reading `channel` of station i goes from before to after (NaN: left out).
  void Reading(const Stations& s, std::size_t i, std::size_t channel, double before, double after,
               std::string_view reason);
  void Dropped(std::size_t file_line, std::string_view reason);
  // Whether rows are written: a reason that costs text to make is made only then.
  bool wants_rows() const { return sink_ != nullptr; }

 private:
  std::size_t step_index_;
  StepReport* report_;
  LogSink* sink_;
  const Layout& layout_;
  std::size_t last_station_ = kNone;
};

class Step {
 public:
  virtual ~Step() = default;

  // Another pass over the survey is wanted before the step can clean.
  virtual bool WantsPass() const { return false; }
  virtual void Observe(const Stations&) {}
  virtual void EndPass() {}

  // Push and Observe read of a station no more than its file line, base
  // flag, time and readings (not its position, line or text), so that the
  // passes before the step can take their stations from a spool of those
  // (reading_spool.h) instead of the survey's text.
  virtual bool ReadsReadingsOnly() const { return false; }
  // Observe looks at the base stations alone.
  virtual bool ObservesBaseOnly() const { return false; }

  // Each station comes out of Push as it alone and what the passes
  // observed make it, and Push keeps nothing from one block to the next,
  // so that blocks may go through it on several threads at once.
  virtual bool Independent() const { return false; }

  // A step whose Push only readies the stations it hands on (in order,
  // cheaply) and leaves the work on them to Work, called next with Push's
  // out and the same log, on any thread, several blocks at once.
  virtual bool HasWork() const { return false; }
  virtual void Work(Stations&, Log&) const {}

  // Called before each run of stations through the step.
  virtual void Begin() {}
  // Takes the stations of in (left empty or in any state) and appends
  // those it is done with to out.
  virtual void Push(Stations& in, Stations& out, Log& log) = 0;
  virtual void Finish(Stations&, Log&) {}
};

// A step as the command line names it: "range", "percentile", "rolling",
// "repeated", "crop", "temperature", "drift"; argument as given there.
// A crop polygon's vertices (x, y in the survey's CRS) come from the face,
// which reads the file.
struct StepRequest {
  std::string name;
  std::string argument;
  std::vector<std::pair<double, double>> polygon;
  // A step made by another library from what the face read (--calibration's table).
  std::function<Expected<std::unique_ptr<Step>>(const Layout&)> make = nullptr;
  // The step as the face names it in messages and reports; empty: the
  // command's option, "--" and the name.
  std::string option = {};
};

// The step made for the survey's layout; a fault in the request is told
// after the step's name as the face gives it ("--rolling: ...").
Expected<std::unique_ptr<Step>> MakeStep(const StepRequest& request, const Layout& layout);

// The step's name in messages: "--range" (StepRequest::option).
std::string StepOption(const StepRequest& request);
// The label of a request in reports and the log: "--range HCP10:0:100".
std::string StepLabel(const StepRequest& request);

}  // namespace qxem::clean
