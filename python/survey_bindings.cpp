// The survey-table grammar for the Python package: files read by the same
// reader as the command's, and the coil and model columns told apart by the
// same rules, with the same messages.
#include "python/survey_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qxem/survey/coil_columns.h"
#include "qxem/survey/line_origins.h"
#include "qxem/survey/model_columns.h"
#include "qxem/survey/number_cell.h"
#include "qxem/survey/table_reader.h"

namespace py = pybind11;
namespace survey = qxem::survey;

namespace {

// Text as Python holds it; bytes that are not UTF-8 survive as surrogates.
py::str Text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::string Located(const std::string& name, std::size_t line, const std::string& reason) {
  return name + ":" + std::to_string(line) + ": " + reason;
}

// The whole of a delimited file: its header, each column's cells and each
// row's line, as the command reads them.
py::dict ReadTable(const py::bytes& data, const std::string& name, const std::string& delimiter) {
  const std::string_view text = data;
  survey::Delimiter d = survey::Delimiter::kDetect;
  if (!delimiter.empty()) {
    auto parsed = survey::ParseDelimiter(delimiter);
    if (!parsed) throw py::value_error("delimiter: " + parsed.error().message);
    d = *parsed;
  }
  survey::StringSource source(text);
  survey::ByteReader bytes(source);
  survey::TableReader reader(bytes, d, "delimiter=");
  survey::TableHeader header;
  survey::RecordBatch batch;
  try {
    if (!reader.ReadHeader(header)) throw py::value_error(Located(name, 1, "empty file: no header"));
    while (reader.ReadRecord(batch)) {
    }
  } catch (const survey::TableError& e) {
    throw py::value_error(Located(name, e.line(), e.what()));
  }
  const std::size_t columns = header.names.size();
  std::vector<py::list> cells(columns);
  py::list lines;
  for (std::size_t r = 0; r < batch.size(); ++r) {
    if (batch.cells(r) != columns) {
      throw py::value_error(Located(name, batch.line(r),
                                    std::to_string(batch.cells(r)) + " cells where the header has " +
                                        std::to_string(columns)));
    }
    for (std::size_t c = 0; c < columns; ++c) cells[c].append(Text(batch.cell(r, c)));
    lines.append(batch.line(r));
  }
  py::list names, column_cells;
  for (std::size_t c = 0; c < columns; ++c) {
    names.append(Text(header.names[c]));
    column_cells.append(cells[c]);
  }
  py::dict out;
  out["names"] = names;
  out["cells"] = column_cells;
  out["lines"] = lines;
  out["header_line"] = header.line;
  out["crs"] = header.crs ? py::object(py::str(*header.crs)) : py::object(py::none());
  py::list comments;
  for (const std::string& c : header.comments) comments.append(Text(c));
  out["comments"] = comments;
  out["delimiter"] = std::string(survey::DelimiterName(header.dialect.delimiter));
  out["decimal_comma"] = header.dialect.decimal_comma;
  return out;
}

const char* ReadingName(survey::Reading r) {
  switch (r) {
    case survey::Reading::kEca: return "eca";
    case survey::Reading::kQuad: return "quad";
    case survey::Reading::kInph: return "inph";
    case survey::Reading::kEcaErr: return "eca_err";
    case survey::Reading::kQuadErr: return "quad_err";
    case survey::Reading::kInphErr: return "inph_err";
  }
  return "";
}

// The coil and reading of a column's name, None for a column that is not a
// coil's; a ValueError naming the column for one that is meant as a coil's
// and is not.
py::object CoilColumn(const std::string& column, std::optional<double> frequency, std::optional<double> height,
                      const std::string& instrument) {
  if (!survey::IsCoilColumnName(column)) return py::none();
  const survey::CoilRules rules = CoilRulesOfOptions(frequency, height, instrument);
  const auto [base, reading] = survey::SplitReadingSuffix(column);
  auto coil = survey::ParseCoilColumn(column, base, rules, "a coil column");
  if (!coil) throw py::value_error(coil.error().message);
  return py::make_tuple(*coil, ReadingName(reading));
}

// The header's columns: {"coils", "readings": [(index, coil, reading)],
// "height": index or None, "passthrough": [index]}.
py::dict SurveyHeader(const std::vector<std::string>& names, std::optional<double> frequency,
                      std::optional<double> height, const std::string& instrument, bool require_coils) {
  auto columns = survey::ReadSurveyHeader(names, CoilRulesOfOptions(frequency, height, instrument), require_coils);
  if (!columns) throw py::value_error(columns.error().message);
  py::list readings;
  for (const survey::CoilColumn& c : columns->readings) {
    readings.append(py::make_tuple(c.index, c.coil, ReadingName(c.reading)));
  }
  py::dict out;
  out["coils"] = columns->coils;
  out["readings"] = readings;
  out["height"] = columns->height ? py::object(py::int_(*columns->height)) : py::object(py::none());
  out["passthrough"] = columns->passthrough;
  return out;
}

std::vector<std::string> Rename(std::vector<std::string> names, const std::string& rename) {
  auto renames = survey::ParseRenames(rename);
  if (!renames) throw py::value_error("rename: " + renames.error().message);
  if (auto e = survey::ApplyRenames(*renames, names)) throw py::value_error("rename: " + e->message);
  return names;
}

py::dict ModelHeader(const std::vector<std::string>& names) {
  const survey::ModelHeader h = survey::ReadModelHeader(names);
  if (!h.columns) throw py::value_error(h.fault);
  py::dict out;
  const bool layer = h.columns->units == survey::ModelUnits::kLayerDepth;
  out["values"] = layer ? "layer" : "res";
  out["bottoms"] = layer ? "depth" : "thick";
  out["conductivity"] = h.columns->conductivity;
  out["geometry"] = h.columns->geometry;
  out["passthrough"] = h.columns->passthrough;
  return out;
}

// One column's cells as numbers by the rule of its kind: "reading" (empty
// and nan are NaN, inf and 1e400 an infinity), "height" (empty is NaN, 0 or more) or "model"
// (empty is NaN, every other cell a finite number). A ValueError names the
// line and column of the first bad cell.
py::array_t<double> NumberCells(const std::vector<std::string>& cells, const std::string& column,
                                const std::vector<std::size_t>& lines, const std::string& name,
                                const std::string& kind, bool decimal_comma, const survey::LineOrigins* origins) {
  py::array_t<double> out(static_cast<py::ssize_t>(cells.size()));
  auto v = out.mutable_unchecked<1>();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto fail = [&](std::size_t i, const std::string& reason) {
    if (i >= lines.size()) throw py::value_error(reason);
    throw py::value_error(origins ? origins->Located(lines[i], reason) : Located(name, lines[i], reason));
  };
  for (std::size_t i = 0; i < cells.size(); ++i) {
    double x = nan;
    if (kind == "reading") {
      bool not_finite = false;
      if (auto f = survey::ReadReadingCell(cells[i], column, survey::Reading::kEca, decimal_comma, x, &not_finite)) {
        fail(i, *f);
      }
      // Kept for qxem.invert to leave out and count, as the command does.
      if (not_finite) x = survey::ParseNumberCell(cells[i], decimal_comma).value;
    } else if (kind == "height") {
      if (auto f = survey::ReadHeightCell(cells[i], column, decimal_comma, x)) fail(i, *f);
    } else if (cells[i].find_first_not_of(" \t") != std::string::npos) {
      const survey::ParsedNumber n = survey::ParseNumberCell(cells[i], decimal_comma);
      if (n.fault == survey::NumberFault::kNotANumber) fail(i, column + ": \"" + cells[i] + "\" is not a number");
      if (n.fault == survey::NumberFault::kNotFinite) {
        fail(i, column + ": \"" + cells[i] + "\" is not a finite number");
      }
      x = n.value;
    }
    v(static_cast<py::ssize_t>(i)) = x;
  }
  return out;
}

// A passed-through column as numbers where every cell is a finite number
// or empty (and not every one empty); None otherwise, for the caller to
// keep the text.
py::object PassedNumbers(const std::vector<std::string>& cells, bool decimal_comma) {
  py::array_t<double> out(static_cast<py::ssize_t>(cells.size()));
  auto v = out.mutable_unchecked<1>();
  bool any = false;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].find_first_not_of(" \t") == std::string::npos) {
      v(static_cast<py::ssize_t>(i)) = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    const survey::ParsedNumber n = survey::ParseNumberCell(cells[i], decimal_comma);
    if (n.fault != survey::NumberFault::kNone) return py::none();
    v(static_cast<py::ssize_t>(i)) = n.value;
    any = true;
  }
  if (!any && !cells.empty()) return py::none();
  return out;
}

