/*
 * Computes reflection coefficients of layered earths at many lambda samples, their weighted sums
 * and the derivatives of those sums, a vector of samples at a time. Highway includes the file
 * again for each instruction set it targets, and the HWY_ONCE part at the end holds the entry
 * points that choose one at run time. The kernels go from lambda to the roots u, to the interface
 * terms Gamma, then up from the bottom interface to R; the gradient kernels go back down by the
 * chain rule. Loops take whole vectors with no tail, so n must be a multiple of the lane count.
 */
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "qxem/kernel_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include "qxem/kernel_simd.h"

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace qxem::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;

// Complex numbers with real and imaginary parts in separate vectors: lane i of re and lane i of im
// form the number of sample i.
struct CV {
  V re;
  V im;
};

HWY_INLINE CV Add(CV a, CV b) { return {hn::Add(a.re, b.re), hn::Add(a.im, b.im)}; }
HWY_INLINE CV Sub(CV a, CV b) { return {hn::Sub(a.re, b.re), hn::Sub(a.im, b.im)}; }
HWY_INLINE CV Mul(CV a, CV b) {
  return {hn::MulSub(a.re, b.re, hn::Mul(a.im, b.im)), hn::MulAdd(a.re, b.im, hn::Mul(a.im, b.re))};
}
// a/b as the interactive program divides (the seed kernel).
HWY_INLINE CV Div(CV a, CV b) {
  // The quotient is a conj(b) / |b|^2. Products and sums are separate operations here, unlike the
  // fused ones of Mul, so swapping in MulAdd could change the last digits of SeedSumImpl.
  const V norm = hn::Add(hn::Mul(b.re, b.re), hn::Mul(b.im, b.im));
  return {hn::Div(hn::Add(hn::Mul(a.re, b.re), hn::Mul(a.im, b.im)), norm),
          hn::Div(hn::Sub(hn::Mul(a.im, b.re), hn::Mul(a.re, b.im)), norm)};
}

// The principal root of x + iy with x > 0: a = sqrt((|z| + x)/2), y/(2a).
HWY_INLINE CV SqrtRightHalf(D d, V x, V y) {
  // With x > 0 the sum r + x cannot cancel and a stays above zero, so the division is defined. For
  // 3 + 4i: r = 5, a = sqrt(4) = 2 and the imaginary part is 4 / 4 = 1, and indeed (2 + i)^2 = 3 +
  // 4i.
  const V r = hn::Sqrt(hn::MulAdd(x, x, hn::Mul(y, y)));
  const V a = hn::Sqrt(hn::Mul(hn::Set(d, 0.5), hn::Add(r, x)));
  return {a, hn::Div(y, hn::Add(a, a))};
}

