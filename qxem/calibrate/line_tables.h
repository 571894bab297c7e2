// A calibration line from the tables that describe it: the survey's
// readings and the reference's earths, each a table of text cells as the
// survey readers give them, matched station by station; and a calibration
// table applied to a survey's cells. Messages are located "file:line: ...".
//
// The reference takes one of three forms, told by its header:
//  - a models file (layer1.. with depth1.., or res1.. with thick1..), as
//    qxem forward reads and an inversion writes; a doi column (m) is how deep
//    its model is known, otherwise all the way down;
//  - conductivities (mS/m) at depths: columns d0.5, d1, d2, ... (d and the
//    depth in m), one row a station; an empty cell is no sample;
//  - soil EC samples: columns depth (m) and ec (mS/m), one row a sample,
//    the samples of one station sharing its station name (or its x and y).
// Samples become layers as EarthFromSamples says.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qxem/calibrate/calibration.h"
#include "qxem/coil.h"
#include "qxem/expected.h"
#include "qxem/survey/coil_columns.h"

namespace qxem::calibrate {

struct TextTable {
  std::string name;  // for messages
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // a row may be shorter than the header
  std::vector<std::size_t> lines;              // the line each row starts on
  bool decimal_comma = false;
};

enum class ReferenceForm { kModels, kDepthColumns, kSamples };

struct LineOptions {
  survey::CoilRules rules;
  // Match by x, y within this distance (m); otherwise by the station column.
  std::optional<double> match_distance_m;
  Options fit;
  bool use_error_columns = true;  // the survey's _err columns give the errors
  // The match distance as the face gives it, in errors ("--match-distance"
  // before the first blank or '=').
  std::string match_distance_option = "--match-distance M";
};

struct LineCalibration {
  Calibration calibration;
  ReferenceForm form = ReferenceForm::kModels;
  std::vector<std::size_t> survey_rows;  // the survey row of each line station
  std::vector<std::vector<double>> read_mS_per_m;  // its ECa readings, per coil; NaN: none
};

Expected<LineCalibration> CalibrateLine(const TextTable& survey, const TextTable& reference,
                                        const LineOptions& options);

// The columns of a calibration table, in this order.
inline constexpr const char* kCalibrationHeader = "coil,a,b,a_se,b_se,r2,stations";

// A calibration table as text: its header and one row per coil, numbers in
// their shortest round-trip form, r2 empty where there is none.
std::string CalibrationText(const Calibration& calibration);

// The warning of a reference shallower than coils look, in one line:
// "the reference reaches only 2 m, above the depth that holds 70 % of the
// sensitivity of HCP10f6400h0 (15.9 m): ..."; nullopt when it reaches.
std::optional<std::string> ShallowReferenceText(const Calibration& calibration);

struct CoilLine {
  Coil coil;
  std::string name;  // as the table gives it
  double a = 1.0;
  double b_mS_per_m = 0.0;
};

// The rows of a calibration table (coil, a and b; the other columns are for
// the reader): the coils named under the rules, no coil twice, a positive
// and b finite.
Expected<std::vector<CoilLine>> ReadCalibrationTable(const TextTable& table, const survey::CoilRules& rules);

// Each calibrated coil's ECa cells of the survey become a ECa + b and its
// _err cells |a| err, in the shortest round-trip form (with the file's
// decimal comma); empty, nan and inf cells, and every other cell, stay as
// they are. An error for a coil of the table that the survey has no ECa
// column of. Returns the names of the survey's ECa columns no line was
// given for.
Expected<std::vector<std::string>> ApplyToTable(std::span<const CoilLine> lines, const survey::CoilRules& rules,
                                                TextTable& survey);

}  // namespace qxem::calibrate
