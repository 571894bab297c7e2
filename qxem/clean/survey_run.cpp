#include "qxem/clean/survey_run.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>

#include <memory>
#include <utility>

#include "qxem/clean/quantile.h"
#include "qxem/clean/reading_spool.h"
#include "qxem/clean/steps.h"
#include "qxem/clean/times.h"
#include "qxem/geo/degrees.h"
#include "qxem/geo/lines.h"
#include "qxem/geo/projection.h"
#include "qxem/number_text.h"
#include "qxem/survey/number_cell.h"

namespace qxem::clean {

std::optional<int> CrsOfComment(std::string_view c) {
  auto skip = [&] {
    while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
  };
  if (c.empty() || c.front() != '#') return std::nullopt;
  c.remove_prefix(1);
  skip();
  if (c.substr(0, 4) != "crs=") return std::nullopt;
  c.remove_prefix(4);
  if (c.substr(0, 5) != "EPSG:" && c.substr(0, 5) != "epsg:") return std::nullopt;
  c.remove_prefix(5);
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t' || c.back() == '\r')) c.remove_suffix(1);
  int code = 0;
  const auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), code);
  if (ec != std::errc() || end != c.data() + c.size() || code <= 0) return std::nullopt;
  return code;
}

std::string CrsComment(int epsg) { return "# crs=EPSG:" + std::to_string(epsg); }

namespace {

struct Fault {
  std::size_t line = 0;
  std::string message;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsMissing(std::string_view cell) {
  cell = Trim(cell);
  return cell.empty() || ((cell.size() == 3) && (cell[0] | 0x20) == 'n' && (cell[1] | 0x20) == 'a' &&
                          (cell[2] | 0x20) == 'n');
}

// A finite number or NaN for an empty cell; the fault names the column.
double Number(std::string_view cell, const std::string& column, std::size_t line, bool decimal_comma) {
  if (Trim(cell).empty()) return kNaN;
  const survey::ParsedNumber n = survey::ParseNumberCell(cell, decimal_comma);
  if (n.fault == survey::NumberFault::kNotANumber) {
    throw Fault{line, column + ": \"" + std::string(cell) + "\" is not a number"};
  }
  if (n.fault == survey::NumberFault::kNotFinite) {
    throw Fault{line, column + ": \"" + std::string(cell) + "\" is not a finite number"};
  }
  return n.value;
}

// A cell of a decimal-comma file with its one comma as a point, for the
// grammars of degrees and times: "52,4074" -> "52.4074".
std::string_view WithPoint(std::string_view cell, bool decimal_comma, std::string& scratch) {
  if (!decimal_comma || cell.find(',') == std::string_view::npos || cell.find('.') != std::string_view::npos) {
    return cell;
  }
  scratch.assign(cell);
  for (char& c : scratch) {
    if (c == ',') c = '.';
  }
  return scratch;
}

// This thread's own copy of a projection: one is not safe to share.
geo::Projection& ThreadProjection(tbb::enumerable_thread_specific<std::unique_ptr<geo::Projection>>& projections,
                                  const geo::Projection& projection) {
  auto& local = projections.local();
  if (!local || local->epsg() != projection.epsg()) {
    local = std::make_unique<geo::Projection>(std::move(*projection.Clone()));
  }
  return *local;
}

// A block's log rows, kept until the block's turn in order comes.
class BufferedLog : public LogSink {
 public:
  void Add(const LogRow& r) override {
    // A step gives most of its rows the same reason: it is kept once.
    if (rows_.empty() || Reason(rows_.back()) != r.reason) {
      last_begin_ = reasons_.size();
      reasons_.append(r.reason);
    }
    rows_.push_back(Row{r.step_index, r.file_line, r.column, r.before, r.after, last_begin_, reasons_.size()});
  }
  // The rows to sink, each under its step's label, and forgotten.
  void MoveTo(LogSink& sink, const std::vector<StepReport*>& reports) {
    for (const Row& r : rows_) {
      sink.Add(LogRow{r.step_index, reports[r.step_index]->label, r.file_line, r.column, r.before, r.after, Reason(r)});
    }
    rows_.clear();
    reasons_.clear();
  }

 private:
  struct Row {
    std::size_t step_index, file_line;
    std::string_view column;  // a channel's name in the layout, which outlives the run
    double before, after;
    std::size_t reason_begin, reason_end;
  };
  std::string_view Reason(const Row& r) const {
    return std::string_view(reasons_).substr(r.reason_begin, r.reason_end - r.reason_begin);
  }
  std::vector<Row> rows_;
  std::string reasons_;
  std::size_t last_begin_ = 0;
};

// Reads the survey's records into blocks of stations, placed. The records
// are read in order; their cells are parsed and their positions projected
// on all cores, each station on its own, so that nothing depends on the
// thread count; lines and distances follow in order.
class Loader {
 public:
  Loader(TableSource& source, const Layout& layout,
         tbb::enumerable_thread_specific<std::unique_ptr<geo::Projection>>& projections)
      : source_(source), layout_(layout), projections_(projections) {}

  // positions_only: the geographic positions alone, for the survey's centre.
  // copy: the columns whose text the stations keep (null: all of them).
  // projection: where geographic positions go (null: nowhere).
  void Start(const geo::Projection* projection, const geo::LineRules* rules, bool positions_only = false,
             const std::vector<unsigned char>* copy = nullptr) {
    std::vector<std::string> comments, names;
    source_.Open(comments, names);
    projection_ = projection;
    copy_ = copy;
    decimal_comma_ = source_.decimal_comma();
    positions_only_ = positions_only;
    readings_ = false;
    base_ = false;
    track_ = false;
    readings_failed_ = false;
    splitter_.reset();
    if (rules) splitter_.emplace(*rules);
    previous_label_.clear();
    have_previous_ = false;
    time_form_.reset();
    last_clock_ = kNaN;
    ended_ = false;
    lat_min_ = lon_min_ = INFINITY;
    lat_max_ = lon_max_ = -INFINITY;
  }

