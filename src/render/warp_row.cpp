#include "render/warp_row.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "grid/proj_grid.h"
#include "platform/cpu.h"
#include "render/warp_sample.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TSL_WARP_VECTOR 1
#endif

namespace tsl {
namespace {

// The gained colour of the photo at (px, py), the frame test having passed, and with `clip`
// its clip levels.
void gained_sample(const WarpRow& in, float px, float py, float* w, float* clip) {
  std::array<float, 4> s{};
  warp_sample(*in.image, px, py, in.cubic, s);
  for (int c = 0; c < 3; ++c) w[c] = s[c] * in.gain[c] / 65535.0f;
  if (clip) clip_levels(s.data(), *in.image, px, py, clip);
}

void store_pixel(size_t x, const float* w, float a, float* warp, float* alpha, float* premult) {
  for (int c = 0; c < 3; ++c) warp[3 * x + c] = w[c];
  alpha[x] = a;
  for (int c = 0; c < 3; ++c) premult[4 * x + c] = w[c] * a;
  premult[4 * x + 3] = a;
}

void warp_pixel(const WarpRow& in, size_t x, float* warp, float* alpha, float* premult, float* clip) {
  const float col = interpolate_nodes(in.nodes_x, in.cols, in.step, x);
  const float row = interpolate_nodes(in.nodes_y, in.cols, in.step, x);
  const bool inside = std::fabs(2.0f * col / (in.frame_w - 1.0f) - 1.0f) <= 1.0f &&
                      std::fabs(2.0f * row / (in.frame_h - 1.0f) - 1.0f) <= 1.0f && row < in.covered_rows;
  const float px = (col + 0.5f) * in.scale_x - 0.5f, py = (row + 0.5f) * in.scale_y - 0.5f;
  float w[3] = {0.0f, 0.0f, 0.0f}, levels[3] = {0.0f, 0.0f, 0.0f};
  if (inside && std::fabs(px) < 1e6f && std::fabs(py) < 1e6f) gained_sample(in, px, py, w, clip ? levels : nullptr);
  store_pixel(x, w, inside ? 1.0f : 0.0f, warp, alpha, premult);
  if (clip) std::copy(levels, levels + 3, clip + 3 * x);
}

void warp_row_plain(const WarpRow& in, size_t x_begin, size_t x_end, float* warp, float* alpha, float* premult,
                    float* clip) {
  for (size_t x = x_begin; x < x_end; ++x) warp_pixel(in, x, warp, alpha, premult, clip);
}

#ifdef TSL_WARP_VECTOR
#define TSL_VECTOR [[gnu::target("avx2")]]

// nodes[at] of each lane, by plain loads: a gather costs several times as much on
// processors whose microcode guards it against leaking stale data.
TSL_VECTOR inline __m256 load_nodes(const float* nodes, __m256i at) {
  alignas(32) int32_t k[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(k), at);
  return _mm256_setr_ps(nodes[k[0]], nodes[k[1]], nodes[k[2]], nodes[k[3]], nodes[k[4]], nodes[k[5]], nodes[k[6]],
                        nodes[k[7]]);
}

TSL_VECTOR inline __m256 lerp_nodes(const float* nodes, __m256i e, __m256i e1, __m256 f, __m256 one_minus_f) {
  return _mm256_add_ps(_mm256_mul_ps(load_nodes(nodes, e), one_minus_f), _mm256_mul_ps(load_nodes(nodes, e1), f));
}

// cubic_weights of each lane.
TSL_VECTOR inline void cubic_lanes(__m256 f, __m256 (&w)[4]) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_add_ps(f, one);
  const __m256 g = _mm256_sub_ps(one, f);
  const __m256 c125 = _mm256_set1_ps(1.25f), c225 = _mm256_set1_ps(2.25f);
  w[0] = _mm256_add_ps(
      _mm256_mul_ps(
          _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(3.75f), _mm256_mul_ps(_mm256_set1_ps(0.75f), t)), t),
                        _mm256_set1_ps(6.0f)),
          t),
      _mm256_set1_ps(3.0f));
  w[1] = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(c125, f), c225), f), f), one);
  w[2] = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(c125, g), c225), g), g), one);
  w[3] = _mm256_sub_ps(_mm256_sub_ps(_mm256_sub_ps(one, w[0]), w[1]), w[2]);
}

