// Coil names and the option values that have ranges. Input lines: a coil
// list, the text of --height, the text of -j, then a subcommand (forward
// or invert) and NAME=VALUE lines of its options. Each is either refused
// with one clean line naming the option, or taken: every coil inside the
// range it is computed right in, its name reading back to the same coil,
// the height within 0 to 10 m, the threads 1 to the cores, and a command
// whose options pass goes on to open its input (a path that is never
// there, so that nothing is read or written).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "cli/forward_command.h"
#include "cli/invert_command.h"
#include "cli/number_format.h"
#include "cli/pipeline.h"
#include "qxem/coil.h"
#include "tools/fuzz/qxem_input.h"

namespace {

using namespace qxem;
using qx::fuzz::Shown;

void RequireInRange(const Coil& coil, std::string_view input) {
  QX_REQUIRE(!ValidateCoil(coil), Shown(input));
  QX_REQUIRE(coil.spacing >= kMinSpacing && coil.spacing <= kMaxSpacing, Shown(input));
  QX_REQUIRE(coil.frequency >= kMinFrequency && coil.frequency <= kMaxFrequency, Shown(input));
  QX_REQUIRE(coil.height >= 0.0 && coil.height <= kMaxHeight, Shown(input));
  const auto again = ParseCoil(CoilName(coil));
  QX_REQUIRE(again.ok() && *again == coil, CoilName(coil) + " from " + Shown(input));
}

void CheckCoilName(std::string_view name) {
  const auto coil = ParseCoil(name);
  if (!coil) {
    const std::string& m = coil.error().message;
    QX_REQUIRE(m.rfind("coil \"" + std::string(name) + "\": ", 0) == 0, Shown(m));
    qxem::fuzz::RequireOneLine(m, name);
    return;
  }
  RequireInRange(*coil, name);
}

void CheckOptions(std::string_view list, std::string_view height, bool height_given) {
  cli::ForwardOptions options;
  options.coils = std::string(list);
  options.coils_given = true;
  if (height_given) {
    const cli::ParsedNumber h = cli::ParseNumber(height);
    if (h.fault != cli::NumberFault::kNone) return;  // the command says "is not a number" first
    options.height = h.value;
  }
  try {
    const std::vector<Coil> coils = cli::ChooseCoils(options);
    QX_REQUIRE(!coils.empty(), Shown(list));
    for (std::size_t i = 0; i < coils.size(); ++i) {
      RequireInRange(coils[i], list);
      if (options.height) QX_REQUIRE(coils[i].height == *options.height, Shown(height));
      for (std::size_t j = 0; j < i; ++j) QX_REQUIRE(!(coils[i] == coils[j]), Shown(list));
    }
  } catch (const cli::UsageError& e) {
    const std::string m = e.what();
    QX_REQUIRE(m.rfind("--coils: ", 0) == 0 || m.rfind("--height: ", 0) == 0, Shown(m));
    QX_REQUIRE(e.status() == cli::kExitBadInput, Shown(m));
    qxem::fuzz::RequireOneLine(m, list);
  }
}

void CheckJobs(std::string_view text) {
  CLI::App app("fuzz");
  unsigned threads = 12345;
  cli::AddJobsOption(&app, threads);
  std::vector<std::string> args = {std::string(text), "-j"};  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::ParseError&) {
    return;
  }
  QX_REQUIRE(threads >= 1 && threads <= cli::DefaultThreads(), Shown(text) + " gave " + std::to_string(threads));
}

// Only options given as --NAME=VALUE, so that no value is taken for the
// input's name, and never -o.
constexpr std::string_view kForwardOptions[] = {"coils", "instrument", "height", "transform", "format",
                                                "jobs", "digits", "keep-going"};
constexpr std::string_view kInvertOptions[] = {"layers", "bounds", "starts", "fit", "error", "smooth", "depths",
                                               "alpha", "lateral", "transform", "format", "jobs", "digits",
                                               "error-columns"};
constexpr const char* kAbsent = "/nonexistent-qxem-fuzz/input.csv";

void CheckCommand(std::string_view subcommand, std::string_view lines) {
  const bool forward = subcommand == "forward";
  if (!forward && subcommand != "invert") return;
  std::vector<std::string> args = {std::string(subcommand)};
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    const std::size_t eq = line.find('=');
    const std::string_view name = line.substr(0, eq);
    // An empty value would have the parser take the input's name for it.
    if (eq + 1 == line.size()) continue;
    bool known = false;
    for (std::string_view o : forward ? std::span<const std::string_view>(kForwardOptions)
                                      : std::span<const std::string_view>(kInvertOptions)) {
      known = known || o == name;
    }
    if (!known) continue;
    args.push_back("--" + std::string(line));
  }
  args.emplace_back(kAbsent);
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  CLI::App app("fuzz");
  cli::CommandResult result;
  cli::AddForwardCommand(app, result);
  cli::AddInvertCommand(app, result);
  app.require_subcommand(1);
  try {
    app.parse(args);
    QX_REQUIRE(false, "a run without its input for " + Shown(lines));
  } catch (const CLI::ParseError&) {
  } catch (const cli::IoError& e) {
    const std::string m = e.what();
    QX_REQUIRE(m.rfind(kAbsent, 0) == 0, Shown(m));  // the options passed; the input is not there
  } catch (const cli::UsageError& e) {
    QX_REQUIRE(e.status() == cli::kExitBadInput, Shown(e.what()));
    qxem::fuzz::RequireOneLine(e.what(), subcommand);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t first = bytes.find('\n');
  const std::string_view list = bytes.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view() : bytes.substr(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string_view height = rest.substr(0, second);
  rest = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  const std::size_t third = rest.find('\n');
  const std::string_view jobs = rest.substr(0, third);
  rest = third == std::string_view::npos ? std::string_view() : rest.substr(third + 1);
  const std::size_t fourth = rest.find('\n');
  const std::string_view subcommand = rest.substr(0, fourth);
  const std::string_view options = fourth == std::string_view::npos ? std::string_view() : rest.substr(fourth + 1);

  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    CheckCoilName(list.substr(start, comma - start));
    start = comma + 1;
  }
  CheckOptions(list, height, first != std::string_view::npos);
  CheckJobs(jobs);
  CheckCommand(subcommand, options);
  return 0;
}
