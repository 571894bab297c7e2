// `qxem invert`: the layered earth under each station of a survey file,
// with how well its parts are determined, streamed through the ordered
// pipeline.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "qxem/survey/line_origins.h"
#include "cli/output_file.h"
#include "cli/table_options.h"

namespace qxem::cli {

struct InvertOptions {
  std::string survey = "-";  // a file, or "-" for standard input
  std::vector<std::string> surveys;  // time-lapse: one file per date, when several
  std::string survey_name;           // names the survey in messages; empty: its path
  const survey::LineOrigins* origins = nullptr;  // survey is a copy: its lines' files and lines, for messages
  std::optional<double> match_distance;  // time-lapse of several files: m
  std::string output;        // empty: standard output
  OutputOptions output_options;
  std::string format;        // the output's: "csv", "jsonl", or empty: by file name
  std::string delimiter;     // the input's: empty to tell from its header
  SurveyNameOptions names;   // what completes the coil columns' names
  std::string transform = "accurate";
  std::string fit = "eca";        // eca, quad or quad,inph
  std::string error = "0.02,0.1";  // REL,ABS
  std::string error_columns = "use";  // use or ignore the _err columns
  std::string bounds;             // cond=MIN:MAX,thick=MIN:MAX
  std::size_t layers = 2;
  std::size_t starts = 0;  // 0: the default
  bool smooth = false;
  std::string depths;  // smooth: layer-bottom depths, m
  std::optional<double> alpha;
  std::optional<double> lateral;
  std::string neighbours;  // "file", "spatial", or empty: spatial when there are x, y
  std::optional<double> max_edge;  // m
  std::size_t tile = 2048;  // spatial: core stations of a tile
  bool time_lapse = false;
  double gamma = 1.0;  // time-lapse: the weight of the change between dates
  bool gamma_given = false;
  bool reference_first = false;  // --reference 1: later dates tied to the first
  unsigned threads = 0;  // 0: all cores
  int digits = 0;        // significant digits; 0: shortest round trip
  std::size_t posterior = 0;  // draws per station; 0: no posterior sampling
  std::string samples;        // the draws' CSV file; empty: none
  std::uint64_t seed = 1;     // of the posterior's chains
  bool seed_given = false;
};

// The exit status of a finished run (0); anything that stops the run is
// thrown as a CommandError.
int RunInvert(const InvertOptions& options);

// Adds the subcommand to app; its callback leaves its exit status in
// result or throws a CommandError, which main reports as
// "qxem invert: <message>" with the error's status.
void AddInvertCommand(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
