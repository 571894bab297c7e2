#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "qxem/kernel_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include "qxem/kernel_simd.h"

HWY_BEFORE_NAMESPACE();
namespace qxem::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;

struct CV {
  V re;
  V im;
};

HWY_INLINE CV Add(CV a, CV b) { return {hn::Add(a.re, b.re), hn::Add(a.im, b.im)}; }
HWY_INLINE CV Sub(CV a, CV b) { return {hn::Sub(a.re, b.re), hn::Sub(a.im, b.im)}; }
HWY_INLINE CV Mul(CV a, CV b) {
  return {hn::Sub(hn::Mul(a.re, b.re), hn::Mul(a.im, b.im)),
          hn::Add(hn::Mul(a.re, b.im), hn::Mul(a.im, b.re))};
}
// a/b by one reciprocal of |b|^2 (the accurate kernel's quotients; the
// seed kernel divides as the interactive program does).
HWY_INLINE CV DivFast(D d, CV a, CV b) {
  const V inv = hn::Div(hn::Set(d, 1.0), hn::Add(hn::Mul(b.re, b.re), hn::Mul(b.im, b.im)));
  return {hn::Mul(hn::Add(hn::Mul(a.re, b.re), hn::Mul(a.im, b.im)), inv),
          hn::Mul(hn::Sub(hn::Mul(a.im, b.re), hn::Mul(a.re, b.im)), inv)};
}

HWY_INLINE CV Div(CV a, CV b) {
  const V norm = hn::Add(hn::Mul(b.re, b.re), hn::Mul(b.im, b.im));
  return {hn::Div(hn::Add(hn::Mul(a.re, b.re), hn::Mul(a.im, b.im)), norm),
          hn::Div(hn::Sub(hn::Mul(a.im, b.re), hn::Mul(a.re, b.im)), norm)};
}

// The principal root of x + iy with x > 0: a = sqrt((|z| + x)/2), y/(2a).
HWY_INLINE CV SqrtRightHalf(D d, V x, V y) {
  const V r = hn::Sqrt(hn::Add(hn::Mul(x, x), hn::Mul(y, y)));
  const V a = hn::Sqrt(hn::Mul(hn::Set(d, 0.5), hn::Add(r, x)));
  return {a, hn::Div(y, hn::Add(a, a))};
}

