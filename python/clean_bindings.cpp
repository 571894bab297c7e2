// qxem.clean's engine: a survey file cleaned by the library's run, read and
// written with the command's own table parts, so that the Python face gives
// the command's table cell for cell.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/clean_command.h"
#include "cli/errors.h"
#include "cli/output_file.h"
#include "cli/survey_table.h"
#include "qxem/clean/survey_run.h"

namespace py = pybind11;

namespace {

// The written table, kept as text.
class RowsSink : public qxem::clean::TableSink {
 public:
  void Header(const std::vector<std::string>& c, const std::vector<std::string>& n) override {
    comments = c;
    names = n;
  }
  void Row(const std::vector<std::string_view>& cells) override {
    rows.emplace_back(cells.begin(), cells.end());
  }
  std::vector<std::string> comments, names;
  std::vector<std::vector<std::string>> rows;
};

// (comments, header, rows, summary lines) of a survey file cleaned by
// steps [(name, argument), ...]; the log written to log_path when given.
py::tuple CleanFile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& steps,
                    const std::string& crs, double line_turn, std::optional<double> line_gap,
                    const std::string& log_path) {
  using namespace qxem;
  RowsSink sink;
  std::vector<std::string> summary;
  try {
    cli::CleanCommandOptions options;
    options.survey = path;
    options.crs = crs;
    options.line_turn_deg = line_turn;
    options.line_gap_m = line_gap;
    for (const auto& [name, argument] : steps) options.steps.push_back(clean::StepSpec{name, argument, {}});
    const clean::CleanOptions o = cli::CleanOptionsOf(options);
    cli::CsvSurveySource source(path);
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
    }
    if (!s) cli::ThrowCleanError(s.error().message, source);
    if (log) {
      log->Finish();
      log_file->Commit();
    }
    for (const clean::StepReport& r : s->steps) summary.push_back(clean::Describe(r));
  } catch (const cli::IoError& e) {
    throw py::value_error(e.what());
  } catch (const cli::CommandError& e) {
    throw py::value_error(e.what());
  }
  py::list rows;
  for (const auto& r : sink.rows) rows.append(py::cast(r));
  return py::make_tuple(sink.comments, sink.names, rows, summary);
}

}  // namespace

void BindClean(py::module_& m) {
  m.def("clean_file", &CleanFile, py::arg("path"), py::arg("steps"), py::arg("crs"), py::arg("line_turn"),
        py::arg("line_gap"), py::arg("log_path"));
}