// Pixels 0 and 1, 2 and 3, 4 and 5, 6 and 7 of four channels given lane by lane.
TSL_VECTOR inline void transpose(__m256 c0, __m256 c1, __m256 c2, __m256 c3, __m256 (&px)[4]) {
  const __m256 t0 = _mm256_unpacklo_ps(c0, c1), t1 = _mm256_unpackhi_ps(c0, c1);
  const __m256 t2 = _mm256_unpacklo_ps(c2, c3), t3 = _mm256_unpackhi_ps(c2, c3);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  px[0] = _mm256_permute2f128_ps(u0, u1, 0x20);
  px[1] = _mm256_permute2f128_ps(u2, u3, 0x20);
  px[2] = _mm256_permute2f128_ps(u0, u1, 0x31);
  px[3] = _mm256_permute2f128_ps(u2, u3, 0x31);
}

// Stores eight pixels' colour (rgb, zero where there is no sample), alpha and premultiplied
// colour at pixels x to x + 7 of interleaved rows.
TSL_VECTOR inline void store_lanes(const __m256 (&rgb)[3], __m256 a, size_t x, float* warp, float* alpha,
                                   float* premult) {
  _mm256_storeu_ps(alpha + x, a);
  // Four-channel pixels by a 4 x 8 transpose: colour then alpha, and colour then a spare lane.
  __m256 pm[4];
  transpose(_mm256_mul_ps(rgb[0], a), _mm256_mul_ps(rgb[1], a), _mm256_mul_ps(rgb[2], a), a, pm);
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(premult + 4 * (x + 2 * static_cast<size_t>(k)), pm[k]);
  __m256 c[4];
  transpose(rgb[0], rgb[1], rgb[2], a, c);
  // Three floats a pixel: each store of four overlaps the next pixel's first float, which
  // that pixel's own store then writes; the last pixel is stored float by float.
  float* w = warp + 3 * x;
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_ps(w + 6 * k, _mm256_castps256_ps128(c[k]));
    if (k < 3) {
      _mm_storeu_ps(w + 6 * k + 3, _mm256_extractf128_ps(c[k], 1));
    } else {
      alignas(16) float last[4];
      _mm_store_ps(last, _mm256_extractf128_ps(c[k], 1));
      w[21] = last[0], w[22] = last[1], w[23] = last[2];
    }
  }
}

// The 32-bit words at sample offsets `at` (two samples each), by eight plain loads, as the
// nodes: on this loop's sixteen taps the gathers were most of a render's time.
TSL_VECTOR inline __m256i load_pairs(const uint16_t* samples, __m256i at) {
  alignas(32) int32_t k[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(k), at);
  alignas(32) int32_t v[8];
  for (int l = 0; l < 8; ++l) std::memcpy(&v[l], samples + k[l], 4);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
}

