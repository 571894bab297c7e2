// Several survey files, one per date, merged for the Python package as
// qxem invert --time-lapse merges them, so that qxem.invert(surveys=[...])
// matches their stations the same way and gives the command's numbers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/time_lapse_files.h"
#include "qxem/survey/line_origins.h"
#include "qxem/survey/table_reader.h"

namespace py = pybind11;

// Registers the merge of dated survey files with the Python module. A call to dated_surveys turns
// its options into a DateMatching, has DatedSurveys merge the files, and reads the merged copy
// back into memory. The tuple it returns pairs those bytes with the LineOrigins that trace their
// lines to the user's files.
void BindTimeLapse(py::module_& m) {
  // No constructor is bound, so Python cannot build one itself; without this registration the last
  // item of the dated_surveys tuple could not be converted.
  py::class_<qxem::survey::LineOrigins>(m, "LineOrigins",
                                        "Where each line of a merged copy came from among the user's files")
      .def("where", &qxem::survey::LineOrigins::Where, py::arg("line"), "file:line of a line of the copy")
      .def("located", &qxem::survey::LineOrigins::Located, py::arg("line"), py::arg("message"),
           "file:line: message");
  m.def(
      "dated_surveys",
      [](const std::vector<std::string>& files, std::optional<double> match_distance, std::optional<std::string> delimiter) {
        qxem::cli::DateMatching matching;
        matching.match_distance = match_distance;
        matching.delimiter_option = "delimiter=";
        // With None, matching keeps its default delimiter.
        if (delimiter) {
          auto d = qxem::survey::ParseDelimiter(*delimiter);
          if (!d) throw py::value_error("delimiter: " + d.error().message);
          matching.delimiter = *d;
        }
        try {
          const qxem::cli::DatedSurveys dated(files, matching);
          std::ifstream in(dated.path(), std::ios::binary);
          std::ostringstream text;
          text << in.rdbuf();
          // front() on an empty list is undefined, so no details gives an empty string.
          const std::string first = dated.details().empty() ? std::string() : dated.details().front();
          // pybind11 would decode a std::string as UTF-8 into a str; py::bytes hands the text over
          // unchanged.
          return py::make_tuple(py::bytes(text.str()), dated.left_out(), first, dated.match_distance(),
                                dated.origins());
        } catch (const qxem::cli::CommandError& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("files"), py::arg("match_distance") = py::none(), py::arg("delimiter") = py::none(),
      "The files merged as qxem invert --time-lapse merges them: (CSV bytes, stations left out, the first "
      "one's file:line and why, the match distance used or None, the LineOrigins of the bytes' lines)");
}