// sin x and cos x together for |x| <= 1000: one reduction by pi/2 in three
// parts (the split of pi/4 of the Cephes library, doubled), Taylor
// polynomials to degree 15 and 16 on [-pi/4, pi/4], then the quadrant. The
// quadrant n is read from the low bits of n + 1.5 2^52, whose last place
// is 1 (rounding to the nearest, ties to even, as Round does).
HWY_INLINE void SinCos(D d, V x, V& sin_out, V& cos_out) {
  const hn::RebindToSigned<D> di;
  // Adding the shifter pushes the fraction out of the significand, leaving n in its low bits, for
  // negative n as well. For x = 2, x * 2/pi = 1.27 gives n = 1 and r = 0.429; q is odd, so the
  // sine is cos r = 0.909 and the cosine is -sin r = -0.416.
  const V shifter = hn::Set(d, 6755399441055744.0);  // 1.5 2^52
  const V shifted = hn::MulAdd(x, hn::Set(d, 0.63661977236758134308), shifter);  // 2/pi
  const V n = hn::Sub(shifted, shifter);
  // The largest part goes first: it cancels most of x, and the smaller two then supply the digits
  // of pi/2 that it lacks. A single subtraction with a rounded pi/2 would lose accuracy as n
  // grows.
  V r = hn::NegMulAdd(n, hn::Set(d, 1.57079625129699707031), x);
  r = hn::NegMulAdd(n, hn::Set(d, 7.54978941586159635336e-8), r);
  r = hn::NegMulAdd(n, hn::Set(d, 5.39030285815811905290e-15), r);
  const V r2 = hn::Mul(r, r);
  // sin r = r (1 - r^2/3! + r^4/5! - ...), cos r = 1 - r^2/2! + r^4/4! - ...
  V ps = hn::Set(d, 1.0 / 1307674368000.0);  // 1/15!
  // Horner's scheme from the highest term down. Each step forms c - r2 * ps, so the alternating
  // signs of the series come from NegMulAdd and the constants all stay positive.
  ps = hn::NegMulAdd(r2, ps, hn::Set(d, 1.0 / 6227020800.0));
  ps = hn::NegMulAdd(r2, ps, hn::Set(d, 1.0 / 39916800.0));
  ps = hn::NegMulAdd(r2, ps, hn::Set(d, 1.0 / 362880.0));
  ps = hn::NegMulAdd(r2, ps, hn::Set(d, 1.0 / 5040.0));
  ps = hn::NegMulAdd(r2, ps, hn::Set(d, 1.0 / 120.0));
  ps = hn::NegMulAdd(r2, ps, hn::Set(d, 1.0 / 6.0));
  ps = hn::NegMulAdd(r2, ps, hn::Set(d, 1.0));
  const V sr = hn::Mul(r, ps);
  V pc = hn::Set(d, 1.0 / 20922789888000.0);  // 1/16!
  pc = hn::NegMulAdd(r2, pc, hn::Set(d, 1.0 / 87178291200.0));
  pc = hn::NegMulAdd(r2, pc, hn::Set(d, 1.0 / 479001600.0));
  pc = hn::NegMulAdd(r2, pc, hn::Set(d, 1.0 / 3628800.0));
  pc = hn::NegMulAdd(r2, pc, hn::Set(d, 1.0 / 40320.0));
  pc = hn::NegMulAdd(r2, pc, hn::Set(d, 1.0 / 720.0));
  pc = hn::NegMulAdd(r2, pc, hn::Set(d, 1.0 / 24.0));
  pc = hn::NegMulAdd(r2, pc, hn::Set(d, 0.5));
  const V cr = hn::NegMulAdd(r2, pc, hn::Set(d, 1.0));
  // Quadrant q = n mod 4: odd q swaps sine and cosine; the sine is negative
  // for q in {2, 3}, the cosine for q in {1, 2}.
  const auto q = hn::BitCast(di, shifted);
  const auto one = hn::Set(di, 1);
  const auto odd = hn::RebindMask(d, hn::Eq(hn::And(q, one), one));
  // The shift by 62 moves bit 1 of q to the sign bit, and the And with -0.0 drops the rest. Bit 1
  // is set for q = 2 and 3, as the sine needs; for the cosine q + 1 sets it for q = 1 and 2.
  const V sin_sign = hn::BitCast(d, hn::ShiftLeft<62>(q));
  const V cos_sign = hn::BitCast(d, hn::ShiftLeft<62>(hn::Add(q, one)));
  const V sign = hn::Set(d, -0.0);
  sin_out = hn::Xor(hn::IfThenElse(odd, cr, sr), hn::And(sin_sign, sign));
  cos_out = hn::Xor(hn::IfThenElse(odd, sr, cr), hn::And(cos_sign, sign));
}

// e^x for -745 < x <= 0: Highway's Exp by the same operations, less two
// that change nothing here: the rounding offset takes x's sign (-0.5 for
// x < 0, and at x = 0 both offsets give q = 0), and the zero below -1000.
HWY_INLINE V ExpNonPositive(D d, V x) {
  // Relies on Highway's internal impl namespace, so a library upgrade can affect it. q is the
  // nearest integer to x / ln 2: for x = -1, -1.44 - 0.5 truncates to -1, the remainder is -0.307,
  // and e^-0.307 = 0.736 scaled by 2^-1 gives 0.368.
  hn::impl::ExpImpl<double> impl;
  const auto q =
      impl.ToInt32(d, hn::MulAdd(x, hn::Set(d, +1.442695040888963407359924681), hn::Set(d, -0.5)));
  return impl.LoadExpShortRange(
      d, hn::Add(impl.ExpPoly(d, impl.ExpReduce(d, x, q)), hn::Set(d, 1.0)), q);
}

// e^z for Re z <= 0 with |Im z| <= |Re z| (the layer terms e^{-2 u t}, u in
// the first octant); below `cut` the term is taken as zero, which also
// keeps the sine and cosine within their range.
HWY_INLINE CV ExpLayer(D d, CV z, double cut) {
  // Dropped lanes are masked twice. Zeroing their inputs keeps the exponential and SinCos in
  // range, but e^0 is 1, so the magnitude m has to be zeroed as well.
  const auto keep = hn::Gt(z.re, hn::Set(d, cut));
  const V re = hn::IfThenElseZero(keep, z.re);
  const V im = hn::IfThenElseZero(keep, z.im);
  const V m = hn::IfThenElseZero(keep, ExpNonPositive(d, re));
  V sin_im;
  V cos_im;
  SinCos(d, im, sin_im, cos_im);
  return {hn::Mul(m, cos_im), hn::Mul(m, sin_im)};
}

// For each lambda, adds up c_m e^{-two_z[m] lambda} over the count terms and multiplies by the
// squared taper. Lambda must not be zero, as the taper divides by it. Expm1 keeps the taper
// accurate for small arguments: with two_b = 2 and lambda = 1e-10, 1 - e^{-2e-10} computed
// directly would lose about half its digits, while Expm1 still yields a taper near 2.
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

