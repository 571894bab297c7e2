// `qxem grid`: one value of every station of a survey or inversion-result
// file as a GeoTIFF raster: a column, the conductivity at a depth, an
// interface depth, the depth of investigation or the misfit.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "cli/errors.h"
#include "cli/output_file.h"

namespace qxem::cli {

struct GridCommandOptions {
  std::string input = "-";
  std::string output;
  OutputOptions output_options;
  std::string value;    // COLUMN or cond@DEPTH
  double cell_m = 0.0;
  std::string method = "invdist";
  std::optional<double> max_distance_m;  // default: 3 cells
  std::string crs;      // EPSG:NNNN or none; empty: the file's
  bool within_doi = false;
};

int RunGrid(const GridCommandOptions& options);

void AddGridCommand(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
