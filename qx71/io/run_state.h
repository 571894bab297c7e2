// The runtime's one run state and the internal operations its parts share.
// Nothing outside io/ includes this header; program units use io/api.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/api.h"
#include "io/destination_name.h"
#include "io/list_input.h"
#include "io/template_scanner.h"
#include "platform/host.h"

namespace qx::io {

enum class ConsolePhase { Fresh, AfterInput, AfterOutput };

// One connected unit: a console direction, or the report unit on a disk
// file or a device.
struct UnitEntry {
  std::int32_t number = 0;
  std::string name;  // as the failure report shows it
  DestinationKind kind = DestinationKind::Console;
  bool console_input = false;  // the console's input direction
  // Device state: a record has been sent and its line not yet ended.
  bool line_end_pending = false;
  std::unique_ptr<platform::ByteSink> device;  // printer or serial line
  std::unique_ptr<platform::DiskFile> file;
  std::string block;            // disk block buffer, at most 512 bytes
  std::uint64_t written = 0;    // bytes that reached the disk
};

struct UnitContext {
  std::array<char, 6> name;
};

// The live state of the statement being carried out.
struct Statement {
  UnitEntry* unit = nullptr;
  bool read = false;
  std::optional<TemplateScanner> scanner;  // formatted statements
  std::string record;                      // output: the record being built
  std::string input;                       // input: the current record
  std::size_t pos = 0;                     // input: next position
  std::optional<ListReader> list;          // free-form reads
};

inline constexpr std::size_t kMaxUnits = 3;      // two console directions, the report unit
inline constexpr std::size_t kMaxContexts = 8;   // MAIN -> CORREC -> INLIST is the deepest
inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kConsoleLine = 126;
inline constexpr std::size_t kPromptLine = 79;
inline constexpr std::size_t kMaxRecord = 132;

struct RunState {
  platform::Host* host = nullptr;
  ConsolePhase phase = ConsolePhase::Fresh;
  bool end_of_input = false;
  bool reported = false;  // a failure report has been written

  // Unit list: slots with an age, the newest first when closing.
  std::array<std::optional<UnitEntry>, kMaxUnits> units;
  std::array<std::uint64_t, kMaxUnits> unit_age{};
  std::uint64_t next_age = 0;

  std::array<UnitContext, kMaxContexts> contexts{};
  std::size_t context_count = 0;
  std::uint16_t line = 0;

  WordBuffer words;
  bool command_line_taken = false;

  Statement statement;
  // The file a failure is charged to while no statement names one
  // (an open in progress).
  UnitEntry* current_file = nullptr;
};

RunState& Run();

// Units
UnitEntry& ConsoleOutput();
UnitEntry& ConsoleInput();
UnitEntry* FindUnit(std::int32_t number);
// Delivers one finished record (its characters) to a unit's destination.
void SendRecord(UnitEntry& unit, std::string_view record);
// Closes a unit's destination; `at_open` decides whether a failed last
// block is reported (false: the caller decides).
bool CloseDestination(UnitEntry& unit);

// Console
void SendConsole(std::string_view bytes);
// Statement begin on the console input: the line end owed to the last
// message, then the console phase after input.
void BeginConsoleInput();
// Obtains the next input record from the console: the typed characters up
// to the first CR or Ctrl-Z, at most `max_chars` of a line. Does not return
// at the end of input.
std::string ObtainRecord(std::size_t max_chars);

// Failures charged to a named file.
[[noreturn]] void IoFailureOn(std::string_view file, std::uint16_t cls, std::uint16_t code);
// Ends the run (closing every unit) after an interrupt or a termination signal.
[[noreturn]] void EndOnSignal(int signal);
// Ends the run as an interrupt does when a terminating signal has arrived or
// the reader of standard output has gone, and as after a failure when
// standard output could not be written.
void CheckInterruption();

// The five-line report, as bytes.
struct FailureInfo {
  std::string message;
  std::uint16_t code = 0;
  std::uint16_t status = 0;
};
std::string FormatFailureReport(const FailureInfo& failure, const RunState& run);

}  // namespace qx::io
