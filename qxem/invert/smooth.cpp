#include "qxem/invert/smooth.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include <Eigen/Dense>

#include "qxem/invert/doi.h"
#include "qxem/invert/least_squares.h"

namespace qxem::invert {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Occam's search: alpha over this many decades either side of the scale
// where roughness and data weigh alike, and at most this share of the
// current misfit given up per iteration while far from the target, so the
// model grows its structure gradually instead of jumping to a rough one
// that the linearisation cannot vouch for.
constexpr double kAlphaDecadesUp = 4.0;
constexpr double kAlphaDecadesDown = 8.0;
constexpr double kMisfitStep = 0.1;
// The trials: where the linearised misfit, corrected by the last trial's
// ratio of the forward model's misfit to it, meets the goal, at least and
// at most these many decades on from the last, until the goal is
// bracketed; then interpolations that close the bracket. On the way to
// the target any trial fitting at least this share of the goal will do.
constexpr int kAlphaWalk = 3;
constexpr int kAlphaRefinements = 4;
constexpr int kAlphaBisections = 10;
constexpr double kAlphaStrideMin = 0.1;
constexpr double kAlphaStrideMax = 3.0;
constexpr double kOnTheWay = 0.5;
// Occam's damping: where it starts once progress stalls (a fall of chi2 by
// less than kProgress of itself), and where it gives up.
constexpr double kProgress = 0.01;
constexpr double kDampingStart = 1e-2;
constexpr double kDampingUp = 10.0;
constexpr double kDampingMax = 1e2;
// When the target cannot be reached: how far above the best misfit the
// smoothest model may lie.
constexpr double kRelaxed = 0.05;
// The discrepancy principle is met when chi2_total is within this share of
// its target; the model has settled when no log conductivity moves more.
constexpr double kTargetTolerance = 0.02;
constexpr double kModelTolerance = 0.005;
// The search may also stop at the target when alpha has settled within
// this many decades and no log conductivity moves more than this: the
// finish's tuning of alpha and its Gauss-Newton steps take it the rest of
// the way.
constexpr double kAlphaTolerance = 0.5;
constexpr double kSearchModelTolerance = 0.1;
// The finish: at most this many Gauss-Newton steps from one Jacobian, none
// shorter than kFinishStepMin in every log conductivity (not worth its
// evaluation), and a second round from a Jacobian evaluated again when they
// take some log conductivity further than kFinishReach.
constexpr int kFinishSteps = 2;
constexpr double kFinishStepMin = 1e-3;
constexpr int kFinishRounds = 2;
constexpr double kFinishReach = 0.05;
// In Occam's search, whose trials the forward model judges, a step shorter
// than this in every log conductivity updates the Jacobian by the secant
// instead of evaluating it. The Levenberg-Marquardt descent at a fixed
// alpha, which must end where the gradient vanishes, and the finish always
// evaluate it.
constexpr double kSecantStep = 0.5;
// The search that cannot stop early: the fixed alphas of its grid per
// decade, and the bisections between the largest that meets the rule and
// the next above it (a 64th of the grid's step).
constexpr double kGridPerDecade = 2.0;
constexpr int kGridBisections = 6;
// Its fits have settled when Phi falls by less than this share of itself:
// the misfit is then known to a small fraction of the rule's 5 %.
constexpr double kGridSettled = 1e-4;
// Its descents start damped: most start far from their minimum, where a
// full Gauss-Newton step would be tried and refused first.
constexpr double kGridLambdaMin = 1e-3;
// The half-spaces prepared as starts, per decade of conductivity.
constexpr double kStartsPerDecade = 10.0;
// With alpha fixed: the Marquardt damping's range and its factors on failure
// and success, and the share of Phi below whose fall the fit has settled.
constexpr double kLambdaMin = 1e-6;
constexpr double kLambdaMax = 1e8;
constexpr double kLambdaUp = 4.0;
constexpr double kLambdaDown = 3.0;
constexpr double kSearchSettled = 1e-8;

std::vector<double> Thicknesses(const std::vector<double>& depths) {
  std::vector<double> t(depths.size());
  ThicknessesFromDepths(depths, t);
  return t;
}

// The roughness operator R^T R of first differences over L layers.
MatrixXd RoughnessNormal(std::size_t layers) {
  const auto n = static_cast<Eigen::Index>(layers);
  MatrixXd r = MatrixXd::Zero(n, n);
  for (Eigen::Index k = 0; k + 1 < n; ++k) {
    r(k, k) += 1.0;
    r(k + 1, k + 1) += 1.0;
    r(k, k + 1) -= 1.0;
    r(k + 1, k) -= 1.0;
  }
  return r;
}

double Roughness(const VectorXd& m) {
  double s = 0.0;
  for (Eigen::Index k = 0; k + 1 < m.size(); ++k) s += (m(k + 1) - m(k)) * (m(k + 1) - m(k));
  return s;
}

// The weighted residuals and, unless jacobian is empty, their derivatives
// over the ln conductivities, row major, from the forward model's responses.
void Weigh(std::span<const FittedReading> readings, std::span<const Coil> coils,
           std::span<const Response> out, std::span<const std::complex<double>> d_cond,
           std::size_t layers, std::span<double> residuals, std::span<double> jacobian) {
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const FittedReading& f = readings[i];
    residuals[i] = (Predicted(out[f.coil], f.quantity) - f.observed) / f.sigma;
    if (jacobian.empty()) continue;
    double* row = jacobian.data() + i * layers;
    for (std::size_t k = 0; k < layers; ++k) {
      row[k] = PredictedDerivative(d_cond[f.coil * layers + k], coils[f.coil], f.quantity) / f.sigma;
    }
  }
}

