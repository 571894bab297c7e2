// A survey cleaned from end to end: its table read (through a source the
// face provides), stations placed (geographic coordinates projected, lines
// found, distances along them), the steps run in the order given, the
// result written (to a sink the face provides) with every change logged.
//
// Streams: a block of stations at a time, whatever the survey's length.
// The survey is read once more for each whole-survey figure that is needed
// first: the centre that chooses the UTM zone, the median station spacing
// that scales the gap between lines, each percentile (exact, in a few
// passes), the base-station readings of the drift.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxem/clean/step.h"
#include "qxem/expected.h"
#include "qxem/survey/record_batch.h"
#include "qxem/survey/table_reader.h"

namespace qxem::clean {

class TableSource {
 public:
  virtual ~TableSource() = default;
  // Starts at the beginning, again on a later pass: the comment lines
  // before the header ("# crs=EPSG:32630", as written) and its names.
  virtual void Open(std::vector<std::string>& comments, std::vector<std::string>& names) = 0;
  // The next record's cells and the line it starts on; false at the end.
  virtual bool Next(std::vector<std::string_view>& cells, std::size_t& line) = 0;
  virtual std::string name() const = 0;
  // Numbers written with a decimal comma ("12,5"), as in semicolon files.
  virtual bool decimal_comma() const { return false; }
  // The line the header is on once opened (blank lines may come before
  // it); 0: the line after the comment lines.
  virtual std::size_t header_line() const { return 0; }
  // A source that hands out its records' text in chunks, split into cells
  // by SplitChunk on any thread, instead of record by record with Next.
  virtual bool chunked() const { return false; }
  // The text of up to max_records records after Open; false at the end.
  virtual bool ReadChunk(survey::RecordChunk&, std::size_t /*max_records*/) { return false; }
  // A chunk's records appended to batch; a fault in them throws, the
  // records before it left in batch.
  virtual void SplitChunk(const survey::RecordChunk&, survey::RecordBatch&) const {}
};

class TableSink {
 public:
  virtual ~TableSink() = default;
  virtual void Header(const std::vector<std::string>& comments, const std::vector<std::string>& names) = 0;
  // A reading left out is an empty cell; file_line is where the station
  // was in the survey read.
  virtual void Row(const std::vector<std::string_view>& cells, std::size_t file_line) = 0;
  // A sink whose rows can be made into text on any thread (FormatRow
  // appends a row's) and written in order (WriteRows), instead of Row.
  virtual bool formats_rows() const { return false; }
  virtual void FormatRow(std::string& /*text*/, const std::vector<std::string_view>& /*cells*/) const {}
  virtual void WriteRows(std::string_view /*text*/) {}
};

// The run's options as a face names them in its messages: the command's by
// default. (Each step is named by its request, StepRequest::option.)
struct CleanNames {
  std::string crs = "--crs";
  std::string line_turn = "--line-turn";
  std::string line_gap = "--line-gap";
};

struct CleanOptions {
  std::optional<int> crs_epsg;  // default: the UTM zone of the survey's centre
  double line_turn_deg = 45.0;
  std::optional<double> line_gap_m;  // default: 10 times the median station spacing
  std::vector<StepRequest> steps;
  // Stations per block; the result does not depend on it.
  std::size_t block_stations = 1024;
  // Threads (0: all cores); nor does it depend on them.
  unsigned threads = 0;
  // For a survey placed for another command that reads it next: no crs
  // line (which would move every line down by one), and no coil columns
  // required (an instrument's own names are mapped by that command).
  bool write_crs = true;
  bool require_readings = true;
  CleanNames names;
};

struct CleanSummary {
  std::optional<int> crs_epsg;  // of the x, y written
  std::size_t stations_read = 0;
  std::size_t stations_written = 0;
  std::optional<double> median_spacing_m;
  std::size_t passes = 0;  // over the survey
  std::vector<StepReport> steps;
};

// The crs of a comment line "# crs=EPSG:32630"; nullopt for another comment.
std::optional<int> CrsOfComment(std::string_view comment);
std::string CrsComment(int epsg);

// Bad input, a located message ("survey.csv:17: HCP10f6400h0: ..."), is
// an error; a failing source or sink throws what it throws.
Expected<CleanSummary> CleanSurvey(TableSource& survey, const CleanOptions& options, TableSink& out, LogSink* log);

}  // namespace qxem::clean
