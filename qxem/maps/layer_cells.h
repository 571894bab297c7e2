// The layered models of a survey as a 3-D VTK unstructured grid: under each
// station a column of hexahedral cells, one a layer, from the surface down
// to a bottom (the depth of investigation, or a depth the user chooses),
// each cell holding its layer's conductivity.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace qxem::maps {

struct StationModel {
  double x_m = 0.0;
  double y_m = 0.0;
  double surface_m = 0.0;  // elevation of the ground; the cells' z is surface - depth
  std::vector<double> conductivity;  // mS/m, one a layer
  std::vector<double> bottoms_m;     // depths of the layer bottoms, one fewer
  double bottom_m = 0.0;             // the column ends here; the half-space is cut or extended to it
  std::size_t station = 0;           // the station's index in its file, kept as cell data
};

// Writes the columns (square, width_m across, centred on the stations) as
// a VTK XML unstructured grid (.vtu) with cell data "conductivity" (mS/m),
// "layer" (1-based) and "station". Layers that start
// at or below a column's bottom have no cell. Returns the number of cells.
// Throws std::invalid_argument on a width or bottom that is not positive,
// or a model whose bottoms do not increase; std::runtime_error when VTK
// cannot write the file.
std::size_t WriteLayerCells(std::span<const StationModel> models, double width_m, const std::string& path);
// The same file's bytes into `text`, built in memory.
std::size_t LayerCellsText(std::span<const StationModel> models, double width_m, std::string& text);

}  // namespace qxem::maps
