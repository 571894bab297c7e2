/*
 * Turns a survey table, CSV or JSON Lines, into one output row of layered-earth results per
 * station. InvertRun settles columns and coils from the header or first line before it creates the
 * output. Chunks of rows then go through Read, Work and Write: Work parses and prepares stations
 * on several threads, and Write adds up counts and emits rows in file order. A station on its own
 * gets its row in Work; coupled stations are pushed into the inversion by Write, and their results
 * come back later, the remaining ones from Finish. Several survey files are first merged into one
 * with a time column.
 */
#include "cli/invert_command.h"

#include <tbb/enumerable_thread_specific.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/input_file.h"
#include "cli/json_line.h"
#include "cli/number_format.h"
#include "cli/output_file.h"
#include "cli/pipeline.h"
#include "cli/progress.h"
#include "cli/table_options.h"
#include "cli/survey_table.h"
#include "cli/table_reader.h"
#include "cli/table_writer.h"
#include "cli/time_lapse_files.h"
#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/invert/blocky.h"
#include "qxem/invert/lateral.h"
#include "qxem/invert/poor_fit.h"
#include "qxem/invert/posterior.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/smooth.h"
#include "qxem/invert/station.h"
#include "qxem/invert/survey_inversion.h"
#include "qxem/invert/survey_options_text.h"
#include "qxem/invert/time_lapse.h"
#include "qxem/survey/coil_columns.h"
#include "qxem/survey/number_cell.h"
#include "qxem/units.h"

namespace qxem::cli {

namespace {

using invert::FitKind;
using invert::PoorFit;
using invert::StationResult;

// An inversion takes milliseconds a station: small chunks keep every
// thread busy and the progress line moving.
constexpr std::size_t kChunkRows = 8;
// 64 KiB. ReadBatch takes this limit along with the row limit, and Run writes out the rows that
// come from Finish whenever they reach this size.
constexpr std::size_t kChunkBytes = 1 << 16;

using survey::CoilColumn;
using survey::Reading;

// How the _err cells are taken, how many were not standard deviations, and
// how many cells were not finite.
struct ErrorCells {
  bool use = true;
  std::size_t not_positive = 0;
  std::size_t not_finite = 0;
};

// One cell of a reading or its error into the station, in engine units;
// the fault names the column. An error cell that is zero or negative
// (software that writes, say, a stacking spread there) leaves its reading
// to the error model, counted.
std::optional<std::string> TakeCell(std::string_view cell, std::string_view column, Reading reading,
                                    std::size_t coil, bool decimal_comma, invert::Station& s, ErrorCells& errors) {
  const bool is_error = survey::IsErrorReading(reading);
  // Returning before the cell is read means that text which is no number is not a fault in an
  // ignored error column, and that nothing there is counted.
  if (is_error && !errors.use) return std::nullopt;
  double v = 0.0;
  bool not_finite = false;
  if (auto fault = survey::ReadReadingCell(cell, column, reading, decimal_comma, v, &not_finite)) return fault;
  // An instrument may mark an over-range reading inf: left out as empty.
  errors.not_finite += not_finite ? 1 : 0;
  // NaN is how a missing cell comes back; the station's entry already holds NaN from ResetStation
  // and is left so.
  if (std::isnan(v)) return std::nullopt;
  // For a cell of 0 or -0.3 the error's entry stays NaN; the reading itself, in its own column, is
  // kept.
  if (is_error && !(v > 0.0)) {
    ++errors.not_positive;
    return std::nullopt;
  }
  // Conductivities go in as S/m, so 25 mS/m is stored as 0.025; quadrature and in-phase stay in
  // ppt. An ECa error is scaled as its reading is.
  switch (reading) {
    case Reading::kEca: s.eca[coil] = SiemensFromMilli(v); break;
    case Reading::kQuad: s.quad[coil] = v; break;
    case Reading::kInph: s.inph[coil] = v; break;
    case Reading::kEcaErr: s.eca_err[coil] = SiemensFromMilli(v); break;
    case Reading::kQuadErr: s.quad_err[coil] = v; break;
    case Reading::kInphErr: s.inph_err[coil] = v; break;
  }
  return std::nullopt;
}

// NaN marks a reading or error as absent, so TakeCell has to store just what is present. assign
// also gives the vectors their size back after Work has moved the station away.
void ResetStation(invert::Station& s, std::size_t coils) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto* v : {&s.eca, &s.eca_err, &s.quad, &s.quad_err, &s.inph, &s.inph_err}) v->assign(coils, nan);
}

// One row on its way through the pipeline. A chunk may be reused, so Work resets the pass text,
// height, index and readings for each row; Write moves pass, prepared and the time-lapse cells out
// when stations are coupled.
struct Parsed {
  std::string pass;  // the passed-through cells, formatted for the output
  invert::SurveyStation station;
  invert::PreparedStation prepared;
  std::string line;  // the line column's cell, when coupling
  std::string time, station_key;  // time-lapse: the time and station columns' cells
};

// Columns that place a station: x, y (or easting, northing; any letter
// case) in metres, and its line.
bool IsColumn(std::string_view name, std::initializer_list<std::string_view> names) {
  // The names passed in must be lower case, as only the column's letters are lowered: Easting
  // matches easting. The length test comes first and keeps n[i] within bounds. The cast to
  // unsigned char is needed because tolower is undefined for most negative values.
  for (std::string_view n : names) {
    if (name.size() != n.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(name[i])) == n[i];
    }
    if (same) return true;
  }
  return false;
}

// A station's coordinate from its cell; the fault names the column.
std::optional<std::string> TakeCoordinate(std::string_view cell, const std::string& column, bool decimal_comma,
                                          double& value) {
  // A missing coordinate is a fault, where a missing reading is just a NaN, since ties and date
  // matching have nothing to go by without it.
  if (survey::IsMissingCell(cell)) return column + ": no position (spatial coupling needs one at every station)";
  const ParsedNumber n = survey::ParseNumberCell(cell, decimal_comma);
  if (n.fault != NumberFault::kNone) return column + ": \"" + std::string(cell) + "\" is not a position in metres";
  value = n.value;
  return std::nullopt;
}

// The unit handed from Read to Work to Write. Read clears it and fills records, Work fills rows,
// out and samples or sets error, and Write consumes them. Failures travel inside as error or
// fatal, so that the rows ahead of them are written before the run stops.
struct Chunk {
  RecordBatch records;
  std::vector<Parsed> rows;
  std::string out;
  std::size_t errors_not_positive = 0;  // _err cells left to the error model
  std::size_t cells_not_finite = 0;     // reading cells left out as empty
  // record is the row's index within the chunk, so it is also the number of good rows ahead of it.
  struct RowError {
    std::size_t record;
    std::string reason;
  };
  std::optional<RowError> error;  // the first bad row
  // A failure of the read itself, kept by Read and rethrown by Write after the chunk's rows are
  // out.
  std::exception_ptr fatal;
  std::uint64_t bytes = 0;
  std::uint64_t first_station = 0;  // position of the first row in the survey
  std::string samples;              // the posterior's draws, CSV rows
};

// Buffers for one thread, reused from row to row to save allocation. keys holds views of the
// member names and by_column pointers into members, so both are valid only until members is split
// anew.
struct Scratch {
  Workspace workspace;
  std::vector<JsonMember> members, readings, fields;
  std::unordered_set<std::string_view> keys;
  std::vector<const JsonMember*> by_column;
};

// Run drives the rest: options, ReadHeader, Prepare, CheckOutputNames, then the pipeline. The
// order matters, since Prepare needs the coils and column names of the header, and the output
// names depend on the layer count and flags that Prepare sets. Work is const because threads share
// this object; it passes its counts to Write through the chunk.
class InvertRun {
 public:
  explicit InvertRun(const InvertOptions& options) : options_(options) {}
  int Run();

 private:
  void ReadHeader();
  void Prepare();
  std::vector<std::string> OutputNames() const;
  std::string CsvHeaderLine() const;
  bool Read(Chunk& chunk);
  void Work(Chunk& chunk, Scratch& s) const;
  void Write(Chunk& chunk);
  void CheckOutputNames();
  std::optional<std::string> ParseCsvRow(Chunk& chunk, std::size_t r, Parsed& p) const;
  std::optional<std::string> ParseJsonRow(Chunk& chunk, std::size_t r, Parsed& p, Scratch& s) const;
  void AppendRow(const std::string& pass, const StationResult& r, const invert::PosteriorResult& post,
                 const std::vector<double>& change_pct, std::string& out) const;
  void AppendSamples(std::uint64_t station, const invert::PosteriorResult& post, std::string& out) const;
  // "file:line: message" naming the user's file and line, also when the
  // survey read is a copy of the user's files.
  std::string Where(std::size_t line, const std::string& message) const {
    return options_.origins ? options_.origins->Located(line, message) : Located(input_->name(), line, message);
  }
  // --rename's pairs; throws UsageError.
  survey::Renames Renames() const {
    if (options_.names.rename.empty()) return {};
    auto renames = survey::ParseRenames(options_.names.rename);
    if (!renames) throw UsageError("--rename: " + renames.error().message);
    return std::move(*renames);
  }

