/*
 * Turns the command line into an ordered list of cleaning steps and streams a survey through them
 * to the output, with an optional log of changes. AddCleanCommand's callback rebuilds the order of
 * the step options, then RunClean converts the options with CleanOptionsOf and SurveyReadingOf,
 * hands source, sink and log to clean::CleanSurvey, and commits the files only if that succeeds.
 * The conversions stand apart from RunClean and take the option names from the options, so that
 * another face can use them with its own wording.
 */
#include "cli/clean_command.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "cli/calibrate_command.h"
#include "cli/number_format.h"
#include "cli/output_file.h"
#include "cli/pipeline.h"
#include "cli/survey_table.h"
#include "cli/table_writer.h"
#include "qxem/calibrate/calibration_step.h"
#include "qxem/clean/survey_run.h"

namespace qxem::cli {

namespace {

// A --crop value names a polygon file unless it is four numbers; one with
// a comma that names no file is a rectangle written wrong, which the step
// tells.
bool IsPolygonFile(const std::string& text) {
  std::size_t start = 0, count = 0;
  bool numbers = true;
  // The bound includes the end of the text, so an empty text counts as one field and a trailing
  // comma adds an empty one. "0,0,10,10" gives four numbers and is a rectangle; "0,0,10" gives
  // three and is a polygon only if a file has that name.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (ParseNumber(text.substr(start, comma - start)).fault != NumberFault::kNone) numbers = false;
    ++count;
    start = comma + 1;
  }
  if (numbers && count == 4) return false;
  // The overload with an error code does not throw; a path that cannot be examined counts as no
  // file.
  std::error_code error;
  // A value without a comma is taken as a file even if none exists, so the fault is told when the
  // polygon is read.
  return count == 1 || std::filesystem::exists(text, error);
}

survey::CoilRules RulesOf(const CleanCommandOptions& options) {
  return options.rules ? *options.rules : CoilRulesOf(options.names);
}

}  // namespace

int ParseCrs(const std::string& text, const std::string& option) {
  // The prefix is matched in all capitals or all small letters; "Epsg:32630" leaves digits empty
  // and is refused below.
  const std::string digits = text.substr(0, 5) == "EPSG:" || text.substr(0, 5) == "epsg:" ? text.substr(5) : "";
  const ParsedNumber n = ParseNumber(digits);
  // The digits test refuses signs, points and exponents that a number parser may accept, such as
  // "EPSG:1e3"; the test for a positive value refuses "EPSG:0".
  if (digits.empty() || n.fault != NumberFault::kNone || n.value != static_cast<int>(n.value) || n.value <= 0 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(option + ": \"" + text + "\" is not EPSG:NNNN");
  }
  return static_cast<int>(n.value);
}

// Polygon and calibration files are read here, so a fault in them is told before the survey is
// opened. The requests are changed in the copy o.steps; the caller's options stay as given.
clean::CleanOptions CleanOptionsOf(const CleanCommandOptions& options) {
  const survey::CoilRules rules = RulesOf(options);
  clean::CleanOptions o;
  o.names = options.option_names.run;
  if (!options.crs.empty()) o.crs_epsg = ParseCrs(options.crs, o.names.crs);
  o.line_turn_deg = options.line_turn_deg;
  o.line_gap_m = options.line_gap_m;
  o.steps = options.steps;
  o.threads = options.threads;
  for (clean::StepRequest& request : o.steps) {
    // A rectangle leaves polygon unset, and its argument goes to the step as typed.
    if (request.name == "crop" && IsPolygonFile(request.argument)) request.polygon = ReadPolygon(request.argument);
    if (request.name == "calibration") {
      // The step needs the survey's layout, which is not known yet, so a factory is stored. It
      // holds its own copies of the lines and rules because it runs after this function has
      // returned.
      request.make = [lines = ReadCalibrationFile(request.argument, rules), rules](const clean::Layout& layout) {
        return calibrate::MakeCalibrationStep(lines, rules, layout);
      };
    }
    // The coil of --range by its full name, as the survey's column is written.
    const std::size_t colon = request.argument.find(':');
    if (request.name == "range" && colon != std::string::npos) {
      // Only the part before the first colon is replaced, so ":MIN:MAX" goes on unchanged. An
      // argument without a colon is left for the step to judge.
      request.argument = FullColumnName(request.argument.substr(0, colon), rules) + request.argument.substr(colon);
    }
  }
  return o;
}

