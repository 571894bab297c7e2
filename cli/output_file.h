// Where a command's output goes: standard output, written as it comes, or
// a file written atomically: a temporary file in the same folder, synced
// and renamed over the name at the end, so that after any failure (or an
// interrupt) there is neither an output file nor a temporary one.
#pragma once

#include <string>
#include <string_view>

namespace qxem::cli {

class OutputFile {
 public:
  // path empty or "-" is standard output, named "<stdout>" in messages.
  // Throws IoError when the temporary file cannot be made.
  explicit OutputFile(const std::string& path);
  // Removes the temporary file unless Commit() succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Buffered; throws IoError on a failed write (ENOSPC, EFBIG, EPIPE, ...).
  void Write(std::string_view data);
  // Hands buffered data to the system now, so that a reader of standard
  // output sees rows as they are done.
  void Flush();
  // Flushes; a file is then synced and renamed into place.
  void Commit();

  const std::string& name() const { return name_; }
  bool is_stdout() const { return temp_.empty(); }

 private:
  void WriteAll(const char* data, std::size_t size);
  void Abandon();

  int fd_ = -1;
  std::string name_;
  std::string path_;
  std::string temp_;
  std::string buffer_;
  bool committed_ = false;
};

// Makes a failing write to a closed pipe or past the file-size limit come
// back as an error (EPIPE, EFBIG) instead of a signal; called once at start.
void IgnoreWriteSignals();

}  // namespace qxem::cli
