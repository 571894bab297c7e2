// The whole dialogue in-process: MAIN on a fake host with any typed bytes
// and any command-line text. Every run must end, either with the stop
// (status 0, "Stop - Program terminated." the last console line) or with a
// failure report whose code is one the dialogue can meet: a bad answer, the
// end of input, a refused destination name, or an arithmetic failure of the
// forward model or of a report row. Every file it leaves is a plain name of
// the current directory holding whole lines and the end byte.
//
// Input: the command-line text up to the first line feed, then the typed
// bytes. Set QX71_FUZZ_OUTCOMES to list each new way a run ends on stderr.
#include <algorithm>
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/layer_model.h"
#include "platform/fake_host.h"
#include "session/program_units.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

using qx::fuzz::Shown;

// The codes a run can end with and the message line each must show. The
// forward model and the rows can divide by zero (a zero resistivity, or a
// conductivity of zero), overflow, leave the exponential's range (a
// negative thickness), take the logarithm of a zero or negative top
// thickness or lowest resistivity, or meet an invalid operation.
const std::map<int, std::string_view> kEndings{
    {1274, "Data format error in file USER"},
    {1236, "Data format error in file USER"},
    {1281, "List directed error in file USER"},
    {1282, "List directed error in file USER"},
    {1283, "List directed error in file USER"},
    {1298, "Operation error in file USER"},
    {1002, "File name error in file "},
    {1005, "File name error in file "},
    {1007, "File name error in file "},
    {2100, "REAL divide by zero"},
    {2101, "REAL math overflow"},
    {2103, "EXP argument range"},
    {2105, "LN of non-positive argument"},
    {2136, "REAL Indefinite (uninitialized or previous error)"},
};

void NoteOutcome(int code) {
  static const bool wanted{std::getenv("QX71_FUZZ_OUTCOMES") != nullptr};
  static std::set<int> seen;
  if (wanted && seen.insert(code).second) std::fprintf(stderr, "new outcome: %d\n", code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return -1;
  const std::string_view input{reinterpret_cast<const char*>(data), size};
  const std::size_t line_end{std::min(input.find('\n'), input.size())};
  const std::string command{input.substr(0, line_end)};
  const std::string typed{input.substr(std::min(line_end + 1, input.size()))};

  qx::MODEL = qx::ModelRecord{};
  std::feclearexcept(FE_ALL_EXCEPT);
  qx::platform::FakeHost host{typed, command.empty() ? "" : " " + command};
  const std::optional<int> status{qx::platform::RunOnFake(host, [] { qx::session::MAIN(); })};
  const std::string& out{host.Stdout()};
  const std::string what{"command line " + Shown(command) + "\n  typed " + Shown(typed) +
                         "\n  console tail " +
                         Shown(out.substr(out.size() - std::min<std::size_t>(out.size(), 400)))};

  QX_REQUIRE(status == 0 || status == 1, what);
  const std::optional<qx::fuzz::ReportedFailure> failure{qx::fuzz::FindFailure(out)};
  if (status == 0) {
    // A report on the console has its last line ended when the run closes it.
    constexpr std::string_view kStop{"Stop - Program terminated.\r\n"};
    const bool stop_last{out.ends_with(kStop) || out.ends_with(std::string{kStop} + "\r\n")};
    QX_REQUIRE(stop_last && !failure, what);
    NoteOutcome(0);
  } else {
    QX_REQUIRE(failure.has_value(), what);
    const auto ending = kEndings.find(failure->code);
    QX_REQUIRE(ending != kEndings.end(), what);
    QX_REQUIRE(failure->message.starts_with(ending->second), what);
    if (ending->second.ends_with(' ')) {
      // The refused name: trailing blanks removed, then cut to 21 characters.
      const std::string_view name{std::string_view{failure->message}.substr(ending->second.size())};
      QX_REQUIRE(!name.empty() && name.size() <= 21, what);
    } else {
      QX_REQUIRE(failure->message == ending->second, what);
    }
    NoteOutcome(failure->code);
  }

  for (const auto& [name, content] : host.Files()) {
    const std::string file{
        what + "\n  file " + Shown(name) + " " +
        Shown(content.substr(content.size() - std::min<std::size_t>(content.size(), 80)))};
    QX_REQUIRE(qx::fuzz::PlainFileName(name), file);
    QX_REQUIRE(content.ends_with("\r\n\x1a") && content.find('\x1a') == content.size() - 1, file);
  }
  return 0;
}
