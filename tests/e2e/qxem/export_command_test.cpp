// qxem export run as a user runs it: the GeoPackage read back with GDAL's
// own ogrinfo, the VTU with VTK's own reader.
#include <gtest/gtest.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkNew.h>
#include <vtkUnstructuredGrid.h>
#include <vtkXMLUnstructuredGridReader.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/qxem/run_qxem.h"

namespace qxem::e2e {
namespace {

// Runs ogrinfo through a shell and returns everything it prints. The 2>&1 folds its error text
// into the same string, so the reason a file could not be opened is in the returned text too. The
// exit status is not looked at: a failed run shows only as expected text that is missing.
std::string Ogrinfo(const std::string& path) {
  std::string out;
  FILE* p = ::popen((std::string(OGRINFO_PROGRAM) + " -ro -al " + path + " 2>&1").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An inversion result: a 3-layer model, a 2-layer one on higher ground,
// and a station without a model.
const char kResult[] =
    "# crs=EPSG:32633\n"
    "station,x,y,elevation,layer1,layer2,layer3,depth1,depth2,chi2,doi,error\n"
    "A,400000,6000000,100,20,5,80,1.5,4,0.9,6,\n"
    "B,400010,6000000,101.5,7,300,,9,,1.1,2.5,\n"
    "\"C, by the gate\",400020,6000000,102,,,,,,,,no readings\n";

TEST(ExportCommand, GeoPackageHasEveryColumnAndTheCrs) {
  TempDir dir;
  dir.Write("result.csv", kResult);
  const Outcome o = RunQxem({"export", dir.Path("result.csv"), "-o", dir.Path("s.gpkg")});
  ASSERT_EQ(o.status, 0) << o.err;
  // Both streams are joined, so a word on either one fails the test: a successful export is
  // silent.
  EXPECT_EQ(o.out + o.err, "");
  const std::string info = Ogrinfo(dir.Path("s.gpkg"));
  // Each text is searched for in the whole dump, in no order and not tied to a station: layer3 is
  // 80 for A and null for B and C, whose cells are empty. The quoted station name must arrive as
  // one string, its comma included.
  for (const char* expected :
       {"Layer name: stations", "Feature Count: 3", "WGS 84 / UTM zone 33N", "ID[\"EPSG\",32633]",
        "station (String) = C, by the gate", "layer3 (Real) = 80", "layer3 (Real) = (null)", "doi (Real) = 2.5",
        "error (String) = no readings", "elevation (Real) = 101.5", "POINT (400020 6000000)"}) {
    EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
  }
}

TEST(ExportCommand, GeoPackageFollowsTheCrsRule) {
  TempDir dir;
  dir.Write("plain.csv", "x,y,v\n0,0,1\n");
  // With neither a crs line in the file nor --crs the export is refused. The second run adds only
  // --crs and succeeds, which also shows that a GeoPackage needs no layer columns.
  Outcome o = RunQxem({"export", dir.Path("plain.csv"), "-o", dir.Path("s.gpkg")});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("records no CRS"), std::string::npos) << o.err;
  o = RunQxem({"export", dir.Path("plain.csv"), "--crs", "EPSG:25833", "-o", dir.Path("s.gpkg")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(Ogrinfo(dir.Path("s.gpkg")).find("ETRS89 / UTM zone 33N"), std::string::npos);
}

// The vectors run in parallel: entry k of each one belongs to cell k of the grid.
struct Cells {
  vtkIdType count = 0;
  std::vector<double> conductivity, layer, station, z_low, z_high;
};

Cells ReadVtu(const std::string& path) {
  vtkNew<vtkXMLUnstructuredGridReader> reader;
  reader->SetFileName(path.c_str());
  reader->Update();
  vtkUnstructuredGrid* grid = reader->GetOutput();
  Cells c;
  c.count = grid->GetNumberOfCells();
  for (vtkIdType k = 0; k < c.count; ++k) {
    // GetTuple1 returns the value as a double whatever type the array is stored in, so layer and
    // station numbers can be compared like the conductivities.
    c.conductivity.push_back(grid->GetCellData()->GetArray("conductivity")->GetTuple1(k));
    c.layer.push_back(grid->GetCellData()->GetArray("layer")->GetTuple1(k));
    c.station.push_back(grid->GetCellData()->GetArray("station")->GetTuple1(k));
    double b[6];
    // VTK fills the bounds as xmin, xmax, ymin, ymax, zmin, zmax, so entries 4 and 5 are the
    // cell's lower and upper z.
    grid->GetCell(k)->GetBounds(b);
    c.z_low.push_back(b[4]);
    c.z_high.push_back(b[5]);
  }
  return c;
}

// Down to each station's doi: A's three layers (the half-space cut at
// 6 m), B's first layer only (its interface at 9 m lies below its doi of
// 2.5 m); C has no model and no column. To a fixed depth the half-space
// reaches it.
TEST(ExportCommand, VtuColumnsDownToTheDoiOrADepth) {
  TempDir dir;
  dir.Write("result.csv", kResult);
  Outcome o = RunQxem({"export", dir.Path("result.csv"), "-o", dir.Path("m.vtu")});
  ASSERT_EQ(o.status, 0) << o.err;
  Cells c = ReadVtu(dir.Path("m.vtu"));
  ASSERT_EQ(c.count, 4);
  EXPECT_EQ(c.conductivity, (std::vector<double>{20, 5, 80, 7}));
  EXPECT_EQ(c.layer, (std::vector<double>{1, 2, 3, 1}));
  EXPECT_EQ(c.station, (std::vector<double>{0, 0, 0, 1}));
  // Heights are elevation minus depth. A stands at 100 with interfaces at 1.5 and 4 and a doi of
  // 6, giving 98.5, 96 and 94; B stands at 101.5 and is cut at 2.5, giving 99. These values are
  // exact in binary, so plain equality works.
  EXPECT_EQ(c.z_high, (std::vector<double>{100, 98.5, 96, 101.5}));
  EXPECT_EQ(c.z_low, (std::vector<double>{98.5, 96, 94, 99}));

  o = RunQxem({"export", dir.Path("result.csv"), "--bottom", "12", "--width", "2", "-o", dir.Path("m.vtu")});
  ASSERT_EQ(o.status, 0) << o.err;
  c = ReadVtu(dir.Path("m.vtu"));
  ASSERT_EQ(c.count, 5);
  EXPECT_EQ(c.conductivity, (std::vector<double>{20, 5, 80, 7, 300}));
  // The fixed depth replaces the doi for both stations: A ends at 100 - 12 = 88. B now reaches
  // past its interface, so it has a cell down to 101.5 - 9 = 92.5 and a fifth one down to 101.5 -
  // 12 = 89.5.
  EXPECT_EQ(c.z_low, (std::vector<double>{98.5, 96, 88, 92.5, 89.5}));
}

TEST(ExportCommand, MistakesMeetAClearMessageAndLeaveNothing) {
  TempDir dir;
  dir.Write("result.csv", kResult);
  dir.Write("nodoi.csv", "x,y,layer1\n0,0,20\n");
  dir.Write("survey.csv", "# crs=EPSG:32633\nx,y,HCP10f6400h0\n0,0,20\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The two nodoi.csv cases go together: without --bottom the missing doi column is reported, and
  // with it the run gets further and asks for --width, as the file has a single station.
  const Case cases[] = {
      {{"export", dir.Path("result.csv"), "-o", dir.Path("m.shp")}, "must end in .gpkg or .vtu"},
      {{"export", dir.Path("result.csv"), "-o", dir.Path("m.vtu"), "--crs", "EPSG:32633"}, "--crs goes with a .gpkg"},
      {{"export", dir.Path("result.csv"), "-o", dir.Path("m.gpkg"), "--bottom", "3"}, "go with a .vtu"},
      {{"export", dir.Path("result.csv"), "-o", dir.Path("m.vtu"), "--bottom", "deep"}, "--bottom: \"deep\""},
      {{"export", dir.Path("result.csv"), "-o", dir.Path("m.vtu"), "--width", "-1"}, "--width"},
      {{"export", dir.Path("nodoi.csv"), "-o", dir.Path("m.vtu")}, "no doi column"},
      {{"export", dir.Path("nodoi.csv"), "-o", dir.Path("m.vtu"), "--bottom", "5"}, "give --width"},
      {{"export", dir.Path("survey.csv"), "-o", dir.Path("m.vtu"), "--bottom", "5"}, "no layered model"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunQxem(c.args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    // Only the three inputs may be there. The folder is shared by all cases, so a file left by one
    // case would fail the later ones as well.
    EXPECT_EQ(dir.Entries().size(), 3u);
  }
}

}  // namespace
}  // namespace qxem::e2e
