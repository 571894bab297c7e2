// `qxem clean`: a survey's readings cleaned by steps in the order the
// command line gives them, stations placed and their lines found.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/survey_table.h"
#include "cli/table_options.h"
#include "qxem/clean/survey_run.h"

namespace qxem::cli {

// The options as a face names them in its messages: the command's by
// default; each step by its request (clean::StepRequest::option).
struct CleanOptionNames {
  clean::CleanNames run;  // --crs, --line-turn, --line-gap
  std::string delimiter = "--delimiter";  // or a keyword, "delimiter="
  std::string rename = "--rename";
};

struct CleanCommandOptions {
  std::string survey = "-";
  std::string delimiter;    // empty: told from the header
  SurveyNameOptions names;  // --frequency, --instrument, --height, --rename
  // The coil names' rules as a face makes them (naming its own options);
  // unset: the command's, from names.
  std::optional<survey::CoilRules> rules;
  CleanOptionNames option_names;
  std::string output;  // empty: standard output
  std::string log;     // empty: no log
  std::string crs;     // "EPSG:NNNN" or empty
  double line_turn_deg = 45.0;
  std::optional<double> line_gap_m;
  std::vector<clean::StepRequest> steps;  // in the order given
  unsigned threads = 0;                   // -j; 0: all cores
};

// "EPSG:32630" -> 32630; throws UsageError naming the option.
int ParseCrs(const std::string& text, const std::string& option = "--crs");

// The library's options: --crs read, polygon files of --crop read (a
// value that is not four numbers and names a file, commas or not).
clean::CleanOptions CleanOptionsOf(const CleanCommandOptions& options);
// How the survey is read: --delimiter, --rename and the coil-name rules.
SurveyReading SurveyReadingOf(const CleanCommandOptions& options);
// A failed run's message thrown as InputError (located in the survey) or UsageError.
[[noreturn]] void ThrowCleanError(const std::string& message, const clean::TableSource& source);

int RunClean(const CleanCommandOptions& options);

void AddCleanCommand(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
