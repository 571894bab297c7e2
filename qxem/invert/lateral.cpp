#include "qxem/invert/lateral.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include "qxem/invert/doi.h"
#include "qxem/invert/least_squares.h"
#include "qxem/invert/selected_inverse.h"
#include "qxem/invert/weighted_residuals.h"

namespace qxem::invert {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The lateral penalty's unit step of a log parameter: a 10 % change.
constexpr double kLateralStep = 0.1;

// Levenberg-Marquardt (Marquardt's damping): its start, its factors on
// failure and success, where it is spent and its floor, and the relative
// fall of the objective below which the descent has settled.
constexpr double kLambdaStart = 1e-3;
constexpr double kLambdaUp = 4.0;
constexpr double kLambdaDown = 3.0;
constexpr double kLambdaMax = 1e8;
constexpr double kLambdaLeast = 1e-12;
constexpr double kSettled = 1e-6;
// The steps of the finish with the forward model asked for, after the
// search transform's descent: the two are within a small fraction of an
// error bar of each other.
constexpr int kFinishIterations = 2;

using StationData = CoupledStation;

// The parameter layout of a station: the ln conductivities of `layers`
// layers, then for blocky models the ln thicknesses of all but the last.
struct Layout {
  ModelKind kind;
  std::size_t layers;
  std::vector<double> thickness;  // smooth: the fixed layering
  double lo_cond, hi_cond, lo_thick, hi_thick;

  std::size_t parameters() const { return kind == ModelKind::kBlocky ? 2 * layers - 1 : layers; }
  double lo(std::size_t j) const { return j < layers ? lo_cond : lo_thick; }
  double hi(std::size_t j) const { return j < layers ? hi_cond : hi_thick; }
};

Layout MakeLayout(const LateralOptions& o, std::span<const Coil> coils) {
  Layout l{};
  l.kind = o.kind;
  if (o.kind == ModelKind::kSmooth) {
    const std::vector<double> depths =
        o.smooth.depths.empty() ? DefaultSmoothDepths(coils) : o.smooth.depths;
    l.layers = depths.size() + 1;
    l.thickness.resize(depths.size());
    ThicknessesFromDepths(depths, l.thickness);
    l.lo_cond = std::log(o.smooth.bounds.cond_min);
    l.hi_cond = std::log(o.smooth.bounds.cond_max);
  } else {
    l.layers = o.layers;
    l.lo_cond = std::log(o.bounds.cond_min);
    l.hi_cond = std::log(o.bounds.cond_max);
    l.lo_thick = std::log(o.bounds.thick_min);
    l.hi_thick = std::log(o.bounds.thick_max);
  }
  return l;
}

// The readings of one station over its parameters: residuals, Jacobian and
// chi2_total.
struct Evaluation {
  VectorXd r;
  RowMajor j;
  double chi2 = 0.0;
};

bool Evaluate(const Forward& forward, const Layout& layout, const StationData& s,
              const double* p, bool jacobian, Evaluation& e, Workspace& ws) {
  const std::size_t layers = layout.layers, n = s.readings.size(), np = layout.parameters();
  std::vector<double> sigma(layers), thick;
  for (std::size_t k = 0; k < layers; ++k) sigma[k] = std::exp(p[k]);
  if (layout.kind == ModelKind::kBlocky) {
    thick.resize(layers - 1);
    for (std::size_t k = 0; k + 1 < layers; ++k) thick[k] = std::exp(p[layers + k]);
  } else {
    thick = layout.thickness;
  }
  e.r.resize(static_cast<Eigen::Index>(n));
  if (jacobian) e.j.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(np));
  if (WeightedResiduals(forward, s.readings, EarthView{sigma, thick},
                        layout.kind == ModelKind::kBlocky, std::span<double>(e.r.data(), n),
                        std::span<double>(jacobian ? e.j.data() : nullptr, jacobian ? n * np : 0),
                        ws)) {
    return false;
  }
  e.chi2 = e.r.squaredNorm();
  return std::isfinite(e.chi2);
}

double Roughness(const double* p, std::size_t layers) {
  double s = 0.0;
  for (std::size_t k = 0; k + 1 < layers; ++k) s += (p[k + 1] - p[k]) * (p[k + 1] - p[k]);
  return s;
}

