// Records packed into one buffer, so that a chunk of rows costs no
// allocation per row once the buffers have grown. Cells stay text, so that
// columns a command does not read pass through as they were written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qxem::survey {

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
  void EndRecord() {}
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

}  // namespace qxem::survey
