/*
 * Defines the command-line options that table commands share and turns their text into formats,
 * delimiters and coil rules. The Add functions run before parsing and tie options to strings owned
 * by the caller, which must outlive the parse. The survey's number options are tied to no
 * variable: after parsing, SurveyNameFlags::Finish reads them into SurveyNameOptions, and
 * CoilRulesOf then builds and checks the rules.
 */
#include "cli/table_options.h"

#include "cli/errors.h"
#include "cli/number_format.h"

namespace qxem::cli {

void AddTableFormatOptions(CLI::App* sub, std::string& format, std::string& delimiter) {
  sub->add_option("--format", format,
                  "The output's format, csv or jsonl (default: by -o's ending, .jsonl or .csv, else the "
                  "input's; the input's own is told by its name's ending or its first byte, '{' for JSON Lines)")
      ->type_name("FMT")
      ->check(CLI::IsMember({"csv", "jsonl"}));
  AddDelimiterOption(sub, delimiter);
}

CLI::Option* AddDelimiterOption(CLI::App* sub, std::string& delimiter) {
  return AddDelimiterOption(sub, delimiter,
                            "The input's delimiter: comma, semicolon (with the decimal comma, 12,5), tab or blanks "
                            "(runs of spaces and tabs); default: told from the header line",
                            "NAME");
}

CLI::Option* AddDelimiterOption(CLI::App* sub, std::string& delimiter, const std::string& help,
                                const std::string& type_name) {
  return sub->add_option("--delimiter", delimiter, help)->type_name(type_name);
}

CLI::Option* AddErrorOption(CLI::App* sub, std::string& error, const std::string& help) {
  // The default shown in the help is the string's value at this moment, so the caller sets it
  // before the call.
  return sub->add_option("--error", error, help)->type_name("REL,ABS")->capture_default_str();
}

CLI::Option* AddErrorColumnsOption(CLI::App* sub, std::string& error_columns, const std::string& help) {
  return sub->add_option("--error-columns", error_columns, help)
      ->check(CLI::IsMember({"use", "ignore"}))
      ->capture_default_str();
}

TableFormat InputFormat(const std::string& path, survey::ByteReader& in) {
  auto ends_with = [&](std::string_view end) {
    // The name must be longer than the ending, so a file called just ".csv" is judged by its first
    // byte. Case counts too: "A.CSV" is not matched here.
    return path.size() > end.size() && std::string_view(path).substr(path.size() - end.size()) == end;
  };
  if (ends_with(".jsonl")) return TableFormat::kJsonl;
  if (ends_with(".csv")) return TableFormat::kCsv;
  return survey::StartsAsJsonLines(in) ? TableFormat::kJsonl : TableFormat::kCsv;
}

TableFormat OutputFormat(const std::string& format, const std::string& output, TableFormat in) {
  // An empty format matches neither and leaves the choice to the output's name, with the input's
  // format as the fallback.
  if (format == "jsonl") return TableFormat::kJsonl;
  if (format == "csv") return TableFormat::kCsv;
  return FormatOfFileName(output, in);
}

survey::Delimiter ParseDelimiterOption(const std::string& text, const std::string& option) {
  if (text.empty()) return survey::Delimiter::kDetect;
  auto d = survey::ParseDelimiter(text);
  // "delimiter=" as a keyword is "delimiter" before its fault.
  if (!d) throw UsageError(option.substr(0, option.find('=')) + ": " + d.error().message);
  return *d;
}

double NumberOption(CLI::Option* option, const char* name) {
  // The value is taken as text and parsed here, so that the fault can quote what the user typed.
  // Finish calls this only for options that were given.
  const std::string text = option->as<std::string>();
  const ParsedNumber n = ParseNumber(text);
  if (n.fault != NumberFault::kNone) throw UsageError(std::string(name) + ": \"" + text + "\" is not a number");
  return n.value;
}

SurveyNameFlags AddSurveyNameOptions(CLI::App* sub, SurveyNameOptions& options) {
  SurveyNameFlags flags;
  flags.frequency = sub->add_option("--frequency",
                                    "The frequency (Hz) of every coil column whose name has none (HCP10, VCP0.71)")
                        ->type_name("HZ");
  flags.instrument = sub->add_option("--instrument",
                                     "qx71: coil columns named without a frequency take the QX-71's for their "
                                     "spacing (10 m 6400 Hz, 20 m 1600 Hz, 40 m 400 Hz)")
                         ->type_name("NAME")
                         ->check(CLI::IsMember({"qx71"}));
  flags.height = sub->add_option("--height",
                                 "The height (m) of every coil whose name has none; a height column overrides it "
                                 "station by station")
                     ->type_name("H");
  sub->add_option("--rename", options.rename,
                  "Rename the input's columns first, e.g. \"Cond.1 [mS/m]=HCP1.48f15000h1\"")
      ->type_name("OLD=NEW,...");
  // Both would supply a frequency for the same unnamed columns, so giving the two together is
  // refused while parsing.
  flags.frequency->excludes(flags.instrument);
  flags.instrument->excludes(flags.frequency);
  return flags;
}

void SurveyNameFlags::Finish(SurveyNameOptions& options) const {
  // An option that was not given leaves its optional as it was, which keeps "not given" apart from
  // a value of 0.
  if (frequency->count() > 0) options.frequency = NumberOption(frequency, "--frequency");
  if (height->count() > 0) options.height = NumberOption(height, "--height");
  // The option accepts only "qx71", so its presence alone settles the flag.
  options.qx71 = instrument->count() > 0;
}

survey::CoilRules CoilRulesOf(const SurveyNameOptions& options) {
  survey::CoilRules rules;
  // Finish must have run before this, or the rules miss the frequency, height and instrument given
  // on the command line.
  rules.frequency = options.frequency;
  rules.height = options.height;
  rules.qx71 = options.qx71;
  if (auto e = survey::ValidateCoilRules(rules)) throw UsageError(e->message);
  return rules;
}

}  // namespace qxem::cli