// One joint fit: the stations of a window or tile and the ties between
// them; results are made for the stations asked for.
class WindowSolver {
 public:
  // search: the forward model of the descent; forward: of the finish and
  // the results (the same when it is cheap already).
  WindowSolver(const Forward& forward, const Forward& search, const LateralOptions& options,
               const Layout& layout, tbb::enumerable_thread_specific<Workspace>& workspaces)
      : forward_(forward), search_(search), options_(options), layout_(layout), workspaces_(workspaces),
        coupling_(options.beta / (kLateralStep * kLateralStep)) {}

  std::vector<StationResult> Solve(std::span<const StationData* const> stations, std::span<const Edge> edges,
                                   std::span<const std::uint32_t> keep) {
    chain_.clear();
    ties_.clear();
    // Which chain entry each station is.
    std::vector<std::ptrdiff_t> place(stations.size(), -1);
    for (std::size_t i = 0; i < stations.size(); ++i) {
      if (!stations[i]->error) {
        place[i] = static_cast<std::ptrdiff_t>(chain_.size());
        chain_.push_back(stations[i]);
      }
    }
    for (const Edge& e : edges) {
      if (place[e.a] >= 0 && place[e.b] >= 0) {
        ties_.push_back(Edge{static_cast<std::uint32_t>(place[e.a]), static_cast<std::uint32_t>(place[e.b]),
                             coupling_ * e.weight});
      }
    }
    std::vector<StationResult> out(keep.size());
    if (!chain_.empty()) Fit();
    for (std::size_t k = 0; k < keep.size(); ++k) {
      const std::size_t i = keep[k];
      StationResult& res = out[k];
      if (stations[i]->error) {
        res.error = stations[i]->error;
        continue;
      }
      if (failed_) {
        res.error = Error{"the forward model failed"};
        continue;
      }
      res = Result(static_cast<std::size_t>(place[i]));
    }
    return out;
  }

 private:
  std::size_t Np() const { return layout_.parameters(); }

  // Evaluates every station of the chain at x, with the Jacobians or
  // without; false when any fails.
  bool EvaluateAll(const Forward& forward, const VectorXd& x, bool jacobian,
                   std::vector<Evaluation>& evals) {
    evals.resize(chain_.size());
    std::vector<char> ok(chain_.size(), 0);
    const std::size_t np = Np();
    tbb::parallel_for(std::size_t{0}, chain_.size(), [&](std::size_t s) {
      ok[s] = Evaluate(forward, layout_, *chain_[s], x.data() + s * np, jacobian, evals[s],
                       workspaces_.local());
    });
    return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
  }

  double Objective(const VectorXd& x, const std::vector<Evaluation>& evals) const {
    const std::size_t np = Np();
    double phi = 0.0;
    for (std::size_t s = 0; s < chain_.size(); ++s) {
      phi += evals[s].chi2;
      if (layout_.kind == ModelKind::kSmooth) {
        phi += chain_[s]->alpha * Roughness(x.data() + s * np, layout_.layers);
      }
    }
    // beta * sum_e w_e sum_j ((p_{a,j} - p_{b,j}) / 0.1)^2
    for (const Edge& e : ties_) {
      phi += e.weight * (x.segment(static_cast<Eigen::Index>(e.a * np), static_cast<Eigen::Index>(np)) -
                         x.segment(static_cast<Eigen::Index>(e.b * np), static_cast<Eigen::Index>(np)))
                            .squaredNorm();
    }
    return phi;
  }

  // The station's own block of the Gauss-Newton Hessian: J^T J plus, for
  // smooth models, alpha R^T R over its conductivities.
  MatrixXd OwnBlock(std::size_t s, const Evaluation& e) const {
    MatrixXd d = e.j.transpose() * e.j;
    if (layout_.kind == ModelKind::kSmooth) {
      const double a = chain_[s]->alpha;
      for (std::size_t k = 0; k + 1 < layout_.layers; ++k) {
        const auto i = static_cast<Eigen::Index>(k);
        d(i, i) += a;
        d(i + 1, i + 1) += a;
        d(i, i + 1) -= a;
        d(i + 1, i) -= a;
      }
    }
    return d;
  }

