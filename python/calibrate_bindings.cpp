// Calibration for the Python package: the command's tables and library
// calls, so that qxem.calibrate gives the command's numbers bit for bit.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python/survey_bindings.h"
#include "qxem/calibrate/line_tables.h"
#include "qxem/invert/station.h"
#include "qxem/survey/number_cell.h"

namespace py = pybind11;
namespace calibrate = qxem::calibrate;
namespace survey = qxem::survey;

namespace {

// Text as the file held it: Python's surrogates back to their bytes.
std::string Bytes(const py::handle& text) {
  // With surrogateescape, a byte that was not valid UTF-8 comes back as that one byte: 0xE9, held
  // in Python as U+DCE9, is written as 0xE9 again. A strict encode would raise on it.
  PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (b == nullptr) throw py::error_already_set();
  // The encoder returns a new reference, so it is stolen here and dropped when owned goes out of
  // scope; borrowing it would leak one object per cell.
  const py::bytes owned = py::reinterpret_steal<py::bytes>(b);
  return std::string(owned);
}

// The inverse of Bytes, for library text that may quote a file's own bytes: a plain conversion
// would raise on those that are not UTF-8.
py::str Text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// {"name", "names", "cells" (a list of cells per column), "lines",
// "decimal_comma"}, as the package's table reader gives it.
calibrate::TextTable TableOf(const py::dict& t) {
  // Turns the reader's columns into the library's rows, copying every cell, so that the result
  // holds no Python object and can be used without the GIL.
  calibrate::TextTable table;
  table.name = py::cast<std::string>(t["name"]);
  for (const py::handle n : t["names"]) table.header.push_back(Bytes(n));
  const py::list columns = t["cells"];
  for (const py::handle line : t["lines"]) table.lines.push_back(py::cast<std::size_t>(line));
  // The row count comes from lines, not from the cells. Each row starts empty and gains one cell
  // per pass of the column loop, which keeps rows[r][c] under header[c].
  table.rows.assign(table.lines.size(), {});
  for (std::size_t c = 0; c < table.header.size(); ++c) {
    const py::list cells = columns[c];
    // A shorter column would fail partway and a longer one would lose its last cells unnoticed, so
    // both are refused before any cell is taken.
    if (cells.size() != table.lines.size()) throw py::value_error("a column of another length");
    for (std::size_t r = 0; r < table.lines.size(); ++r) table.rows[r].push_back(Bytes(cells[r]));
  }
  table.decimal_comma = py::cast<bool>(t["decimal_comma"]);
  return table;
}

py::dict CalibrateLine(const py::dict& survey_table, const py::dict& reference_table,
                       std::optional<double> match_distance, bool offset_only, double relative, double absolute,
                       bool use_error_columns, std::optional<double> frequency, std::optional<double> height,
                       const std::string& instrument) {
  calibrate::LineOptions options;
  options.rules = CoilRulesOfOptions(frequency, height, instrument);
  options.match_distance_m = match_distance;
  options.fit.errors = qxem::invert::ErrorModelFromSurveyUnits(relative, absolute);
  options.fit.offset_only = offset_only;
  // These strings repeat the Python keywords as bound in BindCalibrate; a keyword renamed there
  // must be renamed here too.
  options.fit.offset_only_option = "offset_only=True";
  options.match_distance_option = "match_distance=M";
  options.use_error_columns = use_error_columns;
  // Both tables are converted while the GIL is still held, since TableOf reads Python objects.
  const calibrate::TextTable s = TableOf(survey_table), r = TableOf(reference_table);
  // The optional lets the result be built inside the block without the GIL and outlive it. Hence
  // *result is the Expected, to be tested, and **result the calibration within.
  std::optional<qxem::Expected<calibrate::LineCalibration>> result;
  {
    py::gil_scoped_release release;
    result.emplace(calibrate::CalibrateLine(s, r, options));
  }
  if (!*result) throw py::value_error((*result).error().message);
  const calibrate::Calibration& c = (**result).calibration;
  py::list coil, a, b, a_se, b_se, r2, stations;
  // Each pass appends once to all seven lists, so one index means the same coil in each of them.
  for (const calibrate::CoilCalibration& f : c.coils) {
    coil.append(qxem::CoilName(f.coil));
    a.append(f.a);
    b.append(f.b_mS_per_m);
    a_se.append(f.a_se);
    b_se.append(f.b_se_mS_per_m);
    // A missing r2 becomes NaN rather than being skipped, which would shift the later coils'
    // values.
    r2.append(f.r2.value_or(std::numeric_limits<double>::quiet_NaN()));
    stations.append(f.stations);
  }
  py::dict out;
  out["coil"] = coil;
  out["a"] = a;
  out["b"] = b;
  out["a_se"] = a_se;
  out["b_se"] = b_se;
  out["r2"] = r2;
  out["stations"] = stations;
  // Each line station's survey row (0-based), what its coils read and what they should have read.
  py::list rows, read, truth;
  // survey_rows and read_mS_per_m are indexed in step with true_mS_per_m, whose length alone sets
  // the count.
  for (std::size_t i = 0; i < c.true_mS_per_m.size(); ++i) {
    rows.append((**result).survey_rows[i]);
    read.append(py::cast((**result).read_mS_per_m[i]));
    truth.append(py::cast(c.true_mS_per_m[i]));
  }
  out["rows"] = rows;
  out["read"] = read;
  out["true"] = truth;
  const auto warning = calibrate::ShallowReferenceText(c);
  // Both arms are made py::object because a conditional needs one common type, which str and None
  // lack.
  out["warning"] = warning ? py::object(Text(*warning)) : py::object(py::none());
  return out;
}

// The survey's calibrated columns, as numbers read back from the cells the
// command writes: {index: [value, ...]}, and the ECa columns left as read.
py::dict ApplyCalibrationTable(const py::dict& calibration_table, const py::dict& survey_table,
                               std::optional<double> frequency, std::optional<double> height,
                               const std::string& instrument) {
  const survey::CoilRules rules = CoilRulesOfOptions(frequency, height, instrument);
  auto lines = calibrate::ReadCalibrationTable(TableOf(calibration_table), rules);
  if (!lines) throw py::value_error(lines.error().message);
  const calibrate::TextTable before = TableOf(survey_table);
  // ApplyToTable edits the table it is given, so it works on a copy and before stays as the
  // reference for finding what changed.
  calibrate::TextTable after = before;
  auto uncalibrated = calibrate::ApplyToTable(*lines, rules, after);
  if (!uncalibrated) throw py::value_error(uncalibrated.error().message);
  py::dict columns;
  for (std::size_t c = 0; c < after.header.size(); ++c) {
    bool changed = false;
    // Cells are compared as text and the scan stops at the first difference. A column whose text
    // comes out identical is therefore absent from columns. Indexing both tables by r and c relies
    // on rows and columns keeping their places.
    for (std::size_t r = 0; r < after.rows.size() && !changed; ++r) changed = after.rows[r][c] != before.rows[r][c];
    if (!changed) continue;
    py::list values;
    for (const std::vector<std::string>& row : after.rows) {
      const survey::ParsedNumber n = survey::ParseNumberCell(row[c], after.decimal_comma);
      // Any fault in a cell gives NaN instead of an error, so value i still belongs to row i.
      values.append(n.fault == survey::NumberFault::kNone ? n.value : std::numeric_limits<double>::quiet_NaN());
    }
    // The key is the column's 0-based position, not its name, which keeps two columns of one name
    // apart.
    columns[py::int_(c)] = values;
  }
  py::list left;
  for (const std::string& n : *uncalibrated) left.append(Text(n));
  py::dict out;
  out["columns"] = columns;
  out["uncalibrated"] = left;
  return out;
}

}  // namespace

// module.cpp declares this function by hand and calls it while building the module, so a changed
// signature must be changed there as well.
void BindCalibrate(py::module_& m) {
  // Names are matched to CalibrateLine's parameters by position only: swapping relative and
  // absolute, both doubles, would still compile and exchange their values. match_distance may be
  // None but has no default, so callers must pass it.
  m.def("calibrate_line", &CalibrateLine, py::arg("survey"), py::arg("reference"), py::arg("match_distance"),
        py::arg("offset_only"), py::arg("relative"), py::arg("absolute"), py::arg("use_error_columns"),
        py::arg("frequency") = py::none(), py::arg("height") = py::none(), py::arg("instrument") = "",
        "Each coil's calibration line from a survey table and a reference table, as qxem calibrate fits it.");
  m.def("apply_calibration_table", &ApplyCalibrationTable, py::arg("calibration"), py::arg("survey"),
        py::arg("frequency") = py::none(), py::arg("height") = py::none(), py::arg("instrument") = "",
        "A calibration table applied to a survey table, as qxem calibrate --apply applies it.");
}
