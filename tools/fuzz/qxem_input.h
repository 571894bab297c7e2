// What the toolkit's fuzz targets share: the checks of a clean error line,
// as the command shows it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/errors.h"
#include "tools/fuzz/fuzz_support.h"

namespace qxem::fuzz {

// A message as the command shows it: one line, of bounded length.
inline void RequireOneLine(const std::string& message, std::string_view input) {
  const std::string shown = cli::OneLine(message);
  QX_REQUIRE(!shown.empty(), "an empty message for " + qx::fuzz::Shown(input));
  QX_REQUIRE(shown.find_first_of("\n\r") == std::string::npos,
             qx::fuzz::Shown(shown) + " for " + qx::fuzz::Shown(input));
  QX_REQUIRE(shown.size() <= 1003, qx::fuzz::Shown(shown.substr(0, 200)));
}

// The lines of a text as the table reader counts them: LF, CR LF and a
// lone CR each end one.
inline std::size_t LineCount(std::string_view text) {
  std::size_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++lines;
  }
  return lines;
}

// A reader's fault at a line: a line of the input, a reason of one line.
inline void RequireAtLine(std::size_t line, const std::string& reason, std::string_view input) {
  QX_REQUIRE(line >= 1 && line <= LineCount(input),
             "line " + std::to_string(line) + ": " + qx::fuzz::Shown(reason) + " for " + qx::fuzz::Shown(input));
  RequireOneLine(reason, input);
}

}  // namespace qxem::fuzz
