#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"

namespace qxem {
namespace {

struct SearchCase {
  Transform transform;
  bool parts;    // the quadrature and in-phase parts are held too, not ECa alone
  double bound;  // largest difference from the accurate transform, in 2 % error bars
  // Only earths with no layer more conductive than this (S/m) are held to it.
  double max_conductivity = std::numeric_limits<double>::infinity();
};

class SearchTransform : public ::testing::TestWithParam<SearchCase> {};

// A search transform stands in for the accurate one while an inversion
// searches; its readings must stay a small fraction of an error bar of the
// default error model (2 % plus 0.1 mS/m or 0.01 ppt) away, derivatives
// included.
TEST_P(SearchTransform, CloseToAccurateOnRandomEarths) {
  const SearchCase sc = GetParam();
  const auto coils = Qx71Coils();
  const Forward accurate = std::move(Forward::Create(coils, Transform::kAccurate).value());
  const Forward search = std::move(Forward::Create(coils, sc.transform).value());
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Workspace ws;
  const std::size_t nc = coils.size();
  std::vector<Response> ra(nc), rs(nc);
  double worst = 0.0, worst_derivative = 0.0;
  auto off = [](double a, double s, double floor) {
    return std::abs(s - a) / (0.02 * std::abs(a) + floor);
  };
  for (const std::size_t layers : {1u, 2u, 3u, 5u}) {
    for (int t = 0; t < 400; ++t) {
      std::vector<double> cond(layers), thick(layers - 1);
      for (double& c : cond) c = std::pow(10.0, -4.0 + 5.0 * u(rng));  // 0.1 .. 10000 mS/m
      for (double& h : thick) h = std::pow(10.0, -1.0 + 3.0 * u(rng));
      if (*std::max_element(cond.begin(), cond.end()) > sc.max_conductivity) continue;
      const EarthView earth{cond, thick};
      std::vector<std::complex<double>> da_c(nc * layers), da_t(nc * (layers - 1));
      std::vector<std::complex<double>> ds_c(da_c.size()), ds_t(da_t.size());
      ASSERT_FALSE(accurate.RunWithDerivatives(earth, ra, da_c, da_t, ws));
      ASSERT_FALSE(search.RunWithDerivatives(earth, rs, ds_c, ds_t, ws));
      for (std::size_t c = 0; c < nc; ++c) {
        worst = std::max(worst, off(ra[c].eca, rs[c].eca, 1e-4));  // S/m
        if (sc.parts) {
          worst = std::max({worst, off(ra[c].quadrature, rs[c].quadrature, 0.01),
                            off(ra[c].inphase, rs[c].inphase, 0.01)});
          const double scale = std::abs(ra[c].hs_hp) * 0.02 + 1e-7;
          for (std::size_t k = 0; k < layers; ++k) {
            worst_derivative = std::max(
                worst_derivative, std::abs(ds_c[c * layers + k] - da_c[c * layers + k]) / scale);
          }
        }
      }
    }
  }
  EXPECT_LT(worst, sc.bound);
  EXPECT_LT(worst_derivative, sc.bound);
}

INSTANTIATE_TEST_SUITE_P(Transforms, SearchTransform,
                         ::testing::Values(SearchCase{Transform::kSearch, true, 0.05},
                                           SearchCase{Transform::kSearchEca, false, 0.8},
                                           SearchCase{Transform::kPosteriorEca, false, 0.025,
                                                      kPosteriorEcaMaxConductivity},
                                           SearchCase{Transform::kPosteriorEcaWide, false, 0.02}));

TEST(SearchTransform, Names) {
  EXPECT_EQ(TransformName(Transform::kSearch), "search");
  EXPECT_EQ(TransformName(Transform::kSearchEca), "search-eca");
  EXPECT_EQ(TransformName(Transform::kPosteriorEca), "posterior-eca");
  EXPECT_EQ(TransformName(Transform::kPosteriorEcaWide), "posterior-eca-wide");
  // Searches only: the command offers the two transforms a user chooses from.
  EXPECT_FALSE(ParseTransform("search"));
  EXPECT_FALSE(ParseTransform("posterior-eca"));
}

}  // namespace
}  // namespace qxem
