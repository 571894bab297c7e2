/*
 * Turns a survey table's column names into coils and readings, and its cells into numbers.
 * ReadSurveyHeader sorts each name into pass-through, height or coil reading; a coil name first
 * loses its reading suffix, then CompleteCoil fills the frequency or height it lacks from the
 * CoilRules. Renames change the names themselves, so they count only if applied before the header
 * is read. Bad input comes back as a message, and the cell readers give NaN for a value that is
 * left out.
 */
#include "qxem/survey/coil_columns.h"

#include <cctype>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "qxem/number_text.h"
#include "qxem/survey/number_cell.h"

namespace qxem::survey {

namespace {

// The QX-71's spacing (m) and frequency (Hz) pairs.
constexpr std::pair<double, double> kQx71[] = {{10.0, 6400.0}, {20.0, 1600.0}, {40.0, 400.0}};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  // The size test has to come first: for a shorter s the subtraction would wrap around and substr
  // would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Spacings are compared exactly: 20 gives 1600 Hz, 20.5 gives nothing.
std::optional<double> Qx71Frequency(double spacing) {
  for (const auto& [s, f] : kQx71) {
    if (s == spacing) return f;
  }
  return std::nullopt;
}

// "HCP10" -> "HCP10f6400h0" for a QX-71 spacing, "VCP0.71f<HZ>h0" otherwise.
std::string FullNameExample(const Coil& coil) {
  if (auto f = Qx71Frequency(coil.spacing)) {
    Coil full = coil;
    full.frequency = *f;
    return CoilName(full);
  }
  const std::string name = CoilName(coil);
  // The name ends in f, the frequency, h and the height, so what lies between the last f and the
  // last h is the number to replace.
  const std::size_t f_at = name.rfind('f');
  const std::size_t h_at = name.rfind('h');
  return name.substr(0, f_at) + "f<HZ>" + name.substr(h_at);
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// "height" in any case, blanks around it allowed.
bool IsHeightName(std::string_view name) {
  name = Trim(name);
  constexpr std::string_view kHeight = "height";
  if (name.size() != kHeight.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kHeight[i]) return false;
  }
  return true;
}

}  // namespace

bool IsErrorReading(Reading reading) {
  return reading == Reading::kEcaErr || reading == Reading::kQuadErr || reading == Reading::kInphErr;
}

// The inverse of SplitReadingSuffix, so a suffix changed here must change in its table too.
std::string_view ReadingSuffix(Reading reading) {
  switch (reading) {
    case Reading::kEca: return "";
    case Reading::kQuad: return "_quad";
    case Reading::kInph: return "_inph";
    case Reading::kEcaErr: return "_err";
    case Reading::kQuadErr: return "_quad_err";
    case Reading::kInphErr: return "_inph_err";
  }
  return "";
}

std::optional<Error> ValidateCoilRules(const CoilRules& rules) {
  if (rules.frequency && !(std::isfinite(*rules.frequency) && *rules.frequency > 0.0)) {
    // The option's text is cut at its first blank or equals sign, leaving the bare option name to
    // open the message; without either, the whole text is used.
    return Error{rules.frequency_option.substr(0, rules.frequency_option.find_first_of(" =")) + ": " +
                 ShortestText(*rules.frequency) + " is not a frequency (Hz, more than 0)"};
  }
  if (rules.height && !(std::isfinite(*rules.height) && *rules.height >= 0.0)) {
    return Error{"height: " + ShortestText(*rules.height) + " is not a height (m, 0 or more)"};
  }
  // CompleteCoil looks at the frequency first, so with both given the instrument would be ignored
  // without a word.
  if (rules.frequency && rules.qx71) {
    return Error{"give a frequency or an instrument for the coils' names, not both"};
  }
  return std::nullopt;
}

// Three letters in any case decide, whatever follows them. A name such as hcpx therefore counts as
// a coil column, and ReadSurveyHeader reports it if it does not parse instead of passing it
// through.
bool IsCoilColumnName(std::string_view name) {
  if (name.size() < 3) return false;
  std::string head;
  for (std::size_t i = 0; i < 3; ++i) {
    head.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))));
  }
  return head == "HCP" || head == "VCP" || head == "PRP";
}

std::pair<std::string_view, Reading> SplitReadingSuffix(std::string_view name) {
  // The longer tails come before _err, which they also end in: tried first, _err would split
  // HCP10_quad_err into HCP10_quad and an ECa error.
  static constexpr std::pair<std::string_view, Reading> kTails[] = {
      {"_quad_err", Reading::kQuadErr}, {"_inph_err", Reading::kInphErr}, {"_err", Reading::kEcaErr},
      {"_quad", Reading::kQuad},        {"_inph", Reading::kInph}};
  for (const auto& [tail, reading] : kTails) {
    if (EndsWith(name, tail)) return {name.substr(0, name.size() - tail.size()), reading};
  }
  return {name, Reading::kEca};
}