// The state at one model: log conductivities, residuals, misfit, and the
// Jacobian once it is asked for (a trial's model has none).
struct State {
  VectorXd m;
  VectorXd r;
  RowMajor j;
  bool has_j = false;
  double chi2 = 0.0;
};

// A station's readings over the fixed layering, in log conductivity, by
// one forward model, counting its evaluations.
class SmoothProblem {
 public:
  SmoothProblem(const Forward& forward, std::span<const FittedReading> readings,
                std::span<const double> thickness, Workspace& ws, int& derivatives, int& plain)
      : forward_(forward), readings_(readings), thickness_(thickness), ws_(ws),
        derivatives_(derivatives), plain_(plain), sigma_(thickness.size() + 1) {}

  // The state at m, with the Jacobian or without; false when the engine
  // fails or the misfit is not finite.
  bool At(const VectorXd& m, bool jacobian, State& s) {
    for (std::size_t k = 0; k < sigma_.size(); ++k) sigma_[k] = std::exp(m(static_cast<Eigen::Index>(k)));
    const auto n = static_cast<Eigen::Index>(readings_.size());
    const auto l = static_cast<Eigen::Index>(sigma_.size());
    s.r.resize(n);
    if (jacobian) s.j.resize(n, l);
    ++(jacobian ? derivatives_ : plain_);
    if (WeightedResiduals(forward_, readings_, EarthView{sigma_, thickness_}, false,
                          std::span<double>(s.r.data(), static_cast<std::size_t>(n)),
                          jacobian ? std::span<double>(s.j.data(), static_cast<std::size_t>(n * l))
                                   : std::span<double>(),
                          ws_)) {
      return false;
    }
    if (&s.m != &m) s.m = m;
    s.has_j = jacobian;
    s.chi2 = s.r.squaredNorm();
    return std::isfinite(s.chi2);
  }

  // The Jacobian at the state's model, when it has none yet.
  bool Complete(State& s) { return s.has_j || At(s.m, true, s); }

 private:
  const Forward& forward_;
  std::span<const FittedReading> readings_;
  std::span<const double> thickness_;
  Workspace& ws_;
  int& derivatives_;
  int& plain_;
  std::vector<double> sigma_;
};

// Broyden's update of the Jacobian after the step from previous to state:
// J += ((p_new - p_old) - J dm) dm^T / (dm^T dm), p the weighted
// predictions, p_new - p_old = r_new - r_old.
void SecantUpdate(const State& previous, State& state) {
  const VectorXd dm = state.m - previous.m;
  state.j = previous.j;
  state.j += ((state.r - previous.r) - previous.j * dm) * (dm.transpose() / dm.squaredNorm());
  state.has_j = true;
}

VectorXd Clamp(VectorXd m, double lo, double hi) {
  for (Eigen::Index k = 0; k < m.size(); ++k) m(k) = std::clamp(m(k), lo, hi);
  return m;
}

// The Gauss-Newton step on Phi at one alpha, damped by lambda:
// (H + lambda diag H) dm = -g, H = J^T J + alpha R^T R, g = J^T r + alpha R^T R m.
// Undamped, m + dm is the minimum of the linearised Phi.
struct Step {
  const MatrixXd& jtj;
  const MatrixXd& rtr;
  const VectorXd& jtr;
  const VectorXd& rtr_m;
  double lambda;
  Eigen::LDLT<MatrixXd> ldlt;

  VectorXd operator()(double alpha) {
    MatrixXd h = jtj + alpha * rtr;
    h.diagonal() *= 1.0 + lambda;
    ldlt.compute(h);
    return ldlt.solve(-(jtr + alpha * rtr_m));
  }
};

// Phi at a fixed alpha as a problem of the least-squares solver: the
// roughness alpha R^T R joins the normal equations, the Jacobian of an
// accepted step is evaluated at the next iteration (or, with secant, after
// a short step updated by Broyden's formula instead).
class AtAlpha {
 public:
  using State = invert::State;
  using System = DenseNormal;

