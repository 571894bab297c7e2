#include "cli/table_writer.h"

#include <gtest/gtest.h>

namespace qxem::cli {
namespace {

TEST(AppendCsvCell, QuotesOnlyWhenAReaderWouldMisread) {
  const struct {
    const char* cell;
    const char* text;
  } cases[] = {
      {"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"x\"", "\"say \"\"x\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""}, {" pad", "\" pad\""}, {"in side", "in side"},
      // What the output's own reader would take for a delimiter, a comment
      // line or a byte-order mark.
      {"a;b", "\"a;b\""}, {"a\tb", "\"a\tb\""}, {"#id", "\"#id\""}, {"id#", "id#"},
      {"\xEF\xBB\xBFx", "\"\xEF\xBB\xBFx\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsvCell(out, c.cell);
    EXPECT_EQ(out, c.text);
  }
}

TEST(AppendJsonString, EscapesQuotesBackslashesAndControls) {
  std::string out;
  AppendJsonString(out, std::string("a\"b\\c\n\x01\xC3\xA9", 9));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"");
}

TEST(CrossFormat, CellsAndJsonValues) {
  std::string out;
  AppendCsvCellAsJson(out, "1.5");
  out += ' ';
  AppendCsvCellAsJson(out, "007");
  out += ' ';
  AppendCsvCellAsJson(out, "");
  EXPECT_EQ(out, "1.5 \"007\" \"\"");

  out.clear();
  AppendJsonAsCsvCell(out, JsonValue{JsonKind::kString, R"("a,\"b\"")"});
  out += ' ';
  AppendJsonAsCsvCell(out, JsonValue{JsonKind::kNumber, "1.50"});
  out += ' ';
  AppendJsonAsCsvCell(out, JsonValue{JsonKind::kArray, "[1, 2]"});
  EXPECT_EQ(out, "\"a,\"\"b\"\"\" 1.50 \"[1, 2]\"");
}

TEST(FormatOfFileName, ByTheEnding) {
  EXPECT_EQ(FormatOfFileName("m.jsonl", TableFormat::kCsv), TableFormat::kJsonl);
  EXPECT_EQ(FormatOfFileName("m.csv", TableFormat::kJsonl), TableFormat::kCsv);
  EXPECT_EQ(FormatOfFileName("m.txt", TableFormat::kJsonl), TableFormat::kJsonl);
  EXPECT_EQ(FormatOfFileName("", TableFormat::kCsv), TableFormat::kCsv);
  EXPECT_EQ(FormatOfFileName(".jsonl", TableFormat::kCsv), TableFormat::kCsv);
}

}  // namespace
}  // namespace qxem::cli
