/*
 * Gives each object a folder of its own in GDAL's memory file system and removes it, with whatever
 * a driver left beside the file, on destruction.
 */
#include "qxem/maps/memory_file.h"

#include <cpl_vsi.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "qxem/maps/gdal_session.h"

namespace qxem::maps {

namespace {
// Atomic, so that objects made at once on different threads get different folders.
std::atomic<unsigned long> g_next{0};
}  // namespace

MemoryFile::MemoryFile(std::string_view name) {
  detail::UseGdal();
  folder_ = "/vsimem/qxem-" + std::to_string(::getpid()) + "-" + std::to_string(g_next++);
  VSIMkdir(folder_.c_str(), 0700);
  path_ = folder_ + "/" + std::string(name);
}

MemoryFile::~MemoryFile() { VSIRmdirRecursive(folder_.c_str()); }

std::string_view MemoryFile::Bytes() const {
  vsi_l_offset size = 0;
  // FALSE leaves the buffer with the file system, so the view must not outlive the file.
  const GByte* data = VSIGetMemFileBuffer(path_.c_str(), &size, FALSE);
  if (data == nullptr) throw std::runtime_error("the library wrote no file");
  return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::string MemoryFile::Unnamed(const std::string& message) const {
  const std::string prefix = path_ + ": ";
  return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

}  // namespace qxem::maps
