// Destination names: any 72 bytes, as the destination answer delivers them.
// The name rules, written here from their statement, must agree with the
// parser on the code and on every part; an accepted disk name must be a
// plain file of the current directory; and the open of the report unit on a
// fake host must end in that device or that one file, or in the failure
// report of the name-rule code. A blank name takes the next command-line
// word or prompts for a line, word by word, until it has a name.
//
// Input: the 72 name bytes (blanks fill a shorter input), then the
// command-line text up to a line feed, then the typed lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/api.h"
#include "io/destination_name.h"
#include "platform/fake_host.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

using qx::fuzz::Allowed;
using qx::fuzz::PlainFileName;
using qx::fuzz::Shown;
using qx::io::DestinationKind;
using qx::io::DestinationName;

unsigned char Upper(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'a' && b <= 'z' ? static_cast<unsigned char>(b - 32) : b;
}

struct Expected {
  int code;
  DestinationName name;
};

// Parts end at ":" or "."; a one-character first part from A upward ended
// by ":" is the drive; the file name part has 1 to 8 characters, and when
// "." ends it the extension that follows at most 3; a file name part of at
// most 4 characters that upper-cases to a device name selects that device.
Expected ReferenceName(std::string_view typed) {
  const std::size_t last{typed.find_last_not_of(' ')};
  const std::string_view name{last == std::string_view::npos ? "" : typed.substr(0, last + 1)};
  DestinationName out{DestinationKind::Disk, 0, "", ""};
  if (name.size() > 21) return {1007, out};
  for (const char c : name) {
    if (!Allowed(c)) return {1007, out};
  }
  std::size_t at{0};
  const auto part = [&](std::size_t from) {
    std::size_t end{from};
    while (end < name.size() && name[end] != ':' && name[end] != '.') ++end;
    return end;
  };
  if (name.size() >= 2 && name[1] == ':' && Upper(name[0]) >= 'A') {
    out.drive = Upper(name[0]) - 'A' + 1;
    at = 2;
  }
  const std::size_t file_end{part(at)};
  out.file = std::string{name.substr(at, file_end - at)};
  if (out.file.empty() || out.file.size() > 8) return {1005, out};
  if (file_end < name.size() && name[file_end] == '.') {
    const std::size_t extension_end{part(file_end + 1)};
    out.extension = std::string{name.substr(file_end + 1, extension_end - file_end - 1)};
    if (out.extension.size() > 3) return {1002, out};
  }
  std::string upper;
  for (const char c : out.file) upper += static_cast<char>(Upper(c));
  if (upper == "USER" || upper == "CON") out.kind = DestinationKind::Console;
  if (upper == "LPT1" || upper == "PRN") out.kind = DestinationKind::Printer;
  if (upper == "LINE") out.kind = DestinationKind::Serial;
  return {0, out};
}

std::string_view KindName(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::Disk:
      return "disk";
    case DestinationKind::Console:
      return "console";
    case DestinationKind::Printer:
      return "printer";
    case DestinationKind::Serial:
      return "serial";
  }
  return "?";
}

// What the open does with a blank name: command-line words first (the text
// after its first character, unless longer than 80), then a prompt per line.
struct BlankOutcome {
  std::optional<std::string> word;  // nullopt: the typed lines ran out
  std::string console;
};

