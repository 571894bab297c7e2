/*
 * Keeps blocks of stations as raw memory images, one after another in a temporary file, and turns
 * them back into Stations. Write is Pack, which lays a block out as bytes, followed by Append;
 * Read is ReadBytes followed by Unpack. Pack and Unpack touch no state of the spool, while Append,
 * Rewind and ReadBytes share one file position, so a Rewind must come between writing and reading.
 * A block starts with its own counts, so blocks of different sizes can follow one another.
 */
#include "qxem/clean/reading_spool.h"

#include <cstring>
#include <stdexcept>

namespace qxem::clean {

namespace {

// A block's bytes: its station count and channels, then its stations'
// file lines, base flags, times, readings and positions, array by array.
struct Shape {
  std::size_t n, channels;
};

// Must agree with what Pack writes and Unpack takes. With 8-byte sizes and doubles, 5 stations of
// 2 channels need 5 * (8 + 1 + 8 * 5) = 245 bytes after the header.
std::size_t BodyBytes(const Shape& h) {
  return h.n * (sizeof(std::size_t) + 1 + sizeof(double) * (3 + h.channels));
}

// An empty vector's data() may be null, so a size of zero is left alone here and in Take.
void Put(std::string& bytes, const void* data, std::size_t size) {
  if (size != 0) bytes.append(static_cast<const char*>(data), size);
}

const char* Take(const char* from, void* data, std::size_t size) {
  if (size != 0) std::memcpy(data, from, size);
  return from + size;
}

}  // namespace

ReadingSpool::~ReadingSpool() {
  if (file_) std::fclose(file_);
}

void ReadingSpool::Get(void* data, std::size_t bytes) {
  if (bytes == 0) return;
  if (std::fread(data, 1, bytes, file_) != bytes) {
    throw std::runtime_error("a temporary file for the survey's readings: read failed");
  }
}

void ReadingSpool::Pack(const Stations& s, const std::vector<double>& lat, const std::vector<double>& lon,
                        std::size_t n, std::string& bytes, const std::vector<unsigned char>* only) {
  if (only) {
    // The stations flagged, one by one.
    std::size_t m = 0;
    // The count goes into the header ahead of the arrays, so the flags are gone through once
    // before anything is packed.
    for (std::size_t i = 0; i < n; ++i) m += (*only)[i] != 0;
    const Shape h{m, s.channels};
    bytes.clear();
    bytes.reserve(sizeof h + BodyBytes(h));
    Put(bytes, &h, sizeof h);
    // Copies the flagged stations' entries of one array; width is the entries a station has in it,
    // 1 or the channel count.
    auto each = [&](const auto& v, std::size_t width) {
      for (std::size_t i = 0; i < n; ++i) {
        if ((*only)[i]) Put(bytes, v.data() + i * width, width * sizeof(v[0]));
      }
    };
    each(s.file_line, 1);
    each(s.base, 1);
    each(s.time, 1);
    each(s.value, s.channels);
    each(lat, 1);
    each(lon, 1);
    return;
  }
  const Shape h{n, s.channels};
  bytes.clear();
  bytes.reserve(sizeof h + BodyBytes(h));
  Put(bytes, &h, sizeof h);
  Put(bytes, s.file_line.data(), n * sizeof(std::size_t));
  Put(bytes, s.base.data(), n);
  Put(bytes, s.time.data(), n * sizeof(double));
  Put(bytes, s.value.data(), n * s.channels * sizeof(double));
  Put(bytes, lat.data(), n * sizeof(double));
  Put(bytes, lon.data(), n * sizeof(double));
}

void ReadingSpool::Append(const std::string& bytes) {
  if (!file_) {
    file_ = std::tmpfile();
    if (!file_) throw std::runtime_error("a temporary file for the survey's readings: cannot be made");
  }
  if (!writing_) {
    // After a Rewind the position may be anywhere among the blocks; the seek keeps them from being
    // overwritten and is also what C requires between reading and writing one stream.
    std::fseek(file_, 0, SEEK_END);
    writing_ = true;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    throw std::runtime_error("a temporary file for the survey's readings: write failed");
  }
  ++blocks_;
}

void ReadingSpool::Write(const Stations& s, const std::vector<double>& lat, const std::vector<double>& lon,
                         std::size_t n) {
  std::string bytes;
  Pack(s, lat, lon, n, bytes);
  Append(bytes);
}

void ReadingSpool::Rewind() {
  read_ = 0;
  if (!file_) return;
  std::fflush(file_);
  std::rewind(file_);
  writing_ = false;
}

bool ReadingSpool::ReadBytes(std::string& bytes) {
  // The end is told by the count of blocks, not by the end of the file, so a short read is always
  // an error.
  if (read_ == blocks_) return false;
  Shape h;
  Get(&h, sizeof h);
  bytes.resize(sizeof h + BodyBytes(h));
  // The header is put back in front, so that Unpack gets the same bytes Pack made.
  std::memcpy(bytes.data(), &h, sizeof h);
  Get(bytes.data() + sizeof h, bytes.size() - sizeof h);
  ++read_;
  return true;
}

void ReadingSpool::Unpack(const std::string& bytes, Stations& s, std::vector<double>& lat, std::vector<double>& lon) {
  Shape h;
  const char* p = Take(bytes.data(), &h, sizeof h);
  const std::size_t n = h.n;
  // Shape empties s and sets its channels, which the sizes below rely on.
  s.Shape(0, h.channels);
  s.file_line.resize(n);
  s.base.resize(n);
  s.time.resize(n);
  s.value.resize(n * s.channels);
  lat.resize(n);
  lon.resize(n);
  p = Take(p, s.file_line.data(), n * sizeof(std::size_t));
  p = Take(p, s.base.data(), n);
  p = Take(p, s.time.data(), n * sizeof(double));
  p = Take(p, s.value.data(), n * s.channels * sizeof(double));
  p = Take(p, lat.data(), n * sizeof(double));
  Take(p, lon.data(), n * sizeof(double));
  // What the spool leaves out: nothing changed yet, no position, line or distance.
  s.changed.assign(n * s.channels, 0);
  for (auto* v : {&s.x, &s.y, &s.altitude, &s.distance}) v->assign(n, kNaN);
  s.line.resize(n);
}

bool ReadingSpool::Read(Stations& s, std::vector<double>& lat, std::vector<double>& lon) {
  std::string bytes;
  if (!ReadBytes(bytes)) return false;
  Unpack(bytes, s, lat, lon);
  return true;
}

}  // namespace qxem::clean
