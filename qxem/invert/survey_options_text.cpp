/*
 * Turns option text or plain numbers into the enums, ErrorModel and Bounds that a survey inversion
 * takes, or into a fault that carries the caller's name for the option. Lists are cut at commas by
 * one helper and their items read by survey::ParseNumber, so numbers follow the same rules as
 * survey cells. Text and numeric entry points for bounds meet in one shared check, which works in
 * the units given and converts to S/m last. Nothing is kept between calls.
 */
#include "qxem/invert/survey_options_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "qxem/invert/problem.h"
#include "qxem/number_text.h"
#include "qxem/survey/number_cell.h"
#include "qxem/units.h"

namespace qxem::invert {

namespace {

// The text is not escaped. The quotes make an empty item visible in a message, as "".
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A limit converted between units, without the conversion's last-digit
// noise: 1e-09 S/m is "1e-06" mS/m.
std::string Rounded(double v) {
  // Six significant digits with sign, point and exponent fit well within 32 characters. %g turns
  // to an exponent from 1e+06 on, so a limit of 100000 m prints in full and 1e7 mS/m as "1e+07".
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// The checks of an error model's two numbers, given as text.
Expected<ErrorModel> CheckedErrorModel(double relative, double absolute, std::string_view text,
                                       const SurveyNames& n) {
  // The sign is tested first, so "0,-1" is called negative. One zero is allowed, as the other
  // error still gives the readings a deviation.
  if (relative < 0.0 || absolute < 0.0) return Error{n.error + ": a negative error (" + std::string(text) + ")"};
  if (relative == 0.0 && absolute == 0.0) return Error{n.error + ": both errors are zero"};
  // Validation runs on the converted model, in the engine's units; the message turns the ECa limit
  // back into mS/m so that it can be held against the text given.
  const ErrorModel e = ErrorModelFromSurveyUnits(relative, absolute);
  if (ValidateErrorModel(e)) {
    return Error{n.error + ": " + std::string(text) + " is outside the range the fit is computed right in (REL 0 to " +
                 ShortestText(kMaxRelativeError) + ", ABS 0 to " + ShortestText(MilliFromSiemens(kMaxAbsoluteEca)) +
                 ")"};
  }
  return e;
}

// One bound's checks, in the order the command has always made them; the
// texts are the numbers as given.
std::optional<Error> CheckedBound(Bounds& b, std::string_view name, double lo, double hi, std::string_view lo_text,
                                  std::string_view hi_text, const SurveyNames& n) {
  const std::string at = n.bounds + ": " + std::string(name) + ": ";
  // Written as a negated comparison so that a NaN is refused too. The next test does the same and
  // also refuses equal bounds.
  if (!(lo > 0.0)) return Error{at + "the lower bound must be positive"};
  if (!(lo < hi)) {
    return Error{at + "the bounds are out of order (" + ShortestText(lo) + " is not below " + ShortestText(hi) + ")"};
  }
  // The name is judged last: "depth=0:2" is faulted for its lower bound, and "depth=1:2" gets as
  // far as the unknown name. For such a name the limits below are computed but not used.
  const bool cond = name == "cond";
  // Limits are brought to the unit of the input, mS/m for cond. That conversion can land a last
  // digit off, so the comparison leaves a relative slack of 1e-12: 1e-06 mS/m passes, 1e-7 does
  // not.
  const double min = cond ? MilliFromSiemens(kMinConductivity) : kMinThickness;
  const double max = cond ? MilliFromSiemens(kMaxConductivity) : kMaxThickness;
  // Limits given in mS/m are not refused for a rounding in S/m.
  if ((cond || name == "thick") && !(lo >= min * (1.0 - 1e-12) && hi <= max * (1.0 + 1e-12))) {
    return Error{at + std::string(lo_text) + ":" + std::string(hi_text) +
                 " is outside the range the fit is computed right in (" + Rounded(min) + " to " + Rounded(max) +
                 (cond ? " mS/m)" : " m)")};
  }
  // The bounds are written only after every check on the values, so a refused bound leaves b as it
  // was.
  if (cond) {
    b.cond_min = SiemensFromMilli(lo);
    b.cond_max = SiemensFromMilli(hi);
  } else if (name == "thick") {
    b.thick_min = lo;
    b.thick_max = hi;
  } else {
    return Error{n.bounds + ": unknown bound " + Quoted(name) + " (cond or thick)"};
  }
  return std::nullopt;
}

// The items of a comma-separated list, empty ones too.
std::vector<std::string_view> Items(std::string_view text) {
  // The views point into text, which must outlive them.
  std::vector<std::string_view> items;
  std::size_t start = 0;
  // With <= a trailing comma yields a last empty item and an empty text yields one. "1,,2" gives
  // "1" (start 0), "" (start 2) and "2" (start 3); start then becomes 5, past the length of 4.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

}  // namespace

// The text is matched whole, without trimming or splitting, so the two orders of the pair are
// spelled out.
Expected<FitKind> ParseFitKind(std::string_view text, const SurveyNames& n) {
  if (text == "eca") return FitKind::kEca;
  if (text == "quad") return FitKind::kQuad;
  if (text == "quad,inph" || text == "inph,quad") return FitKind::kQuadInph;
  return Error{n.fit + ": " + Quoted(text) + " is not eca, quad or quad,inph"};
}

Expected<ErrorModel> ParseErrorModel(std::string_view text, const SurveyNames& n) {
  auto values = ParseNumberList(text, n.error);
  if (!values) return values.error();
  // The count is checked after the numbers, so "x" is reported as not a number and not as a
  // missing value.
  if (values->size() != 2) return Error{n.error + ": give REL,ABS, e.g. 0.02,0.1"};
  return CheckedErrorModel((*values)[0], (*values)[1], text, n);
}

Expected<Bounds> ParseBounds(std::string_view text, const SurveyNames& n) {
  Bounds b;
  // Needed before the split: an empty text would become one empty part and be refused.
  if (text.empty()) return b;
  // Parts are applied from left to right onto the defaults. A name given twice keeps its last
  // values: "cond=1:10,cond=2:20" ends as 2 to 20 mS/m.
  for (std::string_view part : Items(text)) {
    const std::size_t eq = part.find('='), colon = part.find(':');
    if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq) {
      return Error{n.bounds + ": " + Quoted(part) + " is not NAME=MIN:MAX (cond in mS/m, thick in m)"};
    }
    const std::string_view name = part.substr(0, eq);
    // For "thick=0.5:15" eq is 5 and colon is 9, so the lower text is the 3 characters from 6 and
    // the upper starts at 10.
    const std::string_view lo_text = part.substr(eq + 1, colon - eq - 1), hi_text = part.substr(colon + 1);
    const survey::ParsedNumber lo = survey::ParseNumber(lo_text), hi = survey::ParseNumber(hi_text);
    const std::string at = n.bounds + ": " + std::string(name) + ": ";
    if (lo.fault != survey::NumberFault::kNone) return Error{at + Quoted(lo_text) + " is not a number"};
    if (hi.fault != survey::NumberFault::kNone) return Error{at + Quoted(hi_text) + " is not a number"};
    if (auto e = CheckedBound(b, name, lo.value, hi.value, lo_text, hi_text, n)) return *e;
  }
  return b;
}

std::optional<Error> SetBound(Bounds& b, std::string_view name, double min, double max, const SurveyNames& n) {
  // Text input has non-finite numbers refused by ParseNumber; numbers passed directly need the
  // same refusal here, with the same wording.
  for (double v : {min, max}) {
    if (!std::isfinite(v)) {
      return Error{n.bounds + ": " + std::string(name) + ": " + Quoted(ShortestText(v)) + " is not a number"};
    }
  }
  return CheckedBound(b, name, min, max, ShortestText(min), ShortestText(max), n);
}

Expected<std::vector<double>> ParseNumberList(std::string_view text, std::string_view option) {
  std::vector<double> values;
  // Stops at the first item that is no number. An empty text is a fault as well, since it splits
  // into one empty item.
  for (std::string_view item : Items(text)) {
    const survey::ParsedNumber v = survey::ParseNumber(item);
    if (v.fault != survey::NumberFault::kNone) return Error{std::string(option) + ": " + Quoted(item) + " is not a number"};
    values.push_back(v.value);
  }
  return values;
}

Expected<Neighbours> ParseNeighbours(std::string_view text, const SurveyNames& n) {
  if (text == "file") return Neighbours::kFile;
  if (text == "spatial") return Neighbours::kSpatial;
  return Error{n.neighbours + ": " + Quoted(text) + " is neither file nor spatial"};
}

// The result has two truths: whether the text was understood, and the value inside. "ignore" is
// understood and holds false, so callers must dereference it.
Expected<bool> ParseErrorColumns(std::string_view text, const SurveyNames& n) {
  if (text == "use") return true;
  if (text == "ignore") return false;
  return Error{n.error_columns + ": " + Quoted(text) + " is neither use nor ignore"};
}

std::optional<Error> CheckFittedReadings(FitKind fit, std::string_view fit_text, bool eca, bool quad, bool inph,
                                         const SurveyNames& n) {
  // quad,inph needs both kinds: fitting the quadrature alone under that
  // name would pass off one kind of reading as both.
  const bool fitted = fit == FitKind::kEca ? eca : fit == FitKind::kQuad ? quad : quad && inph;
  if (fitted) return std::nullopt;
  // When both kinds are wanted and both are missing, the quadrature is named; the in-phase column
  // is named only if the quadrature is there.
  const char* wanted = fit == FitKind::kEca ? "<coil>" : fit == FitKind::kQuad || !quad ? "<coil>_quad" : "<coil>_inph";
  return Error{"no readings of what " + n.fit + " " + std::string(fit_text) + " fits (" + wanted + ")"};
}

}  // namespace qxem::invert
