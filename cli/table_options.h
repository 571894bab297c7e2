// The options every command that reads a table shares: which format the
// input and the output are in, the input's delimiter, and what completes
// the coil names of a survey's header.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "cli/table_writer.h"
#include "qxem/survey/byte_reader.h"
#include "qxem/survey/coil_columns.h"
#include "qxem/survey/table_reader.h"

namespace qxem::cli {

// --format (the output's) and --delimiter (the input's).
void AddTableFormatOptions(CLI::App* sub, std::string& format, std::string& delimiter);

// --delimiter alone: of the input, or as a command's help says it of all
// its inputs.
CLI::Option* AddDelimiterOption(CLI::App* sub, std::string& delimiter);
CLI::Option* AddDelimiterOption(CLI::App* sub, std::string& delimiter, const std::string& help,
                                const std::string& type_name);

// --error REL,ABS and --error-columns use|ignore, the standard deviations of
// readings that have no _err value and whether the _err columns give them;
// each command says in its help what it does with them.
CLI::Option* AddErrorOption(CLI::App* sub, std::string& error, const std::string& help);
CLI::Option* AddErrorColumnsOption(CLI::App* sub, std::string& error_columns, const std::string& help);

// The input's format: by its name's ending (.jsonl, .csv), otherwise by its
// first byte ('{' starts JSON Lines).
TableFormat InputFormat(const std::string& path, survey::ByteReader& in);

// The output's format: --format, else by -o's name, else the input's.
TableFormat OutputFormat(const std::string& format, const std::string& output, TableFormat in);

// --delimiter's value; empty is "tell from the header". Throws UsageError
// naming the option as the face names it ("--delimiter", "delimiter=").
survey::Delimiter ParseDelimiterOption(const std::string& text, const std::string& option = "--delimiter");

// A number option's value; throws UsageError naming the option.
double NumberOption(CLI::Option* option, const char* name);

// What completes the survey's coil names, and how its own headers map to them.
struct SurveyNameOptions {
  std::optional<double> frequency;
  std::optional<double> height;
  bool qx71 = false;
  std::string rename;  // OLD=NEW,...
};

// --frequency, --instrument, --height and --rename; `finish` (called from
// the subcommand's callback) reads the number options' values.
struct SurveyNameFlags {
  CLI::Option* frequency = nullptr;
  CLI::Option* instrument = nullptr;
  CLI::Option* height = nullptr;
  void Finish(SurveyNameOptions& options) const;
};
SurveyNameFlags AddSurveyNameOptions(CLI::App* sub, SurveyNameOptions& options);

// The rules of the options; throws UsageError.
survey::CoilRules CoilRulesOf(const SurveyNameOptions& options);

}  // namespace qxem::cli
