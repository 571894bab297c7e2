#include "qxem/invert/posterior_starts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "qxem/coil.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/ranges.h"
#include "qxem/invert/start_table.h"
#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

using Eigen::VectorXd;

const Forward& Qx71() {
  static const Forward forward = std::move(*Forward::Create(Qx71Coils(), Transform::kAccurate));
  return forward;
}

std::vector<FittedReading> ReadingsOf(const Station& st) {
  return SelectReadings(st, Qx71().coils().size(), FitKind::kEca, ErrorModel{0.02, 0.0, 0.0}).value();
}

// One layer, where the kernel's mass and its posterior can be integrated
// on a fine grid: the kernel three posterior widths off the mode, where the
// raw likelihood of its centre alone is e^-4.5 of the mode's.
TEST(LinearisedKernels, TheKernelsMassAndPosteriorAreTheIntegralsOverIt) {
  const Bounds bounds{1e-3, 0.3, 1.0, 20.0};
  VectorXd lo, hi;
  ParameterBounds(bounds, 1, lo, hi);
  std::mt19937_64 rng(3);
  synthetic::NoiseOptions noise;
  noise.errors = ErrorModel{0.02, 0.0, 0.0};
  noise.noisy = false;
  const Station st = synthetic::MakeStation(Qx71(), LayeredModel{{0.03}, {}}, noise, rng);
  const std::vector<FittedReading> readings = ReadingsOf(st);
  Workspace ws;
  Residuals residuals(Qx71(), readings, 1, ws);
  const double width = hi[0] - lo[0];
  const double mode = (std::log(0.03) - lo[0]) / width;
  // sd of ln sigma: 2 % over six readings each about proportional to sigma.
  const double sd = 0.02 / std::sqrt(6.0) / width;
  const double centre = mode + 3.0 * sd, s = 4.0 * sd;
  const std::vector<double> point{centre};
  const std::vector<StartKernel> k = LinearisedKernels(residuals, point, lo, hi, s);
  ASSERT_EQ(k.size(), 1u);

  // The same by the trapezoid rule over +- 8 s: the integral of
  // exp(-|r|^2 / 2) N(u; centre, s^2), and the mean and spread under it.
  double mass = 0.0, first = 0.0, second = 0.0;
  const int steps = 20000;
  const double from = centre - 8.0 * s, h = 16.0 * s / steps;
  VectorXd p(1), r;
  for (int i = 0; i <= steps; ++i) {
    const double u = from + i * h;
    p[0] = lo[0] + u * width;
    ASSERT_TRUE(residuals(p, r));
    const double kernel = std::exp(-0.5 * std::pow((u - centre) / s, 2)) / (std::sqrt(2.0 * std::numbers::pi) * s);
    const double w = (i == 0 || i == steps ? 0.5 : 1.0) * h * std::exp(-0.5 * r.squaredNorm()) * kernel;
    mass += w;
    first += w * u;
    second += w * u * u;
  }
  const double mean = first / mass, spread = std::sqrt(second / mass - mean * mean);
  EXPECT_NEAR(k[0].log_mass, std::log(mass), 0.02);
  EXPECT_NEAR(k[0].mean[0], mean, 0.05 * spread);
  EXPECT_NEAR(k[0].factor(0, 0), spread, 0.03 * spread);
}

