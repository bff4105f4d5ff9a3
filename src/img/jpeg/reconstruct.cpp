#include "img/jpeg/reconstruct.h"

#include <algorithm>
#include <bit>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TSL_JPEG_AVX2_KERNELS 1
#endif
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "img/jpeg/idct.h"
#include "img/jpeg/simd.h"
#include "util/par.h"

namespace tsl {

namespace {

#if TSL_JPEG_AVX2_KERNELS
// The vector road's 2x column upsampling main loop: for i in [0, n), output 2i + 1 mixes
// samples i and i + 1 of v as 3/4 : 1/4 and output 2i + 2 as 1/4 : 3/4, with the plain road's
// rounding: (192 a + 64 b + 32768) >> 16 = (3 a + b + 512) >> 10 = (floor((3 a + b) / 4) + 128)
// >> 8, and floor((3 a + b) / 4) = floor((floor((a + b) / 2) + a) / 2), whose halving means
// the 16-bit average instruction gives exactly on complemented inputs. Returns where it
// stopped; the plain loop finishes the rest.
TSL_JPEG_VECTOR_TARGET size_t half_cols_avx2(const uint16_t* v, size_t n, uint8_t* out) {
  const __m256i ones = _mm256_set1_epi16(-1), round = _mm256_set1_epi16(128);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i na = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), ones);
    const __m256i nb = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 1)), ones);
    const __m256i nt = _mm256_avg_epu16(na, nb);  // complement of floor((a + b) / 2)
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_xor_si256(_mm256_avg_epu16(nt, na), ones), round), 8);
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_xor_si256(_mm256_avg_epu16(nt, nb), ones), round), 8);
    // Word i holds the byte pair (2i + 1, 2i + 2).
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 1), _mm256_or_si256(odd, _mm256_slli_epi16(even, 8)));
  }
  return i;
}

// half_cols_avx2 for a row taken whole from plane row `p` (a vertical weight of 0, so
// v = 256 p): (3 a + b + 512) >> 10 with a = 256 p[i], b = 256 p[i + 1] is (3 p[i] + p[i + 1]
// + 2) >> 2.
TSL_JPEG_VECTOR_TARGET size_t half_cols8_avx2(const uint8_t* p, size_t n, uint8_t* out) {
  const __m256i two = _mm256_set1_epi16(2);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)));
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(a, b), two);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(sum, a), a), 2);
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(sum, b), b), 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 1), _mm256_or_si256(odd, _mm256_slli_epi16(even, 8)));
  }
  return i;
}
#endif

// The hot loops below are defined inline for both roads: the vector road's copy is compiled
// for AVX2 with loop vectorisation, the plain road's for the baseline processor without it.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

std::vector<JpegTap> make_taps(size_t n, float ratio, size_t samples) {
  std::vector<JpegTap> taps(n);
  const auto last = static_cast<uint32_t>(samples - 1);
  for (size_t i = 0; i < n; ++i) {
    const float f = std::max(ratio * (static_cast<float>(i) + 0.5f) - 0.5f, 0.0f);
    const auto i0 = std::min(static_cast<uint32_t>(f), last);
    // Past the last sample both taps are the last one, so a weight above 1 changes nothing.
    const auto w = std::min<long>(std::lround((f - static_cast<float>(i0)) * 256.0f), 256);
    taps[i] = {i0, std::min(i0 + 1, last), static_cast<uint32_t>(w)};
  }
  return taps;
}

constexpr int32_t fix16(double x) { return static_cast<int32_t>(x * 65536.0 + 0.5); }

[[gnu::always_inline]] inline uint8_t clamp_u8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// A component's transformed plane rows [first, last] for one band.
struct Window {
  std::unique_ptr<uint8_t[]> data;  // (last - first + 1) plane rows, all written by the transform
  size_t first = 0;
  size_t last = 0;
};

