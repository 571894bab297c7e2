/*
 * Turns the text of a time into seconds and the form it was written in. ParseTime trims the text,
 * then tries a plain number, a time of day and a date with a time, in that order; ClockTime reads
 * the clock part of the last two and reports where it stopped, so the caller decides what may
 * follow. The form goes with the value because the zeros differ: midnight for a time of day, the
 * start of 1970 for a date.
 */
#include "qxem/clean/times.h"

#include <charconv>
#include <cmath>
#include <string>

namespace qxem::clean {

namespace {

bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.sss" from s[at]; the end in `end`.
bool ClockTime(std::string_view s, std::size_t at, double& seconds, std::size_t& end) {
  int h = 0, m = 0;
  std::size_t i = at;
  const std::size_t hour_digits = (i + 1 < s.size() && s[i + 1] == ':') ? 1 : 2;
  if (!Digits(s, i, hour_digits, h) || i + hour_digits >= s.size() || s[i + hour_digits] != ':') return false;
  i += hour_digits + 1;
  if (!Digits(s, i, 2, m)) return false;
  i += 2;
  double sec = 0.0;
  if (i < s.size() && s[i] == ':') {
    int whole = 0;
    if (!Digits(s, i + 1, 2, whole)) return false;
    i += 3;
    sec = whole;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      const std::size_t start = i + 1;
      std::size_t j = start;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j == start) return false;
      double frac = 0.0;
      // from_chars reads only a decimal point, so the digits are put after "0." whether the text
      // had a point or a comma.
      const std::string digits = "0." + std::string(s.substr(start, j - start));
      std::from_chars(digits.data(), digits.data() + digits.size(), frac);
      sec += frac;
      i = j;
    }
    if (whole >= 61) return false;  // a leap second is 60
  }
  // 24:00 is accepted as the end of the day, 86400 seconds; anything later in that hour is
  // refused.
  if (h > 24 || m >= 60 || (h == 24 && (m > 0 || sec > 0.0))) return false;
  seconds = h * 3600.0 + m * 60.0 + sec;
  end = i;
  return true;
}

}  // namespace

Expected<Time> ParseTime(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const auto bad = [&] {
    return Error{"\"" + std::string(text) +
                 "\" is not a time (seconds, a time of day as 13:11:43.46, or ISO 8601 as 2026-05-04T13:11:43Z)"};
  };
  if (text.empty()) return Error{"no time"};
  // Seconds.
  {
    double v = 0.0;
    std::string_view t = text;
    if (t.size() > 1 && t.front() == '+') t.remove_prefix(1);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The number must use up the whole text: "2026-05-04T13:11" stops after 2026 and goes on to
    // the forms below.
    if (ec == std::errc() && end == t.data() + t.size()) {
      // from_chars also reads "inf" and "nan", which are no times.
      if (!std::isfinite(v)) return bad();
      return Time{v, TimeForm::kSeconds};
    }
  }
  // A time of day.
  double clock = 0.0;
  std::size_t end = 0;
  if (text.size() >= 4 && (text[1] == ':' || text[2] == ':')) {
    if (ClockTime(text, 0, clock, end) && end == text.size()) return Time{clock, TimeForm::kTimeOfDay};
    return bad();
  }
  // A date and time.
  int y = 0, mo = 0, d = 0;
  // The length test comes before text[4], text[7] and text[10] are read; Digits checks its own
  // bounds.
  if (!Digits(text, 0, 4, y) || text.size() < 11 || text[4] != '-' || !Digits(text, 5, 2, mo) || text[7] != '-' ||
      !Digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != ' ')) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1]) return bad();
  if (!ClockTime(text, 11, clock, end)) return bad();
  double offset = 0.0;
  if (end < text.size()) {
    const std::string_view zone = text.substr(end);
    int zh = 0, zm = 0;
    if (zone == "Z") {
      offset = 0.0;
    } else if ((zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2, zh) &&
               (zone.size() == 3 || (zone.size() == 6 && zone[3] == ':' && Digits(zone, 4, 2, zm)) ||
                (zone.size() == 5 && Digits(zone, 3, 2, zm)))) {
      offset = (zone[0] == '+' ? 1.0 : -1.0) * (zh * 3600.0 + zm * 60.0);
    } else {
      return bad();
    }
  }
  // The offset is subtracted to reach UTC: 13:11:43+02:00 counts as 11:11:43. A time without a
  // zone keeps offset 0 and so counts as UTC.
  const double seconds = static_cast<double>(DaysFromCivil(y, mo, d)) * 86400.0 + clock - offset;
  return Time{seconds, TimeForm::kIso8601};
}

}  // namespace qxem::clean
