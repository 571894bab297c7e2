// The accurate transform against the independent quadrature over the whole
// stated range: conductivities 1e-5..10 S/m, thicknesses 0.01..1000 m,
// spacings 0.1..100 m, frequencies 10 Hz..100 kHz, heights 0..10 m,
// 1..10 layers, every orientation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "qxem/forward.h"
#include "qxem/reference_quadrature.h"

namespace qxem {
namespace {

struct Case {
  Coil coil;
  std::vector<double> sigma;
  std::vector<double> thick;
};

// Log-uniform in every value; a third of the heights exactly zero (where
// HCP and VCP take the half-space from its closed form).
std::vector<Case> RandomCases(unsigned seed, int count) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto log_uniform = [&](double lo, double hi) { return lo * std::pow(hi / lo, u(rng)); };
  std::vector<Case> cases;
  for (int i = 0; i < count; ++i) {
    Case c;
    const int layers = 1 + static_cast<int>(u(rng) * 10);
    for (int k = 0; k < layers; ++k) c.sigma.push_back(log_uniform(1e-5, 10.0));
    for (int k = 0; k + 1 < layers; ++k) c.thick.push_back(log_uniform(0.01, 1000.0));
    c.coil.orientation = static_cast<Orientation>(static_cast<int>(u(rng) * 3));
    c.coil.spacing = log_uniform(0.1, 100.0);
    c.coil.frequency = log_uniform(10.0, 1e5);
    c.coil.height = u(rng) < 1.0 / 3.0 ? 0.0 : log_uniform(0.01, 10.0);
    cases.push_back(c);
  }
  return cases;
}

// The edges of the range: the smallest and largest spacing, frequency and
// height, with half-spaces of either extreme conductivity, a deep
// conductor under resistive ground and a thin resistive skin.
std::vector<Case> EdgeCases() {
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> earths = {
      {{10.0}, {}},
      {{1e-5}, {}},
      {{1e-5, 10.0}, {1000.0}},
      {{1e-5, 10.0}, {0.01}},
      {{0.1, 1.0}, {0.01}},
  };
  std::vector<Case> cases;
  for (const Orientation o : {Orientation::kHCP, Orientation::kVCP, Orientation::kPRP}) {
    for (const double s : {0.1, 100.0}) {
      for (const double f : {10.0, 1e5}) {
        for (const double h : {0.0, 10.0}) {
          for (const auto& [sigma, thick] : earths) {
            // At 100 m the reference takes a second or two for HCP and VCP:
            // there one corner of frequency and height each.
            if (s == 100.0 && o != Orientation::kPRP && (f == 1e5) == (h == 0.0)) continue;
            if (s == 100.0 && o != Orientation::kPRP && sigma.size() > 1) continue;
            cases.push_back({{o, s, f, h}, sigma, thick});
          }
        }
      }
    }
  }
  // A thin conductive skin on resistive ground, far thinner than the
  // spacing: its effect reaches to wavenumbers far past the last sample.
  for (const Orientation o : {Orientation::kHCP, Orientation::kVCP}) {
    for (const double s : {10.0, 100.0}) {
      for (const double t : {0.01, 0.1}) {
        cases.push_back({{o, s, 10.0, 0.0}, {10.0, 1e-5}, {t}});
        cases.push_back({{o, s, 1000.0, 0.0}, {10.0, 1e-3}, {t}});
      }
    }
  }
  return cases;
}

void ExpectNearReference(const std::vector<Case>& cases) {
  Workspace ws;
  double worst = 0.0;
  for (const Case& c : cases) {
    const auto f = Forward::Create(std::vector<Coil>{c.coil}, Transform::kAccurate);
    ASSERT_TRUE(f.ok());
    std::vector<Response> out(1);
    const EarthView earth{c.sigma, c.thick};
    ASSERT_FALSE(f->Run(earth, out, ws).has_value());
    const std::complex<double> ref = reference::HsHp(c.coil, earth);
    const double error = std::abs(out[0].hs_hp - ref) / std::abs(ref);
    worst = std::max(worst, error);
    EXPECT_LT(error, 1e-6) << CoilName(c.coil) << " " << c.sigma.size() << " layers, got "
                           << out[0].hs_hp << " reference " << ref;
  }
  testing::Test::RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST(Accurate, WithinOnePartPerMillionOfTheQuadrature) {
  ExpectNearReference(RandomCases(20261222, 96));
}

TEST(Accurate, WithinOnePartPerMillionAtTheEdgesOfTheRange) { ExpectNearReference(EdgeCases()); }

}  // namespace
}  // namespace qxem
