// The survey tables' readers (qxem/survey/table_reader.h) as the commands
// stream them: a fault in the file becomes the command's "file:line:
// reason" error.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cli/input_file.h"
#include "qxem/survey/byte_reader.h"
#include "qxem/survey/record_batch.h"
#include "qxem/survey/table_reader.h"

namespace qxem::cli {

using survey::RecordBatch;

class CsvReader {
 public:
  CsvReader(survey::ByteReader& in, std::string name, survey::Delimiter delimiter = survey::Delimiter::kDetect,
            std::string delimiter_option = "--delimiter")
      : reader_(in, delimiter, std::move(delimiter_option)), name_(std::move(name)) {}

  // The header; false when the file holds no header at all. Throws
  // InputError (file:line).
  bool ReadHeader(survey::TableHeader& header);
  // Appends the next record to batch; false at the end. Throws InputError.
  bool ReadRecord(RecordBatch& batch);
  // Instead of ReadRecord: the text of up to max_records records, to be
  // split into cells by ParseChunk on any thread. Throws InputError.
  bool ReadChunk(survey::RecordChunk& chunk, std::size_t max_records);
  void ParseChunk(const survey::RecordChunk& chunk, RecordBatch& batch) const;
  std::size_t line() const { return reader_.line(); }
  const survey::Dialect& dialect() const { return reader_.dialect(); }
  const std::string& name() const { return name_; }

 private:
  survey::TableReader reader_;
  std::string name_;
};

// JSON Lines: each non-blank line a record of one cell.
class LineReader {
 public:
  explicit LineReader(survey::ByteReader& in) : reader_(in) {}
  bool ReadLine(RecordBatch& batch) { return reader_.ReadLine(batch); }
  std::size_t line() const { return reader_.line(); }

 private:
  survey::JsonLineReader reader_;
};

// One batch of the commands' streaming: first the record read ahead into
// `pending` (a JSON line read to learn the columns), then records of the
// CSV or the JSON Lines reader, whichever is there, until the batch holds
// max_rows records or max_bytes of text. False once the input has ended.
bool ReadBatch(RecordBatch& batch, RecordBatch& pending, CsvReader* csv, LineReader* lines,
               std::size_t max_rows, std::size_t max_bytes);

}  // namespace qxem::cli
