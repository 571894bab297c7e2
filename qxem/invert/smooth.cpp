#include "qxem/invert/smooth.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>

#include <Eigen/Dense>

#include "qxem/invert/doi.h"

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
// The trial alphas, in decades from the one where the linearised misfit
// meets the goal, largest first (the forward model's misfit is mostly the
// larger, so most trials lean smoother), and the bisections that then home
// in on the goal.
constexpr double kAlphaTrials[] = {2.0, 1.0, 0.5, 0.0, -0.5, -1.0};
constexpr int kAlphaBisections = 5;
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
// With alpha fixed: the Marquardt damping's range and its factors on failure
// and success, and the share of Phi below whose fall the fit has settled.
constexpr double kLambdaMin = 1e-6;
constexpr double kLambdaMax = 1e8;
constexpr double kLambdaUp = 4.0;
constexpr double kLambdaDown = 3.0;
constexpr double kSettled = 1e-10;

std::vector<double> Thicknesses(const std::vector<double>& depths) {
  std::vector<double> t(depths.size());
  for (std::size_t k = 0; k < depths.size(); ++k) t[k] = depths[k] - (k ? depths[k - 1] : 0.0);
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

// A station's readings over the fixed layering, in log conductivity.
class SmoothProblem {
 public:
  SmoothProblem(const Forward& forward, std::span<const FittedReading> readings,
                std::vector<double> thickness, Workspace& ws)
      : forward_(forward), readings_(readings), thickness_(std::move(thickness)), ws_(ws),
        sigma_(thickness_.size() + 1),
        residuals_(static_cast<Eigen::Index>(readings.size())),
        jacobian_(static_cast<Eigen::Index>(readings.size()),
                  static_cast<Eigen::Index>(thickness_.size() + 1)) {}

  std::size_t layers() const { return sigma_.size(); }

  // Residuals and Jacobian at m; chi2_total, or nullopt when the engine fails.
  std::optional<double> Evaluate(const VectorXd& m) {
    for (std::size_t k = 0; k < sigma_.size(); ++k) sigma_[k] = std::exp(m(static_cast<Eigen::Index>(k)));
    const EarthView earth{sigma_, thickness_};
    if (WeightedResiduals(forward_, readings_, earth, false,
                          std::span<double>(residuals_.data(), static_cast<std::size_t>(residuals_.size())),
                          std::span<double>(jacobian_.data(), static_cast<std::size_t>(jacobian_.size())),
                          ws_)) {
      return std::nullopt;
    }
    return residuals_.squaredNorm();
  }

  // chi2_total at m without the Jacobian, or nullopt when the engine fails.
  std::optional<double> Misfit(const VectorXd& m) {
    for (std::size_t k = 0; k < sigma_.size(); ++k) sigma_[k] = std::exp(m(static_cast<Eigen::Index>(k)));
    if (WeightedResiduals(forward_, readings_, EarthView{sigma_, thickness_}, false,
                          std::span<double>(residuals_.data(), static_cast<std::size_t>(residuals_.size())),
                          {}, ws_)) {
      return std::nullopt;
    }
    const double chi2 = residuals_.squaredNorm();
    if (!std::isfinite(chi2)) return std::nullopt;
    return chi2;
  }

  const VectorXd& residuals() const { return residuals_; }
  const RowMajor& jacobian() const { return jacobian_; }

 private:
  const Forward& forward_;
  std::span<const FittedReading> readings_;
  std::vector<double> thickness_;
  Workspace& ws_;
  std::vector<double> sigma_;
  VectorXd residuals_;
  RowMajor jacobian_;
};

// The state at one model: log conductivities, residuals, Jacobian, misfit.
struct State {
  VectorXd m;
  VectorXd r;
  MatrixXd j;
  double chi2 = 0.0;
};

bool Take(SmoothProblem& problem, const VectorXd& m, State& state) {
  const auto chi2 = problem.Evaluate(m);
  if (!chi2 || !std::isfinite(*chi2)) return false;
  state.m = m;
  state.r = problem.residuals();
  state.j = problem.jacobian();
  state.chi2 = *chi2;
  return true;
}

VectorXd Clamp(VectorXd m, double lo, double hi) {
  for (Eigen::Index k = 0; k < m.size(); ++k) m(k) = std::clamp(m(k), lo, hi);
  return m;
}

// The log conductivity of the half-space that fits the readings best: a
// start that already carries the right overall level.
std::optional<double> HalfSpace(const Forward& forward, std::span<const FittedReading> readings,
                                double lo, double hi, Workspace& ws) {
  // The ECa readings say it directly; for ppt readings, the low-induction
  // relation ECa = 4 Q / (omega mu0 s^2) gives a first guess.
  double log_sum = 0.0;
  int count = 0;
  const auto coils = forward.coils();
  for (const FittedReading& f : readings) {
    double a = 0.0;
    if (f.quantity == Quantity::kEca) {
      a = f.observed;
    } else if (f.quantity == Quantity::kQuad) {
      const Coil& c = coils[f.coil];
      const double omega = 2.0 * std::numbers::pi * c.frequency;
      a = 4.0 * f.observed / 1000.0 / (omega * kMu0 * c.spacing * c.spacing);
    }
    if (a > 0.0 && std::isfinite(a)) {
      log_sum += std::log(a);
      ++count;
    }
  }
  double m = count ? std::clamp(log_sum / count, lo, hi) : std::clamp(std::log(0.01), lo, hi);
  const std::size_t n = readings.size();
  std::vector<double> r(n), j(n), sigma(1);
  auto chi2_at = [&](double x) -> std::optional<double> {
    sigma[0] = std::exp(x);
    if (WeightedResiduals(forward, readings, EarthView{sigma, {}}, false, r, j, ws)) {
      return std::nullopt;
    }
    double s = 0.0;
    for (double v : r) s += v * v;
    return s;
  };
  auto chi2 = chi2_at(m);
  if (!chi2) return std::nullopt;
  for (int it = 0; it < 20; ++it) {
    double jtj = 0.0, jtr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      jtj += j[i] * j[i];
      jtr += j[i] * r[i];
    }
    if (!(jtj > 0.0)) break;
    const double step = std::clamp(jtr / jtj, -2.0, 2.0);
    bool moved = false;
    for (double t = 1.0; t > 1e-3; t *= 0.5) {
      const double x = std::clamp(m + t * step, lo, hi);
      const std::vector<double> r_keep = r, j_keep = j;
      const auto c = chi2_at(x);
      if (c && *c < *chi2) {
        moved = std::abs(x - m) > 1e-6;
        m = x;
        chi2 = c;
        break;
      }
      r = r_keep;
      j = j_keep;
    }
    if (!moved) break;
  }
  return m;
}

