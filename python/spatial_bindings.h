// pybind11 bindings of the spatial neighbours and tiles of a field.
#pragma once

#include <pybind11/pybind11.h>

void BindSpatial(pybind11::module_& m);
