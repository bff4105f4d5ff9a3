#include "img/jpeg/idct.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TSL_JPEG_AVX2_KERNELS 1
#endif

#include "img/jpeg/simd.h"

namespace tsl {

namespace {

// Round half away from zero, clamped to 0..255.
[[gnu::always_inline]] inline uint8_t round_sample(float s) {
  const float v = std::min(std::max(s, 0.0f), 255.0f);
  auto i = static_cast<int>(v);
  if (v - static_cast<float>(i) >= 0.5f) ++i;
  return static_cast<uint8_t>(i);
}

// The sample of a flat block: the DC through the two 1-point bases C(0) (tx0 and ty0, summed
// from 0 as the basis sums are), a quarter and the level shift.
[[gnu::always_inline]] inline uint8_t flat_sample(int16_t dc, float q0, float tx0, float ty0) {
  const float t = 0.0f + tx0 * (static_cast<float>(dc) * q0);
  return round_sample((0.0f + ty0 * t) * 0.25f + 128.0f);
}

// The transforms factored into butterflies. The 8-point one is the scaled form of Arai, Agui
// and Nakajima: five multiplies and 29 additions instead of 64 products. The factors
// sqrt(2) cos(k pi / 16) it leaves on input k are folded into the dequantisation; its even
// half is the 4-point transform, whose input k carries the factor of 8-point input 2k, and
// the 2-point transform is one addition and one subtraction. Every pass returns sqrt(2) times
// the basis sum, so a 2-D result is 8 times the sample less 128 at every size: the
// dequantisation takes the 1/8 as well (exact: a power of two), and the level shift and the
// half for rounding ride on the DC term, which reaches every sample with weight 1.
constexpr double BUTTERFLY_SCALE[8] = {1.0, 1.3870398453221475, 1.3065629648763766, 1.1758756024193588,
                                       1.0, 0.7856949583871023, 0.5411961001461971, 0.2758993792829431};
constexpr float BUTTERFLY_BIAS = 128.5f;
constexpr float SQRT2 = 1.4142135623730951f;
constexpr float TWO_C2 = 1.8477590650225735f;           // 2 cos(pi / 8)
constexpr float TWO_C2_MINUS_C6 = 1.0823922002923938f;  // 2 (cos(pi / 8) - cos(3 pi / 8))
constexpr float TWO_C2_PLUS_C6 = 2.613125929752753f;    // 2 (cos(pi / 8) + cos(3 pi / 8))

// The dequantisation table of the butterflies of a bw x bh block: q[v][u] x scale[v] x
// scale[u] / 8, rounded once, where the scale of input k of an n-point pass is that of
// 8-point input 8k / n; 0 outside the kept frequencies.
std::array<float, 64> butterfly_quant(const std::array<uint16_t, 64>& quant, uint32_t bw, uint32_t bh) {
  std::array<float, 64> q{};
  for (uint32_t v = 0; v < bh; ++v)
    for (uint32_t u = 0; u < bw; ++u)
      q[v * 8 + u] = static_cast<float>(quant[v * 8 + u] * BUTTERFLY_SCALE[v * 8 / bh] * BUTTERFLY_SCALE[u * 8 / bw] * 0.125);
  return q;
}

// The 8-point transform's last stage: even half e0..e3 against odd half o4..o7.
template <typename T>
[[gnu::always_inline]] inline void idct8_out(T* p, const T& e0, const T& e1, const T& e2, const T& e3, const T& o4,
                                             const T& o5, const T& o6, const T& o7) {
  p[0] = e0 + o7;
  p[7] = e0 - o7;
  p[1] = e1 + o6;
  p[6] = e1 - o6;
  p[2] = e2 + o5;
  p[5] = e2 - o5;
  p[3] = e3 + o4;
  p[4] = e3 - o4;
}

// One 8-point pass in place over p[0..7], of which only the first N (1, 2, 4 or 8) may be
// non-zero. T is a float, or a vector of floats whose lanes are independent passes: each lane
// does the scalar's operations in the same order, so both roads round alike (no multiply-add
// is fused on either). The shorter forms leave out the operations on the inputs known to be
// zero: adding or subtracting a zero, or multiplying one, changes at most the sign of a zero,
// and a zero of either sign gives the same sample.
template <int N, typename T>
[[gnu::always_inline]] inline void idct8_pass(T* p) {
  if constexpr (N == 1) {
    for (int i = 1; i < 8; ++i) p[i] = p[0];
  } else if constexpr (N == 2) {
    const T e = p[0], o7 = p[1];
    const T b11 = p[1] * SQRT2;
    const T z5 = p[1] * TWO_C2;
    const T b10 = z5 - p[1] * TWO_C2_MINUS_C6;
    const T o6 = z5 - o7, o5 = b11 - o6, o4 = b10 - o5;
    idct8_out(p, e, e, e, e, o4, o5, o6, o7);
  } else if constexpr (N == 4) {
    const T a2 = p[2] * SQRT2 - p[2];
    const T e0 = p[0] + p[2], e3 = p[0] - p[2], e1 = p[0] + a2, e2 = p[0] - a2;
    const T d = p[1] - p[3];
    const T o7 = p[1] + p[3];
    const T b11 = d * SQRT2;
    const T z5 = d * TWO_C2;
    const T b10 = z5 - p[1] * TWO_C2_MINUS_C6;
    const T b12 = z5 + p[3] * TWO_C2_PLUS_C6;
    const T o6 = b12 - o7, o5 = b11 - o6, o4 = b10 - o5;
    idct8_out(p, e0, e1, e2, e3, o4, o5, o6, o7);
  } else {
    // Even half: a 4-point transform of inputs 0, 2, 4, 6.
    const T a0 = p[0] + p[4], a1 = p[0] - p[4];
    const T a3 = p[2] + p[6];
    const T a2 = (p[2] - p[6]) * SQRT2 - a3;
    const T e0 = a0 + a3, e3 = a0 - a3, e1 = a1 + a2, e2 = a1 - a2;
    // Odd half: inputs 1, 3, 5, 7 through one shared rotation.
    const T z13 = p[5] + p[3], z10 = p[5] - p[3], z11 = p[1] + p[7], z12 = p[1] - p[7];
    const T o7 = z11 + z13;
    const T b11 = (z11 - z13) * SQRT2;
    const T z5 = (z10 + z12) * TWO_C2;
    const T b10 = z5 - z12 * TWO_C2_MINUS_C6;
    const T b12 = z5 - z10 * TWO_C2_PLUS_C6;
    const T o6 = b12 - o7, o5 = b11 - o6, o4 = b10 - o5;
    idct8_out(p, e0, e1, e2, e3, o4, o5, o6, o7);
  }
}

// One pass of `Points` (1, 2, 4 or 8) in place over p[0..Points - 1], every input in use.
template <int Points, typename T>
[[gnu::always_inline]] inline void idct_pass(T* p) {
  if constexpr (Points == 8) {
    idct8_pass<8>(p);
  } else if constexpr (Points == 4) {
    const T a0 = p[0] + p[2], a1 = p[0] - p[2];
    const T a3 = p[1] + p[3];
    const T a2 = (p[1] - p[3]) * SQRT2 - a3;
    p[0] = a0 + a3;
    p[3] = a0 - a3;
    p[1] = a1 + a2;
    p[2] = a1 - a2;
  } else if constexpr (Points == 2) {
    const T a = p[0];
    p[0] = a + p[1];
    p[1] = a - p[1];
  }
}

// A butterfly result (the sample plus a half, unclamped) as a sample: truncated, negative
// values to 0 and values from 255 on to 255. The vector road's conversion and saturating
// packs give exactly this.
[[gnu::always_inline]] inline uint8_t butterfly_sample(float r) {
  const float c = std::min(r, 255.0f);
  return c < 0.0f ? 0 : static_cast<uint8_t>(static_cast<int>(c));
}

#if TSL_JPEG_AVX2_KERNELS
// Eight flat samples from the DCs of eight blocks `step` coefficients apart, lane by lane
// flat_sample (truncation plus a step is round_sample's rounding of a clamped value).
TSL_JPEG_VECTOR_TARGET void flat8_avx2(const int16_t* blocks, size_t step, float q0, float tx0, float ty0,
                                       uint8_t* out) {
  const __m256i dc = _mm256_setr_epi32(blocks[0], blocks[step], blocks[2 * step], blocks[3 * step], blocks[4 * step],
                                       blocks[5 * step], blocks[6 * step], blocks[7 * step]);
  const __m256 t = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(_mm256_set1_ps(tx0),
                                                                    _mm256_mul_ps(_mm256_cvtepi32_ps(dc), _mm256_set1_ps(q0))));
  const __m256 s = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(_mm256_set1_ps(ty0), t));
  const __m256 c = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(s, _mm256_set1_ps(0.25f)), _mm256_set1_ps(128.0f)),
                                               _mm256_setzero_ps()),
                                 _mm256_set1_ps(255.0f));
  const __m256i i = _mm256_cvttps_epi32(c);
  const __m256 rem = _mm256_sub_ps(c, _mm256_cvtepi32_ps(i));
  const __m256i r = _mm256_sub_epi32(i, _mm256_castps_si256(_mm256_cmp_ps(rem, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

// Within each 128-bit half, bytes (x, y) at x * 4 + y gathered by row: y * 4 + x.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i bytes_by_row(__m256i b) {
  return _mm256_shuffle_epi8(b, _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12,
                                                 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
}

// Eight vectors of results, lane y of vector x the result for sample (y, x), as bytes
// (butterfly_sample), stored as rows [y0, y1) of `bw` samples. The transpose is done on the
// bytes, which takes a fraction of the shuffles a float transpose takes.
[[gnu::always_inline, gnu::target("avx2")]] inline void store_transposed(const __m256* r, uint32_t bw, uint32_t y0,
                                                                         uint32_t y1, uint8_t* out, size_t stride) {
  const __m256 top = _mm256_set1_ps(255.0f);
  __m256i c[8];
#pragma GCC unroll 8
  for (int x = 0; x < 8; ++x) c[x] = _mm256_cvttps_epi32(_mm256_min_ps(r[x], top));
  // Bytes (x, y) at x * 4 + y of each 128-bit half: columns 0..3 in b0, 4..7 in b1, rows 0..3
  // in the low halves and 4..7 in the high ones; negative values saturate to 0.
  const __m256i b0 = _mm256_packus_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
  const __m256i b1 = _mm256_packus_epi16(_mm256_packs_epi32(c[4], c[5]), _mm256_packs_epi32(c[6], c[7]));
  const __m256i t0 = bytes_by_row(b0), t1 = bytes_by_row(b1);
  // Rows 0, 1 | 4, 5 and rows 2, 3 | 6, 7, eight bytes each.
  const __m256i lo = _mm256_unpacklo_epi32(t0, t1), hi = _mm256_unpackhi_epi32(t0, t1);
  if (bw == 8 && y0 == 0 && y1 == 8) {
    const __m128i lo1 = _mm256_extracti128_si256(lo, 1), hi1 = _mm256_extracti128_si256(hi, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(lo));
    _mm_storeh_pd(reinterpret_cast<double*>(out + stride), _mm_castsi128_pd(_mm256_castsi256_si128(lo)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * stride), _mm256_castsi256_si128(hi));
    _mm_storeh_pd(reinterpret_cast<double*>(out + 3 * stride), _mm_castsi128_pd(_mm256_castsi256_si128(hi)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * stride), lo1);
    _mm_storeh_pd(reinterpret_cast<double*>(out + 5 * stride), _mm_castsi128_pd(lo1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6 * stride), hi1);
    _mm_storeh_pd(reinterpret_cast<double*>(out + 7 * stride), _mm_castsi128_pd(hi1));
    return;
  }
  alignas(32) uint64_t rows[8];  // rows 0, 1, 4, 5, 2, 3, 6, 7
  _mm256_store_si256(reinterpret_cast<__m256i*>(rows), lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(rows + 4), hi);
  constexpr int AT[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  for (uint32_t y = y0; y < y1; ++y) std::memcpy(out + (y - y0) * stride, rows + AT[y], bw);
}

// The butterflies of a bw x bh block (BW, BH of 4 or 8) whose non-zero coefficients lie in
// frequency rows below R and columns below C: one lane per column, then one per row.
template <int BW, int BH, int R, int C>
TSL_JPEG_VECTOR_TARGET void bfly_avx2(const int16_t* coef, const float* qb, uint32_t y0, uint32_t y1, uint8_t* out,
                                      size_t stride) {
  __m256 r[8];
#pragma GCC unroll 8
  for (int v = 0; v < R; ++v)
    r[v] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + v * 8)))),
                         _mm256_loadu_ps(qb + v * 8));
  r[0] = _mm256_add_ps(r[0], _mm256_setr_ps(BUTTERFLY_BIAS, 0, 0, 0, 0, 0, 0, 0));
  if constexpr (BH == 8) {
    idct8_pass<R>(r);
  } else {
#pragma GCC unroll 8
    for (int v = R; v < 8; ++v) r[v] = _mm256_setzero_ps();
    idct_pass<BH>(r);
  }
  jpeg_transpose8(r);
  if constexpr (BW == 8) {
    idct8_pass<C>(r);
  } else {
    idct_pass<BW>(r);
#pragma GCC unroll 8
    for (int x = BW; x < 8; ++x) r[x] = _mm256_setzero_ps();
  }
  store_transposed(r, BW, y0, y1, out, stride);
}

