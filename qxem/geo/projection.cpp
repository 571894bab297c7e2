/*
 * Turns WGS84 positions into eastings and northings through PROJ, and picks the UTM code for a
 * position. Create vets the CRS and builds the transformation, Clone copies it into a new context,
 * and Forward runs it. Each Projection owns its context and transformation through State. Forward
 * resets and reads the error number kept on that transformation, so calls on one object must not
 * overlap.
 */
#include "qxem/geo/projection.h"

#include <proj.h>

#include <cmath>
#include <string>

namespace qxem::geo {

int UtmEpsg(double latitude, double longitude) {
  // Zones are 6 degrees wide from -180: longitude 18.4 gives floor(198.4 / 6) + 1 = 34. The
  // longitude must already lie within -180 to 180.
  int zone = static_cast<int>(std::floor((longitude + 180.0) / 6.0)) + 1;
  if (zone > 60) zone = 60;  // longitude 180 exactly
  if (latitude >= 56.0 && latitude < 64.0 && longitude >= 3.0 && longitude < 12.0) zone = 32;
  // Zones 32, 34 and 36 are not used in this band: longitude 10, by the formula in zone 32, goes
  // to 33.
  if (latitude >= 72.0 && latitude < 84.0 && longitude >= 0.0 && longitude < 42.0) {
    if (longitude < 9.0) {
      zone = 31;
    } else if (longitude < 21.0) {
      zone = 33;
    } else if (longitude < 33.0) {
      zone = 35;
    } else {
      zone = 37;
    }
  }
  return (latitude >= 0.0 ? 32600 : 32700) + zone;
}

struct Projection::State {
  PJ_CONTEXT* context = nullptr;
  PJ* transform = nullptr;
  // The transformation goes first, since it was made in the context and still refers to it.
  ~State() {
    if (transform) proj_destroy(transform);
    if (context) proj_context_destroy(context);
  }
};

Projection::Projection(int epsg, std::unique_ptr<State> state) : epsg_(epsg), state_(std::move(state)) {}
// Defaulted here, not in the header, because unique_ptr needs the complete State to delete it. A
// moved-from Projection has no state, so Forward and Clone must not be called on it.
Projection::~Projection() = default;
Projection::Projection(Projection&&) noexcept = default;
Projection& Projection::operator=(Projection&&) noexcept = default;

Expected<Projection> Projection::Create(int epsg) {
  // State owns the context from here on, so every early return below frees it.
  auto state = std::make_unique<State>();
  state->context = proj_context_create();
  // A fault is told once, by the error returned, not by PROJ's own log too.
  proj_log_level(state->context, PJ_LOG_NONE);
  const std::string code = "EPSG:" + std::to_string(epsg);
  PJ* crs = proj_create(state->context, code.c_str());
  if (!crs) return Error{code + " is not a coordinate reference system PROJ knows"};
  const bool projected = proj_get_type(crs) == PJ_TYPE_PROJECTED_CRS;
  bool metres = projected;
  if (projected) {
    PJ* cs = proj_crs_get_coordinate_system(state->context, crs);
    const int axes = cs ? proj_cs_get_axis_count(state->context, cs) : 0;
    metres = axes == 2;
    for (int i = 0; i < axes; ++i) {
      // Metres per axis unit. It stays 0 if PROJ cannot tell, which refuses the CRS; a foot, about
      // 0.3048, is refused too.
      double factor = 0.0;
      proj_cs_get_axis_info(state->context, cs, i, nullptr, nullptr, nullptr, &factor, nullptr, nullptr, nullptr);
      metres = metres && factor == 1.0;
    }
    if (cs) proj_destroy(cs);
  }
  // Freed before the checks below, so that neither return leaks it.
  proj_destroy(crs);
  if (!projected) return Error{code + " is not a projected coordinate reference system"};
  if (!metres) return Error{code + " is not in metres on both axes"};
  PJ* raw = proj_create_crs_to_crs(state->context, "EPSG:4326", code.c_str(), nullptr);
  if (!raw) return Error{"PROJ has no transformation from WGS84 to " + code};
  // Longitude and latitude in, easting and northing out, whatever axis
  // order the two CRS define.
  state->transform = proj_normalize_for_visualization(state->context, raw);
  proj_destroy(raw);
  if (!state->transform) return Error{"PROJ has no transformation from WGS84 to " + code};
  return Projection(epsg, std::move(state));
}

Expected<Projection> Projection::Clone() const {
  auto state = std::make_unique<State>();
  state->context = proj_context_create();
  proj_log_level(state->context, PJ_LOG_NONE);
  state->transform = proj_clone(state->context, state_->transform);
  // A transformation PROJ cannot copy is built anew from the code, slower but usable.
  if (!state->transform) return Create(epsg_);
  return Projection(epsg_, std::move(state));
}

Expected<std::pair<double, double>> Projection::Forward(double latitude, double longitude) {
  PJ_COORD in = proj_coord(longitude, latitude, 0.0, 0.0);
  // The error number outlasts the call that set it, so without the reset one bad point could make
  // the next good one fail.
  proj_errno_reset(state_->transform);
  const PJ_COORD out = proj_trans(state_->transform, PJ_FWD, in);
  if (proj_errno(state_->transform) != 0 || !std::isfinite(out.xy.x) || !std::isfinite(out.xy.y)) {
    return Error{"EPSG:" + std::to_string(epsg_) + " cannot place latitude " + std::to_string(latitude) +
                 ", longitude " + std::to_string(longitude)};
  }
  return std::pair{out.xy.x, out.xy.y};
}

}  // namespace qxem::geo