  // Held by reference: the options must outlive the run.
  const InvertOptions& options_;
  TableFormat in_format_ = TableFormat::kCsv, out_format_ = TableFormat::kCsv;
  invert::SurveyOptions survey_;
  bool use_error_columns_ = true;
  std::size_t errors_not_positive_ = 0;
  std::size_t cells_not_finite_ = 0;
  PoorFit poor_fit_;
  std::vector<Coil> coils_;
  std::optional<Forward> forward_;
  std::optional<invert::SurveyInversion> inversion_;
  std::size_t layers_ = 0;  // of every model written
  bool has_equivalence_ = false;
  bool has_posterior_ = false;
  bool coupled_ = false, field_ = false;
  // The front belongs to the next result the inversion hands back: rows are queued in the order
  // they are pushed, and results are matched to them by order alone.
  std::deque<std::string> coupled_rows_;  // pushed and not yet written
  std::size_t field_stations_ = 0;
  // Coupling: the line column and, for a field, the position columns (names
  // of passed-through columns).
  std::optional<std::string> line_column_, x_column_, y_column_;
  std::optional<std::string> time_column_, station_column_;  // time-lapse
  std::vector<std::string> field_times_, field_keys_;  // time-lapse: the stations' cells
  std::vector<invert::Place> field_places_;           // time-lapse: matching the dates' stations by x, y
  // A line cell's text to its number, given in order of first appearance.
  std::unordered_map<std::string, std::int64_t> line_numbers_;
  std::optional<std::string> ReadPlace(const Chunk& chunk, std::size_t r, Parsed& p, const Scratch& s) const;
  void TakeCoupled(std::vector<invert::SurveyResult>&& results, std::string& out);
  invert::TimeLapseDates Dates(std::vector<std::int64_t>& station, std::vector<std::int64_t>& date) const;

  std::unique_ptr<PlacedSurvey> placed_;
  std::unique_ptr<InputFile> input_;
  std::unique_ptr<survey::ByteReader> bytes_;
  std::unique_ptr<CsvReader> csv_;
  std::unique_ptr<LineReader> lines_;
  RecordBatch pending_;
  bool reading_done_ = false;
  std::vector<std::string> header_;
  std::size_t header_line_ = 1;
  std::optional<std::string> crs_;  // the survey's "# crs=" line, passed on with its x,y
  std::vector<CoilColumn> coil_columns_;
  std::vector<std::size_t> passthrough_;  // CSV input
  std::vector<std::string> pass_names_;   // the output's passed-through columns (CSV output)
  // The keys are views of the strings in pass_names_, so that vector must not change once
  // ReadHeader has filled this map.
  std::unordered_map<std::string_view, std::size_t> pass_index_;  // a name's place among them
  std::unordered_map<std::string, std::size_t> coil_by_name_;     // JSON input: a readings key's coil
  std::optional<std::size_t> height_column_;                      // CSV input
  survey::CoilRules rules_;
  std::unordered_set<std::string> output_names_;

  std::unique_ptr<OutputFile> output_;
  std::unique_ptr<OutputFile> samples_;
  std::uint64_t stations_read_ = 0;
  std::unique_ptr<Progress> progress_;
  std::uint64_t rows_done_ = 0;
  bool rows_on_terminal_ = false;
};

// The option names the inversion's errors give.
invert::SurveyNames OptionNames() {
  invert::SurveyNames n;
  // Each pair is a pointer to a member and the text to store there, which ties the library's
  // messages to the option the user typed.
  for (auto [name, option] : {std::pair{&n.layers, "--layers"}, {&n.starts, "--starts"}, {&n.fit, "--fit"},
                              {&n.error, "--error"}, {&n.bounds, "--bounds"}, {&n.error_columns, "--error-columns"},
                              {&n.seed, "--seed"}, {&n.depths, "--depths"}, {&n.alpha, "--alpha"}, {&n.smooth, "--smooth"},
                              {&n.lateral, "--lateral"}, {&n.neighbours, "--neighbours"}, {&n.max_edge, "--max-edge"},
                              {&n.posterior, "--posterior"}, {&n.samples, "--samples"},
                              {&n.spatial, "--neighbours spatial"}, {&n.time_lapse, "--time-lapse"},
                              {&n.gamma, "--gamma"}, {&n.reference, "--reference"},
                              {&n.height_option, "--height"}}) {
    *name = option;
  }
  n.depths_fault = "--depths: ";
  n.lateral_fault = "--lateral: ";
  n.posterior_fault = "--posterior: ";
  return n;
}

// Settles the coils, the reading columns and the passed-through names. CSV takes them from the
// header row; JSON Lines have none, so the first line's fields stand in, and later lines may not
// bring new coils or, for CSV output, new fields. pass_names_, coils_ and pass_index_ are fixed
// from here on, and row parsing relies on their order.
void InvertRun::ReadHeader() {
  const std::string& file = input_->name();
  // Which kinds of reading the survey has, for the fit's check.
  bool eca_column = false, quad_column = false, inph_column = false;
  auto has = [&](Reading r) {
    eca_column = eca_column || r == Reading::kEca;
    quad_column = quad_column || r == Reading::kQuad;
    inph_column = inph_column || r == Reading::kInph;
  };
  rules_ = CoilRulesOf(options_.names);
  const survey::CoilRules& rules = rules_;
  if (in_format_ == TableFormat::kCsv) {
    // A placed copy is comma-separated and renamed already.
    const bool placed = placed_ && placed_->placed();
    csv_ = std::make_unique<CsvReader>(*bytes_, file,
                                       placed ? survey::Delimiter::kComma : ParseDelimiterOption(options_.delimiter));
    survey::TableHeader table;
    if (!csv_->ReadHeader(table)) throw InputError(Where(1, "empty file: no header"));
    header_ = std::move(table.names);
    header_line_ = table.line;
    crs_ = std::move(table.crs);
    if (!placed) {
      if (auto e = survey::ApplyRenames(Renames(), header_)) {
        throw InputError(Where(header_line_, "--rename: " + e->message));
      }
    }
    auto columns = survey::ReadSurveyHeader(header_, rules);
    if (!columns) throw InputError(Where(header_line_, columns.error().message));
    coils_ = std::move(columns->coils);
    coil_columns_ = std::move(columns->readings);
    passthrough_ = std::move(columns->passthrough);
    height_column_ = columns->height;
    for (std::size_t i : passthrough_) pass_names_.push_back(header_[i]);
    for (const CoilColumn& c : coil_columns_) has(c.reading);
  } else {
    lines_ = std::make_unique<LineReader>(*bytes_);
    // The line stays in pending_, which Read later hands to ReadBatch, because it is a station as
    // well as the source of the columns.
    if (!lines_->ReadLine(pending_)) throw InputError(Where(1, "empty file: no stations"));
    const std::size_t line = pending_.line(0);
    header_line_ = line;
    std::vector<JsonMember> members, readings, fields;
    if (auto bad = SplitJsonObject(pending_.cell(0, 0), members)) throw InputError(Where(line, *bad));
    for (const JsonMember& m : members) {
      if (m.key != "readings") {
        pass_names_.push_back(m.key);
        continue;
      }
      if (m.value.kind != JsonKind::kObject) throw InputError(Where(line, "readings: not an object"));
      SplitJsonObject(m.value.text, readings);
      for (const JsonMember& r : readings) {
        if (coil_by_name_.count(r.key) != 0) continue;
        auto coil = survey::ParseCoilColumn(r.key, r.key, rules, "a coil");
        if (!coil) throw InputError(Where(line, "readings: " + coil.error().message));
        // A coil found already in coils_ keeps its index, so two spellings of one coil share it.
        // For a new one, at is the end, whose distance is the index push_back is about to fill; it
        // has to be taken first, since push_back invalidates at.
        const auto at = std::find(coils_.begin(), coils_.end(), *coil);
        coil_by_name_.emplace(r.key, static_cast<std::size_t>(at - coils_.begin()));
        if (at == coils_.end()) coils_.push_back(*coil);
        // A coil given as null still counts as a coil but shows no kind of reading.
        if (r.value.kind != JsonKind::kObject) continue;
        SplitJsonObject(r.value.text, fields);
        for (const JsonMember& f : fields) {
          if (f.key == "eca") has(Reading::kEca);
          if (f.key == "quad") has(Reading::kQuad);
          if (f.key == "inph") has(Reading::kInph);
        }
      }
    }
  }
  for (std::size_t k = 0; k < pass_names_.size(); ++k) pass_index_.emplace(pass_names_[k], k);
  const std::size_t header_line = header_line_;
  if (coils_.empty()) {
    throw InputError(Where(header_line, csv_ ? "no coil columns (HCP.., VCP.., PRP..)" : "no readings field"));
  }
  // Checked against the columns, or the first JSON line's fields, so that a survey with ECa alone
  // is refused for --fit quad before the output is opened.
  if (auto e = invert::CheckFittedReadings(survey_.fit, options_.fit, eca_column, quad_column, inph_column, OptionNames())) {
    throw InputError(Where(header_line, e->message));
  }
}

