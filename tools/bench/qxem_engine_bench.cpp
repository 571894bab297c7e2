// The engine's throughput: 3-layer earths and the QX-71's six coil pairs,
// one core (Run in a loop) and all cores (RunBatch), for both transforms.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>
#include <vector>

#include "qxem/forward.h"

namespace {

constexpr std::size_t kLayers = 3;
constexpr std::size_t kModels = 4096;

struct Earths {
  std::vector<double> sigma;
  std::vector<double> thick;
};

const Earths& RandomEarths() {
  static const Earths e = [] {
    Earths r;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t m = 0; m < kModels; ++m) {
      for (std::size_t k = 0; k < kLayers; ++k) r.sigma.push_back(1e-3 * std::pow(1e3, u(rng)));
      for (std::size_t k = 0; k + 1 < kLayers; ++k) r.thick.push_back(0.5 * std::pow(100.0, u(rng)));
    }
    return r;
  }();
  return e;
}

qxem::Forward Make(qxem::Transform t) {
  const auto coils = qxem::Qx71Coils();
  return std::move(*qxem::Forward::Create(coils, t));
}

void OneCore(benchmark::State& state, qxem::Transform t) {
  const qxem::Forward f = Make(t);
  const Earths& e = RandomEarths();
  qxem::Workspace ws;
  std::vector<qxem::Response> out(6);
  std::size_t m = 0;
  for (auto _ : state) {
    const qxem::EarthView earth{std::span(e.sigma).subspan(m * kLayers, kLayers),
                                std::span(e.thick).subspan(m * (kLayers - 1), kLayers - 1)};
    benchmark::DoNotOptimize(f.Run(earth, out, ws));
    benchmark::DoNotOptimize(out.data());
    m = (m + 1) % kModels;
  }
  state.counters["models/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void AllCores(benchmark::State& state, qxem::Transform t) {
  const qxem::Forward f = Make(t);
  const Earths& e = RandomEarths();
  std::vector<qxem::Response> out(kModels * 6);
  std::vector<std::optional<qxem::Error>> errors(kModels);
  for (auto _ : state) {
    qxem::RunBatch(f, kLayers, e.sigma, e.thick, out, errors, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["models/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kModels), benchmark::Counter::kIsRate);
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

BENCHMARK_CAPTURE(OneCore, seed, qxem::Transform::kSeed);
BENCHMARK_CAPTURE(OneCore, accurate, qxem::Transform::kAccurate);
BENCHMARK_CAPTURE(AllCores, seed, qxem::Transform::kSeed)->UseRealTime();
BENCHMARK_CAPTURE(AllCores, accurate, qxem::Transform::kAccurate)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