// The Gauss-Newton step on Phi at one alpha, damped by lambda:
// (H + lambda diag H) dm = J^T r - alpha R^T R m, H = J^T J + alpha R^T R.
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
    return ldlt.solve(jtr - alpha * rtr_m);
  }
};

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
    if (!std::isfinite(d) || d <= 0.0) {
      return Error{"depth " + std::to_string(k + 1) + " is not a positive number"};
    }
    if (k > 0 && !(d > options.depths[k - 1])) {
      return Error{"depths are not increasing at depth " + std::to_string(k + 1)};
    }
  }
  if (options.alpha && !(std::isfinite(*options.alpha) && *options.alpha >= 0.0)) {
    return Error{"alpha is not a finite number >= 0"};
  }
  if (!(std::isfinite(options.target_chi2) && options.target_chi2 > 0.0)) {
    return Error{"the target chi-squared is not a positive number"};
  }
  const Bounds& b = options.bounds;
  if (!(b.cond_min > 0.0 && b.cond_min < b.cond_max && std::isfinite(b.cond_max))) {
    return Error{"the conductivity bounds are not positive and in order"};
  }
  if (options.max_iterations < 1) return Error{"the iteration limit is not positive"};
  return std::nullopt;
}

std::optional<Error> WeightedResiduals(const Forward& forward,
                                       std::span<const FittedReading> readings,
                                       const EarthView& earth, bool with_thickness,
                                       std::span<double> residuals, std::span<double> jacobian,
                                       Workspace& ws) {
  const auto coils = forward.coils();
  const std::size_t layers = earth.layers();
  const std::size_t thick = layers - 1;
  const std::size_t columns = layers + (with_thickness ? thick : 0);
  std::vector<Response> out(coils.size());
  std::optional<Error> e;
  std::vector<std::complex<double>> d_cond, d_thick;
  if (jacobian.empty()) {
    e = forward.Run(earth, out, ws);
  } else {
    d_cond.resize(coils.size() * layers);
    d_thick.resize(coils.size() * thick);
    e = forward.RunWithDerivatives(earth, out, d_cond, d_thick, ws);
  }
  if (e) return e;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const FittedReading& f = readings[i];
    residuals[i] = (f.observed - Predicted(out[f.coil], f.quantity)) / f.sigma;
    if (jacobian.empty()) continue;
    double* row = jacobian.data() + i * columns;
    const Coil& coil = coils[f.coil];
    for (std::size_t k = 0; k < layers; ++k) {
      row[k] = PredictedDerivative(d_cond[f.coil * layers + k], coil, f.quantity) / f.sigma;
    }
    if (with_thickness) {
      for (std::size_t k = 0; k < thick; ++k) {
        row[layers + k] = PredictedDerivative(d_thick[f.coil * thick + k], coil, f.quantity) / f.sigma;
      }
    }
  }
  return std::nullopt;
}

