// What one coil pair reads over one earth.
#pragma once

#include <complex>
#include <numbers>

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

// ECa = 4 Im(Hs/Hp) / (omega mu0 s^2), S/m: the conductivity of the
// half-space that gives this quadrature at low induction number. Linear in
// Hs/Hp, so it turns a derivative of Hs/Hp into one of ECa too.
inline double EcaFromHsHp(std::complex<double> hs_hp, double frequency_hz, double spacing_m) {
  return 4.0 * hs_hp.imag() /
         (2.0 * std::numbers::pi * frequency_hz * kMu0 * spacing_m * spacing_m);
}

}  // namespace qxem