BlankOutcome ReferenceBlank(std::string_view command_line, qx::fuzz::ConsoleModel& typed) {
  BlankOutcome out;
  std::string buffer;
  std::size_t at{0};
  bool taken{false};
  for (;;) {
    if (at >= buffer.size()) {
      bool prompt{true};
      if (!taken) {
        taken = true;
        const std::string_view text{command_line.empty() ? command_line : command_line.substr(1)};
        if (text.size() <= 80) {
          buffer = std::string{text};
          prompt = false;
        }
      }
      if (prompt) {
        out.console += "UNIT 1? ";
        const std::size_t before{typed.Taken()};
        std::optional<std::string> line{typed.Next(79)};
        out.console.append(typed.Taken() - before, '\n');
        if (!line) return out;
        buffer = std::move(*line);
      }
      at = 0;
    }
    while (at < buffer.size() && buffer[at] == ' ') ++at;
    if (at < buffer.size() && buffer[at] != ',') {
      std::size_t end{at};
      while (end < buffer.size() && buffer[end] != ' ' && buffer[end] != ',') ++end;
      out.word = buffer.substr(at, end - at);
      return out;
    }
    buffer.clear();
    at = 0;
    out.console += "File name missing or blank - Please enter name\r\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return -1;
  const std::string_view input{reinterpret_cast<const char*>(data), size};
  std::string name{input.substr(0, 72)};
  name.resize(72, ' ');
  std::string_view rest{input.substr(std::min<std::size_t>(72, size))};
  const std::size_t line_end{std::min(rest.find('\n'), rest.size())};
  const std::string command{rest.substr(0, line_end)};
  const std::string command_line{command.empty() ? "" : " " + command};
  const std::string typed{rest.substr(std::min(line_end + 1, rest.size()))};
  const std::string what{"name " + Shown(name) + "\n  command line " + Shown(command_line) +
                         "\n  typed " + Shown(typed)};

  // The parser against the rules.
  {
    DestinationName parsed{DestinationKind::Serial, -5, "untouched", "u"};
    const int code{qx::io::ParseDestinationName(name, parsed)};
    const Expected expected{ReferenceName(name)};
    QX_REQUIRE(code == 0 || code == 1002 || code == 1005 || code == 1007, what);
    QX_REQUIRE(code == expected.code, what + "\n  code " + std::to_string(code) + ", rules " +
                                          std::to_string(expected.code));
    if (code == 0) {
      const DestinationName& e{expected.name};
      QX_REQUIRE(parsed.kind == e.kind && parsed.drive == e.drive && parsed.file == e.file &&
                     parsed.extension == e.extension,
                 what + "\n  parsed " + std::string{KindName(parsed.kind)} + " " +
                     std::to_string(parsed.drive) + " " + Shown(parsed.file) + " " +
                     Shown(parsed.extension));
      if (parsed.kind == DestinationKind::Disk) {
        QX_REQUIRE(PlainFileName(parsed.HostName()),
                   what + "\n  host name " + Shown(parsed.HostName()));
      }
    } else {
      QX_REQUIRE(parsed.file == "untouched" && parsed.drive == -5, what);
    }
  }

  // The open of the report unit, then one record and the end of the run.
  qx::platform::FakeHost host{typed, command_line};
  const std::optional<int> status{qx::platform::RunOnFake(host, [&] {
    qx::io::Open(1, name);
    qx::io::WRITE(1, "(' X')");
    qx::io::Stop();
  })};

  std::string console;  // what the blank-name search shows
  std::optional<std::string> given{name};
  if (name.find_first_not_of(' ') == std::string::npos) {
    qx::fuzz::ConsoleModel lines{typed};
    BlankOutcome blank{ReferenceBlank(command_line, lines)};
    console = blank.console;
    given = blank.word;
  }
  const std::string& out{host.Stdout()};
  const std::string seen{what + "\n  console " + Shown(out) + "\n  files " +
                         std::to_string(host.Files().size())};
  QX_REQUIRE(out.compare(0, console.size(), console) == 0, seen + "\n  expected " + Shown(console));
  const std::string tail{out.substr(std::min(console.size(), out.size()))};

  if (!given) {
    const std::optional<qx::fuzz::ReportedFailure> failure{
        qx::fuzz::FindFailure(out, console.size())};
    QX_REQUIRE(status == 1 && failure && failure->code == 1298 &&
                   failure->message == "Operation error in file USER",
               seen);
    QX_REQUIRE(host.Files().empty(), seen);
    return 0;
  }
  const Expected expected{ReferenceName(*given)};
  if (expected.code != 0) {
    const std::optional<qx::fuzz::ReportedFailure> failure{
        qx::fuzz::FindFailure(out, console.size())};
    std::string reported{*given};
    reported.erase(reported.find_last_not_of(' ') + 1);
    reported.resize(std::min<std::size_t>(reported.size(), 21));
    QX_REQUIRE(status == 1 && failure && failure->code == expected.code &&
                   failure->message == "File name error in file " + reported,
               seen);
    QX_REQUIRE(host.Files().empty() && host.Printer().empty() && host.Serial().empty(), seen);
    return 0;
  }
  QX_REQUIRE(status == 0, seen);
  const std::string stop{"Stop - Program terminated.\r\n"};
  switch (expected.name.kind) {
    case DestinationKind::Disk: {
      const std::string host_name{expected.name.file + (expected.name.extension.empty()
                                                            ? ""
                                                            : "." + expected.name.extension)};
      QX_REQUIRE(host.Files().size() == 1 && host.Files().begin()->first == host_name &&
                     host.Files().begin()->second == " X\r\n\x1a" && PlainFileName(host_name),
                 seen);
      QX_REQUIRE(tail == stop, seen);
      break;
    }
    case DestinationKind::Console:
      QX_REQUIRE(host.Files().empty() && tail == "\r\nX" + stop + "\r\n", seen);
      break;
    case DestinationKind::Printer:
      QX_REQUIRE(host.Files().empty() && host.Printer() == "\r\nX\r\n" &&
                     host.PrinterJobsClosed() == 1 && tail == stop,
                 seen);
      break;
    case DestinationKind::Serial:
      QX_REQUIRE(host.Files().empty() && host.Serial() == "\r\nX\r\n" &&
                     host.SerialJobsClosed() == 1 && tail == stop,
                 seen);
      break;
  }
  return 0;
}
