/*
 * Loads a delimited-text table whole and answers what a map asks of it: its CRS, the stations'
 * positions and the layers of each row. ReadStationFile comes first and keeps the cells as text,
 * with the source line of each row; the other functions work from that copy. Cells become numbers
 * only when asked for, by the decimal mark the header's dialect gave. Contradictory or missing
 * choices of the user end in UsageError, bad contents of the file in InputError.
 */
#include "cli/station_file.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "cli/errors.h"
#include "cli/input_file.h"
#include "cli/number_format.h"
#include "cli/table_options.h"
#include "cli/table_reader.h"
#include "qxem/survey/byte_reader.h"
#include "qxem/survey/number_cell.h"
#include "qxem/survey/table_reader.h"
#include "qxem/maps/crs.h"
#include "qxem/units.h"

namespace qxem::cli {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can have for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Matches the exact spelling, case included, and the first of two equal names wins; ReadPositions,
// by contrast, ignores case.
std::optional<std::size_t> StationFile::Column(std::string_view wanted) const {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == wanted) return i;
  }
  return std::nullopt;
}

// The view points into rows, so it lasts only as long as that row is left unchanged. Only the
// column may be out of range; the row must exist.
std::string_view StationFile::Cell(std::size_t row, std::size_t column) const {
  return column < rows[row].size() ? std::string_view(rows[row][column]) : std::string_view();
}

std::optional<int> ParseEpsg(std::string_view text) {
  text = Trim(text);
  // Six characters are the prefix and at least one digit.
  if (text.size() < 6 || Lower(text.substr(0, 5)) != "epsg:") return std::nullopt;
  int code = 0;
  const char* first = text.data() + 5;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, code);
  // The number must run to the end of the text and be positive: "EPSG:32632x", "EPSG:0" and a code
  // too large for int all give nullopt. So does a space after the colon, since from_chars skips
  // none.
  if (ec != std::errc() || end != last || code <= 0) return std::nullopt;
  return code;
}

StationFile ReadStationFile(const std::string& path) {
  InputFile in(path);
  survey::ByteReader bytes(in);
  StationFile file;
  file.name = in.name();
  if (InputFormat(path, bytes) != TableFormat::kCsv) {
    throw UsageError(file.name + ": maps are made from delimited text (CSV), not JSON Lines");
  }
  CsvReader reader(bytes, file.name);
  survey::TableHeader header;
  if (!reader.ReadHeader(header)) throw InputError(Located(file.name, 1, "empty file: no header"));
  file.header = std::move(header.names);
  file.decimal_comma = header.dialect.decimal_comma;
  if (header.crs) {
    file.epsg = ParseEpsg(*header.crs);
    // An unreadable CRS stops the run; passed over, it would look to ChooseCrs like a file that
    // records none, and --crs could then override it.
    if (!file.epsg) throw InputError(Located(file.name, 1, "crs=" + *header.crs + " is not EPSG:NNNN"));
  }
  RecordBatch batch;
  while (reader.ReadRecord(batch)) {
  }
  for (std::size_t r = 0; r < batch.size(); ++r) {
    // Only longer rows are refused. A shorter one is kept as it is, and Cell gives empty text for
    // its missing end.
    if (batch.cells(r) > file.header.size()) {
      throw InputError(Located(file.name, batch.line(r),
                               std::to_string(batch.cells(r)) + " cells for " + std::to_string(file.header.size()) +
                                   " columns"));
    }
    std::vector<std::string> row;
    row.reserve(batch.cells(r));
    for (std::size_t c = 0; c < batch.cells(r); ++c) row.emplace_back(batch.cell(r, c));
    file.rows.push_back(std::move(row));
    // Kept in step with rows, so that lines[r] is where row r stands in messages.
    file.lines.push_back(batch.line(r));
  }
  return file;
}

// For a file recording 32632, an empty option or "epsg:32632" gives 32632, while "none" or another
// code throws. For a file without a CRS, a code is taken, "none" gives 0 and an empty option
// throws. Codes are compared as numbers, so the option's case does not matter.
int ChooseCrs(const StationFile& file, const std::string& crs_option) {
  const bool none = Lower(crs_option) == "none";
  std::optional<int> given;
  if (!crs_option.empty() && !none) {
    given = ParseEpsg(crs_option);
    if (!given) throw UsageError("--crs: \"" + crs_option + "\" is not EPSG:NNNN or none");
  }
  if (file.epsg) {
    if (none || (given && *given != *file.epsg)) {
      throw UsageError("--crs " + crs_option + " contradicts the CRS " + file.name + " records (EPSG:" +
                       std::to_string(*file.epsg) + ")");
    }
    given = file.epsg;
  }
  if (!given) {
    if (none) return 0;
    throw UsageError(file.name + " records no CRS (a line \"# crs=EPSG:NNNN\" before its header): give --crs EPSG:NNNN, "
                     "or --crs none for a map in local metres without one");
  }
  // Checks the code from either source, the file's own as well as the option's; a map without a
  // CRS has returned before this.
  if (auto fault = maps::ProjectedCrsFault(*given)) throw UsageError(*fault + ": a map needs x, y in metres");
  return *given;
}