namespace {

// The coil of a name's parts under the rules; the reason, without the
// name, when the rules cannot complete it.
std::optional<std::string> CompleteCoil(const CoilNameParts& parts, const CoilRules& rules, Coil& coil) {
  coil = parts.coil;
  // What the name states wins over the rules: with a height rule of 0.5, HCP10f6400 is put at 0.5
  // but HCP10f6400h0 stays at 0.
  if (!parts.has_height && rules.height) coil.height = *rules.height;
  if (parts.has_frequency) {
    // The rules' height may still take it out of range.
    if (auto e = ValidateCoil(coil)) return e->message;
    return std::nullopt;
  }
  if (rules.frequency) {
    coil.frequency = *rules.frequency;
  } else if (rules.qx71) {
    // Under this rule VCP20 becomes a 1600 Hz coil, while VCP15 is refused with advice on how to
    // name it.
    const auto f = Qx71Frequency(coil.spacing);
    if (!f) {
      return "the QX-71 has no " + ShortestText(coil.spacing) +
             " m spacing (10, 20 and 40 m): name the column in full, such as " + FullNameExample(coil) +
             ", or give " + rules.frequency_option;
    }
    coil.frequency = *f;
  } else {
    return "no frequency in the coil's name: give " + rules.frequency_option + " (or " + rules.instrument_option +
           "), or name the column in full, such as " + FullNameExample(coil);
  }
  // Only now are spacing, frequency and height all set, so the coil is checked as a whole.
  if (auto e = ValidateCoil(coil)) return e->message;
  return std::nullopt;
}

}  // namespace

Expected<Coil> ParseCoilName(std::string_view name, const CoilRules& rules) {
  auto parts = ParseCoilParts(name);
  if (!parts) return parts.error();
  Coil coil;
  if (auto reason = CompleteCoil(*parts, rules, coil)) return Error{std::string(name) + ": " + *reason};
  return coil;
}

// Here column is the header's full text and name the part without the reading suffix. Messages
// quote the former, so the user can find it in the table; what completes the phrase "not ...".
Expected<Coil> ParseCoilColumn(std::string_view column, std::string_view name, const CoilRules& rules,
                               std::string_view what) {
  auto parts = ParseCoilParts(name);
  if (!parts) return Error{std::string(column) + ": not " + std::string(what) + ": " + parts.error().message};
  Coil coil;
  if (auto reason = CompleteCoil(*parts, rules, coil)) return Error{std::string(column) + ": " + *reason};
  return coil;
}

Expected<std::vector<Coil>> ParseCoilNames(std::string_view list, const CoilRules& rules) {
  std::vector<Coil> coils;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view item =
        Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Catches a doubled comma, a trailing one and an empty list alike, so a list that succeeds
    // holds at least one coil.
    if (item.empty()) return Error{"the coil list has an empty name"};
    auto coil = ParseCoilName(item, rules);
    if (!coil) return coil.error();
    coils.push_back(*coil);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return coils;
}

Expected<SurveyColumns> ReadSurveyHeader(std::span<const std::string> names, const CoilRules& rules,
                                         bool require_coils) {
  SurveyColumns columns;
  // The views point into names, which stays unchanged throughout the call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  using Key = std::tuple<int, double, double, double>;
  // Coils are matched by their numbers, not their spelling: with a 6400 Hz rule and no height
  // rule, HCP10 and HCP10f6400h0 are one coil.
  std::map<Key, std::size_t> coil_of;
  // The header index of each (coil, reading) pair, for the message of a second one.
  std::unordered_map<std::size_t, std::size_t> reading_at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // Unnamed columns skip the duplicate test, so a table may have several; CheckFieldNames is the
    // stricter test for JSON Lines.
    if (name.empty()) {
      columns.passthrough.push_back(i);
      continue;
    }
    if (!seen.insert(name).second) return Error{"column " + name + " is duplicated"};
    if (IsHeightName(name)) {
      // Height and HEIGHT differ as text and pass the test above, so a second height column is
      // caught here.
      if (columns.height) return Error{"column " + name + " is duplicated (as " + names[*columns.height] + ")"};
      columns.height = i;
      // The height column is also passed through, besides being marked as the height.
      columns.passthrough.push_back(i);
      continue;
    }
    if (!IsCoilColumnName(name)) {
      columns.passthrough.push_back(i);
      continue;
    }
    const auto [base, reading] = SplitReadingSuffix(name);
    auto parsed = ParseCoilColumn(name, base, rules, "a coil column");
    if (!parsed) return parsed.error();
    const Coil& coil = *parsed;
    const Key key{static_cast<int>(coil.orientation), coil.spacing, coil.frequency, coil.height};
    // The size before the push is the index the new coil will get; for a known coil emplace
    // changes nothing and at holds the earlier index.
    const auto [at, added] = coil_of.emplace(key, columns.coils.size());
    if (added) columns.coils.push_back(coil);
    // Six slots per coil, one for each reading: coil 2 with reading value 1 takes slot 13.
    // Reading's values must stay within 0 to 5, or the slots of neighbouring coils would overlap.
    const std::size_t slot = at->second * 6 + static_cast<std::size_t>(reading);
    const auto [first, fresh] = reading_at.emplace(slot, i);
    // Two spellings of one coil get this far, such as HCP10_err beside HCP10f6400h0_err under a
    // 6400 Hz rule.
    if (!fresh) return Error{name + ": the same reading as column " + names[first->second]};
    columns.readings.push_back(CoilColumn{i, at->second, reading});
  }
  if (require_coils && columns.coils.empty()) return Error{"no coil columns (HCP.., VCP.., PRP..)"};
  return columns;
}

