#include "img/ops/add_scaled.h"

#include <algorithm>
#include <cstring>

#include "platform/cpu.h"

// Vectors pass between the helpers below by value; every helper is inlined into the kernel
// that uses it, so the calling convention for 32-byte vectors never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tsl::ops_detail {

namespace {

using F32x4 = float __attribute__((vector_size(16)));
using F32x8 = float __attribute__((vector_size(32)));

template <typename V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// `B` consecutive vectors of sums from x on: each lane adds its taps in order, the sums held
// in registers across all of them. Several vectors at once keep the adders busy while one
// addition's result is awaited.
template <typename V, size_t B>
[[gnu::always_inline]] inline void rows_block(float* out, const float* const* in, const float* k, size_t taps,
                                              size_t x, bool first) {
  constexpr size_t L = sizeof(V) / sizeof(float);
  V a[B];
#pragma GCC unroll 8
  for (size_t b = 0; b < B; ++b) a[b] = first ? V{} : load<V>(out + x + b * L);
  for (size_t t = 0; t < taps; ++t) {
    const float* p = in[t] + x;
    const V kt = V{} + k[t];
#pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b) a[b] = a[b] + kt * load<V>(p + b * L);
  }
#pragma GCC unroll 8
  for (size_t b = 0; b < B; ++b) store(out + x + b * L, a[b]);
}

// Compiled once per path on that path's widest vectors: 8 floats with AVX2, 4 (which every
// x86-64 processor and every target with 128-bit vectors holds in one register) otherwise.
template <typename V>
[[gnu::always_inline]] inline void rows_body(float* out, const float* const* in, const float* k, size_t taps, size_t n,
                                             bool first) {
  constexpr size_t L = sizeof(V) / sizeof(float);
  size_t x = 0;
  for (; x + 8 * L <= n; x += 8 * L) rows_block<V, 8>(out, in, k, taps, x, first);
  for (; x + 4 * L <= n; x += 4 * L) rows_block<V, 4>(out, in, k, taps, x, first);
  for (; x + L <= n; x += L) rows_block<V, 1>(out, in, k, taps, x, first);
  for (; x < n; ++x) {
    float a = first ? 0.0f : out[x];
    for (size_t t = 0; t < taps; ++t) a = a + k[t] * in[t][x];
    out[x] = a;
  }
}

void rows_plain(float* out, const float* const* in, const float* k, size_t taps, size_t n, bool first) {
  rows_body<F32x4>(out, in, k, taps, n, first);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void rows_avx2(float* out, const float* const* in, const float* k, size_t taps, size_t n,
                                       bool first) {
  rows_body<F32x8>(out, in, k, taps, n, first);
}
#endif

}  // namespace

void add_scaled_rows(float* out, const float* const* in, const float* k, size_t taps, size_t n, bool first) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_features().avx2) return rows_avx2(out, in, k, taps, n, first);
#endif
  rows_plain(out, in, k, taps, n, first);
}

}  // namespace tsl::ops_detail