  AtAlpha(SmoothProblem& problem, double alpha, const MatrixXd& rtr, double lo, double hi, bool secant)
      : problem_(problem), alpha_(alpha), rtr_(rtr), lo_(lo), hi_(hi), secant_(secant) {}

  const VectorXd& X(const State& s) const { return s.m; }
  double Cost(const State& s) const { return s.chi2 + alpha_ * Roughness(s.m); }
  double Lower(Eigen::Index) const { return lo_; }
  double Upper(Eigen::Index) const { return hi_; }
  void Clamp(VectorXd& m) const { m = invert::Clamp(std::move(m), lo_, hi_); }

  Linearisation Linearise(State& state, System& system) {
    Linearisation lin = Linearisation::kApproximate;  // one handed in
    if (!state.has_j && secant_ && previous_.has_j &&
        (state.m - previous_.m).cwiseAbs().maxCoeff() < kSecantStep) {
      SecantUpdate(previous_, state);
    } else if (!state.has_j) {
      if (!problem_.Complete(state)) return Linearisation::kFailed;
      lin = Linearisation::kExact;
    }
    system.g = state.j.transpose() * state.r + alpha_ * (rtr_ * state.m);
    system.h = state.j.transpose() * state.j + alpha_ * rtr_;
    return lin;
  }
  bool Evaluate(const VectorXd& m, State& trial) { return problem_.At(m, false, trial); }
  Verdict Confirm(State&) const { return Verdict::kTaken; }
  void Advance(State& state, State& trial) {
    previous_ = std::move(state);
    std::swap(state, trial);
  }
  void Refresh(State& state) {
    state.has_j = false;
    previous_.has_j = false;
  }
  bool Stop(const State&) const { return false; }

 private:
  SmoothProblem& problem_;
  double alpha_;
  const MatrixXd& rtr_;
  double lo_, hi_;
  bool secant_;
  State previous_;  // the model stepped from
};

// Levenberg-Marquardt on Phi with a fixed alpha from state, by Marquardt's
// damping: the damping matters in the directions the readings hardly see,
// where the neglected second derivatives outweigh J^T J. A Jacobian not
// evaluated by the descent (the state's own, or a secant update) is
// evaluated where the descent seems to end, which then goes on. Returns the
// iterations taken, or -1 when the engine fails at a model that needs its
// Jacobian.
int DescendAtAlpha(SmoothProblem& problem, double alpha, const MatrixXd& rtr, double lo, double hi,
                   int max_iterations, double settled, State& state, State& trial, bool secant = false) {
  const double lambda_min = secant ? kGridLambdaMin : kLambdaMin;
  AtAlpha at(problem, alpha, rtr, lo, hi, secant);
  DenseNormal system;
  MarquardtDamping damping{lambda_min, lambda_min, kLambdaUp, kLambdaDown, kLambdaMax};
  DescentRules rules;
  rules.max_iterations = max_iterations;
  rules.relative = settled;
  rules.settle_on_new = false;
  const DescentEnd end = Descend(at, state, trial, system, damping, rules);
  return end.failed ? -1 : end.iterations;
}

}  // namespace

std::vector<double> DefaultSmoothDepths(std::span<const Coil> coils, std::size_t layers) {
  if (coils.empty() || layers < 2) return {};
  double s_min = coils[0].spacing, s_max = coils[0].spacing;
  for (const Coil& c : coils) {
    s_min = std::min(s_min, c.spacing);
    s_max = std::max(s_max, c.spacing);
  }
  const double top = 0.05 * s_min, bottom = 1.5 * s_max;
  const std::size_t n = layers - 1;
  std::vector<double> depths(n);
  if (n == 1) {
    depths[0] = bottom;
    return depths;
  }
  for (std::size_t k = 0; k < n; ++k) {
    // depth_k = top * (bottom / top)^(k / (n - 1))
    depths[k] = top * std::pow(bottom / top, static_cast<double>(k) / static_cast<double>(n - 1));
  }
  depths[n - 1] = bottom;
  return depths;
}

std::optional<Error> ValidateSmoothOptions(const SmoothOptions& options) {
  if (options.depths.size() + 1 > kMaxLayers) {
    return Error{"at most " + std::to_string(kMaxLayers - 1) + " depths are allowed"};
  }
  for (std::size_t k = 0; k < options.depths.size(); ++k) {
    const double d = options.depths[k];
    if (!(d >= kMinThickness && d <= kMaxThickness)) {
      return Error{"depth " + std::to_string(k + 1) + " is not within 1e-4 to 1e5 m"};
    }
    if (k > 0 && !(d > options.depths[k - 1])) {
      return Error{"depths are not increasing at depth " + std::to_string(k + 1)};
    }
  }
  if (options.alpha && !(*options.alpha >= 0.0 && *options.alpha <= kMaxAlpha)) {
    return Error{"alpha is not within 0 to 1e10"};
  }
  if (!(std::isfinite(options.target_chi2) && options.target_chi2 > 0.0)) {
    return Error{"the target chi-squared is not a positive number"};
  }
  Bounds b = options.bounds;
  b.thick_min = kMinThickness;
  b.thick_max = kMaxThickness;
  if (auto e = ValidateBounds(b)) return e;
  if (options.max_iterations < 1) return Error{"the iteration limit is not positive"};
  return std::nullopt;
}

