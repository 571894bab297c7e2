// Cells and values as CSV and JSON text, appended to a buffer so that rows
// can be formatted on any thread and written in order later.
#pragma once

#include <string>
#include <string_view>

#include "cli/json_line.h"

namespace qxem::cli {

enum class TableFormat { kCsv, kJsonl };

// JSON Lines for a name ending in ".jsonl", CSV for ".csv", fallback otherwise.
TableFormat FormatOfFileName(std::string_view path, TableFormat fallback);

// A cell of delimited text whose delimiter is ',', ';', '\t' or ' ' (runs
// of blanks), quoted only where the file's reader would misread it: a cell
// that holds the delimiter, a quote or a line end; one that holds another
// character the header line's delimiter is told by (a comma, a semicolon or
// a tab; not the comma of a semicolon file, which is its decimal comma:
// "12,5"); one that starts or ends with a space (which readers may trim),
// or starts with '#' or a byte-order mark (which a first name would lose);
// and, between blanks, an empty one.
void AppendDelimitedCell(std::string& out, std::string_view cell, char delimiter);

// A name of the header line: AppendDelimitedCell's rules, and in a
// semicolon file a name holding a comma quoted too, since there the header
// line's commas are what the reader tells the delimiter by.
void AppendDelimitedName(std::string& out, std::string_view name, char delimiter);

// A cell of the CSV the commands write: AppendDelimitedCell with ','.
void AppendCsvCell(std::string& out, std::string_view cell);

// A JSON string literal of text taken as UTF-8; control characters escaped.
void AppendJsonString(std::string& out, std::string_view text);

// A CSV cell as a JSON value: a number when it is written as a JSON
// number, a string otherwise.
void AppendCsvCellAsJson(std::string& out, std::string_view cell);

// A JSON value as a CSV cell: a string's text, anything else as written.
void AppendJsonAsCsvCell(std::string& out, const JsonValue& value);

}  // namespace qxem::cli