  // Half the gradient of the objective: J^T r plus the roughness's and the
  // ties' own.
  VectorXd Gradient(const VectorXd& x, const std::vector<Evaluation>& evals) const {
    const std::size_t np = Np();
    const auto n = static_cast<Eigen::Index>(np);
    VectorXd g(x.size());
    for (std::size_t s = 0; s < chain_.size(); ++s) {
      const auto at = static_cast<Eigen::Index>(s * np);
      g.segment(at, n) = evals[s].j.transpose() * evals[s].r;
      if (layout_.kind == ModelKind::kSmooth) {
        const double a = chain_[s]->alpha;
        for (std::size_t k = 0; k + 1 < layout_.layers; ++k) {
          const auto i = at + static_cast<Eigen::Index>(k);
          const double diff = x(i + 1) - x(i);
          g(i) -= a * diff;
          g(i + 1) += a * diff;
        }
      }
    }
    for (const Edge& e : ties_) {
      const auto a = static_cast<Eigen::Index>(e.a * np), b = static_cast<Eigen::Index>(e.b * np);
      const VectorXd step = e.weight * (x.segment(a, n) - x.segment(b, n));
      g.segment(a, n) += step;
      g.segment(b, n) -= step;
    }
    return g;
  }

  // Each station's sum of the weights of its ties, times beta / 0.1^2.
  std::vector<double> TieSums() const {
    std::vector<double> sum(chain_.size(), 0.0);
    for (const Edge& e : ties_) {
      sum[e.a] += e.weight;
      sum[e.b] += e.weight;
    }
    return sum;
  }

