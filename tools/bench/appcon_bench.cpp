// The forward model's cost: one APPCON call per coil setup over a five-layer
// ground (the most layers a model holds), and the six calls of one report.
#include <benchmark/benchmark.h>

#include "model/appcon.h"

namespace {

void SetFiveLayers() {
  qx::MODEL = {5, {{2.0F, 5.0F, 10.0F, 20.0F, 10000.0F}}, {{50.0F, 200.0F, 20.0F, 500.0F, 100.0F}}};
}

void Call(double space, double freq, char setup) {
  double sigma{0.0};
  qx::Complex zratio{0.0, 0.0};
  qx::APPCON(space, freq, setup, sigma, zratio);
  benchmark::DoNotOptimize(sigma);
  benchmark::DoNotOptimize(zratio);
}

void BM_AppconH(benchmark::State& state) {
  SetFiveLayers();
  for (auto _ : state) {
    Call(10.0, 6400.0, 'H');
  }
}
BENCHMARK(BM_AppconH);

void BM_AppconV(benchmark::State& state) {
  SetFiveLayers();
  for (auto _ : state) {
    Call(10.0, 6400.0, 'V');
  }
}
BENCHMARK(BM_AppconV);

void BM_ReportSixCalls(benchmark::State& state) {
  SetFiveLayers();
  for (auto _ : state) {
    Call(10.0, 6400.0, 'H');
    Call(10.0, 6400.0, 'V');
    Call(20.0, 1600.0, 'H');
    Call(20.0, 1600.0, 'V');
    Call(40.0, 400.0, 'H');
    Call(40.0, 400.0, 'V');
  }
}
BENCHMARK(BM_ReportSixCalls);

}  // namespace
