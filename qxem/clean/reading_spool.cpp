#include "qxem/clean/reading_spool.h"

#include <stdexcept>

namespace qxem::clean {

ReadingSpool::~ReadingSpool() {
  if (file_) std::fclose(file_);
}

void ReadingSpool::Put(const void* data, std::size_t bytes) {
  if (bytes == 0) return;
  if (std::fwrite(data, 1, bytes, file_) != bytes) {
    throw std::runtime_error("a temporary file for the survey's readings: write failed");
  }
}

void ReadingSpool::Get(void* data, std::size_t bytes) {
  if (bytes == 0) return;
  if (std::fread(data, 1, bytes, file_) != bytes) {
    throw std::runtime_error("a temporary file for the survey's readings: read failed");
  }
}

void ReadingSpool::Write(const Stations& s, const std::vector<double>& lat, const std::vector<double>& lon,
                         std::size_t n) {
  if (!file_) {
    file_ = std::tmpfile();
    if (!file_) throw std::runtime_error("a temporary file for the survey's readings: cannot be made");
  }
  if (!writing_) {
    std::fseek(file_, 0, SEEK_END);
    writing_ = true;
  }
  const std::size_t shape[2] = {n, s.channels};
  Put(shape, sizeof shape);
  Put(s.file_line.data(), n * sizeof(std::size_t));
  Put(s.base.data(), n);
  Put(s.time.data(), n * sizeof(double));
  Put(s.value.data(), n * s.channels * sizeof(double));
  Put(lat.data(), n * sizeof(double));
  Put(lon.data(), n * sizeof(double));
  ++blocks_;
}

void ReadingSpool::Rewind() {
  read_ = 0;
  if (!file_) return;
  std::fflush(file_);
  std::rewind(file_);
  writing_ = false;
}

bool ReadingSpool::Read(Stations& s, std::vector<double>& lat, std::vector<double>& lon) {
  if (read_ == blocks_) return false;
  std::size_t shape[2];
  Get(shape, sizeof shape);
  const std::size_t n = shape[0];
  s.Shape(0, shape[1]);
  s.file_line.resize(n);
  s.base.resize(n);
  s.time.resize(n);
  s.value.resize(n * s.channels);
  lat.resize(n);
  lon.resize(n);
  Get(s.file_line.data(), n * sizeof(std::size_t));
  Get(s.base.data(), n);
  Get(s.time.data(), n * sizeof(double));
  Get(s.value.data(), n * s.channels * sizeof(double));
  Get(lat.data(), n * sizeof(double));
  Get(lon.data(), n * sizeof(double));
  // What the spool leaves out: nothing changed yet, no position, line or distance.
  s.changed.assign(n * s.channels, 0);
  for (auto* v : {&s.x, &s.y, &s.altitude, &s.distance}) v->assign(n, kNaN);
  s.line.resize(n);
  ++read_;
  return true;
}

}  // namespace qxem::clean
