// Blocky inversions of synthetic surveys of the six QX-71 ECa readings
// (2 % noise), one station after another on one core: stations per second
// for 2- and 3-layer models, the whole work of a station (the fit, the
// 1-sigma and equivalence ranges and the depth of investigation) and the
// fit alone.
#include <benchmark/benchmark.h>

#include <random>
#include <utility>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/invert/blocky.h"
#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

const Forward& Qx71() {
  static const Forward forward = std::move(Forward::Create(Qx71Coils(), Transform::kAccurate).value());
  return forward;
}

std::vector<Station> Survey(std::size_t layers, std::size_t n) {
  std::mt19937_64 rng(42 + layers);
  synthetic::NoiseOptions noise;
  noise.errors = ErrorModel{0.02, 0.0, 0.0};
  std::vector<Station> out;
  const double thick_max = layers == 2 ? 20.0 : 15.0;
  for (std::size_t i = 0; i < n; ++i) {
    const LayeredModel m = synthetic::RandomEarth(rng, layers, 1e-3, 0.3, 1.0, thick_max);
    out.push_back(synthetic::MakeStation(Qx71(), m, noise, rng));
  }
  return out;
}

void Blocky(benchmark::State& state) {
  const auto layers = static_cast<std::size_t>(state.range(0));
  const bool whole = state.range(1) != 0;
  BlockyOptions opt;
  opt.layers = layers;
  opt.errors = ErrorModel{0.02, 0.0, 0.0};
  opt.equivalence = whole;
  opt.doi = whole;
  opt.threads = 1;
  const BlockyInversion inv = std::move(BlockyInversion::Create(Qx71(), opt).value());
  const std::vector<Station> survey = Survey(layers, 64);
  Workspace ws;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inv.Invert(survey[i++ % survey.size()], ws));
  }
  state.counters["stations/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(Blocky)
    ->ArgNames({"layers", "ranges_and_doi"})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Args({3, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace qxem::invert
