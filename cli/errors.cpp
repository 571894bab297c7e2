#include "cli/errors.h"

#include <cstring>

namespace qxem::cli {

void ThrowIoError(const std::string& what, int err) {
  throw IoError(what + ": " + std::strerror(err));
}

std::string Located(const std::string& file, std::size_t line, const std::string& message) {
  return file + ":" + std::to_string(line) + ": " + message;
}

}  // namespace qxem::cli
