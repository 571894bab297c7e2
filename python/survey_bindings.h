// The survey-table grammar's entries in the Python module.
#pragma once

#include <pybind11/pybind11.h>

void BindSurvey(pybind11::module_& m);
