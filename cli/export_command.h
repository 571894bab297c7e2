// `qxem export`: the stations of a survey or inversion-result file for GIS
// and 3-D viewers: a GeoPackage point layer with every column (.gpkg), or
// the layered models as VTK layer cells under the stations (.vtu).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "cli/errors.h"
#include "cli/output_file.h"

namespace qxem::cli {

struct ExportOptions {
  std::string input = "-";
  std::string output;
  OutputOptions output_options;
  std::string crs;                   // .gpkg: EPSG:NNNN or none; empty: the file's
  std::string layer = "stations";    // .gpkg: the layer's name
  std::string bottom = "doi";        // .vtu: doi, or a depth in m
  std::optional<double> width_m;     // .vtu: the columns' width; default: the median station spacing
};

int RunExport(const ExportOptions& options);

void AddExportCommand(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