// The column class of a full-size block: how many leading frequency columns may be non-zero.
template <int R>
TSL_JPEG_VECTOR_TARGET void bfly8_cols_avx2(int cols, const int16_t* coef, const float* qb, uint32_t y0, uint32_t y1,
                                            uint8_t* out, size_t stride) {
  if (cols <= 2) return bfly_avx2<8, 8, R, 2>(coef, qb, y0, y1, out, stride);
  if (cols <= 4) return bfly_avx2<8, 8, R, 4>(coef, qb, y0, y1, out, stride);
  bfly_avx2<8, 8, R, 8>(coef, qb, y0, y1, out, stride);
}

// The vector road's full-size block: output rows [y0, y1). The flat case is flat_sample;
// otherwise the butterflies, with the passes shortened to the frequency rows and columns in use.
TSL_JPEG_VECTOR_TARGET void block8_avx2(const int16_t* coef, float q0, float tx0, float ty0, const float* qb,
                                        uint32_t y0, uint32_t y1, uint8_t* out, size_t stride) {
  const __m256i zero = _mm256_setzero_si256();
  uint32_t nz[4];  // two bits per non-zero coefficient, two frequency rows per entry
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 16 * k));
    nz[k] = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(c, zero)));
  }
  if ((nz[0] & ~3u) == 0 && (nz[1] | nz[2] | nz[3]) == 0) {
    const uint8_t value = flat_sample(coef[0], q0, tx0, ty0);
    for (uint32_t y = y0; y < y1; ++y) std::memset(out + (y - y0) * stride, value, 8);
    return;
  }
  const uint32_t cols_mask = nz[0] | nz[0] >> 16 | nz[1] | nz[1] >> 16 | nz[2] | nz[2] >> 16 | nz[3] | nz[3] >> 16;
  const int cols = ((31 - std::countl_zero(cols_mask & 0xFFFF)) >> 1) + 1;
  if ((nz[0] >> 16 | nz[1] | nz[2] | nz[3]) == 0) return bfly8_cols_avx2<1>(cols, coef, qb, y0, y1, out, stride);
  if ((nz[1] | nz[2] | nz[3]) == 0) return bfly8_cols_avx2<2>(cols, coef, qb, y0, y1, out, stride);
  if ((nz[2] | nz[3]) == 0) return bfly8_cols_avx2<4>(cols, coef, qb, y0, y1, out, stride);
  bfly8_cols_avx2<8>(cols, coef, qb, y0, y1, out, stride);
}

