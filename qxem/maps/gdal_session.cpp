/*
 * Wraps the GDAL state that the map writers and readers share: driver registration, the closing of
 * a dataset, and a per-thread stack of error handlers. A GdalErrors pushes itself as the handler's
 * user data, the handler stores each failure's text in it, and Last or Throw hands that text on.
 */
#include "qxem/maps/gdal_session.h"

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>

#include <mutex>
#include <stdexcept>

namespace qxem::maps::detail {

void UseGdal() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

Dataset::~Dataset() {
  if (h != nullptr) GDALClose(h);
}

// The error state is cleared first so that the result speaks of this close alone, and h is nulled
// so that the destructor does not close it again.
bool Dataset::Close() {
  CPLErrorReset();
  GDALClose(h);
  h = nullptr;
  return CPLGetLastErrorType() < CE_Failure;
}

void GdalErrors::Handler(int error_class, int /*number*/, const char* message) {
  // Warnings are GDAL's remarks on a call that still succeeded.
  if (error_class < CE_Failure) return;
  auto* self = static_cast<GdalErrors*>(CPLGetErrorHandlerUserData());
  if (self != nullptr && message != nullptr) self->last_ = message;
}

GdalErrors::GdalErrors() {
  CPLErrorReset();
  CPLPushErrorHandlerEx(
      [](CPLErr error_class, CPLErrorNum number, const char* message) {
        Handler(static_cast<int>(error_class), number, message);
      },
      this);
}

// Pops the top handler of the thread, so nested objects must end in reverse order of construction,
// as locals do.
GdalErrors::~GdalErrors() { CPLPopErrorHandler(); }

std::string GdalErrors::Last(const std::string& fallback) const { return last_.empty() ? fallback : last_; }

void GdalErrors::Throw(const std::string& what, const std::string& fallback) const {
  throw std::runtime_error(what + ": " + Last(fallback));
}

}  // namespace qxem::maps::detail
