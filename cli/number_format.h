// Numbers as text: written in the shortest form that reads back to the same
// double, read strictly (the whole cell, finite values only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qxem::cli {

// Appends the shortest round-trip form of a finite value: 0.1, 1e-05, -3.
void AppendNumber(std::string& out, double value);
std::string FormatNumber(double value);

enum class NumberFault {
  kNone,
  kNotANumber,  // empty, text, trailing characters
  kNotFinite,   // nan, inf, or beyond the range of a double
};

struct ParsedNumber {
  double value = 0.0;
  NumberFault fault = NumberFault::kNone;
};

// Decimal or exponent notation with an optional sign; spaces and tabs
// around the number are allowed. Values too small for a double read as 0.
ParsedNumber ParseNumber(std::string_view text);

}  // namespace qxem::cli