// The butterflies of two 4 x 4 blocks side by side (b right after a), one block in each
// 128-bit half: output rows [y0, y1) of eight samples, a's four then b's. `qpair` holds each
// frequency row's four factors twice.
TSL_JPEG_VECTOR_TARGET void pair4x4_avx2(const int16_t* a, const int16_t* b, const float* qpair, uint32_t y0,
                                         uint32_t y1, uint8_t* out, size_t stride) {
  __m256 r[4];
#pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) {
    const __m128i ab = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + v * 8)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + v * 8)));
    r[v] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(ab)), _mm256_load_ps(qpair + v * 8));
  }
  r[0] = _mm256_add_ps(r[0], _mm256_setr_ps(BUTTERFLY_BIAS, 0, 0, 0, BUTTERFLY_BIAS, 0, 0, 0));
  idct_pass<4>(r);
  // Transpose the 4 x 4 of each half.
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  r[0] = _mm256_shuffle_ps(t0, t2, 0x44);
  r[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
  r[2] = _mm256_shuffle_ps(t1, t3, 0x44);
  r[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
  idct_pass<4>(r);
  const __m256 top = _mm256_set1_ps(255.0f);
  __m256i c[4];
#pragma GCC unroll 4
  for (int x = 0; x < 4; ++x) c[x] = _mm256_cvttps_epi32(_mm256_min_ps(r[x], top));
  // Per half, bytes (x, y) at x * 4 + y, then by row: a's rows in the low half, b's in the high.
  const __m256i bytes = bytes_by_row(_mm256_packus_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3])));
  const __m128i ra = _mm256_castsi256_si128(bytes), rb = _mm256_extracti128_si256(bytes, 1);
  alignas(16) uint64_t rows[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(rows), _mm_unpacklo_epi32(ra, rb));
  _mm_store_si128(reinterpret_cast<__m128i*>(rows + 2), _mm_unpackhi_epi32(ra, rb));
  for (uint32_t y = y0; y < y1; ++y) std::memcpy(out + (y - y0) * stride, rows + y, 8);
}
#endif