  // The pass before the survey is placed that reads the readings too, for
  // the steps that read no more (Step::ReadsReadingsOnly): a block's faults
  // of placing in Block::fault, the first fault that a pass over the placed
  // survey would meet in Block::reading_fault. Nothing is projected: the
  // projection may not be chosen yet.
  // base: the base stations are kept in a spool of their own too (Pack).
  void StartReadings(const std::vector<unsigned char>* copy, bool base) {
    Start(nullptr, nullptr, false, copy);
    readings_ = true;
    base_ = base;
  }
  // Placing's pass: the positions along the track too (Pack).
  void KeepTrack() { track_ = true; }

  // A block of stations on its way through a pass: read in order, parsed
  // and projected on any thread, placed on its lines in order, through the
  // steps, written in order. A fault stays with its block and is thrown
  // when the block's turn to be written comes, so that the fault told is
  // the first in the survey, whatever the threads.
  struct Block {
    survey::RecordChunk chunk;        // a chunked source's text
    survey::RecordBatch records;      // the records' cells
    std::exception_ptr split_fault;   // in the text after the records
    Stations stations, spare;
    std::vector<double> lat, lon;     // the geographic positions (NaN: none)
    std::vector<signed char> form;    // each time's form (-1: none)
    std::exception_ptr fault;
    // Before placing (StartReadings): the first fault of the block that a
    // pass over the placed survey meets, unless a position of one of the
    // first `reach` stations cannot be projected, which it meets first.
    std::exception_ptr reading_fault;
    std::size_t reach = 0;
    std::size_t ordinal = 0;  // in the pass
    // The account of this block by the steps that run on any thread,
    // counted into the pass's in order.
    std::vector<StepReport> reports;
    BufferedLog log;
    std::string text;  // the rows written, made on any thread
    std::string base_text;
    std::vector<double> track;
    std::vector<char> numbers;
    std::vector<std::string_view> views;
  };

  // The next records, in order; false at the end of the survey (or after
  // a block that could not be read).
  bool Read(Block& b, std::size_t max) {
    b.fault = nullptr;
    b.split_fault = nullptr;
    b.reading_fault = nullptr;
    b.reach = 0;
    b.records.Clear();
    if (ended_) return false;
    try {
      if (source_.chunked()) return source_.ReadChunk(b.chunk, max);
      std::size_t line = 0;
      try {
        while (b.records.size() < max && source_.Next(cells_, line)) {
          b.records.BeginRecord(line);
          for (std::string_view cell : cells_) {
            b.records.Append(cell);
            b.records.EndCell();
          }
          b.records.EndRecord();
        }
      } catch (...) {
        b.split_fault = std::current_exception();
        ended_ = true;
      }
      return !b.records.empty() || b.split_fault;
    } catch (...) {
      b.fault = std::current_exception();
      ended_ = true;
      return true;
    }
  }

  // The block's records split into cells, checked and parsed, on any thread.
  void Parse(Block& b) {
    if (!b.fault) ParseRecords(b);
    // A fault before any station is parsed is one for every pass.
    if (readings_ && b.fault && !b.reading_fault) b.reading_fault = b.fault;
  }

  // Before placing, on any thread: the positions along the track (a base
  // station's NaN: its visits are no steps along it), in Block::track,
  // when track; the block's stations as the spool keeps them, in
  // Block::text, up to its reading fault, when reading the readings (and
  // the base stations among them in Block::base_text).
  bool packs() const { return readings_ || track_; }
  void Pack(Block& b) const {
    const std::size_t n = b.reading_fault ? b.reach : b.stations.size();
    if (readings_) ReadingSpool::Pack(b.stations, b.lat, b.lon, n, b.text);
    if (base_) ReadingSpool::Pack(b.stations, b.lat, b.lon, n, b.base_text, &b.stations.base);
    if (!track_) return;
    const Stations& s = b.stations;
    const bool geographic = layout_.geographic();
    b.track.resize(2 * s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      b.track[2 * i] = s.base[i] ? kNaN : geographic ? b.lat[i] : s.x[i];
      b.track[2 * i + 1] = s.base[i] ? kNaN : geographic ? b.lon[i] : s.y[i];
    }
  }

  // In order: the block's stations placed on their lines.
  void Place(Block& b) {
    if (b.fault) {
      readings_failed_ = readings_failed_ || readings_;
      return;
    }
    try {
      Settle(b);
    } catch (...) {
      b.fault = std::current_exception();
    }
  }

 private:
  void ParseRecords(Block& b) {
    try {
      if (source_.chunked()) {
        try {
          source_.SplitChunk(b.chunk, b.records);
        } catch (...) {
          b.split_fault = std::current_exception();
        }
      }
      Stations& s = b.stations;
      // The passes before placing read the cells from the records (Cell)
      // and keep no text.
      const bool keep_text = !positions_only_ && !readings_;
      s.Shape(keep_text ? layout_.names.size() : 0, layout_.channels.size());
      const std::size_t columns = layout_.names.size();
      // As the records are read: one of the wrong shape is told before a
      // fault in the text after it.
      for (std::size_t r = 0; r < b.records.size(); ++r) {
        if (b.records.cells(r) != columns) {
          throw Fault{b.records.line(r),
                      std::to_string(b.records.cells(r)) + " cells where the header has " + std::to_string(columns)};
        }
      }
      if (b.split_fault) std::rethrow_exception(b.split_fault);
      for (std::size_t r = 0; r < b.records.size(); ++r) {
        const std::size_t i = s.Add(b.records.line(r));
        if (!keep_text) continue;
        for (std::size_t j = 0; j < columns; ++j) {
          if (!copy_ || (*copy_)[j]) s.cells[i * s.columns + j].assign(b.records.cell(r, j));
        }
      }
      ParseBlock(b);
    } catch (...) {
      b.fault = std::current_exception();
    }
  }

