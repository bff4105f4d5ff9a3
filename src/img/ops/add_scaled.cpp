#include "img/ops/add_scaled.h"

#include <algorithm>
#include <cstring>

#include "platform/cpu.h"

// Vectors pass between the helpers below by value; every helper is inlined into the kernel
// that uses it, so the calling convention for 32-byte vectors never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tsl::ops_detail {

namespace {

using F32x8 = float __attribute__((vector_size(32)));
constexpr size_t LANES = 8;

[[gnu::always_inline]] inline F32x8 load8(const float* p) {
  F32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store8(float* p, const F32x8& v) { std::memcpy(p, &v, sizeof v); }

// Compiled once per path; the plain one runs the 8-float vectors as pairs of 4.
[[gnu::always_inline]] inline void rows_body(float* out, const float* const* in, const float* k, size_t taps, size_t n,
                                             bool first) {
  const F32x8 zero{};
  size_t x = 0;
  for (; x + 8 * LANES <= n; x += 8 * LANES) {
    F32x8 a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero, a6 = zero, a7 = zero;
    if (!first) {
      a0 = load8(out + x), a1 = load8(out + x + 8), a2 = load8(out + x + 16), a3 = load8(out + x + 24);
      a4 = load8(out + x + 32), a5 = load8(out + x + 40), a6 = load8(out + x + 48), a7 = load8(out + x + 56);
    }
    for (size_t t = 0; t < taps; ++t) {
      const float* p = in[t] + x;
      const F32x8 kt = zero + k[t];
      a0 = a0 + kt * load8(p);
      a1 = a1 + kt * load8(p + 8);
      a2 = a2 + kt * load8(p + 16);
      a3 = a3 + kt * load8(p + 24);
      a4 = a4 + kt * load8(p + 32);
      a5 = a5 + kt * load8(p + 40);
      a6 = a6 + kt * load8(p + 48);
      a7 = a7 + kt * load8(p + 56);
    }
    store8(out + x, a0);
    store8(out + x + 8, a1);
    store8(out + x + 16, a2);
    store8(out + x + 24, a3);
    store8(out + x + 32, a4);
    store8(out + x + 40, a5);
    store8(out + x + 48, a6);
    store8(out + x + 56, a7);
  }
  for (; x + 4 * LANES <= n; x += 4 * LANES) {
    F32x8 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    if (!first) a0 = load8(out + x), a1 = load8(out + x + 8), a2 = load8(out + x + 16), a3 = load8(out + x + 24);
    for (size_t t = 0; t < taps; ++t) {
      const float* p = in[t] + x;
      const F32x8 kt = zero + k[t];
      a0 = a0 + kt * load8(p);
      a1 = a1 + kt * load8(p + 8);
      a2 = a2 + kt * load8(p + 16);
      a3 = a3 + kt * load8(p + 24);
    }
    store8(out + x, a0);
    store8(out + x + 8, a1);
    store8(out + x + 16, a2);
    store8(out + x + 24, a3);
  }
  for (; x + LANES <= n; x += LANES) {
    F32x8 a = first ? zero : load8(out + x);
    for (size_t t = 0; t < taps; ++t) a = a + k[t] * load8(in[t] + x);
    store8(out + x, a);
  }
  for (; x < n; ++x) {
    float a = first ? 0.0f : out[x];
    for (size_t t = 0; t < taps; ++t) a = a + k[t] * in[t][x];
    out[x] = a;
  }
}

void rows_plain(float* out, const float* const* in, const float* k, size_t taps, size_t n, bool first) {
  rows_body(out, in, k, taps, n, first);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void rows_avx2(float* out, const float* const* in, const float* k, size_t taps, size_t n,
                                       bool first) {
  rows_body(out, in, k, taps, n, first);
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
