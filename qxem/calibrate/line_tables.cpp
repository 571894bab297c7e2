/*
 * Carries a calibration between text tables and the fit. CalibrateLine reads the reference in one
 * of three layouts, pairs its stations with survey rows by name or by position, and passes the
 * pairs to Calibrate. CalibrationText writes the result as comma-separated text,
 * ReadCalibrationTable reads lines from a table with coil, a and b columns, and ApplyToTable
 * rewrites a survey's cells with them. Reference stations, their keys and their matches are
 * parallel lists, so one index means the same station in each. Reading stops at the first fault,
 * and a fault in a row is reported with the table's name and the row's line.
 */
#include "qxem/calibrate/line_tables.h"

#include <cctype>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include "qxem/calibrate/matching.h"
#include "qxem/number_text.h"
#include "qxem/survey/model_columns.h"
#include "qxem/survey/number_cell.h"
#include "qxem/units.h"

namespace qxem::calibrate {

namespace {

// The row is an index into t.rows, and t.lines runs parallel to it, so the message gives the line
// of the file and not the index.
std::string Located(const TextTable& t, std::size_t row, const std::string& reason) {
  return t.name + ":" + std::to_string(t.lines[row]) + ": " + reason;
}

// A row shorter than the header reads as if its last cells were empty. The view points into the
// table, so the table must outlive it and the cell must not be changed meanwhile.
std::string_view Cell(const TextTable& t, std::size_t row, std::size_t column) {
  return column < t.rows[row].size() ? std::string_view(t.rows[row][column]) : std::string_view();
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The match is exact in case, and the first of several equal headers wins.
std::optional<std::size_t> Column(const TextTable& t, std::string_view name) {
  for (std::size_t i = 0; i < t.header.size(); ++i) {
    if (t.header[i] == name) return i;
  }
  return std::nullopt;
}

// Only the header is lowered, so the names passed in must be lower case already. The order of the
// header decides, not that of the names: with an easting column before an x column, easting is
// taken.
std::optional<std::size_t> ColumnAnyCase(const TextTable& t, std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < t.header.size(); ++i) {
    std::string lower = t.header[i];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view n : names) {
      if (lower == n) return i;
    }
  }
  return std::nullopt;
}

// A cell's number; NaN for an empty or nan cell; an error naming the
// column for text or inf.
Expected<double> Number(const TextTable& t, std::size_t row, std::size_t column) {
  const std::string_view cell = Cell(t, row, column);
  if (survey::IsMissingCell(cell)) return std::nan("");
  const survey::ParsedNumber n = survey::ParseNumberCell(cell, t.decimal_comma);
  if (n.fault == survey::NumberFault::kNone) return n.value;
  return Error{Located(t, row, t.header[column] + ": " + Quoted(cell) +
                                   (n.fault == survey::NumberFault::kNotFinite ? " is not a finite number"
                                                                              : " is not a number"))};
}

// Turns the NaN that Number gives for an empty cell into an error, so a caller that gets a value
// can count on it not being NaN.
Expected<double> RequiredNumber(const TextTable& t, std::size_t row, std::size_t column, const char* what) {
  auto v = Number(t, row, column);
  if (v && std::isnan(*v)) return Error{Located(t, row, t.header[column] + ": no " + what + " (an empty cell)")};
  return v;
}

// Where each row of a table stands: its station name, or its x and y.
struct Keys {
  // Only the names or only the positions are filled, depending on how the stations are matched.
  std::vector<std::string> names;
  std::vector<double> x, y;
};

// Gives one entry per row, so the index of a key is the index of its row. A single row without a
// key refuses the whole table, and for a survey that holds even for a row no reference station
// would match.
Expected<Keys> ReadKeys(const TextTable& t, bool by_position, const std::string& match_distance_option) {
  Keys k;
  if (!by_position) {
    const auto s = ColumnAnyCase(t, {"station"});
    if (!s) {
      return Error{t.name + ": no station column to match the stations by (or give " +
                            match_distance_option + " to match them by x and y)"};
    }
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      const std::string_view name = Cell(t, r, *s);
      if (name.empty()) return Error{Located(t, r, "station: no name (an empty cell)")};
      k.names.emplace_back(name);
    }
    return k;
  }
  // Both columns must be there; x may pair with northing, since each is looked up by itself.
  const auto x = ColumnAnyCase(t, {"x", "easting"}), y = ColumnAnyCase(t, {"y", "northing"});
  if (!x || !y) return Error{t.name + ": no x and y columns (or easting and northing) to match the stations by"};
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    auto xv = RequiredNumber(t, r, *x, "position");
    if (!xv) return xv.error();
    auto yv = RequiredNumber(t, r, *y, "position");
    if (!yv) return yv.error();
    k.x.push_back(*xv);
    k.y.push_back(*yv);
  }
  return k;
}

