/*
 * Turns each station's layers into a stack of VTK hexahedra and serializes them as a .vtu, to a
 * file or to a string. Both public functions go through LayerCells, which checks each model as it
 * builds the cells and starts the writer only after the last one, so a refused model leaves no
 * output behind. Depths grow downwards from the surface, while the points' z is an elevation.
 */
#include "qxem/maps/layer_cells.h"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkCellType.h>
#include <vtkDoubleArray.h>
#include <vtkIdTypeArray.h>
#include <vtkIntArray.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkUnstructuredGrid.h>
#include <vtkXMLUnstructuredGridWriter.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qxem::maps {

namespace {

// The columns as an unstructured grid, written to `path` or, when it is
// null, to `text`.
std::size_t LayerCells(std::span<const StationModel> models, double width_m, const std::string* path,
                       std::string* text) {
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(width_m > 0.0) || !std::isfinite(width_m)) throw std::invalid_argument("the column width must be positive");
  vtkNew<vtkPoints> points;
  // VTK's default is float, whose step at a coordinate of 4,000,000 m is 0.25 m, enough to distort
  // narrow columns.
  points->SetDataTypeToDouble();
  vtkNew<vtkUnstructuredGrid> grid;
  vtkNew<vtkDoubleArray> conductivity;
  conductivity->SetName("conductivity");
  vtkNew<vtkIntArray> layer;
  layer->SetName("layer");
  vtkNew<vtkIdTypeArray> station;
  station->SetName("station");

  const double h = 0.5 * width_m;
  // The four corners of a column's square, counter-clockwise seen from above.
  const double corner[4][2] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
  for (const StationModel& m : models) {
    // The last layer is a half-space without a bottom of its own, hence one bottom fewer than
    // layers.
    if (m.conductivity.empty() || m.bottoms_m.size() + 1 != m.conductivity.size()) {
      throw std::invalid_argument("station " + std::to_string(m.station) + ": a model of " +
                                  std::to_string(m.conductivity.size()) + " layers with " +
                                  std::to_string(m.bottoms_m.size()) + " layer bottoms");
    }
    if (!(m.bottom_m > 0.0) || !std::isfinite(m.bottom_m)) {
      throw std::invalid_argument("station " + std::to_string(m.station) + ": the column's bottom must be positive");
    }
    double top = 0.0;
    for (std::size_t k = 0; k < m.conductivity.size() && top < m.bottom_m; ++k) {
      // With bottoms 1.5 and 4 and the column's bottom at 6, the cells span 0 to 1.5, 1.5 to 4 and
      // 4 to 6. With a first bottom of 9 and the column's at 2.5, the one cell ends at 2.5 and the
      // loop stops.
      const double bottom = k < m.bottoms_m.size() ? std::min(m.bottoms_m[k], m.bottom_m) : m.bottom_m;
      // Also refuses a repeated bottom, which would make a cell of no height, and a NaN, which
      // std::min passes on here.
      if (!(bottom > top)) {
        throw std::invalid_argument("station " + std::to_string(m.station) + ": the layer bottoms do not increase");
      }
      if (!(m.conductivity[k] >= 0.0) || !std::isfinite(m.conductivity[k])) {
        throw std::invalid_argument("station " + std::to_string(m.station) + ": layer " + std::to_string(k + 1) +
                                    ": the conductivity is not a finite value of zero or more");
      }
      vtkIdType ids[8];
      // VTK's hexahedron: the lower face, then the upper face above it.
      for (int level = 0; level < 2; ++level) {
        // A surface at 3 with a layer from 0 to 2.5 deep gives z 0.5 for the lower face and 3 for
        // the upper.
        const double z = m.surface_m - (level == 0 ? bottom : top);
        for (int c = 0; c < 4; ++c) {
          ids[level * 4 + c] = points->InsertNextPoint(m.x_m + corner[c][0], m.y_m + corner[c][1], z);
        }
      }
      // VTK matches cell data to cells by position, so each cell must add exactly one value to
      // each of the three arrays.
      grid->InsertNextCell(VTK_HEXAHEDRON, 8, ids);
      conductivity->InsertNextValue(m.conductivity[k]);
      layer->InsertNextValue(static_cast<int>(k + 1));
      station->InsertNextValue(static_cast<vtkIdType>(m.station));
      top = bottom;
    }
  }
  grid->SetPoints(points);
  grid->GetCellData()->AddArray(conductivity);
  grid->GetCellData()->AddArray(layer);
  grid->GetCellData()->AddArray(station);
  grid->GetCellData()->SetActiveScalars("conductivity");

  vtkNew<vtkXMLUnstructuredGridWriter> writer;
  if (path != nullptr) {
    writer->SetFileName(path->c_str());
  } else {
    writer->WriteToOutputStringOn();
  }
  writer->SetInputData(grid);
  // The arrays follow the XML as raw bytes rather than base64, so the result is binary even when
  // it is returned as a string.
  writer->SetDataModeToAppended();
  writer->EncodeAppendedDataOff();
  writer->SetCompressorTypeToZLib();
  // VTK reports a failed write on its output window, not to the caller;
  // the writer's status and error code say it here.
  writer->GlobalWarningDisplayOff();
  if (writer->Write() != 1 || writer->GetErrorCode() != 0) {
    throw std::runtime_error(path != nullptr ? *path + ": VTK could not write the file" : "VTK could not write the grid");
  }
  if (text != nullptr) *text = writer->GetOutputString();
  return static_cast<std::size_t>(grid->GetNumberOfCells());
}

}  // namespace

std::size_t WriteLayerCells(std::span<const StationModel> models, double width_m, const std::string& path) {
  return LayerCells(models, width_m, &path, nullptr);
}

// `text` is assigned only after a successful write; when this throws, it keeps what it held.
std::size_t LayerCellsText(std::span<const StationModel> models, double width_m, std::string& text) {
  return LayerCells(models, width_m, nullptr, &text);
}

}  // namespace qxem::maps
