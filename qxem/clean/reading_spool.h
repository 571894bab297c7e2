// Blocks of stations as the steps that read no more than readings see
// them (each station's file line, base flag, time and readings) with their
// geographic positions, written once and read back block by block, in
// order, as often as wanted: kept in a temporary file, so that memory stays
// bounded whatever the survey's length, and read back far faster than the
// survey's text is parsed again.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "qxem/clean/stations.h"

namespace qxem::clean {

class ReadingSpool {
 public:
  ReadingSpool() = default;
  ~ReadingSpool();
  ReadingSpool(const ReadingSpool&) = delete;
  ReadingSpool& operator=(const ReadingSpool&) = delete;

  // A block of the first n stations of s: their file lines, base flags,
  // times and readings, and the positions lat[i], lon[i] (NaN: none).
  void Write(const Stations& s, const std::vector<double>& lat, const std::vector<double>& lon, std::size_t n);
  std::size_t blocks() const { return blocks_; }

  // Back to the first block.
  void Rewind();
  // The next block into s (shaped to no text cells and the block's
  // channels), lat and lon; false after the last.
  bool Read(Stations& s, std::vector<double>& lat, std::vector<double>& lon);

  // Write and Read in two halves, so that a block is made into bytes and
  // back on any thread while the spool is written and read in order.
  // only: the stations packed are those of the first n whose flag is set
  // (null: all of them).
  static void Pack(const Stations& s, const std::vector<double>& lat, const std::vector<double>& lon, std::size_t n,
                   std::string& bytes, const std::vector<unsigned char>* only = nullptr);
  void Append(const std::string& bytes);
  bool ReadBytes(std::string& bytes);
  static void Unpack(const std::string& bytes, Stations& s, std::vector<double>& lat, std::vector<double>& lon);

 private:
  void Get(void* data, std::size_t bytes);
  std::FILE* file_ = nullptr;
  std::size_t blocks_ = 0;
  std::size_t read_ = 0;  // blocks read since Rewind
  bool writing_ = true;
};

}  // namespace qxem::clean