// Puts ExpNonPositive and Highway's own Exp side by side over the same inputs so that a caller can
// compare them. The x values must keep to the range ExpNonPositive states.
void ExpImpl(const double* x, std::size_t n, double* ours, double* reference) {
  const D d;
  for (std::size_t i = 0; i < n; i += hn::Lanes(d)) {
    const V v = hn::LoadU(d, x + i);
    hn::StoreU(ExpNonPositive(d, v), d, ours + i);
    hn::StoreU(hn::Exp(d, v), d, reference + i);
  }
}

// Gives callers with plain arrays the sine and cosine that the layer terms use, under the same
// limit on |x|.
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

// u_{m-1} + u_m, u_{-1} = lambda.
HWY_INLINE CV RootSum(V l, const CV* u, int m) {
  // Above the first interface the root is lambda itself, which is real, so just the real part
  // changes.
  return m == 0 ? CV{hn::Add(l, u[0].re), u[0].im} : Add(u[m - 1], u[m]);
}

// Gamma_m = i (q_{m-1} - q_m) / w^2, w = u_{m-1} + u_m, q_{-1} = 0, as
// i dq conj(w)^2 / |w|^4; n2 = |w|^2.
HWY_INLINE CV InterfaceGamma(D d, CV w, V n2, double dq) {
  // Since u_m^2 = lambda^2 + i q_m, the quotient (u_{m-1} - u_m) / (u_{m-1} + u_m) equals i dq /
  // w^2. Working from dq avoids subtracting two roots that are nearly equal when lambda is large,
  // and equal q on both sides gives exactly zero.
  const V scale = hn::Div(hn::Set(d, dq), hn::Mul(n2, n2));
  // i conj(w)^2 = i (re^2 - im^2 - 2i re im) = 2 re im + i (re^2 - im^2).
  const V re2 = hn::Mul(hn::Add(w.re, w.re), w.im);
  const V im2 = hn::MulSub(w.re, w.re, hn::Mul(w.im, w.im));
  return CV{hn::Mul(scale, re2), hn::Mul(scale, im2)};
}

HWY_INLINE V Norm2(CV w) { return hn::MulAdd(w.re, w.re, hn::Mul(w.im, w.im)); }

// The zero above the first layer matches the root lambda that RootSum takes there.
HWY_INLINE double QAbove(const PlainEarth& e, int m) { return m == 0 ? 0.0 : e.q[m - 1]; }

// 1/z = conj(z)/|z|^2.
HWY_INLINE CV Reciprocal(D d, CV z) {
  // One division and two multiplications take the place of the two divisions in Div. The argument
  // must not be zero.
  const V inv = hn::Div(hn::Set(d, 1.0), Norm2(z));
  return {hn::Mul(z.re, inv), hn::Neg(hn::Mul(z.im, inv))};
}

// One step of the recursion, R_m = (Gamma_m + x) / (1 + x Gamma_m), given
// x = e_m R_{m+1} and the denominator's reciprocal (which the gradient
// kernel needs as well).
HWY_INLINE CV LayerStep(CV g, CV x, CV inv_den) { return Mul(Add(g, x), inv_den); }

HWY_INLINE CV Denominator(D d, CV g, CV x) {
  return Add(CV{hn::Set(d, 1.0), hn::Zero(d)}, Mul(x, g));
}

// The roots and interface coefficients depend on the samples and q alone,
// so they are formed once for all the thickness sets.
void ReflectionFamilyImpl(const double* lam, const double* lam2, std::size_t n,
                          const PlainEarth& e, std::size_t sets, const double* m2t,
                          double* r_re, double* r_im, double* g_re, double* g_im) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const int layers = e.layers;
  const std::size_t stride = static_cast<std::size_t>(layers);
  // The work arrays bound e.layers, which must lie between 1 and 64.
  CV u[64];
  CV gam[64];
  for (std::size_t i = 0; i < n; i += lanes) {
    const V l = hn::LoadU(d, lam + i);
    const V l2 = hn::LoadU(d, lam2 + i);
    for (int k = 0; k < layers; ++k) u[k] = SqrtRightHalf(d, l2, hn::Set(d, e.q[k]));
    for (int m = 0; m < layers; ++m) {
      const CV w = RootSum(l, u, m);
      gam[m] = InterfaceGamma(d, w, Norm2(w), QAbove(e, m) - e.q[m]);
    }
    for (std::size_t j = 0; j < sets; ++j) {
      // Each set has a row of layers entries, though the recursion reads just the first layers -
      // 1: the last layer has no lower interface.
      const double* tj = m2t + j * stride;
      // Nothing returns from below the last interface, so R there is Gamma alone. With a single
      // layer the loop is skipped and this is the result.
      CV r = gam[layers - 1];
      for (int m = layers - 2; m >= 0; --m) {
        const CV g = gam[m];
        const V tm = hn::Set(d, tj[m]);
        // The factors in m2t must not be positive, as ExpLayer needs Re z <= 0. The cut of -745
        // lies about where e^x falls below the smallest double, so it drops practically nothing.
        const CV er =
            Mul(ExpLayer(d, CV{hn::Mul(u[m].re, tm), hn::Mul(u[m].im, tm)}, -745.0), r);
        r = LayerStep(g, er, Reciprocal(d, Denominator(d, g, er)));
      }
      // R has a row of n samples per set. Gamma of the first interface does not depend on
      // thickness, so it is stored once, after the loop over sets.
      hn::StoreU(r.re, d, r_re + j * n + i);
      hn::StoreU(r.im, d, r_im + j * n + i);
    }
    hn::StoreU(gam[0].re, d, g_re + i);
    hn::StoreU(gam[0].im, d, g_im + i);
  }
}

