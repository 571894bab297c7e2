#include "qxem/invert/doi.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "qxem/earth.h"
#include "qxem/response.h"

namespace qxem::invert {

namespace {

constexpr double kFraction = 0.3;
constexpr double kRise = 1.1;  // the conductivity change below z
constexpr int kBisections = 6;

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
  for (int i = 0; i < kBisections; ++i) {
    const double z = std::sqrt(z_lo * z_hi);
    const double f = change(z);
    if (f >= target) {
      z_lo = z;
      f_lo = f;
    } else {
      z_hi = z;
      f_hi = f;
    }
  }
  // log-log interpolation inside the last bracket
  const double t = std::log(f_lo / target) / std::log(f_lo / f_hi);
  return z_lo * std::pow(z_hi / z_lo, t);
}

}  // namespace qxem::invert
