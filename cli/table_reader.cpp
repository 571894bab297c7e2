/*
 * Passes reads on to the survey library's readers and turns each TableError into an InputError
 * that carries the file's name and line. ReadBatch fills one batch from either kind of reader.
 */
#include "cli/table_reader.h"

#include "cli/errors.h"

namespace qxem::cli {

bool CsvReader::ReadHeader(survey::TableHeader& header) {
  try {
    return reader_.ReadHeader(header);
  } catch (const survey::TableError& e) {
    throw InputError(Located(name_, e.line(), e.what()));
  }
}

bool CsvReader::ReadRecord(RecordBatch& batch) {
  try {
    return reader_.ReadRecord(batch);
  } catch (const survey::TableError& e) {
    throw InputError(Located(name_, e.line(), e.what()));
  }
}

bool CsvReader::ReadChunk(survey::RecordChunk& chunk, std::size_t max_records) {
  try {
    return reader_.ReadChunk(chunk, max_records);
  } catch (const survey::TableError& e) {
    throw InputError(Located(name_, e.line(), e.what()));
  }
}

void CsvReader::ParseChunk(const survey::RecordChunk& chunk, RecordBatch& batch) const {
  try {
    survey::ParseChunk(chunk, reader_.dialect(), batch);
  } catch (const survey::TableError& e) {
    throw InputError(Located(name_, e.line(), e.what()));
  }
}

bool ReadBatch(RecordBatch& batch, RecordBatch& pending, CsvReader* csv, LineReader* lines,
               std::size_t max_rows, std::size_t max_bytes) {
  // Only cell 0 of the pending record is copied, which suits a JSON line. Clearing it keeps the
  // next batch from repeating it.
  if (!pending.empty()) {
    batch.BeginRecord(pending.line(0));
    batch.Append(pending.cell(0, 0));
    batch.EndCell();
    batch.EndRecord();
    pending.Clear();
  }
  // The limits are tested between records, so the last one may pass max_bytes. On false the batch
  // may still hold records to process.
  while (batch.size() < max_rows && batch.text_bytes() < max_bytes) {
    if (!(csv != nullptr ? csv->ReadRecord(batch) : lines->ReadLine(batch))) return false;
  }
  return true;
}

}  // namespace qxem::cli
