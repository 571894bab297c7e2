// `qxem calibrate`: a survey's ECa readings against a reference along a
// calibration line (a layered model, conductivities at depths or soil EC
// samples), fitted per coil as ECa_true = a ECa_read + b; and such a
// calibration applied to a survey.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/output_file.h"
#include "cli/table_options.h"
#include "qxem/calibrate/line_tables.h"

namespace qxem::cli {

struct CalibrateOptions {
  std::string survey;
  std::string reference;  // --against
  std::string apply;      // --apply CALIB.csv
  std::string output;     // empty: standard output
  OutputOptions output_options;
  std::string delimiter;  // the inputs': empty to tell from each header
  SurveyNameOptions names;
  std::optional<double> match_distance_m;
  bool offset_only = false;
  std::string error = "0.02,0.1";     // REL,ABS
  std::string error_columns = "use";  // use or ignore the _err columns
};

// The lines of a calibration table file, its coils named under the rules;
// throws InputError.
std::vector<calibrate::CoilLine> ReadCalibrationFile(const std::string& path, const survey::CoilRules& rules);

int RunCalibrate(const CalibrateOptions& options);

void AddCalibrateCommand(CLI::App& app, CommandResult& result);

}  // namespace qxem::cli