// sin x and cos x together for |x| <= 1000: one reduction by pi/2 in three
// parts (the split of pi/4 of the Cephes library, doubled), Taylor
// polynomials to degree 15 and 16 on [-pi/4, pi/4], then the quadrant.
HWY_INLINE void SinCos(D d, V x, V& sin_out, V& cos_out) {
  const V n = hn::Round(hn::Mul(x, hn::Set(d, 0.63661977236758134308)));  // 2/pi
  V r = hn::Sub(x, hn::Mul(n, hn::Set(d, 1.57079625129699707031)));
  r = hn::Sub(r, hn::Mul(n, hn::Set(d, 7.54978941586159635336e-8)));
  r = hn::Sub(r, hn::Mul(n, hn::Set(d, 5.39030285815811905290e-15)));
  const V r2 = hn::Mul(r, r);
  // sin r = r (1 - r^2/3! + r^4/5! - ...), cos r = 1 - r^2/2! + r^4/4! - ...
  V ps = hn::Set(d, 1.0 / 1307674368000.0);  // 1/15!
  ps = hn::Sub(hn::Set(d, 1.0 / 6227020800.0), hn::Mul(r2, ps));
  ps = hn::Sub(hn::Set(d, 1.0 / 39916800.0), hn::Mul(r2, ps));
  ps = hn::Sub(hn::Set(d, 1.0 / 362880.0), hn::Mul(r2, ps));
  ps = hn::Sub(hn::Set(d, 1.0 / 5040.0), hn::Mul(r2, ps));
  ps = hn::Sub(hn::Set(d, 1.0 / 120.0), hn::Mul(r2, ps));
  ps = hn::Sub(hn::Set(d, 1.0 / 6.0), hn::Mul(r2, ps));
  ps = hn::Sub(hn::Set(d, 1.0), hn::Mul(r2, ps));
  const V sr = hn::Mul(r, ps);
  V pc = hn::Set(d, 1.0 / 20922789888000.0);  // 1/16!
  pc = hn::Sub(hn::Set(d, 1.0 / 87178291200.0), hn::Mul(r2, pc));
  pc = hn::Sub(hn::Set(d, 1.0 / 479001600.0), hn::Mul(r2, pc));
  pc = hn::Sub(hn::Set(d, 1.0 / 3628800.0), hn::Mul(r2, pc));
  pc = hn::Sub(hn::Set(d, 1.0 / 40320.0), hn::Mul(r2, pc));
  pc = hn::Sub(hn::Set(d, 1.0 / 720.0), hn::Mul(r2, pc));
  pc = hn::Sub(hn::Set(d, 1.0 / 24.0), hn::Mul(r2, pc));
  pc = hn::Sub(hn::Set(d, 0.5), hn::Mul(r2, pc));
  const V cr = hn::Sub(hn::Set(d, 1.0), hn::Mul(r2, pc));
  // Quadrant q = n mod 4.
  const V q = hn::Sub(n, hn::Mul(hn::Set(d, 4.0), hn::Floor(hn::Mul(n, hn::Set(d, 0.25)))));
  const auto odd = hn::Eq(hn::Sub(q, hn::Mul(hn::Set(d, 2.0), hn::Floor(hn::Mul(q, hn::Set(d, 0.5))))),
                          hn::Set(d, 1.0));
  const auto upper = hn::Ge(q, hn::Set(d, 2.0));
  const auto cos_negative = hn::And(hn::Ge(q, hn::Set(d, 1.0)), hn::Le(q, hn::Set(d, 2.0)));
  const V s1 = hn::IfThenElse(odd, cr, sr);
  const V c1 = hn::IfThenElse(odd, sr, cr);
  sin_out = hn::IfThenElse(upper, hn::Neg(s1), s1);
  cos_out = hn::IfThenElse(cos_negative, hn::Neg(c1), c1);
}

// e^z for Re z <= 0 with |Im z| <= |Re z| (the layer terms e^{-2 u t}, u in
// the first octant); below `cut` the term is taken as zero, which also
// keeps the sine and cosine within their range.
HWY_INLINE CV ExpLayer(D d, CV z, double cut) {
  const auto keep = hn::Gt(z.re, hn::Set(d, cut));
  const V re = hn::IfThenElseZero(keep, z.re);
  const V im = hn::IfThenElseZero(keep, z.im);
  const V m = hn::IfThenElseZero(keep, hn::Exp(d, re));
  V sin_im;
  V cos_im;
  SinCos(d, im, sin_im, cos_im);
  return {hn::Mul(m, cos_im), hn::Mul(m, sin_im)};
}

void BornSamplesImpl(const double* lam, std::size_t n, int count, const double* c_re,
                     const double* c_im, const double* two_z, double two_b, double* a_re,
                     double* a_im) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  for (std::size_t i = 0; i < n; i += lanes) {
    const V l = hn::LoadU(d, lam + i);
    // (1 - e^{-2 lambda b}) / lambda, squared.
    const V taper = hn::Div(hn::Neg(hn::Expm1(d, hn::Neg(hn::Mul(hn::Set(d, two_b), l)))), l);
    const V t2 = hn::Mul(taper, taper);
    V sre = hn::Zero(d);
    V sim = hn::Zero(d);
    for (int m = 0; m < count; ++m) {
      const V e = hn::Exp(d, hn::Neg(hn::Mul(hn::Set(d, two_z[m]), l)));
      sre = hn::Add(sre, hn::Mul(hn::Set(d, c_re[m]), e));
      sim = hn::Add(sim, hn::Mul(hn::Set(d, c_im[m]), e));
    }
    hn::StoreU(hn::Mul(sre, t2), d, a_re + i);
    hn::StoreU(hn::Mul(sim, t2), d, a_im + i);
  }
}

