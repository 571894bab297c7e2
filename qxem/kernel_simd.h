// The kernels' inner loops over sample wavenumbers, vectorised across the
// samples of one earth (never across earths, so that a result does not
// depend on its neighbours in a batch). The code paths for the processor
// are chosen at run time. Sample counts are multiples of kSamplePad; the
// callers pad with valid wavenumbers and zero weights. A vector holds at
// most kSamplePad samples.
#pragma once

#include <complex>
#include <cstddef>

namespace qxem::detail {

inline constexpr std::size_t kSamplePad = 8;

// The earth at one frequency for the vector kernels: q[k] = omega mu0
// sigma_k (u_k^2 = lambda^2 + i q[k]) and m2t[k] = -2 t_k.
struct PlainEarth {
  int layers = 0;
  const double* q = nullptr;
  const double* m2t = nullptr;
};

// The accurate transform's reflection coefficient R and top interface
// coefficient Gamma1 at n samples, as kernels.h's Reflection.
void ReflectionSamples(const double* lam, const double* lam2, std::size_t n,
                       const PlainEarth& earth, double* r_re, double* r_im, double* g_re,
                       double* g_im);

// ReflectionSamples for `sets` earths that share q and differ in their
// thicknesses alone: set j's m2t at m2t + j L (earth.m2t unused), its R at
// r_re + j n and r_im + j n. Gamma1, the same for all, once. A set gives R
// bit for bit as ReflectionSamples does with its m2t.
void ReflectionFamily(const double* lam, const double* lam2, std::size_t n,
                      const PlainEarth& earth, std::size_t sets, const double* m2t, double* r_re,
                      double* r_im, double* g_re, double* g_im);

// The accurate transform's reflection gradient (derivatives.h's
// GradientOfReflection<false>) at n samples, summed with each of `coils`
// rows of weights w (row c at w + c n). Per coil, 2L sums from
// out + c 2L: sum_i w_ci dR_i/d iq_k for k < L, then sum_i w_ci dR_i/d m2t_k
// for k < L - 1, then sum_i w_ci d(R_i - Gamma1_i)/d iq_0; iq_k = i q[k].
// r and g receive R and Gamma1 at every sample as ReflectionSamples gives
// them. scratch holds GradientScratchSize(L, coils) values.
std::size_t GradientScratchSize(int layers, std::size_t coils);
void ReflectionGradientSums(const double* lam, const double* lam2, std::size_t n,
                            const PlainEarth& earth, const double* w, std::size_t coils,
                            double* scratch, std::complex<double>* out, double* r_re,
                            double* r_im, double* g_re, double* g_im);

// ReflectionGradientSums for `sets` earths that share q and differ in
// their thicknesses, as ReflectionFamily: set j's m2t at m2t + j L, its
// weights w[j] (coils[j] rows), its sums to out[j], its R at r_re + j n and
// r_im + j n; Gamma1 once. scratch holds GradientScratchSize(L, sum of
// coils) values. Each set's R and sums come out as ReflectionGradientSums
// gives them alone.
void ReflectionGradientFamily(const double* lam, const double* lam2, std::size_t n,
                              const PlainEarth& earth, std::size_t sets, const double* m2t,
                              const double* const* w, const std::size_t* coils, double* scratch,
                              std::complex<double>* const* out, double* r_re, double* r_im,
                              double* g_re, double* g_im);

// The derivatives of BornSamples' A(lambda) in its coefficients, summed with
// each row of w as above, T = (1 - e^{-2 lambda b}) / lambda. Per coil,
// from out + c (3 count), three runs of count sums:
//   dA/dc_m = e^{-2 lambda z_m} T^2,  lambda dA/dc_m,  2 T e^{-2 lambda b} e^{-2 lambda z_m}
// (dA/d(2 z_m) = -c_m lambda dA/dc_m; dA/d(2 b) is sum_m c_m times the last).
// scratch holds TaperedScratchSize(count, coils) values.
std::size_t TaperedScratchSize(int count, std::size_t coils);
void TaperedGradientSums(const double* lam, std::size_t n, int count, const double* two_z,
                         double two_b, const double* w, std::size_t coils, double* scratch,
                         double* out);

// sum_i w[i] (a[i] - b[i]); b may be null (then sum_i w[i] a[i]).
std::complex<double> WeightedSum(const double* w, const double* a_re, const double* a_im,
                                 const double* b_re, const double* b_im, std::size_t n);

// WeightedSum of each of `rows` rows of weights (row r at w + r n) with the
// same a and b, out[r] as WeightedSum gives it alone.
void WeightedSums(const double* w, std::size_t rows, const double* a_re, const double* a_im,
                  const double* b_re, const double* b_im, std::size_t n,
                  std::complex<double>* out);

// The seed transform's filter sum over n samples, the interactive
// program's kernel: HCP sum_i w[i] (R - Gamma1), VCP sum_i w[i] R, with
// Gamma_m = (u_{m-1} - u_m)/(u_m + u_{m-1}) and layer terms whose exponent's
// real part is not above -50 taken as zero. q[k] = 2 pi mu0 f / RESIST_k,
// m2t[k] = -2 THICK_k.
std::complex<double> SeedSum(const double* lam, const double* lam2, const double* w,
                             std::size_t n, const PlainEarth& earth, bool hcp);

// The tapered high-wavenumber terms of R lambda^2 over lambda^2:
//   A(lambda) = sum_m c_m e^{-2 lambda z_m} ((1 - e^{-2 lambda b}) / lambda)^2,
// two_z[m] = 2 z_m, two_b = 2 b.
void BornSamples(const double* lam, std::size_t n, int count, const double* c_re,
                 const double* c_im, const double* two_z, double two_b, double* a_re,
                 double* a_im);

// e^x of n values in (-745, 0] as the layer terms form it (ours), and by
// the vector library's own exponential (reference), for a check that the
// two agree to the bit.
void ExpSamples(const double* x, std::size_t n, double* ours, double* reference);

// sin and cos of n values (|x| <= 1000) as the vector kernels form them.
void SinCosSamples(const double* x, std::size_t n, double* s, double* c);

}  // namespace qxem::detail
