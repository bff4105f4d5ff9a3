// The checksums of util/deflate.h: CRC-32 and Adler-32, each with a plain path and a vector
// path. Both are integer sums, so the paths give the same value on every input; the vector
// path runs where platform::cpu_features() allows AVX2 and the input is long enough to gain.
#include <algorithm>
#include <array>

#include "platform/cpu.h"
#include "util/deflate.h"
#include "util/deflate_format.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TSL_CHECKSUM_VECTOR 1
#else
#define TSL_CHECKSUM_VECTOR 0
#endif

namespace tsl {

namespace {

using deflate_format::load64;

// Slicing by 8: table k gives the CRC contribution of a byte followed by k zero bytes.
struct Crc32Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  Crc32Tables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b)
      for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
};

const Crc32Tables& crc32_tables() {
  static const Crc32Tables tables;  // thread-safe one-time initialisation
  return tables;
}

// Carries the CRC state c (not complemented) over n bytes.
uint32_t crc32_plain(uint32_t c, const uint8_t* p, size_t n) {
  const auto& t = crc32_tables().t;
  while (n >= 8) {
    uint64_t v = load64(p) ^ c;
    c = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
        t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return c;
}

constexpr uint32_t ADLER_MOD = 65521;
// The most bytes whose sums cannot overflow 32 bits from any start below ADLER_MOD:
// 255 n (n + 1) / 2 + (n + 1) (ADLER_MOD - 1) < 2^32.
constexpr size_t ADLER_NMAX = 5552;

// Carries the Adler-32 sums a and b over n bytes.
void adler32_plain(uint32_t& a, uint32_t& b, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t k = std::min(n, ADLER_NMAX);
    n -= k;
    for (; k >= 4; k -= 4, p += 4) {
      a += p[0];
      b += a;
      a += p[1];
      b += a;
      a += p[2];
      b += a;
      a += p[3];
      b += a;
    }
    for (; k > 0; --k) {
      a += *p++;
      b += a;
    }
    a %= ADLER_MOD;
    b %= ADLER_MOD;
  }
}

#if TSL_CHECKSUM_VECTOR
// CRC-32 by folding with carry-less multiplication: four 128-bit lanes take in 64 bytes per
// step, each lane multiplied forward by x^512 (mod P) and the new data added; the lanes are
// then folded into one (x^128), that one reduced to 64 and 32 bits, and a Barrett reduction
// gives the 32-bit state. The constants are powers of x modulo the bit-reflected polynomial
// 0x1DB710641, shifted for the reflected bit order: k1 = x^(4*128+32), k2 = x^(4*128-32),
// k3 = x^(128+32), k4 = x^(128-32), k5 = x^64, and mu = x^64 / P for the Barrett step.
// Takes a multiple of 16 bytes, at least 64.
#define TSL_CRC_VECTOR gnu::target("avx2,pclmul")
[[gnu::always_inline, TSL_CRC_VECTOR]] inline __m128i load128(const uint8_t* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
// x times x^k plus d: the low half times one constant plus the high half times the other.
[[gnu::always_inline, TSL_CRC_VECTOR]] inline __m128i fold(__m128i x, __m128i k, __m128i d) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), d);
}

[[TSL_CRC_VECTOR]] uint32_t crc32_fold(uint32_t c, const uint8_t* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = fold(x0, k1k2, load128(p));
    x1 = fold(x1, k1k2, load128(p + 16));
    x2 = fold(x2, k1k2, load128(p + 32));
    x3 = fold(x3, k1k2, load128(p + 48));
  }
  x0 = fold(x0, k3k4, x1);
  x0 = fold(x0, k3k4, x2);
  x0 = fold(x0, k3k4, x3);
  for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, k3k4, load128(p));
  // 128 -> 64 bits (appending 32 zero bits), then -> 32 bits.
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(k3k4, x0, 0x01));
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k5, 0x00));
  // Barrett reduction: q = floor(x / P) by mu, then x - q P.
  __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), poly_mu, 0x10), mask32);
  x0 = _mm_xor_si128(x0, _mm_clmulepi64_si128(q, poly_mu, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(x0, 1));
}

