/*
 * Works out from a header line which column plays which part, and keeps the stations themselves as
 * parallel arrays, one per property. LayoutOfHeader fills a Layout with the column of each role
 * and the list of reading channels, and FindColumn and FindChannel look names up in it. In
 * Stations, station i owns entry i of the plain arrays, cells from i * columns and readings from i
 * * channels. Methods that add, move or drop stations must therefore treat all these arrays alike,
 * or the stations after that point get another station's data.
 */
#include "qxem/clean/stations.h"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <string_view>
#include <utility>

namespace qxem::clean {

namespace {

std::string Lower(std::string_view s) {
  std::string out;
  // std::tolower is undefined for negative values, which a plain char can have for bytes above
  // 127; hence the cast.
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// An exact match anywhere wins over one that differs in case. With HCP1 and hcp1 both present,
// "hcp1" finds the second, while "Hcp1" matches neither exactly and gets the first.
template <typename Names>
std::size_t Find(const Names& names, const std::string& name, auto name_of) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name_of(names[i]) == name) return i;
  }
  const std::string lower = Lower(name);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Lower(name_of(names[i])) == lower) return i;
  }
  return kNone;
}

}  // namespace

std::size_t Layout::FindColumn(const std::string& name) const {
  return Find(names, name, [](const std::string& s) -> const std::string& { return s; });
}

std::size_t Layout::FindChannel(const std::string& name) const {
  return Find(channels, name, [](const Channel& c) -> const std::string& { return c.name; });
}

// On an error the layout returned is only partly filled, so r.error has to be looked at before
// r.layout is used.
LayoutResult LayoutOfHeader(const std::vector<std::string>& names, bool require_readings) {
  LayoutResult r;
  Layout& l = r.layout;
  l.names = names;
  struct Role {
    const char* name;
    std::size_t Layout::*slot;
  };
  // Names are in lower case, as they are compared with the lowered header. Several names may share
  // a slot, which is how x and easting in one header are found to clash.
  static constexpr Role kRoles[] = {
      {"x", &Layout::x},          {"easting", &Layout::x},      {"y", &Layout::y},
      {"northing", &Layout::y},   {"lat", &Layout::lat},        {"latitude", &Layout::lat},
      {"lon", &Layout::lon},      {"longitude", &Layout::lon},  {"nmea", &Layout::nmea},
      {"gga", &Layout::nmea},     {"line", &Layout::line},      {"distance", &Layout::distance},
      {"time", &Layout::time},    {"base", &Layout::base},      {"altitude", &Layout::altitude},
      {"elevation", &Layout::altitude}, {"height", &Layout::height},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Compares exact spelling only. Columns x and X pass here and are refused below, since both
      // claim the same slot.
      if (names[i] == names[j]) {
        r.error = "column " + names[i] + " is duplicated";
        return r;
      }
    }
    const std::string lower = Lower(names[i]);
    bool taken = false;
    for (const Role& role : kRoles) {
      if (lower != role.name) continue;
      if (l.*role.slot != kNone) {
        r.error = "columns " + names[l.*role.slot] + " and " + names[i] + " are both " + role.name;
        return r;
      }
      l.*role.slot = i;
      taken = true;
    }
    // A column that has neither a role nor a coil prefix is no error: it stays in names and gets
    // no channel.
    if (taken) continue;
    const std::string head = lower.substr(0, 3);
    if (head != "hcp" && head != "vcp" && head != "prp") continue;
    Channel c;
    c.name = names[i];
    c.column = i;
    c.is_error = EndsWith(lower, "_err");
    // The suffix _err is cut off first, so that an error is classed like its value:
    // hcp10f6400h0_inph_err is judged as hcp10f6400h0_inph, and neither is an ECA channel.
    const std::string_view value_name =
        std::string_view(lower).substr(0, lower.size() - (c.is_error ? 4 : 0));
    c.is_eca = !EndsWith(value_name, "_quad") && !EndsWith(value_name, "_inph");
    l.channels.push_back(std::move(c));
  }
  // Each error with its value: HCP10f6400h0_err goes with HCP10f6400h0.
  for (std::size_t e = 0; e < l.channels.size(); ++e) {
    if (!l.channels[e].is_error) continue;
    const std::string& name = l.channels[e].name;
    const std::string value_name = name.substr(0, name.size() - 4);
    for (std::size_t v = 0; v < l.channels.size(); ++v) {
      // The link is set on both sides, so either channel leads to the other. Case is ignored, and
      // an error whose value column is absent is kept without a link.
      if (!l.channels[v].is_error && Lower(l.channels[v].name) == Lower(value_name)) {
        l.channels[e].partner = v;
        l.channels[v].partner = e;
      }
    }
  }
  // The first check that fails gives the message. Latitude and longitude next to NMEA sentences
  // are refused only when there is no x column.
  if ((l.x == kNone) != (l.y == kNone)) {
    r.error = l.x == kNone ? "a y column without x" : "an x column without y";
  } else if ((l.lat == kNone) != (l.lon == kNone)) {
    r.error = l.lat == kNone ? "a longitude column without latitude" : "a latitude column without longitude";
  } else if (l.lat != kNone && l.nmea != kNone && l.x == kNone) {
    r.error = "both latitude and longitude columns and NMEA sentences: give one";
  } else if (l.channels.empty() && require_readings) {
    r.error = "no coil columns (HCP.., VCP.., PRP..)";
  }
  return r;
}

// The arrays are emptied before the widths change, since entries laid out for the old widths would
// be misread under the new ones.
void Stations::Shape(std::size_t n_columns, std::size_t n_channels) {
  Clear();
  columns = n_columns;
  channels = n_channels;
}

