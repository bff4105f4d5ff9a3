#include "sift/row_kernels.h"

#include <cmath>
#include <cstring>

#include "platform/cpu.h"
#include "sift/descriptor.h"

// Vectors pass between the helpers below by value; every helper is inlined into the kernel
// that uses it, so the calling convention for 32-byte vectors never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tsl {

namespace {

#define TSL_INLINE [[gnu::always_inline]] inline

using F32x8 = float __attribute__((vector_size(32)));
using I32x8 = int32_t __attribute__((vector_size(32)));
using U32x8 = uint32_t __attribute__((vector_size(32)));
constexpr size_t LANES = 8;
// Orientation histogram bins per degree: 36 bins over 360 degrees.
constexpr float ORI_BINS_PER_DEGREE = 0.1f;
// Exponent factor of the descriptor's gaussian window: -1 / (2 (DESC_WIDTH / 2)^2) with
// DESC_WIDTH = 4 cells, so exp(-d^2 / 8), d in cells.
constexpr float DESC_WEIGHT = -0.125f;
// The descriptor's orientation bins: 8 over 360 degrees.
constexpr int32_t DESC_BINS = 8;
constexpr float DESC_BINS_PER_DEGREE = 0.022222223f;  // 8 / 360

TSL_INLINE F32x8 load8(const float* p) {
  F32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TSL_INLINE void store8(float* p, const F32x8& v) { std::memcpy(p, &v, sizeof v); }

TSL_INLINE F32x8 splat(float v) { return F32x8{} + v; }

// std::max and std::min lane by lane: (a < b) ? b : a and (b < a) ? b : a.
TSL_INLINE F32x8 vmax(const F32x8& a, const F32x8& b) { return a < b ? b : a; }
TSL_INLINE F32x8 vmin(const F32x8& a, const F32x8& b) { return b < a ? b : a; }

// Lane k of a comparison's result (all ones or zero) as bit k.
TSL_INLINE unsigned lane_bits(const I32x8& m) {
  unsigned bits = 0;
  for (size_t k = 0; k < LANES; ++k) bits |= (m[k] != 0 ? 1u : 0u) << k;
  return bits;
}

// sift_window_exp lane by lane: x = k ln 2 + r with |r| <= ln 2 / 2, k rounded by the
// 1.5 x 2^23 shifter; ln 2 split into a head with 12 zero low bits (k x head exact for the
// |k| <= 116 that -80 allows) and a tail; exp(r) by its Taylor series to r^7 / 7! (remainder
// below 6e-9) and 2^k put into the exponent.
TSL_INLINE F32x8 window_exp8(F32x8 x) {
  constexpr float LOG2E = 1.44269504f;
  constexpr float LN2_HI = 0.693145751953125f;
  constexpr float LN2_LO = 1.42860677e-06f;
  constexpr float SHIFTER = 12582912.0f;
  const F32x8 lowest = splat(-80.0f);
  x = x < lowest ? lowest : x;
  const F32x8 t = x * LOG2E + SHIFTER;
  const F32x8 kf = t - SHIFTER;
  const F32x8 r = (x - kf * LN2_HI) - kf * LN2_LO;
  F32x8 p = splat(1.98412698e-04f);  // 1 / 7!
  p = p * r + 1.38888889e-03f;
  p = p * r + 8.33333333e-03f;
  p = p * r + 4.16666667e-02f;
  p = p * r + 1.66666667e-01f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const I32x8 k = reinterpret_cast<I32x8>(t) - reinterpret_cast<I32x8>(splat(SHIFTER));
  return p * reinterpret_cast<F32x8>((k + 127) << 23);
}

// Correctly rounded square roots, as std::sqrt gives lane by lane (of non-negative values,
// so there is no error to report): two 4-lane roots, which both roads have.
TSL_INLINE F32x8 vsqrt(const F32x8& v) {
#if defined(__x86_64__) && defined(__GNUC__)
  using F32x4 = float __attribute__((vector_size(16)));
  const F32x4 lo = {v[0], v[1], v[2], v[3]}, hi = {v[4], v[5], v[6], v[7]};
  const F32x4 a = __builtin_ia32_sqrtps(lo), b = __builtin_ia32_sqrtps(hi);
  return F32x8{a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
#else
  F32x8 r;
  for (size_t k = 0; k < LANES; ++k) r[k] = std::sqrt(v[k]);
  return r;
#endif
}

// std::floor of values well inside the 32-bit integers (a descriptor sample's bin
// coordinates, within -30..30): the truncation, less one below zero. A zero's sign may
// differ, which no later sum sees.
TSL_INLINE float floor_small(float v) {
  const float t = static_cast<float>(static_cast<int32_t>(v));
  return t > v ? t - 1.0f : t;
}

TSL_INLINE F32x8 floor_small8(const F32x8& v) {
  const F32x8 t = __builtin_convertvector(__builtin_convertvector(v, I32x8), F32x8);
  return t > v ? t - 1.0f : t;
}

// atan2_deg of descriptor.cpp, lane by lane, its branches made selections of the same values.
TSL_INLINE F32x8 atan2_deg8(const F32x8& y, const F32x8& x) {
  const U32x8 abs_mask = U32x8{} + 0x7fffffffu;
  const F32x8 ax = reinterpret_cast<F32x8>(reinterpret_cast<U32x8>(x) & abs_mask);
  const F32x8 ay = reinterpret_cast<F32x8>(reinterpret_cast<U32x8>(y) & abs_mask);
  const F32x8 hi = vmax(ax, ay), lo = vmin(ax, ay);
  const F32x8 zero{};
  const F32x8 a = hi > zero ? lo / hi : zero;
  const I32x8 big = a > splat(0.41421356f);
  const F32x8 z = big ? (a - 1.0f) / (a + 1.0f) : a;
  const F32x8 z2 = z * z;
  F32x8 r = (((splat(8.05374449538e-2f) * z2 - 1.38776856032e-1f) * z2 + 1.99777106478e-1f) * z2 - 3.33329491539e-1f) *
                z2 * z + z;
  r = big ? r + 0.78539816f : r;
  r = ay > ax ? 1.57079633f - r : r;
  r = x < zero ? 3.14159265f - r : r;
  r = y < zero ? -r : r;
  return r * 57.2957795f;
}

// The kernels' bodies, compiled once per road.
template <bool Avx2>
struct Body {
  // Both in one pass, so that the extremes are formed while the layers' rows stream in from
  // memory; each difference is formed the same way wherever it is needed, so the bits are
  // those of the difference row.
  TSL_INLINE static void difference_extremes3(const float* hi, const float* lo, float* d, float* hmax, float* hmin,
                                              size_t n) {
    auto diff = [&](size_t x) { return hi[x] - lo[x]; };
    if (n < 3) {
      for (size_t x = 0; x < n; ++x) d[x] = diff(x);
      return;
    }
    d[0] = diff(0);
    size_t x = 1;
    for (; x + LANES <= n - 1; x += LANES) {
      const F32x8 l = load8(hi + x - 1) - load8(lo + x - 1), c = load8(hi + x) - load8(lo + x),
                  r = load8(hi + x + 1) - load8(lo + x + 1);
      store8(d + x, c);
      store8(hmax + x, vmax(vmax(l, c), r));
      store8(hmin + x, vmin(vmin(l, c), r));
    }
    for (; x < n - 1; ++x) {
      const float l = diff(x - 1), c = diff(x), r = diff(x + 1);
      d[x] = c;
      hmax[x] = std::max(std::max(l, c), r);
      hmin[x] = std::min(std::min(l, c), r);
    }
    d[n - 1] = diff(n - 1);
  }

  // The block's largest value including v itself: v reaching it means no neighbour exceeds
  // v, which is the test (equal neighbours do not disqualify).
  TSL_INLINE static size_t extrema(const float* cur, const float* const* hmax, const float* const* hmin, size_t x0,
                                   size_t x1, uint32_t* out) {
    size_t count = 0;
    auto one = [&](size_t x) {
      const float v = cur[x];
      float m = hmax[0][x], s = hmin[0][x];
      for (size_t k = 1; k < 9; ++k) {
        m = std::max(m, hmax[k][x]);
        s = std::min(s, hmin[k][x]);
      }
      if ((v > 0.0f && v >= m) || (v < 0.0f && v <= s)) out[count++] = static_cast<uint32_t>(x);
    };
    size_t x = x0;
    const F32x8 zero{};
    // The layer's own three rows first (entries 3 to 5): on smooth differences most groups
    // of eight hold no pixel that passes even those, and skip the other six rows. Maxima and
    // minima of NaN-free values do not depend on the order they are taken in.
    for (; x + LANES <= x1; x += LANES) {
      const F32x8 v = load8(cur + x);
      F32x8 m = vmax(vmax(load8(hmax[3] + x), load8(hmax[4] + x)), load8(hmax[5] + x));
      F32x8 s = vmin(vmin(load8(hmin[3] + x), load8(hmin[4] + x)), load8(hmin[5] + x));
      const I32x8 own = ((v > zero) & (v >= m)) | ((v < zero) & (v <= s));
      if (lane_bits(own) == 0) continue;
      for (size_t k : {0, 1, 2, 6, 7, 8}) {
        m = vmax(m, load8(hmax[k] + x));
        s = vmin(s, load8(hmin[k] + x));
      }
      const I32x8 hit = ((v > zero) & (v >= m)) | ((v < zero) & (v <= s));
      for (unsigned bits = lane_bits(hit); bits != 0; bits &= bits - 1)
        out[count++] = static_cast<uint32_t>(x + static_cast<size_t>(__builtin_ctz(bits)));
    }
    for (; x < x1; ++x) one(x);
    return count;
  }

  TSL_INLINE static void gradient_bins(const float* row, ptrdiff_t stride, size_t n, int32_t* bin, float* mag) {
    auto one = [&](size_t t) {
      const float* p = row + t;
      const float dx = p[1] - p[-1];
      const float dy = p[-stride] - p[stride];
      float dir = atan2_deg(dy, dx);
      if (dir < 0.0f) dir += 360.0f;
      // dir x 0.1 lies in [0, 36]: half away from zero is the truncation plus one from .5 on.
      const float v = dir * ORI_BINS_PER_DEGREE;
      int32_t b = static_cast<int32_t>(v);
      if (v - static_cast<float>(b) >= 0.5f) ++b;
      if (b >= 36) b -= 36;
      bin[t] = b;
      mag[t] = std::sqrt(dx * dx + dy * dy);
    };
    if (n < LANES) {
      for (size_t t = 0; t < n; ++t) one(t);
      return;
    }
    const F32x8 zero{};
    // A short tail is taken as the last full vector: the lanes it repeats get the same values.
    for (size_t t = 0;; t += LANES) {
      if (t + LANES > n) t = n - LANES;
      const float* p = row + t;
      const F32x8 dx = load8(p + 1) - load8(p - 1);
      const F32x8 dy = load8(p - stride) - load8(p + stride);
      F32x8 dir = atan2_deg8(dy, dx);
      dir = dir < zero ? dir + 360.0f : dir;
      const F32x8 v = dir * ORI_BINS_PER_DEGREE;
      I32x8 b = __builtin_convertvector(v, I32x8);
      b = v - __builtin_convertvector(b, F32x8) >= splat(0.5f) ? b + 1 : b;
      b = b >= 36 ? b - 36 : b;
      std::memcpy(bin + t, &b, sizeof b);
      store8(mag + t, vsqrt(dx * dx + dy * dy));
      if (t + LANES == n) break;
    }
  }

  // The trilinear split of one kept sample, shared by both loops below so their
  // operations are the same. Vectors or single floats alike.
  template <typename F, typename I>
  TSL_INLINE static void split(const F& mag, F rbin, F cbin, F obin, I& cell, F (&part)[8], auto floor_of,
                               auto to_int) {
    const F r0f = floor_of(rbin), c0f = floor_of(cbin), o0f = floor_of(obin);
    rbin -= r0f;
    cbin -= c0f;
    obin -= o0f;
    I o0 = to_int(o0f);
    o0 = o0 < 0 ? o0 + DESC_BINS : o0;
    o0 = o0 >= DESC_BINS ? o0 - DESC_BINS : o0;
    cell = ((to_int(r0f) + 1) * 6 + (to_int(c0f) + 1)) * 10 + o0;
    const F v_r1 = mag * rbin, v_r0 = mag - v_r1;
    const F v_rc11 = v_r1 * cbin, v_rc10 = v_r1 - v_rc11;
    const F v_rc01 = v_r0 * cbin, v_rc00 = v_r0 - v_rc01;
    part[7] = v_rc11 * obin;
    part[6] = v_rc11 - part[7];
    part[5] = v_rc10 * obin;
    part[4] = v_rc10 - part[5];
    part[3] = v_rc01 * obin;
    part[2] = v_rc01 - part[3];
    part[1] = v_rc00 * obin;
    part[0] = v_rc00 - part[1];
  }

  TSL_INLINE static void descriptor_samples(const float* row, ptrdiff_t stride, int64_t j0, size_t n, float cos_t,
                                            float sin_t, float i_cos, float i_sin, float a,
                                            const DescriptorSampleRow& out) {
    auto one = [&](size_t t) {
      const float j = static_cast<float>(j0 + static_cast<int64_t>(t));
      const float c_rot = j * cos_t - i_sin, r_rot = j * sin_t + i_cos;
      const float rbin = r_rot + 1.5f, cbin = c_rot + 1.5f;
      const bool keep = rbin > -1.0f && rbin < 4.0f && cbin > -1.0f && cbin < 4.0f;
      out.keep[t] = keep;
      if (!keep) return;
      const float* p = row + t;
      const float dx = p[1] - p[-1];
      const float dy = p[-stride] - p[stride];
      float ori = atan2_deg(dy, dx);
      if (ori < 0.0f) ori += 360.0f;
      const float weight = window_exp8(splat((c_rot * c_rot + r_rot * r_rot) * DESC_WEIGHT))[0];
      const float mag = weight * std::sqrt(dx * dx + dy * dy);
      float part[8];
      split(mag, rbin, cbin, (ori - a) * DESC_BINS_PER_DEGREE, out.cell[t], part, floor_small,
            [](float v) { return static_cast<int32_t>(v); });
      for (size_t q = 0; q < 8; ++q) out.part[q][t] = part[q];
    };
    if (n < LANES) {
      for (size_t t = 0; t < n; ++t) one(t);
      return;
    }
    const F32x8 zero{};
    const F32x8 steps = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};
    for (size_t t = 0;; t += LANES) {
      if (t + LANES > n) t = n - LANES;  // the tail, as in gradient_bins
      // Whole numbers well below 2^24: the float sums are exact, as each lane's own conversion.
      const F32x8 j = splat(static_cast<float>(j0 + static_cast<int64_t>(t))) + steps;
      const F32x8 c_rot = j * cos_t - i_sin, r_rot = j * sin_t + i_cos;
      const F32x8 rbin = r_rot + 1.5f, cbin = c_rot + 1.5f;
      const I32x8 keep = (rbin > -1.0f) & (rbin < 4.0f) & (cbin > -1.0f) & (cbin < 4.0f);
      const I32x8 one_or_zero = keep & 1;
      std::memcpy(out.keep + t, &one_or_zero, sizeof one_or_zero);
      if (lane_bits(keep) == 0) {
        if (t + LANES == n) break;
        continue;
      }
      const float* p = row + t;
      const F32x8 dx = load8(p + 1) - load8(p - 1);
      const F32x8 dy = load8(p - stride) - load8(p + stride);
      F32x8 ori = atan2_deg8(dy, dx);
      ori = ori < zero ? ori + 360.0f : ori;
      const F32x8 mag = window_exp8((c_rot * c_rot + r_rot * r_rot) * DESC_WEIGHT) * vsqrt(dx * dx + dy * dy);
      I32x8 cell;
      F32x8 part[8];
      // Lanes that do not count hold bin coordinates of the window too, small enough to
      // convert, and a finite weight; their results are never read.
      split(mag, rbin, cbin, (ori - a) * DESC_BINS_PER_DEGREE, cell, part, floor_small8,
            [](const F32x8& v) { return __builtin_convertvector(v, I32x8); });
      std::memcpy(out.cell + t, &cell, sizeof cell);
      for (size_t q = 0; q < 8; ++q) store8(out.part[q] + t, part[q]);
      if (t + LANES == n) break;
    }
  }
};

void difference_extremes3_plain(const float* hi, const float* lo, float* d, float* hmax, float* hmin, size_t n) {
  Body<false>::difference_extremes3(hi, lo, d, hmax, hmin, n);
}
size_t extrema_plain(const float* cur, const float* const* hmax, const float* const* hmin, size_t x0, size_t x1,
                     uint32_t* out) {
  return Body<false>::extrema(cur, hmax, hmin, x0, x1, out);
}
void gradient_bins_plain(const float* row, ptrdiff_t stride, size_t n, int32_t* bin, float* mag) {
  Body<false>::gradient_bins(row, stride, n, bin, mag);
}

void descriptor_samples_plain(const float* row, ptrdiff_t stride, int64_t j0, size_t n, float cos_t, float sin_t,
                              float i_cos, float i_sin, float a, const DescriptorSampleRow& out) {
  Body<false>::descriptor_samples(row, stride, j0, n, cos_t, sin_t, i_cos, i_sin, a, out);
}

constexpr SiftRowKernels PLAIN = {difference_extremes3_plain, extrema_plain, gradient_bins_plain,
                                  descriptor_samples_plain};

#if defined(__x86_64__) && defined(__GNUC__)
#define TSL_SIFT_VECTOR [[gnu::target("avx2")]]
TSL_SIFT_VECTOR void difference_extremes3_avx2(const float* hi, const float* lo, float* d, float* hmax, float* hmin,
                                               size_t n) {
  Body<true>::difference_extremes3(hi, lo, d, hmax, hmin, n);
}
TSL_SIFT_VECTOR size_t extrema_avx2(const float* cur, const float* const* hmax, const float* const* hmin, size_t x0,
                                    size_t x1, uint32_t* out) {
  return Body<true>::extrema(cur, hmax, hmin, x0, x1, out);
}
TSL_SIFT_VECTOR void gradient_bins_avx2(const float* row, ptrdiff_t stride, size_t n, int32_t* bin, float* mag) {
  Body<true>::gradient_bins(row, stride, n, bin, mag);
}
TSL_SIFT_VECTOR void descriptor_samples_avx2(const float* row, ptrdiff_t stride, int64_t j0, size_t n, float cos_t,
                                             float sin_t, float i_cos, float i_sin, float a,
                                             const DescriptorSampleRow& out) {
  Body<true>::descriptor_samples(row, stride, j0, n, cos_t, sin_t, i_cos, i_sin, a, out);
}
#undef TSL_SIFT_VECTOR

constexpr SiftRowKernels AVX2 = {difference_extremes3_avx2, extrema_avx2, gradient_bins_avx2,
                                 descriptor_samples_avx2};

#endif

#undef TSL_INLINE

}  // namespace

float sift_window_exp(float x) { return window_exp8(splat(x))[0]; }

const SiftRowKernels& sift_row_kernels(bool vector) {
  return vector && platform::detected_cpu_features().avx2 ? AVX2 : PLAIN;
}

const SiftRowKernels& sift_row_kernels() { return platform::cpu_features().avx2 ? AVX2 : PLAIN; }

}  // namespace tsl
