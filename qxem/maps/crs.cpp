/*
 * Looks an EPSG code up in PROJ's database through a short-lived OGRSpatialReference, to judge or
 * to name it, while a GdalErrors on the stack keeps a failed lookup from being printed.
 */
#include "qxem/maps/crs.h"

#include <ogr_spatialref.h>

#include "qxem/maps/gdal_session.h"

namespace qxem::maps {

std::optional<std::string> ProjectedCrsFault(int epsg) {
  const std::string name = "EPSG:" + std::to_string(epsg);
  detail::GdalErrors errors;
  OGRSpatialReference srs;
  if (epsg <= 0 || srs.importFromEPSG(epsg) != OGRERR_NONE) return name + " is not a CRS PROJ knows";
  if (!srs.IsProjected()) return name + " (" + srs.GetName() + ") is not a projected CRS";
  // GetLinearUnits gives metres per unit: a system in feet yields about 0.3048 and is refused.
  if (srs.GetLinearUnits() != 1.0) return name + " (" + srs.GetName() + ") is not in metres";
  return std::nullopt;
}

std::string CrsName(int epsg) {
  detail::GdalErrors errors;
  OGRSpatialReference srs;
  if (srs.importFromEPSG(epsg) != OGRERR_NONE || srs.GetName() == nullptr) return "EPSG:" + std::to_string(epsg);
  return srs.GetName();
}

}  // namespace qxem::maps
