/*
 * Hands out a source's bytes through one buffer, whose unread part runs from pos_ to len_. Refill
 * runs once that part is empty, PeekAhead lengthens it, and ReadBytes uses it up before turning to
 * the source, so bytes keep their order however the calls are mixed.
 */
#include "qxem/survey/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace qxem::survey {

std::size_t StringSource::Read(char* data, std::size_t size) {
  const std::size_t n = std::min(size, text_.size() - pos_);
  std::memcpy(data, text_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool ByteReader::Refill() {
  pos_ = 0;
  len_ = source_.Read(buffer_.data(), buffer_.size());
  return len_ != 0;
}

// The view points into the buffer, so it holds only until the next call that refills, shifts or
// grows it.
std::string_view ByteReader::PeekAhead(std::size_t n) {
  if (len_ - pos_ < n) {
    // Move what is left to the front and read on behind it.
    std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    if (buffer_.size() < n) buffer_.resize(n);
    // A source may give less than asked before its end; only 0 stops the loop.
    while (len_ < n) {
      const std::size_t got = source_.Read(buffer_.data() + len_, buffer_.size() - len_);
      if (got == 0) break;
      len_ += got;
    }
  }
  return std::string_view(buffer_.data() + pos_, std::min(n, len_ - pos_));
}

std::size_t ByteReader::ReadBytes(std::string& out, std::size_t size) {
  if (pos_ == len_) {
    // Straight from the source into out, past the buffer.
    const std::size_t old = out.size();
    out.resize(old + size);
    const std::size_t got = source_.Read(out.data() + old, size);
    out.resize(old + got);
    return got;
  }
  const std::size_t n = std::min(size, len_ - pos_);
  out.append(buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace qxem::survey
