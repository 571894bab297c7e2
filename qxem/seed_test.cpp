// The seed transform against the interactive program's own forward model.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "model/appcon.h"
#include "model/layer_model.h"
#include "platform/fake_host.h"
#include "qxem/forward.h"
#include "qxem/seed_start.h"

namespace qxem {
namespace {

// A model as the program holds it: 32-bit thicknesses and resistivities.
struct FloatModel {
  std::vector<float> thick;   // per layer; the last one is the half-space's
  std::vector<float> resist;  // ohm-m
};

void SetProgramModel(const FloatModel& m) {
  qx::MODEL = {};
  qx::MODEL.NLAYER = static_cast<std::int32_t>(m.resist.size());
  for (std::size_t k = 0; k < m.resist.size(); ++k) {
    qx::MODEL.THICK(static_cast<std::int32_t>(k + 1)) = m.thick[k];
    qx::MODEL.RESIST(static_cast<std::int32_t>(k + 1)) = m.resist[k];
  }
}

struct ProgramResult {
  std::complex<double> zratio;
  std::int32_t nstart = 0;
};

ProgramResult RunProgram(const FloatModel& m, const Coil& coil) {
  SetProgramModel(m);
  const char setup = coil.orientation == Orientation::kHCP ? 'H' : 'V';
  double sigma = 0.0;
  qx::Complex z{0.0, 0.0};
  std::int32_t nstart = 0;
  qx::platform::FakeHost host;
  const auto status = qx::platform::RunOnFake(host, [&] {
    qx::APPCON(coil.spacing, coil.frequency, setup, sigma, z);
    nstart = qx::StartIndex(coil.spacing, coil.frequency, setup);
  });
  EXPECT_FALSE(status.has_value()) << host.Stdout();
  return {{z.re, z.im}, nstart};
}

// The same earth in the engine's units: conductivity 1/RESIST in S/m.
struct EngineEarth {
  std::vector<double> sigma;
  std::vector<double> thick;
  EarthView view() const { return {sigma, thick}; }
};

EngineEarth ToEngine(const FloatModel& m) {
  EngineEarth e;
  for (std::size_t k = 0; k < m.resist.size(); ++k) {
    e.sigma.push_back(1.0 / static_cast<double>(m.resist[k]));
    if (k + 1 < m.resist.size()) e.thick.push_back(static_cast<double>(m.thick[k]));
  }
  return e;
}

// |difference| <= 1e-10 |Hs/Hp| + 2e-11 |ZRATIO|; for HCP ZRATIO = 1 + Hs/Hp.
// Above about 1e6 ohm-m the program's VCP in-phase part is its own rounding
// noise (lambda - u at wavenumbers far above the ground's); there only the
// start index and the quadrature part are compared.
void ExpectProgramNumbers(const FloatModel& m, const Forward& forward, Workspace& ws,
                          bool noisy = false) {
  const EngineEarth e = ToEngine(m);
  std::vector<Response> out(forward.coils().size());
  ASSERT_FALSE(forward.Run(e.view(), out, ws).has_value());
  for (std::size_t c = 0; c < out.size(); ++c) {
    const Coil& coil = forward.coils()[c];
    const ProgramResult program = RunProgram(m, coil);
    const bool hcp = coil.orientation == Orientation::kHCP;
    const std::complex<double> want = hcp ? program.zratio - 1.0 : program.zratio;
    const double bound = 1e-10 * std::abs(want) + 2e-11 * std::abs(program.zratio);
    if (noisy) {
      EXPECT_LE(std::abs(out[c].hs_hp.imag() - want.imag()), bound) << CoilName(coil);
    } else {
      EXPECT_LE(std::abs(out[c].hs_hp - want), bound)
          << CoilName(coil) << " got " << out[c].hs_hp << " want " << want;
    }
    if (!hcp || m.resist.size() > 1) {
      EXPECT_EQ(detail::SeedStartIndex(coil, e.view()), program.nstart) << CoilName(coil);
    }
  }
}

Forward SeedForward(const std::vector<Coil>& coils) {
  auto f = Forward::Create(coils, Transform::kSeed);
  EXPECT_TRUE(f.ok()) << f.error().message;
  return std::move(*f);
}

TEST(Seed, ProgramNumbersOnRandomModels) {
  const Forward forward = SeedForward(Qx71Coils());
  Workspace ws;
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto log_uniform = [&](double lo, double hi) {
    return static_cast<float>(lo * std::pow(hi / lo, unit(rng)));
  };
  for (int i = 0; i < 300; ++i) {
    FloatModel m;
    const int layers = 1 + static_cast<int>(unit(rng) * 5);
    for (int k = 0; k < layers; ++k) {
      m.resist.push_back(log_uniform(0.3, 3.0e4));
      m.thick.push_back(k + 1 < layers ? log_uniform(0.05, 200.0) : 1.0e4F);
    }
    SCOPED_TRACE(testing::Message() << "model " << i);
    ExpectProgramNumbers(m, forward, ws);
  }
}

// The start index at and around its steps: the cap of 1e7 ohm-m, the
// resistivities where the VCP index changes, and top-layer thicknesses
// where the HCP index does (4 ln(1000 t/s) + 1 crossing an integer).
TEST(Seed, StartIndexAtItsSteps) {
  const Forward forward = SeedForward(Qx71Coils());
  Workspace ws;
  std::vector<float> resist{1.0e7F, std::nextafter(1.0e7F, 0.0F), std::nextafter(1.0e7F, 1e30F),
                            3.0e7F, 30.423F, 30.42F, 30.43F, 10.0F, 5.0F, 1.0F};
  // The VCP steps for s^2 f = 640000: RMIN = 640000e-9 e^((n + 2)/1.3).
  for (int n = 1; n <= 12; ++n) {
    const float r = static_cast<float>(6.4e-4 * std::exp((n + 2) / 1.3));
    resist.insert(resist.end(), {r, std::nextafter(r, 0.0F), std::nextafter(r, 1e30F)});
  }
  for (const float r : resist) {
    SCOPED_TRACE(testing::Message() << "resistivity " << r);
    ExpectProgramNumbers({{3.0F, 1.0e4F}, {r, r * 2.0F}}, forward, ws, r > 1e6F);
    ExpectProgramNumbers({{3.0F, 1.0e4F}, {r * 2.0F, r}}, forward, ws, r > 1e6F);
  }
  for (const double s : {10.0, 20.0, 40.0}) {
    for (int n = 1; n <= 23; ++n) {
      const float t = static_cast<float>(s / 1000.0 * std::exp((n - 1) / 4.0));
      for (const float tt : {t, std::nextafter(t, 0.0F), std::nextafter(t, 1e30F)}) {
        SCOPED_TRACE(testing::Message() << "thickness " << tt);
        ExpectProgramNumbers({{tt, 1.0e4F}, {50.0F, 5.0F}}, forward, ws);
      }
    }
  }
}

TEST(Seed, KnownGroundsOfTheProgram) {
  // 10 m of 100 ohm-m over 10 ohm-m, as the program reports it.
  const EngineEarth e = ToEngine({{10.0F, 1.0e4F}, {100.0F, 10.0F}});
  const Forward forward = SeedForward(Qx71Coils());
  Workspace ws;
  std::vector<Response> out(6);
  ASSERT_FALSE(forward.Run(e.view(), out, ws).has_value());
  EXPECT_NEAR(out[0].hs_hp.real(), 0.01451, 5e-6);
  EXPECT_NEAR(out[0].hs_hp.imag(), 2.45427e-2, 5e-8);
  EXPECT_NEAR(out[0].eca, 1.94273e-2, 5e-8);
  EXPECT_NEAR(out[1].hs_hp.real(), 7.60028e-3, 5e-9);
  EXPECT_NEAR(out[1].hs_hp.imag(), 1.97504e-2, 5e-8);
  EXPECT_NEAR(out[5].eca, 4.31655e-2, 5e-8);
}

TEST(Seed, RefusesWhatTheFiltersCannotDo) {
  const Coil prp{Orientation::kPRP, 1.0, 1000.0, 0.0};
  const Coil raised{Orientation::kHCP, 1.0, 1000.0, 0.5};
  EXPECT_EQ(Forward::Create(std::vector<Coil>{prp}, Transform::kSeed).error().message,
            "coil PRP1f1000h0: the seed transform has no filter for PRP coils (use accurate)");
  EXPECT_EQ(Forward::Create(std::vector<Coil>{raised}, Transform::kSeed).error().message,
            "coil HCP1f1000h0.5: the seed transform works at zero height only (use accurate)");
  const Forward forward = SeedForward(Qx71Coils());
  Workspace ws;
  std::vector<Response> out(6, Response{{7.0, 7.0}, 7.0, 7.0, 7.0});
  const std::vector<double> sigma{0.1, 0.0};
  const std::vector<double> thick{2.0};
  const auto e = forward.Run({sigma, thick}, out, ws);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message,
            "layer 2: conductivity 0 S/m cannot be used with the seed transform (it works with "
            "resistivities; use accurate)");
  EXPECT_EQ(out[0].eca, 7.0);
}

}  // namespace
}  // namespace qxem