  void ParseBlock(Block& b) {
    Stations& s = b.stations;
    const std::size_t n = s.size();
    b.lat.assign(n, kNaN);
    b.lon.assign(n, kNaN);
    b.form.assign(n, -1);
    geo::Projection* projection = nullptr;
    if (projection_ && !positions_only_) projection = &ThreadProjection(projections_, *projection_);
    if (readings_) {
      for (std::size_t i = 0; i < n; ++i) ParseReadingsStation(b, i);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) ParseStation(b, i, projection);
  }

  // A station's position and base flag (a placing fault, thrown), then its
  // readings and time (a fault kept) while the block has no fault kept.
  void ParseReadingsStation(Block& b, std::size_t i) {
    const std::size_t line = b.stations.file_line[i];
    try {
      PositionAndBase(b, i, line, nullptr);
    } catch (...) {
      if (!b.reading_fault) {
        b.reading_fault = std::current_exception();
        b.reach = i + 1;
      }
      throw;
    }
    if (b.reading_fault) return;
    try {
      Readings(b, i, line);
    } catch (...) {
      b.reading_fault = std::current_exception();
      b.reach = i + 1;
    }
  }

  // In order: the block's first fault, the times' forms, the bounding box,
  // the lines.
  void Settle(Block& b) {
    Stations& s = b.stations;
    if (readings_) {
      for (std::size_t i = 0; i < s.size(); ++i) Enclose(b, i);
      if (b.reading_fault || readings_failed_) {
        readings_failed_ = true;
        return;
      }
      try {
        for (std::size_t i = 0; i < s.size(); ++i) CheckTime(b, i);
      } catch (...) {
        b.reading_fault = std::current_exception();
        b.reach = s.size();
        readings_failed_ = true;
      }
      return;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      CheckTime(b, i);
      Enclose(b, i);
      if (!positions_only_) PlaceOnLine(s, i);
    }
  }

  // A station's time in the form of those before it, and not past midnight.
  void CheckTime(const Block& b, std::size_t i) {
    if (b.form[i] < 0) return;
    const Stations& s = b.stations;
    const auto form = static_cast<TimeForm>(b.form[i]);
    if (time_form_ && *time_form_ != form) {
      throw Fault{s.file_line[i], layout_.names[layout_.time] + ": \"" + std::string(Cell(b, i, layout_.time)) +
                                      "\" is written in another form than the times before it"};
    }
    time_form_ = form;
    // A time of day has no date: one that falls back by more than half a
    // day has passed midnight, where seconds since midnight start again.
    if (form == TimeForm::kTimeOfDay && !std::isnan(last_clock_) && s.time[i] < last_clock_ - 43200.0) {
      throw Fault{s.file_line[i], layout_.names[layout_.time] + ": \"" + std::string(Cell(b, i, layout_.time)) +
                                      "\" is after midnight: write the times with their dates (ISO 8601) or "
                                      "as seconds"};
    }
    if (form == TimeForm::kTimeOfDay) last_clock_ = s.time[i];
  }

  // The bounding box grown to a station's geographic position.
  void Enclose(const Block& b, std::size_t i) {
    if (!std::isnan(b.lat[i])) {
      lat_min_ = std::min(lat_min_, b.lat[i]);
      lat_max_ = std::max(lat_max_, b.lat[i]);
      lon_min_ = std::min(lon_min_, b.lon[i]);
      lon_max_ = std::max(lon_max_, b.lon[i]);
    }
  }

 public:
  // The bounding box of the geographic positions read so far.
  double lat_centre() const { return (lat_min_ + lat_max_) / 2.0; }
  double lon_centre() const { return (lon_min_ + lon_max_) / 2.0; }
  bool any_geographic() const { return lat_min_ <= lat_max_; }

 private:
  // Station i's cell in a column: from its text kept, or else from its record.
  static std::string_view Cell(const Block& b, std::size_t i, std::size_t column) {
    const Stations& s = b.stations;
    return s.columns != 0 ? std::string_view(s.cells[i * s.columns + column]) : b.records.cell(i, column);
  }

  void ParseStation(Block& b, std::size_t i, geo::Projection* projection) {
    const std::size_t line = b.stations.file_line[i];
    PositionAndBase(b, i, line, projection);
    if (!positions_only_) Readings(b, i, line);
  }

  void PositionAndBase(Block& b, std::size_t i, std::size_t line, geo::Projection* projection) {
    Stations& s = b.stations;
    Position(b, i, line, projection);
    if (layout_.base != kNone) {
      const std::string_view flag = Trim(Cell(b, i, layout_.base));
      if (flag == "1") {
        s.base[i] = 1;
      } else if (!flag.empty() && flag != "0") {
        throw Fault{line, layout_.names[layout_.base] + ": \"" + std::string(flag) + "\" is not 1 (a base-station reading) or 0"};
      }
    }
  }

  void Readings(Block& b, std::size_t i, std::size_t line) {
    Stations& s = b.stations;
    for (std::size_t c = 0; c < layout_.channels.size(); ++c) {
      const Channel& ch = layout_.channels[c];
      const std::string_view cell = Cell(b, i, ch.column);
      if (IsMissing(cell)) continue;
      const double v = Number(cell, ch.name, line, decimal_comma_);
      if (ch.is_error && !(v > 0.0)) {
        throw Fault{line, ch.name + ": " + ShortestText(v) + " is not a standard deviation (it must be positive)"};
      }
      s.at(i, c) = v;
    }
    if (layout_.time != kNone && !IsMissing(Cell(b, i, layout_.time))) {
      std::string scratch;
      auto t = ParseTime(WithPoint(Cell(b, i, layout_.time), decimal_comma_, scratch));
      if (!t) throw Fault{line, layout_.names[layout_.time] + ": " + t.error().message};
      b.form[i] = static_cast<signed char>(t->form);
      s.time[i] = t->seconds;
    }
  }

