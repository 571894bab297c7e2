#include "model/appcon.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "io/api.h"
#include "model/filter_tables.h"

namespace qx {

namespace {

using io::AddChecked;
using io::ExpChecked;
using io::LnChecked;
using io::RealCheck;
using io::SetLine;

// A fixed array indexed from 1, as the algorithm numbers samples and layers.
template <typename T, std::size_t N>
struct Array1 {
  std::array<T, N> v;
  T& operator()(std::int32_t k) { return v[static_cast<std::size_t>(k - 1)]; }
};

// Layer terms whose exponent's real part is not above this are taken as
// zero; the program stores the limit as a 32-bit real.
constexpr float CUTOFF{-50.0F};

// Truncation toward zero; the argument has passed RealCheck, so it is
// finite, and a logarithm times a small constant always fits.
std::int32_t Trunc(double x) { return static_cast<std::int32_t>(x); }

}  // namespace

std::int32_t StartIndex(const double& SPACE, const double& FREQ, const char& SETUP) {
  std::int32_t NSTART{0};
  if (SETUP == 'H') {
    // 2H. The thinner the top layer against the spacing, the more of the
    // largest wavenumbers the layered correction needs.
    SetLine(297);
    const double X{4.0 * LnChecked(static_cast<double>(MODEL.THICK(1)) * 1000.0 / SPACE) + 1.0};
    RealCheck(X);
    NSTART = Trunc(X);
    SetLine(298);
    if (NSTART > 23) {
      NSTART = 23;
    }
    SetLine(299);
    if (NSTART < 1) {
      NSTART = 1;
    }
  } else {
    // 2V. The lowest resistivity, capped at 1.0E7 and kept as a 32-bit
    // real, sets how far up the wavenumbers the sum must start.
    SetLine(302);
    float RMIN{1.0E7F};
    for (std::int32_t N{1}; N <= MODEL.NLAYER; ++N) {
      SetLine(304);
      if (RMIN > MODEL.RESIST(N)) {
        RMIN = MODEL.RESIST(N);
      }
    }
    SetLine(307);
    const double X{1.3 * LnChecked(static_cast<double>(RMIN) * 1.0E9 / (SPACE * SPACE * FREQ)) -
                   2.0};
    RealCheck(X);
    NSTART = Trunc(X);
    SetLine(308);
    if (NSTART > 12) {
      NSTART = 12;
    }
    SetLine(309);
    if (NSTART < 1) {
      NSTART = 1;
    }
  }
  return NSTART;
}

void APPCON(const double& SPACE, const double& FREQ, const char& SETUP, double& SIGMA,
            Complex& ZRATIO) {
  io::UnitScope unit{"APPCON", 290};
  io::RealClear();
  const bool HSETUP{SETUP == 'H'};

  // 1. Constants: pi as the program stores it, not the full 64-bit pi;
  // mu0 formed afresh at each call.
  const double PI{3.14159265359};
  SetLine(291);
  const double AMU0{4.0E-7 * PI};
  RealCheck(AMU0);

  // 2. Start index.
  const std::int32_t NSTART{StartIndex(SPACE, FREQ, SETUP)};

  // 3. Number of samples.
  std::int32_t NFILT{0};
  if (HSETUP) {
    SetLine(313);
    NFILT = 51;
  } else {
    SetLine(315);
    NFILT = 38;
  }

  // 4. Starting value of ZRATIO.
  if (HSETUP) {
    // The closed form over a half-space of the top layer's conductivity;
    // the filter then adds only the layered correction.
    // B = omega mu0 sigma1 s^2.
    SetLine(323);
    const double B{SPACE * SPACE * AMU0 * 2.0 * PI * FREQ / static_cast<double>(MODEL.RESIST(1))};
    RealCheck(B);
    // C = gamma1 s, the top layer's propagation constant times the spacing.
    SetLine(324);
    const Complex C{Sqrt({0.0, B})};
    RealCheck(C.re, C.im);
    // P = ((9 + 9C) + 4C^2) + C^3.
    SetLine(325);
    const Complex C2{Pow(C, 2)};
    const Complex P{((Complex{9.0, 0.0} + Complex{9.0, 0.0} * C) + Complex{4.0, 0.0} * C2) +
                    Pow(C, 3)};
    RealCheck(P.re, P.im);
    // Z/Zo = 2 (9 - e^-C P) / C^2.
    SetLine(326);
    ZRATIO = Complex{2.0, 0.0} * (Complex{9.0, 0.0} - Exp(-C) * P) / C2;
    RealCheck(ZRATIO.re, ZRATIO.im);
  } else {
    // The secondary field alone: no free-space term.
    SetLine(329);
    ZRATIO = {0.0, 0.0};
  }

  // 5. Abscissae: ten samples per decade, largest wavenumber first.
  SetLine(333);
  const double A{HSETUP ? kShiftJ0 : kShiftJ1};
  Array1<double, 51> LAM{};
  for (std::int32_t K{1}; K <= NFILT; ++K) {
    SetLine(337);
    LAM(K) =
        static_cast<double>(AddChecked(K, -1)) * LnChecked(10.0) / 10.0 + (LnChecked(SPACE) - A);
    RealCheck(LAM(K));
  }

  // 6. Filter sum over samples NSTART..NFILT.
  Array1<Complex, 5> U{};
  for (std::int32_t J{NSTART}; J <= NFILT; ++J) {
    // 6.1 The sample wavenumber.
    SetLine(342);
    const double LAMBDA{ExpChecked(-LAM(J))};
    RealCheck(LAMBDA);
    SetLine(343);
    const double LAMSQ{LAMBDA * LAMBDA};
    RealCheck(LAMSQ);

    // 6.2 Vertical wavenumber of each layer, principal root.
    for (std::int32_t N{1}; N <= MODEL.NLAYER; ++N) {
      SetLine(351);
      const double Q{2.0 * PI * AMU0 * FREQ / static_cast<double>(MODEL.RESIST(N))};
      // A zero resistivity is reported as the division, before the root
      // could see the infinity.
      RealCheck(Q);
      U(N) = Sqrt(Complex{LAMSQ, 0.0} + Complex{0.0, Q});
      RealCheck(U(N).re, U(N).im);
    }

    // 6.3 Reflection coefficient, from the bottom layer up; below the
    // half-space it is zero, so the bottom layer's thickness drops out.
    SetLine(355);
    Complex R{0.0, 0.0};
    Complex GAMMA{0.0, 0.0};
    for (std::int32_t M{MODEL.NLAYER}; M >= 1; --M) {
      SetLine(358);
      if (M == 1) {
        SetLine(359);
        GAMMA = (Complex{LAMBDA, 0.0} - U(1)) / (Complex{LAMBDA, 0.0} + U(1));
      } else {
        SetLine(361);
        const std::int32_t MABOVE{AddChecked(M, -1)};
        GAMMA = (U(MABOVE) - U(M)) / (U(M) + U(MABOVE));
      }
      RealCheck(GAMMA.re, GAMMA.im);
      // The layer term e^E, E = -2 u(m) THICK(m); negligible terms are cut
      // to zero. A negative thickness can overflow it.
      SetLine(366);
      const Complex E{-(U(M) * Complex{2.0 * static_cast<double>(MODEL.THICK(M)), 0.0})};
      Complex ELAYER{0.0, 0.0};
      if (E.re > static_cast<double>(CUTOFF)) {
        ELAYER = Exp(E);
      }
      RealCheck(ELAYER.re, ELAYER.im);
      SetLine(368);
      R = (GAMMA + ELAYER * R) / (Complex{1.0, 0.0} + ELAYER * (R * GAMMA));
      RealCheck(R.re, R.im);
    }
    // The last pass left the top interface's coefficient in GAMMA.
    const Complex GAMMA1{GAMMA};

    // 6.4 Accumulate the kernel with the filter coefficient.
    if (HSETUP) {
      // K = -(R - Gamma1) s^2 lambda^2: the difference from the half-space
      // that the closed form already holds.
      SetLine(372);
      const Complex KERNEL{-((R - GAMMA1) * Complex{SPACE * SPACE * LAMSQ, 0.0})};
      RealCheck(KERNEL.re, KERNEL.im);
      SetLine(373);
      ZRATIO = ZRATIO + Complex{WJ0(J), 0.0} * KERNEL;
    } else {
      // K = -R lambda s.
      SetLine(376);
      const Complex KERNEL{-(R * Complex{LAMBDA * SPACE, 0.0})};
      RealCheck(KERNEL.re, KERNEL.im);
      SetLine(377);
      ZRATIO = ZRATIO + Complex{WJ1(J), 0.0} * KERNEL;
    }
    RealCheck(ZRATIO.re, ZRATIO.im);
  }

  // 7. Apparent conductivity by the low-induction-number rule,
  // 4 Im(Z/Zo) / (omega mu0 s^2).
  SetLine(381);
  SIGMA = 4.0 * ZRATIO.im / (AMU0 * 2.0 * PI * FREQ * (SPACE * SPACE));
  RealCheck(SIGMA);
}

}  // namespace qx
