/*
 * Grids one number per station into a raster and writes it as a GeoTIFF. RunGrid refuses bad sizes
 * and output names before it reads the station file, then fills one value per row, either from a
 * column or from each station's layered model at a depth. NaN marks a station with no value on the
 * way to the gridding. The raster is built in memory and copied to the output, which is committed
 * last, so a failure before that leaves it uncommitted. AddGridCommand binds the command line to
 * the options and runs the command from its callback.
 */
#include "cli/grid_command.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cli/number_format.h"
#include "cli/output_file.h"
#include "cli/station_file.h"
#include "qxem/maps/geotiff.h"
#include "qxem/maps/grid.h"
#include "qxem/maps/layered_value.h"
#include "qxem/maps/memory_file.h"
#include "qxem/units.h"

namespace qxem::cli {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The unit of a column of the files qxem writes, for the raster's label.
std::string UnitOf(std::string_view column) {
  // substr stops at the end of a short column, so a name shorter than the prefix compares unequal
  // instead of failing.
  auto starts = [&](std::string_view p) { return column.substr(0, p.size()) == p; };
  if (starts("layer") || starts("HCP") || starts("VCP") || starts("PRP")) {
    // The test is for a part of the name, so a coil's error columns follow its readings:
    // HCP1f30000h0_quad_err gives ppt, and HCP1f30000h0, with neither part, gives mS/m.
    return column.find("_quad") != std::string_view::npos || column.find("_inph") != std::string_view::npos ? "ppt" : "mS/m";
  }
  if (starts("depth") || column == "doi" || starts("thick") || column == "x" || column == "y") return "m";
  if (starts("res")) return "ohm-m";
  if (column == "rms_pct" || column.ends_with("_change_pct")) return "%";
  return "";
}

// cond@DEPTH at each station: its model's conductivity at the depth, in
// mS/m; NaN where a station has no model (an inversion's error row).
std::vector<double> ConductivityAtDepth(const StationFile& file, double depth_m) {
  const survey::ModelColumns columns = ReadModelColumns(file, "cond@: the file has no model");
  // Starting from NaN means that a row for which ReadModel returns false needs no handling of its
  // own. sigma and bottoms are reused from row to row.
  std::vector<double> values(file.rows.size(), kNaN);
  std::vector<double> sigma, bottoms;
  for (std::size_t r = 0; r < file.rows.size(); ++r) {
    if (ReadModel(file, columns, r, sigma, bottoms)) values[r] = maps::ConductivityAt(sigma, bottoms, depth_m);
  }
  return values;
}

}  // namespace

int RunGrid(const GridCommandOptions& options) {
  // Written as !(x > 0) so that NaN is refused too; infinity needs its own test.
  if (!(options.cell_m > 0.0) || !std::isfinite(options.cell_m)) throw UsageError("--cell: must be a positive number of metres");
  // With a 5 m cell the default reach is 15 m. A finite but huge cell can overflow to infinity
  // here, which the next test refuses.
  const double reach = options.max_distance_m.value_or(3.0 * options.cell_m);
  if (!(reach > 0.0) || !std::isfinite(reach)) throw UsageError("--max-distance: must be a positive number of metres");
  if (options.output.empty() || options.output == "-") {
    throw UsageError("-o: this output needs a file name, not standard output");
  }
  OutputFile out(options.output, options.output_options);
  const StationFile file = ReadStationFile(options.input);
  const Positions at = ReadPositions(file);
  const int epsg = ChooseCrs(file, options.crs);

  std::vector<double> values;
  std::string unit;
  const std::string& v = options.value;
  if (v.rfind("cond@", 0) == 0) {
    const ParsedNumber depth = ParseNumber(std::string_view(v).substr(5));
    if (depth.fault != NumberFault::kNone || depth.value < 0.0) {
      throw UsageError("--value " + v + ": the depth must be a number of metres, 0 or more");
    }
    values = ConductivityAtDepth(file, depth.value);
    unit = "mS/m";
    if (options.within_doi) {
      const auto doi = file.Column("doi");
      if (!doi) throw InputError(file.name + ": --within-doi: no doi column");
      for (std::size_t r = 0; r < values.size(); ++r) {
        const double d = file.Number(r, *doi);
        // A depth equal to the doi keeps its value: at 2 m a doi of 2 stays and one of 1.5 becomes
        // NaN. The negated comparison also drops a station whose doi is NaN.
        if (!(depth.value <= d)) values[r] = kNaN;
      }
    }
  } else {
    if (options.within_doi) throw UsageError("--within-doi goes with --value cond@DEPTH");
    const auto column = file.Column(v);
    if (!column) {
      std::string names;
      for (const std::string& h : file.header) names += (names.empty() ? "" : ", ") + h;
      throw UsageError("--value " + v + ": no such column in " + file.name + " (it has " + names +
                       "), and not cond@DEPTH");
    }
    values.resize(file.rows.size());
    for (std::size_t r = 0; r < file.rows.size(); ++r) values[r] = file.Number(r, *column);
    unit = UnitOf(v);
  }

  maps::Raster raster;
  try {
    raster.grid = maps::GridStations(at.x, at.y, values,
                                     maps::GridOptions{.cell_m = options.cell_m, .method = options.method,
                                                       .max_distance_m = reach});
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string(e.what()));
  }
  raster.epsg = epsg;
  raster.description = v;
  raster.unit = unit;
  // Built whole in memory, then written as every -o output is.
  const maps::MemoryFile tiff("grid.tif");
  try {
    maps::WriteGeoTiff(raster, tiff.path());
  } catch (const std::runtime_error& e) {
    // The message names the -o path, as the in-memory name means nothing to the user.
    throw IoError(options.output + ": " + tiff.Unnamed(e.what()));
  }
  out.Write(tiff.Bytes());
  out.Commit();
  return kExitDone;
}

