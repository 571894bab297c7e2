/*
 * Fits a survey's coils to a reference table, or applies such a fit to a survey, and writes the
 * result as text. AddCalibrateCommand binds the options to one shared CalibrateOptions, whose
 * callback runs RunCalibrate; that does the fit itself and hands an --apply run to RunApply. Both
 * read their inputs through ReadWholeTable, rename the survey's header and only then call the
 * library. The output text is built before Write opens the output, so a fault in the inputs throws
 * first. ReadCalibrationFile gives other commands a calibration's lines alone.
 */
#include "cli/calibrate_command.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <vector>

#include "cli/input_file.h"
#include "cli/number_format.h"
#include "cli/table_options.h"
#include "cli/table_reader.h"
#include "cli/table_writer.h"
#include "qxem/calibrate/line_tables.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/survey_options_text.h"
#include "qxem/survey/byte_reader.h"

namespace qxem::cli {

namespace {

// A delimited file read whole, with what it takes to write it back as it
// came: its comment lines and its delimiter.
struct WholeTable {
  calibrate::TextTable table;
  std::vector<std::string> comments;
  survey::Delimiter delimiter = survey::Delimiter::kComma;
};

WholeTable ReadWholeTable(const std::string& path, survey::Delimiter delimiter) {
  InputFile in(path);
  survey::ByteReader bytes(in);
  WholeTable whole;
  calibrate::TextTable& t = whole.table;
  t.name = in.name();
  if (InputFormat(path, bytes) != TableFormat::kCsv) {
    throw UsageError(t.name + ": calibration reads delimited text (CSV), not JSON Lines");
  }
  CsvReader reader(bytes, t.name, delimiter);
  survey::TableHeader header;
  if (!reader.ReadHeader(header)) throw InputError(Located(t.name, 1, "empty file: no header"));
  t.header = std::move(header.names);
  t.decimal_comma = header.dialect.decimal_comma;
  whole.comments = std::move(header.comments);
  whole.delimiter = header.dialect.delimiter;
  RecordBatch batch;
  // The body is empty because the reader adds each record to the same batch; the loop below then
  // walks it by row.
  while (reader.ReadRecord(batch)) {
  }
  for (std::size_t r = 0; r < batch.size(); ++r) {
    // Only a row longer than the header is refused: with 4 columns, 5 cells throw, while 3 cells
    // are kept as a row of 3. Code that indexes a row by column must check its size first.
    if (batch.cells(r) > t.header.size()) {
      throw InputError(Located(t.name, batch.line(r),
                               std::to_string(batch.cells(r)) + " cells for " + std::to_string(t.header.size()) +
                                   " columns"));
    }
    std::vector<std::string> row;
    for (std::size_t c = 0; c < batch.cells(r); ++c) row.emplace_back(batch.cell(r, c));
    t.rows.push_back(std::move(row));
    // Grows in step with rows, so that lines[i] is the file line of rows[i].
    t.lines.push_back(batch.line(r));
  }
  return whole;
}

// Comma also stands for the values not listed, kDetect among them. A table delimited by blanks is
// written with one space between cells.
char DelimiterChar(survey::Delimiter d) {
  switch (d) {
    case survey::Delimiter::kSemicolon: return ';';
    case survey::Delimiter::kTab: return '\t';
    case survey::Delimiter::kBlanks: return ' ';
    default: return ',';
  }
}

// The delimiter goes before each cell but the first, so a, b, c with ';' become "a;b;c" and a
// newline; an empty row is a bare newline. The header flag picks the writer for names instead of
// the one for cells.
void AppendRow(std::string& out, const std::vector<std::string>& cells, char delimiter, bool header = false) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (c > 0) out.push_back(delimiter);
    if (header) {
      AppendDelimitedName(out, cells[c], delimiter);
    } else {
      AppendDelimitedCell(out, cells[c], delimiter);
    }
  }
  out.push_back('\n');
}

// The header as the rules read it, after --rename.
void Rename(calibrate::TextTable& t, const std::string& rename) {
  if (rename.empty()) return;
  auto renames = survey::ParseRenames(rename);
  // A list that does not parse is a fault of the option; one that parses but fails on this header
  // is, below, a fault of the named table.
  if (!renames) throw UsageError("--rename: " + renames.error().message);
  if (auto e = survey::ApplyRenames(*renames, t.header)) throw InputError(t.name + ": --rename: " + e->message);
}