// One output row of a component, upsampled when it is subsampled; `line` and `vbuf` are
// scratch of the output and plane widths.
template <bool Vector>
[[gnu::always_inline]] inline const uint8_t* component_row(const JpegComponentPlan& cp, const Window& win, size_t r, size_t width,
                             uint16_t* vbuf, uint8_t* line) {
  if (cp.direct) {
    const uint8_t* src = win.data.get() + (std::min(r, cp.plane_h - 1) - win.first) * cp.plane_w;
    if (cp.plane_w >= width) return src;
    for (size_t x = 0; x < width; ++x) line[x] = src[std::min(x, cp.plane_w - 1)];
    return line;
  }
  const JpegTap& ty = cp.rows[r];
  const uint8_t* a = win.data.get() + (ty.i0 - win.first) * cp.plane_w;
  const uint8_t* b = win.data.get() + (ty.i1 - win.first) * cp.plane_w;
  const uint32_t wb = ty.w, wa = 256 - ty.w;
  const size_t used = std::min<size_t>(cp.plane_w, size_t{cp.cols[width - 1].i1} + 1);
  // With half_cols and no vertical weight (4:2:2), the vector road upsamples the bulk of the
  // row straight from its plane row; the vertical pass then only serves the rest.
  size_t done = 0, from = 0;
#if TSL_JPEG_AVX2_KERNELS
  if constexpr (Vector) {
    if (cp.half_cols && wb == 0) done = half_cols8_avx2(a, std::min(used - 1, width >= 3 ? (width - 1) / 2 : 0), line);
  }
#endif
  from = done > 0 ? done - 1 : 0;
  {
    const uint8_t* __restrict pa = a;
    const uint8_t* __restrict pb = b;
    uint16_t* __restrict v = vbuf;
    for (size_t c = from; c < used; ++c) v[c] = static_cast<uint16_t>(pa[c] * wa + pb[c] * wb);
  }
  if (cp.half_cols) {
    // The taps of a 2x subsampled row, written out: output 2i mixes samples i - 1 and i as
    // 1/4 : 3/4, output 2i + 1 mixes i and i + 1 as 3/4 : 1/4; the ends repeat. Outputs
    // 2i + 1 and 2i + 2 both mix samples i and i + 1, which the main loop takes in pairs.
    const size_t last = used - 1;
    const uint16_t* __restrict v = vbuf;
    uint8_t* __restrict out = line;
    out[0] = static_cast<uint8_t>(((a[0] * wa + b[0] * wb) * 256 + 32768) >> 16);
    size_t i = done;
#if TSL_JPEG_AVX2_KERNELS
    if constexpr (Vector) {
      if (i == 0) i = half_cols_avx2(v, std::min(last, width >= 3 ? (width - 1) / 2 : 0), out);
    }
#endif
    for (; 2 * i + 2 < width && i + 1 <= last; ++i) {
      out[2 * i + 1] = static_cast<uint8_t>((v[i] * 192u + v[i + 1] * 64u + 32768) >> 16);
      out[2 * i + 2] = static_cast<uint8_t>((v[i] * 64u + v[i + 1] * 192u + 32768) >> 16);
    }
    for (size_t x = 2 * i + 1; x < width; ++x) {
      const size_t k = x >> 1;
      const uint32_t s = (x & 1) ? v[k] * 192u + v[std::min(k + 1, last)] * 64u : v[k - 1] * 64u + v[k] * 192u;
      out[x] = static_cast<uint8_t>((s + 32768) >> 16);
    }
    return line;
  }
  for (size_t x = 0; x < width; ++x) {
    const JpegTap& t = cp.cols[x];
    line[x] = static_cast<uint8_t>((vbuf[t.i0] * (256 - t.w) + vbuf[t.i1] * t.w + 32768) >> 16);
  }
  return line;
}

#if TSL_JPEG_AVX2_KERNELS
// Output byte j of 16 interleaved RGB pixels takes byte j / 3 of channel j % 3: per 16-byte
// chunk of the output and channel, the shuffle that picks it (0x80 leaves a zero).
constexpr auto RGB_INTERLEAVE = [] {
  std::array<uint8_t, 9 * 16> m{};
  for (size_t chunk = 0; chunk < 3; ++chunk)
    for (size_t c = 0; c < 3; ++c)
      for (size_t i = 0; i < 16; ++i) {
        const size_t j = chunk * 16 + i;
        m[(chunk * 3 + c) * 16 + i] = j % 3 == c ? static_cast<uint8_t>(j / 3) : 0x80;
      }
  return m;
}();

// (c x v + 2^15) >> 16 for 16-bit lanes v and a 16-bit constant c, exactly: the high half of
// the 32-bit product plus the carry that adding 2^15 to its low half gives.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i mul_round16(__m256i v, __m256i c) {
  return _mm256_add_epi16(_mm256_mulhi_epi16(v, c), _mm256_srli_epi16(_mm256_mullo_epi16(v, c), 15));
}

