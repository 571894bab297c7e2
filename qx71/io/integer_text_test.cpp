#include "io/integer_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::io {
namespace {

constexpr std::int32_t kUntouched{-777};
constexpr std::int32_t kMax{2147483647};

struct IntegerCase {
  std::string_view text;
  std::optional<std::int32_t> value;  // nullopt: the conversion fails
};

TEST(ConvertIntegerTest, FollowsTheConversionRules) {
  const IntegerCase cases[] = {
      {"", std::nullopt},
      {"7", 7},
      {" \t 42", 42},
      {"+5", 5},
      {"-5", -5},
      // A sign or a prefix without digits is 0; so is a text of blanks.
      {"+", 0},
      {"-", 0},
      {"#", 0},
      {"-#", 0},
      {"16#", 0},
      {"   ", 0},
      // Radix prefixes: the radix in decimal, a bare "#" is 16.
      {"#FF", 255},
      {"#ff", 255},
      {"16#7f", 127},
      {"2#101", 5},
      {"36#Zz", 1295},
      {"-8#17", -15},
      {"36#", 0},
      {"37#1", std::nullopt},
      {"8#8", std::nullopt},
      {"1#0", 0},
      {"1#1", std::nullopt},
      {"1A#1", std::nullopt},  // the radix is written in decimal
      {"16#1#2", std::nullopt},
      {"##", std::nullopt},
      {"#-1", std::nullopt},
      {"+-1", std::nullopt},
      // Digits of a radix 10 number; letters are digits 10 to 35.
      {"1a", std::nullopt},
      {"12.", std::nullopt},
      // Trailing blanks pass; anything after them fails.
      {"12  \t", 12},
      {"12 3", std::nullopt},
      {"- 5", std::nullopt},
      {"+ ", 0},
      {"16# ", 0},
      {"16 #1", std::nullopt},
      // The sign is applied after the magnitude is checked.
      {"2147483647", kMax},
      {"0002147483647", kMax},
      {"-2147483647", -kMax},
      {"2147483648", std::nullopt},
      {"-2147483648", std::nullopt},
      {"#7FFFFFFF", kMax},
      {"#80000000", std::nullopt},
      {"36#ZIK0ZJ", kMax},
      {"36#ZIK0ZK", std::nullopt},
      {"99999999999#1", std::nullopt},
  };
  for (const IntegerCase& c : cases) {
    std::int32_t value{kUntouched};
    const bool ok{ConvertInteger(c.text, value)};
    EXPECT_EQ(ok, c.value.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value.value_or(kUntouched)) << '"' << c.text << '"';
  }
}

struct FieldCase {
  std::string_view record;
  std::int32_t width;
  std::uint16_t code;
  std::int32_t value;      // kUntouched when the read fails
  std::size_t pos_after;
};

void ExpectIntegerField(const FieldCase& c, std::size_t start) {
  std::size_t pos{start};
  std::int32_t value{kUntouched};
  const std::uint16_t code{ReadIntegerField(c.record, pos, c.width, value)};
  const std::string label{"\"" + std::string{c.record} + "\" width " + std::to_string(c.width)};
  EXPECT_EQ(code, c.code) << label;
  EXPECT_EQ(value, c.value) << label;
  if (c.code == 0) {
    EXPECT_EQ(pos, c.pos_after) << label;
  }
}

// "(I1)" takes its whole answer from the first character of the line.
TEST(ReadIntegerFieldTest, OneDigitAnswerByFirstCharacter) {
  const FieldCase cases[] = {
      {"1", 1, 0, 1, 1},
      {"3", 1, 0, 3, 1},
      {"9", 1, 0, 9, 1},
      {"12", 1, 0, 1, 1},
      {"0", 1, 0, 0, 1},
      {" 3", 1, 0, 0, 1},
      {"\t3", 1, 0, 0, 1},
      {",3", 1, 0, 0, 1},
      {"+3", 1, 0, 0, 1},
      {"-2", 1, 0, 0, 1},
      {"#", 1, 0, 0, 1},
      {"", 1, 0, 0, 1},
      {"y", 1, 1274, kUntouched, 0},
      {"a", 1, 1274, kUntouched, 0},
      {"Z", 1, 1274, kUntouched, 0},
      {".5", 1, 1274, kUntouched, 0},
      {"*", 1, 1274, kUntouched, 0},
      {"'", 1, 1274, kUntouched, 0},
      {"\x01", 1, 1274, kUntouched, 0},
      {"\x1b", 1, 1274, kUntouched, 0},
      {"\x7f", 1, 1274, kUntouched, 0},
      {"\xe9", 1, 1274, kUntouched, 0},
  };
  for (const FieldCase& c : cases) ExpectIntegerField(c, 0);
}

TEST(ReadIntegerFieldTest, WiderFields) {
  const std::string thirty_six(36, '1');
  const std::string thirty_seven(37, '1');
  const std::string zeros_then_five{std::string(40, '0') + "5"};
  const FieldCase cases[] = {
      // A blank typed inside the record is a zero; one beyond its end is skipped.
      {"1 ", 2, 0, 10, 2},
      {"1", 2, 0, 1, 2},
      {"1 2", 3, 0, 102, 3},
      {"  7", 3, 0, 7, 3},
      {"-1", 2, 0, -1, 2},
      {"- 1", 3, 0, -1, 3},
      {"#1F", 3, 0, 31, 3},
      // A comma ends the field early; the position stops just after it.
      {"1,5", 3, 0, 1, 2},
      {",", 4, 0, 0, 1},
      // Leading zeros never fill the 36-character digit text.
      {zeros_then_five, 41, 0, 5, 41},
      {thirty_seven, 37, 1251, kUntouched, 0},
      {thirty_six, 36, 1274, kUntouched, 0},  // overflows
      {"1x", 2, 1274, kUntouched, 0},
  };
  for (const FieldCase& c : cases) ExpectIntegerField(c, 0);
}

TEST(ReadIntegerFieldTest, StartsAtThePosition) {
  ExpectIntegerField({"12345", 2, 0, 34, 4}, 2);
  ExpectIntegerField({"12", 3, 0, 0, 8}, 5);
}

struct CharCase {
  std::string record;
  std::size_t start;
  std::int32_t width;
  std::size_t length;
  std::string stored;
};

TEST(ReadCharFieldTest, StoresAsTypedSkippingOrPadding) {
  const std::string eighty{std::string(40, 'a') + std::string(40, 'b')};
  const std::string line126(126, 'q');
  const CharCase cases[] = {
      {"yes", 0, 1, 1, "y"},
      {"", 0, 1, 1, " "},
      {"results.txt", 0, 72, 72, "results.txt" + std::string(61, ' ')},
      {eighty, 0, 72, 72, eighty.substr(0, 72)},
      {line126, 0, 72, 72, std::string(72, 'q')},
      // Blanks, tabs and case are kept.
      {" \tAb", 0, 4, 4, " \tAb"},
      // Wider than the variable: the last characters of the field.
      {"abcde", 0, 5, 2, "de"},
      {"ab", 0, 4, 2, "  "},
      // Narrower: stored in front, blanks after.
      {"abcd", 0, 2, 4, "ab  "},
      {"abcd", 1, 2, 3, "bc "},
      // Negative width: the variable's own length.
      {"xyz", 0, -1, 2, "xy"},
  };
  for (const CharCase& c : cases) {
    std::string value(c.length, '?');
    std::size_t pos{c.start};
    ReadCharField(c.record, pos, c.width, value);
    EXPECT_EQ(value, c.stored) << '"' << c.record << "\" width " << c.width;
    EXPECT_EQ(pos, c.start + (c.width < 0 ? c.length : static_cast<std::size_t>(c.width)));
  }
}

}  // namespace
}  // namespace qx::io