// Runs after Prepare, because OutputNames depends on the number of layers and on which optional
// columns the inversion writes. A clash is refused and not renamed, as a reader could not tell two
// columns of one name apart.
void InvertRun::CheckOutputNames() {
  if (csv_ && out_format_ == TableFormat::kJsonl) {
    if (auto e = survey::CheckFieldNames(header_)) throw InputError(Where(header_line_, e->message));
  }
  const std::vector<std::string> taken = OutputNames();
  // Kept for ParseJsonRow, since a later JSON line may hold fields that the first lacked.
  output_names_.insert(taken.begin(), taken.end());
  for (const std::string& name : pass_names_) {
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) {
      throw InputError(Where(header_line_,
                               "column " + name + " would clash with an output column of that name"));
    }
  }
}

// Builds the forward model and the inversion, then drops the columns that this run will not use.
// Which columns were found goes into survey_ before Create, so that its checks and its default
// neighbours can rest on them.
void InvertRun::Prepare() {
  auto transform = ParseTransform(options_.transform);
  if (!transform) throw UsageError("--transform: " + transform.error().message);
  auto forward = Forward::Create(coils_, *transform);
  if (!forward) throw UsageError(forward.error().message);
  forward_.emplace(std::move(*forward));
  // The first match wins: with both x and easting present, the one that comes first in the file is
  // the x column. Time and station columns are looked for only with --time-lapse, and are
  // otherwise plain passed-through cells.
  for (const std::string& name : pass_names_) {
    if (options_.time_lapse && !time_column_ && IsColumn(name, {"time"})) time_column_ = name;
    if (options_.time_lapse && !station_column_ && IsColumn(name, {"station"})) station_column_ = name;
    if (!line_column_ && IsColumn(name, {"line"})) line_column_ = name;
    if (!x_column_ && IsColumn(name, {"x", "easting"})) x_column_ = name;
    if (!y_column_ && IsColumn(name, {"y", "northing"})) y_column_ = name;
  }
  survey_.positions = x_column_ && y_column_;
  survey_.station_heights = height_column_.has_value();
  survey_.lines = line_column_.has_value();
  survey_.times = time_column_.has_value();
  survey_.station_keys = station_column_.has_value();
  auto inversion = invert::SurveyInversion::Create(*forward_, survey_, OptionNames());
  if (!inversion) throw UsageError(inversion.error().message);
  inversion_.emplace(std::move(*inversion));
  layers_ = inversion_->layers();
  has_equivalence_ = inversion_->equivalence();
  has_posterior_ = survey_.posterior > 0;
  coupled_ = inversion_->coupled();
  field_ = inversion_->field();
  // The columns the coupling reads: positions where the ties or the
  // matching of dates need them.
  if (!coupled_) line_column_.reset();
  // A time-lapse field tied in file order and matched by its station column needs no positions, so
  // a missing x there is not a fault: ReadPlace reads coordinates only while x_column_ is set.
  if (!field_ || (!inversion_->spatial() && station_column_)) {
    x_column_.reset();
    y_column_.reset();
  }
}

// The names, in order, of the cells AppendRow writes in CSV; the two must be changed together. For
// 3 layers and no optional columns that is 3 layer, 2 depth, chi2, rms_pct, 10 range, doi and
// error columns, 19 in total; equivalence adds 10, a posterior 16 and time-lapse 3.
std::vector<std::string> InvertRun::OutputNames() const {
  std::vector<std::string> names;
  const std::size_t layers = layers_;
  for (std::size_t k = 1; k <= layers; ++k) names.push_back("layer" + std::to_string(k));
  for (std::size_t k = 1; k < layers; ++k) names.push_back("depth" + std::to_string(k));
  names.push_back("chi2");
  names.push_back("rms_pct");
  auto ranges = [&](const char* lo, const char* hi) {
    for (std::size_t k = 1; k <= layers; ++k) {
      names.push_back("layer" + std::to_string(k) + lo);
      names.push_back("layer" + std::to_string(k) + hi);
    }
    for (std::size_t k = 1; k < layers; ++k) {
      names.push_back("depth" + std::to_string(k) + lo);
      names.push_back("depth" + std::to_string(k) + hi);
    }
  };
  ranges("_lo", "_hi");
  if (has_equivalence_) ranges("_min", "_max");
  names.push_back("doi");
  if (has_posterior_) {
    for (std::size_t k = 1; k <= layers; ++k) {
      for (const char* q : {"_p05", "_p50", "_p95"}) names.push_back("layer" + std::to_string(k) + q);
    }
    for (std::size_t k = 1; k < layers; ++k) {
      for (const char* q : {"_p05", "_p50", "_p95"}) names.push_back("depth" + std::to_string(k) + q);
    }
    names.push_back("rhat");
  }
  if (options_.time_lapse) {
    for (std::size_t k = 1; k <= layers; ++k) names.push_back("layer" + std::to_string(k) + "_change_pct");
  }
  names.push_back("error");
  return names;
}

std::string InvertRun::CsvHeaderLine() const {
  std::string line;
  bool first = true;
  auto add = [&](std::string_view name) {
    if (!first) line.push_back(',');
    first = false;
    AppendCsvCell(line, name);
  };
  for (const std::string& name : pass_names_) add(name);
  for (const std::string& name : OutputNames()) add(name);
  line.push_back('\n');
  return line;
}

// Returns false once there is nothing left to hand on. It changes the readers and stations_read_
// without a lock, so calls must not overlap.
bool InvertRun::Read(Chunk& chunk) {
  chunk.records.Clear();
  chunk.out.clear();
  chunk.errors_not_positive = 0;
  chunk.cells_not_finite = 0;
  chunk.error.reset();
  chunk.fatal = nullptr;
  chunk.samples.clear();
  // Taken before the count grows: after two chunks of 8 rows, the third starts at station 16,
  // counted from 0.
  chunk.first_station = stations_read_;
  if (reading_done_) return false;
  try {
    reading_done_ = !ReadBatch(chunk.records, pending_, csv_.get(), lines_.get(), kChunkRows,
                               kChunkBytes);
  } catch (const CommandError&) {
    // Kept instead of thrown, so that the rows read before the failure still pass through Work and
    // Write.
    chunk.fatal = std::current_exception();
    reading_done_ = true;
  }
  chunk.bytes = input_->bytes_read();
  stations_read_ += chunk.records.size();
  // A chunk with a failure and no rows must still be passed on, or the failure would be lost.
  return !chunk.records.empty() || chunk.fatal;
}