SurveyReading SurveyReadingOf(const CleanCommandOptions& options) {
  SurveyReading r;
  r.delimiter = ParseDelimiterOption(options.delimiter, options.option_names.delimiter);
  // The option names travel with the reading so that later messages name the option as the
  // caller's face spells it.
  r.delimiter_option = options.option_names.delimiter;
  r.rename_option = options.option_names.rename;
  r.rules = RulesOf(options);
  if (!options.names.rename.empty()) {
    auto renames = survey::ParseRenames(options.names.rename);
    if (!renames) throw UsageError(options.option_names.rename + ": " + renames.error().message);
    r.renames = std::move(*renames);
  }
  return r;
}

void ThrowCleanError(const std::string& message, const clean::TableSource& source) {
  // A fault in the data is located in the survey; any other is the options'.
  if (message.rfind(source.name() + ":", 0) == 0) throw InputError(message);
  throw UsageError(message);
}

int RunClean(const CleanCommandOptions& options) {
  // Built before the output is opened, so that bad options or step files end the run with no
  // output begun.
  const clean::CleanOptions o = CleanOptionsOf(options);
  CsvSurveySource source(options.survey, SurveyReadingOf(options));
  OutputFile output(options.output);
  // Declared before the log that writes to it: locals are destroyed in reverse order, so the file
  // outlives the sink.
  std::unique_ptr<OutputFile> log_file;
  std::unique_ptr<CsvLogSink> log;
  if (!options.log.empty()) {
    log_file = std::make_unique<OutputFile>(options.log);
    log = std::make_unique<CsvLogSink>(*log_file);
  }
  CsvSurveySink sink(output);
  // Without --log the pointer is null and the run keeps no log.
  auto summary = clean::CleanSurvey(source, o, sink, log.get());
  // Throws before either Commit below, so a failed run commits neither the survey nor the log.
  if (!summary) ThrowCleanError(summary.error().message, source);
  // Rows still held by the sink must reach the output before it is committed; Finish does the same
  // duty for the log below.
  sink.Flush();
  output.Commit();
  if (log) {
    log->Finish();
    log_file->Commit();
  }
  for (const clean::StepReport& r : summary->steps) std::fprintf(stderr, "qxem clean: %s\n", clean::Describe(r).c_str());
  std::string where;
  if (summary->crs_epsg) where = "; x,y in EPSG:" + std::to_string(*summary->crs_epsg);
  std::fprintf(stderr, "qxem clean: %zu stations read, %zu written%s\n", summary->stations_read,
               summary->stations_written, where.c_str());
  return kExitDone;
}

