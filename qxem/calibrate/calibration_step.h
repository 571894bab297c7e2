// A calibration table applied as one of qxem clean's steps: each
// calibrated coil's ECa becomes a ECa + b and its _err |a| _err, as
// ApplyToTable does to a whole table.
#pragma once

#include <memory>
#include <vector>

#include "qxem/calibrate/line_tables.h"
#include "qxem/clean/step.h"
#include "qxem/expected.h"
#include "qxem/survey/coil_columns.h"

namespace qxem::calibrate {

// The survey's ECa channels named under the rules are matched to the lines
// by coil; an error for a line whose coil the survey has no ECa column of.
Expected<std::unique_ptr<clean::Step>> MakeCalibrationStep(const std::vector<CoilLine>& lines,
                                                           const survey::CoilRules& rules,
                                                           const clean::Layout& layout);

}  // namespace qxem::calibrate
