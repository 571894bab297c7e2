// A survey on its way through the cleaning steps: the table's columns and
// what each one means, and blocks of consecutive stations, so that a survey
// of any length streams through in bounded memory. A whole survey is one
// block.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace qxem::clean {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A reading column: a coil's ECa (mS/m), in-phase or quadrature (ppt), or
// the standard deviation of one of them (_err).
struct Channel {
  std::string name;
  std::size_t column = kNone;  // in the table
  bool is_error = false;
  bool is_eca = false;          // an ECa value or its error
  std::size_t partner = kNone;  // a value's error channel, an error's value channel
};

// The survey table's columns and their roles, as the header names them.
struct Layout {
  std::vector<std::string> names;
  std::vector<Channel> channels;
  std::size_t x = kNone, y = kNone;      // projected metres (x/easting, y/northing)
  std::size_t lat = kNone, lon = kNone;  // WGS84 degrees
  std::size_t nmea = kNone;              // GGA sentences
  std::size_t line = kNone, distance = kNone, time = kNone, base = kNone, altitude = kNone;
  std::size_t height = kNone;  // the coils' height above ground (m), each station's own
  // Numbers written with a decimal comma ("12,5"), as in semicolon files.
  bool decimal_comma = false;

  bool geographic() const { return x == kNone && (lat != kNone || nmea != kNone); }
  bool has_positions() const { return x != kNone || lat != kNone || nmea != kNone; }
  std::size_t FindColumn(const std::string& name) const;   // exact, else any case; kNone
  std::size_t FindChannel(const std::string& name) const;  // exact, else any case; kNone
};

// Roles from the header's names: coil columns (HCP.., VCP.., PRP.. with
// _inph, _quad and _err), x/easting, y/northing, lat/latitude,
// lon/longitude, nmea/gga, line, distance, time, base, altitude/elevation, height,
// in any letter case. Every other column passes through. An error names
// the column.
struct LayoutResult {
  Layout layout;
  std::string error;  // empty when the header is good
};
LayoutResult LayoutOfHeader(const std::vector<std::string>& names, bool require_readings = true);

struct Stations {
  std::size_t columns = 0;   // text cells per station
  std::size_t channels = 0;  // readings per station

  std::vector<std::string> cells;        // the file's text, station by station
  std::vector<double> value;             // readings, station by station; NaN: none
  std::vector<unsigned char> changed;    // a reading a step changed: written from value
  std::vector<std::size_t> file_line;    // where the station is in the survey file
  std::vector<double> x, y;              // projected metres; NaN: no position
  std::vector<double> altitude;          // from GGA sentences; NaN: none
  std::vector<std::string> line;         // the line's label
  std::vector<double> distance;          // metres along the line; NaN: unknown
  std::vector<double> time;              // seconds; NaN: none
  std::vector<unsigned char> base;       // a base-station reading
  // A step's own figures about the stations it handed on, from its Push
  // (in order) to its Work (on any thread): see Step::Work.
  std::vector<double> work;
  std::vector<std::size_t> work_index;

  std::size_t size() const { return file_line.size(); }
  bool empty() const { return file_line.empty(); }
  void Shape(std::size_t columns, std::size_t channels);
  void Clear();
  // A new station at the end, its fields unset (NaN, empty).
  std::size_t Add(std::size_t line_in_file);
  // Moves station i of from to the end of this block.
  void TakeFrom(Stations& from, std::size_t i);
  // Moves stations [begin, end) of from to the end of this block, all at once.
  void TakeRange(Stations& from, std::size_t begin, std::size_t end);
  // Keeps the stations whose keep[i] is set, in order, in place.
  void Compact(const std::vector<unsigned char>& keep);
  double& at(std::size_t station, std::size_t channel) { return value[station * channels + channel]; }
  double at(std::size_t station, std::size_t channel) const { return value[station * channels + channel]; }
  void Set(std::size_t station, std::size_t channel, double v) {
    value[station * channels + channel] = v;
    changed[station * channels + channel] = 1;
  }
};

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace qxem::clean