  // The Gauss-Newton Hessian's lower triangle, its diagonal damped.
  template <class Damping>
  Eigen::SparseMatrix<double> Hessian(const std::vector<Evaluation>& evals, const Damping& damping) const {
    const std::size_t np = Np();
    const std::vector<double> ties = TieSums();
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(chain_.size() * np * (np + 1) / 2 + ties_.size() * np);
    for (std::size_t s = 0; s < chain_.size(); ++s) {
      MatrixXd d = OwnBlock(s, evals[s]);
      d.diagonal().array() += ties[s];
      for (Eigen::Index k = 0; k < d.rows(); ++k) d(k, k) = damping.Damp(d(k, k));
      const auto at = static_cast<int>(s * np);
      for (std::size_t a = 0; a < np; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
          t.emplace_back(at + static_cast<int>(a), at + static_cast<int>(b),
                         d(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)));
        }
      }
    }
    for (const Edge& e : ties_) {
      for (std::size_t j = 0; j < np; ++j) {
        t.emplace_back(static_cast<int>(e.b * np + j), static_cast<int>(e.a * np + j), -e.weight);
      }
    }
    const auto size = static_cast<Eigen::Index>(chain_.size() * np);
    Eigen::SparseMatrix<double> h(size, size);
    h.setFromTriplets(t.begin(), t.end());
    return h;
  }

  void Clamp(VectorXd& x) const {
    const std::size_t np = Np();
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      const std::size_t j = static_cast<std::size_t>(i) % np;
      x(i) = std::clamp(x(i), layout_.lo(j), layout_.hi(j));
    }
  }

  // Levenberg-Marquardt on the whole window, from the stations' own models:
  // the descent by the search's forward model, then the finish by the one
  // asked for.
  void Fit() {
    const std::size_t np = Np();
    failed_ = false;
    x_.resize(static_cast<Eigen::Index>(chain_.size() * np));
    for (std::size_t s = 0; s < chain_.size(); ++s) {
      for (std::size_t j = 0; j < np; ++j) x_(static_cast<Eigen::Index>(s * np + j)) = chain_[s]->start[j];
    }
    Clamp(x_);
    if (&search_ != &forward_ && !Descend(search_, options_.max_iterations)) return;
    if (!Descend(forward_, &search_ != &forward_ ? kFinishIterations : options_.max_iterations)) return;
    Covariances();
  }

  // The window as a problem of the least-squares solver, over one forward
  // model: the roughness and the ties join the normal equations, which are
  // sparse; the Jacobians of an accepted step are evaluated at once.
  class Window {
   public:
    struct State {
      VectorXd x;
      std::vector<Evaluation> evals;
      double phi = 0.0;
    };
    struct Assemble {
      const WindowSolver* solver;
      const std::vector<Evaluation>* evals;
      template <class Damping>
      Eigen::SparseMatrix<double> operator()(const Damping& damping) const {
        return solver->Hessian(*evals, damping);
      }
    };
    using System = SparseNormal<Assemble>;

    Window(WindowSolver& solver, const Forward& forward) : solver_(solver), forward_(forward) {}

    const VectorXd& X(const State& s) const { return s.x; }
    double Cost(const State& s) const { return s.phi; }
    double Lower(Eigen::Index i) const { return solver_.layout_.lo(static_cast<std::size_t>(i) % solver_.Np()); }
    double Upper(Eigen::Index i) const { return solver_.layout_.hi(static_cast<std::size_t>(i) % solver_.Np()); }
    void Clamp(VectorXd& x) const { solver_.Clamp(x); }

    Linearisation Linearise(State& s, System& system) const {
      system.g = solver_.Gradient(s.x, s.evals);
      return Linearisation::kExact;
    }
    // The misfit alone decides; the Jacobians only for a step taken.
    bool Evaluate(const VectorXd& x, State& t) {
      t.x = x;
      if (!solver_.EvaluateAll(forward_, t.x, false, t.evals)) return false;
      t.phi = solver_.Objective(t.x, t.evals);
      return true;
    }
    Verdict Confirm(State& t) {
      if (!solver_.EvaluateAll(forward_, t.x, true, t.evals)) return Verdict::kRefused;
      t.phi = solver_.Objective(t.x, t.evals);
      return Verdict::kTaken;
    }
    void Advance(State& s, State& t) const {
      s.x.swap(t.x);
      std::swap(s.evals, t.evals);
      s.phi = t.phi;
    }
    void Refresh(State&) const {}
    bool Stop(const State&) const { return false; }

   private:
    WindowSolver& solver_;
    const Forward& forward_;
  };

  // Levenberg-Marquardt steps from x_ with one forward model; evals_ then
  // holds its residuals and Jacobians at x_. False (and failed_) when the
  // model fails at x_.
  bool Descend(const Forward& forward, int iterations) {
    Window window(*this, forward);
    Window::State state, trial;
    state.x = std::move(x_);
    state.evals = std::move(evals_);
    const bool ok = EvaluateAll(forward, state.x, true, state.evals);
    if (ok) {
      state.phi = Objective(state.x, state.evals);
      // The pattern is the same at every step: analysed once.
      Window::System system(Window::Assemble{this, &state.evals});
      system.Prepare(NoDamping{});
      MarquardtDamping damping{kLambdaStart, kLambdaLeast, kLambdaUp, kLambdaDown, kLambdaMax};
      DescentRules rules;
      rules.max_iterations = iterations;
      rules.relative = kSettled;
      rules.settle_on_new = true;
      rules.hold_at_bounds = false;
      invert::Descend(window, state, trial, system, damping, rules);
    }
    x_ = std::move(state.x);
    evals_ = std::move(state.evals);
    failed_ = !ok;
    return ok;
  }

  // The inverse of the undamped Hessian on its factor's pattern, which
  // holds every station's diagonal block; none when it is singular.
  void Covariances() {
    inverse_.reset();
    const std::size_t np = Np();
    Eigen::SparseMatrix<double> h = Hessian(evals_, NoDamping{});
    // Blocky models take the bounds as a weak prior, as a single station's
    // do (PosteriorCovariance): the precision of a uniform distribution over
    // each parameter's log range, 12 / width^2.
    if (layout_.kind == ModelKind::kBlocky) {
      const Bounds& b = options_.bounds;
      const double cond = std::log(b.cond_max / b.cond_min), thick = std::log(b.thick_max / b.thick_min);
      for (Eigen::Index i = 0; i < h.rows(); ++i) {
        const double width = static_cast<std::size_t>(i) % np < layout_.layers ? cond : thick;
        h.coeffRef(i, i) += 12.0 / (width * width);
      }
    }
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower> ldlt(h);
    if (ldlt.info() == Eigen::Success) inverse_.emplace(ldlt);
  }

  // Station s's block of the covariance; infinite without an inverse.
  MatrixXd Covariance(std::size_t s) const {
    const auto np = static_cast<Eigen::Index>(Np());
    MatrixXd cov(np, np);
    const auto at = static_cast<Eigen::Index>(s) * np;
    for (Eigen::Index a = 0; a < np; ++a) {
      for (Eigen::Index b = 0; b < np; ++b) {
        cov(a, b) = inverse_ ? (*inverse_)(at + a, at + b) : std::numeric_limits<double>::infinity();
      }
    }
    return cov;
  }

  StationResult Result(std::size_t s) {
    const std::size_t np = Np(), layers = layout_.layers;
    const StationData& st = *chain_[s];
    const double* p = x_.data() + s * np;
    const MatrixXd cov = Covariance(s);
    StationResult res;
    res.model.conductivity.resize(layers);
    res.cond_sigma.resize(layers);
    // A parameter the readings and its neighbours leave free has a variance
    // without bound: its range is cut to the bounds, as for one station.
    const Bounds& bounds = layout_.kind == ModelKind::kSmooth ? options_.smooth.bounds : options_.bounds;
    const auto cut = [](double g, double sd, double lo, double hi) {
      if (!(sd < std::numeric_limits<double>::infinity())) return Range{lo, hi};
      return Range{std::clamp(std::exp(g - sd), lo, hi), std::clamp(std::exp(g + sd), lo, hi)};
    };
    for (std::size_t k = 0; k < layers; ++k) {
      const auto kk = static_cast<Eigen::Index>(k);
      const double sd = std::sqrt(std::max(cov(kk, kk), 0.0));
      res.model.conductivity[k] = std::exp(p[k]);
      res.cond_sigma[k] = cut(p[k], sd, bounds.cond_min, bounds.cond_max);
    }
    if (layout_.kind == ModelKind::kSmooth) {
      res.model.thickness = layout_.thickness;
      double depth = 0.0;
      for (double t : layout_.thickness) {
        depth += t;
        res.depth_sigma.push_back({depth, depth});
      }
    } else {
      // depth_k = sum_{i<=k} t_i; var = sum_{i,j<=k} t_i t_j Cov(ln t_i, ln t_j),
      // and the range depth * exp(-+ sd / depth).
      double depth = 0.0;
      for (std::size_t k = 0; k + 1 < layers; ++k) {
        const double t = std::exp(p[layers + k]);
        res.model.thickness.push_back(t);
        depth += t;
        double var = 0.0;
        for (std::size_t a = 0; a <= k; ++a) {
          for (std::size_t b = 0; b <= k; ++b) {
            var += std::exp(p[layers + a]) * std::exp(p[layers + b]) *
                   cov(static_cast<Eigen::Index>(layers + a), static_cast<Eigen::Index>(layers + b));
          }
        }
        const double sd = std::sqrt(std::max(var, 0.0)) / depth;
        const double n = static_cast<double>(k + 1);
        res.depth_sigma.push_back(
            cut(std::log(depth), sd, n * bounds.thick_min, n * bounds.thick_max));
      }
      if (st.start.size() > np) {
        const double* equiv = st.start.data() + np;
        for (std::size_t k = 0; k < layers; ++k) res.cond_equiv.push_back({equiv[2 * k], equiv[2 * k + 1]});
        for (std::size_t k = 0; k + 1 < layers; ++k) {
          res.depth_equiv.push_back({equiv[2 * (layers + k)], equiv[2 * (layers + k) + 1]});
        }
      }
    }
    std::vector<double> predicted(st.readings.size());
    for (std::size_t i = 0; i < st.readings.size(); ++i) {
      predicted[i] = st.readings[i].observed +
                     evals_[s].r(static_cast<Eigen::Index>(i)) * st.readings[i].sigma;
    }
    const Misfit misfit = ComputeMisfit(st.readings, predicted);
    res.chi2 = misfit.chi2;
    res.rms_pct = misfit.rms_pct;
    res.doi = InvestigationDepth(search_, st.readings, res.model, workspaces_.local());
    return res;
  }

  const Forward& forward_;
  const Forward& search_;
  const LateralOptions& options_;
  const Layout& layout_;
  tbb::enumerable_thread_specific<Workspace>& workspaces_;
  const double coupling_;  // beta / 0.1^2
  std::vector<const StationData*> chain_;
  std::vector<Edge> ties_;  // by chain entry, weight times beta / 0.1^2
  VectorXd x_;
  std::vector<Evaluation> evals_;
  std::optional<SelectedInverse> inverse_;
  bool failed_ = false;
};