// Eight pixels at a time. Lanes whose 4 x 4 taps all lie inside the photo are summed here, tap
// by tap in warp_sample's order; the few others (at the photo's edge) go through warp_sample.
// Clip levels are zero below CLIP_KNEE; the lanes above it take them from clip_levels.
TSL_VECTOR void warp_row_avx2(const WarpRow& in, size_t x_begin, size_t x_end, float* warp, float* alpha,
                              float* premult, float* clip) {
  const ImageU16& img = *in.image;
  const uint16_t* samples = img.data.data();
  const __m256i stride = _mm256_set1_epi32(static_cast<int>(img.width * 3));
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), half = _mm256_set1_ps(0.5f);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 step = _mm256_set1_ps(in.step), limit = _mm256_set1_ps(1e6f);
  const __m256 frame_w1 = _mm256_set1_ps(in.frame_w - 1.0f), frame_h1 = _mm256_set1_ps(in.frame_h - 1.0f);
  const __m256 covered = _mm256_set1_ps(in.covered_rows);
  const __m256 scale_x = _mm256_set1_ps(in.scale_x), scale_y = _mm256_set1_ps(in.scale_y);
  const __m256 img_w = _mm256_set1_ps(static_cast<float>(img.width)), img_h = _mm256_set1_ps(static_cast<float>(img.height));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), one_i = _mm256_set1_epi32(1);
  const __m256i last_node = _mm256_set1_epi32(static_cast<int>(in.cols - 2));
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  const __m256 to_unit[3] = {_mm256_set1_ps(in.gain[0]), _mm256_set1_ps(in.gain[1]), _mm256_set1_ps(in.gain[2])};
  const __m256 full = _mm256_set1_ps(65535.0f), knee = _mm256_set1_ps(CLIP_KNEE);
  size_t x = x_begin;
  for (; x + 8 <= x_end; x += 8) {
    const __m256i dx = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x)), lane);
    const __m256 t = _mm256_div_ps(_mm256_cvtepi32_ps(dx), step);
    const __m256i e = _mm256_min_epi32(_mm256_cvttps_epi32(t), last_node);
    const __m256 f = _mm256_sub_ps(t, _mm256_cvtepi32_ps(e));
    const __m256 g = _mm256_sub_ps(one, f);
    const __m256i e1 = _mm256_add_epi32(e, one_i);
    const __m256 col = lerp_nodes(in.nodes_x, e, e1, f, g);
    const __m256 row = lerp_nodes(in.nodes_y, e, e1, f, g);
    const __m256 nx = _mm256_sub_ps(_mm256_div_ps(_mm256_mul_ps(two, col), frame_w1), one);
    const __m256 ny = _mm256_sub_ps(_mm256_div_ps(_mm256_mul_ps(two, row), frame_h1), one);
    const __m256 inside = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(nx, abs_mask), one, _CMP_LE_OQ),
                                                      _mm256_cmp_ps(_mm256_and_ps(ny, abs_mask), one, _CMP_LE_OQ)),
                                        _mm256_cmp_ps(row, covered, _CMP_LT_OQ));
    const __m256 px = _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(col, half), scale_x), half);
    const __m256 py = _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(row, half), scale_y), half);
    const __m256 ok = _mm256_and_ps(inside, _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(px, abs_mask), limit, _CMP_LT_OQ),
                                                          _mm256_cmp_ps(_mm256_and_ps(py, abs_mask), limit, _CMP_LT_OQ)));
    const __m256 xf = _mm256_floor_ps(px), yf = _mm256_floor_ps(py);
    const __m256 fast = _mm256_and_ps(
        ok, _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(xf, one, _CMP_GE_OQ), _mm256_cmp_ps(yf, one, _CMP_GE_OQ)),
                          _mm256_and_ps(_mm256_cmp_ps(_mm256_add_ps(xf, two), img_w, _CMP_LT_OQ),
                                        _mm256_cmp_ps(_mm256_add_ps(yf, two), img_h, _CMP_LT_OQ))));
    const int ok_bits = _mm256_movemask_ps(ok), fast_bits = _mm256_movemask_ps(fast);
    __m256 rgb[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int bright_bits = 0;
    alignas(32) float raw[5][8];
    if (fast_bits != 0) {
      const __m256i fast_i = _mm256_castps_si256(fast);
      // Index of the first tap's first sample, in samples; lanes that are not fast read sample 0.
      const __m256i x0 = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_and_ps(xf, fast)), one_i);
      const __m256i y0 = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_and_ps(yf, fast)), one_i);
      const __m256i first = _mm256_and_si256(
          _mm256_add_epi32(_mm256_mullo_epi32(y0, stride), _mm256_mullo_epi32(x0, _mm256_set1_epi32(3))), fast_i);
      __m256 wx[4], wy[4];
      cubic_lanes(_mm256_sub_ps(px, xf), wx);
      cubic_lanes(_mm256_sub_ps(py, yf), wy);
      __m256 r = _mm256_setzero_ps(), gr = _mm256_setzero_ps(), b = _mm256_setzero_ps();
      for (int j = 0; j < 4; ++j) {
        const __m256i row_first =
            _mm256_add_epi32(first, _mm256_and_si256(_mm256_mullo_epi32(_mm256_set1_epi32(j), stride), fast_i));
        for (int i = 0; i < 4; ++i) {
          const __m256 w = _mm256_mul_ps(wx[i], wy[j]);
          const __m256i at = _mm256_add_epi32(row_first, _mm256_and_si256(_mm256_set1_epi32(3 * i), fast_i));
          // Two 32-bit reads per tap: samples 0 and 1, then samples 1 and 2 (never past the pixel).
          const __m256i rg = load_pairs(samples, at);
          const __m256i gb = load_pairs(samples, _mm256_add_epi32(at, one_i));
          r = _mm256_add_ps(r, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(rg, low16)), w));
          gr = _mm256_add_ps(gr, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(rg, 16)), w));
          b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(gb, 16)), w));
        }
      }
      rgb[0] = _mm256_and_ps(_mm256_div_ps(_mm256_mul_ps(r, to_unit[0]), full), fast);
      rgb[1] = _mm256_and_ps(_mm256_div_ps(_mm256_mul_ps(gr, to_unit[1]), full), fast);
      rgb[2] = _mm256_and_ps(_mm256_div_ps(_mm256_mul_ps(b, to_unit[2]), full), fast);
      if (clip) {
        const __m256 brightest = _mm256_max_ps(_mm256_max_ps(r, gr), b);
        bright_bits = fast_bits & _mm256_movemask_ps(_mm256_cmp_ps(brightest, knee, _CMP_GT_OQ));
        if (bright_bits != 0) {
          _mm256_store_ps(raw[0], r);
          _mm256_store_ps(raw[1], gr);
          _mm256_store_ps(raw[2], b);
          _mm256_store_ps(raw[3], px);
          _mm256_store_ps(raw[4], py);
        }
      }
    }
    const __m256 a = _mm256_and_ps(inside, one);
    store_lanes(rgb, a, x, warp, alpha, premult);
    if (clip) {
      std::fill(clip + 3 * x, clip + 3 * (x + 8), 0.0f);
      for (int l = 0; bright_bits != 0 && l < 8; ++l)
        if (bright_bits & (1 << l)) {
          const float s[3] = {raw[0][l], raw[1][l], raw[2][l]};
          clip_levels(s, img, raw[3][l], raw[4][l], clip + 3 * (x + static_cast<size_t>(l)));
        }
    }
    if (ok_bits & ~fast_bits) {
      // The lanes at the photo's edge: overwritten by the plain path's values.
      alignas(32) float px_l[8], py_l[8];
      _mm256_store_ps(px_l, px);
      _mm256_store_ps(py_l, py);
      for (int l = 0; l < 8; ++l) {
        if (!(ok_bits & ~fast_bits & (1 << l))) continue;
        float w[3];
        gained_sample(in, px_l[l], py_l[l], w, clip ? clip + 3 * (x + static_cast<size_t>(l)) : nullptr);
        store_pixel(x + static_cast<size_t>(l), w, 1.0f, warp, alpha, premult);
      }
    }
  }
  warp_row_plain(in, x, x_end, warp, alpha, premult, clip);
}
#undef TSL_VECTOR
#endif

}  // namespace

void warp_row(const WarpRow& in, size_t x_begin, size_t x_end, float* warp, float* alpha, float* premult,
              float* clip) {
#ifdef TSL_WARP_VECTOR
  // The vector path indexes samples and nodes with 32-bit lanes.
  constexpr size_t LANE_MAX = static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 64;
  if (in.cubic && in.image->channels == 3 && in.image->data.size() < LANE_MAX && x_end < LANE_MAX &&
      in.cols < LANE_MAX && platform::cpu_features().avx2) {
    warp_row_avx2(in, x_begin, x_end, warp, alpha, premult, clip);
    return;
  }
#endif
  warp_row_plain(in, x_begin, x_end, warp, alpha, premult, clip);
}

}  // namespace tsl
