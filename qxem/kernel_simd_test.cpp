#include "qxem/kernel_simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "qxem/derivatives.h"
#include "qxem/quadrature_nodes.h"

namespace qxem::detail {
namespace {

struct Layers {
  std::vector<double> q;    // omega mu0 sigma
  std::vector<double> m2t;  // -2 t, 0 for the half-space
};

// The accurate transform's samples for spacing s, padded as the engine pads them.
struct Samples {
  std::vector<double> lam;
  std::vector<double> lam2;
};

Samples SamplesFor(double s) {
  const QuadratureNodes& nodes = AccurateNodes();
  const std::size_t n = nodes.x.size();
  Samples out;
  for (std::size_t i = 0; i < (n + kSamplePad - 1) / kSamplePad * kSamplePad; ++i) {
    out.lam.push_back(nodes.x[std::min(i, n - 1)] / s);
    out.lam2.push_back(out.lam.back() * out.lam.back());
  }
  return out;
}

// Random earths of 1, 2, 3, 5 and 20 layers, and earths with layers of no
// conductivity, very thin and very thick layers; q for 9 kHz.
std::vector<Layers> Earths() {
  const double omega_mu0 = 2.0 * 3.14159265358979323846 * 9000.0 * 4.0e-7 * 3.14159265358979323846;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<double>> sigma;
  std::vector<std::vector<double>> thick;
  for (const std::size_t layers : {1U, 2U, 3U, 5U, 20U}) {
    sigma.emplace_back();
    thick.emplace_back();
    for (std::size_t k = 0; k < layers; ++k) sigma.back().push_back(1e-3 * std::pow(1e4, u(rng)));
    for (std::size_t k = 0; k + 1 < layers; ++k) {
      thick.back().push_back(0.1 * std::pow(1e3, u(rng)));
    }
  }
  sigma.push_back({0.0, 0.3, 0.0, 0.02, 1.0});
  thick.push_back({1.0, 0.5, 3.0, 10.0});
  sigma.push_back({2.0, 0.01, 5.0});
  thick.push_back({1e-6, 1e-4});
  sigma.push_back({0.02, 0.5, 1e-3});
  thick.push_back({1e4, 300.0});
  sigma.push_back(sigma[4]);
  thick.push_back(thick[4]);
  sigma.back()[3] = 0.0;
  thick.back()[5] = 1e-5;
  thick.back()[11] = 2e3;
  std::vector<Layers> out;
  for (std::size_t e = 0; e < sigma.size(); ++e) {
    Layers l;
    for (const double s : sigma[e]) l.q.push_back(omega_mu0 * s);
    for (const double t : thick[e]) l.m2t.push_back(-2.0 * t);
    l.m2t.push_back(0.0);
    out.push_back(l);
  }
  return out;
}

// The kernels' weighted sums against the scalar gradient summed sample by
// sample, for two rows of weights of either sign; R and Gamma1 bit for bit
// as the value kernel gives them.
TEST(GradientKernel, SumsMatchTheScalarGradient) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const double spacing : {1.0, 4.0}) {
    const Samples s = SamplesFor(spacing);
    const std::size_t n = s.lam.size();
    constexpr std::size_t kRows = 2;
    std::vector<double> w(kRows * n);
    for (double& x : w) x = u(rng);
    for (const Layers& e : Earths()) {
      const int layers = static_cast<int>(e.q.size());
      const std::size_t nl = e.q.size();
      const PlainEarth pe{layers, e.q.data(), e.m2t.data()};
      std::vector<double> scratch(GradientScratchSize(layers, kRows));
      std::vector<std::complex<double>> got(kRows * 2 * nl);
      std::vector<double> r_re(n), r_im(n), g_re(n), g_im(n);
      ReflectionGradientSums(s.lam.data(), s.lam2.data(), n, pe, w.data(), kRows, scratch.data(),
                             got.data(), r_re.data(), r_im.data(), g_re.data(), g_im.data());
      std::vector<double> v_re(n), v_im(n), vg_re(n), vg_im(n);
      ReflectionSamples(s.lam.data(), s.lam2.data(), n, pe, v_re.data(), v_im.data(),
                        vg_re.data(), vg_im.data());
      EXPECT_EQ(r_re, v_re);
      EXPECT_EQ(r_im, v_im);
      EXPECT_EQ(g_re, vg_re);
      EXPECT_EQ(g_im, vg_im);

      std::vector<Cd> iq(nl);
      std::vector<Cd> m2t(nl);
      for (std::size_t k = 0; k < nl; ++k) {
        iq[k] = Cd(0.0, e.q[k]);
        m2t[k] = e.m2t[k];
      }
      std::vector<Cd> want(got.size());
      std::vector<double> size(got.size());  // sum_i |w_i g_i|
      ReflectionGradient g;
      for (std::size_t i = 0; i < n; ++i) {
        GradientOfReflection<false>(s.lam[i], s.lam2[i], layers, iq.data(), m2t.data(), g);
        for (std::size_t row = 0; row < kRows; ++row) {
          const double wi = w[row * n + i];
          const std::size_t at = row * 2 * nl;
          auto add = [&](std::size_t p, Cd x) {
            want[at + p] += wi * x;
            size[at + p] += std::abs(wi * x);
          };
          for (std::size_t k = 0; k < nl; ++k) add(k, g.d_iq[k]);
          for (std::size_t k = 0; k + 1 < nl; ++k) add(nl + k, g.d_m2t[k]);
          add(2 * nl - 1, g.d_iq0_less_gamma1);
        }
      }
      for (std::size_t row = 0; row < kRows; ++row) {
        const auto first = size.begin() + static_cast<std::ptrdiff_t>(row * 2 * nl);
        const double scale = *std::max_element(first, first + static_cast<std::ptrdiff_t>(2 * nl));
        ASSERT_GT(scale, 0.0);
        for (std::size_t p = 0; p < 2 * nl; ++p) {
          const std::size_t at = row * 2 * nl + p;
          EXPECT_LE(std::abs(got[at] - want[at]), 1e-12 * scale)
              << nl << " layers, s " << spacing << ", row " << row << ", sum " << p << ": "
              << got[at] << " vs " << want[at];
        }
      }
    }
  }
}