// Turns a pushed station into what the windows need: the readings, and the
// start (blocky: checked; smooth: its own single-station inversion).
StationData Prepare(const Expected<SmoothInversion>* smooth, const LateralOptions& options,
                    const Layout& layout, Expected<std::vector<FittedReading>> readings,
                    StationResult start, Workspace& ws) {
  StationData s;
  if (!readings) {
    s.error = readings.error();
    return s;
  }
  s.readings = std::move(*readings);
  if (s.readings.empty()) {
    s.error = Error{"no finite reading to fit"};
    return s;
  }
  if (options.kind == ModelKind::kSmooth) {
    if (!*smooth) {
      s.error = smooth->error();
      return s;
    }
    SmoothFit fit = (*smooth)->Fit(s.readings, ws);
    s.error = fit.result.error;
    if (!s.error) {
      for (double c : fit.result.model.conductivity) s.start.push_back(std::log(c));
    }
    s.alpha = fit.alpha;
    return s;
  }
  if (start.error) {
    s.error = start.error;
    return s;
  }
  const LayeredModel& m = start.model;
  bool ok = m.conductivity.size() == layout.layers && m.thickness.size() + 1 == layout.layers;
  for (double v : m.conductivity) ok = ok && v > 0.0 && std::isfinite(v);
  for (double v : m.thickness) ok = ok && v > 0.0 && std::isfinite(v);
  if (!ok) {
    s.error = Error{"the starting model is not a valid " + std::to_string(layout.layers) +
                    "-layer model"};
    return s;
  }
  const bool equivalence =
      start.cond_equiv.size() == layout.layers && start.depth_equiv.size() + 1 == layout.layers;
  s.start.reserve(equivalence ? 3 * layout.parameters() : layout.parameters());
  for (double v : m.conductivity) s.start.push_back(std::log(v));
  for (double v : m.thickness) s.start.push_back(std::log(v));
  if (equivalence) {
    for (const Range& r : start.cond_equiv) s.start.insert(s.start.end(), {r.lo, r.hi});
    for (const Range& r : start.depth_equiv) s.start.insert(s.start.end(), {r.lo, r.hi});
  }
  return s;
}

