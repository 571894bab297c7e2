// WGS84 latitude and longitude to the x (easting) and y (northing) of a
// projected CRS in metres, through PROJ.
#pragma once

#include <memory>
#include <utility>

#include "qxem/expected.h"

namespace qxem::geo {

// The EPSG code of the WGS84 UTM zone holding a point: 326ZZ north of the
// equator, 327ZZ south, with the zones widened for southern Norway and
// Svalbard as the grid defines them.
int UtmEpsg(double latitude, double longitude);

class Projection {
 public:
  // A projected CRS with metres on both axes; an error names the code.
  static Expected<Projection> Create(int epsg);
  ~Projection();
  Projection(Projection&&) noexcept;
  Projection& operator=(Projection&&) noexcept;

  // The same projection with a PROJ context of its own, for another
  // thread: far quicker to make than Create's, and the same numbers.
  Expected<Projection> Clone() const;

  int epsg() const { return epsg_; }
  // x and y in metres; an error for a point the CRS cannot reach.
  // Not safe to call from two threads at once.
  Expected<std::pair<double, double>> Forward(double latitude, double longitude);

 private:
  struct State;
  Projection(int epsg, std::unique_ptr<State> state);
  int epsg_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace qxem::geo
