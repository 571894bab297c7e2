// An output that a library writes by name (GDAL, VTK), made atomic: it is
// written into a private folder beside the output and renamed into place
// at the end, so that after a failure or an interrupt (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) there is neither a half-written output nor anything
// left beside it. One at a time.
#pragma once

#include <string>

namespace qxem::cli {

class StagedOutput {
 public:
  // Throws UsageError for standard output ("-" or empty) or a name that
  // exists and is not a regular file (a folder, a device), IoError when the
  // folder cannot be made.
  explicit StagedOutput(const std::string& path);
  // Removes the private folder and what is in it unless Commit() succeeded.
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Where the library is to write.
  const std::string& path() const { return staged_; }
  // Renames the written file over the output. Throws IoError.
  void Commit();

 private:
  std::string target_;
  std::string folder_;
  std::string staged_;
  bool committed_ = false;
};

}  // namespace qxem::cli
