/*
 * Checks how the CSV and JSON Lines readers split text into cells, number records by line and
 * report faults, and how InputFile counts bytes and fails. Each test but the missing-file one
 * writes its input to a temporary file, so the whole path from file to batch is exercised. ReadCsv
 * serves the tests that expect a clean read; those that look at comments or errors build the
 * reader themselves.
 */
#include "cli/table_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/errors.h"

namespace qxem::cli {
namespace {

// A file holding text, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/qxem_reader_XXXXXX";
    // mkstemp writes the final name into the array, so path_ is copied from it only afterwards.
    const int fd = ::mkstemp(name);
    path_ = name;
    // An EXPECT, as gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Table {
  std::vector<std::string> header;
  std::vector<std::size_t> lines;
  std::vector<std::vector<std::string>> rows;
};

Table ReadCsv(const std::string& text) {
  TempFile file(text);
  InputFile in(file.path());
  survey::ByteReader bytes(in);
  CsvReader reader(bytes, in.name());
  Table t;
  survey::TableHeader header;
  EXPECT_TRUE(reader.ReadHeader(header));
  t.header = header.names;
  RecordBatch batch;
  // Each call appends, so one batch ends up with all the records.
  while (reader.ReadRecord(batch)) {
  }
  for (std::size_t r = 0; r < batch.size(); ++r) {
    t.lines.push_back(batch.line(r));
    std::vector<std::string> row;
    // The cells are copied into strings because the batch is gone once this function returns.
    for (std::size_t c = 0; c < batch.cells(r); ++c) row.emplace_back(batch.cell(r, c));
    t.rows.push_back(row);
  }
  return t;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvReader, SplitsCellsAndKeepsTheirText) {
  const Table t = ReadCsv("x,layer1\n 1.50 ,abc\n");
  EXPECT_EQ(t.header, (std::vector<std::string>{"x", "layer1"}));
  EXPECT_EQ(t.rows, (Rows{{" 1.50 ", "abc"}}));
}

TEST(CsvReader, QuotedCellsHoldCommasQuotesAndLineEnds) {
  const Table t = ReadCsv("a,b,c\n\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\"\n\"\",plain,\"\"\"\"\nlast,1,2\n");
  EXPECT_EQ(t.rows, (Rows{{"x,y", "say \"hi\"", "two\nlines"}, {"", "plain", "\""}, {"last", "1", "2"}}));
  // A record is numbered by the line it starts on.
  EXPECT_EQ(t.lines, (std::vector<std::size_t>{2, 4, 5}));
}

TEST(CsvReader, CommentLinesBeforeTheHeaderAreKept) {
  TempFile file("\xEF\xBB\xBF# crs=EPSG:32632\r\n# site north\nx,#y\n#1,2\n");
  InputFile in(file.path());
  survey::ByteReader bytes(in);
  CsvReader reader(bytes, in.name());
  survey::TableHeader header;
  ASSERT_TRUE(reader.ReadHeader(header));
  // Each comment's text after its '#'; the crs line's system named.
  EXPECT_EQ(header.comments, (std::vector<std::string>{" crs=EPSG:32632", " site north"}));
  EXPECT_EQ(header.crs, std::optional<std::string>("EPSG:32632"));
  EXPECT_EQ(header.names, (std::vector<std::string>{"x", "#y"}));
  // After the header a '#' is a cell's text, on the line it is on.
  RecordBatch batch;
  ASSERT_TRUE(reader.ReadRecord(batch));
  EXPECT_EQ(batch.cell(0, 0), "#1");
  EXPECT_EQ(batch.line(0), 4u);
}

TEST(CsvReader, CrLfEndsAndTheLastLineWithoutAnEnd) {
  const Table t = ReadCsv("a,b\r\n1,2\r\n3,\"4\r\n5\"\r\n6,7");
  EXPECT_EQ(t.header, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.rows, (Rows{{"1", "2"}, {"3", "4\r\n5"}, {"6", "7"}}));
  EXPECT_EQ(t.lines, (std::vector<std::size_t>{2, 3, 5}));
}

TEST(CsvReader, EmptyCellsAreKeptAndBlankLinesSkipped) {
  const Table t = ReadCsv("a,b,c\n\n1,,\n,,\n\r\n,2\n\n");
  EXPECT_EQ(t.rows, (Rows{{"1", "", ""}, {"", "", ""}, {"", "2"}}));
  EXPECT_EQ(t.lines, (std::vector<std::size_t>{3, 4, 6}));
}

TEST(CsvReader, ByteOrderMarkIsNotPartOfTheFirstName) {
  const Table t = ReadCsv("\xEF\xBB\xBFlayer1,x\n1,2\n");
  EXPECT_EQ(t.header, (std::vector<std::string>{"layer1", "x"}));
}

TEST(CsvReader, EmptyFileHasNoHeader) {
  // Blank lines alone count as no header, with either kind of line end.
  for (const char* text : {"", "\n\n", "\r\n"}) {
    TempFile file(text);
    InputFile in(file.path());
    survey::ByteReader bytes(in);
    CsvReader reader(bytes, in.name());
    survey::TableHeader header;
    EXPECT_FALSE(reader.ReadHeader(header)) << text;
  }
}

TEST(CsvReader, BrokenQuotingIsLocated) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"a,b\n1,\"open\n2,3\n", ":2: a quoted cell is not closed"},
      {"a,b\n1,2\n\"x\"y,3\n", ":3: text after the closing quote of a cell"},
  };
  for (const auto& c : cases) {
    TempFile file(c.text);
    InputFile in(file.path());
    survey::ByteReader bytes(in);
    CsvReader reader(bytes, in.name());
    survey::TableHeader header;
    ASSERT_TRUE(reader.ReadHeader(header));
    RecordBatch batch;
    try {
      while (reader.ReadRecord(batch)) {
      }
      // Reached only if the reader comes to the end without throwing, which would otherwise pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), file.path() + c.message);
    }
  }
}

