#include "io/integer_text.h"

#include <limits>
#include <string>

namespace qx::io {

namespace {

constexpr std::int32_t kDefaultRadix{10};
constexpr std::int32_t kBarePrefixRadix{16};
constexpr std::int32_t kMaxRadix{36};
constexpr std::size_t kMaxDigitText{36};

constexpr std::uint16_t kTooManyDigits{1251};
constexpr std::uint16_t kNoInteger{1274};

constexpr bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// 0-9, then A-Z and a-z alike as 10-35; -1 for anything else.
constexpr std::int32_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

}  // namespace

// A text of blanks only passes: nothing after the blanks is an empty number,
// which gives 0 just as a lone sign does.
bool ConvertInteger(std::string_view text, std::int32_t& value) {
  if (text.empty()) return false;
  std::size_t i{0};
  while (i < text.size() && IsBlankOrTab(text[i])) ++i;

  bool negative{false};
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  std::int32_t radix{kDefaultRadix};
  std::int32_t magnitude{0};
  bool have_digits{false};
  bool have_prefix{false};
  for (; i < text.size() && !IsBlankOrTab(text[i]); ++i) {
    const char c{text[i]};
    if (c == '#') {
      // The digits so far were the radix, in decimal: "2#101" is 5. A radix
      // of 0 or 1 is taken as written, so that no digit (or only 0) passes.
      if (have_prefix) return false;
      have_prefix = true;
      radix = have_digits ? magnitude : kBarePrefixRadix;
      if (radix > kMaxRadix) return false;
      magnitude = 0;
      have_digits = false;
      continue;
    }
    const std::int32_t digit{DigitValue(c)};
    if (digit < 0 || digit >= radix) return false;
    if (magnitude > (std::numeric_limits<std::int32_t>::max() - digit) / radix) {
      return false;
    }
    magnitude = magnitude * radix + digit;
    have_digits = true;
  }
  for (; i < text.size(); ++i) {
    if (!IsBlankOrTab(text[i])) return false;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

std::uint16_t ReadIntegerField(std::string_view record, std::size_t& pos,
                               std::int32_t width, std::int32_t& value) {
  std::string digits;
  std::size_t taken{0};
  while (taken < static_cast<std::size_t>(width < 0 ? 0 : width)) {
    const std::size_t at{pos + taken};
    ++taken;
    if (at >= record.size()) continue;
    char c{record[at]};
    if (c == ',') break;
    if (IsBlankOrTab(c)) c = '0';
    if (c == '0' && digits.empty()) continue;
    if (digits.size() == kMaxDigitText) {
      pos += taken;
      return kTooManyDigits;
    }
    digits.push_back(c);
  }
  pos += taken;

  if (digits.empty()) {
    value = 0;
    return 0;
  }
  return ConvertInteger(digits, value) ? 0 : kNoInteger;
}

void ReadCharField(std::string_view record, std::size_t& pos,
                   std::int32_t width, std::span<char> value) {
  const std::size_t length{value.size()};
  const std::size_t field{width < 0 ? length : static_cast<std::size_t>(width)};
  const auto at = [&](std::size_t offset) {
    const std::size_t index{pos + offset};
    return index < record.size() ? record[index] : ' ';
  };
  if (field >= length) {
    // "(A1)" over "yes" keeps "y"; an A3 field into one character keeps "s".
    const std::size_t skip{field - length};
    for (std::size_t k{0}; k < length; ++k) value[k] = at(skip + k);
  } else {
    for (std::size_t k{0}; k < length; ++k) value[k] = k < field ? at(k) : ' ';
  }
  pos += field;
}

}  // namespace qx::io
