// Posterior sampling of synthetic QX-71 ECa stations (2 % noise), one
// station after another on one core: the time for 20,000 draws of a 2- and
// a 3-layer model, burn-in and quantiles included; and the 3-layer stations
// again within the default bounds.
#include <benchmark/benchmark.h>

#include <random>
#include <utility>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/invert/posterior.h"
#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

const Forward& Qx71() {
  static const Forward forward = std::move(Forward::Create(Qx71Coils(), Transform::kAccurate).value());
  return forward;
}

// Stations drawn from bounds, sampled within bounds or, with default_bounds,
// within the defaults (up to 10 S/m).
void Run(benchmark::State& state, bool default_bounds) {
  PosteriorOptions opt;
  opt.layers = static_cast<std::size_t>(state.range(0));
  opt.draws = static_cast<std::size_t>(state.range(1));
  const Bounds earths{1e-3, 0.3, 1.0, opt.layers == 2 ? 20.0 : 15.0};
  opt.bounds = default_bounds ? Bounds{} : earths;
  opt.errors = ErrorModel{0.02, 0.0, 0.0};
  opt.threads = 1;
  const PosteriorSampling sampling = std::move(PosteriorSampling::Create(Qx71(), opt).value());
  std::mt19937_64 rng(42);
  synthetic::NoiseOptions noise;
  noise.errors = opt.errors;
  std::vector<Station> survey;
  for (int i = 0; i < 16; ++i) {
    survey.push_back(synthetic::MakeStation(Qx71(), synthetic::RandomEarth(rng, opt.layers, earths), noise, rng));
  }
  Workspace ws;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampling.Sample(survey[i % survey.size()], i, ws));
    ++i;
  }
  state.counters["stations/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void Posterior(benchmark::State& state) { Run(state, false); }
void PosteriorDefaultBounds(benchmark::State& state) { Run(state, true); }

BENCHMARK(Posterior)
    ->ArgNames({"layers", "draws"})
    ->Args({2, 20000})
    ->Args({3, 20000})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(PosteriorDefaultBounds)
    ->ArgNames({"layers", "draws"})
    ->Args({3, 20000})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace qxem::invert
