// A survey or inversion-result file read whole for the map commands: its
// header, its rows as text, the CRS its comment line records, and where
// its stations are. Maps need every station at once, so nothing streams.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxem/survey/model_columns.h"

namespace qxem::cli {

struct StationFile {
  std::string name;                       // for messages
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> lines;         // the line each row starts on
  std::optional<int> epsg;                // from "# crs=EPSG:NNNN"
  bool decimal_comma = false;             // a semicolon file's "12,5"

  // The header index of a column, or nullopt.
  std::optional<std::size_t> Column(std::string_view name) const;
  // The cell of a row, empty where the row is short.
  std::string_view Cell(std::size_t row, std::size_t column) const;
  // Its number; NaN for an empty or "nan" cell. Throws InputError naming
  // file, line and column for text or an infinite value.
  double Number(std::size_t row, std::size_t column) const;
};

// Reads a delimited-text file ("-": standard input) in any of the survey
// tables' dialects. Throws InputError on a file without a header, a row
// longer than the header, or a bad "# crs=" line; UsageError for JSON
// Lines; IoError when it cannot be read.
StationFile ReadStationFile(const std::string& path);

// "EPSG:32632" -> 32632; nullopt for anything else.
std::optional<int> ParseEpsg(std::string_view text);

// The CRS of a map of the file, by the rule every map command follows:
// the file's own CRS, or --crs where the file records none (the two must
// agree when both are there). --crs none makes a map without a CRS, in
// local metres; neither is an error, since a map without a CRS is placed
// nowhere by a GIS. Returns 0 for no CRS. Throws UsageError.
int ChooseCrs(const StationFile& file, const std::string& crs_option);

// The stations' positions: x, y (or easting, northing; any case) in
// projected metres, every one a finite number. Throws InputError naming
// file, line and column.
struct Positions {
  std::vector<double> x, y;
};
Positions ReadPositions(const StationFile& file);

// The model columns of the file; throws InputError "<file>: <what>: ...".
survey::ModelColumns ReadModelColumns(const StationFile& file, const std::string& what);

// A row's layered model: conductivities in mS/m as the file gives them (or
// from res in ohm-m) and the depths of the layer bottoms in m. False for a
// row without a model (every conductivity cell empty, as an inversion's
// error rows). Throws InputError naming file, line and column.
bool ReadModel(const StationFile& file, const survey::ModelColumns& columns, std::size_t row,
               std::vector<double>& conductivity_mS_per_m, std::vector<double>& bottoms_m);

}  // namespace qxem::cli
