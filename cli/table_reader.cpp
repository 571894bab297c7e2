#include "cli/table_reader.h"

#include "cli/errors.h"

namespace qxem::cli {

void RecordBatch::Clear() {
  text_.clear();
  cell_end_.clear();
  records_.clear();
}

std::string_view RecordBatch::cell(std::size_t record, std::size_t index) const {
  const std::size_t k = records_[record].first_cell + index;
  const std::size_t begin = k == 0 ? 0 : cell_end_[k - 1];
  return std::string_view(text_).substr(begin, cell_end_[k] - begin);
}

void RecordBatch::BeginRecord(std::size_t line) {
  records_.push_back(Record{line, cell_end_.size(), 0});
}

void RecordBatch::EndCell() {
  cell_end_.push_back(text_.size());
  ++records_.back().cells;
}

void RecordBatch::EndRecord() {}

void RecordBatch::DropLastRecord() {
  cell_end_.resize(records_.back().first_cell);
  text_.resize(cell_end_.empty() ? 0 : cell_end_.back());
  records_.pop_back();
}

bool ByteReader::Refill() {
  pos_ = 0;
  len_ = file_.Read(buffer_.data(), buffer_.size());
  return len_ != 0;
}

namespace {

// A UTF-8 byte order mark, as spreadsheets write, is not part of the first name.
template <typename Reader>
void SkipByteOrderMark(Reader& in) {
  static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
  if (in.Peek() != kBom[0]) return;
  in.Next();
  for (int i = 1; i < 3; ++i) {
    if (in.Peek() != kBom[i]) {
      throw InputError(Located(in.file().name(), 1, "not UTF-8 text"));
    }
    in.Next();
  }
}

}  // namespace

bool CsvReader::ReadHeader(std::vector<std::string>& names) {
  RecordBatch batch;
  if (!ReadRecord(batch)) return false;
  names.clear();
  for (std::size_t i = 0; i < batch.cells(0); ++i) names.emplace_back(batch.cell(0, i));
  return true;
}

bool CsvReader::ReadRecord(RecordBatch& batch) {
  if (!started_) {
    SkipByteOrderMark(in_);
    started_ = true;
  }
  for (;;) {
    const std::size_t start = line_;
    int c = in_.Next();
    if (c == -1) return false;
    if (c == '\n' || c == '\r') {
      if (c == '\r' && in_.Peek() == '\n') in_.Next();
      ++line_;
      continue;
    }
    batch.BeginRecord(start);
    bool at_cell_start = true;
    for (;;) {
      if (c == -1) {
        batch.EndCell();
        return true;
      }
      if (at_cell_start && c == '"') {
        for (;;) {
          c = in_.Next();
          if (c == -1) {
            batch.DropLastRecord();
            throw InputError(Located(name(), start, "a quoted cell is not closed"));
          }
          if (c == '"') {
            if (in_.Peek() != '"') break;
            in_.Next();
          } else if (c == '\n') {
            ++line_;
          }
          batch.Append(static_cast<char>(c));
        }
        c = in_.Next();
        if (c != ',' && c != '\n' && c != '\r' && c != -1) {
          batch.DropLastRecord();
          throw InputError(Located(name(), line_, "text after the closing quote of a cell"));
        }
        continue;
      }
      at_cell_start = false;
      if (c == ',') {
        batch.EndCell();
        at_cell_start = true;
      } else if (c == '\n' || c == '\r') {
        if (c == '\r' && in_.Peek() == '\n') in_.Next();
        ++line_;
        batch.EndCell();
        return true;
      } else {
        batch.Append(static_cast<char>(c));
      }
      c = in_.Next();
    }
  }
}

bool LineReader::ReadLine(RecordBatch& batch) {
  if (!started_) {
    SkipByteOrderMark(in_);
    started_ = true;
  }
  for (;;) {
    int c = in_.Next();
    if (c == -1) return false;
    const std::size_t start = line_;
    text_.clear();
    bool blank = true;
    while (c != -1 && c != '\n') {
      if (c != ' ' && c != '\t' && c != '\r') blank = false;
      text_.push_back(static_cast<char>(c));
      c = in_.Next();
    }
    if (c == '\n') ++line_;
    if (blank) continue;
    if (text_.back() == '\r') text_.pop_back();
    batch.BeginRecord(start);
    batch.Append(text_);
    batch.EndCell();
    return true;
  }
}

bool ReadBatch(RecordBatch& batch, RecordBatch& pending, CsvReader* csv, LineReader* lines,
               std::size_t max_rows, std::size_t max_bytes) {
  if (!pending.empty()) {
    batch.BeginRecord(pending.line(0));
    batch.Append(pending.cell(0, 0));
    batch.EndCell();
    batch.EndRecord();
    pending.Clear();
  }
  while (batch.size() < max_rows && batch.text_bytes() < max_bytes) {
    if (!(csv != nullptr ? csv->ReadRecord(batch) : lines->ReadLine(batch))) return false;
  }
  return true;
}

}  // namespace qxem::cli
