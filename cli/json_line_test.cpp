/*
 * Pins down the splitter's contract: values keep their spelling, faults carry an exact message and
 * position, and decoding happens only where it is asked for. The member test feeds an array's text
 * from SplitJsonObject on to SplitJsonArray, the way the two are meant to be chained.
 */
#include "cli/json_line.h"

#include <gtest/gtest.h>

namespace qxem::cli {
namespace {

TEST(SplitJsonObject, MembersKeepTheirTextAsWritten) {
  std::vector<JsonMember> m;
  ASSERT_FALSE(SplitJsonObject(
      R"( {"x": 1.50, "n\u0061me" : "a\"b", "layer": [20, 5e0], "o": {"k": [1, {}]}, "t": true, "z": null} )",
      m));
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].key, "x");
  EXPECT_EQ(m[0].value.text, "1.50");
  EXPECT_EQ(m[0].value.kind, JsonKind::kNumber);
  EXPECT_EQ(m[1].key, "name");
  EXPECT_EQ(m[1].raw_key, R"("n\u0061me")");
  EXPECT_EQ(m[1].value.text, R"("a\"b")");
  EXPECT_EQ(m[2].value.kind, JsonKind::kArray);
  EXPECT_EQ(m[2].value.text, "[20, 5e0]");
  EXPECT_EQ(m[3].value.text, R"({"k": [1, {}]})");
  EXPECT_EQ(m[4].value.kind, JsonKind::kTrue);
  EXPECT_EQ(m[5].value.kind, JsonKind::kNull);

  std::vector<JsonValue> e;
  SplitJsonArray(m[2].value.text, e);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].text, "5e0");
  // e still holds two elements here, so this also shows that earlier contents are cleared.
  SplitJsonArray("[]", e);
  EXPECT_TRUE(e.empty());
}

// Positions count from 1 and point at the character that could not be accepted: in {"a": 01} that
// is the 1, the eighth, since the 0 is already a complete number.
TEST(SplitJsonObject, MalformedLinesAreRefusedWithThePosition) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"[1, 2]", "not valid JSON: expected an object at character 1"},
      {"{\"a\": 1", "not valid JSON: expected ',' or '}' at character 8"},
      {"{\"a\": 01}", "not valid JSON: expected ',' or '}' at character 8"},
      {"{\"a\": 1,}", "not valid JSON: expected a name at character 9"},
      {"{\"a\" 1}", "not valid JSON: expected ':' at character 6"},
      {"{\"a\": tru}", "not valid JSON: an unexpected character at character 7"},
      {"{\"a\": \"x}", "not valid JSON: an unterminated string at character 10"},
      {"{\"a\": \"\\q\"}", "not valid JSON: a bad escape at character 9"},
      {"{\"a\": 1} x", "not valid JSON: text after the object at character 10"},
      {"{\"a\": -}", "not valid JSON: an unexpected character at character 8"},
      {"{\"a\": 1.}", "not valid JSON: a bad number at character 9"},
  };
  for (const auto& c : cases) {
    std::vector<JsonMember> m;
    const auto fault = SplitJsonObject(c.text, m);
    ASSERT_TRUE(fault.has_value()) << c.text;
    EXPECT_EQ(*fault, c.reason) << c.text;
    // Some cases, such as the trailing comma, fail after a member was stored, so this checks the
    // clearing too.
    EXPECT_TRUE(m.empty());
  }
}

// The brackets are never closed, so a fault is due in any case; what matters is that it comes
// before the stack runs out.
TEST(SplitJsonObject, DeepNestingIsRefusedNotACrash) {
  std::string text = "{\"a\": ";
  for (int i = 0; i < 100000; ++i) text += '[';
  std::vector<JsonMember> m;
  EXPECT_TRUE(SplitJsonObject(text, m).has_value());
}

TEST(DecodeJsonString, EscapesBecomeUtf8) {
  EXPECT_EQ(DecodeJsonString(R"("a\"b\\c\/d\n\t")"), "a\"b\\c/d\n\t");
  EXPECT_EQ(DecodeJsonString(R"("\u00e9\u20ac")"), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(DecodeJsonString(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
  // A high surrogate with no partner becomes U+FFFD, and the character after it survives.
  EXPECT_EQ(DecodeJsonString(R"("\ud83d!")"), "\xEF\xBF\xBD!");
}

TEST(IsJsonNumber, ExactlyTheJsonGrammar) {
  for (const char* yes : {"0", "-1", "1.5", "1e5", "-0.25E-3"}) EXPECT_TRUE(IsJsonNumber(yes)) << yes;
  // "1 " is refused because no space is skipped, and "007" because scanning stops after the first
  // zero.
  for (const char* no : {"", "007", "+1", ".5", "1.", "1 ", "nan", "0x1", "abc"}) {
    EXPECT_FALSE(IsJsonNumber(no)) << no;
  }
}

}  // namespace
}  // namespace qxem::cli
