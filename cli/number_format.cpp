#include "cli/number_format.h"

#include <array>
#include <charconv>
#include <cmath>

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

}  // namespace qxem::cli