// The hot loops below are defined inline for both roads: the vector road's copy is compiled
// for AVX2 with loop vectorisation, the plain road's for the baseline processor without it.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

// Whether a block's kept BW x BH frequencies hold nothing but the DC.
template <int BW, int BH>
[[gnu::always_inline]] inline bool is_flat(const int16_t* coef) {
  int ac = 0;
  for (int v = 0; v < BH; ++v)
    for (int u = 0; u < BW; ++u) ac |= (v | u) == 0 ? 0 : coef[v * 8 + u];
  return ac == 0;
}

// The butterflies of one BW x BH block (the plain road, and the vector road's small sizes):
// columns, then the rows [y0, y1).
template <int BW, int BH>
[[gnu::always_inline]] inline void bfly_block(const int16_t* coef, const float* qb, uint32_t y0, uint32_t y1,
                                              uint8_t* out, size_t stride) {
  float w[BH][BW];
  for (int v = 0; v < BH; ++v)
    for (int u = 0; u < BW; ++u) w[v][u] = static_cast<float>(coef[v * 8 + u]) * qb[v * 8 + u];
  w[0][0] += BUTTERFLY_BIAS;
  for (int u = 0; u < BW; ++u) {
    float col[BH];
    for (int v = 0; v < BH; ++v) col[v] = w[v][u];
    idct_pass<BH>(col);
    for (int y = 0; y < BH; ++y) w[y][u] = col[y];
  }
  for (uint32_t y = y0; y < y1; ++y) {
    idct_pass<BW>(w[y]);
    for (int x = 0; x < BW; ++x) out[(y - y0) * stride + static_cast<size_t>(x)] = butterfly_sample(w[y][x]);
  }
}

