/*
 * Packs cells back to back in one text, where each cell begins at the end of the one before, even
 * across records.
 */
#include "qxem/survey/record_batch.h"

namespace qxem::survey {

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

void RecordBatch::DropLastRecord() {
  // Cells go first, because the text is then cut to the last kept end, which also discards an
  // unfinished cell.
  cell_end_.resize(records_.back().first_cell);
  text_.resize(cell_end_.empty() ? 0 : cell_end_.back());
  records_.pop_back();
}

}  // namespace qxem::survey