SmoothFit FitSmooth(const Forward& forward, std::span<const FittedReading> readings,
                    const SmoothOptions& options, Workspace& ws) {
  SmoothFit fit;
  if (auto e = ValidateSmoothOptions(options)) {
    fit.result.error = *e;
    return fit;
  }
  if (readings.empty()) {
    fit.result.error = Error{"no finite reading to fit"};
    return fit;
  }
  const std::vector<double> depths =
      options.depths.empty() ? DefaultSmoothDepths(forward.coils()) : options.depths;
  const std::size_t layers = depths.size() + 1;
  const auto n_layers = static_cast<Eigen::Index>(layers);
  const double lo = std::log(options.bounds.cond_min), hi = std::log(options.bounds.cond_max);
  SmoothProblem problem(forward, readings, Thicknesses(depths), ws);

  const auto engine_failed = [&] {
    fit.result.error = Error{"the forward model failed"};
    return fit;
  };
  const auto start = HalfSpace(forward, readings, lo, hi, ws);
  if (!start) return engine_failed();
  State state;
  if (!Take(problem, VectorXd::Constant(n_layers, *start), state)) return engine_failed();

  const MatrixXd rtr = RoughnessNormal(layers);
  double target = options.target_chi2 * static_cast<double>(readings.size());
  double alpha = options.alpha.value_or(0.0);
  double lambda = kLambdaMin;
  double damping = 0.0;
  bool relaxed = false;
  State trial;
  int it = 0;
  for (; it < options.max_iterations; ++it) {
    const MatrixXd jtj = state.j.transpose() * state.j;
    if (options.alpha) {
      // Levenberg-Marquardt on Phi with a fixed alpha: the step solves
      // (H + lambda diag H) dm = J^T r - alpha R^T R m, H = J^T J + alpha R^T R.
      // The damping matters in the directions the readings hardly see,
      // where the neglected second derivatives outweigh J^T J.
      const double phi = state.chi2 + alpha * Roughness(state.m);
      const VectorXd g = state.j.transpose() * state.r - alpha * (rtr * state.m);
      const MatrixXd h = jtj + alpha * rtr;
      bool accepted = false;
      double phi_new = phi;
      for (; lambda < kLambdaMax; lambda *= kLambdaUp) {
        MatrixXd damped = h;
        damped.diagonal() *= 1.0 + lambda;
        const VectorXd m_try = Clamp(state.m + damped.ldlt().solve(g), lo, hi);
        // The misfit alone decides; the Jacobian only for a step taken.
        if (const auto chi2 = problem.Misfit(m_try)) {
          phi_new = *chi2 + alpha * Roughness(m_try);
          if (phi_new < phi && Take(problem, m_try, trial)) {
            accepted = true;
            break;
          }
        }
      }
      if (!accepted) break;
      lambda = std::max(lambda / kLambdaDown, kLambdaMin);
      std::swap(state, trial);
      if (phi - phi_new <= kSettled * phi) break;
      continue;
    }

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
      double chi2;
      VectorXd m;
    };
    const auto alpha_of = [&](double log_alpha) {
      return layers > 1 ? std::pow(10.0, log_alpha) : 0.0;
    };
    const auto try_alpha = [&](double log_alpha) {
      Trial t{log_alpha, std::numeric_limits<double>::infinity(),
              Clamp(state.m + step(alpha_of(log_alpha)), lo, hi)};
      if (const auto c = problem.Misfit(t.m)) t.chi2 = *c;
      return t;
    };
    const auto fits = [&](const Trial& t) { return t.chi2 <= goal * (1.0 + kTargetTolerance); };

    // The trials centre on the alpha at which the linearised misfit
    // |r - J dm(alpha)|^2, which grows with alpha, meets the goal.
    double centre = top;
    if (layers > 1) {
      const auto linear_misfit = [&](double log_alpha) {
        return (state.r - state.j * step(alpha_of(log_alpha))).squaredNorm();
      };
      double upper = top, lower = bottom;
      if (linear_misfit(top) <= goal) {
        lower = top;
      } else if (linear_misfit(bottom) <= goal) {
        for (int k = 0; k < 10; ++k) {
          const double mid = 0.5 * (upper + lower);
          (linear_misfit(mid) <= goal ? lower : upper) = mid;
        }
      }
      centre = lower;
    }
    std::vector<Trial> trials;
    if (layers == 1) {
      trials.push_back(try_alpha(0.0));
    } else {
      for (double offset : kAlphaTrials) {
        const double la = std::clamp(centre + offset, bottom, top);
        if (trials.empty() || la != trials.back().log_alpha) trials.push_back(try_alpha(la));
      }
    }
    // Trials run from the largest alpha down.
    std::size_t pick = trials.size();
    for (std::size_t k = 0; k < trials.size() && pick == trials.size(); ++k) {
      if (fits(trials[k])) pick = k;
    }
    Trial chosen = trials[0];
    if (pick < trials.size()) {
      chosen = trials[pick];
      if (pick > 0) {
        // Bisect towards the largest alpha that still fits.
        double upper = trials[pick - 1].log_alpha;
        for (int k = 0; k < kAlphaBisections; ++k) {
          Trial mid = try_alpha(0.5 * (upper + chosen.log_alpha));
          if (fits(mid)) {
            chosen = std::move(mid);
          } else {
            upper = mid.log_alpha;
          }
        }
      }
    } else {
      for (const Trial& t : trials) {
        if (t.chi2 < chosen.chi2) chosen = t;
      }
    }
    const bool reached = fits(chosen);
    const bool progress = chosen.chi2 < (1.0 - kProgress) * state.chi2;
    if (reached) {
      damping = damping > kDampingStart ? damping / kDampingUp : 0.0;
    } else if (!progress) {
      damping = damping > 0.0 ? damping * kDampingUp : kDampingStart;
    }
    const bool better = chosen.chi2 < state.chi2 || reached;
    if (!better && damping <= kDampingMax) continue;
    double moved = 0.0;
    if (better) {
      if (!Take(problem, chosen.m, trial)) break;
      alpha = alpha_of(chosen.log_alpha);
      moved = (trial.m - state.m).cwiseAbs().maxCoeff();
      std::swap(state, trial);
    }
    const bool at_target = std::abs(state.chi2 - target) <= kTargetTolerance * target ||
                           (state.chi2 < target && chosen.log_alpha >= top);
    if (at_target && moved < kModelTolerance) break;
    if (!better || (!at_target && !progress && damping > kDampingMax)) {
      // The readings cannot be fitted to their expected misfit: settle for
      // the smoothest model within a small share of the best misfit found.
      if (relaxed || state.chi2 <= target) break;
      relaxed = true;
      target = state.chi2 * (1.0 + kRelaxed);
      damping = 0.0;
    }
  }
  fit.alpha = alpha;
  fit.iterations = it;
  if (!options.alpha) fit.aimed_chi2 = target / static_cast<double>(readings.size());

  StationResult& res = fit.result;
  res.model.conductivity.resize(layers);
  for (std::size_t k = 0; k < layers; ++k) {
    res.model.conductivity[k] = std::exp(state.m(static_cast<Eigen::Index>(k)));
  }
  res.model.thickness = Thicknesses(depths);
  std::vector<double> predicted(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    predicted[i] = readings[i].observed - state.r(static_cast<Eigen::Index>(i)) * readings[i].sigma;
  }
  const Misfit misfit = ComputeMisfit(readings, predicted);
  res.chi2 = misfit.chi2;
  res.rms_pct = misfit.rms_pct;

  // Linearised posterior covariance of the log conductivities; a range
  // exp(m -+ sd) in S/m.
  const MatrixXd h = state.j.transpose() * state.j + alpha * rtr;
  Eigen::LDLT<MatrixXd> ldlt(h);
  const MatrixXd cov = ldlt.solve(MatrixXd::Identity(n_layers, n_layers));
  res.cond_sigma.resize(layers);
  for (std::size_t k = 0; k < layers; ++k) {
    const auto kk = static_cast<Eigen::Index>(k);
    const double sd = std::sqrt(std::max(cov(kk, kk), 0.0));
    res.cond_sigma[k] = {std::exp(state.m(kk) - sd), std::exp(state.m(kk) + sd)};
  }
  res.depth_sigma.resize(depths.size());
  for (std::size_t k = 0; k < depths.size(); ++k) res.depth_sigma[k] = {depths[k], depths[k]};
  res.doi = InvestigationDepth(forward, readings, res.model, ws);
  return fit;
}

StationResult InvertSmooth(const Forward& forward, std::span<const FittedReading> readings,
                           const SmoothOptions& options, Workspace& ws) {
  return FitSmooth(forward, readings, options, ws).result;
}

}  // namespace qxem::invert
