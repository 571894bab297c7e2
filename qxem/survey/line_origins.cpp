/*
 * Maps line numbers of a copied table back to the file and line each came from. Add records runs
 * by increasing line, and Where binary-searches them, so that order must hold.
 */
#include "qxem/survey/line_origins.h"

#include <algorithm>

namespace qxem::survey {

void LineOrigins::Add(std::size_t line, const std::string& file, std::size_t origin_line) {
  auto known = std::find(files_.begin(), files_.end(), file);
  const std::size_t index = static_cast<std::size_t>(known - files_.begin());
  if (known == files_.end()) files_.push_back(file);
  // A line that follows on from the last run's is in it: one run per stretch.
  if (!runs_.empty()) {
    const Run& last = runs_.back();
    if (last.file == index && origin_line >= last.origin_line && line - last.line == origin_line - last.origin_line) {
      return;
    }
  }
  runs_.push_back(Run{line, index, origin_line});
}

std::string LineOrigins::Where(std::size_t line) const {
  auto after = std::upper_bound(runs_.begin(), runs_.end(), line, [](std::size_t l, const Run& r) { return l < r.line; });
  if (after == runs_.begin()) return (files_.empty() ? std::string() : files_.front()) + ":" + std::to_string(line);
  // The run before the first one starting past the line holds it.
  const Run& run = *(after - 1);
  return files_[run.file] + ":" + std::to_string(run.origin_line + (line - run.line));
}

std::string LineOrigins::Located(std::size_t line, const std::string& message) const {
  return Where(line) + ": " + message;
}

std::size_t LineOrigins::LineEnds(std::string_view cell) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    // CR LF counts once, at its LF.
    if (cell[i] == '\n' || (cell[i] == '\r' && (i + 1 == cell.size() || cell[i + 1] != '\n'))) ++n;
  }
  return n;
}

}  // namespace qxem::survey
