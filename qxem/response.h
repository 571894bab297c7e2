// What one coil pair reads over one earth.
#pragma once

#include <complex>

namespace qxem {

inline constexpr double kMu0 = 4.0e-7 * 3.14159265358979323846;  // H/m

struct Response {
  // Hs/Hp: the secondary field at the receiver over the free-space primary
  // field (for PRP, over the HCP primary at the same spacing). Its
  // imaginary part is positive over a conducting ground.
  std::complex<double> hs_hp;
  double inphase = 0.0;     // Re(Hs/Hp), parts per thousand
  double quadrature = 0.0;  // Im(Hs/Hp), parts per thousand
  double eca = 0.0;         // 4 Im(Hs/Hp) / (omega mu0 s^2), S/m
};

}  // namespace qxem