  void Position(Block& b, std::size_t i, std::size_t line, geo::Projection* projection) {
    Stations& s = b.stations;
    if (layout_.x != kNone) {
      const double x = Number(Cell(b, i, layout_.x), layout_.names[layout_.x], line, decimal_comma_);
      const double y = Number(Cell(b, i, layout_.y), layout_.names[layout_.y], line, decimal_comma_);
      if (std::isnan(x) != std::isnan(y)) throw Fault{line, "x without y or y without x"};
      s.x[i] = x;
      s.y[i] = y;
      return;
    }
    double lat = kNaN, lon = kNaN;
    if (layout_.lat != kNone) {
      std::string sa, sb;
      const std::string_view a = WithPoint(Trim(Cell(b, i, layout_.lat)), decimal_comma_, sa);
      const std::string_view o = WithPoint(Trim(Cell(b, i, layout_.lon)), decimal_comma_, sb);
      if (a.empty() && o.empty()) return;
      auto la = geo::ParseDegrees(a, geo::Axis::kLatitude);
      if (!la) throw Fault{line, layout_.names[layout_.lat] + ": " + la.error().message};
      auto lo = geo::ParseDegrees(o, geo::Axis::kLongitude);
      if (!lo) throw Fault{line, layout_.names[layout_.lon] + ": " + lo.error().message};
      lat = *la;
      lon = *lo;
    } else if (layout_.nmea != kNone) {
      if (Trim(Cell(b, i, layout_.nmea)).empty()) return;
      auto fix = geo::ParseGga(Cell(b, i, layout_.nmea));
      if (!fix) throw Fault{line, layout_.names[layout_.nmea] + ": " + fix.error().message};
      lat = fix->latitude;
      lon = fix->longitude;
      if (fix->altitude_m) s.altitude[i] = *fix->altitude_m;
    } else {
      return;
    }
    b.lat[i] = lat;
    b.lon[i] = lon;
    if (projection) {
      auto xy = projection->Forward(lat, lon);
      if (!xy) throw Fault{line, xy.error().message};
      s.x[i] = xy->first;
      s.y[i] = xy->second;
    }
  }

  void PlaceOnLine(Stations& s, std::size_t i) {
    const double x = s.x[i], y = s.y[i];
    if (layout_.line != kNone) {
      // Lines as the file labels them; the distance restarts with each new label.
      s.line[i] = std::string(Trim(std::string_view(s.cells[i * s.columns + layout_.line])));
      if (!have_previous_ || s.line[i] != previous_label_) {
        previous_label_ = s.line[i];
        distance_ = 0.0;
        have_previous_ = false;
      }
      if (!std::isnan(x)) {
        if (have_previous_) distance_ += std::hypot(x - px_, y - py_);
        have_previous_ = true;
        px_ = x;
        py_ = y;
        s.distance[i] = distance_;
      }
    } else if (s.base[i]) {
      // A base station is no part of the track: its visits neither end a line nor count in its length.
      s.line[i] = "base";
    } else if (splitter_) {
      const auto place = splitter_->Next(x, y);
      s.line[i] = std::to_string(place.line);
      s.distance[i] = place.distance_m;
    } else {
      s.line[i] = "1";
    }
  }

  TableSource& source_;
  const Layout& layout_;
  std::vector<std::string_view> cells_;
  const geo::Projection* projection_ = nullptr;  // the run's, copied for each thread
  tbb::enumerable_thread_specific<std::unique_ptr<geo::Projection>>& projections_;
  bool positions_only_ = false;
  bool readings_ = false;
  bool base_ = false;
  bool track_ = false;
  bool readings_failed_ = false;  // a block before had a reading fault
  const std::vector<unsigned char>* copy_ = nullptr;
  bool ended_ = false;
  bool decimal_comma_ = false;
  std::optional<geo::LineSplitter> splitter_;
  std::string previous_label_;
  bool have_previous_ = false;
  double distance_ = 0.0, px_ = 0.0, py_ = 0.0;
  std::optional<TimeForm> time_form_;
  double last_clock_ = kNaN;
  double lat_min_ = INFINITY, lat_max_ = -INFINITY, lon_min_ = INFINITY, lon_max_ = -INFINITY;
};

// The blocks of a spool, in order, as a pass over the survey would have
// them before its steps: their stations' positions projected on any thread
// on the first pass (one the projection cannot reach is a fault), and the
// fault the spool ends at, if any.
class Replay {
 public:
  using Block = Loader::Block;
  explicit Replay(tbb::enumerable_thread_specific<std::unique_ptr<geo::Projection>>& projections)
      : projections_(projections) {}

  // projection: where the positions must reach (null: nowhere; with
  // base_only, those of base stations alone); fault: the one the spool's
  // last block ends at, after its first `reach` stations.
  void Start(ReadingSpool& spool, const geo::Projection* projection, bool base_only, std::exception_ptr fault,
             std::size_t reach) {
    spool_ = &spool;
    spool_->Rewind();
    projection_ = projection;
    base_only_ = base_only;
    fault_ = fault;
    reach_ = reach;
    read_ = 0;
  }

  bool Read(Block& b, std::size_t) {
    b.fault = nullptr;
    b.records.Clear();
    b.ordinal = read_++;
    return spool_->ReadBytes(b.text);
  }

  void Parse(Block& b) {
    ReadingSpool::Unpack(b.text, b.stations, b.lat, b.lon);
    const bool last = fault_ && b.ordinal + 1 == spool_->blocks();
    const std::size_t n = last ? std::min(reach_, b.stations.size()) : b.stations.size();
    if (projection_) {
      geo::Projection& projection = ThreadProjection(projections_, *projection_);
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(b.lat[i]) || (base_only_ && !b.stations.base[i])) continue;
        const auto xy = projection.Forward(b.lat[i], b.lon[i]);
        if (!xy) {
          b.fault = std::make_exception_ptr(Fault{b.stations.file_line[i], xy.error().message});
          return;
        }
      }
    }
    if (last) b.fault = fault_;
  }

  void Place(Block&) {}
  bool packs() const { return false; }
  void Pack(Block&) const {}

 private:
  ReadingSpool* spool_ = nullptr;
  tbb::enumerable_thread_specific<std::unique_ptr<geo::Projection>>& projections_;
  const geo::Projection* projection_ = nullptr;
  bool base_only_ = false;
  std::exception_ptr fault_;
  std::size_t reach_ = 0;
  std::size_t read_ = 0;
};