// --error as qxem invert reads it.
invert::ErrorModel ErrorModelOption(const std::string& text) {
  invert::SurveyNames names;
  // Has the parser's messages name the option as the user typed it.
  names.error = "--error";
  auto e = invert::ParseErrorModel(text, names);
  if (!e) throw UsageError(e.error().message);
  return *e;
}

// A fault of the tables: located ones as they are, the others (a coil's
// fit) after the command's name.
[[noreturn]] void Fail(const Error& error, std::initializer_list<const calibrate::TextTable*> tables) {
  for (const calibrate::TextTable* t : tables) {
    // The colon belongs to the test: "a.csv:7: ..." is located in a.csv, but a message that merely
    // begins with "a.csv" is not. Both branches exit with the same status; they differ in whether
    // the command's name is shown.
    if (error.message.rfind(t->name + ":", 0) == 0) throw InputError(error.message);
  }
  throw CommandError(kExitBadInput, error.message);
}

void Write(const std::string& path, const OutputOptions& options, const std::string& text) {
  OutputFile out(path, options);
  out.Write(text);
  // Commit comes last, so that a throw from Write leaves the output uncommitted.
  out.Commit();
}

// Changes the survey's cells in place and writes the table back with its own comments, column
// names and delimiter. The calibration is read first, so its faults are told before the survey is
// opened.
int RunApply(const CalibrateOptions& options, const survey::Delimiter delimiter, const survey::CoilRules& rules) {
  WholeTable calib = ReadWholeTable(options.apply, delimiter);
  auto lines = calibrate::ReadCalibrationTable(calib.table, rules);
  if (!lines) Fail(lines.error(), {&calib.table});
  WholeTable survey = ReadWholeTable(options.survey, delimiter);
  // Copied before Rename changes the header: the library sees the renamed columns, while the
  // output keeps the names the survey came with.
  const std::vector<std::string> names = survey.table.header;
  Rename(survey.table, options.names.rename);
  // On success this holds the names of the coils without a calibration line; survey.table itself
  // now has the calibrated cells.
  auto uncalibrated = calibrate::ApplyToTable(*lines, rules, survey.table);
  if (!uncalibrated) Fail(uncalibrated.error(), {&survey.table});
  const char d = DelimiterChar(survey.delimiter);
  std::string text;
  // The '#' is put back here, so a comment kept as " crs=EPSG:32630" is written as "#
  // crs=EPSG:32630".
  for (const std::string& c : survey.comments) text += "#" + c + "\n";
  AppendRow(text, names, d, true);
  for (const std::vector<std::string>& row : survey.table.rows) AppendRow(text, row, d);
  Write(options.output, options.output_options, text);
  // Told after the output is written and without changing the exit status. Two coils A and B give
  // "A, B have no line in ... and are left as read".
  if (!uncalibrated->empty()) {
    std::string list;
    for (const std::string& n : *uncalibrated) list += (list.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "qxem calibrate: %s %s no line in %s and %s as read\n", list.c_str(),
                 uncalibrated->size() == 1 ? "has" : "have", calib.table.name.c_str(),
                 uncalibrated->size() == 1 ? "is left" : "are left");
  }
  return kExitDone;
}

}  // namespace

std::vector<calibrate::CoilLine> ReadCalibrationFile(const std::string& path, const survey::CoilRules& rules) {
  // The delimiter is told from this file's header, whatever the caller's survey uses.
  WholeTable calib = ReadWholeTable(path, survey::Delimiter::kDetect);
  auto lines = calibrate::ReadCalibrationTable(calib.table, rules);
  if (!lines) Fail(lines.error(), {&calib.table});
  return *lines;
}