// A three-layer station whose posterior is narrower than a table's spacing:
// the likelihood-weighted draw of 64 models from the table repeats a few of
// them, while draws of the kernels are distinct and spread over the
// posterior at its own scale, the truth inside their 5-95 % range.
TEST(DrawFromKernels, ANarrowPosteriorsStartsAreDistinctAndCoverTheTruth) {
  const Bounds bounds{1e-3, 0.3, 1.0, 15.0};
  VectorXd lo, hi;
  ParameterBounds(bounds, 3, lo, hi);
  // A conductive top layer 1.7 m thick over resistive ground.
  const LayeredModel truth{{0.28, 0.0025, 0.002}, {1.7, 3.8}};
  std::mt19937_64 rng(11);
  synthetic::NoiseOptions noise;
  noise.errors = ErrorModel{0.02, 0.0, 0.0};
  const Station st = synthetic::MakeStation(Qx71(), truth, noise, rng);
  const std::vector<FittedReading> readings = ReadingsOf(st);

  // A table of 2^16 models and their misfits.
  const std::size_t n = 5, size = std::size_t{1} << 16;
  std::vector<double> table(size * n), cost(size);
  Workspace ws;
  std::vector<Response> out(Qx71().coils().size());
  for (std::size_t t = 0; t < size; ++t) {
    for (std::size_t k = 0; k < n; ++k) table[t * n + k] = TableCoordinate(t, k, size, n);
    double cond[3], thick[2];
    TableModel({&table[t * n], n}, {lo.data(), n}, {hi.data(), n}, 3, cond, thick);
    ASSERT_FALSE(Qx71().Run(EarthView{cond, thick}, out, ws));
    double c = 0.0;
    for (const FittedReading& f : readings) {
      c += std::pow((Predicted(out[f.coil], f.quantity) - f.observed) / f.sigma, 2);
    }
    cost[t] = c;
  }
  std::vector<std::size_t> order(size);
  for (std::size_t t = 0; t < size; ++t) order[t] = t;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] < cost[b]; });
  const double best = cost[order[0]];

  // The table's own draw: systematic, by likelihood.
  double total = 0.0;
  std::vector<double> cumulative;
  for (std::size_t t : order) cumulative.push_back(total += std::exp(-0.5 * (cost[t] - best)));
  std::set<std::size_t> table_starts;
  for (std::size_t c = 0; c < 64; ++c) {
    const double at = (c + 0.5) / 64.0 * total;
    table_starts.insert(static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), at) -
                                                 cumulative.begin()));
  }
  EXPECT_LT(table_starts.size(), 8u);

  std::vector<double> points;
  for (std::size_t r = 0; r < 256; ++r) points.insert(points.end(), &table[order[r] * n], &table[order[r] * n] + n);
  Residuals residuals(Qx71(), readings, 3, ws);
  const double spacing = std::pow(1.0 / static_cast<double>(size), 1.0 / n);
  const std::vector<StartKernel> kernels = LinearisedKernels(residuals, points, lo, hi, 0.75 * spacing);
  ASSERT_GT(kernels.size(), 200u);
  std::mt19937_64 engine(5);
  std::vector<double> starts;
  DrawFromKernels(kernels, 64, engine, starts);
  ASSERT_EQ(starts.size(), 64u * n);
  std::set<std::vector<double>> distinct;
  for (std::size_t c = 0; c < 64; ++c) distinct.insert({&starts[c * n], &starts[c * n] + n});
  EXPECT_EQ(distinct.size(), 64u);
  for (double u : starts) EXPECT_TRUE(u >= 0.0 && u <= 1.0);

  // Many draws: the truth of the top layer's conductivity and of its depth
  // (the two the readings determine best) inside their 5-95 % range, and
  // the conductivity's range a fraction of a table's spacing.
  std::vector<double> many;
  DrawFromKernels(kernels, 4000, engine, many);
  const double truth_u[2] = {(std::log(0.28) - lo[0]) / (hi[0] - lo[0]), (std::log(1.7) - lo[3]) / (hi[3] - lo[3])};
  const std::size_t coordinate[2] = {0, 3};
  for (int q = 0; q < 2; ++q) {
    std::vector<double> v;
    for (std::size_t i = 0; i < 4000; ++i) v.push_back(many[i * n + coordinate[q]]);
    std::sort(v.begin(), v.end());
    EXPECT_LE(v[200], truth_u[q]) << q;
    EXPECT_GE(v[3800], truth_u[q]) << q;
    if (q == 0) {
      EXPECT_LT(v[3800] - v[200], spacing / 3.0);
    }
  }
}

}  // namespace
}  // namespace qxem::invert
