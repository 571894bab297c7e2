#include "qxem/clean/survey_run.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

#include "qxem/clean/quantile.h"
#include "qxem/clean/steps.h"
#include "qxem/clean/times.h"
#include "qxem/geo/degrees.h"
#include "qxem/geo/lines.h"
#include "qxem/geo/projection.h"
#include "qxem/number_text.h"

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
  std::size_t line;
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
double Number(std::string_view cell, const std::string& column, std::size_t line) {
  std::string_view t = Trim(cell);
  if (t.empty()) return kNaN;
  if (t.size() > 1 && t.front() == '+') t.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (end != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw Fault{line, column + ": \"" + std::string(cell) + "\" is not a number"};
  }
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) {
    throw Fault{line, column + ": \"" + std::string(cell) + "\" is not a finite number"};
  }
  return v;
}

// Reads the survey's records into blocks of stations, placed.
class Loader {
 public:
  Loader(TableSource& source, const Layout& layout) : source_(source), layout_(layout) {}

  void Start(geo::Projection* projection, const geo::LineRules* rules) {
    std::vector<std::string> comments, names;
    source_.Open(comments, names);
    projection_ = projection;
    splitter_.reset();
    if (rules) splitter_.emplace(*rules);
    previous_label_.clear();
    have_previous_ = false;
    time_form_.reset();
    lat_min_ = lon_min_ = INFINITY;
    lat_max_ = lon_max_ = -INFINITY;
  }

  // False at the end of the survey, with the block empty.
  bool Fill(Stations& block, std::size_t max) {
    block.Shape(layout_.names.size(), layout_.channels.size());
    std::size_t line = 0;
    while (block.size() < max && source_.Next(cells_, line)) Take(block, line);
    return !block.empty();
  }

  // The bounding box of the geographic positions read so far.
  double lat_centre() const { return (lat_min_ + lat_max_) / 2.0; }
  double lon_centre() const { return (lon_min_ + lon_max_) / 2.0; }
  bool any_geographic() const { return lat_min_ <= lat_max_; }

 private:
  void Take(Stations& s, std::size_t line) {
    if (cells_.size() != layout_.names.size()) {
      throw Fault{line, std::to_string(cells_.size()) + " cells where the header has " +
                            std::to_string(layout_.names.size())};
    }
    const std::size_t i = s.Add(line);
    for (std::size_t j = 0; j < cells_.size(); ++j) s.cells[i * s.columns + j].assign(cells_[j]);
    for (std::size_t c = 0; c < layout_.channels.size(); ++c) {
      const Channel& ch = layout_.channels[c];
      const std::string_view cell = cells_[ch.column];
      if (IsMissing(cell)) continue;
      const double v = Number(cell, ch.name, line);
      if (ch.is_error && !(v > 0.0)) {
        throw Fault{line, ch.name + ": " + ShortestText(v) + " is not a standard deviation (it must be positive)"};
      }
      s.at(i, c) = v;
    }
    Place(s, i, line);
    if (layout_.time != kNone && !IsMissing(cells_[layout_.time])) {
      auto t = ParseTime(cells_[layout_.time]);
      if (!t) throw Fault{line, layout_.names[layout_.time] + ": " + t.error().message};
      if (time_form_ && *time_form_ != t->form) {
        throw Fault{line, layout_.names[layout_.time] + ": \"" + std::string(cells_[layout_.time]) +
                              "\" is written in another form than the times before it"};
      }
      time_form_ = t->form;
      s.time[i] = t->seconds;
    }
    if (layout_.base != kNone) {
      const std::string_view b = Trim(cells_[layout_.base]);
      if (b == "1") {
        s.base[i] = 1;
      } else if (!b.empty() && b != "0") {
        throw Fault{line, layout_.names[layout_.base] + ": \"" + std::string(b) + "\" is not 1 (a base-station reading) or 0"};
      }
    }
  }

