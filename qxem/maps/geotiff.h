// Grids as GeoTIFF rasters: one band of doubles, north up, NaN declared as
// the band's nodata, the CRS as an EPSG code when there is one.
#pragma once

#include <string>

#include "qxem/maps/grid.h"

namespace qxem::maps {

struct Raster {
  Grid grid;
  int epsg = 0;             // 0: no CRS (a local grid in metres)
  std::string description;  // what the band holds, e.g. "cond@1.5"
  std::string unit;         // e.g. "mS/m"; empty when the value has none
};

// Writes the raster to path (replaced when it exists). Throws
// std::invalid_argument when epsg is not a projected CRS in metres,
// std::runtime_error when GDAL cannot write.
void WriteGeoTiff(const Raster& raster, const std::string& path);

// A raster of one band, north up with square cells, as WriteGeoTiff writes
// them; its nodata read as NaN. Throws std::runtime_error otherwise.
Raster ReadGeoTiff(const std::string& path);

}  // namespace qxem::maps