// "d0.5" -> 0.5; nullopt for a name that is no depth column.
std::optional<double> DepthColumn(std::string_view name) {
  // A bare "d" has no number after it and is no depth column.
  if (name.size() < 2 || name[0] != 'd') return std::nullopt;
  const survey::ParsedNumber n = survey::ParseNumber(name.substr(1));
  if (n.fault != survey::NumberFault::kNone || n.value < 0.0) return std::nullopt;
  // A digit or a point must follow the d, so a name with a sign, such as "d+1", is no depth column
  // even if the rest parses as a number.
  const char first = name[1];
  if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '.')) return std::nullopt;
  return n.value;
}

// The row is kept beside the earth so that a later fault can still name a line of the reference,
// even when several rows were grouped into one station.
struct ReferenceStation {
  std::size_t row;  // the reference's first row of it
  ReferenceEarth earth;
};

// Each row becomes one station, or the whole read fails. No row is skipped, which keeps the
// stations parallel to the keys ReadKeys gave for the same rows.
Expected<std::vector<ReferenceStation>> ReadModels(const TextTable& t) {
  const survey::ModelHeader header = survey::ReadModelHeader(t.header);
  if (!header.columns) return Error{t.name + ": " + header.fault};
  const survey::ModelColumns& columns = *header.columns;
  const auto doi = ColumnAnyCase(t, {"doi"});
  std::vector<ReferenceStation> out;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    std::vector<std::string_view> cond, geom;
    for (std::size_t c : columns.conductivity) cond.push_back(Cell(t, r, c));
    for (std::size_t c : columns.geometry) geom.push_back(Cell(t, r, c));
    // A row with all its conductivities missing gets a message of its own before BuildEarth is
    // asked to make layers of it.
    bool any = false;
    for (std::string_view c : cond) any = any || !survey::IsMissingCell(c);
    if (!any) return Error{Located(t, r, "the reference station has no model")};
    survey::EarthBuffer e;
    if (auto fault = survey::BuildEarth(columns.units, cond, geom, false, t.decimal_comma, e)) {
      return Error{Located(t, r, *fault)};
    }
    ReferenceStation s{r, {}};
    for (std::size_t k = 0; k < e.layers; ++k) s.earth.conductivity_mS_per_m.push_back(MilliFromSiemens(e.conductivity[k]));
    // Thicknesses become bottoms by a running sum: 0.5 and 1.0 m give bottoms at 0.5 and 1.5 m.
    // The last layer has no bottom, so n layers give n - 1 entries.
    double depth = 0.0;
    for (std::size_t k = 0; k + 1 < e.layers; ++k) s.earth.bottoms_m.push_back(depth += e.thickness[k]);
    if (columns.units == survey::ModelUnits::kLayerDepth) {
      // The file's own mS/m and depths, not a round trip through S/m and thicknesses.
      for (std::size_t k = 0; k < e.layers; ++k) {
        s.earth.conductivity_mS_per_m[k] = survey::ParseNumberCell(cond[k], t.decimal_comma).value;
        if (k + 1 < e.layers) s.earth.bottoms_m[k] = survey::ParseNumberCell(geom[k], t.decimal_comma).value;
      }
    }
    if (doi) {
      auto d = Number(t, r, *doi);
      if (!d) return d.error();
      // An empty doi cell is no fault; reach_m then keeps its default.
      if (!std::isnan(*d)) s.earth.reach_m = *d;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Each row is one station, and the columns are pairs of a column index and its depth. A missing
// cell drops only its own depth: with d0.5 = 10, d1 empty and d2 = 30 the samples are 10 at 0.5 m
// and 30 at 2 m. A row with no value at all is an error, so the stations stay parallel to the rows
// and their keys.
Expected<std::vector<ReferenceStation>> ReadDepthColumns(const TextTable& t,
                                                         const std::vector<std::pair<std::size_t, double>>& columns) {
  std::vector<ReferenceStation> out;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    std::vector<double> depth, cond;
    for (const auto& [c, d] : columns) {
      auto v = Number(t, r, c);
      if (!v) return v.error();
      if (std::isnan(*v)) continue;
      depth.push_back(d);
      cond.push_back(*v);
    }
    if (depth.empty()) return Error{Located(t, r, "the reference station has no conductivity at any depth")};
    auto earth = EarthFromSamples(depth, cond);
    if (!earth) return Error{Located(t, r, earth.error().message)};
    out.push_back({r, std::move(*earth)});
  }
  return out;
}

// Here a station may span several rows, which need not be adjacent. The keys come in with one
// entry per row and go out with one per station, so that they are parallel to the result as in the
// other two layouts.
Expected<std::vector<ReferenceStation>> ReadSamples(const TextTable& t, std::size_t depth_column, std::size_t ec_column,
                                                    bool by_position, Keys& keys) {
  // The samples of a station, in the order its first row comes.
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::string, std::size_t> by_name;
  // Places are grouped by exactly equal x and y, so 100 and 100.01 are two stations. A NaN would
  // break the map's ordering, but ReadKeys has refused empty positions by now.
  std::map<std::pair<double, double>, std::size_t> by_place;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    const std::size_t next = groups.size();
    // emplace leaves an existing entry alone, so g is the station's old group if it has one and
    // next if it is new. Rows named A, B, A give the groups {0, 2} and {1}.
    const std::size_t g = by_position ? by_place.emplace(std::make_pair(keys.x[r], keys.y[r]), next).first->second
                                      : by_name.emplace(keys.names[r], next).first->second;
    if (g == next) groups.emplace_back();
    groups[g].push_back(r);
  }
  std::vector<ReferenceStation> out;
  Keys grouped;
  for (const std::vector<std::size_t>& rows : groups) {
    std::vector<double> depth, cond;
    for (std::size_t r : rows) {
      // Unlike a gap in the depth columns, an empty cell is an error here: a sample needs both its
      // depth and its conductivity.
      auto d = RequiredNumber(t, r, depth_column, "depth");
      if (!d) return d.error();
      auto v = RequiredNumber(t, r, ec_column, "conductivity");
      if (!v) return v.error();
      depth.push_back(*d);
      cond.push_back(*v);
    }
    auto earth = EarthFromSamples(depth, cond);
    if (!earth) return Error{Located(t, rows.front(), "the station's samples: " + earth.error().message)};
    out.push_back({rows.front(), std::move(*earth)});
    if (by_position) {
      grouped.x.push_back(keys.x[rows.front()]);
      grouped.y.push_back(keys.y[rows.front()]);
    } else {
      grouped.names.push_back(keys.names[rows.front()]);
    }
  }
  // The keys by row are replaced only now, since the loop above still reads them by row.
  keys = std::move(grouped);
  return out;
}