// Samples S x 0.25 + 128 from the basis sums of one row, clamped to 0..255 and rounded half
// away from zero, stored as the first bw bytes of `out`.
[[gnu::always_inline]] inline void store_row(const float* acc, uint32_t bw, uint8_t* out) {
  for (uint32_t x = 0; x < bw; ++x) out[x] = round_sample(acc[x] * 0.25f + 128.0f);
}

// A block of a size the butterflies lack (3, 5, 6 or 7 samples a side, from sampling factors
// of 3): dequantise, a horizontal pass over the first bh frequency rows and a vertical pass,
// each summed in increasing frequency from 0 (all-zero frequency rows and trailing zero
// frequencies add exact zeros, so skipping them leaves every sum unchanged). txt is the
// horizontal basis transposed (u * 8 + x), ty the vertical one (y * 8 + v).
[[gnu::always_inline]] inline void basis_block(const int16_t* coef, const uint16_t* quant, const float* txt,
                                               const float* ty, uint32_t bw, uint32_t bh, uint32_t y0, uint32_t y1,
                                               uint8_t* out, size_t stride) {
  float t[8][8];
  bool row_used[8] = {};
  for (uint32_t v = 0; v < bh; ++v) {
    int last = -1;
    for (uint32_t u = 0; u < bw; ++u)
      if (coef[v * 8 + u] != 0) last = static_cast<int>(u);
    if (last < 0) continue;
    row_used[v] = true;
    float acc[8] = {};
    for (int u = 0; u <= last; ++u) {
      const float f = static_cast<float>(coef[v * 8 + u]) * static_cast<float>(quant[v * 8 + u]);
      const float* b = txt + u * 8;
      for (int x = 0; x < 8; ++x) acc[x] += b[x] * f;
    }
    std::copy_n(acc, 8, t[v]);
  }
  for (uint32_t y = y0; y < y1; ++y) {
    float acc[8] = {};
    for (uint32_t v = 0; v < bh; ++v) {
      if (!row_used[v]) continue;
      const float w = ty[y * 8 + v];
      for (int x = 0; x < 8; ++x) acc[x] += w * t[v][x];
    }
    store_row(acc, bw, out + (y - y0) * stride);
  }
}

