// The coordinate reference systems of maps: EPSG codes of projected
// systems in metres, the only kind a grid with a cell in metres fits.
#pragma once

#include <optional>
#include <string>

namespace qxem::maps {

// Why EPSG:code cannot be a map's CRS (unknown to PROJ's database, not
// projected, or not in metres), or nullopt when it can.
std::optional<std::string> ProjectedCrsFault(int epsg);

// The CRS's name as PROJ's database gives it, e.g. "WGS 84 / UTM zone 32N".
std::string CrsName(int epsg);

}  // namespace qxem::maps