// Sixteen pixels of 16-bit Y, Cb and Cr (Cb and Cr still biased by 128) as 16-bit R, G, B
// before clamping: the arithmetic of jpeg_color_row, lane by lane (see ycc_to_rgb_avx2).
[[gnu::always_inline, gnu::target("avx2")]] inline void ycc16_avx2(__m256i y, __m256i cb8, __m256i cr8, __m256i r_rest,
                                                                  __m256i b_rest, __m256i g_pair, __m256i& r,
                                                                  __m256i& g, __m256i& b) {
  const __m256i bias = _mm256_set1_epi16(128), half = _mm256_set1_epi32(1 << 15);
  const __m256i cb = _mm256_sub_epi16(cb8, bias), cr = _mm256_sub_epi16(cr8, bias);
  r = _mm256_add_epi16(_mm256_add_epi16(y, cr), mul_round16(cr, r_rest));
  b = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(cb, cb)), mul_round16(cb, b_rest));
  const __m256i g_lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(cb, cr), g_pair), half), 16);
  const __m256i g_hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(cb, cr), g_pair), half), 16);
  g = _mm256_add_epi16(_mm256_sub_epi16(y, cr), _mm256_packs_epi32(g_lo, g_hi));
}

// The YCbCr conversion of jpeg_color_row for pixels [0, n), sixteen at a time; gives how many
// it did. Each fixed-point constant above 2^15 is split into a multiple of 2^16, which shifts
// out exactly, and a 16-bit rest, so every lane computes the plain road's 32-bit sum.
TSL_JPEG_VECTOR_TARGET size_t ycc_to_rgb_avx2(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, size_t n,
                                              uint8_t* out, int32_t cr_r, int32_t cb_g, int32_t cr_g, int32_t cb_b) {
  // cr_r = 2^16 + a, cr_g = 2^16 - b, cb_b = 2^17 - c with a, b, c below 2^15.
  const __m256i r_rest = _mm256_set1_epi16(static_cast<int16_t>(cr_r - 65536));
  const __m256i b_rest = _mm256_set1_epi16(static_cast<int16_t>(cb_b - 131072));
  // -cb_g x cb + (2^16 - cr_g) x cr as one multiply-add of (cb, cr) pairs.
  const __m256i g_pair = _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(65536 - cr_g) << 16) |
                                                                static_cast<uint16_t>(-cb_g)));
  const __m256i half = _mm256_set1_epi32(1 << 15), bias = _mm256_set1_epi16(128);
  const auto* masks = reinterpret_cast<const __m128i*>(RGB_INTERLEAVE.data());
  size_t x = 0;
  // 32 pixels at a time: widened by unpacking each 128-bit half (pixels 0..7 and 16..23 in
  // one vector, 8..15 and 24..31 in the other), which the packs at the end undo, so every lane
  // does the 16-pixel loop's arithmetic; the interleave shuffles then serve both halves at once.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i m0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 0)),
                m1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 1)),
                m2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 2)),
                m3 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 3)),
                m4 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 4)),
                m5 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 5)),
                m6 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 6)),
                m7 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 7)),
                m8 = _mm256_broadcastsi128_si256(_mm_loadu_si128(masks + 8));
  for (; x + 32 <= n; x += 32) {
    const __m256i y8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + x));
    const __m256i cb8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + x));
    const __m256i cr8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s2 + x));
    __m256i r0, g0, b0, r1, g1, b1;
    ycc16_avx2(_mm256_unpacklo_epi8(y8, zero), _mm256_unpacklo_epi8(cb8, zero), _mm256_unpacklo_epi8(cr8, zero), r_rest,
               b_rest, g_pair, r0, g0, b0);
    ycc16_avx2(_mm256_unpackhi_epi8(y8, zero), _mm256_unpackhi_epi8(cb8, zero), _mm256_unpackhi_epi8(cr8, zero), r_rest,
               b_rest, g_pair, r1, g1, b1);
    // Saturating packs clamp to 0..255 as clamp_u8 does, and restore the pixel order.
    const __m256i r8 = _mm256_packus_epi16(r0, r1), g8 = _mm256_packus_epi16(g0, g1), b8 = _mm256_packus_epi16(b0, b1);
    const __m256i c0 = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r8, m0), _mm256_shuffle_epi8(g8, m1)),
                                       _mm256_shuffle_epi8(b8, m2));
    const __m256i c1 = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r8, m3), _mm256_shuffle_epi8(g8, m4)),
                                       _mm256_shuffle_epi8(b8, m5));
    const __m256i c2 = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r8, m6), _mm256_shuffle_epi8(g8, m7)),
                                       _mm256_shuffle_epi8(b8, m8));
    // Pixels 0..15 from the low halves, 16..31 from the high ones.
    uint8_t* o = out + 3 * x;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(c0, c1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_permute2x128_si256(c2, c0, 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64), _mm256_permute2x128_si256(c1, c2, 0x31));
  }
  for (; x + 16 <= n; x += 16) {
    const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + x)));
    const __m256i cb = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + x))), bias);
    const __m256i cr = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s2 + x))), bias);
    const __m256i r = _mm256_add_epi16(_mm256_add_epi16(y, cr), mul_round16(cr, r_rest));
    const __m256i b = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(cb, cb)), mul_round16(cb, b_rest));
    const __m256i g_lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(cb, cr), g_pair), half), 16);
    const __m256i g_hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(cb, cr), g_pair), half), 16);
    const __m256i g = _mm256_add_epi16(_mm256_sub_epi16(y, cr), _mm256_packs_epi32(g_lo, g_hi));
    // Saturating packs clamp to 0..255 as clamp_u8 does.
    const __m128i r8 = _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    const __m128i g8 = _mm_packus_epi16(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
    const __m128i b8 = _mm_packus_epi16(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    for (int chunk = 0; chunk < 3; ++chunk) {
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r8, _mm_loadu_si128(masks + chunk * 3)),
                                                  _mm_shuffle_epi8(g8, _mm_loadu_si128(masks + chunk * 3 + 1))),
                                     _mm_shuffle_epi8(b8, _mm_loadu_si128(masks + chunk * 3 + 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 16 * chunk), v);
    }
  }
  return x;
}
#endif