// Context of one component's transform.
struct Blocks {
  float q0 = 0, tx0 = 0, ty0 = 0;  // the flat sample's factors
  const float* qb = nullptr;       // butterfly_quant of the block size
  const float* qpair = nullptr;    // its 4 x 4 rows twice, for pair4x4_avx2
};

// Output rows [y0, y1) of n blocks side by side, `step` coefficients apart, block b's at
// out + b x BW.
template <int BW, int BH, bool Vector>
[[gnu::always_inline]] inline void block_row(const Blocks& k, const int16_t* blocks, size_t step, size_t n, uint32_t y0,
                                             uint32_t y1, uint8_t* out, size_t stride) {
  size_t b = 0;
#if TSL_JPEG_AVX2_KERNELS
  if constexpr (Vector && BW == 8 && BH == 8) {
    for (; b < n; ++b) block8_avx2(blocks + b * step, k.q0, k.tx0, k.ty0, k.qb, y0, y1, out + b * 8, stride);
    return;
  }
  if constexpr (Vector && BW + BH == 12) {  // 8 x 4 and 4 x 8
    for (; b < n; ++b) {
      const int16_t* coef = blocks + b * step;
      uint8_t* o = out + b * BW;
      if (is_flat<BW, BH>(coef)) {
        const uint8_t value = flat_sample(coef[0], k.q0, k.tx0, k.ty0);
        for (uint32_t y = y0; y < y1; ++y) std::memset(o + (y - y0) * stride, value, BW);
      } else {
        bfly_avx2<BW, BH, BH, BW>(coef, k.qb, y0, y1, o, stride);
      }
    }
    return;
  }
  if constexpr (Vector && BW == 4 && BH == 4) {
    for (; b + 2 <= n; b += 2) {
      const int16_t* coef = blocks + b * step;
      uint8_t* o = out + b * 4;
      const bool flat_a = is_flat<4, 4>(coef), flat_b = is_flat<4, 4>(coef + step);
      if (!flat_a || !flat_b) pair4x4_avx2(coef, coef + step, k.qpair, y0, y1, o, stride);
      for (size_t i = 0; i < 2; ++i) {
        if (!(i == 0 ? flat_a : flat_b)) continue;
        const uint8_t value = flat_sample(coef[i * step], k.q0, k.tx0, k.ty0);
        for (uint32_t y = y0; y < y1; ++y) std::memset(o + i * 4 + (y - y0) * stride, value, 4);
      }
    }
  }
#endif
  for (; b < n; ++b) {
    const int16_t* coef = blocks + b * step;
    uint8_t* o = out + b * BW;
    if (is_flat<BW, BH>(coef)) {
      const uint8_t value = flat_sample(coef[0], k.q0, k.tx0, k.ty0);
      for (uint32_t y = y0; y < y1; ++y) std::memset(o + (y - y0) * stride, value, BW);
    } else {
      bfly_block<BW, BH>(coef, k.qb, y0, y1, o, stride);
    }
  }
}

