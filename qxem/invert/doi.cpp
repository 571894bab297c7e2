#include "qxem/invert/doi.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "qxem/earth.h"
#include "qxem/response.h"

namespace qxem::invert {

namespace {

constexpr double kFraction = 0.3;
constexpr double kRise = 1.1;  // the conductivity change below z
// The root in ln z is sought by false position on ln F (nearly linear in
// ln z), stopping when ln F is this close to ln 0.3: about 0.1 % in depth.
constexpr double kTolerance = 0.001;
constexpr int kMaxSteps = 12;

}  // namespace

double InvestigationDepth(const Forward& forward, std::span<const FittedReading> readings,
                          const LayeredModel& model, Workspace& ws) {
  const auto coils = forward.coils();
  double s_min = coils[0].spacing, s_max = coils[0].spacing;
  for (const Coil& c : coils) {
    s_min = std::min(s_min, c.spacing);
    s_max = std::max(s_max, c.spacing);
  }
  std::vector<Response> base(coils.size()), out(coils.size());
  if (forward.Run(EarthView{model.conductivity, model.thickness}, base, ws)) return 0.0;
  std::vector<double> cond, thick;
  // The weighted change of the readings with the ground below z raised.
  auto change = [&](double z) -> double {
    cond.clear();
    thick.clear();
    double top = 0.0;
    for (std::size_t k = 0; k < model.conductivity.size(); ++k) {
      const bool last = k + 1 == model.conductivity.size();
      const double bottom = last ? INFINITY : top + model.thickness[k];
      const double sigma = model.conductivity[k];
      if (bottom <= z) {
        cond.push_back(sigma);
        thick.push_back(model.thickness[k]);
      } else if (top >= z) {
        cond.push_back(sigma * kRise);
        if (!last) thick.push_back(model.thickness[k]);
      } else {
        cond.push_back(sigma);
        thick.push_back(z - top);
        cond.push_back(sigma * kRise);
        if (!last) thick.push_back(bottom - z);
      }
      top = bottom;
    }
    if (forward.Run(EarthView{cond, thick}, out, ws)) return 0.0;
    double s2 = 0.0;
    for (const FittedReading& f : readings) {
      const double d = (Predicted(out[f.coil], f.quantity) - Predicted(base[f.coil], f.quantity)) / f.sigma;
      s2 += d * d;
    }
    return std::sqrt(s2);
  };
  const double whole = change(0.0);
  if (!(whole > 0.0)) return 0.0;
  const double target = kFraction * whole;
  double z_lo = 0.02 * s_min, z_hi = 5.0 * s_max;
  double f_lo = change(z_lo), f_hi = change(z_hi);
  if (f_lo <= target) return z_lo;
  if (f_hi >= target) return z_hi;
  // Illinois false position: the end that stays is halved in weight, so the
  // bracket closes from both sides. Where the readings see nothing at all
  // (a change that underflows to zero below a conductor), ln F has no value
  // and the bracket is bisected instead.
  const auto log_ratio = [&](double f) {
    return f > 0.0 ? std::log(f / target) : -std::numeric_limits<double>::infinity();
  };
  const auto next = [](double a, double fa, double b, double fb) {
    return std::isfinite(fb) ? (a * fb - b * fa) / (fb - fa) : 0.5 * (a + b);
  };
  double a = std::log(z_lo), fa = log_ratio(f_lo);
  double b = std::log(z_hi), fb = log_ratio(f_hi);
  int kept = 0;
  for (int i = 0; i < kMaxSteps; ++i) {
    const double c = next(a, fa, b, fb);
    const double fc = log_ratio(change(std::exp(c)));
    if (std::abs(fc) < kTolerance) return std::exp(c);
    if (fc > 0.0) {
      a = c;
      fa = fc;
      if (kept == 1) fb *= 0.5;
      kept = 1;
    } else {
      b = c;
      fb = fc;
      if (kept == -1) fa *= 0.5;
      kept = -1;
    }
  }
  return std::exp(next(a, fa, b, fb));
}

}  // namespace qxem::invert