// Writes the passed-through cells in the output's format to p.pass and the readings to p.station.
// It returns a fault without its file and line, which Write adds. Counts reach the chunk only when
// the whole row is good.
std::optional<std::string> InvertRun::ParseCsvRow(Chunk& chunk, std::size_t r, Parsed& p) const {
  const RecordBatch& b = chunk.records;
  // Comes first because the column indexes below are the header's and would run past a short row.
  if (b.cells(r) != header_.size()) {
    return std::to_string(b.cells(r)) + " cells where the header has " + std::to_string(header_.size());
  }
  for (std::size_t k = 0; k < passthrough_.size(); ++k) {
    const std::string_view cell = b.cell(r, passthrough_[k]);
    if (out_format_ == TableFormat::kCsv) {
      if (k > 0) p.pass.push_back(',');
      AppendCsvCell(p.pass, cell);
    } else {
      if (k > 0) p.pass.append(", ");
      AppendJsonString(p.pass, header_[passthrough_[k]]);
      p.pass.append(": ");
      AppendCsvCellAsJson(p.pass, cell);
    }
  }
  ErrorCells errors{use_error_columns_};
  const bool decimal_comma = csv_->dialect().decimal_comma;
  for (const CoilColumn& c : coil_columns_) {
    if (auto fault =
            TakeCell(b.cell(r, c.index), header_[c.index], c.reading, c.coil, decimal_comma, p.station.readings, errors)) {
      return fault;
    }
  }
  if (height_column_) {
    const std::size_t i = *height_column_;
    if (auto fault = survey::ReadHeightCell(b.cell(r, i), header_[i], decimal_comma, p.station.height)) return fault;
  }
  chunk.errors_not_positive += errors.not_positive;
  chunk.cells_not_finite += errors.not_finite;
  return std::nullopt;
}

// The counterpart of ParseCsvRow for a JSON line. Members may come in a different order on each
// line, so they are found by name and, for CSV output, laid out in the first line's order.
// s.members is still needed by ReadPlace after this returns.
std::optional<std::string> InvertRun::ParseJsonRow(Chunk& chunk, std::size_t r, Parsed& p,
                                                   Scratch& s) const {
  if (auto bad = SplitJsonObject(chunk.records.cell(r, 0), s.members)) return bad;
  const JsonMember* readings = nullptr;
  const JsonMember* height = nullptr;
  s.keys.clear();
  for (const JsonMember& m : s.members) {
    // A repeated field would make it unclear which value belongs in the output column, so the row
    // is refused.
    if (!s.keys.insert(m.key).second) return "duplicated field " + m.key;
    if (m.key == "readings") readings = &m;
    if (m.key == "height") height = &m;
  }
  if (height != nullptr && height->value.kind != JsonKind::kNull) {
    // A JSON line can bring a height at any point of the file, too late for Prepare, which tells
    // the inversion only of a CSV height column; so it is refused row by row.
    if (coupled_) return std::string("height: --lateral couples stations of one coil height, not each at its own");
    if (height->value.kind != JsonKind::kNumber) return "height: " + std::string(height->value.text) + " is not a number";
    if (auto fault = survey::ReadHeightCell(height->value.text, "height", false, p.station.height)) return fault;
  }
  if (out_format_ == TableFormat::kJsonl) {
    bool first = true;
    for (const JsonMember& m : s.members) {
      // The readings object itself is not passed through; its address tells it from the other
      // members.
      if (&m == readings) continue;
      if (output_names_.count(m.key) != 0) {
        return "field " + m.key + " would clash with the output's field of that name";
      }
      if (!first) p.pass.append(", ");
      first = false;
      // Key and value are copied as written, so numbers and escapes in the input are not
      // reformatted.
      p.pass.append(m.raw_key);
      p.pass.append(": ");
      p.pass.append(m.value.text);
    }
  } else {
    // Fields missing from this line stay null pointers and give empty cells. With x, y and line as
    // the first line's fields, a line holding just y = 5 gives the cells ",5,".
    s.by_column.assign(pass_names_.size(), nullptr);
    for (const JsonMember& m : s.members) {
      if (&m == readings) continue;
      const auto at = pass_index_.find(m.key);
      if (at == pass_index_.end()) {
        return "field " + m.key + " is not among the first line's fields, which make the columns";
      }
      s.by_column[at->second] = &m;
    }
    for (std::size_t k = 0; k < pass_names_.size(); ++k) {
      if (k > 0) p.pass.push_back(',');
      if (s.by_column[k] != nullptr) AppendJsonAsCsvCell(p.pass, s.by_column[k]->value);
    }
  }
  if (!readings) return std::nullopt;  // no readings at all: the station's error says so
  if (readings->value.kind == JsonKind::kNull) return std::nullopt;
  if (readings->value.kind != JsonKind::kObject) return std::string("readings: not an object");
  SplitJsonObject(readings->value.text, s.readings);
  for (const JsonMember& coil_member : s.readings) {
    std::size_t c = 0;
    // The map holds the spellings of the first line. Another spelling is parsed on each row and
    // looked up among the coils; it is not added to the map, because threads share the map and
    // this method is const.
    if (const auto known = coil_by_name_.find(coil_member.key); known != coil_by_name_.end()) {
      c = known->second;
    } else {
      auto coil = survey::ParseCoilColumn(coil_member.key, coil_member.key, rules_, "a coil");
      if (!coil) return "readings: " + coil.error().message;
      const auto at = std::find(coils_.begin(), coils_.end(), *coil);
      if (at == coils_.end()) return "readings: " + coil_member.key + " is not among the first line's coils";
      c = static_cast<std::size_t>(at - coils_.begin());
    }
    // A null coil or a null field leaves NaN in the station, the same as an empty CSV cell.
    if (coil_member.value.kind == JsonKind::kNull) continue;
    if (coil_member.value.kind != JsonKind::kObject) return "readings: " + coil_member.key + ": not an object";
    SplitJsonObject(coil_member.value.text, s.fields);
    for (const JsonMember& f : s.fields) {
      static constexpr std::pair<std::string_view, Reading> kFields[] = {
          {"eca", Reading::kEca},         {"quad", Reading::kQuad},         {"inph", Reading::kInph},
          {"eca_err", Reading::kEcaErr}, {"quad_err", Reading::kQuadErr}, {"inph_err", Reading::kInphErr}};
      const std::string column = coil_member.key + "." + f.key;
      std::optional<Reading> reading;
      for (const auto& [name, kind] : kFields) {
        if (f.key == name) reading = kind;
      }
      if (!reading) return "readings: " + column + ": unknown field (eca, quad, inph and their _err)";
      if (f.value.kind == JsonKind::kNull) continue;
      if (f.value.kind != JsonKind::kNumber) {
        return "readings: " + column + ": " + std::string(f.value.text) + " is not a number";
      }
      ErrorCells errors{use_error_columns_};
      if (auto fault = TakeCell(f.value.text, "readings: " + column, *reading, c, false, p.station.readings, errors)) {
        return fault;
      }
      chunk.errors_not_positive += errors.not_positive;
      chunk.cells_not_finite += errors.not_finite;
    }
  }
  return std::nullopt;
}

// Parses and prepares the rows of one chunk. It may run for several chunks at once, so it writes
// to the chunk and to the thread's scratch and leaves the run's members alone. It stops at the
// first bad row: the rows before it are finished, and the ones after it are not looked at.
void InvertRun::Work(Chunk& chunk, Scratch& s) const {
  chunk.rows.resize(chunk.records.size());
  for (std::size_t r = 0; r < chunk.records.size(); ++r) {
    Parsed& p = chunk.rows[r];
    p.pass.clear();
    // NaN stands for a station without a height of its own.
    p.station.height = std::numeric_limits<double>::quiet_NaN();
    p.station.index = chunk.first_station + r;
    ResetStation(p.station.readings, coils_.size());
    const auto fault = in_format_ == TableFormat::kCsv ? ParseCsvRow(chunk, r, p) : ParseJsonRow(chunk, r, p, s);
    if (fault) {
      chunk.error = Chunk::RowError{r, *fault};
      return;
    }
    // Needs s.members as ParseJsonRow left it for this same row.
    if (auto fault = ReadPlace(chunk, r, p, s)) {
      chunk.error = Chunk::RowError{r, *fault};
      return;
    }
    p.prepared = inversion_->Prepare(std::move(p.station), s.workspace);
    if (samples_) AppendSamples(p.prepared.index, p.prepared.posterior, chunk.samples);
    // A station alone has its answer now.
    if (!coupled_) AppendRow(p.pass, p.prepared.result, p.prepared.posterior, {}, chunk.out);
  }
}

