/*
 * Turns coil names into checked Coil values and coils back into names. ParseCoilList cuts a list
 * at its commas and hands each item to ParseCoil, which leaves the splitting of the name to
 * ParseCoilParts and then settles where the frequency comes from. Both parsers end in
 * ValidateCoil, so a coil they return lies within the header's ranges. CoilName writes the form
 * the parsers read, and the refusal for a missing frequency uses it to build its example.
 */
#include "qxem/coil.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "qxem/number_text.h"

namespace qxem {

namespace {

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string NameNumber(double x);

// The finite check must come first: NaN compares false with both limits and would pass as in
// range.
std::optional<Error> CheckValue(const char* what, double v, double min, double max, const char* unit) {
  if (!std::isfinite(v)) {
    return Error{std::string(what) + " is not a finite number"};
  }
  const std::string value = std::string(what) + " " + ShortestText(v) + " " + unit;
  // A minimum above zero also rules out zero itself: spacing 0 "is not positive", while height,
  // whose minimum is 0, accepts 0 and refuses -0.5 as negative. Spacing 0.05 gets past this line
  // and fails the range test below.
  if (min > 0.0 ? v <= 0.0 : v < 0.0) return Error{value + (min > 0.0 ? " is not positive" : " is negative")};
  if (v < min || v > max) {
    return Error{value + " is outside " + NameNumber(min) + " to " + NameNumber(max) + " " + unit +
                 ", the range the forward model is computed right in"};
  }
  return std::nullopt;
}

// A plain decimal number (digits, optional point and exponent), all of `text`.
std::optional<double> ParseNumber(std::string_view text) {
  // from_chars would read "inf" and "nan" as numbers, so the first character is checked before it.
  // A minus is let through so that "-2" is refused later for its sign, not as junk.
  if (text.empty() ||
      !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.' || text[0] == '-')) {
    return std::nullopt;
  }
  double v = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v,
                                 std::chars_format::general);
  // An overflow such as "1e999" sets ec; trailing characters, as in "1x", leave ptr short of the
  // end.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

// The shortest digits that read back to the same double, without an
// exponent in the ordinary range of the values ("100000", not "1e+05").
std::string NameNumber(double x) {
  const double a = std::abs(x);
  // Within these bounds fixed notation stays far shorter than buf, so the result of to_chars needs
  // no error check; 1e300 would need 301 digits. NaN fails the comparisons and also goes to
  // ShortestText.
  if (!(a == 0.0 || (a >= 1e-5 && a < 1e16))) return ShortestText(x);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<Error> ValidateCoil(const Coil& coil) {
  // An enum class can hold a cast value that is none of its enumerators, so the orientation is
  // checked too.
  if (coil.orientation != Orientation::kHCP && coil.orientation != Orientation::kVCP &&
      coil.orientation != Orientation::kPRP) {
    return Error{"orientation is not HCP, VCP or PRP"};
  }
  if (auto e = CheckValue("spacing", coil.spacing, kMinSpacing, kMaxSpacing, "m")) return e;
  if (auto e = CheckValue("frequency", coil.frequency, kMinFrequency, kMaxFrequency, "Hz")) return e;
  if (auto e = CheckValue("height", coil.height, 0.0, kMaxHeight, "m")) return e;
  return std::nullopt;
}

std::string CoilRangesText() {
  return "spacing " + NameNumber(kMinSpacing) + " to " + NameNumber(kMaxSpacing) + " m, frequency " +
         NameNumber(kMinFrequency) + " to " + NameNumber(kMaxFrequency) + " Hz, height 0 to " +
         NameNumber(kMaxHeight) + " m";
}

std::string_view OrientationName(Orientation orientation) {
  switch (orientation) {
    case Orientation::kHCP:
      return "HCP";
    case Orientation::kVCP:
      return "VCP";
    case Orientation::kPRP:
      return "PRP";
  }
  return "?";
}

// Frequency and height are written even at their default values, so the name reads back without
// outside information. The coil is not validated here.
std::string CoilName(const Coil& coil) {
  return std::string(OrientationName(coil.orientation)) + NameNumber(coil.spacing) + "f" +
         NameNumber(coil.frequency) + "h" + NameNumber(coil.height);
}

std::string MissingFrequencyText(std::string_view name, const Coil& coil, std::string_view give) {
  std::string example;
  for (const Coil& q : Qx71Coils()) {
    // Exact comparison works because 10, 20 and 40 are exact doubles. The list holds each spacing
    // twice with the same frequency, so the first match is enough.
    if (q.spacing == coil.spacing && example.empty()) {
      Coil full = coil;
      full.frequency = q.frequency;
      example = CoilName(full);
    }
  }
  if (example.empty()) {
    // "VCP0.71f<HZ>h0"
    const std::string full = CoilName(coil);
    // The coil's frequency is only a placeholder here, so the text between f and h is replaced:
    // "VCP0.71f30000h0" becomes "VCP0.71f<HZ>h0".
    example = full.substr(0, full.rfind('f')) + "f<HZ>" + full.substr(full.rfind('h'));
  }
  return "coil " + Quoted(name) + ": no frequency in the coil's name: give " + std::string(give) +
         ", or name it in full, such as " + example;
}

Expected<Coil> ParseCoil(std::string_view name, std::optional<double> frequency) {
  auto parts = ParseCoilParts(name);
  if (!parts) return parts.error();
  if (parts->has_frequency) return parts->coil;
  if (!frequency) return Error{MissingFrequencyText(name, parts->coil, "its frequency")};
  Coil coil = parts->coil;
  coil.frequency = *frequency;
  // ParseCoilParts validated the coil with the default frequency in place, so the caller's value
  // still has to be checked.
  if (auto e = ValidateCoil(coil)) return Error{"coil " + Quoted(name) + ": " + e->message};
  return coil;
}

Expected<CoilNameParts> ParseCoilParts(std::string_view name) {
  const std::string prefix = "coil " + Quoted(name) + ": ";
  if (name.size() < 3) {
    return Error{prefix + "does not start with HCP, VCP or PRP"};
  }
  std::string head;
  for (std::size_t i = 0; i < 3; ++i) {
    head += static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  }
  Coil coil;
  if (head == "HCP") {
    coil.orientation = Orientation::kHCP;
  } else if (head == "VCP") {
    coil.orientation = Orientation::kVCP;
  } else if (head == "PRP") {
    coil.orientation = Orientation::kPRP;
  } else {
    return Error{prefix + "does not start with HCP, VCP or PRP"};
  }
  std::string_view rest = name.substr(3);
  // An f or h right after a digit or point starts the next part.
  auto part = [&](char lower, char upper) {
    // Starting at 1 gives each candidate a previous character. In "10f6400h0" f is found at 2 and
    // h at 7; the f of "inf" follows an n and stays part of the number's text.
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char prev = rest[i - 1];
      if ((rest[i] == lower || rest[i] == upper) &&
          (std::isdigit(static_cast<unsigned char>(prev)) || prev == '.')) {
        return i;
      }
    }
    return std::string_view::npos;
  };
  const auto f_at = part('f', 'F');
  const auto h_at = part('h', 'H');
  if (f_at != std::string_view::npos && h_at != std::string_view::npos && h_at < f_at) {
    return Error{prefix + "the frequency (f) must come before the height (h)"};
  }
  // npos is the largest value of its type, so the minimum picks whichever marker exists, or the
  // whole rest when there is none.
  const std::string_view spacing_text = rest.substr(0, std::min(f_at, h_at));
  const auto spacing = ParseNumber(spacing_text);
  if (!spacing) {
    return Error{prefix + "spacing " + Quoted(spacing_text) + " is not a number"};
  }
  coil.spacing = *spacing;
  if (f_at != std::string_view::npos) {
    // With f at 2 and h at 7 the length is 7 - 2 - 1 = 4, which takes "6400".
    const std::string_view text =
        rest.substr(f_at + 1, h_at == std::string_view::npos ? std::string_view::npos
                                                             : h_at - f_at - 1);
    const auto v = ParseNumber(text);
    if (!v) {
      return Error{prefix + "frequency " + Quoted(text) + " is not a number"};
    }
    coil.frequency = *v;
  }
  if (h_at != std::string_view::npos) {
    const std::string_view text = rest.substr(h_at + 1);
    const auto v = ParseNumber(text);
    if (!v) {
      return Error{prefix + "height " + Quoted(text) + " is not a number"};
    }
    coil.height = *v;
  }
  // Parts the name left out still hold Coil's defaults, 30000 Hz and 0 m, which are in range, so
  // only a part that was given can fail.
  if (auto e = ValidateCoil(coil)) {
    return Error{prefix + e->message};
  }
  return CoilNameParts{coil, f_at != std::string_view::npos, h_at != std::string_view::npos};
}

Expected<std::vector<Coil>> ParseCoilList(std::string_view list, std::optional<double> frequency) {
  std::vector<Coil> coils;
  std::size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // This refuses an empty list, a doubled comma and a trailing comma alike, since the text after
    // the last comma is also an item.
    if (item.empty()) {
      return Error{"the coil list has an empty name"};
    }
    // One bad name fails the whole list; coils already read are dropped.
    auto coil = ParseCoil(item, frequency);
    if (!coil) {
      return coil.error();
    }
    coils.push_back(*coil);
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return coils;
}

std::vector<Coil> Qx71Coils() {
  std::vector<Coil> coils;
  // The first pair spells out its type so that the braced ones after it can be deduced. Spacing
  // squared times frequency is 640000 in each row.
  for (const auto& [s, f] : {std::pair{10.0, 6400.0}, {20.0, 1600.0}, {40.0, 400.0}}) {
    coils.push_back({Orientation::kHCP, s, f, 0.0});
    coils.push_back({Orientation::kVCP, s, f, 0.0});
  }
  return coils;
}

}  // namespace qxem