// The widths columns and channels stay, so stations of the same shape can be added at once. The
// vectors also keep their capacity, which makes a reused object cheap to fill again.
void Stations::Clear() {
  cells.clear();
  value.clear();
  changed.clear();
  file_line.clear();
  x.clear();
  y.clear();
  altitude.clear();
  line.clear();
  distance.clear();
  time.clear();
  base.clear();
  work.clear();
  work_index.clear();
}

std::size_t Stations::Add(std::size_t line_in_file) {
  // Taken before the arrays grow, so it is the new station's index. Until the caller fills them
  // in, its readings, position, distance and time are NaN, and its cells and line are empty.
  const std::size_t i = size();
  cells.resize(cells.size() + columns);
  value.resize(value.size() + channels, kNaN);
  changed.resize(changed.size() + channels, 0);
  file_line.push_back(line_in_file);
  x.push_back(kNaN);
  y.push_back(kNaN);
  altitude.push_back(kNaN);
  line.emplace_back();
  distance.push_back(kNaN);
  time.push_back(kNaN);
  base.push_back(0);
  return i;
}

// Appends stations begin to end - 1 of another object, which must have the same columns and
// channels, as this object's widths are used to index both. With 3 columns, stations 2 and 3 are
// cells 6 to 11. Cells and lines are moved out, so those stations in from are no longer usable,
// though from keeps its size until the caller clears it. The work arrays are not carried over.
void Stations::TakeRange(Stations& from, std::size_t begin, std::size_t end) {
  if (begin >= end) return;
  const auto at = [](auto& v, std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
  cells.insert(cells.end(), std::make_move_iterator(at(from.cells, begin * columns)),
               std::make_move_iterator(at(from.cells, end * columns)));
  value.insert(value.end(), at(from.value, begin * channels), at(from.value, end * channels));
  changed.insert(changed.end(), at(from.changed, begin * channels), at(from.changed, end * channels));
  file_line.insert(file_line.end(), at(from.file_line, begin), at(from.file_line, end));
  x.insert(x.end(), at(from.x, begin), at(from.x, end));
  y.insert(y.end(), at(from.y, begin), at(from.y, end));
  altitude.insert(altitude.end(), at(from.altitude, begin), at(from.altitude, end));
  line.insert(line.end(), std::make_move_iterator(at(from.line, begin)), std::make_move_iterator(at(from.line, end)));
  distance.insert(distance.end(), at(from.distance, begin), at(from.distance, end));
  time.insert(time.end(), at(from.time, begin), at(from.time, end));
  base.insert(base.end(), at(from.base, begin), at(from.base, end));
}

// Closes the gaps in place and keeps the order; keep needs a flag for each station. With flags 1,
// 0, 1, 1, station 2 moves to 1 and station 3 to 2. As k never exceeds i, a station is overwritten
// only after it has been moved or dropped.
void Stations::Compact(const std::vector<unsigned char>& keep) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    if (!keep[i]) continue;
    // Until the first gap a station is already in place, and moving a string onto itself could
    // lose its text.
    if (k != i) {
      std::move(cells.begin() + static_cast<std::ptrdiff_t>(i * columns),
                cells.begin() + static_cast<std::ptrdiff_t>((i + 1) * columns),
                cells.begin() + static_cast<std::ptrdiff_t>(k * columns));
      std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(i * channels), channels,
                  value.begin() + static_cast<std::ptrdiff_t>(k * channels));
      std::copy_n(changed.begin() + static_cast<std::ptrdiff_t>(i * channels), channels,
                  changed.begin() + static_cast<std::ptrdiff_t>(k * channels));
      file_line[k] = file_line[i];
      x[k] = x[i];
      y[k] = y[i];
      altitude[k] = altitude[i];
      line[k] = std::move(line[i]);
      distance[k] = distance[i];
      time[k] = time[i];
      base[k] = base[i];
    }
    ++k;
  }
  // The arrays are cut only after the loop, whose bound size() must not change while stations are
  // still being moved.
  cells.resize(k * columns);
  value.resize(k * channels);
  changed.resize(k * channels);
  for (auto* v : {&x, &y, &altitude, &distance, &time}) v->resize(k);
  file_line.resize(k);
  line.resize(k);
  base.resize(k);
}

// Add makes room and sets defaults, then the fields are overwritten one by one. The shapes must
// match here too, and station i of from loses its cells and line. A property added to Stations has
// to be copied here as well as in TakeRange and Compact.
void Stations::TakeFrom(Stations& from, std::size_t i) {
  const std::size_t k = Add(from.file_line[i]);
  std::move(from.cells.begin() + static_cast<std::ptrdiff_t>(i * columns),
            from.cells.begin() + static_cast<std::ptrdiff_t>((i + 1) * columns),
            cells.begin() + static_cast<std::ptrdiff_t>(k * columns));
  std::copy_n(from.value.begin() + static_cast<std::ptrdiff_t>(i * channels), channels,
              value.begin() + static_cast<std::ptrdiff_t>(k * channels));
  std::copy_n(from.changed.begin() + static_cast<std::ptrdiff_t>(i * channels), channels,
              changed.begin() + static_cast<std::ptrdiff_t>(k * channels));
  x[k] = from.x[i];
  y[k] = from.y[i];
  altitude[k] = from.altitude[i];
  line[k] = std::move(from.line[i]);
  distance[k] = from.distance[i];
  time[k] = from.time[i];
  base[k] = from.base[i];
}

}  // namespace qxem::clean
