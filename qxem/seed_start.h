// The seed transform's first filter sample (1-based), by the interactive
// program's rule: for HCP from the top layer's thickness, for VCP from the
// lowest resistivity (capped at 1e7 ohm-m), each taken as a 32-bit real.
// The earth must be valid with no zero conductivity.
#pragma once

#include "qxem/coil.h"
#include "qxem/earth.h"

namespace qxem::detail {

int SeedStartIndex(const Coil& coil, const EarthView& earth);

}  // namespace qxem::detail