unsigned Concurrency(unsigned threads) {
  return threads == 0 ? static_cast<unsigned>(tbb::info::default_concurrency()) : threads;
}

}  // namespace

std::optional<Error> ValidateLateralOptions(const LateralOptions& options) {
  if (!(options.beta >= 0.0 && options.beta <= kMaxLateralBeta)) {
    return Error{"the lateral weight is not within 0 to 1e6"};
  }
  if (options.kind == ModelKind::kSmooth) {
    if (auto e = ValidateSmoothOptions(options.smooth)) return e;
  } else {
    if (options.layers < 1 || options.layers > kMaxLayers) {
      return Error{"the layer count is out of range"};
    }
    if (auto e = ValidateBounds(options.bounds)) return e;
  }
  if (options.window <= 2 * options.overlap) {
    return Error{"the window must be longer than twice the overlap"};
  }
  if (options.max_iterations < 1) return Error{"the iteration limit is not positive"};
  return std::nullopt;
}

struct LateralFit::Impl {
  Impl(const Forward& f, LateralOptions o)
      : forward(f), options(std::move(o)), layout(MakeLayout(options, f.coils())),
        smooth(options.kind == ModelKind::kSmooth ? SmoothInversion::Create(f, options.smooth)
                                                  : Expected<SmoothInversion>(Error{"not smooth"})) {
    if (f.transform() == Transform::kAccurate) {
      if (auto s = Forward::Create(f.coils(), Transform::kSearch)) search.emplace(std::move(*s));
    }
  }

  // The descents run on the accurate transform's search stand-in.
  const Forward& Search() const { return search ? *search : forward; }

  const Forward& forward;
  LateralOptions options;
  Layout layout;
  Expected<SmoothInversion> smooth;  // smooth models: the stations' own fits
  std::optional<Forward> search;
  mutable tbb::enumerable_thread_specific<Workspace> workspaces;
};

LateralFit::LateralFit(const Forward& forward, LateralOptions options)
    : impl_(std::make_unique<Impl>(forward, std::move(options))) {}

LateralFit::~LateralFit() = default;

const LateralOptions& LateralFit::options() const { return impl_->options; }