// The count with its noun: 1 gives "1 station", 0 and 2 give "0 stations" and "2 stations".
std::string AppendOrder(std::size_t n) { return std::to_string(n) + (n == 1 ? " station" : " stations"); }

}  // namespace

// The reference is read and its stations counted before the survey's keys and cells are looked at,
// so a fault in the reference is reported first. Only the survey rows that match a reference
// station have their readings parsed.
Expected<LineCalibration> CalibrateLine(const TextTable& survey, const TextTable& reference,
                                        const LineOptions& options) {
  const bool by_position = options.match_distance_m.has_value();
  // Written as a negated comparison so that a NaN distance is refused along with zero and negative
  // ones; isfinite refuses infinity.
  if (by_position && !(*options.match_distance_m > 0.0 && std::isfinite(*options.match_distance_m))) {
    const std::string& given = options.match_distance_option;
    // The option's text is cut at its first space or equals sign, so "--opt M" and "--opt=M" both
    // give "--opt"; with neither, the whole text is kept.
    return Error{given.substr(0, given.find_first_of(" =")) + ": must be a positive number of metres"};
  }
  auto columns = survey::ReadSurveyHeader(survey.header, options.rules);
  if (!columns) return Error{survey.name + ": " + columns.error().message};

  // The coils with an ECa column, and where their readings and errors are.
  std::vector<Coil> coils;
  // Both lists run parallel to coils, so one index gives a coil, its reading's column and its
  // error's column, with kNone for a coil without an error column.
  std::vector<std::size_t> eca_column, err_column;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  for (const survey::CoilColumn& c : columns->readings) {
    if (c.reading != survey::Reading::kEca) continue;
    coils.push_back(columns->coils[c.coil]);
    eca_column.push_back(c.index);
    err_column.push_back(kNone);
    // The whole header is searched, so an error column may stand before or after the ECa column it
    // belongs to.
    for (const survey::CoilColumn& e : columns->readings) {
      if (e.coil == c.coil && e.reading == survey::Reading::kEcaErr) err_column.back() = e.index;
    }
  }
  if (coils.empty()) return Error{survey.name + ": no ECa columns (HCP.., VCP.., PRP.. in mS/m) to calibrate"};

  LineCalibration out;
  Keys ref_keys;
  {
    auto k = ReadKeys(reference, by_position, options.match_distance_option);
    if (!k) return k.error();
    ref_keys = std::move(*k);
  }
  // It holds an error only until a branch below assigns it; the one branch that assigns nothing
  // returns.
  Expected<std::vector<ReferenceStation>> stations = Error{""};
  std::vector<std::pair<std::size_t, double>> depth_columns;
  for (std::size_t i = 0; i < reference.header.size(); ++i) {
    if (auto d = DepthColumn(reference.header[i])) depth_columns.emplace_back(i, *d);
  }
  const auto sample_depth = ColumnAnyCase(reference, {"depth"}), sample_ec = ColumnAnyCase(reference, {"ec"});
  // The first layout that fits wins: a table with both layer1 and d0.5 is read as models, and one
  // with d0.5, depth and ec as depth columns.
  if (Column(reference, "layer1") || Column(reference, "res1")) {
    out.form = ReferenceForm::kModels;
    stations = ReadModels(reference);
  } else if (!depth_columns.empty()) {
    out.form = ReferenceForm::kDepthColumns;
    stations = ReadDepthColumns(reference, depth_columns);
  } else if (sample_depth && sample_ec) {
    out.form = ReferenceForm::kSamples;
    stations = ReadSamples(reference, *sample_depth, *sample_ec, by_position, ref_keys);
  } else {
    return Error{reference.name + ": no reference model: give layer1.. and depth1.. (or res1.. and thick1..), "
                                  "conductivities at depths d0.5,d1,..., or soil samples as depth and ec columns"};
  }
  if (!stations) return stations.error();
  // This counts the stations of the reference, whether or not the survey has readings there. Two
  // stations of which one lacks a coil's reading pass here, and Calibrate then refuses that coil
  // by name.
  const std::size_t needed = options.fit.offset_only ? 1 : 2;
  if (stations->size() < needed) {
    return Error{reference.name + ": the calibration line has " + AppendOrder(stations->size()) + "; " +
                 (options.fit.offset_only ? "1 is needed to fit b"
                                           : "2 are needed to fit a and b (1 with " + options.fit.offset_only_option + ")")};
  }

  auto survey_keys = ReadKeys(survey, by_position, options.match_distance_option);
  if (!survey_keys) return survey_keys.error();
  std::vector<std::optional<std::size_t>> match;
  if (by_position) {
    std::vector<double> rx, ry;
    for (const ReferenceStation& s : *stations) {
      // The pointer difference is the station's index, which is also the index of its key in all
      // three layouts.
      rx.push_back(ref_keys.x[&s - stations->data()]);
      ry.push_back(ref_keys.y[&s - stations->data()]);
    }
    match = MatchByPosition(rx, ry, survey_keys->x, survey_keys->y, *options.match_distance_m);
  } else {
    auto m = MatchByName(ref_keys.names, survey_keys->names);
    if (!m) return Error{survey.name + ": " + m.error().message};
    match = std::move(*m);
  }
  // A survey row may serve only one reference station; otherwise the same reading would enter the
  // fit twice, against two earths.
  std::map<std::size_t, std::size_t> taken;  // survey row -> reference station
  for (std::size_t i = 0; i < stations->size(); ++i) {
    const std::size_t row = (*stations)[i].row;
    if (!match[i]) {
      return Error{Located(reference, row,
                           by_position ? "no survey station within " + ShortestText(*options.match_distance_m) +
                                             " m of x " + ShortestText(ref_keys.x[i]) + ", y " +
                                             ShortestText(ref_keys.y[i])
                                       : "station " + Quoted(ref_keys.names[i]) + " is not in " + survey.name)};
    }
    // When the row is taken already, emplace keeps the earlier entry, and it->second names the
    // station that took it first for the message.
    const auto [it, fresh] = taken.emplace(*match[i], i);
    if (!fresh) {
      return Error{Located(reference, row,
                           "the station matches the survey station of " + survey.name + ":" +
                               std::to_string(survey.lines[*match[i]]) + ", as the one of line " +
                               std::to_string(reference.lines[(*stations)[it->second].row]) + " does")};
    }
  }

  // line, out.survey_rows and stations are filled in step, and a station index reported by
  // Calibrate is traced back to its row through them below.
  std::vector<LineStation> line;
  for (std::size_t i = 0; i < stations->size(); ++i) {
    const std::size_t r = *match[i];
    LineStation s;
    s.earth = (*stations)[i].earth;
    for (std::size_t c = 0; c < coils.size(); ++c) {
      double v = 0.0;
      if (auto fault = survey::ReadReadingCell(Cell(survey, r, eca_column[c]), survey.header[eca_column[c]],
                                               survey::Reading::kEca, survey.decimal_comma, v)) {
        return Error{Located(survey, r, *fault)};
      }
      s.read_mS_per_m.push_back(v);
      double e = std::nan("");
      // The error stays NaN, which leaves it to the error model, when the columns are not to be
      // used or the coil has none.
      if (options.use_error_columns && err_column[c] != kNone) {
        if (auto fault = survey::ReadReadingCell(Cell(survey, r, err_column[c]), survey.header[err_column[c]],
                                                 survey::Reading::kEcaErr, survey.decimal_comma, e)) {
          return Error{Located(survey, r, *fault)};
        }
        // A zero or negative error is left to the error model, as qxem invert does.
        if (!(e > 0.0)) e = std::nan("");
      }
      s.err_mS_per_m.push_back(e);
    }
    if (columns->height) {
      double h = 0.0;
      if (auto fault = survey::ReadHeightCell(Cell(survey, r, *columns->height), survey.header[*columns->height],
                                              survey.decimal_comma, h)) {
        return Error{Located(survey, r, *fault)};
      }
      // A missing height leaves height_m unset, so the station counts as having no height of its
      // own.
      if (!std::isnan(h)) s.height_m = h;
    }
    // The readings are copied out first, because the next line moves s away.
    out.read_mS_per_m.push_back(s.read_mS_per_m);
    line.push_back(std::move(s));
    out.survey_rows.push_back(r);
  }
  std::optional<StationFault> fault;
  auto calibration = Calibrate(coils, line, options.fit, &fault);
  if (!calibration) {
    // An error about a coil as a whole, such as too few readings, belongs to no row and is
    // returned as it is. For a station's fault, the reference flag decides which of the two tables
    // the message points into.
    if (!fault) return calibration.error();
    const std::size_t n = fault->station;
    return Error{fault->reference ? Located(reference, (*stations)[n].row, calibration.error().message)
                                  : Located(survey, out.survey_rows[n], calibration.error().message)};
  }
  out.calibration = std::move(*calibration);
  return out;
}