void SinCosImpl(const double* x, std::size_t n, double* s, double* c) {
  const D d;
  for (std::size_t i = 0; i < n; i += hn::Lanes(d)) {
    V sv;
    V cv;
    SinCos(d, hn::LoadU(d, x + i), sv, cv);
    hn::StoreU(sv, d, s + i);
    hn::StoreU(cv, d, c + i);
  }
}

void ReflectionSamplesImpl(const double* lam, const double* lam2, std::size_t n,
                           const PlainEarth& e, double* r_re, double* r_im, double* g_re,
                           double* g_im) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const int layers = e.layers;
  CV u[64];
  for (std::size_t i = 0; i < n; i += lanes) {
    const V l = hn::LoadU(d, lam + i);
    const V l2 = hn::LoadU(d, lam2 + i);
    for (int k = 0; k < layers; ++k) u[k] = SqrtRightHalf(d, l2, hn::Set(d, e.q[k]));
    // Gamma_m = i (q_{m-1} - q_m) / (u_{m-1} + u_m)^2, u_0 = lambda, q_0 = 0,
    // as i dq conj(w)^2 / |w|^4, w = u_{m-1} + u_m.
    auto gamma = [&](int m) {
      const CV w = m == 0 ? CV{hn::Add(l, u[0].re), u[0].im} : Add(u[m - 1], u[m]);
      const double dq = (m == 0 ? 0.0 : e.q[m - 1]) - e.q[m];
      const V n2 = hn::Add(hn::Mul(w.re, w.re), hn::Mul(w.im, w.im));
      const V scale = hn::Div(hn::Set(d, dq), hn::Mul(n2, n2));
      // i conj(w)^2 = i (re^2 - im^2 - 2i re im) = 2 re im + i (re^2 - im^2).
      const V re2 = hn::Mul(hn::Add(w.re, w.re), w.im);
      const V im2 = hn::Sub(hn::Mul(w.re, w.re), hn::Mul(w.im, w.im));
      return CV{hn::Mul(scale, re2), hn::Mul(scale, im2)};
    };
    CV r = gamma(layers - 1);
    CV g1 = r;
    for (int m = layers - 2; m >= 0; --m) {
      const CV g = gamma(m);
      if (m == 0) g1 = g;
      const V tm = hn::Set(d, e.m2t[m]);
      const CV er = Mul(ExpLayer(d, CV{hn::Mul(u[m].re, tm), hn::Mul(u[m].im, tm)}, -745.0), r);
      r = DivFast(d, Add(g, er), Add(CV{hn::Set(d, 1.0), hn::Zero(d)}, Mul(er, g)));
    }
    hn::StoreU(r.re, d, r_re + i);
    hn::StoreU(r.im, d, r_im + i);
    hn::StoreU(g1.re, d, g_re + i);
    hn::StoreU(g1.im, d, g_im + i);
  }
}

void WeightedSumImpl(const double* w, const double* a_re, const double* a_im,
                     const double* b_re, const double* b_im, std::size_t n, double* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  V sre = hn::Zero(d);
  V sim = hn::Zero(d);
  for (std::size_t i = 0; i < n; i += lanes) {
    const V wi = hn::LoadU(d, w + i);
    V are = hn::LoadU(d, a_re + i);
    V aim = hn::LoadU(d, a_im + i);
    if (b_re != nullptr) {
      are = hn::Sub(are, hn::LoadU(d, b_re + i));
      aim = hn::Sub(aim, hn::LoadU(d, b_im + i));
    }
    sre = hn::Add(sre, hn::Mul(wi, are));
    sim = hn::Add(sim, hn::Mul(wi, aim));
  }
  out[0] = hn::GetLane(hn::SumOfLanes(d, sre));
  out[1] = hn::GetLane(hn::SumOfLanes(d, sim));
}

