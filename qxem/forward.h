// The forward engine: the readings of a coil set over layered earths.
//
// A Forward is prepared once for a coil set and a transform (the sample
// wavenumbers and Bessel-function weights of every coil are fixed then) and
// is immutable afterwards: one instance may serve any number of threads.
// Each thread brings its own Workspace, so the hot path never allocates.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qxem/coil.h"
#include "qxem/earth.h"
#include "qxem/expected.h"
#include "qxem/response.h"

namespace qxem {

enum class Transform {
  kAccurate,  // within 1e-6 of the integrals (see the README)
  kSeed,      // the interactive program's short filters: HCP/VCP at zero height only
  // The accurate transform's method on fewer samples, for an inversion's
  // search, which the accurate transform then finishes: readings within
  // 0.03 of a 2 % error bar of the accurate ones over QX-71 earths.
  kSearch,
  // Fewer samples again, for searches on ECa alone: ECa within 0.8 of that
  // error bar (the worst over thin, very conductive top layers; 0.11 while
  // no layer is above 0.3 S/m), the parts per thousand much rougher.
  kSearchEca,
  // Fewer samples again, for the posterior's chains on ECa alone when the
  // conductivities stay at or below kPosteriorEcaMaxConductivity: ECa within
  // 0.025 of that error bar there; far rougher over more conductive earths.
  kPosteriorEca,
  // Its longer tail, for those chains over any QX-71 earth: ECa within 0.02
  // of that error bar.
  kPosteriorEcaWide,
};

// The most conductive earth (S/m) that kPosteriorEca is held accurate for.
inline constexpr double kPosteriorEcaMaxConductivity = 1.0;

// "accurate", "seed", "search", "search-eca", "posterior-eca",
// "posterior-eca-wide"; only the first two parse.
std::string_view TransformName(Transform transform);
Expected<Transform> ParseTransform(std::string_view name);

// Scratch memory for one thread; sized for kMaxLayers on construction.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;

  struct Impl;
  Impl& impl() { return *impl_; }

  // Room for one earth's readings and derivatives, for a caller that runs
  // the engine in a loop (an inversion's residuals), so that nothing is
  // allocated once it has grown to size. The engine never touches it.
  struct Readings {
    std::vector<Response> responses;
    std::vector<std::complex<double>> d_cond, d_thick;
  };
  Readings& readings();

 private:
  std::unique_ptr<Impl> impl_;
};

class Forward {
 public:
  // An error when a coil is invalid or the transform cannot do it (seed:
  // PRP, or a height other than zero).
  static Expected<Forward> Create(std::span<const Coil> coils, Transform transform);

  ~Forward();
  Forward(Forward&&) noexcept;
  Forward& operator=(Forward&&) noexcept;

  std::span<const Coil> coils() const;
  Transform transform() const;

  // The readings over one earth: out.size() must equal coils().size().
  // An invalid earth (or, for seed, a zero conductivity) gives the error and
  // leaves out untouched; a result is always finite.
  std::optional<Error> Run(const EarthView& earth, std::span<Response> out, Workspace& ws) const;

  // As Run, and the derivatives of Hs/Hp: d_cond[c * L + k] = dHs/Hp of coil
  // c over d ln(conductivity of layer k), d_thick[c * (L - 1) + k] the same
  // over d ln(thickness of layer k), L = earth.layers(). Exact derivatives
  // of the discrete transform (not finite differences). For d ln sigma at a
  // zero conductivity the derivative is 0.
  std::optional<Error> RunWithDerivatives(const EarthView& earth, std::span<Response> out,
                                          std::span<std::complex<double>> d_cond,
                                          std::span<std::complex<double>> d_thick,
                                          Workspace& ws) const;

  // The prepared samples and weights, for the engine's own reference
  // evaluation (qxem/forward_impl.h).
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Forward(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Many earths of one layer count against one coil set. conductivity holds
// models x layers values (row-major), thickness models x (layers - 1); out
// receives models x coils responses and errors one entry per model (nullopt
// for a model that was computed). threads = 0 means all cores. Results are
// the same bit for bit whatever the thread count and however the models are
// split into batches.
void RunBatch(const Forward& forward, std::size_t layers, std::span<const double> conductivity,
              std::span<const double> thickness, std::span<Response> out,
              std::span<std::optional<Error>> errors, unsigned threads = 0);

}  // namespace qxem
