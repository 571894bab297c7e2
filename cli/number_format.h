// Numbers as text: written in the shortest form that reads back to the same
// double, or rounded to a number of significant digits; read strictly (the
// whole cell, finite values only; see qxem/survey/number_cell.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qxem/survey/number_cell.h"

namespace qxem::cli {

// Appends the shortest round-trip form of a finite value: 0.1, 1e-05, -3.
void AppendNumber(std::string& out, double value);
std::string FormatNumber(double value);

// Significant digits of a written number: kShortestDigits for the shortest
// round-trip form, else 1 to kMaxDigits.
constexpr int kShortestDigits = 0;
constexpr int kMaxDigits = 17;

// Appends a finite value rounded to `digits` significant digits, as printf's
// %.<digits>g writes it, without trailing zeros: 20.000000000088704 to 6
// digits is "20", 0.00012345 to 3 "0.000123", 1234567 to 3 "1.23e+06".
// kShortestDigits appends the shortest round-trip form. The writers' form:
// a value that is not finite throws NotFiniteOutput instead.
void AppendNumber(std::string& out, double value, int digits);

// The commands' --digits option: its help text.
inline constexpr const char* kDigitsHelp =
    "Round every computed number to N significant digits, 1 to 17 (default: the shortest form "
    "that reads back to the same value); passed-through columns are written as read";

// Cells are read by the survey grammar's rule.
using survey::NumberFault;
using survey::ParsedNumber;
using survey::ParseNumber;

}  // namespace qxem::cli
