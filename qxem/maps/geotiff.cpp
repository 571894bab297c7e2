/*
 * Moves a Raster to and from a single-band GeoTIFF through GDAL. Writing checks the grid and the
 * CRS first, then creates the file, describes it (geotransform, CRS, nodata, names) and copies the
 * values in one call before closing. Reading goes the other way and accepts just the layout a Grid
 * can express, turning a numeric nodata into NaN. Rows run from north to south on both sides, so
 * neither direction reorders values.
 */
#include "qxem/maps/geotiff.h"

#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "qxem/maps/crs.h"
#include "qxem/maps/gdal_session.h"

namespace qxem::maps {

void WriteGeoTiff(const Raster& raster, const std::string& path) {
  detail::UseGdal();
  const Grid& g = raster.grid;
  // The product must match because GDALRasterIO reads rows * columns doubles from the bare
  // pointer, and a shorter vector would be read past its end.
  if (g.values.size() != g.rows * g.columns || g.values.empty()) throw std::invalid_argument("an empty grid");
  if (raster.epsg != 0) {
    if (auto fault = ProjectedCrsFault(raster.epsg)) throw std::invalid_argument(*fault);
  }
  detail::GdalErrors errors;
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (driver == nullptr) errors.Throw(path, "GDAL has no GeoTIFF driver");
  CPLStringList options;
  options.SetNameValue("COMPRESS", "DEFLATE");
  // Predictor 3 is TIFF's floating-point predictor, which rearranges the bytes of neighbouring
  // values so that DEFLATE packs them better; it loses nothing.
  options.SetNameValue("PREDICTOR", "3");
  // Files beyond 4 GiB where the grid needs them.
  options.SetNameValue("BIGTIFF", "IF_SAFER");
  detail::Dataset ds;
  ds.h = GDALCreate(driver, path.c_str(), static_cast<int>(g.columns), static_cast<int>(g.rows), 1, GDT_Float64,
                    options.List());
  if (ds.h == nullptr) errors.Throw(path, "cannot create the file");
  // Maps column and row to x and y from the north-west corner. The last term is negative as rows
  // go south: with north_m 5600010 and cell_m 5, row 1 starts at 5600005. The zeros mean no
  // rotation.
  double transform[6] = {g.west_m, g.cell_m, 0.0, g.north_m, 0.0, -g.cell_m};
  if (GDALSetGeoTransform(ds.h, transform) != CE_None) errors.Throw(path, "cannot set the geotransform");
  if (raster.epsg != 0) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    const bool ok = OSRImportFromEPSG(srs, raster.epsg) == OGRERR_NONE && GDALSetSpatialRef(ds.h, srs) == CE_None;
    // GDALSetSpatialRef takes a copy, so ours goes at once, before Throw could skip its release.
    OSRDestroySpatialReference(srs);
    if (!ok) errors.Throw(path, "cannot set the CRS");
  }
  GDALRasterBandH band = GDALGetRasterBand(ds.h, 1);
  GDALSetRasterNoDataValue(band, std::numeric_limits<double>::quiet_NaN());
  if (!raster.description.empty()) GDALSetDescription(band, raster.description.c_str());
  if (!raster.unit.empty()) GDALSetRasterUnitType(band, raster.unit.c_str());
  // Buffer and window have the same size, so nothing is resampled, and the two zero spacings mean
  // doubles packed row after row, as Grid holds them. The const_cast serves GDAL's shared read and
  // write signature; GF_Write does not change the buffer.
  if (GDALRasterIO(band, GF_Write, 0, 0, static_cast<int>(g.columns), static_cast<int>(g.rows),
                   const_cast<double*>(g.values.data()), static_cast<int>(g.columns), static_cast<int>(g.rows),
                   GDT_Float64, 0, 0) != CE_None) {
    errors.Throw(path, "cannot write the band");
  }
  // Compressed blocks can still be waiting in GDAL's cache, so a full disk may show up only at
  // this point.
  if (!ds.Close()) errors.Throw(path, "cannot finish the file");
}

Raster ReadGeoTiff(const std::string& path) {
  detail::UseGdal();
  detail::GdalErrors errors;
  detail::Dataset ds;
  ds.h = GDALOpen(path.c_str(), GA_ReadOnly);
  if (ds.h == nullptr) errors.Throw(path, "cannot open the raster");
  if (GDALGetRasterCount(ds.h) != 1) throw std::runtime_error(path + ": not a raster of one band");
  double t[6];
  // Written as !(t[1] > 0.0) so that NaN is refused too. Height and width may differ by a
  // billionth of the width, 5e-9 m for a 5 m cell, to allow for rounding in files from other
  // programs.
  if (GDALGetGeoTransform(ds.h, t) != CE_None || t[2] != 0.0 || t[4] != 0.0 || !(t[1] > 0.0) ||
      std::fabs(t[5] + t[1]) > 1e-9 * t[1]) {
    throw std::runtime_error(path + ": not a north-up raster of square cells");
  }
  Raster r;
  Grid& g = r.grid;
  g.columns = static_cast<std::size_t>(GDALGetRasterXSize(ds.h));
  g.rows = static_cast<std::size_t>(GDALGetRasterYSize(ds.h));
  g.west_m = t[0];
  g.north_m = t[3];
  g.cell_m = t[1];
  g.values.resize(g.rows * g.columns);
  GDALRasterBandH band = GDALGetRasterBand(ds.h, 1);
  // GDAL converts the band's own type to double here, so integer and float rasters are read as
  // well.
  if (GDALRasterIO(band, GF_Read, 0, 0, static_cast<int>(g.columns), static_cast<int>(g.rows), g.values.data(),
                   static_cast<int>(g.columns), static_cast<int>(g.rows), GDT_Float64, 0, 0) != CE_None) {
    errors.Throw(path, "cannot read the band");
  }
  int has_nodata = 0;
  const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
  // A NaN nodata needs no replacing, and could not be found with == since NaN equals nothing.
  if (has_nodata != 0 && !std::isnan(nodata)) {
    for (double& v : g.values) {
      if (v == nodata) v = std::numeric_limits<double>::quiet_NaN();
    }
  }
  // Copied into the Raster's strings, because GDAL's pointers are not valid once ds closes on
  // return.
  if (const char* d = GDALGetDescription(band)) r.description = d;
  if (const char* u = GDALGetRasterUnitType(band)) r.unit = u;
  // The handle belongs to the dataset and is not released here. A CRS without an EPSG code leaves
  // epsg at 0, the same as no CRS.
  if (OGRSpatialReferenceH srs = GDALGetSpatialRef(ds.h)) {
    const char* authority = OSRGetAuthorityName(srs, nullptr);
    const char* code = OSRGetAuthorityCode(srs, nullptr);
    if (authority != nullptr && code != nullptr && std::string(authority) == "EPSG") r.epsg = std::atoi(code);
  }
  return r;
}

}  // namespace qxem::maps
