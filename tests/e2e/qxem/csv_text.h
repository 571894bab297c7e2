// The commands' CSV outputs as the end-to-end tests read them back: lines,
// cells and named columns of a file without quoted cells.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace qxem::e2e {

// The parts of s between every sep, empty ones kept: "a,,b," is a, "", b, "".
inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// The lines of a text, without the empty one after its last line end.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = Split(text, '\n');
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// A CSV file: its header and rows of cells.
struct Csv {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  std::size_t Column(const std::string& name) const {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return k;
    }
    ADD_FAILURE() << "no column " << name;
    return names.size();
  }
  // The number in a row's cell; NaN, a failure, where there is none.
  double At(std::size_t row, const std::string& name) const {
    const std::size_t k = Column(name);
    if (row >= rows.size() || k >= rows[row].size()) {
      ADD_FAILURE() << "no cell " << name << " in row " << row;
      return NAN;
    }
    return std::strtod(rows[row][k].c_str(), nullptr);
  }
};

inline Csv ReadCsv(const std::string& text) {
  Csv c;
  const std::vector<std::string> lines = Lines(text);
  if (lines.empty()) return c;
  c.names = Split(lines[0], ',');
  for (std::size_t i = 1; i < lines.size(); ++i) c.rows.push_back(Split(lines[i], ','));
  return c;
}

// A CSV file as rows of named cells; a row's missing cells are not there.
using Row = std::map<std::string, std::string>;
inline std::vector<Row> Table(const std::string& text) {
  const Csv csv = ReadCsv(text);
  std::vector<Row> rows;
  for (const std::vector<std::string>& cells : csv.rows) {
    Row row;
    for (std::size_t k = 0; k < csv.names.size() && k < cells.size(); ++k) row[csv.names[k]] = cells[k];
    rows.push_back(row);
  }
  return rows;
}

// The number in a named cell; NaN, a failure, where there is none.
inline double Number(const Row& row, const std::string& name) {
  const auto it = row.find(name);
  EXPECT_NE(it, row.end()) << name;
  return it == row.end() ? NAN : std::strtod(it->second.c_str(), nullptr);
}

}  // namespace qxem::e2e
