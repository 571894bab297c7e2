// The bounds study of the blocky search: seeded random stations of the
// QX-71's six ECa readings (2 % noise) inverted within random narrow bounds
// with the default starts and with 200, counting the stations whose default
// chi-squared ends more than 1 % above the many-start one; each such
// station is printed with both models and the bounds.
//
//   blocky_bounds_sweep [--layers 1|2|3] [--stations N] [--seed S]
//                       [--starts K] [--threads T] [--station S]
//
// --station S inverts station S alone, also with 2 to 200 starts.
//
// Earths: conductivities 1 to 500 mS/m, thicknesses 0.3 to 20 m. Bounds:
// about a random conductivity (1 to 300 mS/m) a factor 1 to 10 each way,
// about a random thickness (0.05 to 20 m) a factor 1 to 5 each way.
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "qxem/coil.h"
#include "qxem/forward.h"
#include "qxem/invert/blocky.h"
#include "qxem/invert/synthetic.h"

namespace {

using namespace qxem;
using namespace qxem::invert;

void PrintModel(const char* what, const StationResult& r) {
  std::printf("  %s chi2 %.6g:", what, r.chi2);
  for (double c : r.model.conductivity) std::printf(" %.5g", 1e3 * c);
  std::printf(" mS/m |");
  for (double t : r.model.thickness) std::printf(" %.5g", t);
  std::printf(" m\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t layers = 3, stations = 1000, starts = 0, only = ~std::size_t{0};
  unsigned long seed = 1;
  unsigned threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--layers") layers = v;
    else if (a == "--stations") stations = v;
    else if (a == "--seed") seed = v;
    else if (a == "--starts") starts = v;
    else if (a == "--station") only = v;
    else if (a == "--threads") threads = static_cast<unsigned>(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::unique_ptr<tbb::global_control> limit;
  if (threads > 0) {
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
  }
  const Forward forward = std::move(*Forward::Create(Qx71Coils(), Transform::kAccurate));
  std::atomic<std::size_t> misses{0};
  std::atomic<long> plain_ns{0}, many_ns{0};
  std::mutex print;
  tbb::parallel_for(std::size_t{0}, stations, [&](std::size_t s) {
    std::mt19937_64 rng(seed * 1000003u + s);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const LayeredModel m = synthetic::RandomEarth(rng, layers, 0.001, 0.5, 0.3, 20.0);
    const Station st = synthetic::MakeStation(forward, m, synthetic::NoiseOptions{}, rng);
    if (only != ~std::size_t{0} && s != only) return;
    const double cond = std::exp(std::log(1e-3) + unit(rng) * std::log(300.0));
    const double thick = std::exp(std::log(0.05) + unit(rng) * std::log(400.0));
    const Bounds b{cond / (1.0 + 9.0 * unit(rng)), cond * (1.0 + 9.0 * unit(rng)),
                   thick / (1.0 + 4.0 * unit(rng)), thick * (1.0 + 4.0 * unit(rng))};
    BlockyOptions o;
    o.layers = layers;
    o.bounds = b;
    o.threads = 1;
    o.starts = starts;
    const BlockyInversion plain = std::move(*BlockyInversion::Create(forward, o));
    o.starts = 200;
    const BlockyInversion many = std::move(*BlockyInversion::Create(forward, o));
    Workspace ws;
    const auto t0 = std::chrono::steady_clock::now();
    const StationResult a = plain.Invert(st, ws);
    const auto t1 = std::chrono::steady_clock::now();
    const StationResult c = many.Invert(st, ws);
    const auto t2 = std::chrono::steady_clock::now();
    plain_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    many_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
    if (a.error || c.error) return;
    if (s == only) {
      for (std::size_t k : {2, 5, 10, 15, 20, 30, 50, 100, 200}) {
        o.starts = k;
        const BlockyInversion inv = std::move(*BlockyInversion::Create(forward, o));
        std::printf("starts %zu:", k);
        PrintModel("", inv.Invert(st, ws));
      }
    }
    if (a.chi2 > 1.01 * c.chi2 + 1e-9) {
      ++misses;
      const std::lock_guard<std::mutex> lock(print);
      std::printf("station %zu: %.4f times the 200 starts' chi2\n", s, a.chi2 / c.chi2);
      std::printf("  eca");
      for (double v : st.eca) std::printf(" %.17g", v);
      std::printf("\n  bounds cond %.17g %.17g thick %.17g %.17g\n", b.cond_min, b.cond_max, b.thick_min,
                  b.thick_max);
      PrintModel("default", a);
      PrintModel("200    ", c);
    }
  });
  std::printf("%zu-layer, %zu stations, seed %lu: %zu more than 1 %% above 200 starts' chi2; "
              "%.2f ms a station (200 starts: %.2f ms)\n",
              layers, stations, seed, misses.load(), 1e-6 * static_cast<double>(plain_ns) / static_cast<double>(stations),
              1e-6 * static_cast<double>(many_ns) / static_cast<double>(stations));
  return 0;
}
