#include "flow/fb_error.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "img/ops/sample.h"
#include "platform/cpu.h"
#include "util/error.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// Vectors pass between the helpers below by value; each is inlined into the kernel, so the
// calling convention for 32-byte vectors never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tsl {
namespace {

// The length of (x, y) as the C library's float hypot gives it: for finite values the square
// root of the sum of the exact squares in double, rounded once to float. Inline, as it runs
// for every cell of every pair.
float length(float x, float y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::hypot(x, y);
  return static_cast<float>(std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y));
}

// The planes and bounds of one call.
struct FbPlanes {
  const float* fu;
  const float* fv;
  const float* bu;
  const float* bv;
  size_t W = 0, H = 0;
  // X below W - 1 puts floor(X) + 1 inside; NaN fails every comparison. Sides beyond 2^24
  // have no exact float bound and take the general path (bounds of 0 let nothing through).
  float xlast = 0.0f, ylast = 0.0f;
};

// The error at pixel (x, y): sample_bilinear of the two backward planes, the same taps in the
// same order, read from the planes as they are rather than from an interleaved copy.
inline float pixel_error(const FbPlanes& f, size_t x, size_t y) {
  const size_t W = f.W;
  const size_t p = y * W + x;
  const float u = f.fu[p], v = f.fv[p];
  // Through int64_t: a signed conversion is one instruction, an unsigned one a branch.
  const float X = static_cast<float>(static_cast<int64_t>(x)) + u, Y = static_cast<float>(static_cast<int64_t>(y)) + v;
  float su = 0.0f, sv = 0.0f;
  if (X >= 0.0f && X < f.xlast && Y >= 0.0f && Y < f.ylast) {
    // All four taps inside (the common case): the floors are truncations and no tap needs
    // its own test. Same taps, weights and order as below.
    const int32_t cx = static_cast<int32_t>(X), cy = static_cast<int32_t>(Y);
    const float fx = X - static_cast<float>(cx), fy = Y - static_cast<float>(cy);
    const size_t q = static_cast<size_t>(cy) * W + static_cast<size_t>(cx);
    const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy, w11 = fx * fy;
    su = (((su + f.bu[q] * w00) + f.bu[q + 1] * w10) + f.bu[q + W] * w01) + f.bu[q + W + 1] * w11;
    sv = (((sv + f.bv[q] * w00) + f.bv[q + 1] * w10) + f.bv[q + W] * w01) + f.bv[q + W + 1] * w11;
  } else if (std::isfinite(X) && std::isfinite(Y)) {
    const int64_t w = static_cast<int64_t>(W), h = static_cast<int64_t>(f.H);
    const float xf = std::floor(X), yf = std::floor(Y);
    const float fx = X - xf, fy = Y - yf;
    const int64_t x0 = sample_detail::floor_index(xf), y0 = sample_detail::floor_index(yf);
    auto add = [&](int64_t col, int64_t row, float weight) {
      if (col < 0 || col >= w || row < 0 || row >= h) return;
      const size_t q = static_cast<size_t>(row) * W + static_cast<size_t>(col);
      su += f.bu[q] * weight;
      sv += f.bv[q] * weight;
    };
    add(x0, y0, (1.0f - fx) * (1.0f - fy));
    add(x0 + 1, y0, fx * (1.0f - fy));
    add(x0, y0 + 1, (1.0f - fx) * fy);
    add(x0 + 1, y0 + 1, fx * fy);
  }
  return length(u + su, v + sv);
}