// Converts one output row from its component rows (1 gray, 3 YCbCr or RGB) to RGB.
template <bool Vector>
[[gnu::always_inline]] inline void jpeg_color_row(const uint8_t* const* s, size_t nc, bool is_rgb, size_t width, uint8_t* o) {
  if (nc == 1) {
    for (size_t x = 0; x < width; ++x) o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = s[0][x];
  } else if (is_rgb) {
    for (size_t x = 0; x < width; ++x) {
      o[3 * x] = s[0][x];
      o[3 * x + 1] = s[1][x];
      o[3 * x + 2] = s[2][x];
    }
  } else {
    // Fixed point with 16 fraction bits; every product stays within 32 bits.
    constexpr int32_t CR_R = fix16(1.402), CB_G = fix16(0.344136), CR_G = fix16(0.714136), CB_B = fix16(1.772);
    static_assert(CR_R - 65536 >= 0 && CR_R - 65536 < 32768 && CB_G < 32768 && 65536 - CR_G > 0 &&
                      65536 - CR_G < 32768 && CB_B - 131072 < 0 && CB_B - 131072 >= -32768,
                  "the vector road splits each constant into a multiple of 2^16 and a 16-bit rest");
    constexpr int32_t HALF = 1 << 15;
    const uint8_t* __restrict s0 = s[0];
    const uint8_t* __restrict s1 = s[1];
    const uint8_t* __restrict s2 = s[2];
    uint8_t* __restrict out = o;
    size_t x = 0;
#if TSL_JPEG_AVX2_KERNELS
    if constexpr (Vector) x = ycc_to_rgb_avx2(s0, s1, s2, width, out, CR_R, CB_G, CR_G, CB_B);
#endif
    for (; x < width; ++x) {
      const int32_t y = s0[x], cb = s1[x] - 128, cr = s2[x] - 128;
      out[3 * x] = clamp_u8(y + ((CR_R * cr + HALF) >> 16));
      out[3 * x + 1] = clamp_u8(y + ((-CB_G * cb - CR_G * cr + HALF) >> 16));
      out[3 * x + 2] = clamp_u8(y + ((CB_B * cb + HALF) >> 16));
    }
  }
}