TEST(CsvReader, RecordsLongerThanTheReadBuffer) {
  // The long text appears once quoted and once bare, so both ways of scanning a cell must carry on
  // across buffer refills. The short record after it shows that the reader is still in step.
  const std::string big(200000, 'z');
  const Table t = ReadCsv("a,b\n\"" + big + "\"," + big + "\n1,2\n");
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0][0], big);
  EXPECT_EQ(t.rows[0][1], big);
  EXPECT_EQ(t.rows[1], (std::vector<std::string>{"1", "2"}));
}

TEST(LineReader, NonBlankLinesWithoutTheirEnds) {
  TempFile file("{\"a\": 1}\r\n\n   \n{\"b\": 2}\n{\"c\": 3}");
  InputFile in(file.path());
  survey::ByteReader bytes(in);
  LineReader reader(bytes);
  RecordBatch batch;
  while (reader.ReadLine(batch)) {
  }
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.cell(0, 0), "{\"a\": 1}");
  EXPECT_EQ(batch.cell(1, 0), "{\"b\": 2}");
  EXPECT_EQ(batch.cell(2, 0), "{\"c\": 3}");
  EXPECT_EQ(batch.line(1), 4u);
  EXPECT_EQ(batch.line(2), 5u);
}

TEST(InputFile, KnowsTheSizeOfARegularFileAndTheBytesRead) {
  TempFile file("0123456789");
  InputFile in(file.path());
  ASSERT_TRUE(in.size().has_value());
  EXPECT_EQ(*in.size(), 10u);
  char buf[4];
  // Four of the ten bytes are asked for, so bytes_read must follow what was read and not the
  // file's size.
  EXPECT_EQ(in.Read(buf, sizeof buf), 4u);
  EXPECT_EQ(in.bytes_read(), 4u);
}

TEST(InputFile, MissingFileIsAnIoError) {
  try {
    // Opening happens in the constructor, so the error comes before any read.
    InputFile in("/nonexistent/models.csv");
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.status(), kExitIoFailure);
    EXPECT_EQ(std::string(e.what()), "/nonexistent/models.csv: No such file or directory");
  }
}

}  // namespace
}  // namespace qxem::cli
