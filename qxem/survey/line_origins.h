// Where the lines of a table written for the toolkit's own reading came
// from: a merged or placed copy of the user's files, read next by a face
// whose messages must name the user's file and line, not the copy's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qxem::survey {

class LineOrigins {
 public:
  // The copy's line `line` and those after it come from `origin_line` and
  // the lines after it of `file`, until the next Add (lines increasing).
  void Add(std::size_t line, const std::string& file, std::size_t origin_line);
  // "file:line" of a line of the copy; a line before the first Add is the
  // first file's own.
  std::string Where(std::size_t line) const;
  // "file:line: message".
  std::string Located(std::size_t line, const std::string& message) const;
  bool empty() const { return runs_.empty(); }

  // How many lines a cell's text spans beyond its first, as the table
  // reader counts them in a quoted cell (LF, CR LF or a lone CR).
  static std::size_t LineEnds(std::string_view cell);

 private:
  struct Run {
    std::size_t line;
    std::size_t file;
    std::size_t origin_line;
  };
  std::vector<std::string> files_;
  std::vector<Run> runs_;
};

}  // namespace qxem::survey
