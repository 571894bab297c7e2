#include "cli/table_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxem/survey/byte_reader.h"
#include "qxem/survey/record_batch.h"
#include "qxem/survey/table_reader.h"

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

TEST(AppendDelimitedCell, EachDelimitersOwnRules) {
  const struct {
    char delimiter;
    const char* cell;
    const char* text;
  } cases[] = {
      // The delimiter itself, quotes and line ends.
      {';', "a;b", "\"a;b\""}, {'\t', "a\tb", "\"a\tb\""}, {' ', "a b", "\"a b\""},
      {';', "say \"x\"", "\"say \"\"x\"\"\""}, {'\t', "two\nlines", "\"two\nlines\""},
      // The decimal comma of a semicolon file stays bare; elsewhere a comma
      // or a semicolon would make the header's delimiter unclear.
      {';', "12,5", "12,5"}, {'\t', "12,5", "\"12,5\""}, {' ', "a,b", "\"a,b\""}, {'\t', "a;b", "\"a;b\""},
      {';', "a\tb", "\"a\tb\""}, {' ', "a\tb", "\"a\tb\""},
      // Blanks at the ends, a comment's '#' and a byte-order mark, whatever
      // the delimiter.
      {';', " pad", "\" pad\""}, {'\t', "pad ", "\"pad \""}, {';', "#id", "\"#id\""}, {'\t', "#id", "\"#id\""},
      {' ', "#id", "\"#id\""}, {';', "id#", "id#"}, {';', "\xEF\xBB\xBFx", "\"\xEF\xBB\xBFx\""},
      // An empty cell is only lost between blanks.
      {';', "", ""}, {'\t', "", ""}, {' ', "", "\"\""}, {' ', "plain", "plain"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDelimitedCell(out, c.cell, c.delimiter);
    EXPECT_EQ(out, c.text) << "delimiter '" << c.delimiter << "', cell " << c.cell;
  }
  // The commands' CSV is the comma's.
  for (const char* cell : {"a,b", "a;b", "a\tb", "#id", " pad", "", "plain"}) {
    std::string csv, comma;
    AppendCsvCell(csv, cell);
    AppendDelimitedCell(comma, cell, ',');
    EXPECT_EQ(csv, comma) << cell;
  }
}

// Whatever the names and cells, a table written in any dialect reads back,
// its dialect told by the header line, to the same names and cells.
TEST(AppendDelimitedName, EveryDialectReadsBackToTheSameCells) {
  const std::vector<std::string> hostile = {"a,b", "12,5", "a;b", "a\tb", "say \"x\"", " pad", "pad ", "#id",
                                            "", "two\nlines", "x y", "\xEF\xBB\xBFx", "plain", "1,5,7"};
  const struct {
    char delimiter;
    survey::Delimiter told;
  } dialects[] = {{',', survey::Delimiter::kComma}, {';', survey::Delimiter::kSemicolon},
                  {'\t', survey::Delimiter::kTab}, {' ', survey::Delimiter::kBlanks}};
  for (const auto& d : dialects) {
    // Each hostile text as the first name, among the names and as every cell.
    for (std::size_t first = 0; first < hostile.size(); ++first) {
      std::vector<std::string> names = {hostile[first], "HCP10f6400h0"};
      names.insert(names.end(), hostile.begin(), hostile.end());
      std::string text;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text.push_back(d.delimiter);
        AppendDelimitedName(text, names[i], d.delimiter);
      }
      text.push_back('\n');
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text.push_back(d.delimiter);
        AppendDelimitedCell(text, names[(i + first) % names.size()], d.delimiter);
      }
      text.push_back('\n');
      const std::string where = std::string("delimiter '") + d.delimiter + "', first name " + hostile[first];
      survey::StringSource source(text);
      survey::ByteReader bytes(source);
      survey::TableReader reader(bytes);
      survey::TableHeader header;
      try {
        ASSERT_TRUE(reader.ReadHeader(header)) << where;
        EXPECT_EQ(header.dialect.delimiter, d.told) << where;
        EXPECT_EQ(header.names, names) << where;
        survey::RecordBatch batch;
        ASSERT_TRUE(reader.ReadRecord(batch)) << where;
        ASSERT_EQ(batch.cells(0), names.size()) << where;
        for (std::size_t i = 0; i < names.size(); ++i) {
          EXPECT_EQ(batch.cell(0, i), names[(i + first) % names.size()]) << where << ", cell " << i;
        }
      } catch (const survey::TableError& e) {
        ADD_FAILURE() << where << ": " << e.what();
      }
    }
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
