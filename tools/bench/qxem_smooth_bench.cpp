// Smooth and laterally coupled inversions of synthetic surveys of the six
// QX-71 readings (ECa, 2 % + 0.1 mS/m noise): smooth 20-layer stations per
// second on one core, and the wall time of profiles with lateral coupling
// on all cores (10,000 blocky stations, 1,000 smooth).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "qxem/invert/lateral.h"
#include "qxem/invert/smooth.h"
#include "qxem/invert/synthetic.h"

namespace qxem::invert {
namespace {

const Forward& Qx71() {
  static const Forward forward = std::move(Forward::Create(Qx71Coils(), Transform::kAccurate).value());
  return forward;
}

// Random 2-layer earths: 1 to 300 mS/m, top layer 1 to 20 m.
const Bounds kEarths{0.001, 0.3, 1.0, 20.0};

std::vector<FittedReading> Select(const Station& s) {
  return *SelectReadings(s, Qx71().coils().size(), FitKind::kEca, ErrorModel{});
}

std::vector<std::vector<FittedReading>> Survey(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<FittedReading>> out;
  for (std::size_t i = 0; i < n; ++i) {
    const LayeredModel m = synthetic::RandomEarth(rng, 2, kEarths);
    out.push_back(Select(synthetic::MakeStation(Qx71(), m, synthetic::NoiseOptions{}, rng)));
  }
  return out;
}

// A profile over an earth that changes slowly along it, as a survey line
// does: the top layer's conductivity and thickness wander log-smoothly.
struct Profile {
  std::vector<Expected<std::vector<FittedReading>>> readings;
  std::vector<StationResult> starts;  // the true models, as blocky starts
};

Profile MakeProfile(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.02);
  double top = std::log(0.02), bottom = std::log(0.1), thick = std::log(5.0);
  Profile p;
  for (std::size_t i = 0; i < n; ++i) {
    top = std::clamp(top + step(rng), std::log(0.002), std::log(0.2));
    bottom = std::clamp(bottom + step(rng), std::log(0.01), std::log(0.3));
    thick = std::clamp(thick + step(rng), std::log(1.0), std::log(15.0));
    const LayeredModel m{{std::exp(top), std::exp(bottom)}, {std::exp(thick)}};
    p.readings.emplace_back(Select(synthetic::MakeStation(Qx71(), m, synthetic::NoiseOptions{}, rng)));
    StationResult start;
    start.model = m;
    p.starts.push_back(std::move(start));
  }
  return p;
}

void BM_Smooth20Layers(benchmark::State& state) {
  const auto survey = Survey(200, 1);
  // The default 20 layers, alpha by the discrepancy principle.
  const SmoothInversion inversion = std::move(SmoothInversion::Create(Qx71(), SmoothOptions{}).value());
  Workspace ws;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inversion.Fit(survey[i], ws));
    i = (i + 1) % survey.size();
  }
  state.SetItemsProcessed(state.iterations());
  // The forward model's evaluations per station over the whole survey.
  SmoothInversion::Counts total;
  double iterations = 0.0;
  for (const auto& readings : survey) {
    SmoothInversion::Counts c;
    iterations += inversion.Fit(readings, ws, &c).iterations;
    total.search_derivatives += c.search_derivatives;
    total.search_plain += c.search_plain;
    total.finish_derivatives += c.finish_derivatives;
    total.finish_plain += c.finish_plain;
  }
  const auto per_station = [&](double v) { return v / static_cast<double>(survey.size()); };
  state.counters["iterations"] = per_station(iterations);
  state.counters["search_derivatives"] = per_station(total.search_derivatives);
  state.counters["search_plain"] = per_station(total.search_plain);
  state.counters["finish_derivatives"] = per_station(total.finish_derivatives);
  state.counters["finish_plain"] = per_station(total.finish_plain);
}
BENCHMARK(BM_Smooth20Layers)->Unit(benchmark::kMillisecond);

void LateralProfileOf(benchmark::State& state, ModelKind kind) {
  const Profile profile = MakeProfile(static_cast<std::size_t>(state.range(0)), 2);
  LateralOptions options;
  options.kind = kind;
  options.beta = 1.0;
  options.threads = 0;
  for (auto _ : state) {
    LateralProfile run(Qx71(), options);
    std::size_t done = 0;
    for (std::size_t i = 0; i < profile.readings.size(); ++i) {
      run.Push(profile.readings[i], profile.starts[i]);
      done += run.Pop().size();
    }
    run.Finish();
    done += run.Pop().size();
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LateralSmoothProfile(benchmark::State& state) { LateralProfileOf(state, ModelKind::kSmooth); }
void BM_LateralBlockyProfile(benchmark::State& state) { LateralProfileOf(state, ModelKind::kBlocky); }
// The smooth profile is shorter: each station's own Occam search comes first.
BENCHMARK(BM_LateralSmoothProfile)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LateralBlockyProfile)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qxem::invert

BENCHMARK_MAIN();