void ReflectionSamplesImpl(const double* lam, const double* lam2, std::size_t n,
                           const PlainEarth& e, double* r_re, double* r_im, double* g_re,
                           double* g_im) {
  // The family kernel with one set, using the earth's own thickness factors.
  ReflectionFamilyImpl(lam, lam2, n, e, 1, e.m2t, r_re, r_im, g_re, g_im);
}

HWY_INLINE CV Scale(V s, CV a) { return {hn::Mul(s, a.re), hn::Mul(s, a.im)}; }

// acc += w a, acc's real then imaginary lanes at p.
HWY_INLINE void Accumulate(D d, double* p, V w, CV a) {
  const std::size_t lanes = hn::Lanes(d);
  hn::StoreU(hn::MulAdd(w, a.re, hn::LoadU(d, p)), d, p);
  hn::StoreU(hn::MulAdd(w, a.im, hn::LoadU(d, p + lanes)), d, p + lanes);
}

// The forward sweep as ReflectionFamilyImpl (the same operations, so R
// and Gamma1 come out the same), keeping its intermediates; then, per set,
// the backward sweep of GradientOfReflection<false>, each derivative added
// to every coil's sums as soon as it is final. The roots and interface
// terms, and 1/(2u), are shared by the sets.
void ReflectionGradientFamilyImpl(const double* lam, const double* lam2, std::size_t n,
                                  const PlainEarth& e, std::size_t sets, const double* m2t_sets,
                                  const double* const* set_weights, const std::size_t* set_coils,
                                  double* scratch, std::complex<double>* const* set_out,
                                  double* r_re, double* r_im, double* g_re, double* g_im) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  // GradientScratchSize allows kSamplePad lanes per sum, so a wider vector would run past the
  // scratch buffer.
  HWY_ASSERT(lanes <= kSamplePad);
  const int layers = e.layers;
  // Slots per coil: first the derivatives by iq of each layer, then by m2t of the layers - 1
  // thicknesses, then the iq_0 derivative of R - Gamma1. With 3 layers these are slots 0 to 2, 3
  // to 4, and 5.
  const std::size_t params = 2 * static_cast<std::size_t>(layers);
  const std::size_t block = 2 * lanes;  // one complex sum
  std::size_t all_coils = 0;
  for (std::size_t j = 0; j < sets; ++j) all_coils += set_coils[j];
  // The sums are built up across the whole sample loop, so they must start from zero on each call.
  std::fill(scratch, scratch + all_coils * params * block, 0.0);
  const CV one{hn::Set(d, 1.0), hn::Zero(d)};
  CV u[64];
  CV inv_2u[64];   // 1 / (2 u_k)
  CV inv_s[64];    // 1 / (u_{m-1} + u_m)
  CV gam[64];      // Gamma_m
  CV ex[64];       // e_m = e^{u_m m2t_m}
  CV x[64];        // e_m R_{m+1}
  CV inv_den[64];  // 1 / (1 + x_m Gamma_m)
  CV bar_u[64];    // dR / du_m
  CV d_iq[64];     // dR / d iq_m, less what comes through u_m
  for (std::size_t i = 0; i < n; i += lanes) {
    const V l = hn::LoadU(d, lam + i);
    const V l2 = hn::LoadU(d, lam2 + i);
    for (int k = 0; k < layers; ++k) u[k] = SqrtRightHalf(d, l2, hn::Set(d, e.q[k]));
    for (int m = 0; m < layers; ++m) {
      const CV w = RootSum(l, u, m);
      const V n2 = Norm2(w);
      gam[m] = InterfaceGamma(d, w, n2, QAbove(e, m) - e.q[m]);
      const V inv_n2 = hn::Div(hn::Set(d, 1.0), n2);
      // The same 1 / w serves the derivatives of Gamma for all sets, and reuses the norm already
      // formed for Gamma.
      inv_s[m] = CV{hn::Mul(w.re, inv_n2), hn::Neg(hn::Mul(w.im, inv_n2))};
    }
    for (int k = 0; k < layers; ++k) inv_2u[k] = Reciprocal(d, Add(u[k], u[k]));
    hn::StoreU(gam[0].re, d, g_re + i);
    hn::StoreU(gam[0].im, d, g_im + i);
    double* set_scratch = scratch;
    for (std::size_t j = 0; j < sets; ++j) {
      const double* m2t = m2t_sets + j * static_cast<std::size_t>(layers);
      const double* weights = set_weights[j];
      const std::size_t coils = set_coils[j];
      CV r = gam[layers - 1];
      for (int m = layers - 2; m >= 0; --m) {
        const CV g = gam[m];
        const V tm = hn::Set(d, m2t[m]);
        // The exponential, x and the reciprocal denominator are kept because the backward sweep
        // uses all three; R itself need not be kept per layer.
        ex[m] = ExpLayer(d, CV{hn::Mul(u[m].re, tm), hn::Mul(u[m].im, tm)}, -745.0);
        x[m] = Mul(ex[m], r);
        inv_den[m] = Reciprocal(d, Denominator(d, g, x[m]));
        r = LayerStep(g, x[m], inv_den[m]);
      }
      hn::StoreU(r.re, d, r_re + j * n + i);
      hn::StoreU(r.im, d, r_im + j * n + i);

      // These hold derivatives for the current samples and set, so they are cleared here, while
      // the running sums stay in scratch.
      for (int k = 0; k < layers; ++k) {
        bar_u[k] = CV{hn::Zero(d), hn::Zero(d)};
        d_iq[k] = bar_u[k];
      }
      // Through Gamma_m: dGamma/du_{m-1} = dGamma/du_m = -2 Gamma/w, dGamma/d
      // iq_{m-1} = -dGamma/d iq_m = 1/w^2.
      auto through_gamma = [&](int m, CV bar_g) {
        // Valid for m >= 1, since it also writes entry m - 1. The first interface is handled
        // apart, after the sweep, because its upper root lambda depends on no layer.
        const CV bdu = Scale(hn::Set(d, -2.0), Mul(bar_g, Mul(gam[m], inv_s[m])));
        const CV bdiq = Mul(bar_g, Mul(inv_s[m], inv_s[m]));
        bar_u[m - 1] = Add(bar_u[m - 1], bdu);
        d_iq[m - 1] = Add(d_iq[m - 1], bdiq);
        bar_u[m] = Add(bar_u[m], bdu);
        d_iq[m] = Sub(d_iq[m], bdiq);
      };
      CV bar = one;  // dR / dR_m
      CV bar_gamma1 = one;
      CV bar_gamma1_less_one{hn::Zero(d), hn::Zero(d)};
      // Top to bottom, the reverse of the recursion: at the start of step m, bar is the derivative
      // of the surface R by R_m, which needs the factors of all the steps above it.
      for (int m = 0; m + 1 < layers; ++m) {
        // dR_m/dGamma = (1 - x^2)/D^2, dR_m/dx = (1 - Gamma^2)/D^2, D = 1 + x Gamma.
        const CV inv_d2 = Mul(inv_den[m], inv_den[m]);
        const CV bar_gamma = Mul(Mul(bar, Sub(one, Mul(x[m], x[m]))), inv_d2);
        const CV bar_x = Mul(Mul(bar, Sub(one, Mul(gam[m], gam[m]))), inv_d2);
        const CV bar_z = Mul(bar_x, x[m]);  // dx/dz = x, z = u m2t
        bar_u[m] = Add(bar_u[m], Scale(hn::Set(d, m2t[m]), bar_z));
        // A thickness enters through z = u m2t alone, so its derivative is final here and goes to
        // the sums at once. The derivative by u_m also collects a share from the interface below,
        // so it has to wait.
        const CV d_m2t = Mul(bar_z, u[m]);
        for (std::size_t c = 0; c < coils; ++c) {
          const std::size_t at = (c * params + static_cast<std::size_t>(layers + m)) * block;
          Accumulate(d, set_scratch + at, hn::LoadU(d, weights + c * n + i), d_m2t);
        }
        // x = e_m R_{m+1}, so the factor passed down is e_m. Where ExpLayer returned zero, bar
        // becomes zero and the layers below contribute nothing.
        bar = Mul(bar_x, ex[m]);
        if (m == 0) {
          // dR/dGamma1 - 1 = -x (x + 2 Gamma + x Gamma^2)/D^2, free of the
          // difference that cancels where lambda is large.
          bar_gamma1 = bar_gamma;
          // At x = 1e-20 and Gamma = 0.1, the plain derivative rounds to 1 and subtracting 1
          // leaves 0, while this form keeps about -2e-21.
          const CV t =
              Add(Add(x[0], Scale(hn::Set(d, 2.0), gam[0])), Mul(x[0], Mul(gam[0], gam[0])));
          bar_gamma1_less_one = Scale(hn::Set(d, -1.0), Mul(Mul(x[0], t), inv_d2));
        } else {
          through_gamma(m, bar_gamma);
        }
      }
      // At the last interface R equals Gamma, so bar is already the derivative by that Gamma. With
      // one layer R is Gamma1 itself, and the initial values 1 and 0 of the two bar_gamma1
      // variables are right as they stand.
      if (layers > 1) through_gamma(layers - 1, bar);
      // du/d iq = 1/(2u).
      for (int k = 0; k < layers; ++k) {
        // Has to follow the whole sweep, when bar_u is complete. For layer 0 the part through the
        // first interface is still absent and is added just below.
        d_iq[k] = Add(d_iq[k], Mul(bar_u[k], inv_2u[k]));
      }
      // dGamma1/d iq_0, through iq_0 itself and through u_0.
      const CV du0 = Scale(hn::Set(d, -2.0), Mul(gam[0], inv_s[0]));
      // The first term is the path through u_0, the second the direct one, negative because q_0
      // enters dq with a minus sign.
      const CV d_gamma1 =
          Sub(Mul(du0, inv_2u[0]), Mul(inv_s[0], inv_s[0]));
      const CV d0 = Add(d_iq[0], Mul(bar_gamma1, d_gamma1));
      // Gamma1 depends on q_0 alone, so the derivatives of R and of R - Gamma1 differ in this one
      // parameter. That is why a single extra slot serves both.
      const CV d0_less = Add(d_iq[0], Mul(bar_gamma1_less_one, d_gamma1));
      for (std::size_t c = 0; c < coils; ++c) {
        const V w = hn::LoadU(d, weights + c * n + i);
        double* acc = set_scratch + c * params * block;
        Accumulate(d, acc, w, d0);
        Accumulate(d, acc + (params - 1) * block, w, d0_less);
        for (int k = 1; k < layers; ++k) {
          Accumulate(d, acc + static_cast<std::size_t>(k) * block, w, d_iq[k]);
        }
      }
      // Sets may have different coil counts, so their blocks are packed one after another; the
      // pointer returns to the start of scratch for the next samples.
      set_scratch += coils * params * block;
    }
  }
  const double* acc = scratch;
  for (std::size_t j = 0; j < sets; ++j) {
    for (std::size_t k = 0; k < set_coils[j] * params; ++k) {
      // Folds the lanes of each sum into one number, walking scratch in the order in which the
      // sets were packed: real lanes first, imaginary lanes after them.
      set_out[j][k] = {hn::GetLane(hn::SumOfLanes(d, hn::LoadU(d, acc))),
                       hn::GetLane(hn::SumOfLanes(d, hn::LoadU(d, acc + lanes)))};
      acc += block;
    }
  }
}

