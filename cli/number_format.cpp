#include "cli/number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "cli/errors.h"

namespace qxem::cli {

void AppendNumber(std::string& out, double value) {
  std::array<char, 32> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  (void)ec;  // 32 characters hold any double's shortest form
  out.append(buf.data(), end);
}

void AppendNumber(std::string& out, double value, int digits) {
  if (!std::isfinite(value)) throw NotFiniteOutput();
  if (digits == kShortestDigits) {
    AppendNumber(out, value);
    return;
  }
  std::array<char, 32> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, digits);
  (void)ec;  // 17 digits, a sign, a point and an exponent fit in 32
  out.append(buf.data(), end);
}

std::string FormatNumber(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

ParsedNumber ParseNumber(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  ParsedNumber parsed;
  // from_chars takes no '+', but spreadsheets write one.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, parsed.value, std::chars_format::general);
  if (text.empty() || end != last) {
    parsed.fault = NumberFault::kNotANumber;
  } else if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset out of range; strtod tells a value
    // too large (infinite) from one too small (rounded towards zero).
    const std::string copy(text);
    parsed.value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(parsed.value)) parsed.fault = NumberFault::kNotFinite;
  } else if (ec != std::errc()) {
    parsed.fault = NumberFault::kNotANumber;
  } else if (!std::isfinite(parsed.value)) {
    parsed.fault = NumberFault::kNotFinite;
  }
  return parsed;
}

}  // namespace qxem::cli