  void Place(Stations& s, std::size_t i, std::size_t line) {
    double x = kNaN, y = kNaN;
    if (layout_.x != kNone) {
      x = Number(cells_[layout_.x], layout_.names[layout_.x], line);
      y = Number(cells_[layout_.y], layout_.names[layout_.y], line);
      if (std::isnan(x) != std::isnan(y)) throw Fault{line, "x without y or y without x"};
    } else if (layout_.lat != kNone || layout_.nmea != kNone) {
      double lat = kNaN, lon = kNaN;
      if (layout_.lat != kNone) {
        const std::string_view a = Trim(cells_[layout_.lat]), b = Trim(cells_[layout_.lon]);
        if (!a.empty() || !b.empty()) {
          auto la = geo::ParseDegrees(a, geo::Axis::kLatitude);
          if (!la) throw Fault{line, layout_.names[layout_.lat] + ": " + la.error().message};
          auto lo = geo::ParseDegrees(b, geo::Axis::kLongitude);
          if (!lo) throw Fault{line, layout_.names[layout_.lon] + ": " + lo.error().message};
          lat = *la;
          lon = *lo;
        }
      } else if (!Trim(cells_[layout_.nmea]).empty()) {
        auto fix = geo::ParseGga(cells_[layout_.nmea]);
        if (!fix) throw Fault{line, layout_.names[layout_.nmea] + ": " + fix.error().message};
        lat = fix->latitude;
        lon = fix->longitude;
        if (fix->altitude_m) s.altitude[i] = *fix->altitude_m;
      }
      if (!std::isnan(lat)) {
        lat_min_ = std::min(lat_min_, lat);
        lat_max_ = std::max(lat_max_, lat);
        lon_min_ = std::min(lon_min_, lon);
        lon_max_ = std::max(lon_max_, lon);
        if (projection_) {
          auto xy = projection_->Forward(lat, lon);
          if (!xy) throw Fault{line, xy.error().message};
          x = xy->first;
          y = xy->second;
        }
      }
    }
    s.x[i] = x;
    s.y[i] = y;
    if (layout_.line != kNone) {
      // Lines as the file labels them; the distance restarts with each new label.
      s.line[i] = std::string(Trim(cells_[layout_.line]));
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
  geo::Projection* projection_ = nullptr;
  std::optional<geo::LineSplitter> splitter_;
  std::string previous_label_;
  bool have_previous_ = false;
  double distance_ = 0.0, px_ = 0.0, py_ = 0.0;
  std::optional<TimeForm> time_form_;
  double lat_min_ = INFINITY, lat_max_ = -INFINITY, lon_min_ = INFINITY, lon_max_ = -INFINITY;
};

class Run {
 public:
  Run(TableSource& source, const CleanOptions& options, TableSink& out, LogSink* log)
      : source_(source), options_(options), out_(out), log_(log), loader_(source, layout_) {}

  CleanSummary Go() {
    std::vector<std::string> names;
    source_.Open(comments_, names);
    LayoutResult lr = LayoutOfHeader(names);
    if (!lr.error.empty()) throw Fault{header_line(), lr.error};
    layout_ = std::move(lr.layout);
    if (!(options_.line_turn_deg > 0.0 && options_.line_turn_deg <= 180.0)) {
      throw Usage{"--line-turn: the angle must be above 0 and at most 180 degrees"};
    }
    if (options_.line_gap_m && !(*options_.line_gap_m > 0.0)) throw Usage{"--line-gap: the gap must be above 0 m"};
    ChooseCrs();
    for (const StepSpec& spec : options_.steps) {
      auto step = MakeStep(spec, layout_);
      if (!step) throw Usage{step.error().message};
      steps_.push_back(std::move(*step));
      summary_.steps.emplace_back();
      summary_.steps.back().label = StepLabel(spec);
    }
    if (layout_.has_positions() && layout_.line == kNone) MedianSpacing();
    for (std::size_t k = 0; k < steps_.size(); ++k) {
      while (steps_[k]->WantsPass()) {
        Pass(k, [&](const Stations& s) { steps_[k]->Observe(s); }, false);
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
  std::size_t header_line() const { return comments_.size() + 1; }

  void ChooseCrs() {
    std::optional<int> given;
    for (const std::string& c : comments_) {
      if (auto code = CrsOfComment(c)) given = code;
    }
    if (!layout_.has_positions()) {
      if (options_.crs_epsg) throw Usage{"--crs: the survey has no positions (x,y, lat,lon or NMEA)"};
      summary_.crs_epsg = given;
      return;
    }
    if (!layout_.geographic()) {
      if (options_.crs_epsg && given && *options_.crs_epsg != *given) {
        throw Usage{"--crs EPSG:" + std::to_string(*options_.crs_epsg) + ": the survey's x,y are in EPSG:" +
                    std::to_string(*given) + " (its crs line), and are not reprojected"};
      }
      summary_.crs_epsg = options_.crs_epsg ? options_.crs_epsg : given;
      return;
    }
    int epsg = 0;
    if (options_.crs_epsg) {
      epsg = *options_.crs_epsg;
    } else {
      loader_.Start(nullptr, nullptr);
      Stations block;
      while (loader_.Fill(block, options_.block_stations)) {
      }
      ++summary_.passes;
      if (!loader_.any_geographic()) throw Fault{header_line(), "no station has a position: no UTM zone to choose"};
      epsg = geo::UtmEpsg(loader_.lat_centre(), loader_.lon_centre());
    }
    auto p = geo::Projection::Create(epsg);
    if (!p) throw Usage{"--crs: " + p.error().message};
    projection_.emplace(std::move(*p));
    summary_.crs_epsg = epsg;
  }

  void MedianSpacing() {
    OrderStatistic lower, upper;
    std::uint64_t n = 0;
    PercentileRanks ranks{};
    for (int pass = 0; pass == 0 || !lower.done() || !upper.done(); ++pass) {
      loader_.Start(projection_ ? &*projection_ : nullptr, nullptr);
      Stations block;
      bool have = false;
      double px = 0, py = 0;
      while (loader_.Fill(block, options_.block_stations)) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          if (std::isnan(block.x[i])) continue;
          if (have) {
            const double d = std::hypot(block.x[i] - px, block.y[i] - py);
            if (d > 0.0) {
              if (pass == 0) ++n;
              lower.Add(d);
              upper.Add(d);
            }
          }
          have = true;
          px = block.x[i];
          py = block.y[i];
        }
      }
      ++summary_.passes;
      if (n == 0) break;
      if (pass == 0) {
        ranks = RanksOfPercentile(50.0, n);
        lower.SetRank(ranks.lower);
        upper.SetRank(ranks.upper);
      }
      lower.EndPass();
      upper.EndPass();
    }
    rules_.turn_deg = options_.line_turn_deg;
    if (n > 0) {
      const double median = Interpolate(lower.value(), upper.value(), ranks.fraction);
      summary_.median_spacing_m = median;
      rules_.gap_m = 10.0 * median;
      rules_.min_step_m = median / 2.0;
    }
    if (options_.line_gap_m) rules_.gap_m = *options_.line_gap_m;
    split_lines_ = true;
  }

  // One run of the survey through steps 0..upto-1, every block that leaves
  // them handed to sink; the reports and the log only on the last run.
  template <typename Sink>
  void Pass(std::size_t upto, Sink&& sink, bool last) {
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
    loader_.Start(projection_ ? &*projection_ : nullptr, split_lines_ ? &rules_ : nullptr);
    Stations block, next;
    auto through = [&](std::size_t from, Stations& s) {
      for (std::size_t j = from; j < upto; ++j) {
        next.Shape(s.columns, s.channels);
        steps_[j]->Push(s, next, logs[j]);
        std::swap(s, next);
      }
      sink(s);
    };
    std::size_t read = 0;
    while (loader_.Fill(block, options_.block_stations)) {
      read += block.size();
      through(0, block);
    }
    for (std::size_t j = 0; j < upto; ++j) {
      Stations tail;
      tail.Shape(layout_.names.size(), layout_.channels.size());
      steps_[j]->Finish(tail, logs[j]);
      through(j + 1, tail);
    }
    ++summary_.passes;
    if (last) summary_.stations_read = read;
  }

  void WriteHeader() {
    std::vector<std::string> comments, names = layout_.names;
    if (summary_.crs_epsg) comments.push_back(CrsComment(*summary_.crs_epsg));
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
    text_.resize(names.size());
    views_.resize(names.size());
    out_.Header(comments, names);
  }

  void Write(const Stations& s) {
    const std::size_t columns = layout_.names.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (std::size_t j = 0; j < columns; ++j) {
        const std::size_t c = channel_of_column_[j];
        if (c == kNone) {
          views_[j] = s.cells[i * columns + j];
        } else if (std::isnan(s.at(i, c))) {
          views_[j] = {};
        } else if (s.changed[i * s.channels + c]) {
          text_[j] = ShortestText(s.at(i, c));
          views_[j] = text_[j];
        } else {
          views_[j] = s.cells[i * columns + j];
        }
      }
      std::size_t k = columns;
      auto number = [&](double v) {
        if (std::isnan(v)) {
          views_[k] = {};
        } else {
          text_[k] = ShortestText(v);
          views_[k] = text_[k];
        }
        ++k;
      };
      if (add_xy_) {
        number(s.x[i]);
        number(s.y[i]);
      }
      if (add_altitude_) number(s.altitude[i]);
      if (add_line_) views_[k++] = s.line[i];
      if (add_distance_) number(s.distance[i]);
      out_.Row(views_);
    }
    summary_.stations_written += s.size();
  }

  TableSource& source_;
  const CleanOptions& options_;
  TableSink& out_;
  LogSink* log_;
  Layout layout_;
  Loader loader_;
  std::vector<std::string> comments_;
  std::optional<geo::Projection> projection_;
  geo::LineRules rules_;
  bool split_lines_ = false;
  std::vector<std::unique_ptr<Step>> steps_;
  CleanSummary summary_;
  bool add_xy_ = false, add_altitude_ = false, add_line_ = false, add_distance_ = false;
  std::vector<std::size_t> channel_of_column_;
  std::vector<std::string> text_;
  std::vector<std::string_view> views_;
};

}  // namespace

Expected<CleanSummary> CleanSurvey(TableSource& survey, const CleanOptions& options, TableSink& out, LogSink* log) {
  try {
    Run run(survey, options, out, log);
    return run.Go();
  } catch (const Fault& f) {
    return Error{survey.name() + ":" + std::to_string(f.line) + ": " + f.message};
  } catch (const StationFault& f) {
    return Error{survey.name() + ":" + std::to_string(f.file_line) + ": " + f.message};
  } catch (const Run::Usage& u) {
    return Error{u.message};
  }
}

}  // namespace qxem::clean