std::optional<Error> CheckFieldNames(std::span<const std::string> names) {
  std::size_t first = 0, unnamed = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) continue;
    // One unnamed column is allowed; the second is refused, and the message counts both from 1.
    if (unnamed++ == 0) {
      first = i;
    } else {
      return Error{"columns " + std::to_string(first + 1) + " and " + std::to_string(i + 1) +
                   " have no name, and JSON Lines fields need one each: name them in the header"};
    }
  }
  return std::nullopt;
}

Expected<Renames> ParseRenames(std::string_view text) {
  Renames renames;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Items are not trimmed here, unlike in ParseCoilNames: blanks count as part of a column's
    // name.
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Coil names hold no '=', an instrument's names might.
    const std::size_t eq = item.rfind('=');
    // Both sides need text. Split at the last equals sign, a=b=HCP10 renames a=b to HCP10.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) {
      return Error{Quoted(item) + " is not OLD=NEW"};
    }
    renames.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return renames;
}

std::optional<Error> ApplyRenames(const Renames& renames, std::vector<std::string>& names) {
  std::unordered_map<std::string_view, std::size_t> index;
  // If a name occurs twice, emplace keeps the first column, and that is the one renamed.
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  std::vector<std::pair<std::size_t, const std::string*>> changes;
  // Every old name is looked up before any is changed. This lets A=B,B=A swap two columns, leaves
  // names untouched on an error, and keeps the index valid, since its keys are views into the
  // strings overwritten below.
  for (const auto& [from, to] : renames) {
    const auto at = index.find(from);
    if (at == index.end()) return Error{"no column " + Quoted(from) + " to rename"};
    changes.emplace_back(at->second, &to);
  }
  for (const auto& [i, to] : changes) names[i] = *to;
  return std::nullopt;
}

std::optional<std::string> ReadReadingCell(std::string_view cell, std::string_view column, Reading,
                                           bool decimal_comma, double& value, bool* not_finite) {
  // NaN is set first, so each early return leaves it in value: with no message for a reading left
  // out, with one for text that is not a number.
  value = std::nan("");
  if (not_finite != nullptr) *not_finite = false;
  if (IsMissingCell(cell)) return std::nullopt;
  const ParsedNumber n = ParseNumberCell(cell, decimal_comma);
  if (n.fault == NumberFault::kNotANumber) {
    return std::string(column) + ": " + Quoted(cell) + " is not a number";
  }
  // Not finite (inf, 1e400): an instrument's over-range mark, left out
  // like a missing reading.
  if (n.fault == NumberFault::kNotFinite) {
    // Raised for an infinity but not for a cell that reads as NaN, which is simply left out.
    if (not_finite != nullptr) *not_finite = !std::isnan(n.value);
    return std::nullopt;
  }
  value = n.value;
  return std::nullopt;
}

std::optional<std::string> ReadHeightCell(std::string_view cell, std::string_view column, bool decimal_comma,
                                          double& value) {
  value = std::nan("");
  // Only a blank cell counts as a missing height; other text must be a number, or the cell is an
  // error.
  if (Trim(cell).empty()) return std::nullopt;
  const ParsedNumber n = ParseNumberCell(cell, decimal_comma);
  // Written as a negated comparison so that NaN would be refused along with negative heights.
  if (n.fault != NumberFault::kNone || !(n.value >= 0.0)) {
    return std::string(column) + ": " + Quoted(cell) + " is not a height (m, 0 or more)";
  }
  // A station's height is its coils' height: in their range.
  if (n.value > kMaxHeight) {
    return std::string(column) + ": " + Quoted(cell) + " m is outside 0 to " + ShortestText(kMaxHeight) +
           " m, the range the forward model is computed right in";
  }
  value = n.value;
  return std::nullopt;
}

}  // namespace qxem::survey