// Adler-32 on 64 bytes per step, as two halves of 32: a gains the byte sums (sums of
// absolute differences from zero); b gains 64 a from before the step, the bytes of each
// half weighted 32 down to 1 (multiply-add of bytes by weights: each 16-bit sum is at most
// 255 x 63, so the two halves' sums add without overflow before one multiply-add by one
// widens them), and 32 more times the first half's bytes, which lie 32 further from the end.
// The loop takes two steps at a time with their partial sums kept apart, which roughly halves
// the chain of additions through `va` per byte and lets the steps' multiplies overlap (about
// 15 % faster than one step a time); the second step's `va_before` is the first's plus the
// first step's sums. The lanes hold parts of a and b; at most ADLER_NMAX bytes go between
// reductions, as in the plain path, so no lane overflows. Takes a multiple of 64 bytes.
[[gnu::always_inline, gnu::target("avx2")]] inline uint32_t lane_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

[[gnu::always_inline, gnu::target("avx2")]] inline __m256i load256(const uint8_t* q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// A step's bytes weighted 32 down to 1 per half, summed in 16 bits (at most 2 x 255 x 63) and
// widened to 32 by the multiply-add by one.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i weighted(__m256i lo, __m256i hi, __m256i weights) {
  return _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo, weights), _mm256_maddubs_epi16(hi, weights)),
                           _mm256_set1_epi16(1));
}

[[gnu::target("avx2")]] void adler32_avx2(uint32_t& a, uint32_t& b, const uint8_t* p, size_t n) {
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
                       8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i zero = _mm256_setzero_si256();
  while (n > 0) {
    const size_t steps = std::min(n, ADLER_NMAX / 64 * 64) / 64;
    n -= steps * 64;
    __m256i va = zero, vb = zero, va_before = zero, first_half = zero;
    size_t k = 0;
    for (; k + 2 <= steps; k += 2, p += 128) {
      const __m256i x0 = load256(p), x1 = load256(p + 32), x2 = load256(p + 64), x3 = load256(p + 96);
      const __m256i s0 = _mm256_sad_epu8(x0, zero), s2 = _mm256_sad_epu8(x2, zero);
      const __m256i step0 = _mm256_add_epi32(s0, _mm256_sad_epu8(x1, zero));
      const __m256i step1 = _mm256_add_epi32(s2, _mm256_sad_epu8(x3, zero));
      va_before = _mm256_add_epi32(va_before, _mm256_add_epi32(_mm256_add_epi32(va, va), step0));
      va = _mm256_add_epi32(va, _mm256_add_epi32(step0, step1));
      first_half = _mm256_add_epi32(first_half, _mm256_add_epi32(s0, s2));
      vb = _mm256_add_epi32(vb, _mm256_add_epi32(weighted(x0, x1, weights), weighted(x2, x3, weights)));
    }
    if (k < steps) {
      const __m256i lo = load256(p), hi = load256(p + 32);
      p += 64;
      va_before = _mm256_add_epi32(va_before, va);
      const __m256i sum_lo = _mm256_sad_epu8(lo, zero);
      va = _mm256_add_epi32(va, _mm256_add_epi32(sum_lo, _mm256_sad_epu8(hi, zero)));
      first_half = _mm256_add_epi32(first_half, sum_lo);
      vb = _mm256_add_epi32(vb, weighted(lo, hi, weights));
    }
    b += a * static_cast<uint32_t>(steps * 64) + lane_sum(vb) + (lane_sum(first_half) << 5) + (lane_sum(va_before) << 6);
    a += lane_sum(va);
    a %= ADLER_MOD;
    b %= ADLER_MOD;
  }
}
#endif

}  // namespace

const std::array<uint32_t, 256>& crc32_table() { return crc32_tables().t[0]; }

uint32_t crc32_bytes(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  const uint8_t* p = data.data();
  size_t n = data.size();
#if TSL_CHECKSUM_VECTOR
  // The avx2 feature includes carry-less multiplication.
  if (n >= 64 && platform::cpu_features().avx2) {
    const size_t whole = n & ~size_t{15};
    c = crc32_fold(c, p, whole);
    p += whole;
    n -= whole;
  }
#endif
  return ~crc32_plain(c, p, n);
}

uint32_t adler32(std::span<const uint8_t> data) {
  uint32_t a = 1, b = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
#if TSL_CHECKSUM_VECTOR
  if (n >= 64 && platform::cpu_features().avx2) {
    const size_t whole = n & ~size_t{63};
    adler32_avx2(a, b, p, whole);
    p += whole;
    n -= whole;
  }
#endif
  adler32_plain(a, b, p, n);
  return b << 16 | a;
}

}  // namespace tsl