class Run {
 public:
  Run(TableSource& source, const CleanOptions& options, TableSink& out, LogSink* log)
      : source_(source), options_(options), out_(out), log_(log), loader_(source, layout_, projections_),
        replay_(projections_) {}

  CleanSummary Go() {
    std::vector<std::string> names;
    source_.Open(comments_, names);
    LayoutResult lr = LayoutOfHeader(names, options_.require_readings);
    if (!lr.error.empty()) throw Fault{header_line(), lr.error};
    layout_ = std::move(lr.layout);
    layout_.decimal_comma = source_.decimal_comma();
    if (!(options_.line_turn_deg > 0.0 && options_.line_turn_deg <= 180.0)) {
      throw Usage{options_.names.line_turn + ": the angle must be above 0 and at most 180 degrees"};
    }
    if (options_.line_gap_m && !(*options_.line_gap_m > 0.0)) {
      throw Usage{options_.names.line_gap + ": the gap must be above 0 m"};
    }
    ChooseCrs();
    read_columns_.assign(layout_.names.size(), 0);
    for (std::size_t j : {layout_.x, layout_.y, layout_.lat, layout_.lon, layout_.nmea, layout_.line, layout_.time,
                          layout_.base}) {
      if (j != kNone) read_columns_[j] = 1;
    }
    for (const Channel& c : layout_.channels) read_columns_[c.column] = 1;
    for (const StepRequest& request : options_.steps) {
      // The one step that reads a column of its own: the temperature's.
      if (request.name == "temperature") {
        const std::size_t j = layout_.FindColumn(request.argument);
        if (j != kNone) read_columns_[j] = 1;
      }
      auto step = MakeStep(request, layout_);
      if (!step) throw Usage{step.error().message};
      steps_.push_back(std::move(*step));
      summary_.steps.emplace_back();
      summary_.steps.back().label = StepLabel(request);
    }
    while (replayable_ < steps_.size() && steps_[replayable_]->ReadsReadingsOnly()) ++replayable_;
    Place();
    bool first_replay = true;
    for (std::size_t k = 0; k < steps_.size(); ++k) {
      while (steps_[k]->WantsPass()) {
        if (spooled_ && k < replayable_) {
          // The first from the spool meets the faults a pass over the survey would.
          const bool base = first_replay && k == 0 && steps_[0]->ObservesBaseOnly() &&
                            (!layout_.geographic() || track_reached_);
          replay_.Start(base ? base_spool_ : spool_, first_replay ? projection_.get() : nullptr, track_reached_,
                        first_replay ? readings_fault_ : nullptr, readings_reach_);
          first_replay = false;
          Pass(k, [&](const Stations& s) { steps_[k]->Observe(s); }, false, &replay_);
        } else {
          Pass(k, [&](const Stations& s) { steps_[k]->Observe(s); }, false);
        }
        steps_[k]->EndPass();
      }
    }
    WriteHeader();
    Pass(steps_.size(), [&](const Stations& s) { Write(s); }, true);
    return summary_;
  }

  struct Usage {
    std::string message;
  };

 private:
  std::size_t header_line() const {
    const std::size_t line = source_.header_line();
    return line != 0 ? line : comments_.size() + 1;
  }

  // The survey's CRS: given, from its crs line, or the UTM zone of its centre.
  void ChooseCrs() {
    std::optional<int> given;
    for (const std::string& c : comments_) {
      if (auto code = CrsOfComment(c)) given = code;
    }
    if (!layout_.has_positions()) {
      if (options_.crs_epsg) throw Usage{options_.names.crs + ": the survey has no positions (x,y, lat,lon or NMEA)"};
      summary_.crs_epsg = given;
      return;
    }
    if (!layout_.geographic()) {
      if (options_.crs_epsg && given && *options_.crs_epsg != *given) {
        throw Usage{options_.names.crs + " EPSG:" + std::to_string(*options_.crs_epsg) +
                    ": the survey's x,y are in EPSG:" +
                    std::to_string(*given) + " (its crs line), and are not reprojected"};
      }
      summary_.crs_epsg = options_.crs_epsg ? options_.crs_epsg : given;
      return;
    }
    if (options_.crs_epsg) SetProjection(*options_.crs_epsg);
  }

  void SetProjection(int epsg) {
    auto p = geo::Projection::Create(epsg);
    if (!p) throw Usage{options_.names.crs + ": " + p.error().message};
    projection_ = std::make_unique<geo::Projection>(std::move(*p));
    project_epsg_ = epsg;
    summary_.crs_epsg = epsg;
  }