CoupledStation LateralFit::Prepare(Expected<std::vector<FittedReading>> readings, StationResult start) const {
  return invert::Prepare(&impl_->smooth, impl_->options, impl_->layout, std::move(readings), std::move(start),
                         impl_->workspaces.local());
}

std::vector<StationResult> LateralFit::Solve(std::span<const CoupledStation* const> stations,
                                             std::span<const Edge> edges,
                                             std::span<const std::uint32_t> keep) const {
  WindowSolver solver(impl_->forward, impl_->Search(), impl_->options, impl_->layout, impl_->workspaces);
  return solver.Solve(stations, edges, keep);
}

struct LateralProfile::Impl {
  Impl(const Forward& f, LateralOptions o)
      : fit(f, std::move(o)), options(fit.options()),
        arena(static_cast<int>(Concurrency(options.threads))) {}

  // Solves the windows whose stations are all there (or all, once final),
  // once there are enough of them to keep every thread busy.
  void SolveReady(bool final) {
    const std::size_t core = options.window - 2 * options.overlap;
    const std::size_t batch = Concurrency(options.threads);
    std::vector<std::size_t> begins;
    for (std::size_t c = next_core; c < pushed && begins.size() < batch; c += core) {
      if (!final && c + core + options.overlap > pushed) break;
      begins.push_back(c);
    }
    if (begins.empty() || (!final && begins.size() < batch)) return;

    arena.execute([&] {
      // The smooth single-station fits first: every station once.
      tbb::parallel_for(std::size_t{0}, raw.size(), [&](std::size_t i) {
        if (raw[i]) {
          data[i] = fit.Prepare(std::move(raw[i]->first), std::move(raw[i]->second));
          raw[i].reset();
        }
      });
      std::vector<std::vector<StationResult>> results(begins.size());
      tbb::parallel_for(std::size_t{0}, begins.size(), [&](std::size_t w) {
        const std::size_t b = begins[w];
        const std::size_t e = std::min(b + core, pushed);
        const std::size_t lo = std::max(b >= options.overlap ? b - options.overlap : 0, profile_start);
        const std::size_t hi = std::min(e + options.overlap, pushed);
        std::vector<const StationData*> window;
        for (std::size_t i = lo; i < hi; ++i) window.push_back(&data[i - first]);
        // Each station with readings tied to the next one with readings.
        std::vector<Edge> chain;
        std::ptrdiff_t previous = -1;
        for (std::size_t i = 0; i < window.size(); ++i) {
          if (window[i]->error) continue;
          if (previous >= 0) chain.push_back(Edge{static_cast<std::uint32_t>(previous), static_cast<std::uint32_t>(i), 1.0});
          previous = static_cast<std::ptrdiff_t>(i);
        }
        std::vector<std::uint32_t> keep;
        for (std::size_t i = b; i < e; ++i) keep.push_back(static_cast<std::uint32_t>(i - lo));
        results[w] = fit.Solve(window, chain, keep);
      });
      for (auto& r : results) {
        for (auto& s : r) ready.push_back(std::move(s));
      }
    });
    next_core = std::min(begins.back() + core, pushed);
    // Keep only what the next window's left margin needs.
    const std::size_t keep_from = std::max(next_core >= options.overlap ? next_core - options.overlap : 0, profile_start);
    while (first < keep_from) {
      data.pop_front();
      raw.pop_front();
      ++first;
    }
  }

  LateralFit fit;
  const LateralOptions& options;
  tbb::task_arena arena;
  // Stations from profile index `first` on: as pushed until prepared.
  std::deque<std::optional<std::pair<Expected<std::vector<FittedReading>>, StationResult>>> raw;
  std::deque<StationData> data;
  std::size_t first = 0;
  std::size_t pushed = 0;
  std::size_t next_core = 0;
  std::size_t profile_start = 0;  // the first station of the current profile
  std::vector<StationResult> ready;
};

LateralProfile::LateralProfile(const Forward& forward, LateralOptions options)
    : impl_(std::make_unique<Impl>(forward, std::move(options))) {}

LateralProfile::~LateralProfile() = default;

void LateralProfile::Push(Expected<std::vector<FittedReading>> readings, StationResult start) {
  impl_->raw.emplace_back(std::in_place, std::move(readings), std::move(start));
  impl_->data.emplace_back();
  ++impl_->pushed;
  impl_->SolveReady(false);
}

