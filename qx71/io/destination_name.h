// Report destination names: which names select a device and which a disk
// file, how a disk file name splits into drive, name and extension, and the
// command-line words that stand in for blank names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::io {

enum class DestinationKind { Disk, Console, Printer, Serial };

struct DestinationName {
  DestinationKind kind;
  std::int32_t drive;     // 0 = current drive, 1 = A, 2 = B ...
  std::string file;       // the file name part, 1..8 characters, letters as typed
  std::string extension;  // 0..3 characters
  // The name of the disk file on the host, in the current directory: the file name part,
  // then "." and the extension when the extension is not empty. A drive letter maps to the
  // current directory. For a name that ParseDestinationName accepted it never contains "/"
  // and is never empty, "." or "..": neither part can hold "/", "." or ":", and the file
  // name part is never empty. Bytes 128..252 pass through as they are.
  std::string HostName() const;
};

// The name the failure report shows: trailing blanks removed, at most 21 characters kept.
std::string ReportedName(std::string_view name);

// Validates and splits a (non-blank) name: 0 and `out`, or 1007, 1005 or 1002 (class
// "File name"). `out` is left alone when the name is refused. A device name keeps its
// parts as typed; its extension is checked like a file's and then ignored.
std::uint16_t ParseDestinationName(std::string_view name, DestinationName& out);

// The command-line words of blank names: a buffer and a read position.
class WordBuffer {
 public:
  bool Empty() const;           // no word pending (nothing left to read)
  void Fill(std::string text);  // becomes the buffer, read from its first character
  void Clear();
  // Step 2 of the blank-name search: skip blanks, take the word up to a blank, comma or end;
  // a comma that ends the word (alone or after blanks) is consumed; a word ending at a blank
  // leaves the rest for later, blanks included. nullopt when no word was found (buffer ran
  // out or a comma came first) -- the buffer is then emptied, and the caller prompts.
  std::optional<std::string> TakeWord();

 private:
  std::string text_;
  std::size_t pos_{0};
};

}  // namespace qx::io