// Copies the line, time and station cells and parses the coordinates, each only if Prepare kept
// its column. It returns a fault just for coordinates; a missing time is noticed in Dates.
std::optional<std::string> InvertRun::ReadPlace(const Chunk& chunk, std::size_t r, Parsed& p,
                                               const Scratch& s) const {
  // The cell of a passed-through column, as written (a JSON string keeps
  // its quotes).
  auto cell = [&](const std::string& name) -> std::string_view {
    if (in_format_ == TableFormat::kCsv) {
      for (std::size_t k = 0; k < passthrough_.size(); ++k) {
        if (header_[passthrough_[k]] == name) return chunk.records.cell(r, passthrough_[k]);
      }
      return {};
    }
    for (const JsonMember& m : s.members) {
      // null becomes an empty view, the same as an empty CSV cell, and an absent field gives the
      // same.
      if (m.key == name) return m.value.kind == JsonKind::kNull ? std::string_view() : m.value.text;
    }
    return {};
  };
  if (line_column_) p.line = std::string(cell(*line_column_));
  if (time_column_) p.time = std::string(cell(*time_column_));
  if (station_column_) p.station_key = std::string(cell(*station_column_));
  if (x_column_) {
    // A decimal comma is possible in CSV alone; JSON numbers are written with a point.
    const bool decimal_comma = in_format_ == TableFormat::kCsv && csv_->dialect().decimal_comma;
    if (auto fault = TakeCoordinate(cell(*x_column_), *x_column_, decimal_comma, p.station.place.x)) return fault;
    if (auto fault = TakeCoordinate(cell(*y_column_), *y_column_, decimal_comma, p.station.place.y)) return fault;
  }
  return std::nullopt;
}

// In CSV the separator goes before the value, so a row built of these starts with a comma, which
// AppendRow removes when no cell precedes it.
void AppendValue(std::string& out, bool csv, double v, int digits) {
  if (csv) out.push_back(',');
  AppendNumber(out, v, digits);
}

// The first number of a station's result that is not finite, by name.
std::optional<std::string> NonFiniteField(const StationResult& r) {
  // all_of is true for an empty vector, so a station without equivalence ranges is not failed for
  // lacking them.
  auto ranges = [](const std::vector<invert::Range>& v) {
    return std::all_of(v.begin(), v.end(), [](const invert::Range& x) { return std::isfinite(x.lo) && std::isfinite(x.hi); });
  };
  // The order of the tests decides which name is reported when several numbers are bad.
  const auto& m = r.model;
  if (!std::all_of(m.conductivity.begin(), m.conductivity.end(), [](double v) { return std::isfinite(v); }) ||
      !std::all_of(m.thickness.begin(), m.thickness.end(), [](double v) { return std::isfinite(v); })) {
    return "the model";
  }
  if (!std::isfinite(r.chi2)) return "chi2";
  if (!std::isfinite(r.rms_pct)) return "rms_pct";
  if (!ranges(r.cond_sigma) || !ranges(r.depth_sigma)) return "a 1-sigma range";
  if (!ranges(r.cond_equiv) || !ranges(r.depth_equiv)) return "an equivalence range";
  if (!std::isfinite(r.doi)) return "doi";
  return std::nullopt;
}

// Formats one station as a CSV row or JSON object after its passed-through cells. CSV cells must
// follow OutputNames one for one, also in a row with an error. The model holds S/m and
// thicknesses; what goes out is mS/m and depths. The method is const, so Work can call it from
// several threads for lone stations, and it also serves the coupled results of Push and Finish.
void InvertRun::AppendRow(const std::string& pass, const StationResult& r, const invert::PosteriorResult& post,
                          const std::vector<double>& change_pct, std::string& out) const {
  // A number that is not finite is never written as a result: the
  // station gets the reason instead.
  if (!r.error) {
    if (auto field = NonFiniteField(r)) {
      StationResult failed;
      failed.error = Error{*field + " came out as a number that is not finite; the station has no model"};
      // The second call has error set, so it does not come back here.
      AppendRow(pass, failed, post, change_pct, out);
      return;
    }
  }
  const bool csv = out_format_ == TableFormat::kCsv;
  const std::size_t layers = layers_;
  const int digits = options_.digits;
  if (csv) {
    out.append(pass);
    // With no passed-through cells the first cell must not be preceded by a comma.
    bool first = pass_names_.empty();
    if (r.error) {
      // Empty cells for the output columns ahead of error. With 2 passed-through columns and 19
      // output names the loop writes 18 commas, and the one below makes 19 before the message: 21
      // cells in the row.
      const std::size_t cells = OutputNames().size() - 1;
      for (std::size_t k = 0; k < cells; ++k) {
        if (!first) out.push_back(',');
        first = false;
      }
      out.push_back(',');
      AppendCsvCell(out, r.error->message);
      out.push_back('\n');
      return;
    }
    std::string row;
    for (double c : r.model.conductivity) AppendValue(row, true, MilliFromSiemens(c), digits);
    double depth = 0.0;
    // Thicknesses are summed to depths as they are written: 1 and 2.5 m give 1 and 3.5. The last
    // layer has no bottom, so there is one depth fewer than layers.
    for (double h : r.model.thickness) AppendValue(row, true, depth += h, digits);
    AppendValue(row, true, r.chi2, digits);
    AppendValue(row, true, r.rms_pct, digits);
    auto ranges = [&](const std::vector<invert::Range>& cond, const std::vector<invert::Range>& depths) {
      for (std::size_t k = 0; k < layers; ++k) {
        AppendValue(row, true, MilliFromSiemens(cond[k].lo), digits);
        AppendValue(row, true, MilliFromSiemens(cond[k].hi), digits);
      }
      for (std::size_t k = 0; k + 1 < layers; ++k) {
        AppendValue(row, true, depths[k].lo, digits);
        AppendValue(row, true, depths[k].hi, digits);
      }
    };
    ranges(r.cond_sigma, r.depth_sigma);
    if (has_equivalence_) ranges(r.cond_equiv, r.depth_equiv);
    AppendValue(row, true, r.doi, digits);
    if (has_posterior_) {
      for (const invert::Quantiles& q : post.conductivity) {
        for (double v : {q.p05, q.p50, q.p95}) AppendValue(row, true, MilliFromSiemens(v), digits);
      }
      for (const invert::Quantiles& q : post.depth) {
        for (double v : {q.p05, q.p50, q.p95}) AppendValue(row, true, v, digits);
      }
      AppendValue(row, true, post.rhat, digits);
    }
    if (options_.time_lapse) {
      // No change without a model at the first date: the cell stays empty.
      for (double v : change_pct) {
        if (std::isfinite(v)) {
          AppendValue(row, true, v, digits);
        } else {
          row.push_back(',');
        }
      }
    }
    row.push_back(',');  // no error
    out.append(first ? std::string_view(row).substr(1) : std::string_view(row));
    out.push_back('\n');
    return;
  }
  out.push_back('{');
  out.append(pass);
  if (!pass.empty()) out.append(", ");
  if (r.error) {
    out.append("\"error\": ");
    AppendJsonString(out, r.error->message);
    out.append("}\n");
    return;
  }
  // Leaves a comma and a space after the array, so something must follow it; the calls below are
  // arranged so that a plain field does.
  auto array = [&](const char* name, const std::vector<double>& values) {
    out.push_back('"');
    out.append(name);
    out.append("\": [");
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k > 0) out.append(", ");
      AppendNumber(out, values[k], digits);
    }
    out.append("], ");
  };
  std::vector<double> v;
  for (double c : r.model.conductivity) v.push_back(MilliFromSiemens(c));
  array("layer", v);
  v.clear();
  double depth = 0.0;
  for (double h : r.model.thickness) v.push_back(depth += h);
  array("depth", v);
  out.append("\"chi2\": ");
  AppendNumber(out, r.chi2, digits);
  out.append(", \"rms_pct\": ");
  AppendNumber(out, r.rms_pct, digits);
  out.append(", ");
  auto ranges = [&](const char* lo, const char* hi, const std::vector<invert::Range>& cond,
                    const std::vector<invert::Range>& depths) {
    std::vector<double> a, b;
    for (std::size_t k = 0; k < layers; ++k) {
      a.push_back(MilliFromSiemens(cond[k].lo));
      b.push_back(MilliFromSiemens(cond[k].hi));
    }
    array((std::string("layer") + lo).c_str(), a);
    array((std::string("layer") + hi).c_str(), b);
    a.clear();
    b.clear();
    for (std::size_t k = 0; k + 1 < layers; ++k) {
      a.push_back(depths[k].lo);
      b.push_back(depths[k].hi);
    }
    array((std::string("depth") + lo).c_str(), a);
    array((std::string("depth") + hi).c_str(), b);
  };
  ranges("_lo", "_hi", r.cond_sigma, r.depth_sigma);
  if (has_equivalence_) ranges("_min", "_max", r.cond_equiv, r.depth_equiv);
  out.append("\"doi\": ");
  AppendNumber(out, r.doi, digits);
  if (has_posterior_) {
    out.append(", ");
    for (const char* q : {"_p05", "_p50", "_p95"}) {
      v.clear();
      for (const invert::Quantiles& c : post.conductivity) {
        // The third character tells the quantiles apart: 0 in _p05, 5 in _p50, 9 in _p95.
        v.push_back(MilliFromSiemens(q[2] == '0' ? c.p05 : q[2] == '5' ? c.p50 : c.p95));
      }
      array((std::string("layer") + q).c_str(), v);
    }
    for (const char* q : {"_p05", "_p50", "_p95"}) {
      v.clear();
      for (const invert::Quantiles& d : post.depth) {
        v.push_back(q[2] == '0' ? d.p05 : q[2] == '5' ? d.p50 : d.p95);
      }
      array((std::string("depth") + q).c_str(), v);
    }
    out.append("\"rhat\": ");
    AppendNumber(out, post.rhat, digits);
  }
  if (options_.time_lapse) {
    out.append(", \"layer_change_pct\": [");
    for (std::size_t k = 0; k < change_pct.size(); ++k) {
      if (k > 0) out.append(", ");
      if (std::isfinite(change_pct[k])) {
        AppendNumber(out, change_pct[k], digits);
      } else {
        // JSON has no NaN; null also keeps the later layers at their places in the array.
        out.append("null");
      }
    }
    out.push_back(']');
  }
  out.append(", \"error\": null}\n");
}

