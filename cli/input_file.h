// A file or standard input read in blocks, with how far reading has got:
// progress reports need the bytes read against the size of a regular file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qxem/survey/byte_reader.h"

namespace qxem::cli {

class InputFile final : public survey::ByteSource {
 public:
  // path "-" (or empty) is standard input, named "<stdin>" in messages;
  // name, when given, names the file in messages instead of its path.
  // Throws IoError when the file cannot be opened.
  explicit InputFile(const std::string& path, const std::string& name = {});
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Up to size bytes; 0 at the end. Throws IoError on a failed read.
  std::size_t Read(char* data, std::size_t size) override;

  const std::string& name() const { return name_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  // The size of a regular file; nullopt for a pipe or terminal.
  std::optional<std::uint64_t> size() const { return size_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
  std::uint64_t bytes_read_ = 0;
  std::optional<std::uint64_t> size_;
};

}  // namespace qxem::cli