bool frame_is_rgb(const JpegDecoder& dec) {
  if (dec.components.size() != 3) return false;
  if (dec.adobe && !dec.jfif && dec.adobe_transform == 0) return true;
  return dec.components[0].id == 'R' && dec.components[1].id == 'G';
}

// Plane rows [first, last] that output rows [r0, r1) of a component read.
std::pair<size_t, size_t> rows_read(const JpegComponentPlan& cp, size_t r0, size_t r1) {
  if (cp.direct) return {std::min(r0, cp.plane_h - 1), std::min(r1 - 1, cp.plane_h - 1)};
  return {cp.rows[r0].i0, cp.rows[r1 - 1].i1};
}

template <bool Vector>
[[gnu::always_inline]] inline void band_body(const JpegDecoder& dec, const JpegOutputPlan& plan, size_t band,
                                             uint8_t* rows) {
  const size_t r0 = band * plan.band_rows, r1 = std::min(r0 + plan.band_rows, plan.height);
  const size_t nc = std::min<size_t>(plan.comps.size(), 3);
  Window windows[3];
  size_t max_plane = 0;
  for (size_t j = 0; j < nc; ++j) {
    const auto& cp = plan.comps[j];
    const auto [first, last] = rows_read(cp, r0, r1);
    windows[j].first = first;
    windows[j].last = last;
    // Left uninitialised: the transform writes every sample of the window.
    windows[j].data = std::make_unique_for_overwrite<uint8_t[]>((last - first + 1) * cp.plane_w);
    jpeg_idct_rows(dec.components[j], dec.quant[dec.components[j].tq], cp, first, last, windows[j].data.get());
    max_plane = std::max(max_plane, cp.plane_w);
  }
  const auto vbuf = std::make_unique_for_overwrite<uint16_t[]>(max_plane);
  std::unique_ptr<uint8_t[]> lines[3];
  for (size_t j = 0; j < nc; ++j) lines[j] = std::make_unique_for_overwrite<uint8_t[]>(plan.width);
  for (size_t r = r0; r < r1; ++r) {
    const uint8_t* s[3] = {};
    for (size_t j = 0; j < nc; ++j) s[j] = component_row<Vector>(plan.comps[j], windows[j], r, plan.width, vbuf.get(), lines[j].get());
    jpeg_color_row<Vector>(s, nc, plan.is_rgb, plan.width, rows + (r - r0) * plan.width * 3);
  }
}

TSL_JPEG_VECTOR_TARGET void band_vector(const JpegDecoder& dec, const JpegOutputPlan& plan, size_t band, uint8_t* rows) {
  band_body<true>(dec, plan, band, rows);
}

#pragma GCC pop_options

void band_plain(const JpegDecoder& dec, const JpegOutputPlan& plan, size_t band, uint8_t* rows) {
  band_body<false>(dec, plan, band, rows);
}

}  // namespace

std::array<float, 64> idct_basis(unsigned n) {
  std::array<float, 64> b{};
  const double pi = 3.14159265358979323846;
  for (unsigned x = 0; x < n; ++x)
    for (unsigned u = 0; u < n; ++u) {
      const double c = u == 0 ? 0.7071067811865476 : 1.0;
      b[x * 8 + u] = static_cast<float>(c * std::cos((2.0 * x + 1.0) * u * pi / (2.0 * n)));
    }
  return b;
}

unsigned jpeg_scale_denominator(unsigned denominator) {
  if (denominator <= 1) return 1;
  if (denominator == 2) return 2;
  if (denominator <= 4) return 4;
  return 8;
}

JpegBlockSize jpeg_block_size(const JpegDecoder& dec, const JpegComponent& c, unsigned d) {
  const uint32_t bs = 8 / d;
  return {std::clamp<uint32_t>(dec.hmax * bs / c.h, 1, 8), std::clamp<uint32_t>(dec.vmax * bs / c.v, 1, 8)};
}

