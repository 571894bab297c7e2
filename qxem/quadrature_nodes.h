// The fixed sample points of the accurate transform, in the dimensionless
// wavenumber x = lambda s, and the weights that turn kernel samples into
// the two Hankel integrals:
//   integral_0^inf g(x) J_nu(x) dx ~ sum_i w[i] g(x[i]) J_nu(x[i]).
#pragma once

#include <vector>

namespace qxem::detail {

struct QuadratureNodes {
  std::vector<double> x;
  std::vector<double> w;   // quadrature weight, Bessel function excluded
  std::vector<double> j0;  // J0(x[i])
  std::vector<double> j1;  // J1(x[i])
};

// Built once; shared by every coil (the spacing only scales x).
const QuadratureNodes& AccurateNodes();

// Fewer samples, for searches that are finished with the accurate nodes.
const QuadratureNodes& SearchNodes();
// Fewer still, for searches on ECa alone.
const QuadratureNodes& SearchEcaNodes();
// Fewer again, for the posterior's chains on ECa over earths of moderate
// conductivity, and its longer tail for any earth.
const QuadratureNodes& PosteriorEcaNodes();
const QuadratureNodes& PosteriorEcaWideNodes();

}  // namespace qxem::detail