// Writes one row per coil under the header. Without an r2 its cell is left empty, not dropped, so
// each row keeps its seven cells and the station count stays in the last.
std::string CalibrationText(const Calibration& calibration) {
  std::string out = std::string(kCalibrationHeader) + "\n";
  for (const CoilCalibration& c : calibration.coils) {
    out += CoilName(c.coil) + "," + ShortestText(c.a) + "," + ShortestText(c.b_mS_per_m) + "," + ShortestText(c.a_se) +
           "," + ShortestText(c.b_se_mS_per_m) + "," + (c.r2 ? ShortestText(*c.r2) : std::string()) + "," +
           std::to_string(c.stations) + "\n";
  }
  return out;
}

// None when the reference reaches deep enough for each coil. The indices in shallow->coils point
// into c.coils, while depth_m runs parallel to shallow->coils itself, hence the two ways of
// indexing below.
std::optional<std::string> ShallowReferenceText(const Calibration& c) {
  if (!c.shallow) return std::nullopt;
  std::string coils;
  for (std::size_t i = 0; i < c.shallow->coils.size(); ++i) {
    // Depths are rounded to a tenth of a metre: 15.89 becomes 158.9, then 159, then 15.9.
    coils += (i == 0 ? "" : ", ") + CoilName(c.coils[c.shallow->coils[i]].coil) + " (" +
             ShortestText(std::round(c.shallow->depth_m[i] * 10.0) / 10.0) + " m)";
  }
  return "the reference reaches only " + ShortestText(c.shallow->reach_m) + " m, above the depth that holds " +
         std::to_string(static_cast<int>(std::lround(kInvestigatedShare * 100.0))) + " % of the sensitivity of " +
         coils + ": below it their true ECa rest on the reference's deepest value";
}

