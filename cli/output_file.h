// Where a command's output goes.
//  - Standard output, written as it comes.
//  - A new path or a regular file (through any symbolic links), replaced
//    atomically: the data goes to an unnamed file (O_TMPFILE) in the
//    target's folder, synced and linked into place at the commit, so that
//    after any failure, an interrupt or a kill there is no partial output
//    and the file that was there is untouched. A replaced file's mode (and,
//    for root, its owner and group) carries over. Where the file system has
//    no unnamed files, a hidden named temporary ".NAME.XXXXXX" is used
//    instead; an interrupt removes it, a kill cannot.
//  - A device, FIFO or socket, opened and written in place (as sort -o does).
#pragma once

#include <sys/types.h>

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace qxem::cli {

struct OutputOptions {
  // Remove the hidden temporaries of this output's name that killed runs
  // left beside it (only those no running writer holds).
  bool remove_stale = false;
  // Use an unnamed file where the file system offers one; false forces the
  // named temporary.
  bool unnamed = true;
};

class OutputFile {
 public:
  // path empty or "-" is standard output, named "<stdout>" in messages.
  // Throws IoError when the output cannot be opened: a folder, a dangling
  // link to a place that cannot be made, no permission.
  explicit OutputFile(const std::string& path, const OutputOptions& options = {});
  // Discards the output unless Commit() succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Buffered; throws IoError on a failed write (ENOSPC, EFBIG, ...), and
  // ReaderGone when the reader of a pipe has left.
  void Write(std::string_view data);
  // Hands buffered data to the system now, so that a reader sees rows as
  // they are done.
  void Flush();
  // Flushes; a replaced file is then synced and put in place.
  void Commit();

  const std::string& name() const { return name_; }
  // Written as it comes (standard output, or a device, FIFO or socket):
  // nothing is held back for a commit.
  bool is_stdout() const { return kind_ == Kind::kStdout || kind_ == Kind::kInPlace; }

 private:
  enum class Kind { kStdout, kInPlace, kUnnamed, kNamed };

  void OpenInPlace(const std::string& path, mode_t type);
  void OpenReplacement(const OutputOptions& options);
  void LinkIntoPlace();
  void WriteAll(const char* data, std::size_t size);
  void Abandon();

  Kind kind_ = Kind::kStdout;
  int fd_ = -1;
  std::string name_;    // as given, for messages
  std::string target_;  // the file replaced or made, after symbolic links
  std::string temp_;    // the named temporary
  bool replacing_ = false;
  std::string buffer_;
  bool committed_ = false;
};

// A subcommand's "-o, --output FILE" and "--remove-stale-temporaries".
void AddOutputOptions(CLI::App* sub, std::string& path, OutputOptions& options);

// Makes a failing write to a closed pipe or past the file-size limit come
// back as an error (EPIPE, EFBIG) instead of a signal, and keeps descriptors
// 0 to 2 taken, so that no file opened later becomes standard output or
// standard error by chance; called once at start.
void PrepareStandardStreams();

// Removes what earlier, killed runs left for this target: hidden
// temporaries ".NAME.XXXXXX" beside it that are ours, regular, no running
// writer holds, and untouched for a second. Returns how many.
int RemoveStaleTemporaries(const std::string& target);

}  // namespace qxem::cli