void SeedSumImpl(const double* lam, const double* lam2, const double* w, std::size_t n,
                 const PlainEarth& e, bool hcp, double* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const int layers = e.layers;
  CV u[64];
  V sre = hn::Zero(d);
  V sim = hn::Zero(d);
  for (std::size_t i = 0; i < n; i += lanes) {
    const V l = hn::LoadU(d, lam + i);
    const V l2 = hn::LoadU(d, lam2 + i);
    for (int k = 0; k < layers; ++k) u[k] = SqrtRightHalf(d, l2, hn::Set(d, e.q[k]));
    auto gamma = [&](int m) {
      if (m == 0) {
        return Div(CV{hn::Sub(l, u[0].re), hn::Neg(u[0].im)}, CV{hn::Add(l, u[0].re), u[0].im});
      }
      return Div(Sub(u[m - 1], u[m]), Add(u[m], u[m - 1]));
    };
    CV r = gamma(layers - 1);
    CV g1 = r;
    for (int m = layers - 2; m >= 0; --m) {
      const CV g = gamma(m);
      if (m == 0) g1 = g;
      const V tm = hn::Set(d, e.m2t[m]);
      const CV el = ExpLayer(d, CV{hn::Mul(u[m].re, tm), hn::Mul(u[m].im, tm)}, -50.0);
      r = Div(Add(g, Mul(el, r)), Add(CV{hn::Set(d, 1.0), hn::Zero(d)}, Mul(el, Mul(r, g))));
    }
    const V wi = hn::LoadU(d, w + i);
    const CV k = hcp ? Sub(r, g1) : r;
    sre = hn::Add(sre, hn::Mul(wi, k.re));
    sim = hn::Add(sim, hn::Mul(wi, k.im));
  }
  out[0] = hn::GetLane(hn::SumOfLanes(d, sre));
  out[1] = hn::GetLane(hn::SumOfLanes(d, sim));
}

}  // namespace HWY_NAMESPACE
}  // namespace qxem::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qxem::detail {

HWY_EXPORT(ReflectionSamplesImpl);
HWY_EXPORT(WeightedSumImpl);
HWY_EXPORT(SeedSumImpl);
HWY_EXPORT(SinCosImpl);
HWY_EXPORT(BornSamplesImpl);

void BornSamples(const double* lam, std::size_t n, int count, const double* c_re,
                 const double* c_im, const double* two_z, double two_b, double* a_re,
                 double* a_im) {
  HWY_DYNAMIC_DISPATCH(BornSamplesImpl)(lam, n, count, c_re, c_im, two_z, two_b, a_re, a_im);
}

void SinCosSamples(const double* x, std::size_t n, double* s, double* c) {
  HWY_DYNAMIC_DISPATCH(SinCosImpl)(x, n, s, c);
}

void ReflectionSamples(const double* lam, const double* lam2, std::size_t n,
                       const PlainEarth& earth, double* r_re, double* r_im, double* g_re,
                       double* g_im) {
  HWY_DYNAMIC_DISPATCH(ReflectionSamplesImpl)(lam, lam2, n, earth, r_re, r_im, g_re, g_im);
}

std::complex<double> WeightedSum(const double* w, const double* a_re, const double* a_im,
                                 const double* b_re, const double* b_im, std::size_t n) {
  double out[2];
  HWY_DYNAMIC_DISPATCH(WeightedSumImpl)(w, a_re, a_im, b_re, b_im, n, out);
  return {out[0], out[1]};
}

std::complex<double> SeedSum(const double* lam, const double* lam2, const double* w,
                             std::size_t n, const PlainEarth& earth, bool hcp) {
  double out[2];
  HWY_DYNAMIC_DISPATCH(SeedSumImpl)(lam, lam2, w, n, earth, hcp, out);
  return {out[0], out[1]};
}

}  // namespace qxem::detail
#endif