// One row per draw: the station's position, the chain, the draw's place in
// its chain, then the model in the columns qxem forward reads.
void InvertRun::AppendSamples(std::uint64_t station, const invert::PosteriorResult& post,
                              std::string& out) const {
  if (post.error) return;
  // The samples hold the draws one after another, each of 2 * layers - 1 numbers: conductivities,
  // then depths. For 3 layers that is 5, of which k = 0 to 2 are scaled to mS/m and 3 and 4 are
  // written in m.
  const std::size_t n = 2 * layers_ - 1;
  const std::size_t draws = post.samples.size() / n;
  // The chains take turns in the samples: if there were 4 chains, entry 9 would be chain 1 and
  // draw 2.
  const std::size_t chains = invert::kPosteriorChains;
  for (std::size_t i = 0; i < draws; ++i) {
    out.append(std::to_string(station));
    out.push_back(',');
    out.append(std::to_string(i % chains));
    out.push_back(',');
    out.append(std::to_string(i / chains));
    for (std::size_t k = 0; k < n; ++k) {
      const double v = post.samples[i * n + k];
      AppendValue(out, true, k < layers_ ? MilliFromSiemens(v) : v, options_.digits);
    }
    out.push_back('\n');
  }
}

// Results may lag behind the stations pushed, so they are paired with the front of the queue, one
// pop for each. This needs the inversion to hand back one result per station in the order pushed.
void InvertRun::TakeCoupled(std::vector<invert::SurveyResult>&& results, std::string& out) {
  for (invert::SurveyResult& r : results) {
    poor_fit_.Add(r.result);
    AppendRow(coupled_rows_.front(), r.result, r.posterior, r.change_pct, out);
    coupled_rows_.pop_front();
  }
}

// Must take chunks in file order, one at a time: during the pipeline it is here that the run's
// counts, the line numbers, the queue of coupled rows and the output change, without a lock.
void InvertRun::Write(Chunk& chunk) {
  // Clears the way for the rows, which would otherwise mix with the progress line on one terminal.
  if (rows_on_terminal_) progress_->Finish();
  errors_not_positive_ += chunk.errors_not_positive;
  cells_not_finite_ += chunk.cells_not_finite;
  // The rows before the first bad one; later entries of chunk.rows were not filled for this chunk.
  const std::size_t good = chunk.error ? chunk.error->record : chunk.records.size();
  if (coupled_) {
    // Dates sorts a field's stations by 32-bit index, which this limit keeps from wrapping. The
    // test comes before the chunk is added, so the count itself does not pass the limit.
    if (field_ && field_stations_ + good > std::numeric_limits<std::uint32_t>::max()) {
      throw InputError(input_->name() + ": too many stations for one field");
    }
    if (field_) field_stations_ += good;
    std::vector<invert::PreparedStation> prepared;
    prepared.reserve(good);
    for (std::size_t r = 0; r < good; ++r) {
      // The line, time and place are dealt with before the moves that end the loop body. A new
      // line's number is the map's size before the insertion, so cells A, B, A give 0, 1, 0.
      Parsed& p = chunk.rows[r];
      // Lines are told apart by their cells' text; a new one is a new profile.
      p.prepared.line = line_column_ ? line_numbers_.try_emplace(p.line, line_numbers_.size()).first->second : 0;
      if (survey_.time_lapse) {
        field_times_.push_back(std::move(p.time));
        field_keys_.push_back(std::move(p.station_key));
        if (!station_column_) field_places_.push_back(p.prepared.place);
      }
      coupled_rows_.push_back(std::move(p.pass));
      prepared.push_back(std::move(p.prepared));
    }
    // Results may belong to stations of earlier chunks, whose cells are still queued.
    TakeCoupled(inversion_->Push(prepared), chunk.out);
  } else {
    for (std::size_t r = 0; r < good; ++r) poor_fit_.Add(chunk.rows[r].prepared.result);
  }
  output_->Write(chunk.out);
  if (samples_) samples_->Write(chunk.samples);
  // A bad row is reported ahead of chunk.fatal, because the read failed after the rows in this
  // chunk, so the bad row comes first in the file.
  if (chunk.error) {
    // The rows before the bad one are good: a reader of standard output gets them.
    if (output_->is_stdout()) output_->Flush();
    throw InputError(Where(chunk.records.line(chunk.error->record), chunk.error->reason));
  }
  rows_done_ += chunk.records.size();
  // Flushed chunk by chunk, so a program reading the pipe sees results while the run goes on.
  if (output_->is_stdout()) output_->Flush();
  if (chunk.fatal) std::rethrow_exception(chunk.fatal);
  progress_->Update(rows_done_, chunk.bytes);
}

// Gives each station of a time-lapse survey two numbers: its date's rank and its place's. Both
// start at 0 without gaps, and both vectors run in survey order. It needs the cells of the whole
// survey, so it can be called only after the pipeline has ended.
invert::TimeLapseDates InvertRun::Dates(std::vector<std::int64_t>& station, std::vector<std::int64_t>& date) const {
  const std::size_t n = field_times_.size();
  // The dates in their order: by number where every time cell is one,
  // else as text (ISO 8601 dates sort so).
  date.assign(n, 0);
  {
    std::vector<double> value(n);
    bool numeric = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (survey::IsMissingCell(field_times_[i])) {
        throw InputError(input_->name() + ": --time-lapse: station " + std::to_string(i + 1) + " has no time");
      }
      const ParsedNumber v = ParseNumber(field_times_[i]);
      // One cell that is no number turns the comparison to text for the whole survey: 9 and 10
      // alone sort as numbers, but beside 2021-05 they sort as text, 10 before 9.
      numeric = numeric && v.fault == NumberFault::kNone;
      value[i] = v.value;
    }
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
      return numeric ? value[a] < value[b] : field_times_[a] < field_times_[b];
    };
    std::stable_sort(order.begin(), order.end(), less);
    for (std::size_t k = 0; k < n; ++k) {
      // A date goes up by 1 only where the sorted cell is greater than the one before it, so equal
      // times share a date: cells 3, 1, 3, 2 get 2, 0, 2, 1. Compared as numbers, 1 and 1.0 are
      // one date.
      date[order[k]] = k == 0 ? 0 : date[order[k - 1]] + (less(order[k - 1], order[k]) ? 1 : 0);
    }
  }
  // The stations: by the station column, else by position; numbered in
  // the order they first come.
  station.assign(n, 0);
  {
    std::unordered_map<std::string, std::int64_t> by_key;
    // Positions match only when x and y are exactly equal as numbers; there is no tolerance here.
    std::map<std::pair<double, double>, std::int64_t> by_place;
    for (std::size_t i = 0; i < n; ++i) {
      station[i] = station_column_ ? by_key.try_emplace(field_keys_[i], by_key.size()).first->second
                                   : by_place.try_emplace({field_places_[i].x, field_places_[i].y}, by_place.size())
                                         .first->second;
    }
  }
  return invert::TimeLapseDates{station, date};
}