void AddGridCommand(CLI::App& app, CommandResult& result) {
  // Shared with the callback below, which keeps the options alive after this function returns;
  // CLI11 writes through these references while parsing.
  auto options = std::make_shared<GridCommandOptions>();
  CLI::App* sub = app.add_subcommand("grid", "Grid one value of every station of a survey or inversion result as a GeoTIFF");
  sub->add_option("FILE", options->input,
                  "Survey or inversion result: delimited text (comma, semicolon, tab or blanks) with x, y "
                  "columns in metres, as qxem forward and qxem invert write; standard input when absent or -")
      ->type_name("FILE");
  AddOutputOptions(sub, options->output, options->output_options);
  // AddOutputOptions has to come first: get_option throws for an option not yet added. Here -o
  // gets its own description and becomes required.
  sub->get_option("-o")
      ->description("The GeoTIFF to write, built whole in memory first (about the file's size), then as "
                    "qxem forward's -o: atomically, no file at all after a failure or a kill (or the one that was "
                    "there, untouched, its mode kept); a device, FIFO or socket is written in place")
      ->type_name("OUT.tif")
      ->required();
  sub->add_option("--value", options->value,
                  "What to grid: a column (an ECa coil column, layer2, depth1, doi, chi2, ...), or cond@DEPTH, "
                  "the conductivity (mS/m) at DEPTH m in each station's model")
      ->type_name("COLUMN|cond@DEPTH")
      ->required();
  sub->add_option("--cell", options->cell_m, "The side of a square cell, in metres; the cells' edges are "
                                             "multiples of it")
      ->type_name("M")
      ->required();
  sub->add_option("--method", options->method,
                  "GDAL's gridding, as gdal_grid -a takes it: invdist[:power=P:smoothing=S:...] (inverse distance "
                  "to a power), invdistnn, average, nearest (nearest neighbour) or linear (on the Delaunay "
                  "triangulation); a cell without a value is NaN")
      ->type_name("ALGORITHM[:PARAM=VALUE...]")
      ->capture_default_str();
  // Bound to no variable: the callback reads its text with ParseNumber, and leaving it out keeps
  // max_distance_m empty, so that RunGrid can derive the default from the cell.
  CLI::Option* reach = sub->add_option("--max-distance", "Cells farther than M metres from every station are NaN "
                                                         "(default: 3 cells)")
                           ->type_name("M");
  sub->add_option("--crs", options->crs,
                  "The CRS where the file records none (its line \"# crs=EPSG:NNNN\"), or none for a raster "
                  "in local metres without one")
      ->type_name("EPSG:NNNN|none");
  sub->add_flag("--within-doi", options->within_doi,
                "With cond@DEPTH: no value at stations whose depth of investigation is shallower than DEPTH");
  sub->callback([options, reach, &result] {
    if (reach->count() > 0) {
      const std::string text = reach->as<std::string>();
      const ParsedNumber n = ParseNumber(text);
      if (n.fault != NumberFault::kNone) throw UsageError("--max-distance: \"" + text + "\" is not a number");
      options->max_distance_m = n.value;
    }
    result.status = RunGrid(*options);
  });
}

}  // namespace qxem::cli
