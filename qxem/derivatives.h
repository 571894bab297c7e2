// The reflection coefficient's derivatives along every layer at once, by
// reverse-mode differentiation of its bottom-up recursion: all 2L - 1
// derivatives at one wavenumber for a small multiple of the cost of R.
#pragma once

#include <array>
#include <complex>

#include "qxem/dual.h"
#include "qxem/earth.h"

namespace qxem::detail {

struct ReflectionGradient {
  // The recursion's intermediates, kept for the backward sweep; held here
  // so that one is filled once per call, not per sample.
  std::array<Cd, kMaxLayers> u{};
  std::array<Cd, kMaxLayers> gamma{};
  std::array<Cd, kMaxLayers> du_upper{};  // dGamma_m / du_{m-1}
  std::array<Cd, kMaxLayers> du_lower{};  // dGamma_m / du_m
  std::array<Cd, kMaxLayers> diq{};       // dGamma_m / d iq_{m-1} = -dGamma_m / d iq_m
  std::array<Cd, kMaxLayers> e{};
  std::array<Cd, kMaxLayers> x{};
  std::array<Cd, kMaxLayers> below{};     // R_{m+1}
  std::array<Cd, kMaxLayers> inv_den{};   // 1/(1 + x_m Gamma_m)
  std::array<Cd, kMaxLayers> bar_u{};

  Cd d_iq0_less_gamma1;                   // d(R - Gamma1) / d iq_0
  std::array<Cd, kMaxLayers> d_iq{};      // dR / d iq_k
  std::array<Cd, kMaxLayers> d_m2t{};     // dR / d m2t_k
};

// The gradient of R at wavenumber lam over layers iq (i omega mu0 sigma)
// and m2t (-2 t), in one of the two forms of the recursion:
//   accurate: Gamma_m = (iq_{m-1} - iq_m) / (u_{m-1} + u_m)^2, iq_{-1} = 0,
//   seed:     Gamma_m = (u_{m-1} - u_m) / (u_{m-1} + u_m), layer terms with
//             an exponent's real part not above -50 taken as zero,
// u_{-1} = lambda, R_m = (Gamma_m + x_m)/(1 + x_m Gamma_m), x_m = e^{u_m m2t_m} R_{m+1}.
template <bool kSeedForm>
inline void GradientOfReflection(double lam, double lam2, int n, const Cd* iq, const Cd* m2t,
                                 ReflectionGradient& out) {
  auto& u = out.u;
  auto& gamma = out.gamma;
  auto& du_upper = out.du_upper;
  auto& du_lower = out.du_lower;
  auto& diq = out.diq;
  auto& e = out.e;
  auto& x = out.x;
  auto& below = out.below;
  auto& inv_den = out.inv_den;
  auto& bar_u = out.bar_u;
  for (int k = 0; k < n; ++k) u[k] = Sqrt(Cd(lam2) + iq[k]);
  for (int m = 0; m < n; ++m) {
    const Cd ua = m == 0 ? Cd(lam) : u[m - 1];
    const Cd ub = u[m];
    const Cd inv_s = 1.0 / (ua + ub);
    const Cd inv_s2 = inv_s * inv_s;
    if constexpr (kSeedForm) {
      gamma[m] = (ua - ub) * inv_s;
      du_upper[m] = 2.0 * ub * inv_s2;   // d/da (a - b)/(a + b) = 2b/(a + b)^2
      du_lower[m] = -2.0 * ua * inv_s2;
      diq[m] = 0.0;
    } else {
      const Cd above = m == 0 ? Cd(0.0) : iq[m - 1];
      gamma[m] = (above - iq[m]) * inv_s2;
      du_upper[m] = -2.0 * gamma[m] * inv_s;  // d/ds N/s^2 = -2 Gamma/s
      du_lower[m] = du_upper[m];
      diq[m] = inv_s2;
    }
  }
  Cd r = gamma[n - 1];
  for (int m = n - 2; m >= 0; --m) {
    const Cd z = u[m] * m2t[m];
    e[m] = kSeedForm && !(z.real() > -50.0) ? Cd(0.0) : Exp(z);
    below[m] = r;
    x[m] = e[m] * r;
    inv_den[m] = 1.0 / (1.0 + x[m] * gamma[m]);
    r = (gamma[m] + x[m]) * inv_den[m];
  }
  for (int k = 0; k < n; ++k) {
    out.d_iq[k] = 0.0;
    bar_u[k] = 0.0;
  }
  auto through_gamma = [&](int m, Cd bar_g) {
    bar_u[m - 1] += bar_g * du_upper[m];
    out.d_iq[m - 1] += bar_g * diq[m];
    bar_u[m] += bar_g * du_lower[m];
    out.d_iq[m] -= bar_g * diq[m];
  };
  // Gamma1 is kept apart: R - Gamma1 cancels where lambda is large, and
  // its part through Gamma1, dR/dGamma1 - 1 = -x (x + 2 Gamma + x Gamma^2)/D^2,
  // is formed without the difference.
  Cd bar_gamma1 = 1.0;
  Cd bar_gamma1_less_one = 0.0;
  Cd bar = 1.0;  // dR / dR_m
  for (int m = 0; m + 1 < n; ++m) {
    // dR_m/dGamma = (1 - x^2)/D^2, dR_m/dx = (1 - Gamma^2)/D^2, D = 1 + x Gamma.
    const Cd inv_d2 = inv_den[m] * inv_den[m];
    const Cd bar_gamma = bar * (1.0 - x[m] * x[m]) * inv_d2;
    const Cd bar_x = bar * (1.0 - gamma[m] * gamma[m]) * inv_d2;
    const Cd bar_z = bar_x * below[m] * e[m];  // de/dz = e, z = u m2t
    bar_u[m] += bar_z * m2t[m];
    out.d_m2t[m] = bar_z * u[m];
    bar = bar_x * e[m];
    if (m == 0) {
      bar_gamma1 = bar_gamma;
      bar_gamma1_less_one = -x[0] * (x[0] + 2.0 * gamma[0] + x[0] * gamma[0] * gamma[0]) * inv_d2;
    } else {
      through_gamma(m, bar_gamma);
    }
  }
  if (n > 1) through_gamma(n - 1, bar);
  for (int k = 0; k < n; ++k) out.d_iq[k] += bar_u[k] / (2.0 * u[k]);  // du/d iq = 1/(2u)
  // dGamma1/d iq_0, through iq_0 itself and through u_0.
  const Cd d_gamma1 = -diq[0] + du_lower[0] / (2.0 * u[0]);
  out.d_iq0_less_gamma1 = out.d_iq[0] + bar_gamma1_less_one * d_gamma1;
  out.d_iq[0] += bar_gamma1 * d_gamma1;
}

}  // namespace qxem::detail
