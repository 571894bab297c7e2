// Numbers in cells, read strictly: the whole cell (spaces and tabs around
// it allowed), decimal or exponent notation with an optional sign. In a
// file of the decimal comma the one comma of a cell is its decimal point.
#pragma once

#include <string_view>

namespace qxem::survey {

enum class NumberFault {
  kNone,
  kNotANumber,  // empty, text, trailing characters
  kNotFinite,   // nan, inf, or beyond the range of a double
};

struct ParsedNumber {
  double value = 0.0;
  NumberFault fault = NumberFault::kNone;
};

// Values too small for a double read as 0.
ParsedNumber ParseNumber(std::string_view text);

// As ParseNumber; with decimal_comma, "12,5" is 12.5 (a cell with both a
// comma and a point is not a number: no digit grouping is guessed).
ParsedNumber ParseNumberCell(std::string_view text, bool decimal_comma);

// An empty cell (spaces and tabs only) or "nan" in any case: a reading
// that is not there.
bool IsMissingCell(std::string_view text);

}  // namespace qxem::survey
