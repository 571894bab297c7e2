// Tables streamed from a file: CSV with a header row (RFC 4180 quoting,
// LF or CRLF line ends) and JSON Lines, one record at a time with the line
// it starts on. Cells stay text, so that columns a command does not read
// pass through as they were written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input_file.h"

namespace qxem::cli {

// Records packed into one buffer, so that a chunk of rows costs no
// allocation per row once the buffers have grown.
class RecordBatch {
 public:
  void Clear();
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  std::size_t line(std::size_t record) const { return records_[record].line; }
  std::size_t cells(std::size_t record) const { return records_[record].cells; }
  std::string_view cell(std::size_t record, std::size_t index) const;
  std::size_t text_bytes() const { return text_.size(); }

  void BeginRecord(std::size_t line);
  void Append(char c) { text_.push_back(c); }
  void Append(std::string_view s) { text_.append(s); }
  void EndCell();
  void EndRecord();
  // Takes back a record begun but not finished.
  void DropLastRecord();

 private:
  struct Record {
    std::size_t line;
    std::size_t first_cell;
    std::size_t cells;
  };
  std::string text_;
  std::vector<std::size_t> cell_end_;
  std::vector<Record> records_;
};

// A block-buffered byte stream over an InputFile with line counting.
class ByteReader {
 public:
  explicit ByteReader(InputFile& file) : file_(file), buffer_(1 << 16) {}
  // The next byte, or -1 at the end.
  int Next() {
    if (pos_ == len_ && !Refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }
  int Peek() {
    if (pos_ == len_ && !Refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  InputFile& file() { return file_; }

 private:
  bool Refill();
  InputFile& file_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class CsvReader {
 public:
  explicit CsvReader(InputFile& file) : in_(file) {}

  // The header's names; false when the file holds no record at all.
  bool ReadHeader(std::vector<std::string>& names);
  // Appends the next record to batch; false at the end. Blank lines are
  // skipped. Throws InputError (file:line) on broken quoting.
  bool ReadRecord(RecordBatch& batch);
  // The line the next record would start on.
  std::size_t line() const { return line_; }
  const std::string& name() { return in_.file().name(); }

 private:
  ByteReader in_;
  std::size_t line_ = 1;
  bool started_ = false;
};

// JSON Lines: each non-blank line a record of one cell, its text without
// the line end.
class LineReader {
 public:
  explicit LineReader(InputFile& file) : in_(file) {}
  bool ReadLine(RecordBatch& batch);
  std::size_t line() const { return line_; }

 private:
  ByteReader in_;
  std::size_t line_ = 1;
  bool started_ = false;
  std::string text_;
};

// One batch of the commands' streaming: first the record read ahead into
// `pending` (a JSON line read to learn the columns), then records of the
// CSV or the JSON Lines reader, whichever is there, until the batch holds
// max_rows records or max_bytes of text. False once the input has ended.
bool ReadBatch(RecordBatch& batch, RecordBatch& pending, CsvReader* csv, LineReader* lines,
               std::size_t max_rows, std::size_t max_bytes);

}  // namespace qxem::cli