SmoothInversion::SmoothInversion(const Forward& forward, const SmoothOptions& options)
    : forward_(&forward), options_(options) {}

Expected<SmoothInversion> SmoothInversion::Create(const Forward& forward,
                                                  const SmoothOptions& options) {
  if (auto e = ValidateSmoothOptions(options)) return *e;
  SmoothInversion inv(forward, options);
  if (inv.options_.depths.empty()) inv.options_.depths = DefaultSmoothDepths(forward.coils());
  if (inv.options_.depths.empty()) return Error{"no layering for these coils"};
  inv.thickness_ = Thicknesses(inv.options_.depths);
  if (forward.transform() == Transform::kAccurate) {
    auto search = Forward::Create(forward.coils(), Transform::kSearch);
    if (!search) return search.error();
    inv.search_ = std::make_shared<const Forward>(std::move(*search));
  }
  const double lo = std::log(options.bounds.cond_min), hi = std::log(options.bounds.cond_max);
  const auto starts = static_cast<std::size_t>(
      std::ceil((hi - lo) / std::numbers::ln10 * kStartsPerDecade)) + 1;
  const std::size_t layers = inv.thickness_.size() + 1, coils = forward.coils().size();
  inv.start_log_sigma_.resize(starts);
  inv.start_out_.resize(starts * coils);
  inv.start_d_cond_.resize(starts * coils * layers);
  std::vector<double> sigma(layers);
  std::vector<std::complex<double>> d_thick(coils * (layers - 1));
  Workspace ws;
  for (std::size_t g = 0; g < starts; ++g) {
    const double x = lo + (hi - lo) * static_cast<double>(g) / static_cast<double>(starts - 1);
    inv.start_log_sigma_[g] = x;
    std::fill(sigma.begin(), sigma.end(), std::exp(x));
    if (auto e = inv.Search().RunWithDerivatives(
            EarthView{sigma, inv.thickness_}, std::span(inv.start_out_).subspan(g * coils, coils),
            std::span(inv.start_d_cond_).subspan(g * coils * layers, coils * layers), d_thick, ws)) {
      return *e;
    }
  }
  return inv;
}