void ReflectionGradientSumsImpl(const double* lam, const double* lam2, std::size_t n,
                                const PlainEarth& e, const double* weights, std::size_t coils,
                                double* scratch, std::complex<double>* out, double* r_re,
                                double* r_im, double* g_re, double* g_im) {
  // The addresses of weights, coils and out act as arrays of length one, making this a family of a
  // single set.
  ReflectionGradientFamilyImpl(lam, lam2, n, e, 1, e.m2t, &weights, &coils, scratch, &out, r_re,
                               r_im, g_re, g_im);
}

void TaperedGradientSumsImpl(const double* lam, std::size_t n, int count, const double* two_z,
                             double two_b, const double* weights, std::size_t coils,
                             double* scratch, double* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  HWY_ASSERT(lanes <= kSamplePad);
  // Three groups of count sums per coil, weighted by T^2, lambda T^2 and 2 T e^{-two_b lambda}, T
  // being the taper. With count = 2 a coil's results are out[0..1], out[2..3] and out[4..5] in
  // that order.
  const std::size_t per_coil = 3 * static_cast<std::size_t>(count);
  std::fill(scratch, scratch + coils * per_coil * lanes, 0.0);
  // Bounds count at 64 terms.
  V em[64];
  for (std::size_t i = 0; i < n; i += lanes) {
    const V l = hn::LoadU(d, lam + i);
    const V mb = hn::Neg(hn::Mul(hn::Set(d, two_b), l));
    const V taper = hn::Div(hn::Neg(hn::Expm1(d, mb)), l);  // (1 - e^{-2 lambda b}) / lambda
    const V t2 = hn::Mul(taper, taper);
    // The derivative of taper^2 by two_b, because the taper's own derivative by two_b is e^{-two_b
    // lambda}.
    const V tb = hn::Mul(hn::Add(taper, taper), hn::Exp(d, mb));
    // The exponentials depend on lambda and m but not on the coil, so they are formed once and
    // shared by the coil loop.
    for (int m = 0; m < count; ++m) em[m] = hn::Exp(d, hn::Neg(hn::Mul(hn::Set(d, two_z[m]), l)));
    for (std::size_t c = 0; c < coils; ++c) {
      const V w = hn::LoadU(d, weights + c * n + i);
      const V wt2 = hn::Mul(w, t2);
      // The factor lambda comes from differentiating e^{-two_z lambda} by two_z. The minus sign of
      // that derivative is not included in the sum.
      const V wlt2 = hn::Mul(wt2, l);
      const V wtb = hn::Mul(w, tb);
      double* acc = scratch + c * per_coil * lanes;
      for (int m = 0; m < count; ++m) {
        double* a = acc + static_cast<std::size_t>(m) * lanes;
        hn::StoreU(hn::MulAdd(wt2, em[m], hn::LoadU(d, a)), d, a);
        a += static_cast<std::size_t>(count) * lanes;
        hn::StoreU(hn::MulAdd(wlt2, em[m], hn::LoadU(d, a)), d, a);
        a += static_cast<std::size_t>(count) * lanes;
        hn::StoreU(hn::MulAdd(wtb, em[m], hn::LoadU(d, a)), d, a);
      }
    }
  }
  for (std::size_t j = 0; j < coils * per_coil; ++j) {
    out[j] = hn::GetLane(hn::SumOfLanes(d, hn::LoadU(d, scratch + j * lanes)));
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
    // A null b_re means a plain sum of w a, and b_im is then not read. Otherwise the sum is of w
    // (a - b).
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

// kRows rows side by side; each row's sums take the operations of
// WeightedSumImpl's.
template <std::size_t kRows>
HWY_INLINE void RowSums(D d, const double* w, const double* a_re, const double* a_im,
                        const double* b_re, const double* b_im, std::size_t n, double* out) {
  const std::size_t lanes = hn::Lanes(d);
  V sre[kRows];
  V sim[kRows];
  for (std::size_t r = 0; r < kRows; ++r) {
    sre[r] = hn::Zero(d);
    sim[r] = hn::Zero(d);
  }
  for (std::size_t i = 0; i < n; i += lanes) {
    // The samples, less b if given, are formed once per vector and shared by the rows, which
    // differ in their weights alone. Row r of the weights starts at w + r * n.
    V are = hn::LoadU(d, a_re + i);
    V aim = hn::LoadU(d, a_im + i);
    if (b_re != nullptr) {
      are = hn::Sub(are, hn::LoadU(d, b_re + i));
      aim = hn::Sub(aim, hn::LoadU(d, b_im + i));
    }
    for (std::size_t r = 0; r < kRows; ++r) {
      const V wi = hn::LoadU(d, w + r * n + i);
      sre[r] = hn::Add(sre[r], hn::Mul(wi, are));
      sim[r] = hn::Add(sim[r], hn::Mul(wi, aim));
    }
  }
  for (std::size_t r = 0; r < kRows; ++r) {
    out[2 * r] = hn::GetLane(hn::SumOfLanes(d, sre[r]));
    out[2 * r + 1] = hn::GetLane(hn::SumOfLanes(d, sim[r]));
  }
}

void WeightedSumsImpl(const double* w, std::size_t rows, const double* a_re, const double* a_im,
                      const double* b_re, const double* b_im, std::size_t n, double* out) {
  const D d;
  for (std::size_t r = 0; r < rows;) {
    // Batches of up to four rows let each case use a row count fixed at compile time: 10 rows go
    // as 4, 4 and 2. With no rows, out is left untouched.
    const std::size_t count = std::min<std::size_t>(4, rows - r);
    const double* wr = w + r * n;
    double* o = out + 2 * r;
    switch (count) {
      case 1: RowSums<1>(d, wr, a_re, a_im, b_re, b_im, n, o); break;
      case 2: RowSums<2>(d, wr, a_re, a_im, b_re, b_im, n, o); break;
      case 3: RowSums<3>(d, wr, a_re, a_im, b_re, b_im, n, o); break;
      default: RowSums<4>(d, wr, a_re, a_im, b_re, b_im, n, o); break;
    }
    r += count;
  }
}

// Sums w times R, or w times R - Gamma1 when hcp is set, without storing the samples. It forms
// Gamma from differences of roots and divides outright at each step, so its rounding differs from
// that of the reflection kernels.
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
    // Covers the single layer, where the loop never runs and R is Gamma1; with hcp set the
    // difference is then zero.
    CV g1 = r;
    for (int m = layers - 2; m >= 0; --m) {
      const CV g = gamma(m);
      if (m == 0) g1 = g;
      const V tm = hn::Set(d, e.m2t[m]);
      // This cut is far higher than the -745 of the other kernels: e^-50 is about 2e-22, below the
      // rounding of a double near 1. Changing it can alter results where R itself is tiny.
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

// Each export builds the table of per-target versions that HWY_DYNAMIC_DISPATCH looks up by the
// same name, so a new kernel needs a line here before an entry point can call it.
HWY_EXPORT(ReflectionSamplesImpl);
HWY_EXPORT(ReflectionFamilyImpl);
HWY_EXPORT(WeightedSumImpl);
HWY_EXPORT(SeedSumImpl);
HWY_EXPORT(WeightedSumsImpl);
HWY_EXPORT(SinCosImpl);
HWY_EXPORT(ExpImpl);
HWY_EXPORT(BornSamplesImpl);
HWY_EXPORT(ReflectionGradientSumsImpl);
HWY_EXPORT(ReflectionGradientFamilyImpl);
HWY_EXPORT(TaperedGradientSumsImpl);

// In doubles: 2 * layers parameters per coil, two parts each, kSamplePad lanes per part. For 3
// layers and 2 coils that is 24 * kSamplePad. The result covers any vector width the kernel
// accepts.
std::size_t GradientScratchSize(int layers, std::size_t coils) {
  return coils * 2 * static_cast<std::size_t>(layers) * 2 * kSamplePad;
}

void ReflectionGradientSums(const double* lam, const double* lam2, std::size_t n,
                            const PlainEarth& earth, const double* w, std::size_t coils,
                            double* scratch, std::complex<double>* out, double* r_re,
                            double* r_im, double* g_re, double* g_im) {
  HWY_DYNAMIC_DISPATCH(ReflectionGradientSumsImpl)(lam, lam2, n, earth, w, coils, scratch, out,
                                                   r_re, r_im, g_re, g_im);
}

void ReflectionGradientFamily(const double* lam, const double* lam2, std::size_t n,
                              const PlainEarth& earth, std::size_t sets, const double* m2t,
                              const double* const* w, const std::size_t* coils, double* scratch,
                              std::complex<double>* const* out, double* r_re, double* r_im,
                              double* g_re, double* g_im) {
  // Scratch must hold the coils of all the sets together, so its size follows from the sum of the
  // coils entries. out[j] receives 2 * layers values for each coil of set j.
  HWY_DYNAMIC_DISPATCH(ReflectionGradientFamilyImpl)(lam, lam2, n, earth, sets, m2t, w, coils,
                                                     scratch, out, r_re, r_im, g_re, g_im);
}

// Three real sums per term and coil, so there is no factor of two for an imaginary part as in
// GradientScratchSize.
std::size_t TaperedScratchSize(int count, std::size_t coils) {
  return coils * 3 * static_cast<std::size_t>(count) * kSamplePad;
}

void TaperedGradientSums(const double* lam, std::size_t n, int count, const double* two_z,
                         double two_b, const double* w, std::size_t coils, double* scratch,
                         double* out) {
  HWY_DYNAMIC_DISPATCH(TaperedGradientSumsImpl)(lam, n, count, two_z, two_b, w, coils, scratch,
                                                out);
}

void BornSamples(const double* lam, std::size_t n, int count, const double* c_re,
                 const double* c_im, const double* two_z, double two_b, double* a_re,
                 double* a_im) {
  HWY_DYNAMIC_DISPATCH(BornSamplesImpl)(lam, n, count, c_re, c_im, two_z, two_b, a_re, a_im);
}

void ExpSamples(const double* x, std::size_t n, double* ours, double* reference) {
  HWY_DYNAMIC_DISPATCH(ExpImpl)(x, n, ours, reference);
}

void SinCosSamples(const double* x, std::size_t n, double* s, double* c) {
  HWY_DYNAMIC_DISPATCH(SinCosImpl)(x, n, s, c);
}

void ReflectionSamples(const double* lam, const double* lam2, std::size_t n,
                       const PlainEarth& earth, double* r_re, double* r_im, double* g_re,
                       double* g_im) {
  HWY_DYNAMIC_DISPATCH(ReflectionSamplesImpl)(lam, lam2, n, earth, r_re, r_im, g_re, g_im);
}

void ReflectionFamily(const double* lam, const double* lam2, std::size_t n,
                      const PlainEarth& earth, std::size_t sets, const double* m2t, double* r_re,
                      double* r_im, double* g_re, double* g_im) {
  HWY_DYNAMIC_DISPATCH(ReflectionFamilyImpl)(lam, lam2, n, earth, sets, m2t, r_re, r_im, g_re,
                                             g_im);
}

std::complex<double> WeightedSum(const double* w, const double* a_re, const double* a_im,
                                 const double* b_re, const double* b_im, std::size_t n) {
  double out[2];
  // The kernel writes the real sum to out[0] and the imaginary one to out[1].
  HWY_DYNAMIC_DISPATCH(WeightedSumImpl)(w, a_re, a_im, b_re, b_im, n, out);
  return {out[0], out[1]};
}

void WeightedSums(const double* w, std::size_t rows, const double* a_re, const double* a_im,
                  const double* b_re, const double* b_im, std::size_t n,
                  std::complex<double>* out) {
  // std::complex<double> is laid out as two doubles, real first.
  HWY_DYNAMIC_DISPATCH(WeightedSumsImpl)(w, rows, a_re, a_im, b_re, b_im, n,
                                         reinterpret_cast<double*>(out));
}

std::complex<double> SeedSum(const double* lam, const double* lam2, const double* w,
                             std::size_t n, const PlainEarth& earth, bool hcp) {
  double out[2];
  HWY_DYNAMIC_DISPATCH(SeedSumImpl)(lam, lam2, w, n, earth, hcp, out);
  return {out[0], out[1]};
}

}  // namespace qxem::detail
#endif
