/*
 * Writes survey stations as one point layer of a new GeoPackage through GDAL's C interface. Column
 * lengths, names, the CRS and the path are checked before the file is created, so refused input
 * leaves nothing on disk. Then the layer, its fields and its features follow in that order, the
 * features inside one transaction that must be committed before the dataset is closed. GDAL's
 * failures leave as exceptions carrying its own message.
 */
#include "qxem/maps/geopackage.h"

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

#include "qxem/maps/crs.h"
#include "qxem/maps/gdal_session.h"

namespace qxem::maps {

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of UTF-8 names can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void WriteGeoPackage(std::span<const double> x_m, std::span<const double> y_m, std::span<const Field> fields,
                     int epsg, const std::string& layer, const std::string& path) {
  detail::UseGdal();
  const std::size_t n = x_m.size();
  if (y_m.size() != n) throw std::invalid_argument("x and y differ in length");
  std::set<std::string> names;
  for (const Field& f : fields) {
    // Only the vector that numeric selects is measured; the other is not looked at, here or when
    // writing. The loops below index it up to n without a further check.
    if ((f.numeric ? f.numbers.size() : f.text.size()) != n) {
      throw std::invalid_argument(f.name + ": " + std::to_string(f.numeric ? f.numbers.size() : f.text.size()) +
                                  " values for " + std::to_string(n) + " stations");
    }
    // insert reports false for a name already held: "layer1" and "Layer1" both become "layer1", so
    // the second is refused.
    if (!names.insert(Lower(f.name)).second) {
      throw std::invalid_argument("two columns named \"" + f.name + "\" (a GeoPackage ignores case in names)");
    }
  }
  if (epsg != 0) {
    if (auto fault = ProjectedCrsFault(epsg)) throw std::invalid_argument(*fault);
  }

  // Declared before ds, so that on an exception ds closes first and whatever GDAL reports while
  // closing still reaches this handler.
  detail::GdalErrors errors;
  GDALDriverH driver = GDALGetDriverByName("GPKG");
  if (driver == nullptr) errors.Throw(path, "GDAL has no GeoPackage driver");
  // The driver would add to a GeoPackage that is there.
  if (::access(path.c_str(), F_OK) == 0) throw std::invalid_argument(path + ": the file exists");
  detail::Dataset ds;
  // No width, height, bands or pixel type: the dataset holds vector layers alone.
  ds.h = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  if (ds.h == nullptr) errors.Throw(path, "cannot create the file");
  OGRSpatialReferenceH srs = nullptr;
  if (epsg != 0) {
    srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, epsg);
    // Coordinates in the order x, y whatever the CRS's own axis order.
    OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
  }
  OGRLayerH out = GDALDatasetCreateLayer(ds.h, layer.c_str(), srs, wkbPoint, nullptr);
  // The layer keeps its own hold on the CRS, so ours is released here, ahead of the check that may
  // throw.
  if (srs != nullptr) OSRDestroySpatialReference(srs);
  if (out == nullptr) errors.Throw(path, "cannot create the layer");
  for (const Field& f : fields) {
    OGRFieldDefnH def = OGR_Fld_Create(f.name.c_str(), f.numeric ? OFTReal : OFTString);
    const OGRErr status = OGR_L_CreateField(out, def, TRUE);
    // OGR_L_CreateField copies the definition; freeing it before the status is tested avoids a
    // leak when Throw leaves the loop.
    OGR_Fld_Destroy(def);
    if (status != OGRERR_NONE) errors.Throw(path, "cannot create the field " + f.name);
  }
  // One transaction for the whole layer: a GeoPackage commits each feature
  // on its own otherwise.
  if (GDALDatasetStartTransaction(ds.h, FALSE) != OGRERR_NONE) errors.Throw(path, "cannot start writing");
  OGRFeatureDefnH def = OGR_L_GetLayerDefn(out);
  for (std::size_t i = 0; i < n; ++i) {
    OGRFeatureH feature = OGR_F_Create(def);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      // The fields were created in the order of the span on an empty layer, so position k is also
      // the field's index in the feature.
      const int index = static_cast<int>(k);
      if (f.numeric ? std::isnan(f.numbers[i]) : f.text[i].empty()) {
        OGR_F_SetFieldNull(feature, index);
      } else if (f.numeric) {
        OGR_F_SetFieldDouble(feature, index, f.numbers[i]);
      } else {
        OGR_F_SetFieldString(feature, index, f.text[i].c_str());
      }
    }
    OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint);
    OGR_G_SetPoint_2D(point, 0, x_m[i], y_m[i]);
    // Hands the point over to the feature, which frees it; destroying it here as well would free
    // it twice.
    OGR_F_SetGeometryDirectly(feature, point);
    const OGRErr status = OGR_L_CreateFeature(out, feature);
    OGR_F_Destroy(feature);
    if (status != OGRERR_NONE) errors.Throw(path, "cannot write station " + std::to_string(i));
  }
  if (GDALDatasetCommitTransaction(ds.h) != OGRERR_NONE) errors.Throw(path, "cannot finish writing");
  // Closed by hand because the destructor cannot report that the last buffered writes failed.
  if (!ds.Close()) errors.Throw(path, "cannot finish the file");
}

}  // namespace qxem::maps