// The tapered terms' gradient sums against their scalar forms.
TEST(GradientKernel, TaperedGradientMatchesItsScalarForm) {
  const Samples s = SamplesFor(1.0);
  const std::size_t n = s.lam.size();
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = std::cos(0.37 * static_cast<double>(i));
  const std::vector<double> two_z{0.0, 0.002, 0.01, 0.3};
  for (const double two_b : {1e-3, 0.05, 2.0}) {
    const int count = static_cast<int>(two_z.size());
    std::vector<double> scratch(TaperedScratchSize(count, 1));
    std::vector<double> got(3 * two_z.size());
    TaperedGradientSums(s.lam.data(), n, count, two_z.data(), two_b, w.data(), 1, scratch.data(),
                        got.data());
    std::vector<double> want(got.size());
    std::vector<double> size(got.size());
    for (std::size_t i = 0; i < n; ++i) {
      const double l = s.lam[i];
      const double eb = std::exp(-two_b * l);
      const double taper = -std::expm1(-two_b * l) / l;
      for (std::size_t m = 0; m < two_z.size(); ++m) {
        const double em = std::exp(-two_z[m] * l);
        const double terms[] = {em * taper * taper, l * em * taper * taper, 2.0 * taper * eb * em};
        for (std::size_t j = 0; j < 3; ++j) {
          want[j * two_z.size() + m] += w[i] * terms[j];
          size[j * two_z.size() + m] += std::abs(w[i] * terms[j]);
        }
      }
    }
    for (std::size_t j = 0; j < got.size(); ++j) {
      EXPECT_LE(std::abs(got[j] - want[j]), 1e-13 * size[j])
          << "2b " << two_b << ", sum " << j << ": " << got[j] << " vs " << want[j];
    }
  }
}

// Earths that differ in their thicknesses alone, through the family
// kernel at once: each bit for bit as the value kernel gives it alone.
TEST(ReflectionKernel, FamilyGivesEachSetAsAlone) {
  const Samples s = SamplesFor(2.0);
  const std::size_t n = s.lam.size();
  for (const Layers& e : Earths()) {
    const std::size_t nl = e.q.size();
    std::vector<double> m2t;
    for (const double scale : {1.0, 0.5, 0.25, 3.0}) {
      for (const double t : e.m2t) m2t.push_back(t * scale);
    }
    const std::size_t sets = m2t.size() / nl;
    const PlainEarth pe{static_cast<int>(nl), e.q.data(), e.m2t.data()};
    std::vector<double> r_re(sets * n), r_im(sets * n), g_re(n), g_im(n);
    ReflectionFamily(s.lam.data(), s.lam2.data(), n, pe, sets, m2t.data(), r_re.data(),
                     r_im.data(), g_re.data(), g_im.data());
    for (std::size_t j = 0; j < sets; ++j) {
      const PlainEarth one{static_cast<int>(nl), e.q.data(), m2t.data() + j * nl};
      std::vector<double> v_re(n), v_im(n), vg_re(n), vg_im(n);
      ReflectionSamples(s.lam.data(), s.lam2.data(), n, one, v_re.data(), v_im.data(),
                        vg_re.data(), vg_im.data());
      EXPECT_EQ(std::vector<double>(r_re.begin() + static_cast<std::ptrdiff_t>(j * n),
                                    r_re.begin() + static_cast<std::ptrdiff_t>((j + 1) * n)),
                v_re);
      EXPECT_EQ(std::vector<double>(r_im.begin() + static_cast<std::ptrdiff_t>(j * n),
                                    r_im.begin() + static_cast<std::ptrdiff_t>((j + 1) * n)),
                v_im);
      EXPECT_EQ(g_re, vg_re);
      EXPECT_EQ(g_im, vg_im);
    }
  }
}

