// `qxem forward`: the readings of a coil set over each earth model of a
// file, streamed through the ordered pipeline.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/output_file.h"
#include "qxem/coil.h"
#include "qxem/response.h"

namespace qxem::cli {

struct ForwardOptions {
  std::string models = "-";          // a file, or "-" for standard input
  std::string output;                // empty: standard output
  OutputOptions output_options;
  std::string coils;                 // a coil list (when coils_given)
  bool coils_given = false;          // --coils was given; otherwise the instrument's
  std::string instrument = "qx71";
  bool instrument_given = false;     // with --coils: the frequencies of names without one
  std::optional<double> frequency;   // Hz, for names in --coils without one
  std::optional<double> height;      // m, for every coil
  std::string transform = "accurate";
  std::string format;                // the output's: "csv", "jsonl", or empty: by file name
  std::string delimiter;             // the input's: empty to tell from its header
  unsigned threads = 0;              // 0: all cores
  bool keep_going = false;
  int digits = 0;                    // significant digits; 0: shortest round trip
};

// The coil set of the options: --coils (names without a frequency take
// --frequency's or the instrument's) or the instrument's, with --height
// applied to every coil. Throws UsageError naming the option at fault.
std::vector<Coil> ChooseCoils(const ForwardOptions& options);

// Why a row's readings cannot be written: the first of them (ECa in mS/m,
// in-phase, quadrature) that is not a finite number, named by its column.
std::optional<std::string> NonFiniteReading(const std::vector<std::string>& coil_names,
                                            const std::vector<Response>& responses);

// The exit status of a finished run: 0, or 2 when --keep-going met bad
// rows. Anything that stops the run is thrown as a CommandError.
int RunForward(const ForwardOptions& options);

void AddForwardCommand(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
