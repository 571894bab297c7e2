// Obtaining an answer line from the console.
#include "io/run_state.h"

namespace qx::io {
namespace {

constexpr auto kOperation = static_cast<std::uint16_t>(IoClass::Operation);

[[noreturn]] void EndOfInput() {
  IoFailureOn(ConsoleInput().name, kOperation, 1298);
}

}  // namespace

void BeginConsoleInput() {
  RunState& run = Run();
  // The answer is typed on the line below the last message.
  if (run.phase == ConsolePhase::AfterOutput) {
    SendConsole("\r\n");
    ConsoleOutput().line_end_pending = false;
  }
  run.phase = ConsolePhase::AfterInput;
}

std::string ObtainRecord(std::size_t max_chars) {
  RunState& run = Run();
  // Once a Ctrl-Z has been typed, no further line is asked for.
  if (run.end_of_input) EndOfInput();
  // What the user is to answer must have reached the screen.
  run.host->FlushStdout();
  CheckInterruption();
  std::optional<std::string> line = run.host->Console().ReadLine(max_chars);
  if (!line) {
    CheckInterruption();
    run.end_of_input = true;
    EndOfInput();
  }
  // The line input has returned the cursor to the start of the line; the
  // line feed moves it down.
  SendConsole("\n");
  std::string record = std::move(*line);
  const std::size_t cut = record.find_first_of("\r\x1a");
  if (cut != std::string::npos) {
    if (record[cut] == '\x1a') {
      run.end_of_input = true;
      if (cut == 0) EndOfInput();
    }
    record.resize(cut);
  }
  if (record.size() > kMaxRecord) record.resize(kMaxRecord);
  return record;
}

}  // namespace qx::io
