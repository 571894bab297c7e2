// The recovery study of the blocky inversion: seeded synthetic surveys of
// the QX-71's six ECa readings with Gaussian noise of 2 % of each reading,
// inverted one station at a time and scored against the true earths.
//
//   invert_recovery [--layers 2|3] [--stations N] [--seed S] [--starts K]
//                   [--equivalence 0|1]
//
// Two layers: conductivities 1 to 300 mS/m, top layer 1 to 20 m thick.
// Three layers: the same conductivities, thicknesses 1 to 15 m.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/invert/blocky.h"
#include "qxem/invert/problem.h"
#include "qxem/invert/residuals.h"
#include "qxem/invert/synthetic.h"

namespace {

using namespace qxem;
using namespace qxem::invert;

// The vector is taken by value, so sorting leaves the caller's order alone. An even count averages
// the two middle values: {10, 1, 4, 2} gives 3. An empty vector gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Sums the squared residuals of a given model without fitting anything, so the truth can be scored
// like a fit. If the residuals cannot be evaluated it returns infinity, and the comparisons in
// main then never count that station as worse.
double TotalChi2(const Forward& forward, const std::vector<FittedReading>& readings,
                 const LayeredModel& m, Workspace& ws) {
  Residuals res(forward, readings, m.conductivity.size(), ws);
  Eigen::VectorXd r;
  if (!res(ParametersFromModel(m), r)) return INFINITY;
  return r.squaredNorm();
}

}  // namespace

// Exit codes: 2 for an unknown option, 1 when setup or a station's inversion fails, 0 after the
// full report.
int main(int argc, char** argv) {
  std::size_t layers = 2, stations = 200, starts = 0;
  unsigned long seed = 1;
  bool equivalence = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--layers") layers = v;
    else if (a == "--stations") stations = v;
    else if (a == "--seed") seed = v;
    else if (a == "--starts") starts = v;
    else if (a == "--equivalence") equivalence = v != 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const std::vector<Coil> coils = Qx71Coils();
  auto forward = Forward::Create(coils, Transform::kAccurate);
  if (!forward) return 1;
  BlockyOptions opt;
  opt.layers = layers;
  opt.starts = starts;
  opt.errors = ErrorModel{0.02, 0.0, 0.0};
  opt.equivalence = equivalence;
  auto inv = BlockyInversion::Create(*forward, opt);
  if (!inv) {
    std::fprintf(stderr, "%s\n", inv.error().message.c_str());
    return 1;
  }
  const double thick_max = layers == 2 ? 20.0 : 15.0;
  // One generator runs through all stations, earth first and then its noise, so the order of draws
  // decides the survey; an extra draw inside the loop would change every later station.
  std::mt19937_64 rng(seed);
  synthetic::NoiseOptions noise;
  // The noise follows the same error model that the inversion is given, so chi2 and the 1-sigma
  // ranges are judged against the errors really added.
  noise.errors = opt.errors;
  Workspace ws;
  // Conductivities come first, then the interface depths: three layers give n = 5, with q 0 to 2
  // for conductivities and 3 to 4 for depths.
  const std::size_t n = 2 * layers - 1;
  std::size_t worse = 0, worse_loose = 0, all_within = 0;
  std::vector<std::vector<double>> errors(n);
  std::vector<std::size_t> in_sigma(n), in_equiv(n);
  std::vector<double> chi2s;
  // Shared by all Invert calls and divided by the station count in the report.
  BlockyInversion::Counts counts;
  double seconds = 0.0;
  for (std::size_t s = 0; s < stations; ++s) {
    const LayeredModel truth = synthetic::RandomEarth(rng, layers, 1e-3, 0.3, 1.0, thick_max);
    const Station st = synthetic::MakeStation(*forward, truth, noise, rng);
    // The clock covers the inversion alone, not the making of the station or the scoring.
    const auto t0 = std::chrono::steady_clock::now();
    const StationResult r = inv->Invert(st, ws, &counts);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One failed station ends the run, so the percentages below can divide by the full station
    // count.
    if (r.error) {
      std::fprintf(stderr, "station %zu: %s\n", s, r.error->message.c_str());
      return 1;
    }
    const auto readings = *SelectReadings(st, coils.size(), opt.fit, opt.errors);
    const double c_true = TotalChi2(*forward, readings, truth, ws);
    // r.chi2 is per reading while TotalChi2 is a sum, so it is scaled first: 0.5 over six readings
    // becomes 3.
    const double c_fit = r.chi2 * static_cast<double>(readings.size());
    chi2s.push_back(r.chi2);
    // The truth is itself a candidate model, so a fit with a higher misfit has missed a better
    // one. The tolerance absorbs rounding: for c_true = 4 it is 5e-6.
    if (c_fit > c_true + 1e-6 * (1.0 + c_true)) ++worse;
    if (c_fit > c_true + 1e-2) ++worse_loose;
    bool within = true;
    double d_true = 0.0, d_fit = 0.0;
    for (std::size_t q = 0; q < n; ++q) {
      double t, e;
      Range sig, eq;
      if (q < layers) {
        t = truth.conductivity[q];
        e = r.model.conductivity[q];
        sig = r.cond_sigma[q];
        if (equivalence) eq = r.cond_equiv[q];
      } else {
        // Interfaces are compared by depth, so thicknesses add up as q rises: 3 m and 5 m give
        // depths 3 and 8.
        d_true += truth.thickness[q - layers];
        d_fit += r.model.thickness[q - layers];
        t = d_true;
        e = d_fit;
        sig = r.depth_sigma[q - layers];
        if (equivalence) eq = r.depth_equiv[q - layers];
      }
      // The larger ratio treats over- and underestimates alike: for a truth of 10, both 8 and 12.5
      // give 1.25 and still pass.
      const double ratio = std::max(e / t, t / e);
      if (ratio > 1.25) within = false;
      errors[q].push_back(100.0 * std::abs(e / t - 1.0));
      if (t >= sig.lo && t <= sig.hi) ++in_sigma[q];
      if (t >= eq.lo && t <= eq.hi) ++in_equiv[q];
    }
    if (within) ++all_within;
  }
  const double ns = static_cast<double>(stations);
  std::printf("blocky %zu-layer, %zu stations, seed %lu, %zu starts\n", layers, stations, seed,
              inv->options().starts);
  std::printf("fitted worse than the truth: %.1f %% (by > 1e-6 relative), %.1f %% (by > 0.01)\n",
              100.0 * worse / ns, 100.0 * worse_loose / ns);
  std::printf("every parameter within a factor 1.25: %.1f %%\n", 100.0 * all_within / ns);
  std::printf("median chi2 per reading: %.3f\n", Median(chi2s));
  std::printf("%-8s %14s %12s %12s\n", "param", "median err %", "in 1-sigma %", "in equiv %");
  for (std::size_t q = 0; q < n; ++q) {
    const std::string name = q < layers ? "layer" + std::to_string(q + 1)
                                        : "depth" + std::to_string(q - layers + 1);
    std::printf("%-8s %14.1f %12.1f %12.1f\n", name.c_str(), Median(errors[q]), 100.0 * in_sigma[q] / ns,
                100.0 * in_equiv[q] / ns);
  }
  std::printf("one core: %.1f stations/s\n", ns / seconds);
  std::printf("forward runs per station (with derivatives + plain): fit %.1f + %.1f, exploring %.1f + %.1f; "
              "%.3f restarts\n",
              counts.fit / ns, counts.fit_trials / ns, counts.equivalence / ns, counts.equivalence_trials / ns,
              counts.restarts / ns);
  return 0;
}