JpegOutputPlan plan_jpeg_output(const JpegDecoder& dec, unsigned denominator) {
  const unsigned d = jpeg_scale_denominator(denominator);
  const auto shift = static_cast<unsigned>(std::countr_zero(d));
  const uint32_t bs = 8 >> shift;
  JpegOutputPlan plan;
  plan.width = (dec.width + d - 1) >> shift;
  plan.height = (dec.height + d - 1) >> shift;
  plan.band_rows = size_t{dec.vmax} * bs;
  plan.bands = (plan.height + plan.band_rows - 1) / plan.band_rows;
  plan.is_rgb = frame_is_rgb(dec);
  for (const auto& c : dec.components) {
    JpegComponentPlan cp;
    const JpegBlockSize size = jpeg_block_size(dec, c, d);
    cp.block_w = size.w;
    cp.block_h = size.h;
    cp.plane_w = c.blocks_w * cp.block_w;
    cp.plane_h = c.blocks_h * cp.block_h;
    const float sx = static_cast<float>(cp.block_w * c.h) / static_cast<float>(dec.hmax * bs);
    const float sy = static_cast<float>(cp.block_h * c.v) / static_cast<float>(dec.vmax * bs);
    cp.direct = sx >= 0.999f && sy >= 0.999f;
    if (!cp.direct && plan.width > 0 && plan.height > 0) {
      // The taps stop at the component's last real sample: the blocks past it hold only the
      // encoder's padding, which must not bleed into the last output column and row.
      const size_t real_w = std::clamp<size_t>((dec.width * c.h * cp.block_w + dec.hmax * 8 - 1) / (dec.hmax * 8), 1, cp.plane_w);
      const size_t real_h = std::clamp<size_t>((dec.height * c.v * cp.block_h + dec.vmax * 8 - 1) / (dec.vmax * 8), 1, cp.plane_h);
      cp.cols = make_taps(plan.width, sx, real_w);
      cp.rows = make_taps(plan.height, sy, real_h);
      cp.half_cols = sx == 0.5f;
    }
    const auto tx = idct_basis(cp.block_w);
    for (int x = 0; x < 8; ++x)
      for (int u = 0; u < 8; ++u) cp.txt[u * 8 + x] = tx[x * 8 + u];
    cp.ty = idct_basis(cp.block_h);
    plan.comps.push_back(std::move(cp));
  }
  plan.first_mcu_row.resize(plan.bands);
  plan.last_mcu_row.resize(plan.bands);
  for (size_t b = 0; b < plan.bands; ++b) {
    const size_t r0 = b * plan.band_rows, r1 = std::min(r0 + plan.band_rows, plan.height);
    size_t first = SIZE_MAX, last = 0;
    for (size_t j = 0; j < plan.comps.size(); ++j) {
      const auto& cp = plan.comps[j];
      const auto [p0, p1] = rows_read(cp, r0, r1);
      first = std::min(first, p0 / cp.block_h / dec.components[j].v);
      last = std::max(last, p1 / cp.block_h / dec.components[j].v);
    }
    plan.first_mcu_row[b] = std::min(first, dec.mcus_y - 1);
    plan.last_mcu_row[b] = std::min(last, dec.mcus_y - 1);
  }
  return plan;
}

void reconstruct_jpeg_band(const JpegDecoder& dec, const JpegOutputPlan& plan, size_t band, uint8_t* rows) {
  if (jpeg_vector_path()) {
    band_vector(dec, plan, band, rows);
  } else {
    band_plain(dec, plan, band, rows);
  }
}

namespace {

void reconstruct_all(const JpegDecoder& dec, const JpegOutputPlan& plan, ImageU8& out) {
  if (plan.width == 0 || plan.height == 0) return;
  par_rows(plan.bands, 1, cpu_budget(), [&](size_t first, size_t last) {
    for (size_t b = first; b < last; ++b) reconstruct_jpeg_band(dec, plan, b, out.row(b * plan.band_rows));
  });
}

}  // namespace

ImageU8 jpeg_reconstruct(const JpegDecoder& dec, unsigned denominator) {
  const JpegOutputPlan plan = plan_jpeg_output(dec, denominator);
  ImageU8 out(plan.width, plan.height, 3);
  reconstruct_all(dec, plan, out);
  return out;
}

void jpeg_shape_output(const JpegOutputPlan& plan, ImageU8& out) {
  out.data.resize(plan.width * plan.height * 3);
  out.width = plan.width;
  out.height = plan.height;
  out.channels = 3;
}

void jpeg_reconstruct_into(const JpegDecoder& dec, unsigned denominator, ImageU8& out) {
  const JpegOutputPlan plan = plan_jpeg_output(dec, denominator);
  jpeg_shape_output(plan, out);
  reconstruct_all(dec, plan, out);
}

}  // namespace tsl
