// An independent evaluation of the engine's Hankel integrals for the tests:
// adaptive Gauss-Kronrod quadrature in long double between the zeros of the
// Bessel function, with the partial sums extrapolated.
#pragma once

#include <complex>

#include "qxem/coil.h"
#include "qxem/earth.h"

namespace qxem::reference {

// Hs/Hp of one coil over one earth.
std::complex<double> HsHp(const Coil& coil, const EarthView& earth);

}  // namespace qxem::reference
