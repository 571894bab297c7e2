// The engine's throughput: 3-layer earths and the QX-71's six coil pairs,
// one core (Run in a loop) and all cores (RunBatch), for both transforms;
// and, one core, the readings with their derivatives over 2, 3 and 20 layers;
// the same on one core for the search transform of ECa fits, whose short
// sample runs make the per-call work count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "qxem/forward.h"

namespace {

constexpr std::size_t kLayers = 3;
// Serves both as the length of the cycle in OneCore and as the size of one batch in AllCores, so
// changing it alters the work of each AllCores iteration.
constexpr std::size_t kModels = 4096;

// All models lie end to end in two flat arrays. Model m owns kLayers values of sigma from m *
// kLayers, but only kLayers - 1 of thick from m * (kLayers - 1), as the lowest layer has no
// thickness: 12288 and 8192 values for 4096 models.
struct Earths {
  std::vector<double> sigma;
  std::vector<double> thick;
};

const Earths& RandomEarths() {
  // Built once, on the first call, and shared afterwards. The fixed seed gives both transforms the
  // same earths, so their rates can be compared.
  static const Earths e = [] {
    Earths r;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t m = 0; m < kModels; ++m) {
      // Log-uniform, so each decade is equally likely: u = 0 gives 0.001, u = 0.5 about 0.032, and
      // u near 1 almost 1.
      for (std::size_t k = 0; k < kLayers; ++k) r.sigma.push_back(1e-3 * std::pow(1e3, u(rng)));
      // Log-uniform again, from 0.5 up to 50, with 5 at u = 0.5.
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
  // The workspace and the output buffer outlive the loop, so setting them up is not timed with
  // each run.
  qxem::Workspace ws;
  std::vector<qxem::Response> out(6);
  std::size_t m = 0;
  for (auto _ : state) {
    // Views into the shared arrays, with no copying: m = 2 takes sigma[6..8] and thick[4..5].
    const qxem::EarthView earth{std::span(e.sigma).subspan(m * kLayers, kLayers),
                                std::span(e.thick).subspan(m * (kLayers - 1), kLayers - 1)};
    benchmark::DoNotOptimize(f.Run(earth, out, ws));
    benchmark::DoNotOptimize(out.data());
    // Wraps from 4095 to 0, since the library chooses the iteration count and it may exceed the
    // number of models.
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
  // One iteration runs the whole batch, hence the factor kModels that OneCore does not need.
  state.counters["models/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kModels), benchmark::Counter::kIsRate);
  // What the machine reports, not a count of the threads RunBatch used; the standard allows 0 when
  // it is unknown.
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// Earths of `layers` layers (arg 0) with the derivatives in ln sigma and ln t.
void Derivatives(benchmark::State& state, qxem::Transform t) {
  const std::size_t layers = static_cast<std::size_t>(state.range(0));
  const qxem::Forward f = Make(t);
  // A set of its own, as the layer count varies by argument while RandomEarths is fixed at
  // kLayers. It is drawn before the timed loop.
  constexpr std::size_t kEarths = 256;
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> sigma;
  std::vector<double> thick;
  for (std::size_t m = 0; m < kEarths; ++m) {
    for (std::size_t k = 0; k < layers; ++k) sigma.push_back(1e-3 * std::pow(1e3, u(rng)));
    for (std::size_t k = 0; k + 1 < layers; ++k) thick.push_back(0.5 * std::pow(100.0, u(rng)));
  }
  qxem::Workspace ws;
  std::vector<qxem::Response> out(6);
  // One derivative for each pair of response and parameter: with 20 layers, 6 * 20 = 120 for
  // conductivity and 6 * 19 = 114 for thickness.
  std::vector<std::complex<double>> d_cond(6 * layers);
  std::vector<std::complex<double>> d_thick(6 * (layers - 1));
  std::size_t m = 0;
  for (auto _ : state) {
    const qxem::EarthView earth{std::span(sigma).subspan(m * layers, layers),
                                std::span(thick).subspan(m * (layers - 1), layers - 1)};
    benchmark::DoNotOptimize(f.RunWithDerivatives(earth, out, d_cond, d_thick, ws));
    benchmark::DoNotOptimize(d_cond.data());
    m = (m + 1) % kEarths;
  }
  state.counters["models/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(OneCore, seed, qxem::Transform::kSeed);
BENCHMARK_CAPTURE(OneCore, accurate, qxem::Transform::kAccurate);
// Wall time is the basis here, because the main thread's CPU time would leave out work done on
// other threads and inflate the models/s rate.
BENCHMARK_CAPTURE(AllCores, seed, qxem::Transform::kSeed)->UseRealTime();
BENCHMARK_CAPTURE(AllCores, accurate, qxem::Transform::kAccurate)->UseRealTime();
BENCHMARK_CAPTURE(Derivatives, seed, qxem::Transform::kSeed)->Arg(2)->Arg(3)->Arg(20);
BENCHMARK_CAPTURE(Derivatives, accurate, qxem::Transform::kAccurate)->Arg(2)->Arg(3)->Arg(20);
BENCHMARK_CAPTURE(OneCore, search_eca, qxem::Transform::kSearchEca);
BENCHMARK_CAPTURE(Derivatives, search_eca, qxem::Transform::kSearchEca)->Arg(2)->Arg(3)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
