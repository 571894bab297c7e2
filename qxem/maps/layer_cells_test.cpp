#include "qxem/maps/layer_cells.h"

#include <gtest/gtest.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkNew.h>
#include <vtkUnstructuredGrid.h>
#include <vtkXMLUnstructuredGridReader.h>

#include <stdexcept>
#include <vector>

#include "qxem/maps/testing.h"

namespace qxem::maps {
namespace {

using testing::ScratchDir;

// VTK's own reader gives back the cells: a 3-layer model cut at its doi of
// 6 m keeps 3 cells (the half-space from 4 to 6 m), a 2-layer model whose
// interface lies below its bottom keeps 1, and the surface lifts a column.
TEST(LayerCells, VtkReadsBackTheColumns) {
  const std::vector<StationModel> models{
      {.x_m = 10.0, .y_m = 20.0, .surface_m = 0.0, .conductivity = {20, 5, 100}, .bottoms_m = {1.5, 4.0},
       .bottom_m = 6.0, .station = 0},
      {.x_m = 14.0, .y_m = 20.0, .surface_m = 3.0, .conductivity = {7, 300}, .bottoms_m = {9.0},
       .bottom_m = 2.5, .station = 2},
  };
  ScratchDir dir;
  EXPECT_EQ(WriteLayerCells(models, 4.0, dir / "m.vtu"), 4u);

  vtkNew<vtkXMLUnstructuredGridReader> reader;
  reader->SetFileName((dir / "m.vtu").c_str());
  reader->Update();
  vtkUnstructuredGrid* grid = reader->GetOutput();
  ASSERT_EQ(grid->GetNumberOfCells(), 4);
  vtkDataArray* sigma = grid->GetCellData()->GetArray("conductivity");
  vtkDataArray* layer = grid->GetCellData()->GetArray("layer");
  vtkDataArray* station = grid->GetCellData()->GetArray("station");
  ASSERT_NE(sigma, nullptr);
  ASSERT_NE(layer, nullptr);
  ASSERT_NE(station, nullptr);
  const double expected_sigma[] = {20, 5, 100, 7};
  const double expected_layer[] = {1, 2, 3, 1};
  const double expected_station[] = {0, 0, 0, 2};
  // Each cell's extent: x, y and z from the bottom up.
  const double expected_bounds[][6] = {{8, 12, 18, 22, -1.5, 0},
                                       {8, 12, 18, 22, -4, -1.5},
                                       {8, 12, 18, 22, -6, -4},
                                       {12, 16, 18, 22, 0.5, 3}};
  for (vtkIdType c = 0; c < 4; ++c) {
    EXPECT_EQ(grid->GetCellType(c), VTK_HEXAHEDRON);
    EXPECT_EQ(sigma->GetTuple1(c), expected_sigma[c]) << c;
    EXPECT_EQ(layer->GetTuple1(c), expected_layer[c]) << c;
    EXPECT_EQ(station->GetTuple1(c), expected_station[c]) << c;
    double b[6];
    grid->GetCell(c)->GetBounds(b);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(b[k], expected_bounds[c][k]) << c << " " << k;
    // A hexahedron turned inside out has a negative volume in ParaView.
    vtkPoints* corners = grid->GetCell(c)->GetPoints();
    const double lower = corners->GetPoint(0)[2];
    const double upper = corners->GetPoint(4)[2];
    EXPECT_GT(upper, lower) << c;
  }
}

TEST(LayerCells, RefusesModelsThatMakeNoColumn) {
  ScratchDir dir;
  const StationModel good{.x_m = 0, .y_m = 0, .surface_m = 0, .conductivity = {20, 5}, .bottoms_m = {1.5},
                          .bottom_m = 6.0, .station = 0};
  auto bad_bottoms = good;
  bad_bottoms.bottoms_m = {};
  auto no_depth = good;
  no_depth.bottom_m = 0.0;
  auto nan_sigma = good;
  nan_sigma.conductivity[1] = std::nan("");
  auto decreasing = good;
  decreasing.conductivity = {1, 2, 3};
  decreasing.bottoms_m = {2.0, 1.0};
  for (const StationModel& m : {bad_bottoms, no_depth, nan_sigma, decreasing}) {
    EXPECT_THROW(WriteLayerCells(std::vector<StationModel>{m}, 1.0, dir / "m.vtu"), std::invalid_argument);
  }
  EXPECT_THROW(WriteLayerCells(std::vector<StationModel>{good}, 0.0, dir / "m.vtu"), std::invalid_argument);
}

}  // namespace
}  // namespace qxem::maps
