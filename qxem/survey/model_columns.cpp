/*
 * Turns a table of layered models into earths in two steps. ReadModelHeader settles from the
 * column names whether the table pairs layerN with depthN or resN with thickN, and lists column
 * indexes by layer number. BuildEarth takes one model's cells in that order and fills an
 * EarthBuffer with conductivities and thicknesses, whichever units the cells are in. Both stop at
 * the first problem and report it as text naming the column.
 */
#include "qxem/survey/model_columns.h"

#include <charconv>
#include <cmath>
#include <map>
#include <unordered_set>

#include "qxem/number_text.h"
#include "qxem/survey/number_cell.h"
#include "qxem/units.h"

namespace qxem::survey {

namespace {

std::string_view ConductivityFamily(ModelUnits u) { return u == ModelUnits::kLayerDepth ? "layer" : "res"; }
std::string_view GeometryFamily(ModelUnits u) { return u == ModelUnits::kLayerDepth ? "depth" : "thick"; }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// "layer12" -> ("layer", 12); 0 for a name outside the four families or a
// number that is not one.
struct FamilyName {
  // Views a literal in SplitFamilyName, not the column's name, so it stays valid as a map key.
  std::string_view family;
  std::size_t number = 0;
  bool misnumbered = false;
};

FamilyName SplitFamilyName(std::string_view name) {
  // "x, layer1" is a common way to write a header.
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (std::string_view family : {"layer", "depth", "res", "thick"}) {
    if (name.size() <= family.size() || name.substr(0, family.size()) != family) continue;
    const std::string_view digits = name.substr(family.size());
    // A name such as "layers" is some other column and passes through; only an all-digit tail can
    // be misnumbered.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Refuses layer0, layer01 and a number too large for size_t, so each layer has one spelling.
    if (ec != std::errc() || end != digits.data() + digits.size() || n == 0 || digits[0] == '0') {
      return FamilyName{family, 0, true};
    }
    return FamilyName{family, n, false};
  }
  return {};
}

}  // namespace

std::string ConductivityColumn(ModelUnits units, std::size_t k) {
  return std::string(ConductivityFamily(units)) + std::to_string(k + 1);
}

std::string GeometryColumn(ModelUnits units, std::size_t k) {
  return std::string(GeometryFamily(units)) + std::to_string(k + 1);
}

ModelHeader ReadModelHeader(std::span<const std::string> names) {
  ModelHeader header;
  // Compares names as written. "layer1" and " layer1" both get past it and collide at the emplace
  // below, which goes by the trimmed family and number.
  std::unordered_set<std::string_view> seen;
  // Family, then layer number, then column index. The inner map is sorted, so its last key is the
  // highest number.
  std::map<std::string_view, std::map<std::size_t, std::size_t>> families;
  ModelColumns columns;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Empty names are unnamed columns that pass through.
    if (!names[i].empty() && !seen.insert(names[i]).second) {
      header.fault = "duplicated column " + names[i];
      return header;
    }
    const FamilyName f = SplitFamilyName(names[i]);
    if (f.misnumbered) {
      header.fault = names[i] + ": columns are numbered from 1";
      return header;
    }
    if (f.number == 0) {
      columns.passthrough.push_back(i);
    } else if (!families[f.family].emplace(f.number, i).second) {
      header.fault = "duplicated column " + std::string(f.family) + std::to_string(f.number);
      return header;
    }
  }
  const bool layer = families.count("layer") != 0;
  const bool res = families.count("res") != 0;
  if (layer && res) {
    header.fault = "both layer and res columns: give conductivities or resistivities, not both";
    return header;
  }
  if (!layer && !res) {
    header.fault = "missing column layer1 (or res1)";
    return header;
  }
  columns.units = layer ? ModelUnits::kLayerDepth : ModelUnits::kResThick;
  const std::string_view wrong_geometry = layer ? "thick" : "depth";
  if (families.count(wrong_geometry) != 0) {
    const auto& first = *families[wrong_geometry].begin();
    header.fault = names[first.second] + ": " + (layer ? "thicknesses go with res columns, layer columns with depth"
                                                       : "depths go with layer columns, res columns with thick");
    return header;
  }
  // cond has at least one entry here, which rbegin needs. geom may be empty, and creating it
  // leaves cond valid, since std::map references survive inserts.
  const auto& cond = families[ConductivityFamily(columns.units)];
  const auto& geom = families[GeometryFamily(columns.units)];
  const std::size_t n = cond.rbegin()->first;
  if (n > kMaxLayers) {
    header.fault = ConductivityColumn(columns.units, n - 1) + ": at most " + std::to_string(kMaxLayers) + " layers";
    return header;
  }
  // The highest number is the layer count, so layer1 and layer3 without layer2 fail here. Indexes
  // go in by layer number, whatever the header's order.
  for (std::size_t k = 0; k < n; ++k) {
    const auto it = cond.find(k + 1);
    if (it == cond.end()) {
      header.fault = "missing column " + ConductivityColumn(columns.units, k);
      return header;
    }
    columns.conductivity.push_back(it->second);
  }
  // The last layer has no bottom, so n layers need n - 1 boundaries.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const auto it = geom.find(k + 1);
    if (it == geom.end()) {
      header.fault = "missing column " + GeometryColumn(columns.units, k);
      return header;
    }
    columns.geometry.push_back(it->second);
  }
  if (!geom.empty() && geom.rbegin()->first >= n) {
    header.fault = GeometryColumn(columns.units, geom.rbegin()->first - 1) + ": no layer below it (the last column is " +
                   ConductivityColumn(columns.units, n - 1) + ")";
    return header;
  }
  header.columns = std::move(columns);
  return header;
}

