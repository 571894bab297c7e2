// Several survey files of the same stations, one per date, as one survey
// with a time column for `qxem invert --time-lapse`.
//
// The files' order gives the dates: the time column is 1 for the first
// file, 2 for the next, and so on. Stations are matched by a station column
// where the files have one, else by position: a station of a later date is
// the first date's station nearest to it, within the match distance (by
// default a third of the first date's median station spacing, the median
// over stations of the distance to the nearest other), each first-date
// station taken by at most one station of a date (the nearest; ties to the
// earlier row). Matched stations carry the number of their first-date row
// in a station column written after time. A station of a later date that
// matches no station of the first date has nothing to change from: it is
// left out, and counted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qxem/survey/line_origins.h"
#include "qxem/survey/table_reader.h"

namespace qxem::cli {

struct DateMatching {
  std::optional<double> match_distance;  // m; nullopt for the default
  survey::Delimiter delimiter = survey::Delimiter::kDetect;
  std::string delimiter_option = "--delimiter";  // as the face names it, in the reader's faults
};

class DatedSurveys {
 public:
  // Throws InputError or UsageError naming the file at fault.
  DatedSurveys(const std::vector<std::string>& files, const DateMatching& matching);
  ~DatedSurveys();
  DatedSurveys(const DatedSurveys&) = delete;
  DatedSurveys& operator=(const DatedSurveys&) = delete;

  // The merged survey: a temporary file, removed with this.
  const std::string& path() const { return path_; }
  // Stations of later dates left out, matching none of the first date's.
  std::size_t left_out() const { return left_out_; }
  // By position: the match distance used, m; nullopt when matched by a
  // station column.
  std::optional<double> match_distance() const { return match_distance_; }
  // One line per station left out: file:line and why.
  const std::vector<std::string>& details() const { return details_; }
  // Each line of the merged survey's file and line among the dates' files.
  const survey::LineOrigins& origins() const { return origins_; }

 private:
  struct DateFile;
  void Write(const std::vector<DateFile>& dates, const std::vector<std::vector<std::optional<std::size_t>>>& keep,
             const std::vector<std::string>& names, bool station, char delimiter);
  std::string path_;
  std::size_t left_out_ = 0;
  std::optional<double> match_distance_;
  std::vector<std::string> details_;
  survey::LineOrigins origins_;
};

}  // namespace qxem::cli
