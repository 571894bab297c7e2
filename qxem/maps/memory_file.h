// A file in GDAL's in-memory file system (/vsimem/), for a writer that
// takes a name (GeoTIFF, GeoPackage with its SQLite journal): the caller
// takes the finished bytes and writes them where they belong, so that no
// half-made file is ever on disk. The file and its folder go with the
// object.
#pragma once

#include <string>
#include <string_view>

namespace qxem::maps {

class MemoryFile {
 public:
  // `name` is the file's name inside a folder of its own (for messages and
  // the drivers that look at the extension).
  explicit MemoryFile(std::string_view name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Where the writer is to write.
  const std::string& path() const { return path_; }
  // The written bytes, valid until the object goes; throws
  // std::runtime_error when nothing was written there.
  std::string_view Bytes() const;
  // A writer's message without the leading "PATH: " of this file.
  std::string Unnamed(const std::string& message) const;

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace qxem::maps