void AddCleanCommand(CLI::App& app, CommandResult& result) {
  auto options = std::make_shared<CleanCommandOptions>();
  CLI::App* sub = app.add_subcommand(
      "clean", "Clean a survey's readings by steps applied in the order given; place its stations and find its lines");
  sub->footer(
      "Positions: x,y (or easting,northing) in metres, or lat,lon (latitude,longitude) in WGS84 decimal degrees or "
      "as loggers write them (5224.461265N, 00220.673206W), or a column nmea (or gga) of NMEA GGA sentences; "
      "geographic positions are projected to the UTM zone of the survey's centre, or to --crs, and written as x,y "
      "with a first line '# crs=EPSG:NNNN' (read back by qxem's readers). Lines: a line column, or else a new line "
      "where the track turns by more than --line-turn or jumps by more than --line-gap; each station gets line and "
      "distance (m along its line). A reading left out is an empty cell. Each step's changes are summed up on "
      "standard error.");
  sub->add_option("SURVEY", options->survey, "Survey CSV; standard input when absent or -")->type_name("FILE");
  sub->add_option("-o,--output", options->output, "Write to FILE, atomically, instead of standard output")
      ->type_name("FILE");
  sub->add_option("--log", options->log,
                  "Write one row per change to FILE: step,file_line,column,before,after,reason")
      ->type_name("FILE");
  sub->add_option("--crs", options->crs, "Projected CRS of the written x,y (default: the UTM zone of the survey's centre)")
      ->type_name("EPSG:NNNN");
  CLI::Option* turn = sub->add_option("--line-turn", "A new line where the track turns by more than DEG (default 45)")
                          ->type_name("DEG");
  AddDelimiterOption(sub, options->delimiter);
  const SurveyNameFlags names = AddSurveyNameOptions(sub, options->names);
  AddJobsOption(sub, options->threads);
  CLI::Option* gap = sub->add_option("--line-gap", "A new line where the track jumps by more than M metres "
                                                   "(default 10 times the median station spacing)")
                         ->type_name("M");
  // Ties a step's name to its option, so that the callback can find the step from the option the
  // parser met.
  struct StepOption {
    const char* name;
    CLI::Option* option;
  };
  // Shared because the callback reads the list after this function has returned.
  auto steps = std::make_shared<std::vector<StepOption>>();
  auto step = [&](const char* name, const char* type, const char* help) {
    const std::string description = help;
    // TakeAll keeps the values of a repeated option, and allow_extra_args(false) limits each
    // occurrence to one value, so a survey name after it is not swallowed. The callback relies on
    // this match of occurrences to values.
    steps->push_back({name, sub->add_option(std::string("--") + name, description)->type_name(type)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false)});
  };
  step("range", "COIL:MIN:MAX", "Leave out COIL's readings below MIN or above MAX (COIL: the column's name)");
  step("percentile", "LO:HI", "Leave out each coil's readings below its LO-th or above its HI-th percentile");
  step("rolling", "N", "Each reading the median of N stations (odd) centred on it along its line");
  step("repeated", "M", "A station within M metres of the one before it on its line merges into it (mean readings)");
  step("crop", "x0,y0,x1,y1|POLYGON.csv", "Drop the stations outside the rectangle or the polygon (x,y columns)");
  step("temperature", "T|COLUMN",
       "ECa to 25 degrees C from a soil temperature T or a column of them: ECa25 = ECa (0.4470 + 1.4034 exp(-T/26.815))");
  step("calibration", "CALIB.csv",
       "Each coil of the table (as qxem calibrate writes it) calibrated: ECa a ECa + b, its _err |a| _err");
  const std::string drift_help =
      "Take off the drift of each reading through the day, from the rows with base = 1, linear in the time column "
      "(seconds, 13:11:43.46 or ISO 8601); the base rows are dropped";
  CLI::Option* drift = sub->add_flag("--drift", drift_help);
  // A flag takes no value, so it joins the list by hand instead of through the helper.
  steps->push_back({"drift", drift});
  sub->callback([options, turn, gap, steps, sub, names, &result] {
    names.Finish(options->names);
    // When the option is absent, the default in CleanCommandOptions stands.
    if (turn->count() > 0) options->line_turn_deg = NumberOption(turn, "--line-turn");
    if (gap->count() > 0) options->line_gap_m = NumberOption(gap, "--line-gap");
    // Counts the values already taken from each option. For --range A:0:5 --crop P.csv --range
    // B:1:9 the parse order is range, crop, range, and the second range takes result 1, B:1:9,
    // while crop takes its own result 0.
    std::map<const CLI::Option*, std::size_t> used;
    options->steps.clear();
    // The parse order also holds options that are no steps, such as --crs; they match no entry and
    // are passed over.
    for (const CLI::Option* o : sub->parse_order()) {
      for (const StepOption& s : *steps) {
        if (s.option != o) continue;
        clean::StepRequest request;
        request.name = s.name;
        if (request.name != "drift") request.argument = o->results().at(used[o]++);
        options->steps.push_back(std::move(request));
      }
    }
    result.status = RunClean(*options);
  });
}

}  // namespace qxem::cli