// The layer terms' sine and cosine against the library's, in every
// quadrant, at the quadrants' edges (where the reduction's rounding picks
// the neighbour) and out to the largest argument the kernels pass.
TEST(SinCos, MatchesTheLibraryOverTheRange) {
  const double half_pi = 1.57079632679489661923;
  std::vector<double> x;
  for (int k = -640; k <= 640; ++k) {
    for (const double off : {-1e-12, 0.0, 1e-12, 0.3, 0.785, 0.786}) x.push_back(k * half_pi + off);
  }
  for (const double v : {0.0, -0.0, 1e-300, 1e-8, 999.999, -999.999, 1000.0, -1000.0}) {
    x.push_back(v);
  }
  while (x.size() % kSamplePad != 0) x.push_back(0.5);
  std::vector<double> s(x.size());
  std::vector<double> c(x.size());
  SinCosSamples(x.data(), x.size(), s.data(), c.data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The reduction by pi/2 in three parts leaves an error of a few units
    // in the last place of |x|'s size.
    const double tol = 4e-16 * std::max(1.0, std::abs(x[i]));
    EXPECT_NEAR(s[i], std::sin(x[i]), tol) << x[i];
    EXPECT_NEAR(c[i], std::cos(x[i]), tol) << x[i];
  }
}

// The layer terms' exponential is the library's, bit for bit, over the
// range it is given: at zero of either sign, at the edges where the
// rounding offset picks the neighbouring power of two ((k + 1/2) ln 2),
// near the cut and across the range.
TEST(Exp, LayerTermsAreTheLibrarysToTheBit) {
  const double ln2 = 0.69314718055994530942;
  std::vector<double> x = {0.0, -0.0, -1e-300, -5e-324, -1e-8, -0.5, -744.9999, -744.44};
  for (int k = 0; k < 1075; ++k) {
    const double edge = -(k + 0.5) * ln2;
    for (const double v : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, -1.0)}) {
      if (v > -745.0) x.push_back(v);
    }
  }
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 4000; ++i) x.push_back(-745.0 * u(rng));
  for (int i = 0; i < 1000; ++i) x.push_back(-std::pow(10.0, -12.0 + 14.0 * u(rng)));
  while (x.size() % kSamplePad != 0) x.push_back(-1.0);
  std::vector<double> ours(x.size());
  std::vector<double> reference(x.size());
  ExpSamples(x.data(), x.size(), ours.data(), reference.data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ours[i]), std::bit_cast<std::uint64_t>(reference[i]))
        << x[i];
  }
}

// A group's rows of weights in one pass give each row's sum as alone, with
// and without the subtracted samples, for more rows than one pass holds.
TEST(WeightedSums, EachRowAsAlone) {
  constexpr std::size_t kN = 80;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> a_re(kN), a_im(kN), b_re(kN), b_im(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    a_re[i] = g(rng);
    a_im[i] = g(rng);
    b_re[i] = g(rng);
    b_im[i] = g(rng);
  }
  for (const std::size_t rows : {1U, 2U, 3U, 4U, 5U, 7U, 9U}) {
    std::vector<double> w(rows * kN);
    for (double& v : w) v = g(rng) * std::pow(10.0, 3.0 * g(rng));
    for (const bool less : {false, true}) {
      std::vector<std::complex<double>> out(rows);
      WeightedSums(w.data(), rows, a_re.data(), a_im.data(), less ? b_re.data() : nullptr,
                   less ? b_im.data() : nullptr, kN, out.data());
      for (std::size_t r = 0; r < rows; ++r) {
        const std::complex<double> alone =
            WeightedSum(w.data() + r * kN, a_re.data(), a_im.data(), less ? b_re.data() : nullptr,
                        less ? b_im.data() : nullptr, kN);
        EXPECT_EQ(out[r], alone) << rows << " rows, row " << r << (less ? ", less b" : "");
      }
    }
  }
}

}  // namespace
}  // namespace qxem::detail