// Only the coil, a and b columns are read, so a table with just these three is enough. The
// standard errors and other columns play no part in applying a line.
Expected<std::vector<CoilLine>> ReadCalibrationTable(const TextTable& table, const survey::CoilRules& rules) {
  const auto coil = Column(table, "coil"), a = Column(table, "a"), b = Column(table, "b");
  if (!coil || !a || !b) return Error{table.name + ": not a calibration table (" + kCalibrationHeader + ")"};
  std::vector<CoilLine> out;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const std::string name(Cell(table, r, *coil));
    auto parsed = survey::ParseCoilName(name, rules);
    if (!parsed) return Error{Located(table, r, "coil: " + parsed.error().message)};
    // Coils are compared as parsed and not by their text, so two spellings of one coil count as
    // the same. Each coil thus has at most one line in the result.
    for (const CoilLine& l : out) {
      if (l.coil == *parsed) return Error{Located(table, r, "coil " + name + " is calibrated twice")};
    }
    auto av = RequiredNumber(table, r, *a, "gain");
    if (!av) return av.error();
    auto bv = RequiredNumber(table, r, *b, "offset");
    if (!bv) return bv.error();
    // RequiredNumber has refused empty and infinite cells, so this is left to catch zero, which
    // would wipe out the readings, and negative gains, which would turn them round.
    if (!(*av > 0.0)) return Error{Located(table, r, "a: " + ShortestText(*av) + " is not a positive gain")};
    // The name is kept as the table spells it, for use in later messages.
    out.push_back({*parsed, name, *av, *bv});
  }
  if (out.empty()) return Error{table.name + ": no coil to calibrate"};
  return out;
}

