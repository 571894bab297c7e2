#include "qxem/quadrature_nodes.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace qxem::detail {

namespace {

// Gauss-Legendre points and weights on [-1, 1] by Newton's method on P_n.
std::vector<std::pair<double, double>> GaussLegendre(int n) {
  std::vector<std::pair<double, double>> pw;
  for (int i = 1; i <= n; ++i) {
    double z = std::cos(std::numbers::pi * (i - 0.25) / (n + 0.5));
    double dp = 0.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0;
      double p1 = z;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (z * p1 - p0) / (z * z - 1.0);
      const double dz = p1 / dp;
      z -= dz;
      if (std::abs(dz) < 1e-16) break;
    }
    pw.emplace_back(z, 2.0 / ((1.0 - z * z) * dp * dp));
  }
  return pw;
}

// The layout: below the first breakpoint pi the kernel's structure sits on
// a logarithmic scale (skin depths and layer depths anywhere from far
// below to far above the spacing), so Gauss-Legendre panels in ln x; above
// it, one Gauss-Legendre panel per half period [n pi, (n + 1) pi], and the
// partial sums over whole half periods are extrapolated by repeated
// averaging (Euler's transform of the alternating tail).
struct Layout {
  double lowest_x;
  double coarse_top;
  int coarse_panels_per_decade;
  int coarse_points;
  int panels_per_decade;
  int low_points;
  int half_periods;
  int period_points;
  int averaging_order;
};

constexpr Layout kAccurateLayout{1e-9, 1e-6, 1, 3, 3, 8, 24, 8, 10};
// For searches: 145 samples, within 0.03 of a 2 % error bar of the accurate
// nodes' readings over random 1- to 5-layer earths of 0.1 to 10000 mS/m and
// layers 0.1 to 100 m thick (QX-71 coils). Below 1e-3 the zero-height
// kernels' structure is negligible for earths like these.
constexpr Layout kSearchLayout{1e-9, 1e-3, 1, 2, 2, 7, 14, 6, 9};
// For searches on ECa alone: 76 samples, ECa within 0.8 of that error bar
// on the same earths (0.11 while no layer is above 0.3 S/m; the parts per
// thousand much rougher).
constexpr Layout kSearchEcaLayout{1e-9, 1e-3, 1, 2, 1, 6, 10, 4, 6};
// For the posterior's chains on ECa alone: 64 samples, nothing below 0.01
// (with the half-space taken out, the kernel's remainder there is
// negligible for these coils), 8-point panels of a decade up to pi, then 10
// half periods of 4 points with ninefold averaging. ECa within 0.025 of
// that error bar over the same earths as long as no layer is more
// conductive than 1 S/m (0.01 up to 0.3 S/m); above, the thin conductive
// layers' kernels need the longer tails of the other layouts.
constexpr Layout kPosteriorEcaLayout{1e-2, 1e-2, 0, 1, 1, 8, 10, 4, 9};
// The same up to pi, then 12 half periods of 5 points with tenfold
// averaging: 84 samples, ECa within 0.02 of that error bar over all those
// earths.
constexpr Layout kPosteriorEcaWideLayout{1e-2, 1e-2, 0, 1, 1, 8, 12, 5, 10};

void AddLogPanels(QuadratureNodes& q, double a, double b, int panels, int points) {
  const auto gl = GaussLegendre(points);
  const double la = std::log(a);
  const double h = (std::log(b) - la) / panels;
  for (int p = 0; p < panels; ++p) {
    const double mid = la + (p + 0.5) * h;
    for (const auto& [z, w] : gl) {
      const double x = std::exp(mid + 0.5 * h * z);
      q.x.push_back(x);
      q.w.push_back(0.5 * h * w * x);  // dx = x d(ln x)
    }
  }
}

QuadratureNodes Build(const Layout& l) {
  QuadratureNodes q;
  const double pi = std::numbers::pi;
  AddLogPanels(q, l.lowest_x, l.coarse_top, static_cast<int>(std::lround(std::log10(l.coarse_top / l.lowest_x))) * l.coarse_panels_per_decade, l.coarse_points);
  const int low_panels =
      static_cast<int>(std::ceil(std::log10(pi / l.coarse_top) * l.panels_per_decade));
  AddLogPanels(q, l.coarse_top, pi, low_panels, l.low_points);
  // Averaging weights of the last l.averaging_order + 1 partial sums,
  // binomial(m, j) / 2^m; a half period k enters every partial sum from S_k.
  std::vector<double> beta(l.averaging_order + 1);
  for (int j = 0; j <= l.averaging_order; ++j) {
    beta[static_cast<std::size_t>(j)] =
        std::exp(std::lgamma(l.averaging_order + 1.0) - std::lgamma(j + 1.0) -
                 std::lgamma(l.averaging_order - j + 1.0) - l.averaging_order * std::log(2.0));
  }
  const auto gl = GaussLegendre(l.period_points);
  for (int k = 1; k <= l.half_periods; ++k) {
    double factor = 0.0;
    for (int j = 0; j <= l.averaging_order; ++j) {
      if (l.half_periods - l.averaging_order + j >= k) factor += beta[static_cast<std::size_t>(j)];
    }
    const double a = k * pi;
    for (const auto& [z, w] : gl) {
      q.x.push_back(a + 0.5 * pi * (z + 1.0));
      q.w.push_back(0.5 * pi * w * factor);
    }
  }
  for (const double x : q.x) {
    q.j0.push_back(std::cyl_bessel_j(0.0, x));
    q.j1.push_back(std::cyl_bessel_j(1.0, x));
  }
  return q;
}

}  // namespace

const QuadratureNodes& AccurateNodes() {
  static const QuadratureNodes nodes = Build(kAccurateLayout);
  return nodes;
}

const QuadratureNodes& SearchNodes() {
  static const QuadratureNodes nodes = Build(kSearchLayout);
  return nodes;
}

const QuadratureNodes& SearchEcaNodes() {
  static const QuadratureNodes nodes = Build(kSearchEcaLayout);
  return nodes;
}

const QuadratureNodes& PosteriorEcaNodes() {
  static const QuadratureNodes nodes = Build(kPosteriorEcaLayout);
  return nodes;
}

const QuadratureNodes& PosteriorEcaWideNodes() {
  static const QuadratureNodes nodes = Build(kPosteriorEcaWideLayout);
  return nodes;
}

}  // namespace qxem::detail
