// Units and their destinations: the console directions, the report unit on
// a disk file or a device, the open with its name rules and blank names,
// record delivery and closing.
#include <algorithm>

#include "io/run_state.h"

namespace qx::io {
namespace {

constexpr auto kFileName = static_cast<std::uint16_t>(IoClass::FileName);
constexpr auto kDeviceFull = static_cast<std::uint16_t>(IoClass::DeviceFull);
constexpr auto kFileSystem = static_cast<std::uint16_t>(IoClass::FileSystem);

// The bytes a device receives before a record, chosen by its first
// character, which is not printed.
std::string_view ControlSequence(char control) {
  switch (control) {
    case '0': return "\r\n\n";           // one empty line
    case '1': return "\r\n\f\b \r";      // new page
    case '+': return "\r";               // same line again
    default: return "\r\n";
  }
}

UnitEntry* FindEntry(bool (*match)(const UnitEntry&, std::int32_t), std::int32_t number) {
  for (auto& slot : Run().units) {
    if (slot && match(*slot, number)) return &*slot;
  }
  return nullptr;
}

UnitEntry& NewEntry(std::int32_t number) {
  RunState& run = Run();
  for (std::size_t i = 0; i < kMaxUnits; ++i) {
    if (!run.units[i]) {
      run.units[i].emplace();
      run.unit_age[i] = run.next_age++;
      run.units[i]->number = number;
      return *run.units[i];
    }
  }
  // The unit list is full: no storage for another file record.
  IoFailureOn("", kFileSystem, 1268);
}

void RemoveEntry(UnitEntry& entry) {
  for (auto& slot : Run().units) {
    if (slot && &*slot == &entry) slot.reset();
  }
}

// Writes the block buffer out; on failure what reached the disk leaves the
// buffer, so that a later attempt writes only the rest.
bool WriteBlock(UnitEntry& unit) {
  const std::size_t done = unit.file->Write(unit.block);
  unit.written += done;
  unit.block.erase(0, done);
  return unit.block.empty();
}

void AppendDisk(UnitEntry& unit, std::string_view bytes) {
  while (!bytes.empty()) {
    // A full block is written only when the next byte arrives.
    if (unit.block.size() >= kBlockSize && !WriteBlock(unit)) {
      IoFailureOn(unit.name, kDeviceFull, 1008);
    }
    const std::size_t room = kBlockSize - unit.block.size();
    const std::size_t take = std::min(room, bytes.size());
    unit.block.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

void SendDevice(UnitEntry& unit, std::string_view bytes) {
  if (unit.kind == DestinationKind::Console) {
    SendConsole(bytes);
  } else if (unit.device) {
    unit.device->Write(bytes);
  }
}

// A blank name is replaced by the next command-line word, or by a word of a
// line typed at the "UNIT n? " prompt.
std::string BlankName(std::int32_t number) {
  RunState& run = Run();
  for (;;) {
    if (run.words.Empty()) {
      std::string text;
      bool prompt = true;
      if (!run.command_line_taken) {
        run.command_line_taken = true;
        std::string line = run.host->CommandLineText();
        if (!line.empty()) line.erase(0, 1);
        if (line.size() <= 80) {
          text = std::move(line);
          prompt = false;
        }
      }
      if (prompt) {
        if (run.phase == ConsolePhase::AfterOutput) {
          SendConsole("\r\n");
          ConsoleOutput().line_end_pending = false;
        }
        SendConsole("UNIT " + std::to_string(number) + "? ");
        text = ObtainRecord(kPromptLine);
        run.phase = ConsolePhase::AfterInput;
      }
      run.words.Fill(std::move(text));
    }
    if (auto word = run.words.TakeWord()) return *word;
    run.words.Clear();
    SendConsole("File name missing or blank - Please enter name\r\n");
  }
}

}  // namespace

RunState& Run() {
  static RunState run;
  return run;
}

void StartRun(platform::Host& host) {
  RunState& run = Run();
  run = RunState{};
  run.host = &host;
  UnitEntry& out = NewEntry(0);
  out.name = "USER";
  UnitEntry& in = NewEntry(0);
  in.name = "USER";
  in.console_input = true;
}

UnitEntry& ConsoleOutput() {
  return *FindEntry([](const UnitEntry& e, std::int32_t) { return e.number == 0 && !e.console_input; }, 0);
}

UnitEntry& ConsoleInput() {
  return *FindEntry([](const UnitEntry& e, std::int32_t) { return e.number == 0 && e.console_input; }, 0);
}

UnitEntry* FindUnit(std::int32_t number) {
  return FindEntry([](const UnitEntry& e, std::int32_t n) { return e.number == n; }, number);
}

void SendConsole(std::string_view bytes) { Run().host->WriteStdout(bytes); }

void SendRecord(UnitEntry& unit, std::string_view record) {
  if (record.empty()) record = " ";  // every record sent holds a character
  if (unit.kind == DestinationKind::Disk) {
    AppendDisk(unit, record);
    AppendDisk(unit, "\r\n");
    return;
  }
  RunState& run = Run();
  const char control = record[0];
  // The console's own unit: after a read the cursor already stands at the
  // start of an empty line, so a blank control character sends nothing.
  const bool quiet = unit.number == 0 && control == ' ' && run.phase != ConsolePhase::AfterOutput;
  if (!quiet) SendDevice(unit, ControlSequence(control));
  SendDevice(unit, record.substr(1));
  unit.line_end_pending = true;
  if (unit.number == 0) run.phase = ConsolePhase::AfterOutput;
}

bool CloseDestination(UnitEntry& unit) {
  bool ok = true;
  if (unit.kind == DestinationKind::Disk) {
    if (!unit.file) return true;
    // The end byte follows the last line; the file ends exactly after it.
    if (unit.block.size() >= kBlockSize) ok = WriteBlock(unit);
    if (ok) {
      unit.block.push_back('\x1a');
      ok = WriteBlock(unit);
    }
    ok = unit.file->Close(unit.written) && ok;
    unit.file.reset();
    return ok;
  }
  if (unit.line_end_pending) SendDevice(unit, "\r\n");
  unit.line_end_pending = false;
  unit.device.reset();
  return true;
}

void Open(std::int32_t unit, std::string_view name) {
  if (unit == 0) return;
  RunState& run = Run();
  if (UnitEntry* old = FindUnit(unit)) {
    run.current_file = old;
    if (!CloseDestination(*old)) IoFailureOn(old->name, kDeviceFull, 1000);
    run.current_file = nullptr;
    RemoveEntry(*old);
  }
  UnitEntry& entry = NewEntry(unit);
  run.current_file = &entry;
  std::string given(name);
  if (std::all_of(given.begin(), given.end(), [](char c) { return c == ' '; })) {
    given = BlankName(unit);
  }
  entry.name = ReportedName(given);
  DestinationName parsed;
  if (const std::uint16_t code = ParseDestinationName(given, parsed); code != 0) {
    IoFailureOn(entry.name, kFileName, code);
  }
  entry.kind = parsed.kind;
  switch (parsed.kind) {
    case DestinationKind::Disk:
      entry.file = run.host->CreateDiskFile(parsed.HostName());
      if (!entry.file) IoFailureOn(entry.name, kDeviceFull, 1003);
      break;
    case DestinationKind::Printer: entry.device = run.host->OpenPrinter(); break;
    case DestinationKind::Serial: entry.device = run.host->OpenSerial(); break;
    case DestinationKind::Console: break;
  }
  run.current_file = nullptr;
}

}  // namespace qx::io
