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

TEST(Accurate, WithinOnePartPerMillionOfTheQuadrature) {
  Workspace ws;
  double worst = 0.0;
  for (const Case& c : RandomCases(20261222, 48)) {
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
  RecordProperty("worst_relative_error", std::to_string(worst));
}

}  // namespace
}  // namespace qxem
