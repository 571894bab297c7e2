/*
 * Reads short in-memory texts as tables and compares names, cells, line numbers and fault messages
 * with the expected ones. A text goes through a source into a ByteReader and then a TableReader;
 * the header is read first, as the dialect it settles is needed to split the records. Three
 * helpers carry the tests: one copies a table out, one turns a fault into a string, and one writes
 * all records as a string, so that reading by record and reading by chunk can be compared with a
 * single equality.
 */
#include "qxem/survey/table_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxem::survey {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Holds copies of the cells as strings of its own, so it stays valid after the source, reader and
// batch that filled it are gone.
struct Table {
  TableHeader header;
  Rows rows;
  std::vector<std::size_t> lines;
};

// A source that hands out one byte a read, as a slow pipe does.
class TrickleSource final : public ByteSource {
 public:
  // Keeps a view, not a copy, so the text must outlive the source; the helpers below pass their
  // own parameter, which does.
  explicit TrickleSource(std::string_view text) : text_(text) {}
  std::size_t Read(char* data, std::size_t size) override {
    // Zero means the end of the input; a request for no bytes also gets zero, but leaves the
    // position where it was.
    if (pos_ == text_.size() || size == 0) return 0;
    *data = text_[pos_++];
    return 1;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Catches no TableError, so a fault in a text meant to be good ends the calling test as a failure.
Table Read(const std::string& text, Delimiter delimiter = Delimiter::kDetect, bool trickle = false) {
  StringSource whole(text);
  TrickleSource slow(text);
  // The cast gives both arms the common type ByteSource&; without it two unrelated classes would
  // meet in the conditional and it would not compile.
  ByteReader bytes(trickle ? static_cast<ByteSource&>(slow) : whole);
  TableReader reader(bytes, delimiter);
  Table t;
  EXPECT_TRUE(reader.ReadHeader(t.header)) << text;
  RecordBatch batch;
  // Each call appends to the same batch, so the rows can be copied out in one pass once the loop
  // ends.
  while (reader.ReadRecord(batch)) {
  }
  for (std::size_t r = 0; r < batch.size(); ++r) {
    t.lines.push_back(batch.line(r));
    std::vector<std::string> row;
    for (std::size_t c = 0; c < batch.cells(r); ++c) row.emplace_back(batch.cell(r, c));
    t.rows.push_back(row);
  }
  return t;
}

// The reason and line of the first fault in reading the whole of text.
std::string Fault(const std::string& text, Delimiter delimiter = Delimiter::kDetect,
                  const std::string& delimiter_option = "--delimiter") {
  StringSource source(text);
  ByteReader bytes(source);
  TableReader reader(bytes, delimiter, delimiter_option);
  try {
    TableHeader header;
    reader.ReadHeader(header);
    RecordBatch batch;
    while (reader.ReadRecord(batch)) {
    }
  } catch (const TableError& e) {
    return std::to_string(e.line()) + ": " + e.what();
  }
  // An empty string stands for no fault, so a test that expects a message also fails when nothing
  // is thrown.
  return "";
}

TEST(TableReader, EveryDialectReadsToTheSameTable) {
  const std::vector<std::string> names = {"x", "HCP10f6400h0", "note"};
  // The last cell is empty on purpose: a delimiter at the end of the line is enough to make it,
  // but with blanks it has to be written as "", since trailing blanks make no cell.
  const Rows rows = {{"1", "20.5", "a b"}, {"2", "21", ""}};
  const struct {
    const char* what;
    std::string text;
    Delimiter delimiter;
    bool decimal_comma;
  } cases[] = {
      {"comma", "x,HCP10f6400h0,note\n1,20.5,a b\n2,21,\n", Delimiter::kComma, false},
      {"comma, CR LF", "x,HCP10f6400h0,note\r\n1,20.5,a b\r\n2,21,\r\n", Delimiter::kComma, false},
      {"comma, CR", "x,HCP10f6400h0,note\r1,20.5,a b\r2,21,\r", Delimiter::kComma, false},
      {"comma, quoted", "\"x\",\"HCP10f6400h0\",note\n1,\"20.5\",\"a b\"\n2,21,\"\"\n", Delimiter::kComma, false},
      {"semicolon", "x;HCP10f6400h0;note\n1;20.5;a b\n2;21;\n", Delimiter::kSemicolon, true},
      {"tab", "x\tHCP10f6400h0\tnote\n1\t20.5\ta b\n2\t21\t\n", Delimiter::kTab, false},
      {"blanks", "  x   HCP10f6400h0 note\n1 20.5\t\"a b\"  \n  2 21 \"\"\n", Delimiter::kBlanks, false},
      {"byte-order mark", "\xEF\xBB\xBFx,HCP10f6400h0,note\n1,20.5,a b\n2,21,\n", Delimiter::kComma, false},
      {"comments", "# made by hand\n\n# crs=EPSG:32631\nx,HCP10f6400h0,note\n1,20.5,a b\n2,21,\n",
       Delimiter::kComma, false},
  };
  for (const auto& c : cases) {
    // One byte a read splits CR LF, the byte-order mark and the quotes across reads, so the result
    // must not depend on how the bytes arrive.
    for (bool trickle : {false, true}) {
      const Table t = Read(c.text, Delimiter::kDetect, trickle);
      EXPECT_EQ(t.header.names, names) << c.what;
      EXPECT_EQ(t.rows, rows) << c.what;
      EXPECT_EQ(t.header.dialect.delimiter, c.delimiter) << c.what;
      EXPECT_EQ(t.header.dialect.decimal_comma, c.decimal_comma) << c.what;
      // Named rather than told, the same.
      EXPECT_EQ(Read(c.text, c.delimiter, trickle).rows, rows) << c.what;
    }
  }
}

TEST(TableReader, CommentsAndTheCoordinateSystem) {
  const Table t = Read("#crs = epsg:4326 \n# a note\nx,y\n1,2\n");
  ASSERT_TRUE(t.header.crs.has_value());
  EXPECT_EQ(*t.header.crs, "EPSG:4326");
  // The comments keep the text as typed, the trailing blank included, while the crs drops the
  // blanks and is put in capitals.
  EXPECT_EQ(t.header.comments, (std::vector<std::string>{"crs = epsg:4326 ", " a note"}));
  EXPECT_EQ(t.header.line, 3u);
  EXPECT_EQ(t.lines, (std::vector<std::size_t>{4}));
  EXPECT_FALSE(Read("x\n1\n").header.crs.has_value());
  EXPECT_EQ(Fault("# crs=WGS84\nx\n1\n"), "1: crs: \"WGS84\" is not EPSG:NNNN");
  EXPECT_EQ(Fault("# crs=EPSG:4326\n# crs=EPSG:32631\nx\n"), "2: crs: EPSG:32631 after EPSG:4326 on an earlier line");
}

TEST(TableReader, OnlyTheExactByteOrderMarkIsDropped) {
  // U+FF58 (EF BD 98) is a letter of the first name, not a broken mark.
  EXPECT_EQ(Read("\xEF\xBD\x98,layer1\n1,20\n").header.names, (std::vector<std::string>{"\xEF\xBD\x98", "layer1"}));
  // The escape \xBF ends here because H is no hexadecimal digit; a name starting with A to F would
  // be swallowed by it.
  EXPECT_EQ(Read("\xEF\xBB\xBFHCP1,VCP1\n20,22\n").header.names, (std::vector<std::string>{"HCP1", "VCP1"}));
  // A mark is dropped once, at the start only.
  EXPECT_EQ(Read("\xEF\xBB\xBF\xEF\xBB\xBFx\n1\n").header.names, (std::vector<std::string>{"\xEF\xBB\xBFx"}));
}

TEST(TableReader, ALoneCarriageReturnEndsALineInsideQuotesToo) {
  // Every line end counts, LF, CR LF or CR, inside a quoted cell or not.
  const Table t = Read("n,layer1\r\"a\rb\",20\rc,x\r\"d\r\ne\",1\nf,2\n");
  EXPECT_EQ(t.rows, (Rows{{"a\rb", "20"}, {"c", "x"}, {"d\r\ne", "1"}, {"f", "2"}}));
  EXPECT_EQ(t.lines, (std::vector<std::size_t>{2, 4, 5, 7}));
  EXPECT_EQ(Fault("n,layer1\r\"a\rb\",20\r\"c\rd\"x,1\r"), "5: text after the closing quote of a cell");
  // A header whose quoted name spans lines moves the rows' lines on.
  const Table h = Read("\"first\rname\",b\n1,2\n");
  EXPECT_EQ(h.header.names, (std::vector<std::string>{"first\rname", "b"}));
  EXPECT_EQ(h.lines, (std::vector<std::size_t>{3}));
}

TEST(TableReader, AnAmbiguousDialectIsAnErrorNamingTheLine) {
  EXPECT_EQ(Fault("# note\nx;y,z\n1;2,3\n"),
            "2: the header line has commas and semicolons between its names, so which one separates the "
            "columns is not clear: give --delimiter");
  EXPECT_EQ(Fault("x\ty,z\n"),
            "1: the header line has commas and tabs between its names, so which one separates the columns is "
            "not clear: give --delimiter");
  // Each face names its own option.
  EXPECT_EQ(Fault("x;y,z\n", Delimiter::kDetect, "delimiter="),
            "1: the header line has commas and semicolons between its names, so which one separates the "
            "columns is not clear: give delimiter=");
  // Quoted, a delimiter is part of a name; named, the delimiter is not guessed.
  EXPECT_EQ(Read("\"a;b\",c\n1,2\n").header.names, (std::vector<std::string>{"a;b", "c"}));
  EXPECT_EQ(Read("x;y,z\n1;2,3\n", Delimiter::kSemicolon).header.names, (std::vector<std::string>{"x", "y,z"}));
  // Spaces in names of a file with a delimiter are the names' own.
  EXPECT_EQ(Read("Cond.1 [mS/m],x\n1,2\n").header.names, (std::vector<std::string>{"Cond.1 [mS/m]", "x"}));
}

TEST(TableReader, EmptyHeaderCellsAreColumnsToo) {
  const Table t = Read("x,,HCP1f9000,\n1,a,2,b\n");
  // Three commas make four columns, so the trailing one adds a nameless column, which the cell "b"
  // needs.
  EXPECT_EQ(t.header.names, (std::vector<std::string>{"x", "", "HCP1f9000", ""}));
  EXPECT_EQ(t.rows, (Rows{{"1", "a", "2", "b"}}));
}

TEST(TableReader, NoHeaderInAFileOfBlankLines) {
  for (const char* text : {"", "\n\n", "\r\n", "  \n\t\n", "\xEF\xBB\xBF"}) {
    StringSource source(text);
    ByteReader bytes(source);
    TableReader reader(bytes);
    TableHeader header;
    EXPECT_FALSE(reader.ReadHeader(header)) << text;
  }
}

TEST(TableReader, JsonLinesAreToldByTheirFirstByte) {
  const struct {
    const char* text;
    bool json;
  } cases[] = {{"{\"a\": 1}\n", true},        {"\xEF\xBB\xBF\n  {\"a\": 1}\n", true}, {"a,b\n1,2\n", false},
               {"# {\n", false},             {"", false},                            {"\n\n", false}};
  for (const auto& c : cases) {
    StringSource source(c.text);
    ByteReader bytes(source);
    // Each text is shorter than the 100 bytes peeked at below, so an untouched input shows it
    // whole.
    EXPECT_EQ(StartsAsJsonLines(bytes), c.json) << c.text;
    // Telling takes nothing from the input.
    EXPECT_EQ(bytes.PeekAhead(100), std::string_view(c.text)) << c.text;
  }
}

// Every record's line and cells, then the fault that ended the reading
// (if any), read record by record or in chunks of at most `chunk` records
// split by ParseChunk.
std::string Records(const std::string& text, std::size_t chunk, bool trickle) {
  StringSource whole(text);
  TrickleSource slow(text);
  ByteReader bytes(trickle ? static_cast<ByteSource&>(slow) : whole);
  TableReader reader(bytes);
  std::string out;
  RecordBatch batch;
  // Clearing the batch after writing it out keeps records from appearing twice, and lets the size
  // check below count one chunk alone.
  auto take = [&] {
    for (std::size_t r = 0; r < batch.size(); ++r) {
      out += std::to_string(batch.line(r)) + ":";
      for (std::size_t c = 0; c < batch.cells(r); ++c) out += "[" + std::string(batch.cell(r, c)) + "]";
      out += "\n";
    }
    batch.Clear();
  };
  try {
    TableHeader header;
    if (!reader.ReadHeader(header)) return "no header";
    // A chunk of 0 is no size but the choice to read record by record.
    if (chunk == 0) {
      while (reader.ReadRecord(batch)) take();
    } else {
      RecordChunk c;
      while (reader.ReadChunk(c, chunk)) {
        ParseChunk(c, reader.dialect(), batch);
        EXPECT_LE(batch.size(), chunk);
        take();
      }
    }
  } catch (const TableError& e) {
    // When ParseChunk throws, the good records before the fault are still in the batch; without
    // this call a large chunk would lose them and differ from reading one at a time.
    take();
    return out + std::to_string(e.line()) + ": " + e.what();
  }
  // The next line is part of the result, so the two ways must also agree on line() at the end.
  return out + "(next line " + std::to_string(reader.line()) + ")";
}

// Chunks hold whole records whatever their quoting and line ends: split on
// any thread they read to the same records, lines and faults as one record
// at a time.
TEST(TableReader, ChunksReadAsRecordByRecord) {
  // The checks at the end pick cases 3 and 7 by index, so new cases belong after the last one.
  const std::string cases[] = {
      "a,b\n1,2\n3,4\n5,6\n7,8\n",
      "a,b\r\n1,2\r\n\r\n3,4\r\n5,6",
      "a,b\r1,2\r\r3,4\r",
      "a,b\n\"x,\ny\",2\n\"q\"\"uote\",\"\"\n3,\"a\r\nb\rc\"\n4,5\n",
      "a;b\n1,5;\"2;\"\n\n\n3;4\n",
      "a\tb\n1\t2\n\t\n3\t\"4\"\n",
      "a b\n  1   2\n   \n3 \"4 5\"  \n6\t7\n",
      "a,b\n1,2\n3,\"4\n5,6\n",
      "a,b\n1,2\n3,\"4\"x,5\n6,7\n",
      "a,b\n1,2\n3,4,5\n\"6\n",
      "a,b\n1,2\n3,\"4\"",
      "a,b\n1,2\n3,\"4\"\"",
      "a,b\n\n\n",
      "a,b",
      "a,b,c\n1,,\n,2,\r\n  \n3,4,",
      "a\tb\n1\t\t\n\r\n\t2\r3\t4\n",
  };
  for (const std::string& text : cases) {
    const std::string one_by_one = Records(text, 0, false);
    // Small sizes put chunk borders between records and leave a fault alone or in company; 1000
    // exceeds every case, so all the records fit in one chunk.
    for (std::size_t chunk : {1, 2, 3, 1000}) {
      for (bool trickle : {false, true}) {
        EXPECT_EQ(Records(text, chunk, trickle), one_by_one) << text << " in chunks of " << chunk;
      }
    }
  }
  // The comparison sees what the records are.
  EXPECT_EQ(Records(cases[3], 0, false),
            "2:[x,\ny][2]\n4:[q\"uote][]\n5:[3][a\r\nb\rc]\n8:[4][5]\n(next line 9)");
  EXPECT_EQ(Records(cases[7], 0, false), "2:[1][2]\n3: a quoted cell is not closed");
}

TEST(ParseDelimiter, NamesAndCharacters) {
  EXPECT_EQ(*ParseDelimiter("comma"), Delimiter::kComma);
  EXPECT_EQ(*ParseDelimiter(";"), Delimiter::kSemicolon);
  EXPECT_EQ(*ParseDelimiter("TAB"), Delimiter::kTab);
  EXPECT_EQ(*ParseDelimiter("blanks"), Delimiter::kBlanks);
  // An unknown name comes back as an error value rather than an exception, with the name quoted in
  // the message.
  EXPECT_EQ(ParseDelimiter("pipe").error().message, "\"pipe\" is not comma, semicolon, tab or blanks");
}

}  // namespace
}  // namespace qxem::survey
