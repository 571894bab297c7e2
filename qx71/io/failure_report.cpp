// The ends of the run: the five-line failure report, the stop and the
// common end of run, with the unit contexts and line numbers the report
// shows.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/run_state.h"

namespace qx::io {
namespace {

constexpr std::string_view kSourceName = "QX71        ";

constexpr std::string_view kClassText[] = {
    "",               "Hard data",      "Device name",   "Operation",
    "File system",    "Device offline", "Lost file",     "File name",
    "Device full",    "Unknown device", "File not found", "Protected file",
    "File in use",    "File not open",  "Data format",   "Line too long",
    "Blocking",       "List directed",
};

struct RunTimeMessage {
  std::uint16_t code;
  std::string_view text;
};
constexpr RunTimeMessage kRunTimeMessages[] = {
    {2000, "stack overflow"},
    {2001, "no room in heap"},
    {2100, "REAL divide by zero"},
    {2101, "REAL math overflow"},
    {2103, "EXP argument range"},
    {2105, "LN of non-positive argument"},
    {2136, "REAL Indefinite (uninitialized or previous error)"},
    {2201, "long integer math overflow"},
};

// Every number of the report takes five columns.
std::string Decimal(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%5u", value);
  return buf;
}
std::string Hex(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, " %04X", value & 0xFFFFu);
  return buf;
}

enum class EndKind { Stop, Failure };

// The status owed to standard output's fate, 0 while it is intact. A reader
// that has gone ends the run as the pipe signal would have; any other loss
// of output is a failure.
int StdoutStatus(platform::Host::StdoutState state) {
  switch (state) {
    case platform::Host::StdoutState::kIntact: return 0;
    case platform::Host::StdoutState::kReaderGone: return 128 + SIGPIPE;
    case platform::Host::StdoutState::kFailed: return 1;
  }
  return 1;
}

// Closes every connected unit, newest first, and exits. After a stop a
// report file whose last block cannot be written is a failure of its own:
// the user must not take a truncated report for a complete one.
[[noreturn]] void EndOfRun(EndKind kind, int status) {
  RunState& run = Run();
  for (;;) {
    std::size_t newest = kMaxUnits;
    for (std::size_t i = 0; i < kMaxUnits; ++i) {
      if (run.units[i] && (newest == kMaxUnits || run.unit_age[i] > run.unit_age[newest])) {
        newest = i;
      }
    }
    if (newest == kMaxUnits) break;
    UnitEntry entry = std::move(*run.units[newest]);
    run.units[newest].reset();
    const bool closed = CloseDestination(entry);
    if (!closed && kind == EndKind::Stop && !run.reported) {
      IoFailureOn(entry.name, static_cast<std::uint16_t>(IoClass::DeviceFull), 1000);
    }
  }
  run.host->FlushStdout();
  // Output lost even at the last flush makes the run no success.
  if (status == 0) status = StdoutStatus(run.host->StdoutFate());
  run.host->Exit(status);
  std::abort();  // a host's exit does not come back
}

[[noreturn]] void Report(const FailureInfo& failure) {
  RunState& run = Run();
  if (run.reported) {
    // A failure while closing after a report: the report already stands.
    EndOfRun(EndKind::Failure, 1);
  }
  run.reported = true;
  run.host->WriteStdout(FormatFailureReport(failure, run));
  EndOfRun(EndKind::Failure, 1);
}

}  // namespace

std::string FormatFailureReport(const FailureInfo& failure, const RunState& run) {
  std::string out = "\r\n";
  out += "? Error: ";
  out += failure.message;
  out += "\r\n";
  out += "  Error Code" + Decimal(failure.code);
  if (failure.status != 0) out += ", Status " + Hex(failure.status);
  out += "\r\n";
  // Line 5 identifies the failing place by the innermost unit's depth and
  // line number, and the stack by the number of active units.
  unsigned segment = 0;
  if (run.context_count > 0) {
    if (run.line != 0) out += " Line " + Decimal(run.line);
    const UnitContext& top = run.contexts[run.context_count - 1];
    out += " In ";
    out.append(top.name.data(), top.name.size());
    out += " Of ";
    out += kSourceName;
    out += "\r\n";
    segment = static_cast<unsigned>(run.context_count);
  }
  out += "PC =" + Hex(segment) + ":" + Hex(run.line) + "; SS =" + Hex(0) +
         ", FP =" + Hex(static_cast<unsigned>(run.context_count)) + ", SP =" + Hex(0) + "\r\n";
  return out;
}

void UnitStart(std::string_view name) {
  RunState& run = Run();
  if (run.context_count == kMaxContexts) RunTimeFailure(2001);
  UnitContext& context = run.contexts[run.context_count];
  context.name.fill(' ');
  std::copy_n(name.begin(), std::min(name.size(), context.name.size()), context.name.begin());
  ++run.context_count;
}

void UnitReturn() {
  RunState& run = Run();
  if (run.context_count > 0) --run.context_count;
}

void SetLine(std::uint16_t line) { Run().line = line; }

void IoFailureOn(std::string_view file, std::uint16_t cls, std::uint16_t code) {
  FailureInfo failure;
  failure.message = std::string(kClassText[cls]) + " error in file " + std::string(file);
  if (failure.message.size() > 78) failure.message.resize(78);
  failure.code = code;
  failure.status = cls;
  Report(failure);
}

void IoFailure(IoClass cls, std::uint16_t code) {
  RunState& run = Run();
  UnitEntry* file = run.statement.unit != nullptr ? run.statement.unit : run.current_file;
  const auto number = static_cast<std::uint16_t>(cls);
  if (file == nullptr) {
    Report(FailureInfo{"Operation error in runtime", code, 0});
  }
  IoFailureOn(file->name, number, code);
}

void RunTimeFailure(std::uint16_t code) {
  std::string_view text = "";
  for (const RunTimeMessage& m : kRunTimeMessages) {
    if (m.code == code) text = m.text;
  }
  Report(FailureInfo{std::string(text), code, 0});
}

void Stop() {
  RunState& run = Run();
  UnitEntry& console = ConsoleOutput();
  if (run.phase == ConsolePhase::AfterOutput && console.line_end_pending) {
    SendConsole("\r\n");
  }
  SendConsole("Stop - Program terminated.");
  SendConsole("\r\n");
  console.line_end_pending = false;
  EndOfRun(EndKind::Stop, 0);
}

void EndOnSignal(int signal) {
  EndOfRun(EndKind::Failure, 128 + signal);
}

void CheckInterruption() {
  RunState& run = Run();
  if (const int signal = run.host->TakeSignal(); signal != 0) EndOnSignal(signal);
  if (const int status = StdoutStatus(run.host->StdoutFate()); status != 0) {
    EndOfRun(EndKind::Failure, status);
  }
}

}  // namespace qx::io
