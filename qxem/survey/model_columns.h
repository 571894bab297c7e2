// The columns of a models file and the earth a row describes. The header
// decides the units:
//   layer1..layerN (mS/m) with depth1..depthN-1, the depths of the layer
//     bottoms (m), as inverted-model files have them, or
//   res1..resN (ohm-m) with thick1..thickN-1, the thicknesses (m).
// Any other column, and any with an empty name, is the caller's to pass
// through. A row may describe fewer layers than the header has columns by
// leaving the last cells empty.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qxem/earth.h"

namespace qxem::survey {

enum class ModelUnits {
  kLayerDepth,  // conductivity in mS/m, depths of layer bottoms in m
  kResThick,    // resistivity in ohm-m, thicknesses in m
};

struct ModelColumns {
  ModelUnits units = ModelUnits::kLayerDepth;
  std::vector<std::size_t> conductivity;  // header index of layer1.. or res1..
  std::vector<std::size_t> geometry;      // header index of depth1.. or thick1..
  std::vector<std::size_t> passthrough;   // every other column, in order
};

// "layer3", "depth2", "res1", "thick1": the column of the k-th (0-based)
// value of a family.
std::string ConductivityColumn(ModelUnits units, std::size_t k);
std::string GeometryColumn(ModelUnits units, std::size_t k);

// The model columns of a header; on a missing, duplicated, misnumbered or
// mixed column, the reason (without the file and line).
struct ModelHeader {
  std::optional<ModelColumns> columns;
  std::string fault;
};
ModelHeader ReadModelHeader(std::span<const std::string> names);

// An earth in engine units with room for the most layers.
struct EarthBuffer {
  double conductivity[kMaxLayers];
  double thickness[kMaxLayers];
  std::size_t layers = 0;
  EarthView view() const {
    return EarthView{std::span<const double>(conductivity, layers),
                     std::span<const double>(thickness, layers == 0 ? 0 : layers - 1)};
  }
};

// The earth of one row from the text of its cells (empty cells at the end
// of the conductivities shorten the model; geometry cells beyond the
// shortened model must be empty too). On a bad value, the reason naming
// the column, e.g. `res2: "abc" is not a number`. no_zero_conductivity:
// for a transform that divides by the conductivity; decimal_comma: the
// file's dialect writes "12,5".
std::optional<std::string> BuildEarth(ModelUnits units, std::span<const std::string_view> conductivity,
                                      std::span<const std::string_view> geometry,
                                      bool no_zero_conductivity, bool decimal_comma, EarthBuffer& earth);

}  // namespace qxem::survey
