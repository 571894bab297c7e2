// GDAL as the maps use it: drivers registered once, and its error reports
// kept from standard error and turned into exceptions with their text.
#pragma once

#include <string>

namespace qxem::maps::detail {

// Registers GDAL's drivers the first time it is called; safe from any thread.
void UseGdal();

// An open dataset, closed when it goes.
struct Dataset {
  void* h = nullptr;  // GDALDatasetH
  Dataset() = default;
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
  ~Dataset();
  // Closing writes what is still buffered: false when that failed.
  bool Close();
};

// While alive, GDAL's errors on this thread are collected instead of
// printed, so that a failing call can be reported once, in one line.
class GdalErrors {
 public:
  GdalErrors();
  ~GdalErrors();
  GdalErrors(const GdalErrors&) = delete;
  GdalErrors& operator=(const GdalErrors&) = delete;

  // The last error GDAL reported since construction, or `fallback`.
  std::string Last(const std::string& fallback) const;
  // Throws std::runtime_error "<what>: <GDAL's message or fallback>".
  [[noreturn]] void Throw(const std::string& what, const std::string& fallback) const;

 private:
  std::string last_;
  static void Handler(int error_class, int number, const char* message);
};

}  // namespace qxem::maps::detail
