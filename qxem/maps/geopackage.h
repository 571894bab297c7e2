// The stations of a survey as a GeoPackage point layer, every column a
// field, which GIS programs open as they are.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace qxem::maps {

// One column of the stations: numbers (NaN: no value) or text (empty: no
// value), one entry a station.
struct Field {
  std::string name;
  bool numeric = false;
  std::vector<double> numbers;
  std::vector<std::string> text;
};

// Writes the layer `layer` of points (x_m, y_m) with the fields to a new
// GeoPackage at path, which must not exist yet. epsg 0: no CRS. Throws
// std::invalid_argument on fields of the wrong length, two fields of one
// name (GeoPackage names ignore case) a CRS that is not projected in
// metres, or a path that exists; std::runtime_error when GDAL cannot write.
void WriteGeoPackage(std::span<const double> x_m, std::span<const double> y_m, std::span<const Field> fields,
                     int epsg, const std::string& layer, const std::string& path);

}  // namespace qxem::maps
