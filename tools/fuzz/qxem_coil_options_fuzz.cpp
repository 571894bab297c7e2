// Coil names and the option values that have ranges. Input: a coil list,
// then after a line end the text of --height, then of -j. Each is either
// refused with one clean line naming the option, or taken: every coil
// inside the range it is computed right in, its name reading back to the
// same coil, the height within 0 to 10 m, the threads 1 to the cores.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "cli/forward_command.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t first = bytes.find('\n');
  const std::string_view list = bytes.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view() : bytes.substr(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string_view height = rest.substr(0, second);
  const std::string_view jobs = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    CheckCoilName(list.substr(start, comma - start));
    start = comma + 1;
  }
  CheckOptions(list, height, first != std::string_view::npos);
  CheckJobs(jobs);
  return 0;
}
