// Numbers as the shortest text that reads back to the same double.
#pragma once

#include <charconv>
#include <string>

namespace qxem {

inline std::string ShortestText(double x) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

}  // namespace qxem