  // One pass over the positions alone, kept in a spool: the survey's
  // centre, when it chooses the UTM zone, and the median station spacing,
  // when lines are split from the track.
  //
  // When the steps first in order read no more than readings, and one of
  // them needs a pass first, the pass reads the readings too and keeps the
  // stations in a spool for those passes, which then need not read the
  // survey's text again; the faults that such a pass would have told are
  // kept till its turn comes.
  void Place() {
    const bool centre = layout_.geographic() && !project_epsg_;
    const bool spacing = layout_.has_positions() && layout_.line == kNone;
    const bool place = centre || spacing;
    bool readings = false;
    for (std::size_t k = 0; k < replayable_; ++k) readings = readings || steps_[k]->WantsPass();
    if (!place && !readings) return;
    DoubleSpool positions;
    // The first step's pass, when it observes the base stations alone, reads
    // a spool of theirs, unless its faults include positions off the base
    // that the projection cannot reach.
    const bool base = readings && steps_[0]->ObservesBaseOnly();
    if (readings) {
      loader_.StartReadings(&read_columns_, base);
    } else {
      loader_.Start(nullptr, nullptr, true);
    }
    if (place) loader_.KeepTrack();
    Stream(loader_, 0, false, false, place, [&](Loader::Block& b) {
      if (readings && !readings_fault_) {
        spool_.Append(b.text);
        if (base) base_spool_.Append(b.base_text);
        readings_fault_ = b.reading_fault;
        readings_reach_ = b.reach;
      }
      if (place && !b.fault) positions.Push(b.track.data(), b.track.size());
    });
    // What the blocks held for the spools is not kept for the passes after.
    for (auto& b : blocks_) {
      std::string().swap(b->text);
      std::string().swap(b->base_text);
      std::vector<double>().swap(b->track);
    }
    ++summary_.passes;
    spooled_ = readings;
    if (centre) {
      if (!loader_.any_geographic()) throw Fault{header_line(), "no station has a position: no UTM zone to choose"};
      SetProjection(geo::UtmEpsg(loader_.lat_centre(), loader_.lon_centre()));
    }
    if (!spacing) return;
    ColumnPercentiles steps;
    // The positions a large piece at a time, projected and their steps
    // measured on all cores, the steps then kept in order.
    const bool project = layout_.geographic();
    // Every station off the base projected here: the spool's first pass
    // need project only the base's.
    bool reached = project;
    bool have = false;
    double px = 0, py = 0;
    std::vector<double> xy, d;
    auto measure = [&] {
      if (project && !ProjectPairs(xy)) reached = false;
      const std::size_t m = xy.size() / 2;
      d.assign(m, kNaN);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        // The position before the range's first: the last one before it.
        std::size_t k = r.begin();
        bool before = false;
        double bx = 0, by = 0;
        for (std::size_t j = k; j-- > 0;) {
          if (std::isnan(xy[2 * j])) continue;
          before = true;
          bx = xy[2 * j];
          by = xy[2 * j + 1];
          break;
        }
        if (!before && have) {
          before = true;
          bx = px;
          by = py;
        }
        for (; k != r.end(); ++k) {
          if (std::isnan(xy[2 * k])) continue;
          if (before) d[k] = std::hypot(xy[2 * k] - bx, xy[2 * k + 1] - by);
          before = true;
          bx = xy[2 * k];
          by = xy[2 * k + 1];
        }
      });
      for (std::size_t k = 0; k < m; ++k) {
        if (std::isnan(xy[2 * k])) continue;
        if (d[k] > 0.0) steps.Add(d[k]);
        have = true;
        px = xy[2 * k];
        py = xy[2 * k + 1];
      }
      xy.clear();
    };
    positions.ForEach([&](const double* v, std::size_t n) {
      xy.insert(xy.end(), v, v + n);
      if (xy.size() >= (std::size_t{1} << 17)) measure();
    });
    measure();
    rules_.turn_deg = options_.line_turn_deg;
    const std::vector<double> median = steps.Find({50.0});
    if (!median.empty()) {
      summary_.median_spacing_m = median[0];
      rules_.gap_m = 10.0 * median[0];
      rules_.min_step_m = median[0] / 2.0;
    }
    if (options_.line_gap_m) rules_.gap_m = *options_.line_gap_m;
    split_lines_ = true;
    track_reached_ = reached;
  }

  // (latitude, longitude) pairs to (x, y) in place, on all cores; false
  // when a position cannot be projected.
  bool ProjectPairs(std::vector<double>& v) {
    auto& projections = projections_;
    std::atomic<bool> reached{true};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, v.size() / 2, 512), [&](const tbb::blocked_range<std::size_t>& r) {
      geo::Projection& local = ThreadProjection(projections, *projection_);
      for (std::size_t k = r.begin(); k != r.end(); ++k) {
        if (std::isnan(v[2 * k])) continue;
        // A position the CRS cannot reach is told, with its line, by the run.
        const auto xy = local.Forward(v[2 * k], v[2 * k + 1]);
        v[2 * k] = xy ? xy->first : kNaN;
        v[2 * k + 1] = xy ? xy->second : kNaN;
        if (!xy) reached = false;
      }
    });
    return reached;
  }

  // One run of the survey through steps 0..upto-1, every block that leaves
  // them handed to sink; the reports and the log only on the last run.
  template <typename Sink>
  void Pass(std::size_t upto, Sink&& sink, bool last, Replay* replay = nullptr) {
    std::vector<StepReport> scratch(upto);
    std::vector<Log> logs;
    for (std::size_t j = 0; j < upto; ++j) {
      logs.emplace_back(j, last ? &summary_.steps[j] : &scratch[j], last ? log_ : nullptr, layout_);
      if (last) {
        StepReport fresh;
        fresh.label = summary_.steps[j].label;
        summary_.steps[j] = fresh;
      }
      steps_[j]->Begin();
    }
    reports_.clear();
    for (std::size_t j = 0; j < upto; ++j) reports_.push_back(last ? &summary_.steps[j] : &scratch[j]);
    const bool format = last && out_.formats_rows();
    std::size_t read = 0;
    auto done = [&](Loader::Block& b) {
      read += b.records.size();
      if (format) {
        out_.WriteRows(b.text);
        summary_.stations_written += b.stations.size();
      } else {
        sink(b.stations);
      }
    };
    if (replay) {
      Stream(*replay, upto, false, false, true, done);
    } else {
      // A pass that only prepares a step reads no more text than the steps read.
      loader_.Start(projection_.get(), split_lines_ ? &rules_ : nullptr, false, last ? nullptr : &read_columns_);
      Stream(loader_, upto, last && log_ != nullptr, format, true, done);
    }
    Stations next;
    // The stations held back by a step at the end, through the steps after it.
    for (std::size_t j = 0; j < upto; ++j) {
      Stations tail;
      tail.Shape(layout_.names.size(), layout_.channels.size());
      steps_[j]->Finish(tail, logs[j]);
      if (steps_[j]->HasWork()) steps_[j]->Work(tail, logs[j]);
      for (std::size_t k = j + 1; k < upto; ++k) {
        next.Shape(tail.columns, tail.channels);
        steps_[k]->Push(tail, next, logs[k]);
        std::swap(tail, next);
        if (steps_[k]->HasWork()) steps_[k]->Work(tail, logs[k]);
      }
      sink(tail);
    }
    if (!replay) ++summary_.passes;
    if (last) summary_.stations_read = read;
  }

  // One pass over the survey, its blocks in flight at once: read in order,
  // parsed on any thread, placed in order, through steps 0..upto-1 (in
  // order, or on any thread those whose stations are each their own), made
  // into rows' text on any thread when format, and handed to done in order,
  // which is where a block's fault is thrown.
  // A block's fault is thrown unless !throw_faults, when done takes it.
  template <typename Feed, typename Done>
  void Stream(Feed& feed, std::size_t upto, bool log_rows, bool format, bool throw_faults, Done&& done) {
    using Block = Loader::Block;
    // Enough blocks to keep every thread busy while the ordered stages
    // wait for one, few enough to keep memory small.
    std::size_t tokens = std::min<std::size_t>(2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()) + 2, 12);
    // The log's rows are written in order, on one thread, which sets the
    // pace: more blocks in flight would only hold more rows.
    if (log_rows) tokens = std::min<std::size_t>(tokens, 4);
    // The blocks are used in turn: the one read next is always the one
    // done with longest ago, its buffers kept (from pass to pass too), so
    // memory does not churn.
    while (blocks_.size() < tokens) blocks_.push_back(std::make_unique<Block>());
    auto& blocks = blocks_;
    std::size_t next = 0;
    const auto parallel = tbb::filter_mode::parallel, in_order = tbb::filter_mode::serial_in_order;
    tbb::filter<Block*, Block*> chain = tbb::make_filter<Block*, Block*>(parallel, [&](Block* b) {
      feed.Parse(*b);
      return b;
    }) & tbb::make_filter<Block*, Block*>(in_order, [&](Block* b) {
      feed.Place(*b);
      return b;
    });
    if (feed.packs()) {
      chain = chain & tbb::make_filter<Block*, Block*>(parallel, [&](Block* b) {
        if (!b->fault || !throw_faults) feed.Pack(*b);
        return b;
      });
    }
    for (std::size_t j = 0; j < upto; ++j) {
      const bool independent = steps_[j]->Independent();
      chain = chain & tbb::make_filter<Block*, Block*>(independent ? parallel : in_order, [&, j, independent](Block* b) {
        if (b->fault) return b;
        try {
          Stations& s = b->stations;
          b->spare.Shape(s.columns, s.channels);
          // A step in order counts into the pass's report itself; each
          // block keeps its rows, which reach the log in order.
          Log log(j, independent ? &b->reports[j] : reports_[j], log_rows ? &b->log : nullptr, layout_);
          steps_[j]->Push(s, b->spare, log);
          std::swap(s, b->spare);
        } catch (...) {
          b->fault = std::current_exception();
        }
        return b;
      });
      if (!steps_[j]->HasWork()) continue;
      chain = chain & tbb::make_filter<Block*, Block*>(parallel, [&, j](Block* b) {
        if (b->fault) return b;
        try {
          Log log(j, &b->reports[j], log_rows ? &b->log : nullptr, layout_);
          steps_[j]->Work(b->stations, log);
        } catch (...) {
          b->fault = std::current_exception();
        }
        return b;
      });
    }
    if (format) {
      chain = chain & tbb::make_filter<Block*, Block*>(parallel, [&](Block* b) {
        b->text.clear();
        if (!b->fault) {
          Rows(b->stations, b->numbers, b->views,
               [&](const std::vector<std::string_view>& cells, std::size_t) { out_.FormatRow(b->text, cells); });
        }
        return b;
      });
    }
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Block*>(in_order,
                                       [&](tbb::flow_control& fc) -> Block* {
                                         Block* b = blocks[next++ % tokens].get();
                                         b->reports.assign(upto, StepReport{});
                                         if (!feed.Read(*b, options_.block_stations)) {
                                           fc.stop();
                                           return nullptr;
                                         }
                                         return b;
                                       }) &
            chain & tbb::make_filter<Block*, void>(in_order, [&](Block* b) {
              if (b->fault && throw_faults) std::rethrow_exception(b->fault);
              for (std::size_t j = 0; j < upto; ++j) {
                if (steps_[j]->Independent() || steps_[j]->HasWork()) Count(b->reports[j], *reports_[j]);
              }
              if (log_rows) b->log.MoveTo(*log_, reports_);
              done(*b);
            }));
  }

  static void Count(const StepReport& from, StepReport& to) {
    to.readings_changed += from.readings_changed;
    to.readings_left_out += from.readings_left_out;
    to.stations_changed += from.stations_changed;
    to.stations_dropped += from.stations_dropped;
  }

  void WriteHeader() {
    std::vector<std::string> comments, names = layout_.names;
    if (summary_.crs_epsg && options_.write_crs) comments.push_back(CrsComment(*summary_.crs_epsg));
    for (const std::string& c : comments_) {
      if (!CrsOfComment(c)) comments.push_back(c);
    }
    add_xy_ = layout_.geographic();
    add_altitude_ = layout_.nmea != kNone && layout_.altitude == kNone && layout_.geographic();
    add_line_ = layout_.line == kNone;
    add_distance_ = layout_.distance == kNone && layout_.has_positions();
    auto add = [&](bool yes, const char* name) {
      if (!yes) return;
      if (layout_.FindColumn(name) != kNone) throw Fault{header_line(), std::string("column ") + name + " would clash with the column of that name that is written"};
      names.push_back(name);
    };
    add(add_xy_, "x");
    add(add_xy_, "y");
    add(add_altitude_, "altitude");
    add(add_line_, "line");
    add(add_distance_, "distance");
    channel_of_column_.assign(layout_.names.size(), kNone);
    for (std::size_t c = 0; c < layout_.channels.size(); ++c) channel_of_column_[layout_.channels[c].column] = c;
    // The written file is comma-separated: the readings and positions of a
    // decimal-comma file are written with a point, the other cells as they were.
    decimal_comma_ = source_.decimal_comma();
    // So are the numbers, degrees and times of the columns the run reads,
    // which the written file's readers take with a point.
    point_columns_.clear();
    if (decimal_comma_) {
      for (std::size_t j : {layout_.lat, layout_.lon, layout_.time, layout_.height, layout_.altitude, layout_.distance}) {
        if (j != kNone) point_columns_.push_back(j);
      }
      for (const StepRequest& request : options_.steps) {
        if (request.name != "temperature") continue;
        const std::size_t j = layout_.FindColumn(request.argument);
        if (j != kNone) point_columns_.push_back(j);
      }
    }
    columns_written_ = names.size();
    out_.Header(comments, names);
  }

  // Each station's cells as written, to row(cells, file_line); numbers
  // and views are the caller's scratch, so that this runs on any thread.
  template <typename RowFn>
  void Rows(const Stations& s, std::vector<char>& numbers, std::vector<std::string_view>& views, RowFn&& row) const {
    const std::size_t columns = layout_.names.size();
    constexpr std::size_t kSlot = 32;
    numbers.resize(columns_written_ * kSlot);
    views.resize(columns_written_);
    // A number's shortest text (as ShortestText writes it) in column j's slot.
    auto text = [&](std::size_t j, double v) {
      char* slot = numbers.data() + j * kSlot;
      return std::string_view(slot, static_cast<std::size_t>(std::to_chars(slot, slot + kSlot, v).ptr - slot));
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (std::size_t j = 0; j < columns; ++j) {
        const std::size_t c = channel_of_column_[j];
        if (c == kNone) {
          views[j] = s.cells[i * columns + j];
        } else if (std::isnan(s.at(i, c))) {
          views[j] = {};
        } else if (s.changed[i * s.channels + c] || decimal_comma_) {
          views[j] = text(j, s.at(i, c));
        } else {
          views[j] = s.cells[i * columns + j];
        }
      }
      for (std::size_t j : point_columns_) {
        const std::string_view cell = views[j];
        if (cell.size() > kSlot || std::count(cell.begin(), cell.end(), ',') != 1 ||
            cell.find('.') != std::string_view::npos) {
          continue;
        }
        char* slot = numbers.data() + j * kSlot;
        std::replace_copy(cell.begin(), cell.end(), slot, ',', '.');
        views[j] = std::string_view(slot, cell.size());
      }
      if (decimal_comma_ && layout_.x != kNone) {
        for (const auto& [column, v] : {std::pair{layout_.x, s.x[i]}, std::pair{layout_.y, s.y[i]}}) {
          views[column] = std::isnan(v) ? std::string_view() : text(column, v);
        }
      }
      std::size_t k = columns;
      auto number = [&](double v) {
        views[k] = std::isnan(v) ? std::string_view() : text(k, v);
        ++k;
      };
      if (add_xy_) {
        number(s.x[i]);
        number(s.y[i]);
      }
      if (add_altitude_) number(s.altitude[i]);
      if (add_line_) views[k++] = s.line[i];
      if (add_distance_) number(s.distance[i]);
      row(views, s.file_line[i]);
    }
  }

  // Stations written in order, from this thread.
  void Write(const Stations& s) {
    if (out_.formats_rows()) {
      std::string text;
      Rows(s, numbers_, views_, [&](const std::vector<std::string_view>& cells, std::size_t) { out_.FormatRow(text, cells); });
      out_.WriteRows(text);
    } else {
      Rows(s, numbers_, views_, [&](const std::vector<std::string_view>& cells, std::size_t line) { out_.Row(cells, line); });
    }
    summary_.stations_written += s.size();
  }

  TableSource& source_;
  const CleanOptions& options_;
  TableSink& out_;
  LogSink* log_;
  Layout layout_;
  // Each thread's own: a projection is not safe to share, and slow to make.
  tbb::enumerable_thread_specific<std::unique_ptr<geo::Projection>> projections_;
  Loader loader_;
  std::vector<std::string> comments_;
  std::optional<int> project_epsg_;  // geographic positions are projected to it
  std::unique_ptr<geo::Projection> projection_;  // to project_epsg_, copied for each thread
  geo::LineRules rules_;
  bool split_lines_ = false;
  std::vector<std::unique_ptr<Step>> steps_;
  std::vector<unsigned char> read_columns_;  // what the steps read of the text
  CleanSummary summary_;
  bool add_xy_ = false, add_altitude_ = false, add_line_ = false, add_distance_ = false;
  std::vector<std::size_t> point_columns_;  // cells whose decimal comma is written as a point
  std::vector<std::size_t> channel_of_column_;
  bool decimal_comma_ = false;
  std::size_t columns_written_ = 0;
  std::vector<char> numbers_;
  std::vector<std::string_view> views_;
  std::vector<StepReport*> reports_;  // the pass's, step by step
  std::vector<std::unique_ptr<Loader::Block>> blocks_;
  std::size_t replayable_ = 0;  // the steps first in order that read no more than readings
  ReadingSpool spool_;          // the stations for their passes, from placing's
  ReadingSpool base_spool_;     // the base stations among them
  Replay replay_;
  bool spooled_ = false;
  bool track_reached_ = false;  // every station off the base found where the projection reaches
  std::exception_ptr readings_fault_;  // the first that a pass over the placed survey meets
  std::size_t readings_reach_ = 0;
};

}  // namespace

Expected<CleanSummary> CleanSurvey(TableSource& survey, const CleanOptions& options, TableSink& out, LogSink* log) {
  try {
    Run run(survey, options, out, log);
    tbb::task_arena arena(static_cast<int>(options.threads == 0 ? tbb::info::default_concurrency() : options.threads));
    return arena.execute([&] { return run.Go(); });
  } catch (const Fault& f) {
    return Error{survey.name() + ":" + std::to_string(f.line) + ": " + f.message};
  } catch (const StationFault& f) {
    return Error{survey.name() + ":" + std::to_string(f.file_line) + ": " + f.message};
  } catch (const Run::Usage& u) {
    return Error{u.message};
  }
}

}  // namespace qxem::clean
