/*
 * Turns the text of a cell into a double or a fault. ParseNumberCell rewrites a decimal comma as a
 * point and hands over to ParseNumber, which trims the text and demands that from_chars use up all
 * of it. IsMissingCell is a separate question: ParseNumber reports an empty cell or a nan as a
 * fault.
 */
#include "qxem/survey/number_cell.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace qxem::survey {

namespace {

std::string_view Trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

ParsedNumber ParseNumber(std::string_view text) {
  text = Trim(text);
  ParsedNumber parsed;
  // from_chars takes no '+', but spreadsheets write one.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, parsed.value, std::chars_format::general);
  // Leftover text is tested before the range, so "1e999x" is not a number rather than not finite.
  if (text.empty() || end != last) {
    parsed.fault = NumberFault::kNotANumber;
  } else if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset out of range; strtod tells a value
    // too large (infinite) from one too small (rounded towards zero).
    const std::string copy(text);
    // "1e999" becomes infinite and faults, while "1e-999" becomes 0 without a fault.
    parsed.value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(parsed.value)) parsed.fault = NumberFault::kNotFinite;
  } else if (ec != std::errc()) {
    parsed.fault = NumberFault::kNotANumber;
  } else if (!std::isfinite(parsed.value)) {
    parsed.fault = NumberFault::kNotFinite;
  }
  return parsed;
}

ParsedNumber ParseNumberCell(std::string_view text, bool decimal_comma) {
  const std::size_t comma = text.find(',');
  if (!decimal_comma || comma == std::string_view::npos) return ParseNumber(text);
  if (text.find(',', comma + 1) != std::string_view::npos || text.find('.') != std::string_view::npos) {
    return ParsedNumber{0.0, NumberFault::kNotANumber};
  }
  std::string copy(text);
  copy[comma] = '.';
  return ParseNumber(copy);
}

bool IsMissingCell(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return true;
  if (text.size() != 3) return false;
  // Setting bit 0x20 turns N (0x4E) into n (0x6E) and leaves n alone; no other byte maps to n.
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  return lower(text[0]) == 'n' && lower(text[1]) == 'a' && lower(text[2]) == 'n';
}

}  // namespace qxem::survey