template <int BW, int BH, bool Vector>
[[gnu::always_inline]] inline void rows_of_size(const JpegComponent& c, const Blocks& k, const JpegComponentPlan& cp,
                                                size_t first, size_t last, uint8_t* window) {
  for (size_t br = first / BH; br <= last / BH; ++br) {
    const size_t top = br * BH;
    const auto y0 = static_cast<uint32_t>(std::max(first, top) - top);
    const auto y1 = static_cast<uint32_t>(std::min(last + 1, top + BH) - top);
    block_row<BW, BH, Vector>(k, jpeg_block_row(c, br), c.block_stride, c.blocks_w, y0, y1, window + (top + y0 - first) * cp.plane_w,
                              cp.plane_w);
  }
}

template <bool Vector>
[[gnu::always_inline]] inline void rows_body(const JpegComponent& c, const std::array<uint16_t, 64>& quant,
                                             const JpegComponentPlan& cp, size_t first, size_t last, uint8_t* window) {
  Blocks k;
  k.q0 = static_cast<float>(quant[0]);
  k.tx0 = cp.txt[0];
  k.ty0 = cp.ty[0];
  if (cp.block_w == 1 && cp.block_h == 1) {
    // An eighth: the 1-point transform reads the DC alone, which is flat_sample.
    for (size_t br = first; br <= last; ++br) {
      const int16_t* blocks = jpeg_block_row(c, br);
      uint8_t* dst = window + (br - first) * cp.plane_w;
      size_t b = 0;
#if TSL_JPEG_AVX2_KERNELS
      if constexpr (Vector)
        for (; b + 8 <= c.blocks_w; b += 8)
          flat8_avx2(blocks + b * c.block_stride, c.block_stride, k.q0, k.tx0, k.ty0, dst + b);
#endif
      for (; b < c.blocks_w; ++b) dst[b] = flat_sample(blocks[b * c.block_stride], k.q0, k.tx0, k.ty0);
    }
    return;
  }
  alignas(32) const std::array<float, 64> qb = butterfly_quant(quant, cp.block_w, cp.block_h);
  alignas(32) float qpair[32];
  for (int v = 0; v < 4; ++v)
    for (int u = 0; u < 8; ++u) qpair[v * 8 + u] = qb[static_cast<size_t>(v * 8 + u % 4)];
  k.qb = qb.data();
  k.qpair = qpair;
  switch (cp.block_w * 16 + cp.block_h) {
    case 8 * 16 + 8: return rows_of_size<8, 8, Vector>(c, k, cp, first, last, window);
    case 8 * 16 + 4: return rows_of_size<8, 4, Vector>(c, k, cp, first, last, window);
    case 8 * 16 + 2: return rows_of_size<8, 2, Vector>(c, k, cp, first, last, window);
    case 8 * 16 + 1: return rows_of_size<8, 1, Vector>(c, k, cp, first, last, window);
    case 4 * 16 + 8: return rows_of_size<4, 8, Vector>(c, k, cp, first, last, window);
    case 4 * 16 + 4: return rows_of_size<4, 4, Vector>(c, k, cp, first, last, window);
    case 4 * 16 + 2: return rows_of_size<4, 2, Vector>(c, k, cp, first, last, window);
    case 4 * 16 + 1: return rows_of_size<4, 1, Vector>(c, k, cp, first, last, window);
    case 2 * 16 + 8: return rows_of_size<2, 8, Vector>(c, k, cp, first, last, window);
    case 2 * 16 + 4: return rows_of_size<2, 4, Vector>(c, k, cp, first, last, window);
    case 2 * 16 + 2: return rows_of_size<2, 2, Vector>(c, k, cp, first, last, window);
    case 2 * 16 + 1: return rows_of_size<2, 1, Vector>(c, k, cp, first, last, window);
    case 1 * 16 + 8: return rows_of_size<1, 8, Vector>(c, k, cp, first, last, window);
    case 1 * 16 + 4: return rows_of_size<1, 4, Vector>(c, k, cp, first, last, window);
    case 1 * 16 + 2: return rows_of_size<1, 2, Vector>(c, k, cp, first, last, window);
    default: break;
  }
  const uint32_t bw = cp.block_w, bh = cp.block_h;
  for (size_t br = first / bh; br <= last / bh; ++br) {
    const size_t top = br * bh;
    const auto y0 = static_cast<uint32_t>(std::max(first, top) - top);
    const auto y1 = static_cast<uint32_t>(std::min(last + 1, top + bh) - top);
    const int16_t* blocks = jpeg_block_row(c, br);
    uint8_t* dst = window + (top + y0 - first) * cp.plane_w;
    for (size_t b = 0; b < c.blocks_w; ++b) {
      const int16_t* coef = blocks + b * c.block_stride;
      int ac = 0;
      for (uint32_t v = 0; v < bh; ++v)
        for (uint32_t u = v == 0 ? 1 : 0; u < bw; ++u) ac |= coef[v * 8 + u];
      if (ac == 0) {
        const uint8_t value = flat_sample(coef[0], k.q0, k.tx0, k.ty0);
        for (uint32_t y = y0; y < y1; ++y) std::memset(dst + b * bw + (y - y0) * cp.plane_w, value, bw);
      } else {
        basis_block(coef, quant.data(), cp.txt.data(), cp.ty.data(), bw, bh, y0, y1, dst + b * bw, cp.plane_w);
      }
    }
  }
}

TSL_JPEG_VECTOR_TARGET void rows_vector(const JpegComponent& c, const std::array<uint16_t, 64>& quant,
                                        const JpegComponentPlan& cp, size_t first, size_t last, uint8_t* window) {
  rows_body<true>(c, quant, cp, first, last, window);
}

#pragma GCC pop_options

void rows_plain(const JpegComponent& c, const std::array<uint16_t, 64>& quant, const JpegComponentPlan& cp,
                size_t first, size_t last, uint8_t* window) {
  rows_body<false>(c, quant, cp, first, last, window);
}

}  // namespace

void jpeg_idct_rows(const JpegComponent& c, const std::array<uint16_t, 64>& quant, const JpegComponentPlan& cp,
                    size_t first, size_t last, uint8_t* window) {
  if (jpeg_vector_path()) {
    rows_vector(c, quant, cp, first, last, window);
  } else {
    rows_plain(c, quant, cp, first, last, window);
  }
}

}  // namespace tsl