SmoothFit SmoothInversion::Fit(std::span<const FittedReading> readings, Workspace& ws,
                               Counts* counts) const {
  SmoothFit fit;
  if (readings.empty()) {
    fit.result.error = Error{"no finite reading to fit"};
    return fit;
  }
  const SmoothOptions& options = options_;
  const std::size_t layers = thickness_.size() + 1;
  const auto n_layers = static_cast<Eigen::Index>(layers);
  const auto n_readings = static_cast<Eigen::Index>(readings.size());
  const double lo = std::log(options.bounds.cond_min), hi = std::log(options.bounds.cond_max);
  Counts spent;
  SmoothProblem problem(Search(), readings, thickness_, ws, spent.search_derivatives,
                        spent.search_plain);
  const auto engine_failed = [&] {
    fit.result.error = Error{"the forward model failed"};
    if (counts) *counts = spent;
    return fit;
  };

  // The start: the prepared half-space that fits the readings best, which
  // already carries the right overall level; its Jacobian is at hand.
  const std::size_t coils = forward_->coils().size();
  State state;
  state.r.resize(n_readings);
  state.j.resize(n_readings, n_layers);
  state.chi2 = std::numeric_limits<double>::infinity();
  VectorXd r(n_readings);
  std::size_t best = 0;
  for (std::size_t g = 0; g < start_log_sigma_.size(); ++g) {
    Weigh(readings, forward_->coils(), std::span(start_out_).subspan(g * coils, coils), {}, layers,
          std::span<double>(r.data(), readings.size()), {});
    if (const double c = r.squaredNorm(); c < state.chi2) {
      state.chi2 = c;
      best = g;
    }
  }
  if (!std::isfinite(state.chi2)) return engine_failed();
  state.m = VectorXd::Constant(n_layers, start_log_sigma_[best]);
  Weigh(readings, forward_->coils(), std::span(start_out_).subspan(best * coils, coils),
        std::span(start_d_cond_).subspan(best * coils * layers, coils * layers), layers,
        std::span<double>(state.r.data(), readings.size()),
        std::span<double>(state.j.data(), readings.size() * layers));
  state.has_j = true;

  const MatrixXd rtr = RoughnessNormal(layers);
  double target = options.target_chi2 * static_cast<double>(readings.size());
  double alpha = options.alpha.value_or(0.0);
  double damping = 0.0;
  bool relaxed = false;
  State trial;
  // The model stepped from, for a secant update of its Jacobian.
  State previous;
  int it = 0;
  const State start = state;
  // Occam's search ended at the target: then its alpha is the rule's.
  bool occam_reached = false;
  if (options.alpha) {
    it = DescendAtAlpha(problem, alpha, rtr, lo, hi, options.max_iterations, kSearchSettled, state, trial);
    if (it < 0) return engine_failed();
  }
  for (; !options.alpha && it < options.max_iterations; ++it) {
    if (!state.has_j && previous.has_j &&
        (state.m - previous.m).cwiseAbs().maxCoeff() < kSecantStep) {
      SecantUpdate(previous, state);
    } else if (!problem.Complete(state)) {
      return engine_failed();
    }
    const MatrixXd jtj = state.j.transpose() * state.j;
    // Occam: the steps to the models of the linearised problem at each
    // alpha, tried against the forward model itself: take the largest
    // alpha whose misfit reaches this iteration's goal, or the alpha of the
    // smallest misfit when none does. Where the linearisation misleads
    // (progress stalls), Marquardt damping shortens the steps until it
    // does not.
    const VectorXd jtr = state.j.transpose() * state.r;
    const VectorXd rtr_m = rtr * state.m;
    Step step{jtj, rtr, jtr, rtr_m, damping, {}};
    const double scale = layers > 1 ? std::max(jtj.trace(), 1e-300) / rtr.trace() : 1.0;
    const double goal = std::max(target, kMisfitStep * state.chi2);
    const double top = std::log10(scale) + kAlphaDecadesUp;
    const double bottom = std::log10(scale) - kAlphaDecadesDown;
    struct Trial {
      double log_alpha;
      State s;
    };
    const auto alpha_of = [&](double log_alpha) {
      return layers > 1 ? std::pow(10.0, log_alpha) : 0.0;
    };
    const auto try_alpha = [&](double log_alpha) {
      Trial t{log_alpha, {}};
      if (!problem.At(Clamp(state.m + step(alpha_of(log_alpha)), lo, hi), false, t.s)) {
        t.s.chi2 = std::numeric_limits<double>::infinity();
      }
      return t;
    };
    const auto fits = [&](const Trial& t) { return t.s.chi2 <= goal * (1.0 + kTargetTolerance); };
    // Near enough the goal to stop looking for a larger alpha: at the
    // target up to its tolerance (the smoothest models that fit), or on the
    // way there, any model that gives up a good share of what the goal
    // allows.
    const auto near = [&](const Trial& t) {
      return fits(t) && t.s.chi2 >= goal * (goal > target ? kOnTheWay : 1.0);
    };

    // The misfit aimed at inside that band.
    const double aim = goal * (goal > target ? 0.5 * (1.0 + kOnTheWay) : 1.0 + 0.5 * kTargetTolerance);
    // The alpha at which the linearised misfit |r + J dm(alpha)|^2, which
    // grows with alpha, times a correction towards the forward model's
    // misfit, meets the aim.
    const auto linear_misfit = [&](double log_alpha) {
      return (state.r + state.j * step(alpha_of(log_alpha))).squaredNorm();
    };
    const auto meets = [&](double correction) {
      double upper = top, lower = bottom;
      if (correction * linear_misfit(top) <= aim) return top;
      if (correction * linear_misfit(bottom) > aim) return bottom;
      for (int k = 0; k < kAlphaBisections; ++k) {
        const double mid = 0.5 * (upper + lower);
        (correction * linear_misfit(mid) <= aim ? lower : upper) = mid;
      }
      return lower;
    };
    // The trials start where the linearised misfit meets the aim. Each next
    // one goes where it would meet it corrected by the last trial's ratio
    // of the forward model's misfit to it, towards larger alpha while the
    // misfit fits and smaller while it does not, until the goal is
    // bracketed by the largest alpha that fits and the smallest above it
    // that does not; then interpolation in log misfit over log alpha closes
    // the bracket. A first step that only makes a misfit above the goal
    // worse overshoots where the linearisation misleads: larger alphas'
    // shorter steps are tried until one makes progress.
    const double centre = layers > 1 ? meets(1.0) : top;
    std::optional<Trial> fitting, failing;
    Trial least = try_alpha(centre);
    if (fits(least)) {
      fitting = least;
    } else if (least.s.chi2 < state.chi2 || state.chi2 <= goal * (1.0 + kTargetTolerance)) {
      failing = least;
    }
    const bool overshoot = !fitting && !failing;
    Trial last = least;
    for (int k = 0; k < kAlphaWalk && layers > 1; ++k) {
      if ((fitting && failing) || (fitting && near(*fitting)) || (overshoot && fitting)) break;
      if (overshoot && least.s.chi2 < (1.0 - kProgress) * state.chi2) break;
      const bool up = fitting || overshoot;
      const double from = last.log_alpha;
      double la = from + (up ? 1.0 : -1.0);
      const double linear = linear_misfit(from);
      if (!overshoot && linear > 0.0 && std::isfinite(last.s.chi2)) {
        la = meets(last.s.chi2 / linear);
        la = up ? std::clamp(la, from + kAlphaStrideMin, from + kAlphaStrideMax)
                : std::clamp(la, from - kAlphaStrideMax, from - kAlphaStrideMin);
      }
      la = std::clamp(la, bottom, top);
      if (la == from) break;
      Trial t = try_alpha(la);
      const bool stalled = !up && t.s.chi2 >= (1.0 - kProgress) * failing->s.chi2;
      if (t.s.chi2 < least.s.chi2) least = t;
      last = t;
      if (fits(t)) {
        fitting = std::move(t);
      } else if (!overshoot) {
        failing = std::move(t);
      }
      if (stalled) break;
    }
    for (int k = 0; k < kAlphaRefinements && fitting && failing && !near(*fitting); ++k) {
      const double c_fit = std::log(std::max(fitting->s.chi2, 1e-300));
      const double c_fail = std::log(failing->s.chi2);
      double u = std::isfinite(c_fail) && c_fail > c_fit
                     ? (std::log(aim) - c_fit) / (c_fail - c_fit)
                     : 0.5;
      // Where the misfit bends too sharply for the interpolation, bisect.
      if (!(u >= 0.1 && u <= 0.9)) u = 0.5;
      Trial t = try_alpha(fitting->log_alpha + u * (failing->log_alpha - fitting->log_alpha));
      (fits(t) ? fitting : failing) = std::move(t);
    }
    Trial chosen = fitting ? std::move(*fitting) : std::move(least);
    const bool reached = fits(chosen);
    const bool progress = chosen.s.chi2 < (1.0 - kProgress) * state.chi2;
    if (reached || progress) {
      damping = damping > kDampingStart ? damping / kDampingUp : 0.0;
    } else {
      damping = damping > 0.0 ? damping * kDampingUp : kDampingStart;
    }
    // Neither the goal reached nor any progress, with the best trial the
    // least regularised and no worse than the model: the misfit is at its
    // least, damping cannot help.
    const bool least_misfit = !reached && !progress && chosen.log_alpha <= bottom &&
                              chosen.s.chi2 <= (1.0 + kProgress) * state.chi2;
    const bool better = std::isfinite(chosen.s.chi2) && (chosen.s.chi2 < state.chi2 || reached);
    if (!better && !least_misfit && damping <= kDampingMax) continue;
    double moved = 0.0;
    double alpha_moved = 0.0;
    if (better) {
      const double new_alpha = alpha_of(chosen.log_alpha);
      alpha_moved = alpha > 0.0 && new_alpha > 0.0 ? std::abs(std::log10(new_alpha / alpha))
                                                   : std::numeric_limits<double>::infinity();
      alpha = new_alpha;
      moved = (chosen.s.m - state.m).cwiseAbs().maxCoeff();
      std::swap(previous, state);
      std::swap(state, chosen.s);
    }
    const bool at_target = std::abs(state.chi2 - target) <= kTargetTolerance * target ||
                           (state.chi2 < target && chosen.log_alpha >= top);
    occam_reached = at_target && !relaxed;
    // Settled enough for the finish's Gauss-Newton steps at this alpha; or,
    // fitting, at a model and alpha the trials keep coming back to.
    const bool settled = moved < kSearchModelTolerance && alpha_moved < kAlphaTolerance;
    if ((at_target && (moved < kModelTolerance || settled)) ||
        (reached && settled && moved < kModelTolerance)) {
      ++it;
      break;
    }
    if (!better || (!at_target && !progress && (least_misfit || damping > kDampingMax))) {
      // The readings cannot be fitted to their expected misfit: settle for
      // the smoothest model within a small share of the best misfit found.
      if (relaxed || state.chi2 <= target) break;
      relaxed = true;
      target = state.chi2 * (1.0 + kRelaxed);
      damping = 0.0;
    }
  }
  fit.iterations = it;
  // Where Occam's search did not end at the target (it gave up on reaching
  // it, or stopped on a plateau of the misfit), the rule is met by a search
  // that cannot stop early. The best misfit: fits at alpha = 0 from the
  // search's model and from the start. Then fixed-alpha fits down a grid
  // from the smoothest end, each the better (in Phi) of one from the start,
  // as a fixed alpha's own fit is, and one from the grid's previous model,
  // which follows a branch of minima down; the first that meets the rule's
  // misfit is refined by bisection towards the one above it.
  bool tuned = false;
  if (!options.alpha && layers > 1 && !occam_reached) {
    // A grid point: the fit at its alpha (the lower in Phi) and the other
    // local minimum found there, if any.
    struct Point {
      double alpha = 0.0;
      State s;
      std::optional<State> other;
    };
    const auto phi = [&](const Point& p) { return p.s.chi2 + p.alpha * Roughness(p.s.m); };
    // The better of the fits at alpha from the start and from a model.
    const auto fit_at = [&](double a, const State* from, Point& out) {
      Point cold{a, start, std::nullopt};
      if (DescendAtAlpha(problem, a, rtr, lo, hi, options.max_iterations, kGridSettled, cold.s, trial, true) < 0) return false;
      out = std::move(cold);
      if (from) {
        Point warm{a, *from, std::nullopt};
        if (DescendAtAlpha(problem, a, rtr, lo, hi, options.max_iterations, kGridSettled, warm.s, trial, true) < 0) return false;
        if (phi(warm) < phi(out)) std::swap(warm, out);
        out.other = std::move(warm.s);
      }
      return true;
    };
    // An alpha meets the rule's misfit when either local minimum found there
    // does: the smoothest model that fits is what the rule asks for, and
    // several minima of Phi are the mark of readings that allow more than
    // one earth.
    const auto meeting = [](Point& p, double level) {
      if (p.other && p.other->chi2 <= level && !(p.s.chi2 <= level)) std::swap(p.s, *p.other);
      return p.s.chi2 <= level;
    };
    // The whole grid first: the best misfit may lie at any alpha (a fit at
    // alpha = 0 of many more layers than readings can stop well short of
    // it).
    const double scale = std::max((start.j.transpose() * start.j).trace(), 1e-300) / rtr.trace();
    const double top = std::log10(scale) + kAlphaDecadesUp;
    const double bottom = std::log10(scale) - kAlphaDecadesDown;
    std::vector<Point> grid;
    for (double la = top; la >= bottom - 1e-9; la -= 1.0 / kGridPerDecade) {
      Point p;
      if (!fit_at(std::pow(10.0, la), grid.empty() ? nullptr : &grid.back().s, p)) return engine_failed();
      grid.push_back(std::move(p));
    }
    Point zero;
    if (!fit_at(0.0, &grid.back().s, zero)) return engine_failed();
    grid.push_back(std::move(zero));
    double least = state.chi2;
    for (const Point& p : grid) least = std::min({least, p.s.chi2, p.other ? p.other->chi2 : least});
    const double goal = options.target_chi2 * static_cast<double>(readings.size());
    const double level = least <= goal ? goal : least * (1.0 + kRelaxed);
    target = level;
    std::size_t k = 0;
    while (k < grid.size() && !meeting(grid[k], level)) ++k;
    // Only the search's own model can be the best and alone meet the level.
    Point chosen = k < grid.size() ? grid[k] : Point{alpha, state, std::nullopt};
    // The minimum that meets may go on meeting above, where the grid's own
    // fits fell into another: it is followed up the grid from below.
    while (k > 0 && k < grid.size() && chosen.alpha > 0.0) {
      Point q{grid[k - 1].alpha, chosen.s, std::nullopt};
      if (DescendAtAlpha(problem, q.alpha, rtr, lo, hi, options.max_iterations, kGridSettled, q.s, trial, true) < 0) {
        return engine_failed();
      }
      if (!(q.s.chi2 <= level)) break;
      chosen = std::move(q);
      --k;
    }
    if (k > 0 && k < grid.size() && chosen.alpha > 0.0) {
      double upper = std::log10(grid[k - 1].alpha), lower = std::log10(chosen.alpha);
      for (int b = 0; b < kGridBisections; ++b) {
        const double mid = 0.5 * (lower + upper);
        Point q;
        if (!fit_at(std::pow(10.0, mid), &chosen.s, q)) return engine_failed();
        if (meeting(q, level)) {
          lower = mid;
          chosen = std::move(q);
        } else {
          upper = mid;
        }
      }
    }
    alpha = chosen.alpha;
    state = std::move(chosen.s);
    tuned = true;
  }
  if (!options.alpha) fit.aimed_chi2 = target / static_cast<double>(readings.size());

  // The finish with the forward model asked for: Gauss-Newton steps on Phi,
  // (J^T J + alpha R^T R) dm = -(J^T r + alpha R^T R m), each kept only when
  // Phi falls. The search's model is within a small fraction of an error
  // bar of the answer, so a step or two with the Jacobian there do. A
  // chosen alpha that met the target is first tuned, within a decade, to
  // where this linearisation's misfit |r + J dm(alpha)|^2 meets it.
  SmoothProblem finish(*forward_, readings, thickness_, ws, spent.finish_derivatives,
                       spent.finish_plain);
  State exact;
  if (!finish.At(state.m, true, exact)) return engine_failed();
  const MatrixXd jtj = exact.j.transpose() * exact.j;
  if (!options.alpha && !tuned && layers > 1 && alpha > 0.0 &&
      std::abs(state.chi2 - target) <= kTargetTolerance * target) {
    const VectorXd jtr = exact.j.transpose() * exact.r;
    const VectorXd rtr_m = rtr * exact.m;
    Step step{jtj, rtr, jtr, rtr_m, 0.0, {}};
    const auto linear_misfit = [&](double log_alpha) {
      return (exact.r + exact.j * step(std::pow(10.0, log_alpha))).squaredNorm();
    };
    double lower = std::log10(alpha) - 1.0, upper = std::log10(alpha) + 1.0;
    if (linear_misfit(upper) <= target) {
      lower = upper;
    } else if (linear_misfit(lower) <= target) {
      for (int k = 0; k < kAlphaBisections; ++k) {
        const double mid = 0.5 * (upper + lower);
        (linear_misfit(mid) <= target ? lower : upper) = mid;
      }
    }
    alpha = std::pow(10.0, lower);
  }
  fit.alpha = alpha;
  // Steps that take the model further than the Jacobian can vouch for
  // are followed by more from a Jacobian evaluated where they end.
  MatrixXd h = jtj + alpha * rtr;
  for (int round = 0; round < kFinishRounds; ++round) {
    if (round > 0) {
      if (!finish.Complete(exact)) return engine_failed();
      h = exact.j.transpose() * exact.j + alpha * rtr;
    }
    const Eigen::LDLT<MatrixXd> ldlt(h);
    const VectorXd from = exact.m;
    for (int step = 0; step < kFinishSteps; ++step) {
      const VectorXd g = exact.j.transpose() * exact.r + alpha * (rtr * exact.m);
      const VectorXd dm = ldlt.solve(-g);
      if (dm.cwiseAbs().maxCoeff() < kFinishStepMin) break;
      if (!finish.At(Clamp(exact.m + dm, lo, hi), false, trial)) break;
      if (!(trial.chi2 + alpha * Roughness(trial.m) < exact.chi2 + alpha * Roughness(exact.m))) break;
      trial.j = std::move(exact.j);
      std::swap(exact, trial);
    }
    if ((exact.m - from).cwiseAbs().maxCoeff() < kFinishReach) break;
    exact.has_j = false;
  }

  StationResult& res = fit.result;
  res.model.conductivity.resize(layers);
  for (std::size_t k = 0; k < layers; ++k) {
    res.model.conductivity[k] = std::exp(exact.m(static_cast<Eigen::Index>(k)));
  }
  res.model.thickness = thickness_;
  std::vector<double> predicted(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    predicted[i] = readings[i].observed + exact.r(static_cast<Eigen::Index>(i)) * readings[i].sigma;
  }
  const Misfit misfit = ComputeMisfit(readings, predicted);
  res.chi2 = misfit.chi2;
  res.rms_pct = misfit.rms_pct;

  // Linearised posterior covariance of the log conductivities; a range
  // exp(m -+ sd) in S/m, from the finish's Jacobian.
  const MatrixXd cov = Eigen::LDLT<MatrixXd>(h).solve(MatrixXd::Identity(n_layers, n_layers));
  res.cond_sigma.resize(layers);
  for (std::size_t k = 0; k < layers; ++k) {
    const auto kk = static_cast<Eigen::Index>(k);
    const double sd = std::sqrt(std::max(cov(kk, kk), 0.0));
    // A range without bound (a layer the readings and the roughness leave
    // free) is written as the bounds it reaches.
    if (!(sd < std::numeric_limits<double>::infinity())) {
      res.cond_sigma[k] = {options.bounds.cond_min, options.bounds.cond_max};
      continue;
    }
    res.cond_sigma[k] = {std::clamp(std::exp(exact.m(kk) - sd), options.bounds.cond_min, options.bounds.cond_max),
                         std::clamp(std::exp(exact.m(kk) + sd), options.bounds.cond_min, options.bounds.cond_max)};
  }
  const std::vector<double>& depths = options.depths;
  res.depth_sigma.resize(depths.size());
  for (std::size_t k = 0; k < depths.size(); ++k) res.depth_sigma[k] = {depths[k], depths[k]};
  res.doi = InvestigationDepth(Search(), readings, res.model, ws);
  if (counts) *counts = spent;
  return fit;
}

SmoothFit FitSmooth(const Forward& forward, std::span<const FittedReading> readings,
                    const SmoothOptions& options, Workspace& ws) {
  auto inv = SmoothInversion::Create(forward, options);
  if (!inv) {
    SmoothFit fit;
    fit.result.error = inv.error();
    return fit;
  }
  return inv->Fit(readings, ws);
}

StationResult InvertSmooth(const Forward& forward, std::span<const FittedReading> readings,
                           const SmoothOptions& options, Workspace& ws) {
  return FitSmooth(forward, readings, options, ws).result;
}

}  // namespace qxem::invert
