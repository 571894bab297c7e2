// Bytes from wherever a table comes from (a file, a pipe, a Python bytes
// object), block-buffered for the readers of this room.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qxem::survey {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to size bytes; 0 at the end. A failed read throws the source's own
  // error, which passes through the readers untouched.
  virtual std::size_t Read(char* data, std::size_t size) = 0;
};

// Text held in memory (it must outlive the source).
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  std::size_t Read(char* data, std::size_t size) override;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

class ByteReader {
 public:
  explicit ByteReader(ByteSource& source) : source_(source), buffer_(1 << 16) {}
  // The next byte, or -1 at the end.
  int Next() {
    if (pos_ == len_ && !Refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }
  int Peek() {
    if (pos_ == len_ && !Refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  // The next n bytes (fewer at the end) without taking them.
  std::string_view PeekAhead(std::size_t n);
  // Takes up to size bytes at once, appended to out; 0 at the end.
  std::size_t ReadBytes(std::string& out, std::size_t size);

 private:
  bool Refill();
  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace qxem::survey