double StationFile::Number(std::size_t row, std::size_t column) const {
  const std::string_view cell = Cell(row, column);
  // Tested before parsing, so that a missing cell, also one beyond the end of a short row, becomes
  // NaN instead of an error.
  if (survey::IsMissingCell(cell)) return std::numeric_limits<double>::quiet_NaN();
  const ParsedNumber n = survey::ParseNumberCell(cell, decimal_comma);
  if (n.fault == NumberFault::kNone) return n.value;
  throw InputError(Located(name, lines[row],
                           header[column] + ": \"" + std::string(cell) +
                               (n.fault == NumberFault::kNotFinite ? "\" is not a finite number" : "\" is not a number")));
}

Positions ReadPositions(const StationFile& file) {
  // Goes through the columns from the left and compares each with all the names, so with both "x"
  // and "easting" present the leftmost wins. The names must be given in lower case.
  auto find = [&](std::initializer_list<std::string_view> names) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < file.header.size(); ++i) {
      for (std::string_view n : names) {
        if (Lower(file.header[i]) == n) return i;
      }
    }
    return std::nullopt;
  };
  const auto x = find({"x", "easting"}), y = find({"y", "northing"});
  if (!x || !y) {
    // Only words the message: geographic columns are never used as positions.
    const bool geographic = find({"lat", "latitude"}) && find({"lon", "longitude"});
    throw InputError(file.name + ": no x and y columns (or easting and northing), the stations' projected positions" +
                     (geographic ? std::string("; lat and lon must be projected first") : std::string()));
  }
  Positions p;
  for (std::size_t r = 0; r < file.rows.size(); ++r) {
    for (const std::size_t c : {*x, *y}) {
      // Number would turn a missing cell into NaN, so it is refused here. Each row therefore adds
      // one x and one y, and entry r of both belongs to row r of the file.
      if (survey::IsMissingCell(file.Cell(r, c))) {
        throw InputError(Located(file.name, file.lines[r], file.header[c] + ": no position (an empty cell)"));
      }
      (c == *x ? p.x : p.y).push_back(file.Number(r, c));
    }
  }
  return p;
}

survey::ModelColumns ReadModelColumns(const StationFile& file, const std::string& what) {
  const survey::ModelHeader header = survey::ReadModelHeader(file.header);
  if (!header.columns) throw InputError(file.name + ": " + what + ": " + header.fault);
  return *header.columns;
}

// Clears both vectors before filling them, so a caller can reuse them from row to row, and a false
// return leaves them empty. A model of n layers gives n conductivities but n - 1 bottoms, the last
// layer having none.
bool ReadModel(const StationFile& file, const survey::ModelColumns& columns, std::size_t row,
               std::vector<double>& conductivity_mS_per_m, std::vector<double>& bottoms_m) {
  std::vector<std::string_view> cond, geom;
  for (std::size_t c : columns.conductivity) cond.push_back(file.Cell(row, c));
  for (std::size_t c : columns.geometry) geom.push_back(file.Cell(row, c));
  conductivity_mS_per_m.clear();
  bottoms_m.clear();
  bool any = false;
  // One filled cell is enough to make the row a model; a row with gaps goes on to BuildEarth.
  for (std::string_view c : cond) any = any || !survey::IsMissingCell(c);
  if (!any) return false;
  survey::EarthBuffer earth;
  if (auto fault = survey::BuildEarth(columns.units, cond, geom, false, file.decimal_comma, earth)) {
    throw InputError(Located(file.name, file.lines[row], *fault));
  }
  const bool layer_depth = columns.units == survey::ModelUnits::kLayerDepth;
  double depth = 0.0;
  for (std::size_t k = 0; k < earth.layers; ++k) {
    // The file's own mS/m, not a round trip through S/m.
    conductivity_mS_per_m.push_back(layer_depth ? survey::ParseNumberCell(cond[k], file.decimal_comma).value
                                                : MilliFromSiemens(earth.conductivity[k]));
    if (k + 1 < earth.layers) {
      // With kLayerDepth the cells are depths already and are taken as they stand. Otherwise
      // thicknesses are summed: 2 m and 3 m give bottoms at 2 m and 5 m.
      depth = layer_depth ? survey::ParseNumberCell(geom[k], file.decimal_comma).value : depth + earth.thickness[k];
      bottoms_m.push_back(depth);
    }
  }
  return true;
}

}  // namespace qxem::cli