// Parses the fit, error, bounds and neighbour options before it opens the survey, and checks the
// survey's header before it opens the output, so a refused header has not touched the output.
// After the pipeline, Finish yields the results still held back, and only then is the output
// committed.
int InvertRun::Run() {
  const invert::SurveyNames names = OptionNames();
  auto take = [](auto parsed) {
    if (!parsed) throw UsageError(parsed.error().message);
    return *parsed;
  };
  survey_.fit = take(invert::ParseFitKind(options_.fit, names));
  survey_.errors = take(invert::ParseErrorModel(options_.error, names));
  use_error_columns_ = take(invert::ParseErrorColumns(options_.error_columns, names));
  survey_.bounds = take(invert::ParseBounds(options_.bounds, names));
  survey_.kind = options_.smooth ? invert::ModelKind::kSmooth : invert::ModelKind::kBlocky;
  survey_.layers = options_.layers;
  survey_.alpha = options_.alpha;
  // The command line accepts 1 or more, so 0 means that none was given and survey_ keeps its own
  // default.
  if (options_.starts > 0) survey_.starts = options_.starts;
  survey_.lateral = options_.lateral;
  if (!options_.neighbours.empty()) survey_.neighbours = take(invert::ParseNeighbours(options_.neighbours, names));
  survey_.max_edge = options_.max_edge;
  survey_.tile = options_.tile;
  survey_.time_lapse = options_.time_lapse;
  survey_.gamma = options_.gamma;
  survey_.gamma_given = options_.gamma_given;
  survey_.reference_first = options_.reference_first;
  survey_.posterior = options_.posterior;
  if (options_.seed_given) survey_.seed = options_.seed;
  survey_.keep_samples = !options_.samples.empty();
  survey_.threads = options_.threads;
  // The options are checked together before the depths' text is read.
  if (!options_.depths.empty()) survey_.depths = {std::numeric_limits<double>::quiet_NaN()};
  // At this point survey_.depths holds a single NaN in place of the list, so that the joint checks
  // see that depths were given; the real values replace it once the checks have passed.
  if (auto e = invert::ValidateSurveyOptions(survey_, names)) throw UsageError(e->message);
  if (!options_.depths.empty()) survey_.depths = take(invert::ParseNumberList(options_.depths, names.depths));
  // A survey in latitude and longitude is placed as qxem clean places it:
  // x, y (UTM), line and distance written, and used for the coupling.
  placed_ = std::make_unique<PlacedSurvey>(options_.survey, ParseDelimiterOption(options_.delimiter), Renames(),
                                           options_.origins);
  // Messages use the merged name when dates were merged, else the one PlacedSurvey gives, since
  // the path may be that of a placed copy.
  input_ = std::make_unique<InputFile>(placed_->path(), options_.survey_name.empty() ? placed_->name() : options_.survey_name);
  bytes_ = std::make_unique<survey::ByteReader>(*input_);
  in_format_ = InputFormat(options_.survey, *bytes_);
  out_format_ = OutputFormat(options_.format, options_.output, in_format_);
  ReadHeader();
  // A survey placed here has the CRS it was placed in.
  if (placed_->crs()) crs_ = placed_->crs();
  Prepare();
  CheckOutputNames();
  output_ = std::make_unique<OutputFile>(options_.output, options_.output_options);
  if (out_format_ == TableFormat::kCsv) {
    // JSON Lines has no comment line: a CRS has no place there.
    if (crs_) output_->Write("# crs=" + *crs_ + "\n");
    output_->Write(CsvHeaderLine());
  }
  if (!options_.samples.empty()) {
    std::error_code ignored;
    // weakly_canonical resolves links and .. in the part of a path that exists, so two spellings
    // of one file are noticed. Two outputs on one file would overwrite each other.
    const bool same_as_output =
        !options_.output.empty() && options_.output != "-" &&
        std::filesystem::weakly_canonical(options_.samples, ignored) ==
            std::filesystem::weakly_canonical(options_.output, ignored);
    if (options_.samples == "-" || same_as_output) {
      throw UsageError("--samples: give a file of its own, not standard output or the -o file");
    }
    samples_ = std::make_unique<OutputFile>(options_.samples, options_.output_options);
    std::string header = "station,chain,draw";
    for (std::size_t k = 1; k <= layers_; ++k) header += ",layer" + std::to_string(k);
    for (std::size_t k = 1; k < layers_; ++k) header += ",depth" + std::to_string(k);
    samples_->Write(header + "\n");
  }
  progress_ = std::make_unique<Progress>(Progress::ForStderr(input_->size()));
  rows_on_terminal_ = output_->is_stdout() && ::isatty(STDOUT_FILENO) == 1;

  tbb::enumerable_thread_specific<Scratch> scratch;
  try {
    RunOrdered<Chunk>(
        options_.threads, [&](Chunk& c) { return Read(c); }, [&](Chunk& c) { Work(c, scratch.local()); },
        [&](Chunk& c) { Write(c); });
    if (samples_) samples_->Commit();
    std::string out;
    // Finish hands results over one by one, and writing them in blocks keeps a large survey's rows
    // from piling up in memory.
    const auto take = [&](invert::SurveyResult&& r) {
      poor_fit_.Add(r.result);
      AppendRow(coupled_rows_.front(), r.result, r.posterior, r.change_pct, out);
      coupled_rows_.pop_front();
      if (out.size() >= kChunkBytes) {
        output_->Write(out);
        out.clear();
      }
    };
    std::vector<std::int64_t> station, date;
    std::optional<invert::TimeLapseDates> dates;
    if (survey_.time_lapse) dates = Dates(station, date);
    auto fault = inversion_->Finish(take, dates ? &*dates : nullptr);
    if (fault) throw InputError(input_->name() + ": " + fault->message);
    output_->Write(out);
    output_->Commit();
  } catch (...) {
    // Ends the progress line before the error goes on to be reported.
    progress_->Finish();
    throw;
  }
  progress_->Finish();
  // Reported once, from the totals, after the output is committed, so the counts cover the whole
  // survey.
  if (errors_not_positive_ > 0) {
    std::fprintf(stderr, "qxem invert: %zu _err %s zero or negative: %s readings took --error's rule\n",
                 errors_not_positive_, errors_not_positive_ == 1 ? "cell was" : "cells were",
                 errors_not_positive_ == 1 ? "its" : "their");
  }
  if (cells_not_finite_ > 0) {
    std::fprintf(stderr, "qxem invert: %zu reading %s not finite (inf, or beyond a double's range): left out as empty\n",
                 cells_not_finite_, cells_not_finite_ == 1 ? "cell was" : "cells were");
  }
  if (auto warning = poor_fit_.Warning(options_.lateral.has_value())) {
    std::fprintf(stderr, "qxem invert: %s\n", warning->c_str());
  }
  return kExitDone;
}

}  // namespace

// With one survey or none the options are used as they stand. The test for --time-lapse comes
// before the merging, so several files without it are refused unread.
int RunInvert(const InvertOptions& options) {
  if (options.surveys.size() <= 1) {
    InvertRun run(options);
    return run.Run();
  }
  // Several files, one per date: merged into one survey with a time
  // column, which the fit reads as it reads a survey of its own dates.
  if (!options.time_lapse) throw UsageError("several survey files go with --time-lapse (one per date)");
  DateMatching matching;
  matching.match_distance = options.match_distance;
  // The delimiter applies to the user's files, so it is used in matching and cleared below for the
  // merged copy, which is read as a file in its own right.
  matching.delimiter = ParseDelimiterOption(options.delimiter);
  // Has to live until the run ends, since merged keeps a pointer to its origins.
  const DatedSurveys dated(options.surveys, matching);
  if (dated.left_out() > 0) {
    const std::string within = dated.match_distance() ? " within " + FormatNumber(*dated.match_distance()) + " m" : "";
    std::fprintf(stderr, "qxem invert: --time-lapse: %zu %s of later dates matched no station of %s%s: left out (the first: %s)\n",
                 dated.left_out(), dated.left_out() == 1 ? "station" : "stations", options.surveys.front().c_str(),
                 within.c_str(), dated.details().front().c_str());
  }
  InvertOptions merged = options;
  merged.survey = dated.path();
  merged.delimiter.clear();
  std::string name;
  // a.csv and b.csv become "a.csv+b.csv (dates merged)" in messages.
  for (const std::string& f : options.surveys) name += (name.empty() ? "" : "+") + f;
  merged.survey_name = name + " (dates merged)";
  merged.origins = &dated.origins();
  InvertRun run(merged);
  return run.Run();
}