// Changes the survey's cells in place and returns the headers of the ECa columns that no line
// covers; those columns stay as they were. The header and the coils are checked before the first
// cell changes, but a cell's fault comes up while rows are being rewritten, so the table is to be
// used only on success.
Expected<std::vector<std::string>> ApplyToTable(std::span<const CoilLine> lines, const survey::CoilRules& rules,
                                                TextTable& survey) {
  auto columns = survey::ReadSurveyHeader(survey.header, rules);
  if (!columns) return Error{survey.name + ": " + columns.error().message};
  std::vector<std::pair<std::size_t, const CoilLine*>> eca, err;
  std::vector<std::string> uncalibrated;
  for (const survey::CoilColumn& c : columns->readings) {
    if (c.reading != survey::Reading::kEca && c.reading != survey::Reading::kEcaErr) continue;
    const CoilLine* found = nullptr;
    for (const CoilLine& l : lines) {
      if (l.coil == columns->coils[c.coil]) found = &l;
    }
    if (!found) {
      // Only the ECa column is reported; an error column without a line is passed over in silence.
      if (c.reading == survey::Reading::kEca) uncalibrated.push_back(survey.header[c.index]);
      continue;
    }
    (c.reading == survey::Reading::kEca ? eca : err).emplace_back(c.index, found);
  }
  for (const CoilLine& l : lines) {
    bool there = false;
    // The pointers in eca point into lines, so comparing addresses tells whether this very entry
    // found a column. An error column alone does not count.
    for (const auto& [index, line] : eca) there = there || line == &l;
    if (!there) return Error{survey.name + ": no ECa column of coil " + l.name + ", which the calibration gives"};
  }
  // Numbers go back in the table's own notation, so with a decimal comma 10.5 is written as 10,5
  // and the file stays readable by the same rules.
  auto text = [&](double v) {
    std::string s = ShortestText(v);
    if (survey.decimal_comma) {
      for (char& c : s) {
        if (c == '.') c = ',';
      }
    }
    return s;
  };
  for (std::size_t r = 0; r < survey.rows.size(); ++r) {
    std::vector<std::string>& row = survey.rows[r];
    // The ECa cells of a row come first and its error cells second. Each cell is read and replaced
    // once, so no value is calibrated twice.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [index, line] : pass == 0 ? eca : err) {
        // A row that ends before this column is left short; no cell is added to it.
        if (index >= row.size()) continue;
        double v = 0.0;
        const survey::Reading kind = pass == 0 ? survey::Reading::kEca : survey::Reading::kEcaErr;
        if (auto fault = survey::ReadReadingCell(row[index], survey.header[index], kind, survey.decimal_comma, v)) {
          return Error{Located(survey, r, *fault)};
        }
        // A missing value keeps its cell's text as it was.
        if (std::isnan(v)) continue;
        const double out = pass == 0 ? ApplyToReading(line->a, line->b_mS_per_m, v) : ApplyToError(line->a, v);
        // A result beyond the range of a double stops the whole table here, whereas
        // CalibrationStep leaves such a reading as it was read.
        if (!std::isfinite(out)) {
          return Error{Located(survey, r, survey.header[index] + ": the calibrated value is not finite")};
        }
        row[index] = text(out);
      }
    }
  }
  return uncalibrated;
}

}  // namespace qxem::calibrate
