// The calibration study of the posterior sampling: seeded synthetic surveys
// of the QX-71's six ECa readings whose earths are drawn from the prior the
// sampler assumes (log-uniform within the bounds), with Gaussian noise of
// the stated 2 % of each reading; for every parameter, how often the truth
// lies inside the 5-95 % interval (90 % when the posterior is right), and
// the median error of the posterior median against the best fit's.
//
//   posterior_calibration [--layers 2|3] [--stations N] [--draws N]
//                         [--seed S] [--threads T] [--absolute MS_PER_M]
//
// --absolute replaces the 2 % by a fixed deviation of every reading, with
// which the likelihood is exactly the one the readings were drawn from (a
// relative error is taken from the exact reading, not from the model).
//
// Bounds and prior: conductivities 1 to 300 mS/m; each layer 1 to 20 m thick
// for two layers, 1 to 15 m for three.
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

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
#include "qxem/invert/posterior.h"
#include "qxem/invert/synthetic.h"

namespace {

using namespace qxem;
using namespace qxem::invert;

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct StationScore {
  std::vector<char> inside;             // per parameter
  std::vector<double> err_post, err_fit;  // |log10(estimate / truth)| per parameter
  double rhat = 0.0;
  double acceptance = 0.0;
  double seconds = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t layers = 3, stations = 1000, draws = 20000;
  unsigned long seed = 1;
  unsigned threads = 0;
  double absolute_ms = 0.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--layers") layers = v;
    else if (a == "--stations") stations = v;
    else if (a == "--draws") draws = v;
    else if (a == "--seed") seed = v;
    else if (a == "--threads") threads = static_cast<unsigned>(v);
    else if (a == "--absolute") absolute_ms = std::strtod(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::unique_ptr<tbb::global_control> limit;
  if (threads > 0) {
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
  }
  const std::vector<Coil> coils = Qx71Coils();
  auto forward = Forward::Create(coils, Transform::kAccurate);
  if (!forward) return 1;
  Bounds bounds{1e-3, 0.3, 1.0, layers == 2 ? 20.0 : 15.0};
  // The ppt deviation only satisfies the error model's check: ECa alone is fitted.
  const ErrorModel errors = absolute_ms > 0.0 ? ErrorModel{0.0, absolute_ms * 1e-3, 0.01}
                                              : ErrorModel{0.02, 0.0, 0.0};
  PosteriorOptions po;
  po.layers = layers;
  po.bounds = bounds;
  po.errors = errors;
  po.draws = draws;
  po.seed = seed;
  auto posterior = PosteriorSampling::Create(*forward, po);
  BlockyOptions bo;
  bo.layers = layers;
  bo.bounds = bounds;
  bo.errors = errors;
  bo.equivalence = false;
  bo.doi = false;
  auto blocky = BlockyInversion::Create(*forward, bo);
  if (!posterior || !blocky) {
    std::fprintf(stderr, "%s\n", (!posterior ? posterior.error() : blocky.error()).message.c_str());
    return 1;
  }
  const std::size_t n = 2 * layers - 1;
  std::vector<StationScore> scores(stations);
  tbb::parallel_for(std::size_t{0}, stations, [&](std::size_t s) {
    std::mt19937_64 rng(StationSeed(seed + 1000, s));
    const LayeredModel truth = synthetic::RandomEarth(rng, layers, bounds);
    synthetic::NoiseOptions noise;
    noise.errors = errors;
    const Station st = synthetic::MakeStation(*forward, truth, noise, rng);
    Workspace ws;
    const auto t0 = std::chrono::steady_clock::now();
    const PosteriorResult post = posterior->Sample(st, s, ws);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const StationResult fit = blocky->Invert(st, ws);
    if (post.error || fit.error) {
      std::fprintf(stderr, "station %zu: %s\n", s, (post.error ? post.error : fit.error)->message.c_str());
      std::exit(1);
    }
    StationScore& score = scores[s];
    double d_true = 0.0, d_fit = 0.0;
    for (std::size_t q = 0; q < n; ++q) {
      double t, e;
      Quantiles qs;
      if (q < layers) {
        t = truth.conductivity[q];
        e = fit.model.conductivity[q];
        qs = post.conductivity[q];
      } else {
        t = d_true += truth.thickness[q - layers];
        e = d_fit += fit.model.thickness[q - layers];
        qs = post.depth[q - layers];
      }
      score.inside.push_back(t >= qs.p05 && t <= qs.p95);
      score.err_post.push_back(std::abs(std::log10(qs.p50 / t)));
      score.err_fit.push_back(std::abs(std::log10(e / t)));
    }
    score.rhat = post.rhat;
    score.acceptance = post.acceptance;
    score.seconds = seconds;
  });
  const double ns = static_cast<double>(stations);
  std::vector<double> rhats, acceptances, seconds;
  std::size_t above = 0;
  for (const StationScore& s : scores) {
    rhats.push_back(s.rhat);
    acceptances.push_back(s.acceptance);
    seconds.push_back(s.seconds);
    if (s.rhat > 1.05) ++above;
  }
  std::printf("posterior %zu-layer, %zu stations, %zu draws each, seed %lu, noise %s\n", layers, stations, draws,
              seed, absolute_ms > 0.0 ? (std::to_string(absolute_ms) + " mS/m").c_str() : "2 %");
  std::printf("%-8s %18s %22s %20s\n", "param", "truth in 5-95 % %", "median |log10 err| p50",
              "median |log10 err| fit");
  for (std::size_t q = 0; q < n; ++q) {
    const std::string name = q < layers ? "layer" + std::to_string(q + 1)
                                        : "depth" + std::to_string(q - layers + 1);
    std::size_t inside = 0;
    std::vector<double> ep, ef;
    for (const StationScore& s : scores) {
      inside += s.inside[q] ? 1 : 0;
      ep.push_back(s.err_post[q]);
      ef.push_back(s.err_fit[q]);
    }
    std::printf("%-8s %18.1f %22.3f %20.3f\n", name.c_str(), 100.0 * static_cast<double>(inside) / ns,
                Median(ep), Median(ef));
  }
  std::printf("R-hat: median %.4f, largest %.4f, above 1.05 at %.1f %% of stations\n", Median(rhats),
              *std::max_element(rhats.begin(), rhats.end()), 100.0 * static_cast<double>(above) / ns);
  std::printf("acceptance: median %.3f; sampling one station: median %.1f ms (threads sharing cores)\n",
              Median(acceptances), 1e3 * Median(seconds));
  return 0;
}
