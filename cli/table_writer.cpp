/*
 * Appends single cells and values to a caller's buffer, which is never cleared here, so a row is
 * built by successive calls with the caller adding the delimiters and line ends between them. On
 * the delimited side AppendDelimitedCell decides whether quotes are needed and AppendQuoted writes
 * them. The functions that cross between CSV and JSON choose the form by how the cell is written
 * or by the value's kind.
 */
#include "cli/table_writer.h"


namespace qxem::cli {

TableFormat FormatOfFileName(std::string_view path, TableFormat fallback) {
  auto ends_with = [&](std::string_view end) {
    // The strict comparison keeps the subtraction from wrapping, and a name that is nothing but
    // the ending gets the fallback: ".jsonl" has 6 characters, not more than 6.
    return path.size() > end.size() && path.substr(path.size() - end.size()) == end;
  };
  if (ends_with(".jsonl")) return TableFormat::kJsonl;
  if (ends_with(".csv")) return TableFormat::kCsv;
  return fallback;
}

namespace {

void AppendQuoted(std::string& out, std::string_view cell) {
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

void AppendDelimitedCell(std::string& out, std::string_view cell, char delimiter) {
  // What tells the header line's delimiter apart; in a semicolon file the
  // comma is the decimal comma and stays as read.
  const std::string_view special = delimiter == ';' ? std::string_view("\";\t\r\n") : std::string_view(",\";\t\r\n");
  // The separate search for the delimiter matters for ' ', which neither set holds: "a b" is
  // quoted between blanks but bare in a comma file.
  const bool quote = cell.find_first_of(special) != std::string_view::npos ||
                     cell.find(delimiter) != std::string_view::npos ||
                     (!cell.empty() && (cell.front() == ' ' || cell.back() == ' ' || cell.front() == '#')) ||
                     cell.starts_with("\xEF\xBB\xBF") || (delimiter == ' ' && cell.empty());
  if (quote) {
    AppendQuoted(out, cell);
  } else {
    out.append(cell);
  }
}

void AppendDelimitedName(std::string& out, std::string_view name, char delimiter) {
  // The header line tells the delimiter: a bare comma there is no decimal
  // comma but a second delimiter.
  if (delimiter == ';' && name.find(',') != std::string_view::npos) {
    AppendQuoted(out, name);
  } else {
    AppendDelimitedCell(out, name, delimiter);
  }
}

void AppendCsvCell(std::string& out, std::string_view cell) { AppendDelimitedCell(out, cell, ','); }

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the test below 0x20
    // and be escaped.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void AppendCsvCellAsJson(std::string& out, std::string_view cell) {
  // The cell's own text is copied, so "1.50" keeps its last zero, while "007" is no JSON number
  // and becomes a string.
  if (IsJsonNumber(cell)) {
    out.append(cell);
  } else {
    AppendJsonString(out, cell);
  }
}

void AppendJsonAsCsvCell(std::string& out, const JsonValue& value) {
  if (value.kind == JsonKind::kString) {
    AppendCsvCell(out, DecodeJsonString(value.text));
  } else {
    AppendCsvCell(out, value.text);
  }
}

}  // namespace qxem::cli
