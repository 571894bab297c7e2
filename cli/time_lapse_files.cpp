/*
 * Merges one CSV survey per date into a single temporary CSV with a leading time column, all
 * within the constructor. Each file is read whole and checked against the first; then each row is
 * tied to a row of the first date, by station name or by position, or left out with a reason.
 * Write puts out the kept rows date by date in the first file's column order and records where
 * each line came from. The object owns the temporary file, which the destructor removes.
 */
#include "cli/time_lapse_files.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cli/errors.h"
#include "cli/input_file.h"
#include "cli/number_format.h"
#include "cli/output_file.h"
#include "cli/table_reader.h"
#include "cli/table_writer.h"
#include "qxem/invert/neighbours.h"
#include "qxem/survey/byte_reader.h"
#include "qxem/survey/number_cell.h"
#include "qxem/survey/record_batch.h"

namespace qxem::cli {

namespace {

std::string Lower(std::string_view s) {
  std::string out;
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 0x7F.
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

// One date held in memory until Write. The rows keep their own column order and are reached
// through order: with x, y, v in the first file and v, x, y in this one, order is {1, 2, 0}.
struct DatedSurveys::DateFile {
  std::string name;
  survey::TableHeader header;
  RecordBatch rows;
  std::vector<std::size_t> order;  // the first file's column k is this file's order[k]
};

// The list must hold at least one file, since dates[0] is the reference for everything after the
// loop. On the first pass the file is compared with itself, so the checks against the first file
// pass.
DatedSurveys::DatedSurveys(const std::vector<std::string>& files, const DateMatching& matching) {
  std::vector<DateFile> dates(files.size());
  for (std::size_t d = 0; d < files.size(); ++d) {
    DateFile& f = dates[d];
    f.name = files[d];
    if (f.name.empty() || f.name == "-") throw UsageError("--time-lapse: several dates are read from files, not standard input");
    if (f.name.size() >= 6 && f.name.substr(f.name.size() - 6) == ".jsonl") {
      throw UsageError("--time-lapse: " + f.name + ": several dates are read from CSV files, not JSON Lines");
    }
    InputFile in(f.name);
    survey::ByteReader bytes(in);
    CsvReader csv(bytes, f.name, matching.delimiter, matching.delimiter_option);
    if (!csv.ReadHeader(f.header)) throw InputError(Located(f.name, 1, "empty file: no header"));
    // The rows gather in f.rows until the input ends, because matching needs whole dates.
    while (csv.ReadRecord(f.rows)) {
    }
    const std::size_t width = f.header.names.size();
    for (std::size_t r = 0; r < f.rows.size(); ++r) {
      // Later code reaches cells through order without testing bounds, so each row must be as wide
      // as its header.
      if (f.rows.cells(r) != width) {
        throw InputError(Located(f.name, f.rows.line(r), std::to_string(f.rows.cells(r)) + " cells, the header has " +
                                                             std::to_string(width)));
      }
    }
    for (const std::string& n : f.header.names) {
      if (Lower(n) == "time") {
        throw InputError(Located(f.name, f.header.line,
                                 "--time-lapse of several files: the files' order gives the dates; a time column "
                                 "would contradict it (give one file with its time column instead)"));
      }
    }
    const DateFile& first = dates[0];
    // Cells are copied as text into one merged file with one decimal mark, so "12,5" and "12.5"
    // can't be mixed.
    if (f.header.dialect.decimal_comma != first.header.dialect.decimal_comma) {
      throw InputError(Located(f.name, f.header.line, "its decimal " + std::string(f.header.dialect.decimal_comma ? "comma" : "point") +
                                                          " differs from " + first.name + "'s"));
    }
    // Two files without a crs agree, but one with and one without differ; the merged file carries
    // only the first's.
    if (f.header.crs != first.header.crs) {
      throw InputError(Located(f.name, f.header.line, "its crs (" + f.header.crs.value_or("none") + ") differs from " +
                                                          first.name + "'s (" + first.header.crs.value_or("none") + ")"));
    }
    // With distinct names, equal counts here and finding each of the first file's names below
    // prove that the columns are the same, in whatever order.
    if (width != first.header.names.size()) {
      throw InputError(Located(f.name, f.header.line, "its columns differ from " + first.name + "'s"));
    }
    for (const std::string& n : first.header.names) {
      // Names must agree in case here, although station, x and y are looked up below in any case:
      // "Station" does not stand for "station".
      const auto at = std::find(f.header.names.begin(), f.header.names.end(), n);
      if (at == f.header.names.end()) {
        throw InputError(Located(f.name, f.header.line, "no column " + n + ", which " + first.name + " has"));
      }
      f.order.push_back(static_cast<std::size_t>(at - f.header.names.begin()));
    }
  }
  const std::vector<std::string>& names = dates[0].header.names;
  const bool decimal_comma = dates[0].header.dialect.decimal_comma;
  std::optional<std::size_t> station, x, y;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string n = Lower(names[k]);
    // The leftmost matching column wins, so with both x and easting the earlier is used. These are
    // indices in the first file's layout and need order to reach another date's cells.
    if (!station && n == "station") station = k;
    if (!x && (n == "x" || n == "easting")) x = k;
    if (!y && (n == "y" || n == "northing")) y = k;
  }
  if (station && matching.match_distance) throw UsageError("--match-distance: the surveys' station column matches them");

  // keep[d][r]: the row's station, as the first date's row it matches;
  // nullopt when left out.
  std::vector<std::vector<std::optional<std::size_t>>> keep(dates.size());
  for (std::size_t d = 0; d < dates.size(); ++d) keep[d].assign(dates[d].rows.size(), std::nullopt);
  auto left_out = [&](std::size_t d, std::size_t r, const std::string& why) {
    ++left_out_;
    details_.push_back(Located(dates[d].name, dates[d].rows.line(r), why));
  };
  if (station) {
    std::unordered_map<std::string, std::size_t> first;
    // try_emplace keeps the earliest row of a repeated name: if "A" stands in rows 0 and 3, a
    // later date's "A" is tied to row 0. Row 3 itself is still kept.
    for (std::size_t r = 0; r < dates[0].rows.size(); ++r) first.try_emplace(std::string(dates[0].rows.cell(r, *station)), r);
    for (std::size_t r = 0; r < dates[0].rows.size(); ++r) keep[0][r] = r;
    for (std::size_t d = 1; d < dates.size(); ++d) {
      const std::size_t col = dates[d].order[*station];
      // Names are compared as exact text, so "07" does not match "7". Unlike matching by position,
      // several rows of one date may share a station.
      for (std::size_t r = 0; r < dates[d].rows.size(); ++r) {
        const std::string key(dates[d].rows.cell(r, col));
        if (first.count(key) != 0) {
          keep[d][r] = first.at(key);
        } else {
          left_out(d, r, "station " + key + " is not in " + dates[0].name);
        }
      }
    }
  } else {
    if (!x || !y) {
      throw UsageError("--time-lapse: the surveys have no station column nor x and y (or easting and northing) in "
                       "metres to match their stations by (place surveys in latitude and longitude with qxem clean)");
    }
    std::vector<std::vector<invert::Place>> places(dates.size());
    for (std::size_t d = 0; d < dates.size(); ++d) {
      for (std::size_t r = 0; r < dates[d].rows.size(); ++r) {
        invert::Place p;
        // Fills p.x, then p.y, through the pointer in each pair. One unusable position in any date
        // stops the merge instead of leaving the row out.
        for (auto [col, v] : {std::pair{*x, &p.x}, std::pair{*y, &p.y}}) {
          const std::string_view cell = dates[d].rows.cell(r, dates[d].order[col]);
          const ParsedNumber n = survey::ParseNumberCell(cell, decimal_comma);
          if (survey::IsMissingCell(cell) || n.fault != NumberFault::kNone || !std::isfinite(n.value)) {
            throw InputError(Located(dates[d].name, dates[d].rows.line(r),
                                     names[col] + ": \"" + std::string(cell) +
                                         "\" is not a position in metres (matching the dates needs one at every station)"));
          }
          *v = n.value;
        }
        places[d].push_back(p);
      }
    }
    double m = 0.0;
    if (matching.match_distance) {
      m = *matching.match_distance;
      // Written as a negation so that NaN fails too. A zero must not get through, as cell_of
      // divides by m.
      if (!(m > 0.0 && std::isfinite(m))) throw UsageError("--match-distance: M must be a length in metres above 0");
    } else {
      auto graph = invert::SpatialNeighbours(places[0], {}, 0.0);
      if (!graph) {
        throw InputError(dates[0].name + ": the match distance: " + graph.error().message + " (give --match-distance)");
      }
      // A median spacing of 6 m gives a match distance of 2 m.
      m = graph->median_spacing / 3.0;
    }
    match_distance_ = m;
    for (std::size_t r = 0; r < dates[0].rows.size(); ++r) keep[0][r] = r;
    // The first date's stations in square cells of side m: a match lies in
    // the 3 x 3 cells around a station's own.
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>> cells;
    auto cell_of = [m](const invert::Place& p) {
      // With m = 2, x = 5 falls in cell 2 and x = -0.5 in cell -1. Points no further apart than m
      // differ by at most one cell on either axis.
      return std::pair{static_cast<std::int64_t>(std::floor(p.x / m)), static_cast<std::int64_t>(std::floor(p.y / m))};
    };
    for (std::size_t r = 0; r < places[0].size(); ++r) cells[cell_of(places[0][r])].push_back(r);
    for (std::size_t d = 1; d < dates.size(); ++d) {
      // Each row's nearest first-date station; a first-date station taken
      // by the nearest row of the date.
      std::vector<std::optional<std::size_t>> nearest(places[d].size());
      std::vector<double> distance(places[d].size(), 0.0);
      std::unordered_map<std::size_t, std::size_t> taken;  // first-date row -> this date's row
      for (std::size_t r = 0; r < places[d].size(); ++r) {
        const invert::Place& p = places[d][r];
        const auto [cx, cy] = cell_of(p);
        double best = m;
        for (std::int64_t i = cx - 1; i <= cx + 1; ++i) {
          for (std::int64_t j = cy - 1; j <= cy + 1; ++j) {
            const auto at = cells.find({i, j});
            if (at == cells.end()) continue;
            for (std::size_t s : at->second) {
              const double h = std::hypot(places[0][s].x - p.x, places[0][s].y - p.y);
              // best starts at m, so the equality branch is what admits a station exactly m away.
              // It also settles ties by the lower row, whatever order the cells are visited in:
              // with rows 4 and 1 both 1.5 m away, row 1 wins.
              if (h < best || (h == best && h <= m && (!nearest[r] || s < *nearest[r]))) {
                best = h;
                nearest[r] = s;
              }
            }
          }
        }
        distance[r] = best;
        if (!nearest[r]) continue;
        auto [it, fresh] = taken.try_emplace(*nearest[r], r);
        // Only a strictly nearer row displaces the holder, so a tie stays with the earlier row. If
        // row 5 at 0.8 m holds a station and row 9 lies at 0.3 m, row 9 takes it.
        if (!fresh && distance[r] < distance[it->second]) it->second = r;
      }
      // A second pass is needed because a claim can be overturned until the date's last row is
      // seen. A row that loses its station is not tried against its second nearest.
      for (std::size_t r = 0; r < places[d].size(); ++r) {
        if (!nearest[r]) {
          left_out(d, r, "no station within " + FormatNumber(m) + " m");
        } else if (taken.at(*nearest[r]) != r) {
          left_out(d, r, "its nearest station of " + dates[0].name + " (line " +
                             std::to_string(dates[0].rows.line(*nearest[r])) + ") is matched by a nearer one");
        } else {
          keep[d][r] = nearest[r];
        }
      }
    }
  }

  // Under a decimal comma, ';' lets values such as 12,5 stay unquoted. The inputs' own delimiters
  // are not carried over.
  const char delimiter = decimal_comma ? ';' : ',';
  const char* dir = std::getenv("TMPDIR");
  std::string temporary = std::string(dir && *dir ? dir : "/tmp") + "/qxem-dates-XXXXXX";
  // mkstemp creates the file and writes the chosen name over the X's in place, so path_ can be set
  // only afterwards. The descriptor is closed because Write opens the file by name.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) ThrowIoError(temporary, errno);
  ::close(fd);
  path_ = temporary;
  // A constructor that throws never reaches its object's destructor, so the file has to be removed
  // here.
  try {
    Write(dates, keep, names, station.has_value(), delimiter);
  } catch (...) {
    ::unlink(path_.c_str());
    throw;
  }
}

void DatedSurveys::Write(const std::vector<DateFile>& dates, const std::vector<std::vector<std::optional<std::size_t>>>& keep,
                         const std::vector<std::string>& names, bool station, char delimiter) {
  OutputFile out(path_);
  std::string text;
  // Must advance for each line end written, including those inside quoted names and cells, or
  // origins_ would point to the wrong source lines. A name holding one line break makes the header
  // two lines long.
  std::size_t line = 1;  // the merged file's next
  if (dates[0].header.crs) {
    text += "# crs=" + *dates[0].header.crs + "\n";
    ++line;
  }
  origins_.Add(line, dates[0].name, dates[0].header.line);
  text += "time";
  if (!station) text += std::string{delimiter} + "station";
  for (const std::string& n : names) {
    text.push_back(delimiter);
    AppendDelimitedName(text, n, delimiter);
    line += survey::LineOrigins::LineEnds(n);
  }
  text.push_back('\n');
  ++line;
  for (std::size_t d = 0; d < dates.size(); ++d) {
    const std::string time = std::to_string(d + 1);
    for (std::size_t r = 0; r < dates[d].rows.size(); ++r) {
      // Skipped before line or text changes, so a row left out takes no line in the merged file.
      if (!keep[d][r]) continue;
      origins_.Add(line, dates[d].name, dates[d].rows.line(r));
      text += time;
      // Row indices start at 0 and station numbers at 1: a match with first-date row 0 is written
      // as station 1.
      if (!station) text += std::string{delimiter} + std::to_string(*keep[d][r] + 1);
      // Walking order puts this date's cells under the first file's names, even where its own
      // columns are arranged differently.
      for (std::size_t col : dates[d].order) {
        text.push_back(delimiter);
        AppendDelimitedCell(text, dates[d].rows.cell(r, col), delimiter);
        line += survey::LineOrigins::LineEnds(dates[d].rows.cell(r, col));
      }
      text.push_back('\n');
      ++line;
      // Writing out at 65536 bytes keeps the buffer small for long surveys; what remains goes out
      // after the loops, before Commit.
      if (text.size() >= (1 << 16)) {
        out.Write(text);
        text.clear();
      }
    }
  }
  out.Write(text);
  out.Commit();
}

DatedSurveys::~DatedSurveys() {
  // Copying is deleted, so no second object removes the same path. A failed unlink is ignored.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace qxem::cli
