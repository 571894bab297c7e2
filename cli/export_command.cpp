/*
 * Turns a station file into either a GeoPackage point layer or a VTK file of layer cells, the
 * ending of the output name choosing which. RunExport checks the options against that ending,
 * reads the stations and their positions, then takes one of two paths: Fields hands the columns to
 * the GeoPackage writer, or Models gathers the layered models for the cell writer. Either result
 * is built in memory and goes out in one write followed by a commit, so a failure before that
 * point commits nothing. AddExportCommand binds the command line to the options and starts
 * RunExport from the parser's callback.
 */
#include "cli/export_command.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cli/number_format.h"
#include "cli/output_file.h"
#include "cli/station_file.h"
#include "qxem/maps/geopackage.h"
#include "qxem/maps/layer_cells.h"
#include "qxem/maps/memory_file.h"
#include "qxem/maps/spacing.h"
#include "qxem/units.h"

namespace qxem::cli {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool EndsWith(std::string_view s, std::string_view tail) {
  // The size test comes first: for a name shorter than the ending the unsigned subtraction would
  // wrap and substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Every column as a field: numbers where every cell with a value is a
// finite number and one has, text otherwise, so that nothing is lost.
std::vector<maps::Field> Fields(const StationFile& file) {
  std::vector<maps::Field> fields;
  for (std::size_t c = 0; c < file.header.size(); ++c) {
    maps::Field f;
    f.name = file.header[c];
    bool any = false, all = true;
    // One cell that is no number settles the column as text, so the scan stops there: 1.5, 2, east
    // gives a text field, while 1.5, a missing cell, 2 stays numeric.
    for (std::size_t r = 0; r < file.rows.size() && all; ++r) {
      const std::string_view cell = file.Cell(r, c);
      if (survey::IsMissingCell(cell)) continue;
      any = true;
      all = survey::ParseNumberCell(cell, file.decimal_comma).fault == NumberFault::kNone;
    }
    // A column without a single value leaves all true but any false, and so becomes text.
    f.numeric = any && all;
    for (std::size_t r = 0; r < file.rows.size(); ++r) {
      // Just one of numbers and text is filled, with one entry a row, so that entry r belongs to
      // station r.
      if (f.numeric) {
        f.numbers.push_back(file.Number(r, c));
      } else {
        f.text.emplace_back(file.Cell(r, c));
      }
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

// A number a station must have; throws InputError naming file, line and
// column, with `why` after an empty cell's.
double Required(const StationFile& file, std::size_t row, std::size_t column, const std::string& why) {
  const double v = file.Number(row, column);
  // A NaN from Number is taken to mean an empty cell.
  if (std::isnan(v)) throw InputError(Located(file.name, file.lines[row], file.header[column] + ": empty cell" + why));
  return v;
}

// The model under each station that has one, in mS/m and depths of layer
// bottoms; stations without a model (an inversion's error rows) have no
// column.
std::vector<maps::StationModel> Models(const StationFile& file, const Positions& at, const ExportOptions& options) {
  const survey::ModelColumns columns = ReadModelColumns(file, "no layered model to export");
  // One of these two is set by the choice below and the other stays empty, which is what lets the
  // loop read *doi whenever fixed_bottom is empty.
  std::optional<double> fixed_bottom;
  std::optional<std::size_t> doi;
  if (options.bottom == "doi") {
    doi = file.Column("doi");
    if (!doi) throw InputError(file.name + ": no doi column (as qxem invert writes): give --bottom DEPTH");
  } else {
    const ParsedNumber n = ParseNumber(options.bottom);
    // The negated comparison refuses NaN as well as zero and negative depths.
    if (n.fault != NumberFault::kNone || !(n.value > 0.0)) {
      throw UsageError("--bottom: \"" + options.bottom + "\" is not doi or a positive depth in metres");
    }
    fixed_bottom = n.value;
  }
  const auto elevation = file.Column("elevation");
  std::vector<maps::StationModel> models;
  for (std::size_t r = 0; r < file.rows.size(); ++r) {
    maps::StationModel m;
    if (!ReadModel(file, columns, r, m.conductivity, m.bottoms_m)) continue;
    m.x_m = at.x[r];
    m.y_m = at.y[r];
    // The row number, not the place in models: if rows 0 and 2 have models, the second entry still
    // says station 2.
    m.station = r;
    if (elevation) m.surface_m = Required(file, r, *elevation, "");
    m.bottom_m = fixed_bottom ? *fixed_bottom : Required(file, r, *doi, " (a station with a model needs its doi)");
    // A fixed bottom has passed this test already, so a failure here comes from the row's doi
    // cell.
    if (!(m.bottom_m > 0.0)) {
      throw InputError(Located(file.name, file.lines[r], "doi: " + FormatNumber(m.bottom_m) + " is not a positive depth"));
    }
    models.push_back(std::move(m));
  }
  if (models.empty()) throw InputError(file.name + ": no station has a model");
  return models;
}

}  // namespace

int RunExport(const ExportOptions& options) {
  const bool gpkg = EndsWith(options.output, ".gpkg");
  const bool vtu = EndsWith(options.output, ".vtu");
  if (!gpkg && !vtu) throw UsageError("-o " + options.output + ": the name must end in .gpkg or .vtu");
  if (vtu && !options.crs.empty()) throw UsageError("--crs goes with a .gpkg output (a .vtu has no CRS)");
  // The test is on the value, so --bottom doi spelled out with a .gpkg output passes like the
  // default.
  if (gpkg && (options.width_m || options.bottom != "doi")) throw UsageError("--width and --bottom go with a .vtu output");
  OutputFile out(options.output, options.output_options);
  const StationFile file = ReadStationFile(options.input);
  const Positions at = ReadPositions(file);
  // Built whole in memory, then written as every -o output is.
  const maps::MemoryFile package("export.gpkg");
  std::string vtu_text;
  try {
    if (gpkg) {
      const int epsg = ChooseCrs(file, options.crs);
      maps::WriteGeoPackage(at.x, at.y, Fields(file), epsg, options.layer, package.path());
    } else {
      const std::vector<maps::StationModel> models = Models(file, at, options);
      // NaN stands for "not given" until the median spacing replaces it.
      double width = options.width_m.value_or(kNaN);
      if (!options.width_m) {
        // Just the stations with a model count for the spacing, since the others get no column.
        std::vector<double> x, y;
        for (const auto& m : models) {
          x.push_back(m.x_m);
          y.push_back(m.y_m);
        }
        width = maps::MedianSpacing(x, y);
        if (std::isnan(width)) throw UsageError("the stations with a model are at one position: give --width M");
      }
      // Covers a width from the option, whose callback checks only that it is a number, and a
      // computed one; NaN and infinity fail too.
      if (!(width > 0.0) || !std::isfinite(width)) throw UsageError("--width: must be a positive number of metres");
      maps::LayerCellsText(models, width, vtu_text);
    }
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  } catch (const std::runtime_error& e) {
    // Errors of the command's own kind, such as the UsageErrors thrown inside the try, pass
    // unchanged with their own type; other runtime errors become an IoError that names the output.
    if (dynamic_cast<const CommandError*>(&e) != nullptr) throw;
    throw IoError(options.output + ": " + package.Unnamed(e.what()));
  }
  out.Write(gpkg ? package.Bytes() : std::string_view(vtu_text));
  out.Commit();
  return kExitDone;
}

void AddExportCommand(CLI::App& app, CommandResult& result) {
  // Shared because the parser keeps pointers to these fields and the callback runs after this
  // function has returned; the callback's copy of the pointer keeps them alive. The result is held
  // by reference and must outlive the parse.
  auto options = std::make_shared<ExportOptions>();
  CLI::App* sub = app.add_subcommand(
      "export", "Export the stations as a GeoPackage point layer (.gpkg) or the models as VTK layer cells (.vtu)");
  sub->add_option("FILE", options->input,
                  "Survey or inversion result: delimited text (comma, semicolon, tab or blanks) with x, y "
                  "columns in metres; standard input when absent or -")
      ->type_name("FILE");
  AddOutputOptions(sub, options->output, options->output_options);
  sub->get_option("-o")
      ->description("OUT.gpkg: every column of every station as a point layer; OUT.vtu: under each station a "
                    "column of hexahedra, one a layer, with cell data conductivity (mS/m), layer and station. "
                    "Built whole in memory first (about the file's size), then written as qxem forward's -o: "
                    "atomically, no file at all after a failure or a kill (or the one that was there, "
                    "untouched, its mode kept); a device, FIFO or socket is written in place")
      ->type_name("OUT.gpkg|OUT.vtu")
      ->required();
  sub->add_option("--crs", options->crs,
                  ".gpkg: the CRS where the file records none (its line \"# crs=EPSG:NNNN\"), or none for "
                  "local metres without one")
      ->type_name("EPSG:NNNN|none");
  sub->add_option("--layer", options->layer, ".gpkg: the layer's name")->capture_default_str();
  sub->add_option("--bottom", options->bottom,
                  ".vtu: where the columns end: doi (each station's depth of investigation) or a depth in "
                  "metres, to which the half-space is extended")
      ->type_name("doi|DEPTH")
      ->capture_default_str();
  // Bound to no variable: the callback reads the text itself, so a bad number gets this command's
  // own message and an absent option leaves width_m empty.
  CLI::Option* width = sub->add_option("--width", ".vtu: the columns' width in metres (default: the median distance from "
                                       "a station to its nearest neighbour)")
                           ->type_name("M");
  sub->callback([options, width, &result] {
    if (width->count() > 0) {
      const std::string text = width->as<std::string>();
      const ParsedNumber n = ParseNumber(text);
      if (n.fault != NumberFault::kNone) throw UsageError("--width: \"" + text + "\" is not a number");
      options->width_m = n.value;
    }
    result.status = RunExport(*options);
  });
}

}  // namespace qxem::cli
