// Tables as surveyors' software writes them: delimited text with a header
// line, or JSON Lines, read one record at a time with the line it starts on.
//
// Delimited text: comma, semicolon, tab or runs of blanks between cells,
// told from the header line unless the caller names the delimiter; quoted
// cells (RFC 4180: "" inside is a quote); LF, CR LF or a lone CR ends a
// line, inside a quoted cell as well, so that every line number counts the
// line ends a text editor shows. A UTF-8 byte-order mark (exactly EF BB BF)
// before the first line is dropped, and lines starting with '#' before the
// header are comments; "# crs=EPSG:NNNN" names the coordinates' reference
// system. Blank lines are skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qxem/expected.h"
#include "qxem/survey/byte_reader.h"
#include "qxem/survey/record_batch.h"

namespace qxem::survey {

enum class Delimiter { kDetect, kComma, kSemicolon, kTab, kBlanks };

// "comma" or ",", "semicolon" or ";", "tab", "blanks" (or "space").
Expected<Delimiter> ParseDelimiter(std::string_view name);
std::string_view DelimiterName(Delimiter delimiter);

struct Dialect {
  Delimiter delimiter = Delimiter::kComma;
  // Semicolon files: a cell's one comma is its decimal point ("12,5").
  bool decimal_comma = false;
};

// A fault in the file at a line; the reason without file or line.
class TableError : public std::runtime_error {
 public:
  TableError(std::size_t line, const std::string& reason)
      : std::runtime_error(reason), line_(line) {}
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

struct TableHeader {
  std::vector<std::string> names;
  std::size_t line = 1;               // where the header line starts
  std::vector<std::string> comments;  // the text after each '#' before it
  std::optional<std::string> crs;     // "EPSG:NNNN"
  Dialect dialect;
};

// Records in bulk, for a reader that splits them on several threads: the
// text of whole records after the header, cut in order (cheap), and read
// into cells by ParseChunk on any thread, exactly as ReadRecord reads them.
struct RecordChunk {
  std::string text;
  std::size_t first_line = 1;  // the line text starts on
};

class TableReader {
 public:
  // delimiter_option: how the face names the choice of delimiter, in the
  // fault of a header whose delimiter is not clear ("delimiter=" in Python).
  explicit TableReader(ByteReader& in, Delimiter delimiter = Delimiter::kDetect,
                       std::string delimiter_option = "--delimiter")
      : in_(in), choice_(delimiter), delimiter_option_(std::move(delimiter_option)) {}

  // The header; false when the file holds no header at all. Throws
  // TableError on an ambiguous dialect, broken quoting or a bad crs line.
  bool ReadHeader(TableHeader& header);
  // Appends the next record to batch; false at the end. Throws TableError
  // on broken quoting.
  bool ReadRecord(RecordBatch& batch);
  // After the header, instead of ReadRecord: the text of the next records,
  // at most max_records of them, into chunk; false at the end. A fault in
  // the text is left for ParseChunk to find, in the chunk that holds it.
  bool ReadChunk(RecordChunk& chunk, std::size_t max_records);
  // The line the next record would start on.
  std::size_t line() const { return line_; }
  const Dialect& dialect() const { return dialect_; }

 private:
  ByteReader& in_;
  Delimiter choice_;
  std::string delimiter_option_;
  Dialect dialect_;
  std::size_t line_ = 1;
  std::string pending_;  // read ahead by ReadChunk
  bool ended_ = false;   // the input has no more than pending_
  bool faulty_ = false;  // a chunk with a fault was handed out
};

// The records of a chunk appended to batch; throws TableError as
// ReadRecord does, those before the fault left in batch.
void ParseChunk(const RecordChunk& chunk, const Dialect& dialect, RecordBatch& batch);

// JSON Lines: each non-blank line a record of one cell, its text without
// the line end (LF; a CR before it is dropped). A byte-order mark is
// dropped as above.
class JsonLineReader {
 public:
  explicit JsonLineReader(ByteReader& in) : in_(in) {}
  bool ReadLine(RecordBatch& batch);
  std::size_t line() const { return line_; }

 private:
  ByteReader& in_;
  std::size_t line_ = 1;
  bool started_ = false;
  std::string text_;
};

// Whether the input is JSON Lines by its first byte other than a
// byte-order mark and blanks: '{'.
bool StartsAsJsonLines(ByteReader& in);

// The dialect of a header line (its text without the line end); a reason
// naming the candidates when more than one delimiter stands between names,
// and the option that chooses one.
Expected<Dialect> DetectDialect(std::string_view header_line, std::string_view delimiter_option = "--delimiter");

}  // namespace qxem::survey
