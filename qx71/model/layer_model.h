// The layer model shared by the program units: one record for the whole run.
#pragma once

#include <cstdint>

namespace qx {

// 1-based entries: THICK(K) is layer K.
struct LayerValues {
  float v[5];
  float& operator()(std::int32_t k) { return v[k - 1]; }
  float operator()(std::int32_t k) const { return v[k - 1]; }
};

// Layer 1 is at the surface, layer NLAYER the half-space; entries above
// NLAYER are never read.
struct ModelRecord {
  std::int32_t NLAYER;
  LayerValues THICK;   // metres
  LayerValues RESIST;  // ohm-metres
};

// The one record of the run; all entries zero at start and never cleared.
extern ModelRecord MODEL;

}  // namespace qx