void LateralProfile::Finish() {
  while (impl_->next_core < impl_->pushed) impl_->SolveReady(true);
}

void LateralProfile::Break() {
  Finish();
  Impl& p = *impl_;
  p.profile_start = p.pushed;
  while (p.first < p.pushed) {
    p.data.pop_front();
    p.raw.pop_front();
    ++p.first;
  }
}

std::vector<StationResult> LateralProfile::Pop() { return std::exchange(impl_->ready, {}); }

std::vector<StationResult> InvertLateral(const Forward& forward,
                                         std::span<const Expected<std::vector<FittedReading>>> readings,
                                         std::span<const StationResult> starts,
                                         const LateralOptions& options) {
  LateralOptions one = options;
  one.overlap = 0;
  one.window = std::max<std::size_t>(readings.size(), 1);
  LateralProfile profile(forward, one);
  for (std::size_t i = 0; i < readings.size(); ++i) {
    profile.Push(readings[i], i < starts.size() ? starts[i] : StationResult{});
  }
  profile.Finish();
  return profile.Pop();
}

void SolveTiles(const LateralFit& fit, std::span<const Tile> tiles, std::span<CoupledStation> stations,
                unsigned threads, const std::function<void(std::size_t, StationResult&&)>& emit) {
  // How many tiles not yet solved each station is in.
  std::vector<std::uint16_t> uses(stations.size(), 0);
  for (const Tile& t : tiles) {
    for (std::uint32_t i : t.stations) {
      if (uses[i] == std::numeric_limits<std::uint16_t>::max()) throw std::logic_error("a station in too many tiles");
      ++uses[i];
    }
  }
  std::mutex lock;
  std::map<std::size_t, StationResult> ready;  // made, not yet emitted
  std::size_t next_emit = 0;
  std::atomic<std::size_t> next_tile{0};
  const unsigned workers = Concurrency(threads);
  tbb::task_arena arena(static_cast<int>(workers));
  arena.execute([&] {
    // Tiles are taken in the plan's order, so results are emitted and
    // stations cleared as the solve moves across the field.
    tbb::parallel_for(0u, workers, [&](unsigned) {
      for (std::size_t k; !tbb::is_current_task_group_canceling() && (k = next_tile.fetch_add(1)) < tiles.size();) {
        const Tile& t = tiles[k];
        std::vector<const CoupledStation*> members;
        members.reserve(t.stations.size());
        for (std::uint32_t i : t.stations) members.push_back(&stations[i]);
        std::vector<StationResult> results = fit.Solve(members, t.edges, t.core);
        const std::lock_guard<std::mutex> hold(lock);
        for (std::size_t c = 0; c < t.core.size(); ++c) ready.emplace(t.stations[t.core[c]], std::move(results[c]));
        for (std::uint32_t i : t.stations) {
          if (--uses[i] == 0) stations[i] = CoupledStation{};
        }
        for (auto at = ready.begin(); at != ready.end() && at->first == next_emit; at = ready.erase(at)) {
          emit(next_emit++, std::move(at->second));
        }
      }
    });
  });
}

Expected<std::vector<StationResult>> InvertField(const Forward& forward, std::span<const Place> places,
                                                 std::span<const std::int64_t> lines,
                                                 std::span<const Expected<std::vector<FittedReading>>> readings,
                                                 std::span<const StationResult> starts,
                                                 const LateralOptions& options, double max_edge_m,
                                                 const TileOptions& tile_options) {
  if (places.size() != readings.size()) return Error{"a position per station is wanted"};
  auto graph = SpatialNeighbours(places, lines, max_edge_m);
  if (!graph) return graph.error();
  const std::vector<Tile> tiles = PlanTiles(places, *graph, tile_options);
  LateralFit fit(forward, options);
  std::vector<CoupledStation> stations(readings.size());
  tbb::task_arena arena(static_cast<int>(Concurrency(options.threads)));
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, readings.size(), [&](std::size_t i) {
      stations[i] = fit.Prepare(readings[i], i < starts.size() ? starts[i] : StationResult{});
    });
  });
  std::vector<StationResult> out(readings.size());
  SolveTiles(fit, tiles, stations, options.threads, [&](std::size_t i, StationResult&& r) { out[i] = std::move(r); });
  return out;
}

}  // namespace qxem::invert
