/*
 * Checks OneLine against a table of messages and their expected forms, then against a very long
 * cell of newlines.
 */
#include "cli/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace qxem::cli {
namespace {

TEST(OneLine, ControlsEscapedCellsAndMessagesCut) {
  const std::string forty(40, 'a');
  // The message with a NUL byte is given its length, 14, because a plain C string would end at
  // that byte. The 1500 letters stand outside quotes, so only the limit on the whole message cuts
  // them.
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {"m.csv:3: res2: \"abc\" is not a number", "m.csv:3: res2: \"abc\" is not a number"},
      {"m.csv:3: x: \"a\nb\r\tc\" is not a number", "m.csv:3: x: \"a\\nb\\r\\tc\" is not a number"},
      {std::string("x: \"a\0b\x1b\x7f\" bad", 14), "x: \"a\\x00b\\x1B\\x7F\" bad"},
      {"x: \"" + forty + "\" bad", "x: \"" + forty + "\" bad"},
      {"x: \"" + forty + "bcd\" bad, \"ok\"", "x: \"" + forty + "...\" bad, \"ok\""},
      // Characters, not bytes: 41 two-byte letters keep 40 whole ones.
      {"x: \"" + [] { std::string s; for (int i = 0; i < 41; ++i) s += "\xc3\xa9"; return s; }() + "\"",
       "x: \"" + [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xc3\xa9"; return s; }() + "...\""},
      {"unclosed \"" + forty + "zzz", "unclosed \"" + forty + "..."},
      {std::string(1500, 'k'), std::string(1000, 'k') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.message), c.shown);
  // A cut made before the escapes: a cell of newlines is one line still.
  const std::string lines = OneLine("x: \"" + std::string(100000, '\n') + "\"");
  EXPECT_EQ(lines.find('\n'), std::string::npos);
  // The bound is 1000 bytes and "...". Here 40 newlines become 80 characters, 88 with the rest.
  EXPECT_LE(lines.size(), 1003u);
}

}  // namespace
}  // namespace qxem::cli
