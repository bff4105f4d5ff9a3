#pragma once
// Which road the JPEG codec's hot loops take: the vector road (the same loops compiled for AVX2
// and vectorised, chosen at run time on processors that have it) or the plain road (the same
// loops compiled for the baseline processor). Both give the same bytes, bit for bit: the loops
// use integer arithmetic, or float arithmetic whose per-lane order vectorisation keeps (no
// fused multiply-add on either road). platform/cpu.h chooses the road.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/cpu.h"

namespace tsl {

// Whether the vector road is taken now.
inline bool jpeg_vector_path() { return platform::cpu_features().avx2; }

// Whether the vector road's integer loops may also use BMI2's shifts (every processor with
// AVX2 that we know of has them, but they are their own feature).
inline bool jpeg_bmi2_path() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("bmi2");
  return has && jpeg_vector_path();
#else
  return false;
#endif
}

#if defined(__x86_64__) || defined(__i386__)
// Transposes eight rows of eight floats: the separable transforms' turn between their passes.
[[gnu::always_inline, gnu::target("avx2")]] inline void jpeg_transpose8(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}
#endif

}  // namespace tsl

// Marks the vector-road copy of a hot function (x86 only; elsewhere both roads are plain).
#if defined(__x86_64__) || defined(__i386__)
#define TSL_JPEG_VECTOR_TARGET [[gnu::target("avx2")]]
#else
#define TSL_JPEG_VECTOR_TARGET
#endif
