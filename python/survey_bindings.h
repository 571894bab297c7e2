// The survey-table grammar's entries in the Python module.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "qxem/survey/coil_columns.h"

void BindSurvey(pybind11::module_& m);

// The coil rules of a call's frequency=, height= and instrument=, checked;
// a fault is a ValueError.
qxem::survey::CoilRules CoilRulesOfOptions(std::optional<double> frequency, std::optional<double> height,
                                           const std::string& instrument);