// A comma-separated list of coil names under the rules, as --coils is read.
std::vector<qxem::Coil> CoilNames(const std::string& list, std::optional<double> frequency,
                                  const std::string& instrument) {
  auto coils = survey::ParseCoilNames(list, CoilRulesOfOptions(frequency, std::nullopt, instrument));
  if (!coils) throw py::value_error(coils.error().message);
  return *coils;
}

// The value of a cell, None when it is not a number; nan or inf as such.
py::object ParseNumber(const std::string& text) {
  const survey::ParsedNumber n = survey::ParseNumber(text);
  if (n.fault == survey::NumberFault::kNotANumber) return py::none();
  return py::float_(n.value);
}

bool StartsAsJsonLines(const py::bytes& data) {
  survey::StringSource source(data);
  survey::ByteReader bytes(source);
  return survey::StartsAsJsonLines(bytes);
}

}  // namespace

void BindSurvey(py::module_& m) {
  m.def("coil_names", &CoilNames, py::arg("names"), py::arg("frequency") = py::none(), py::arg("instrument") = "",
        "The coils of a comma-separated list of names; a name without its frequency takes frequency's or the "
        "instrument's, or is refused.");
  m.def("parse_number", &ParseNumber, py::arg("text"), "A cell's number as qxem reads it, None for text.");
  m.def("starts_as_json_lines", &StartsAsJsonLines, py::arg("data"),
        "Whether a file's first bytes are JSON Lines', as qxem tells them.");
  m.def("read_table", &ReadTable, py::arg("data"), py::arg("name"), py::arg("delimiter") = "",
        "A delimited file's header, each column's cells and each row's line, read as qxem reads it.");
  m.def("coil_column", &CoilColumn, py::arg("column"), py::arg("frequency") = py::none(),
        py::arg("height") = py::none(), py::arg("instrument") = "",
        "(Coil, reading) of a coil column's name, None for another column.");
  m.def("survey_header", &SurveyHeader, py::arg("names"), py::arg("frequency") = py::none(),
        py::arg("height") = py::none(), py::arg("instrument") = "", py::arg("require_coils") = true,
        "The coil readings, height and passed-through columns of a survey's header.");
  m.def("rename_columns", &Rename, py::arg("names"), py::arg("rename"),
        "The names after a rename list OLD=NEW,... as qxem's --rename takes it.");
  m.def("model_header", &ModelHeader, py::arg("names"), "The model columns of a models header.");
  m.def("number_cells", &NumberCells, py::arg("cells"), py::arg("column"), py::arg("lines"), py::arg("name"),
        py::arg("kind"), py::arg("decimal_comma"), py::arg("origins") = nullptr,
        "A column's cells as numbers by the rule of its kind; origins: a merged copy's, naming the user's files.");
  m.def("passed_numbers", &PassedNumbers, py::arg("cells"), py::arg("decimal_comma"),
        "A passed-through column as numbers where every cell is one, else None.");
}

survey::CoilRules CoilRulesOfOptions(std::optional<double> frequency, std::optional<double> height,
                                     const std::string& instrument) {
  survey::CoilRules rules;
  rules.frequency = frequency;
  rules.height = height;
  rules.frequency_option = "frequency=HZ";
  rules.instrument_option = "instrument=\"qx71\"";
  if (!instrument.empty()) {
    if (instrument != "qx71") throw py::value_error("instrument: \"" + instrument + "\" is not qx71");
    rules.qx71 = true;
  }
  if (auto e = survey::ValidateCoilRules(rules)) throw py::value_error(e->message);
  return rules;
}