int RunCalibrate(const CalibrateOptions& options) {
  const survey::Delimiter delimiter = ParseDelimiterOption(options.delimiter);
  const survey::CoilRules rules = CoilRulesOf(options.names);
  // Combinations of options are checked before any table is read, so a usage fault does not wait
  // for input.
  if (!options.apply.empty()) {
    if (!options.reference.empty()) throw UsageError("--apply and --against: one or the other");
    if (options.offset_only || options.match_distance_m) {
      throw UsageError("--offset-only and --match-distance go with --against");
    }
    return RunApply(options, delimiter, rules);
  }
  if (options.reference.empty()) {
    throw UsageError("give --against REFERENCE to fit a calibration, or --apply CALIB.csv to apply one");
  }
  // After this check the value is one of two words, so the comparison with "use" below decides it
  // fully.
  if (options.error_columns != "use" && options.error_columns != "ignore") {
    throw UsageError("--error-columns: use or ignore");
  }
  calibrate::LineOptions line;
  line.rules = rules;
  line.match_distance_m = options.match_distance_m;
  line.fit.errors = ErrorModelOption(options.error);
  line.fit.offset_only = options.offset_only;
  line.use_error_columns = options.error_columns == "use";
  WholeTable survey = ReadWholeTable(options.survey, delimiter);
  // The renames go to the survey alone; the reference keeps its header as read.
  Rename(survey.table, options.names.rename);
  const WholeTable reference = ReadWholeTable(options.reference, delimiter);
  auto result = calibrate::CalibrateLine(survey.table, reference.table, line);
  // Both tables are passed because the fault may be located in either one.
  if (!result) Fail(result.error(), {&survey.table, &reference.table});
  const calibrate::Calibration& c = result->calibration;
  Write(options.output, options.output_options, calibrate::CalibrationText(c));
  // A warning only: the calibration is already written and the run still ends with kExitDone.
  if (auto warning = calibrate::ShallowReferenceText(c)) {
    std::fprintf(stderr, "qxem calibrate: warning: %s\n", warning->c_str());
  }
  return kExitDone;
}

void AddCalibrateCommand(CLI::App& app, CommandResult& result) {
  // Shared with the callback, which runs during parsing, after this function has returned; the
  // options bound below write into this same object.
  auto options = std::make_shared<CalibrateOptions>();
  CLI::App* sub = app.add_subcommand(
      "calibrate", "Fit each coil's ECa to a reference along a calibration line, or apply such a calibration");
  sub->add_option("SURVEY", options->survey,
                  "The survey (CSV with ECa coil columns, as qxem forward writes); standard input when -")
      ->type_name("SURVEY")
      ->required();
  sub->add_option("--against", options->reference,
                  "The reference along the calibration line: a models file (layer1.., depth1.. in mS/m and m, or "
                  "res1.., thick1..; a doi column says how deep it is known), conductivities in mS/m at depths "
                  "d0.5,d1,... (each sample holds the ground halfway to its neighbours, the deepest below it), "
                  "or soil EC samples as rows of depth (m) and ec (mS/m); matched to the survey by a station column "
                  "or by --match-distance")
      ->type_name("REFERENCE");
  sub->add_option("--apply", options->apply,
                  "Apply a calibration (as qxem calibrate --against writes it) to SURVEY: each calibrated coil's "
                  "ECa becomes a ECa + b and its _err |a| _err; every other cell is written as read")
      ->type_name("CALIB.csv");
  AddOutputOptions(sub, options->output, options->output_options);
  // Kept as a handle instead of bound to a variable, so that the callback can tell an absent
  // option, which leaves match_distance_m unset, from a given number.
  CLI::Option* match = sub->add_option("--match-distance",
                                       "Match each reference station to the nearest survey station by x, y "
                                       "within M metres (default: by the station column)")
                           ->type_name("M");
  sub->add_flag("--offset-only", options->offset_only, "Fit the offset b alone, with a = 1 (one station is enough)");
  AddErrorOption(sub, options->error,
                 "Standard deviation of a reading without an _err value, as qxem invert takes it: REL times the "
                 "reading plus ABS (mS/m)");
  AddErrorColumnsOption(sub, options->error_columns,
                        "use: the _err columns give the standard deviations (a zero or negative cell leaves its "
                        "reading to --error); ignore: --error gives them all");
  AddDelimiterOption(sub, options->delimiter,
                     "The inputs' delimiter: comma, semicolon, tab or blanks (default: told from each header)", "D");
  const SurveyNameFlags names = AddSurveyNameOptions(sub, options->names);
  sub->callback([options, match, names, &result] {
    // Must come before RunCalibrate, which takes the coil rules and the renames from these names.
    // The result is held by reference and has to outlive the parse.
    names.Finish(options->names);
    if (match->count() > 0) options->match_distance_m = NumberOption(match, "--match-distance");
    result.status = RunCalibrate(*options);
  });
}

}  // namespace qxem::cli
