/*
 * Turns coordinate text into signed degrees, or into an error message that quotes the offending
 * text. ParseDegrees sends text ending in a letter to DegreesAndMinutes and reads anything else as
 * plain decimal degrees. ParseGga verifies the frame and checksum of a sentence first, then splits
 * it at the commas and passes its latitude and longitude fields to the same DegreesAndMinutes. The
 * functions share no state, and the pieces they cut are views into the caller's text, copied only
 * into messages.
 */
#include "qxem/geo/degrees.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "qxem/number_text.h"

namespace qxem::geo {

namespace {

// Only spaces and tabs go. A line ending stays, and ParseGga then refuses the sentence because its
// checksum is no longer at the very end.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be one finite number. from_chars takes no leading plus, so one is dropped
// first; the fixed format stops at an exponent, so "1e3" fails the end test, and isfinite turns
// away "inf" and "nan".
std::optional<double> Number(std::string_view s) {
  if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (s.empty() || end != s.data() + s.size() || ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

const char* AxisName(Axis axis) { return axis == Axis::kLatitude ? "latitude" : "longitude"; }

// ddmm.mmmm (latitude) or dddmm.mmmm (longitude) and N, S, E or W.
Expected<double> DegreesAndMinutes(std::string_view digits, char hemisphere, Axis axis) {
  const bool lat = axis == Axis::kLatitude;
  const std::string form = lat ? "DDMM.mmmm followed by N or S" : "DDDMM.mmmm followed by E or W";
  // Clearing bit 0x20 makes an ASCII letter upper case, so "n" and "N" are the same hemisphere.
  const char h = static_cast<char>(hemisphere & ~0x20);
  if (lat ? (h != 'N' && h != 'S') : (h != 'E' && h != 'W')) {
    return Error{std::string("\"") + hemisphere + "\" is not a hemisphere of a " + AxisName(axis) + " (" + form + ")"};
  }
  // Without a decimal point the end of the digits stands in for it, so "5224" splits like
  // "5224.0".
  const std::size_t dot = std::min(digits.find('.'), digits.size());
  // Two digits of minutes and at least one of degrees: 52.4074N would be
  // read as 0 degrees 52.4 minutes, so it is refused instead.
  if (dot < 3 || dot > (lat ? 4u : 5u) || digits.front() == '-' || digits.front() == '+') {
    return Error{"\"" + std::string(digits) + hemisphere + "\" is not degrees and minutes (" + form + ")"};
  }
  // The two digits before the point belong to the minutes: in "5224.461265" the point is at 4,
  // giving 52 and 24.461265, hence 52 + 0.407688 degrees.
  const auto whole = Number(digits.substr(0, dot - 2));
  const auto minutes = Number(digits.substr(dot - 2));
  if (!whole || !minutes) {
    return Error{"\"" + std::string(digits) + hemisphere + "\" is not degrees and minutes (" + form + ")"};
  }
  if (*minutes >= 60.0) {
    return Error{"\"" + std::string(digits) + hemisphere + "\": " + ShortestText(*minutes) + " minutes is 60 or more"};
  }
  // Degrees plus minutes over sixty, in that order of operations.
  double degrees = *whole + *minutes / 60.0;
  // Tested on the sum, so 9000.0 passes as a latitude and 9000.1 does not.
  if (degrees > (lat ? 90.0 : 180.0)) {
    return Error{"\"" + std::string(digits) + hemisphere + "\" is beyond " + (lat ? "90" : "180") + " degrees"};
  }
  if (h == 'S' || h == 'W') degrees = -degrees;
  return degrees;
}

}  // namespace

Expected<double> ParseDegrees(std::string_view text, Axis axis) {
  const std::string_view t = Trim(text);
  if (t.empty()) return Error{std::string("no ") + AxisName(axis)};
  const char last = t.back();
  if ((last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z')) {
    return DegreesAndMinutes(Trim(t.substr(0, t.size() - 1)), last, axis);
  }
  const auto v = Number(t);
  if (!v) return Error{"\"" + std::string(t) + "\" is not a " + AxisName(axis) + " in degrees"};
  const double limit = axis == Axis::kLatitude ? 90.0 : 180.0;
  if (std::fabs(*v) > limit) {
    return Error{"\"" + std::string(t) + "\" is not a " + AxisName(axis) + ": beyond " +
                 (axis == Axis::kLatitude ? "90" : "180") +
                 " degrees (degrees and minutes need their hemisphere letter, as in " +
                 (axis == Axis::kLatitude ? "5224.4612N)" : "00220.6732W)")};
  }
  return *v;
}

Expected<GgaFix> ParseGga(std::string_view sentence) {
  const std::string_view s = Trim(sentence);
  // The length test comes first because substr throws when its start lies past the end.
  if (s.size() < 7 || s.front() != '$' || s.substr(3, 4) != "GGA,") {
    return Error{"\"" + std::string(s.substr(0, 16)) + "\" is not an NMEA GGA sentence ($..GGA,...)"};
  }
  const std::size_t star = s.rfind('*');
  if (star == std::string_view::npos || star + 3 != s.size()) {
    return Error{"the GGA sentence has no checksum (*hh at its end)"};
  }
  // The checksum is the exclusive or of every byte between $ and *.
  unsigned sum = 0;
  // The running value stays below 256, so two hex digits always hold it and sum >> 4 stays inside
  // kHex.
  for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  unsigned given = 0;
  const auto [end, ec] = std::from_chars(s.data() + star + 1, s.data() + s.size(), given, 16);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Error{"the GGA sentence's checksum \"" + std::string(s.substr(star + 1)) + "\" is not two hex digits"};
  }
  if (given != sum) {
    char want[3];
    static constexpr char kHex[] = "0123456789ABCDEF";
    want[0] = kHex[sum >> 4];
    want[1] = kHex[sum & 15];
    want[2] = 0;
    return Error{"the GGA sentence's checksum is " + std::string(s.substr(star + 1)) + " but its bytes give " + want};
  }
  std::vector<std::string_view> f;
  std::size_t start = 0;
  const std::string_view body = s.substr(0, star);
  // The <= keeps an empty last field after a trailing comma. Empty fields are kept throughout,
  // since later code finds values by position.
  while (start <= body.size()) {
    const std::size_t comma = std::min(body.find(',', start), body.size());
    f.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
  // Index 9, the altitude, is the highest one read below.
  if (f.size() < 10) return Error{"the GGA sentence has " + std::to_string(f.size()) + " fields, fewer than 10"};
  if (f[6].empty() || f[6] == "0") return Error{"the GGA sentence has no fix (quality 0)"};
  // This also makes the [0] accesses below valid.
  if (f[3].size() != 1 || f[5].size() != 1) return Error{"the GGA sentence has no hemisphere letters"};
  GgaFix fix;
  auto lat = DegreesAndMinutes(f[2], f[3][0], Axis::kLatitude);
  if (!lat) return Error{"GGA latitude: " + lat.error().message};
  auto lon = DegreesAndMinutes(f[4], f[5][0], Axis::kLongitude);
  if (!lon) return Error{"GGA longitude: " + lon.error().message};
  fix.latitude = *lat;
  fix.longitude = *lon;
  // An empty altitude leaves the optional unset, while a malformed one fails the whole sentence.
  if (!f[9].empty()) {
    const auto alt = Number(f[9]);
    if (!alt) return Error{"GGA altitude \"" + std::string(f[9]) + "\" is not a number"};
    fix.altitude_m = *alt;
  }
  return fix;
}

}  // namespace qxem::geo
