// qxem.clean's engine: a survey file cleaned by the library's run, read and
// written with the command's own table parts, so that the Python face gives
// the command's file byte for byte (and qxem.read_survey reads it).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/clean_command.h"
#include "cli/errors.h"
#include "cli/output_file.h"
#include "cli/survey_table.h"
#include "cli/table_options.h"
#include "python/survey_bindings.h"
#include "qxem/clean/survey_run.h"
#include "qxem/survey/line_origins.h"

namespace py = pybind11;

namespace {

// The summary lines of a survey file cleaned by steps [(name, argument),
// ...] into out_path, the log into log_path when given; the reading
// options as the command's, every option named in the messages by the
// keyword (or the step's name) a Python user gives.
std::vector<std::string> CleanFile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& steps,
                                   const std::string& out_path, const std::string& log_path, const std::string& crs,
                                   double line_turn, std::optional<double> line_gap, const std::string& delimiter,
                                   std::optional<double> frequency, std::optional<double> height, bool qx71,
                                   const std::string& rename) {
  using namespace qxem;
  std::vector<std::string> summary;
  try {
    cli::CleanCommandOptions options;
    options.survey = path;
    options.crs = crs;
    options.line_turn_deg = line_turn;
    options.line_gap_m = line_gap;
    options.delimiter = delimiter;
    options.names.frequency = frequency;
    options.names.height = height;
    options.names.qx71 = qx71;
    options.names.rename = rename;
    options.rules = CoilRulesOfOptions(frequency, height, qx71 ? "qx71" : "");
    options.option_names.run = clean::CleanNames{"crs", "line_turn", "line_gap"};
    options.option_names.delimiter = "delimiter=";
    options.option_names.rename = "rename";
    for (const auto& [name, argument] : steps) {
      clean::StepRequest request{name, argument, {}};
      request.option = name;
      options.steps.push_back(std::move(request));
    }
    const clean::CleanOptions o = cli::CleanOptionsOf(options);
    cli::CsvSurveySource source(path, cli::SurveyReadingOf(options));
    cli::OutputFile output(out_path);
    cli::CsvSurveySink sink(output);
    std::unique_ptr<cli::OutputFile> log_file;
    std::unique_ptr<cli::CsvLogSink> log;
    if (!log_path.empty()) {
      log_file = std::make_unique<cli::OutputFile>(log_path);
      log = std::make_unique<cli::CsvLogSink>(*log_file);
    }
    Expected<clean::CleanSummary> s = Error{""};
    {
      py::gil_scoped_release release;
      s = clean::CleanSurvey(source, o, sink, log.get());
      if (s) {
        sink.Flush();
        output.Commit();
        if (log) {
          log->Finish();
          log_file->Commit();
        }
      }
    }
    if (!s) cli::ThrowCleanError(s.error().message, source);
    for (const clean::StepReport& r : s->steps) summary.push_back(clean::Describe(r));
  } catch (const cli::CommandError& e) {
    throw py::value_error(e.what());
  }
  return summary;
}

// A survey file in latitude and longitude placed as qxem invert places it:
// (the placed copy's text, its "EPSG:NNNN", the origins of its lines among
// the user's files), or None for a survey that needs no placing. The
// copy keeps each station on its line, and is renamed and comma-separated.
py::object PlaceSurvey(const std::string& path, const std::string& delimiter, const std::string& rename,
                       const qxem::survey::LineOrigins* origins) {
  using namespace qxem;
  try {
    survey::Renames renames;
    if (!rename.empty()) {
      auto parsed = survey::ParseRenames(rename);
      if (!parsed) throw py::value_error("rename: " + parsed.error().message);
      renames = std::move(*parsed);
    }
    const cli::PlacedSurvey placed(path, cli::ParseDelimiterOption(delimiter, "delimiter="), renames, origins);
    if (!placed.placed()) return py::none();
    std::ifstream in(placed.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    survey::LineOrigins own;
    own.Add(1, path, 1);
    return py::make_tuple(py::bytes(text.str()), placed.crs().value_or(""), origins ? *origins : own);
  } catch (const cli::CommandError& e) {
    throw py::value_error(e.what());
  }
}

}  // namespace

void BindClean(py::module_& m) {
  m.def("place_survey", &PlaceSurvey, py::arg("path"), py::arg("delimiter"), py::arg("rename"),
        py::arg("origins") = nullptr,
        "A survey in latitude and longitude placed as qxem invert places it: (CSV bytes, crs, LineOrigins), or None");
  m.def("clean_file", &CleanFile, py::arg("path"), py::arg("steps"), py::arg("out_path"), py::arg("log_path"),
        py::arg("crs"), py::arg("line_turn"), py::arg("line_gap"), py::arg("delimiter"), py::arg("frequency"),
        py::arg("height"), py::arg("qx71"), py::arg("rename"));
}
