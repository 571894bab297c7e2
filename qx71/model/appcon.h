// The forward model: what a two-coil frequency-domain conductivity meter
// reads over the layered ground held in MODEL.
#pragma once

#include <cstdint>

#include "model/complex.h"
#include "model/layer_model.h"

namespace qx {

// For coils SPACE metres apart at FREQ hertz: the mutual coupling ratio
// Z/Zo (ZRATIO; its content on entry is ignored) and the apparent
// conductivity in siemens per metre from its quadrature part (SIGMA, not
// limited: negative when the quadrature part is). SETUP 'H' selects
// horizontal coplanar coils (vertical dipoles); any other character selects
// vertical coplanar coils (horizontal dipoles). Arithmetic failures end the
// run with the failure report naming APPCON and the failing step's line.
void APPCON(const double& SPACE, const double& FREQ, const char& SETUP, double& SIGMA,
            Complex& ZRATIO);

// The first filter sample APPCON sums for these arguments and MODEL: 1..23
// for 'H' (from the top layer's thickness), 1..12 otherwise (from the lowest
// resistivity). APPCON computes its start index with this function.
std::int32_t StartIndex(const double& SPACE, const double& FREQ, const char& SETUP);

}  // namespace qx