// Returns nullopt on success. After a fault earth may be partly written with its layers count not
// updated, so it must not be used.
std::optional<std::string> BuildEarth(ModelUnits units, std::span<const std::string_view> conductivity,
                                      std::span<const std::string_view> geometry,
                                      bool no_zero_conductivity, bool decimal_comma, EarthBuffer& earth) {
  auto blank = [](std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; };
  // Blank cells at the end mean fewer layers: "10", "20", "" is a two-layer model. A blank before
  // a filled cell is kept and reported as empty.
  std::size_t n = conductivity.size();
  while (n > 0 && blank(conductivity[n - 1])) --n;
  if (n == 0) return ConductivityColumn(units, 0) + ": empty cell";
  if (n > kMaxLayers) return ConductivityColumn(units, kMaxLayers) + ": at most " + std::to_string(kMaxLayers) + " layers";

  auto number = [&](std::string_view text, const std::string& column, double& value) -> std::optional<std::string> {
    if (blank(text)) return column + ": empty cell";
    const ParsedNumber p = ParseNumberCell(text, decimal_comma);
    if (p.fault == NumberFault::kNotANumber) return column + ": " + Quoted(text) + " is not a number";
    if (p.fault == NumberFault::kNotFinite) return column + ": " + Quoted(text) + " is not a finite number";
    value = p.value;
    return std::nullopt;
  };

  for (std::size_t k = 0; k < n; ++k) {
    const std::string column = ConductivityColumn(units, k);
    double v = 0;
    if (auto fault = number(conductivity[k], column, v)) return fault;
    const std::string text = Quoted(conductivity[k]);
    double sigma = 0;
    if (units == ModelUnits::kLayerDepth) {
      if (v < 0) return column + ": " + text + " is a negative conductivity";
      sigma = SiemensFromMilli(v);
    } else {
      if (v < 0) return column + ": " + text + " is a negative resistivity";
      if (v == 0) return column + ": " + text + " is a zero resistivity (an infinite conductivity)";
      sigma = SiemensFromOhmMetres(v);
      // A tiny value such as 1e-310 is above zero, yet its reciprocal overflows a double.
      if (!std::isfinite(sigma)) return column + ": " + text + " is too small a resistivity";
    }
    // Tested after the conversion, so a value that underflows to 0 is caught too.
    if (no_zero_conductivity && sigma == 0) {
      return column + ": " + text + " is a zero conductivity, which the seed transform cannot take";
    }
    earth.conductivity[k] = sigma;
  }

  double previous_depth = 0;
  // Covers both the cells given and the n - 1 needed: a boundary without a cell is reported as
  // empty, and a cell past the last boundary must be blank.
  for (std::size_t k = 0; k < geometry.size() || k + 1 < n; ++k) {
    const std::string column = GeometryColumn(units, k);
    const std::string_view cell = k < geometry.size() ? geometry[k] : std::string_view();
    if (k + 1 >= n) {
      if (!blank(cell)) {
        return column + ": " + Quoted(cell) + " lies below the last layer of this " + std::to_string(n) +
               "-layer model";
      }
      continue;
    }
    double v = 0;
    if (auto fault = number(cell, column, v)) return fault;
    const std::string text = Quoted(cell);
    if (units == ModelUnits::kResThick) {
      if (v <= 0) return column + ": " + text + " is not a positive thickness";
      earth.thickness[k] = v;
    } else {
      if (v <= 0) return column + ": " + text + " is not a positive depth";
      if (k > 0 && v <= previous_depth) {
        return column + ": " + text + " is not below " + GeometryColumn(units, k - 1);
      }
      // Holds a depth until the conversion after the loop. The strict increase checked above keeps
      // each thickness positive.
      earth.thickness[k] = v;
      previous_depth = v;
    }
  }
  if (units == ModelUnits::kLayerDepth && n > 1) {
    // Input and output are the same array: depths 2, 5, 9 become thicknesses 2, 3, 4.
    ThicknessesFromDepths(std::span<const double>(earth.thickness, n - 1),
                          std::span<double>(earth.thickness, n - 1));
  }
  earth.layers = n;
  return std::nullopt;
}

}  // namespace qxem::survey