void rows_plain(const FbPlanes& f, float* out) {
  platform::clear_upper_vector_state();  // after the result's zero-fill, a library call
  for (size_t y = 0; y < f.H; ++y)
    for (size_t x = 0; x < f.W; ++x) out[y * f.W + x] = pixel_error(f, x, y);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight pixels a step where all eight have their four taps inside and finite results; other
// steps and the row's tail go pixel by pixel. Each lane does pixel_error's operations in its
// order (no fused multiply-adds), with the length's double square root, so the bits are the
// plain path's. Tap indices are 32-bit: the caller keeps the planes below 2^31 values.
#define TSL_FB_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

// Samples p0[0], p0[1], p1[0], p1[1].
TSL_FB_AVX2 __m128 two_pairs(const float* p0, const float* p1) {
  int64_t a, c;
  std::memcpy(&a, p0, 8);
  std::memcpy(&c, p1, 8);
  return _mm_castsi128_ps(_mm_set_epi64x(c, a));
}

// Each lane's taps b[k] and b[k + 1] (k from `at`, plus `offset`), read as one pair by a plain
// load: a gather costs several times as much on processors whose microcode guards it.
TSL_FB_AVX2 void tap_pairs(const float* b, const int32_t (&at)[8], size_t offset, __m256& left, __m256& right) {
  const float* p = b + offset;
  const __m256 v0 = _mm256_set_m128(two_pairs(p + at[4], p + at[5]), two_pairs(p + at[0], p + at[1]));
  const __m256 v1 = _mm256_set_m128(two_pairs(p + at[6], p + at[7]), two_pairs(p + at[2], p + at[3]));
  left = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
  right = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
}

// The bilinear sum of one backward plane over eight pixels' taps, in pixel_error's order; `at`
// holds each lane's first tap, the others are one to the right and one row below.
TSL_FB_AVX2 __m256 taps_avx2(const float* b, const int32_t (&at)[8], size_t W, __m256 w00, __m256 w10, __m256 w01,
                             __m256 w11) {
  __m256 s00, s10, s01, s11;
  tap_pairs(b, at, 0, s00, s10);
  tap_pairs(b, at, W, s01, s11);
  __m256 s = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(s00, w00));
  s = _mm256_add_ps(s, _mm256_mul_ps(s10, w10));
  s = _mm256_add_ps(s, _mm256_mul_ps(s01, w01));
  return _mm256_add_ps(s, _mm256_mul_ps(s11, w11));
}

// taps_avx2 where the eight lanes' first taps are consecutive from b + q: the same samples
// read by four plain loads.
TSL_FB_AVX2 __m256 run_taps_avx2(const float* b, size_t q, size_t W, __m256 w00, __m256 w10, __m256 w01, __m256 w11) {
  const float* s0 = b + q;
  __m256 s = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(_mm256_loadu_ps(s0), w00));
  s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(s0 + 1), w10));
  s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(s0 + W), w01));
  return _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(s0 + W + 1), w11));
}

// length() of four finite pairs: the double square root of the exact squares' sum.
TSL_FB_AVX2 __m128 length4_avx2(__m128 a, __m128 b) {
  const __m256d ad = _mm256_cvtps_pd(a), bd = _mm256_cvtps_pd(b);
  return _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(ad, ad), _mm256_mul_pd(bd, bd))));
}
#undef TSL_FB_AVX2

