// Survey tables for the cleaning run: a CSV file read as its source (again
// on each pass; standard input is first kept in a temporary file, since it
// can be read only once) and CSV text written as its sink.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/input_file.h"
#include "qxem/survey/line_origins.h"
#include "cli/output_file.h"
#include "cli/table_reader.h"
#include "qxem/clean/survey_run.h"
#include "qxem/survey/coil_columns.h"
#include "qxem/survey/table_reader.h"

namespace qxem::cli {

// How a survey's header is read: the delimiter (or told from the header),
// the instrument's own names mapped to coil names, and what completes a
// coil name, so that a name no inversion could take is refused here.
struct SurveyReading {
  survey::Delimiter delimiter = survey::Delimiter::kDetect;
  std::string delimiter_option = "--delimiter";  // as the face names it, in the reader's faults
  survey::Renames renames;
  std::string rename_option = "--rename";  // as the face names it, in a rename's fault
  survey::CoilRules rules;
  // The header's names as they are but for the renames, unchecked: the
  // command that reads the placed survey next checks them.
  bool keep_names = false;
};

// A coil column's name in full under the rules ("HCP10_err" with the
// QX-71's frequencies: "HCP10f6400h0_err"); any other name as it is.
std::string FullColumnName(const std::string& column, const survey::CoilRules& rules);

class CsvSurveySource : public clean::TableSource {
 public:
  // "-" is standard input. Throws IoError when the file cannot be read.
  explicit CsvSurveySource(std::string path, SurveyReading reading = {});
  ~CsvSurveySource() override;
  void Open(std::vector<std::string>& comments, std::vector<std::string>& names) override;
  bool Next(std::vector<std::string_view>& cells, std::size_t& line) override;
  std::string name() const override { return name_; }
  bool decimal_comma() const override { return decimal_comma_; }
  bool chunked() const override { return true; }
  bool ReadChunk(survey::RecordChunk& chunk, std::size_t max_records) override;
  void SplitChunk(const survey::RecordChunk& chunk, survey::RecordBatch& batch) const override;
  // The file read: the survey's own, or standard input's copy.
  const std::string& spool() const { return path_; }
  // The line the header is on, once opened.
  std::size_t header_line() const override { return header_line_; }

 private:
  std::string path_;
  std::string name_;
  SurveyReading reading_;
  std::string spool_;  // standard input's copy
  std::unique_ptr<InputFile> input_;
  std::unique_ptr<survey::ByteReader> bytes_;
  std::unique_ptr<CsvReader> csv_;
  RecordBatch record_;
  bool decimal_comma_ = false;
  std::size_t header_line_ = 1;
};

// Appends CSV text: the comment lines, the header, the rows.
class CsvSurveySink : public clean::TableSink {
 public:
  // same_lines: each station on the line it had in the survey (blank lines
  // where it had blank or comment lines), so that the next reader's
  // messages name the survey's own lines.
  explicit CsvSurveySink(OutputFile& out, bool same_lines = false) : out_(out), same_lines_(same_lines) {}
  // same_lines: the header too on the line it had (blank lines before the
  // comment lines), so that a fault of the header names its own line.
  void HeaderOn(std::size_t line) { header_line_ = line; }
  void Header(const std::vector<std::string>& comments, const std::vector<std::string>& names) override;
  void Row(const std::vector<std::string_view>& cells, std::size_t file_line) override;
  // Each station on its line is kept in order by Row alone.
  bool formats_rows() const override { return !same_lines_; }
  void FormatRow(std::string& text, const std::vector<std::string_view>& cells) const override;
  void WriteRows(std::string_view text) override;
  void Flush();

 private:
  OutputFile& out_;
  bool same_lines_;
  std::size_t header_line_ = 1;
  std::size_t line_ = 1;  // the line the next one written starts on
  std::string buffer_;
};

// One row per change: step,file_line,column,before,after,reason, step by
// step. Each step's rows wait in a temporary file of their own until the
// run is done, so that memory stays bounded however many rows there are.
class CsvLogSink : public clean::LogSink {
 public:
  explicit CsvLogSink(OutputFile& out) : out_(out) {}
  ~CsvLogSink() override;
  void Add(const clean::LogRow& r) override;
  // Writes the rows to the log file, step by step.
  void Finish();

 private:
  struct Part {
    std::FILE* file = nullptr;
    std::string buffer;
  };
  static void Spill(Part& p);
  OutputFile& out_;
  std::vector<Part> parts_;
};

// A survey in latitude and longitude (or NMEA sentences) and no x and y,
// placed as qxem clean places it (x, y in the UTM zone of its centre, line,
// distance) into a temporary file for a command that reads it next, each
// station on the line it had; path() is that file, or the survey itself
// when it needs no placing. Standard input and JSON Lines are left as they
// are.
class PlacedSurvey {
 public:
  // renames: the instrument's own names mapped to coil names first, so
  // that their readings are written as the placed copy's numbers (with a
  // point, from a file of the decimal comma). origins: the survey is
  // itself a copy (of dated files): a fault found in placing it names the
  // user's file and line.
  PlacedSurvey(const std::string& path, survey::Delimiter delimiter, const survey::Renames& renames = {},
               const survey::LineOrigins* origins = nullptr);
  ~PlacedSurvey();
  PlacedSurvey(const PlacedSurvey&) = delete;
  PlacedSurvey& operator=(const PlacedSurvey&) = delete;
  const std::string& path() const { return path_; }
  // The survey's name for messages.
  const std::string& name() const { return name_; }
  // "EPSG:NNNN" of the x, y a survey in latitude and longitude was placed
  // at; nullopt for a survey left as it is.
  const std::optional<std::string>& crs() const { return crs_; }
  // The survey was placed: path() is a comma-separated copy, its columns
  // renamed.
  bool placed() const { return !placed_.path.empty(); }

 private:
  // The temporary file, removed with this, also when placing fails.
  struct Temporary {
    std::string path;
    ~Temporary();
  };
  std::unique_ptr<CsvSurveySource> source_;  // standard input's copy lives with it
  std::string path_;
  std::string name_;
  std::optional<std::string> crs_;
  Temporary placed_;
};

// The vertices of a polygon file: CSV with x and y (or easting and
// northing) columns, in any letter case.
std::vector<std::pair<double, double>> ReadPolygon(const std::string& path);

}  // namespace qxem::cli