// Declares the options and runs the command from the callback. Some numbers, such as --alpha and
// --lateral, are added without a variable and read in the callback, so that not given stays apart
// from a value; their ranges are left to the checks in Run.
void AddInvertCommand(CLI::App& app, CommandResult& result) {
  // Shared with the callback, since CLI11 writes to these fields after this function has returned.
  auto options = std::make_shared<InvertOptions>();
  CLI::App* sub = app.add_subcommand("invert", "Invert the readings of each station of a survey file for a layered earth");
  sub->add_option("SURVEY", options->surveys,
                  "Survey: delimited text with a header (comma, semicolon, tab or blanks; passed-through "
                  "columns, then <coil> ECa in mS/m and optionally <coil>_quad, <coil>_inph in ppt, <coil>_err, "
                  "<coil>_quad_err, <coil>_inph_err: standard deviations in the same units; a height column: "
                  "each station's coil height, m) or JSON Lines as qxem forward writes; standard input when "
                  "absent or -; with --time-lapse, several files, one per date in their order")
      ->type_name("FILE");
  AddOutputOptions(sub, options->output, options->output_options);
  sub->add_option("--layers", options->layers, "Blocky model: number of layers, 1 to 5")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, invert::kMaxBlockyLayers))
      ->capture_default_str();
  sub->add_option("--bounds", options->bounds,
                  "Model bounds, cond in mS/m and thick (each layer's thickness) in m "
                  "(default cond=0.1:10000,thick=0.1:100; within cond=1e-06:1e+07,thick=0.0001:1e+05)")
      ->type_name("cond=MIN:MAX,thick=MIN:MAX");
  // The defaults in the text come from DefaultStarts, so the help follows the library.
  sub->add_option("--starts", options->starts,
                  "Blocky model: descents started from the best distinct models of a table spread over the "
                  "bounds (default " + std::to_string(invert::DefaultStarts(1)) + " for 1 layer, " +
                      std::to_string(invert::DefaultStarts(2)) + " for 2, " + std::to_string(invert::DefaultStarts(3)) +
                      " for 3 or more)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, invert::kMaxStarts));
  sub->add_option("--fit", options->fit,
                  "What is fitted: eca, quad or quad,inph (a survey without the columns of every kind "
                  "fitted is refused)")
      ->capture_default_str();
  AddErrorOption(sub, options->error,
                 "Standard deviation of a reading without an _err value: REL times the reading plus ABS "
                 "(mS/m for ECa; ABS/10 ppt for quad and inph); REL 0 to 10, ABS 0 to 1e+05");
  AddErrorColumnsOption(sub, options->error_columns,
                        "use: the _err columns give the standard deviations (a zero or negative cell leaves its "
                        "reading to --error, counted on standard error); ignore: --error gives them all");
  sub->add_flag("--smooth", options->smooth,
                "Smooth model: conductivities of fixed layers with a vertical roughness penalty");
  sub->add_option("--depths", options->depths,
                  "Smooth model: layer-bottom depths in m (default about 20 on a log scale down to 1.5 "
                  "times the largest spacing); each 0.0001 to 1e+05")
      ->type_name("LIST");
  CLI::Option* alpha = sub->add_option("--alpha", "Smooth model: fixed roughness weight (default: chosen at each "
                                                  "station: the largest whose chi-squared per reading is 1, or, when none fits that well, "
                                                  "within 5 % of the best fit); 0 to 1e+10")
                           ->type_name("A");
  CLI::Option* lateral = sub->add_option("--lateral", "Couple neighbouring stations by a lateral smoothness "
                                                      "penalty of weight BETA, 0 to 1e+06 (stations of different "
                                                      "lines, by a line column, never)")
                             ->type_name("BETA");
  sub->add_option("--neighbours", options->neighbours,
                  "With --lateral: file (each station tied to the next in the file; a new line value starts "
                  "a new profile) or spatial (tied to the stations around it: the Delaunay graph of x, y, "
                  "weighted by the median spacing over the distance); default spatial when the survey has "
                  "x and y (or easting and northing) columns in metres, else file")
      ->check(CLI::IsMember({"file", "spatial"}));
  sub->add_flag("--time-lapse", options->time_lapse,
                "The survey's dates (its time column: numbers, or text such as ISO 8601 dates, in their "
                "order) fitted together, each station (by its station column, else by x, y) tied to its "
                "next date by --gamma; writes layerK_change_pct, the change from the station's first date");
  CLI::Option* gamma = sub->add_option("--gamma", "With --time-lapse: the weight G of "
                                                  "sum ((ln p(t) - ln p(t+1)) / 0.1)^2 over consecutive dates, "
                                                  "0 to 1e+06 (default 1)")
                           ->type_name("G");
  CLI::Option* reference = sub->add_option("--reference", "With --time-lapse: 1, the first date's model as the "
                                                          "prior of the others: gamma times sum ((ln p(t) - ln p(1)) / "
                                                          "0.1)^2 over the later dates t, instead of over consecutive dates")
                              ->type_name("1");
  CLI::Option* match = sub->add_option("--match-distance", "With --time-lapse of several files and no station "
                                                      "column: a later date's station is the first date's nearest "
                                                      "within M m (default a third of the first date's median "
                                                      "station spacing); others are left out, counted on standard error")
                          ->type_name("M");
  CLI::Option* max_edge = sub->add_option("--max-edge", "Spatial neighbours: the longest tie, m (default 3 times "
                                                        "the median station spacing)")
                              ->type_name("M");
  sub->add_option("--tile", options->tile,
                  "Spatial neighbours: stations in the core of a tile solved at once (each with a halo "
                  "10 ties deep)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24))
      ->capture_default_str();
  sub->add_option("--transform", options->transform, "Hankel transform: accurate (the default) or seed")
      ->check(CLI::IsMember({"accurate", "seed"}));
  AddTableFormatOptions(sub, options->format, options->delimiter);
  const SurveyNameFlags names = AddSurveyNameOptions(sub, options->names);
  AddJobsOption(sub, options->threads);
  sub->add_option("--digits", options->digits, kDigitsHelp)->type_name("N")->check(CLI::Range(1, kMaxDigits));
  sub->add_option("--posterior", options->posterior,
                  "Blocky model: also draw N models per station from the posterior (uniform prior in the "
                  "log parameters within --bounds, Gaussian likelihood of the readings) by " +
                      std::to_string(invert::kPosteriorChains) +
                      " differential-evolution Markov chains; writes layerK_p05/_p50/_p95, depthK_p05/_p50/_p95 "
                      "and rhat, the chains' largest split R-hat")
      ->type_name("N")
      ->check(CLI::Range(invert::kMinPosteriorDraws, invert::kMaxPosteriorDraws));
  sub->add_option("--samples", options->samples,
                  "With --posterior: write every draw to FILE (CSV: station, chain, draw, layer1.. in mS/m, "
                  "depth1.. in m), atomically")
      ->type_name("FILE");
  CLI::Option* seed = sub->add_option("--seed", options->seed,
                  "With --posterior: the chains' seed; each station's follows from it and the station's "
                  "position alone")
      ->type_name("S")
      ->capture_default_str();
  // The option pointers belong to app, and result is captured by reference, so both must still
  // exist when the command line is parsed.
  sub->callback([options, alpha, lateral, names, seed, max_edge, gamma, match, reference, &result] {
    names.Finish(options->names);
    // Takes the text and parses it with ParseNumber, so the message can quote what the user typed:
    // --alpha: "1x" is not a number.
    auto number = [](CLI::Option* o, const char* name) {
      const std::string text = o->as<std::string>();
      const ParsedNumber n = ParseNumber(text);
      if (n.fault != NumberFault::kNone) throw UsageError(std::string(name) + ": \"" + text + "\" is not a number");
      return n.value;
    };
    if (alpha->count() > 0) options->alpha = number(alpha, "--alpha");
    if (lateral->count() > 0) options->lateral = number(lateral, "--lateral");
    // The seed has a default, so its value cannot show whether it was given; the flag can, and Run
    // passes the seed on only then.
    options->seed_given = seed->count() > 0;
    if (max_edge->count() > 0) options->max_edge = number(max_edge, "--max-edge");
    // With several files survey is not set here; RunInvert points its copy of the options at the
    // merged file.
    if (options->surveys.size() == 1) options->survey = options->surveys.front();
    if (match->count() > 0) {
      if (!options->time_lapse || options->surveys.size() < 2) {
        throw UsageError("--match-distance goes with --time-lapse of several survey files");
      }
      options->match_distance = number(match, "--match-distance");
    }
    if (reference->count() > 0) {
      if (reference->as<std::string>() != "1") throw UsageError("--reference: only 1, the first date, can be the reference");
      options->reference_first = true;
    }
    if (gamma->count() > 0) {
      options->gamma = number(gamma, "--gamma");
      options->gamma_given = true;
    }
    result.status = RunInvert(*options);
  });
}

}  // namespace qxem::cli