[[gnu::target("avx2")]] void rows_avx2(const FbPlanes& f, float* out) {
  const size_t W = f.W;
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), inf = _mm256_set1_ps(INFINITY);
  const __m256 xlast = _mm256_set1_ps(f.xlast), ylast = _mm256_set1_ps(f.ylast);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i width = _mm256_set1_epi32(static_cast<int32_t>(W));
  const __m256 steps = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (size_t y = 0; y < f.H; ++y) {
    const __m256 yv = _mm256_set1_ps(static_cast<float>(static_cast<int64_t>(y)));
    size_t x = 0;
    for (; x + 8 <= W; x += 8) {
      const size_t p = y * W + x;
      const __m256 u = _mm256_loadu_ps(f.fu + p), v = _mm256_loadu_ps(f.fv + p);
      // x + lane is a whole number below 2^24: exact in float, as each pixel's conversion.
      const __m256 X = _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(static_cast<int64_t>(x))), steps), u);
      const __m256 Y = _mm256_add_ps(yv, v);
      const __m256 inside = _mm256_and_ps(
          _mm256_and_ps(_mm256_cmp_ps(X, zero, _CMP_GE_OQ), _mm256_cmp_ps(X, xlast, _CMP_LT_OQ)),
          _mm256_and_ps(_mm256_cmp_ps(Y, zero, _CMP_GE_OQ), _mm256_cmp_ps(Y, ylast, _CMP_LT_OQ)));
      if (_mm256_movemask_ps(inside) != 0xff) {
        for (size_t k = 0; k < 8; ++k) out[p + k] = pixel_error(f, x + k, y);
        continue;
      }
      const __m256i cx = _mm256_cvttps_epi32(X), cy = _mm256_cvttps_epi32(Y);
      const __m256 fx = _mm256_sub_ps(X, _mm256_cvtepi32_ps(cx)), fy = _mm256_sub_ps(Y, _mm256_cvtepi32_ps(cy));
      const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
      const __m256 w00 = _mm256_mul_ps(gx, gy), w10 = _mm256_mul_ps(fx, gy);
      const __m256 w01 = _mm256_mul_ps(gx, fy), w11 = _mm256_mul_ps(fx, fy);
      const __m256i q = _mm256_add_epi32(_mm256_mullo_epi32(cy, width), cx);
      // A smooth flow mostly moves the eight pixels together: their taps are then runs of
      // consecutive samples, which four vector loads read for a fraction of 32 lane loads' cost.
      const __m256i first = _mm256_permutevar8x32_epi32(q, _mm256_setzero_si256());
      __m256 a, b;
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(q, _mm256_add_epi32(first, lanes))) == -1) {
        const size_t q0 = static_cast<size_t>(_mm256_cvtsi256_si32(q));
        a = _mm256_add_ps(u, run_taps_avx2(f.bu, q0, W, w00, w10, w01, w11));
        b = _mm256_add_ps(v, run_taps_avx2(f.bv, q0, W, w00, w10, w01, w11));
      } else {
        alignas(32) int32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), q);
        a = _mm256_add_ps(u, taps_avx2(f.bu, at, W, w00, w10, w01, w11));
        b = _mm256_add_ps(v, taps_avx2(f.bv, at, W, w00, w10, w01, w11));
      }
      const __m256 finite = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(a, abs_mask), inf, _CMP_LT_OQ),
                                          _mm256_cmp_ps(_mm256_and_ps(b, abs_mask), inf, _CMP_LT_OQ));
      if (_mm256_movemask_ps(finite) != 0xff) {
        for (size_t k = 0; k < 8; ++k) out[p + k] = pixel_error(f, x + k, y);
        continue;
      }
      const __m128 lo = length4_avx2(_mm256_castps256_ps128(a), _mm256_castps256_ps128(b));
      const __m128 hi = length4_avx2(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1));
      _mm256_storeu_ps(out + p, _mm256_set_m128(hi, lo));
    }
    for (; x < W; ++x) out[y * W + x] = pixel_error(f, x, y);
  }
}
#endif

}  // namespace

std::vector<float> flow_fb_error(const FlowField& forward, const FlowField& backward, size_t W, size_t H) {
  const size_t n = W * H;
  if (forward.u.size() != n || forward.v.size() != n || backward.u.size() != n || backward.v.size() != n)
    internal_error("flow_fb_error: flows do not hold width x height values");
  FbPlanes f{forward.u.data(), forward.v.data(), backward.u.data(), backward.v.data(), W, H};
  constexpr size_t EXACT = size_t{1} << 24;
  if (W <= EXACT && H <= EXACT) {
    f.xlast = static_cast<float>(W - 1);
    f.ylast = static_cast<float>(H - 1);
  }
  std::vector<float> out(n);
#if defined(__x86_64__) && defined(__GNUC__)
  // Tap indices within 2^31 - 1: the last tap is at most n - 1.
  if (platform::cpu_features().avx2 && n < (size_t{1} << 31)) {
    rows_avx2(f, out.data());
    return out;
  }
#endif
  rows_plain(f, out.data());
  return out;
}

}  // namespace tsl
