// The columns of a survey table: coil readings named by their coil pair,
// a station's coil height, and everything else, which passes through.
//
// A coil column is named <HCP|VCP|PRP><spacing>[f<Hz>][h<height>] with an
// optional reading suffix: none for ECa (mS/m), _inph and _quad (ppt), and
// _err, _inph_err, _quad_err for their standard deviations. A name without
// its frequency takes one from the rules (a frequency for every coil, or an
// instrument's for each of its spacings) and never a default: without one
// it is refused, naming the column and the ways to give it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qxem/coil.h"
#include "qxem/expected.h"

namespace qxem::survey {

enum class Reading { kEca, kQuad, kInph, kEcaErr, kQuadErr, kInphErr };

bool IsErrorReading(Reading reading);
// "", "_quad", "_inph", "_err", "_quad_err", "_inph_err".
std::string_view ReadingSuffix(Reading reading);

// What completes a coil name that lacks a part. The option names are how
// the face that reads the file lets its user give them, for the messages.
struct CoilRules {
  std::optional<double> frequency;  // Hz, for every name without one
  std::optional<double> height;     // m, for every name without one (else 0)
  bool qx71 = false;                // the QX-71's frequency for each of its spacings
  std::string frequency_option = "--frequency HZ";
  std::string instrument_option = "--instrument qx71";
};

// The rules' own faults: a frequency that is not positive and finite, a
// negative height, or both a frequency and an instrument.
std::optional<Error> ValidateCoilRules(const CoilRules& rules);

// Whether a column name is meant as a coil's: it starts with HCP, VCP or
// PRP in any case.
bool IsCoilColumnName(std::string_view name);

// "HCP10f6400h0_quad_err" -> ("HCP10f6400h0", kQuadErr).
std::pair<std::string_view, Reading> SplitReadingSuffix(std::string_view name);

// The coil of a name (without a reading suffix) under the rules. The
// error is one line naming the column; for a name without its frequency
// it gives both ways to fix it.
Expected<Coil> ParseCoilName(std::string_view name, const CoilRules& rules);

// As ParseCoilName for the coil of a header's column (its name without the
// reading suffix): the error starts with the column's name, and for a name
// that is no coil's says "not <what>" ("a coil column") before the reason.
Expected<Coil> ParseCoilColumn(std::string_view column, std::string_view name, const CoilRules& rules,
                               std::string_view what);

// A comma-separated list of coil names under the rules.
Expected<std::vector<Coil>> ParseCoilNames(std::string_view list, const CoilRules& rules);

struct CoilColumn {
  std::size_t index;  // in the header
  std::size_t coil;   // in SurveyColumns::coils
  Reading reading;
};

struct SurveyColumns {
  std::vector<Coil> coils;  // told apart by value: HCP10 and HCP10f6400h0 may be one
  std::vector<CoilColumn> readings;
  std::optional<std::size_t> height;  // the "height" column (m), any case
  // Every other column in order, the height's too: what is written keeps it.
  std::vector<std::size_t> passthrough;
};

// The columns of a survey header. Empty names are unnamed columns that
// pass through; a name given twice, a coil column that is not one, two
// columns of one reading, or (with require_coils) no coil column at all is
// the error.
Expected<SurveyColumns> ReadSurveyHeader(std::span<const std::string> names, const CoilRules& rules,
                                         bool require_coils = true);

// JSON Lines fields for a header's passed-through columns: two unnamed
// columns would be one field twice, which readers of JSON keep one of.
std::optional<Error> CheckFieldNames(std::span<const std::string> names);

// --rename OLD=NEW,...: an instrument's own column names mapped to the
// names above ("Cond.1 [mS/m]=HCP1f9000h0").
using Renames = std::vector<std::pair<std::string, std::string>>;
Expected<Renames> ParseRenames(std::string_view text);
// Renames the header's names in place; an OLD that no column has is the error.
std::optional<Error> ApplyRenames(const Renames& renames, std::vector<std::string>& names);

// The value of a reading's cell in the file's units (mS/m, ppt): NaN for
// an empty or "nan" cell and for one that is not finite (inf, -inf,
// 1e400), which also sets *not_finite when given; the reason naming the
// column for text. Whether a standard deviation that is not positive
// is used is the inversion's to say.
std::optional<std::string> ReadReadingCell(std::string_view cell, std::string_view column, Reading reading,
                                           bool decimal_comma, double& value, bool* not_finite = nullptr);

// A station's coil height (m, 0 or more): NaN for an empty cell (the
// coils' own height then); the reason naming the column otherwise.
std::optional<std::string> ReadHeightCell(std::string_view cell, std::string_view column, bool decimal_comma,
                                          double& value);

}  // namespace qxem::survey
