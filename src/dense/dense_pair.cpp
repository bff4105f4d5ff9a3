#include "dense/dense_pair.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>

#include "flow/fb_error.h"
#include "flow/optical_flow.h"
#include "img/ops/border.h"
#include "img/ops/filter.h"
#include "img/ops/grid.h"
#include "img/ops/luma.h"
#include "img/ops/morph.h"
#include "img/ops/sample.h"
#include "linalg/stats.h"
#include "logx.h"
#include "matching/xorshift.h"
#include "platform/cpu.h"
#include "util/error.h"
#include "util/text.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tsl {
namespace {

constexpr uint64_t NODE_STEP = 8;         // projections every 8th cell, interpolated between
constexpr float OFF_PHOTO = -1e7f;        // node value of a ground point the photo does not see
constexpr size_t MIN_CELLS = 16;          // grid side below which a pair gives nothing
constexpr size_t MIN_COMMON = 2000;       // common cells a pair needs
constexpr size_t MIN_LATTICE_TIES = 50;
constexpr float MAX_FB_ERROR = 0.4f;      // forward-backward disagreement, grid cells
constexpr float MIN_TEXTURE = 5.0f;
constexpr uint64_t TEXTURE_WINDOW = 7;
constexpr uint64_t EROSION_WINDOW = 7;
// A tie needs its two photos to look alike around it: the correlation of 9 x 9 cells. Real
// ground scores above 0.9 almost everywhere and trees mostly above 0.5; independent noise,
// even where the flow found a consistent vector, stays below 0.5.
constexpr int64_t NCC_RADIUS = 4;
constexpr double MIN_NCC = 0.5;
// A tie the two-view model refuses is kept when its rays meet at the current poses within
// POSE_GAP_PX pixels of photo i at its decode scale and its flow agrees with its neighbours'.
constexpr double POSE_GAP_PX = 1.0;
// The neighbours of a candidate: lattice cells within NEIGHBOUR_REACH steps, at least
// MIN_NEIGHBOURS of them; its flow within NEIGHBOUR_SLACK cells plus three times their own
// median distance from their median flow of that median.
constexpr size_t NEIGHBOUR_REACH = 2;
constexpr size_t MIN_NEIGHBOURS = 4;
constexpr double NEIGHBOUR_SLACK = 1.0;
// A refused tie is kept only inside an area of them, RESCUE_AREA_NEIGHBOURS or more of the 24
// lattice cells round it refused and kept as well: a band of ties along a wall, where the
// flow of roof and ground mix, stays out.
constexpr size_t RESCUE_AREA_NEIGHBOURS = 8;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// trunc toward zero, saturating at the type's limits, NaN giving 0.
size_t to_size(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(v);
}

int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

struct Box {
  double e1 = std::numeric_limits<double>::infinity(), e2 = -std::numeric_limits<double>::infinity();
  double n1 = std::numeric_limits<double>::infinity(), n2 = -std::numeric_limits<double>::infinity();
};

Box finite_box(const Polygon& poly) {
  Box b;
  for (const Vec2& p : poly) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    b.e1 = std::min(b.e1, p.x);
    b.e2 = std::max(b.e2, p.x);
    b.n1 = std::min(b.n1, p.y);
    b.n2 = std::max(b.n2, p.y);
  }
  return b;
}

struct Grid {
  double left = 0.0, top = 0.0, t = 0.0;  // west and north edges, cell side in metres
  size_t W = 0, H = 0;
};

// One photo seen through the grid: its masked full-resolution pixel maps, validity and luma.
struct PhotoOnGrid {
  std::vector<float> x, y;  // NaN where not valid
  std::vector<uint8_t> valid;
  // The luma on the 0..65535 scale rounded to a whole number, 0 where not valid: the luma
  // the flow sees is level / 65535.
  std::vector<uint32_t> level;
};

// The photo's full-resolution pixel at every grid cell, projected at the nodes and
// interpolated between them.
void project_maps(const DenseContext& ctx, size_t p, const Grid& g, std::vector<float>& mx, std::vector<float>& my) {
  const ImageMeta& meta = ctx.photos.images[p];
  if (!meta.lens) internal_error("lens");
  const CameraModel& cam = *meta.lens;
  const double r = cam.monotonic_radius();
  const double r2 = r * r;
  const Mat3& R = ctx.photos.rotations[p];
  const Vec3& P = ctx.photos.positions[p];
  const size_t nx = std::max<size_t>((g.W - 1 + NODE_STEP - 1) / NODE_STEP + 1, 2);
  const size_t ny = std::max<size_t>((g.H - 1 + NODE_STEP - 1) / NODE_STEP + 1, 2);
  std::vector<float> nodes_x(nx * ny, OFF_PHOTO), nodes_y(nx * ny, OFF_PHOTO);
  for (size_t rr = 0; rr < ny; ++rr) {
    const double N = g.top - (static_cast<double>(NODE_STEP * rr) + 0.5) * g.t;
    for (size_t c = 0; c < nx; ++c) {
      const double E = g.left + (static_cast<double>(NODE_STEP * c) + 0.5) * g.t;
      const double z = ctx.surface->height_at(E, N);
      const double d[3] = {E - P[0], N - P[1], z - P[2]};
      const double qx = R[0] * d[0] + R[1] * d[1] + R[2] * d[2];
      const double qy = R[3] * d[0] + R[4] * d[1] + R[5] * d[2];
      const double qz = R[6] * d[0] + R[7] * d[1] + R[8] * d[2];
      if (!(qz > 1e-6)) continue;
      const double u = qx / qz, v = qy / qz;
      if (!(u * u + v * v < r2)) continue;
      const Vec2 px = cam.project(u, v, cam.selfcal);
      const float fx = static_cast<float>(px.x), fy = static_cast<float>(px.y);
      if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
      nodes_x[rr * nx + c] = fx;
      nodes_y[rr * nx + c] = fy;
    }
  }
  mx = upsample_grid(nodes_x, ny, nx, g.H, g.W, NODE_STEP);
  my = upsample_grid(nodes_y, ny, nx, g.H, g.W, NODE_STEP);
}

// sample_u16(image, x, y, false, BorderMode::Zero, out) of a 3-channel image: the same taps
// added in the same order, without the general sampler's per-call checks, the three channels
// of a tap in one 4-lane step where the processor has them (every processor this builds for
// on x86-64); this read runs for every cell of every pair.
std::array<float, 3> bilinear_rgb(const ImageU16& image, float x, float y) {
  if (!std::isfinite(x) || !std::isfinite(y) || image.width == 0 || image.height == 0) return {0.0f, 0.0f, 0.0f};
  const float xf = std::floor(x), yf = std::floor(y);
  const float fx = x - xf, fy = y - yf;
  // sample_detail::floor_index of a finite value, with comparisons in place of calls.
  constexpr float LIMIT = 1099511627776.0f;
  auto index = [](float v) { return static_cast<int64_t>(v < -LIMIT ? -LIMIT : v > LIMIT ? LIMIT : v); };
  const int64_t x0 = index(xf), y0 = index(yf);
  const int64_t w = static_cast<int64_t>(image.width), h = static_cast<int64_t>(image.height);
  const uint16_t* data = image.data.data();
  const float weights[4] = {(1.0f - fx) * (1.0f - fy), fx * (1.0f - fy), (1.0f - fx) * fy, fx * fy};
  const int64_t cols[4] = {x0, x0 + 1, x0, x0 + 1}, rows[4] = {y0, y0, y0 + 1, y0 + 1};
#if defined(__SSE2__)
  __m128 sum = _mm_setzero_ps();
  for (int t = 0; t < 4; ++t) {
    if (cols[t] < 0 || cols[t] >= w || rows[t] < 0 || rows[t] >= h) continue;
    const uint16_t* s = data + (static_cast<size_t>(rows[t]) * image.width + static_cast<size_t>(cols[t])) * 3;
    // Assembled in a register: a load of values just stored would wait on the stores.
    const __m128i px = _mm_insert_epi16(_mm_cvtsi32_si128(static_cast<int>(s[0] | uint32_t{s[1]} << 16)), s[2], 2);
    const __m128i v = _mm_unpacklo_epi16(px, _mm_setzero_si128());
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(weights[t])));
  }
  float out[4];
  _mm_storeu_ps(out, sum);
  return {out[0], out[1], out[2]};
#else
  std::array<float, 3> out{0.0f, 0.0f, 0.0f};
  for (int t = 0; t < 4; ++t) {
    if (cols[t] < 0 || cols[t] >= w || rows[t] < 0 || rows[t] >= h) continue;
    const uint16_t* s = data + (static_cast<size_t>(rows[t]) * image.width + static_cast<size_t>(cols[t])) * 3;
    for (size_t c = 0; c < 3; ++c) out[c] += static_cast<float>(s[c]) * weights[t];
  }
  return out;
#endif
}

// std::round of a float without the library call: the fraction left by truncation is exact,
// and the truncation keeps the sign of a zero.
inline float round_half_away(float v) {
  if (!(std::fabs(v) < 8388608.0f)) return v;  // already whole, or not finite
  const float t = std::copysign(static_cast<float>(static_cast<int32_t>(v)), v);
  const float f = v - t;
  return f >= 0.5f ? t + 1.0f : f <= -0.5f ? t - 1.0f : t;
}

// The level of a rounded luma. A luma is never negative nor beyond 65535 by more than its
// rounding; the bounds only keep the conversion defined.
constexpr float MAX_LEVEL = 16777216.0f;
inline uint32_t level_of(float rounded) {
  return rounded > 0.0f ? static_cast<uint32_t>(std::min(rounded, MAX_LEVEL)) : 0u;
}

// The validity and luma of cells [c0, c1) of a photo whose decoded image has 3 channels;
// cells it does not see get NaN maps and luma 0.
struct GridSampling {
  const ImageU16* image = nullptr;
  float sx = 1.0f, sy = 1.0f;  // decoded pixels per full-resolution pixel
  float wp = 0.0f, hp = 0.0f;  // bounds of the valid full-resolution positions
};

void sample_cells(const GridSampling& s, PhotoOnGrid& out, size_t c0, size_t c1) {
  for (size_t c = c0; c < c1; ++c) {
    const float X = out.x[c], Y = out.y[c];
    if (!(3.0f < X && 3.0f < Y && X < s.wp && Y < s.hp)) {
      out.valid[c] = 0;
      out.x[c] = NaN;
      out.y[c] = NaN;
      out.level[c] = 0;
      continue;
    }
    out.valid[c] = 1;
    const std::array<float, 3> rgb = bilinear_rgb(*s.image, (X + 0.5f) * s.sx - 0.5f, (Y + 0.5f) * s.sy - 0.5f);
    out.level[c] = level_of(round_half_away(luma(rgb[0], rgb[1], rgb[2])));
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// sample_cells eight cells a step: lane by lane the same operations in the same order, the
// taps' two channel pairs read by plain loads. Eight cells of which one reads a tap outside the
// image (which bilinear_rgb skips) go cell by cell.
[[gnu::target("avx2")]] void sample_cells_avx2(const GridSampling& s, PhotoOnGrid& out, size_t c0, size_t c1) {
  const ImageU16& img = *s.image;
  // Element offsets of every tap fit a 32-bit index, counted in 16-bit units.
  if (img.data.size() >= (size_t{1} << 30) || img.width < 2 || img.height < 2) {
    sample_cells(s, out, c0, c1);
    return;
  }
  const __m256 three = _mm256_set1_ps(3.0f), wp = _mm256_set1_ps(s.wp), hp = _mm256_set1_ps(s.hp);
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256 sx = _mm256_set1_ps(s.sx), sy = _mm256_set1_ps(s.sy);
  const __m256 last_x = _mm256_set1_ps(static_cast<float>(img.width - 1));
  const __m256 last_y = _mm256_set1_ps(static_cast<float>(img.height - 1));
  const __m256 nan = _mm256_set1_ps(NaN);
  const __m256i row = _mm256_set1_epi32(static_cast<int32_t>(img.width * 3));
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  const uint16_t* samples = img.data.data();
  size_t c = c0;
  for (; c + 8 <= c1; c += 8) {
    const __m256 X = _mm256_loadu_ps(out.x.data() + c), Y = _mm256_loadu_ps(out.y.data() + c);
    const __m256 valid = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(three, X, _CMP_LT_OQ), _mm256_cmp_ps(three, Y, _CMP_LT_OQ)),
                                       _mm256_and_ps(_mm256_cmp_ps(X, wp, _CMP_LT_OQ), _mm256_cmp_ps(Y, hp, _CMP_LT_OQ)));
    const int valid_bits = _mm256_movemask_ps(valid);
    const __m256 x = _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(X, half), sx), half);
    const __m256 y = _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(Y, half), sy), half);
    const __m256 xf = _mm256_floor_ps(x), yf = _mm256_floor_ps(y);
    const __m256 inside = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(xf, zero, _CMP_GE_OQ), _mm256_cmp_ps(_mm256_add_ps(xf, one), last_x, _CMP_LE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(yf, zero, _CMP_GE_OQ), _mm256_cmp_ps(_mm256_add_ps(yf, one), last_y, _CMP_LE_OQ)));
    if ((_mm256_movemask_ps(inside) & valid_bits) != valid_bits) {
      sample_cells(s, out, c, c + 8);
      continue;
    }
    const __m256 fx = _mm256_sub_ps(x, xf), fy = _mm256_sub_ps(y, yf);
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    const __m256 weights[4] = {_mm256_mul_ps(gx, gy), _mm256_mul_ps(fx, gy), _mm256_mul_ps(gx, fy),
                               _mm256_mul_ps(fx, fy)};
    // Lanes not valid read the first pixel; their results are replaced below.
    const __m256i xi = _mm256_cvttps_epi32(_mm256_and_ps(xf, valid));
    const __m256i yi = _mm256_cvttps_epi32(_mm256_and_ps(yf, valid));
    const __m256i q00 = _mm256_add_epi32(_mm256_mullo_epi32(yi, row), _mm256_mullo_epi32(xi, _mm256_set1_epi32(3)));
    const __m256i taps[4] = {q00, _mm256_add_epi32(q00, _mm256_set1_epi32(3)), _mm256_add_epi32(q00, row),
                             _mm256_add_epi32(q00, _mm256_add_epi32(row, _mm256_set1_epi32(3)))};
    __m256 r = zero, g = zero, b = zero;
    for (int t = 0; t < 4; ++t) {
      // Channels 0 and 1 from the tap's first pair of values, channel 2 from the upper half of
      // the pair after it: no read past the tap's own three values.
      // Read lane by lane: a gather costs several times as much as eight plain loads on
      // processors whose microcode guards it.
      alignas(32) int32_t at[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(at), taps[t]);
      int32_t pair[2][8];
      for (int l = 0; l < 8; ++l) {
        std::memcpy(&pair[0][l], samples + at[l], 4);
        std::memcpy(&pair[1][l], samples + at[l] + 1, 4);
      }
      const __m256i rg = _mm256_setr_epi32(pair[0][0], pair[0][1], pair[0][2], pair[0][3], pair[0][4], pair[0][5],
                                           pair[0][6], pair[0][7]);
      const __m256i gb = _mm256_setr_epi32(pair[1][0], pair[1][1], pair[1][2], pair[1][3], pair[1][4], pair[1][5],
                                           pair[1][6], pair[1][7]);
      const __m256 vr = _mm256_cvtepi32_ps(_mm256_and_si256(rg, low16));
      const __m256 vg = _mm256_cvtepi32_ps(_mm256_srli_epi32(rg, 16));
      const __m256 vb = _mm256_cvtepi32_ps(_mm256_srli_epi32(gb, 16));
      r = _mm256_add_ps(r, _mm256_mul_ps(vr, weights[t]));
      g = _mm256_add_ps(g, _mm256_mul_ps(vg, weights[t]));
      b = _mm256_add_ps(b, _mm256_mul_ps(vb, weights[t]));
    }
    const __m256 l = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r, _mm256_set1_ps(0.299f)), _mm256_mul_ps(g, _mm256_set1_ps(0.587f))),
                                   _mm256_mul_ps(b, _mm256_set1_ps(0.114f)));
    // round_half_away lane by lane.
    const __m256 t = _mm256_round_ps(l, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_sub_ps(l, t);
    __m256 rounded = _mm256_blendv_ps(t, _mm256_add_ps(t, one), _mm256_cmp_ps(f, half, _CMP_GE_OQ));
    rounded = _mm256_blendv_ps(rounded, _mm256_sub_ps(t, one), _mm256_cmp_ps(f, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
    // level_of lane by lane: NaN takes max's second operand, 0.
    const __m256 bounded = _mm256_min_ps(_mm256_max_ps(rounded, zero), _mm256_set1_ps(MAX_LEVEL));
    const __m256i level = _mm256_cvttps_epi32(_mm256_and_ps(bounded, valid));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.level.data() + c), level);
    _mm256_storeu_ps(out.x.data() + c, _mm256_blendv_ps(nan, X, valid));
    _mm256_storeu_ps(out.y.data() + c, _mm256_blendv_ps(nan, Y, valid));
    for (int k = 0; k < 8; ++k) out.valid[c + static_cast<size_t>(k)] = static_cast<uint8_t>((valid_bits >> k) & 1);
  }
  sample_cells(s, out, c, c1);
}
#endif

// Steps for one photo: maps, validity, decoded photo and luma. None when the photo cannot be
// loaded (logged).
std::optional<PhotoOnGrid> photo_on_grid(const DenseContext& ctx, size_t p, const Grid& g) {
  PhotoOnGrid out;
  project_maps(ctx, p, g, out.x, out.y);
  const ImageMeta& meta = ctx.photos.images[p];
  const float wp = static_cast<float>(meta.width) - 4.0f, hp = static_cast<float>(meta.height) - 4.0f;
  const size_t n = g.W * g.H;
  const double scale = ctx.scales[p];
  auto decoded = ctx.cache->get(meta, scale);
  if (!decoded) {
    logf("  dense: {}", decoded.error());
    return std::nullopt;
  }
  const DecodedImage& d = **decoded;
  const float sx = static_cast<float>(d.scale_x), sy = static_cast<float>(d.scale_y);
  // Every cell is written below.
  out.valid.resize(n);
  out.level.resize(n);
  if (d.image.channels != 3) {
    std::array<float, 4> rgb{};
    for (size_t c = 0; c < n; ++c) {
      const float X = out.x[c], Y = out.y[c];
      out.valid[c] = (3.0f < X && 3.0f < Y && X < wp && Y < hp) ? 1 : 0;
      out.level[c] = 0;
      if (!out.valid[c]) {
        out.x[c] = NaN;
        out.y[c] = NaN;
        continue;
      }
      sample_u16(d.image, (X + 0.5f) * sx - 0.5f, (Y + 0.5f) * sy - 0.5f, false, BorderMode::Zero, rgb);
      out.level[c] = level_of(std::round(luma(rgb[0], rgb[1], rgb[2])));
    }
    return out;
  }
  const GridSampling s{&d.image, sx, sy, wp, hp};
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_features().avx2) {
    sample_cells_avx2(s, out, 0, n);
    platform::clear_upper_vector_state();
    return out;
  }
#endif
  sample_cells(s, out, 0, n);
  return out;
}

// The display value of the common median: round((0.18)^(1 / 2.2) x 255).
constexpr float MID_GREY = 117.0f;

// The luma of a photo on a 0..255 display scale, its median under the common mask taken to
// mid grey, so that the flow compares like with like across exposures. Cells the photo does
// not see (`seen` 0) are mid grey too: left black, the photo's frame edge was the strongest
// edge of the image, in another place than the other photo's, and drew the flow of the
// patches near it to wrong matches (a narrow overlap, as between flight lines, got no
// consistent flow at all).
ImageF32 normalised(const std::vector<uint32_t>& levels, const std::vector<uint8_t>& common,
                    const std::vector<uint8_t>& seen, const Grid& g) {
  auto luma_of = [](uint32_t k) { return static_cast<float>(k) / 65535.0f; };
  // The levels order as their luma values do, so masked_median's value (the middle one, or
  // the mean of the two middle ones, plus 1e-4) comes from counts of the levels under the
  // mask, without copying and selecting among the values. Levels reach 65536 at most (65535
  // by weights summing to a hair above 1); a larger one takes the general path.
  constexpr size_t LEVELS = 65537;
  std::vector<uint32_t> counts(LEVELS, 0);
  size_t total = 0;
  bool counted = true;
  for (size_t c = 0; c < levels.size(); ++c) {
    if (common[c] != 1) continue;
    if (levels[c] >= LEVELS) {
      counted = false;
      break;
    }
    ++counts[levels[c]];
    ++total;
  }
  double m = std::numeric_limits<double>::quiet_NaN();
  if (!counted) {
    std::vector<float> luma(levels.size());
    for (size_t c = 0; c < levels.size(); ++c) luma[c] = luma_of(levels[c]);
    m = masked_median(luma, common);
  } else if (total > 0) {
    // The level of the value at rank r (0-based) in sorted order.
    auto level_at = [&](size_t r) {
      size_t k = 0;
      for (size_t below = 0; k < LEVELS; ++k) {
        below += counts[k];
        if (below > r) break;
      }
      return static_cast<uint32_t>(k);
    };
    const size_t mid = total / 2;
    const double upper = luma_of(level_at(mid));
    m = (total % 2 == 1 ? upper : (static_cast<double>(luma_of(level_at(mid - 1))) + upper) * 0.5) + 1e-4;
  }
  auto display = [m](float l) {
    const double v = std::min(std::max(static_cast<double>(l) / m * 0.18, 0.0), 1.0);
    return static_cast<float>(std::round(std::pow(v, 0.45454545454545453) * 255.0));
  };
  // The power is taken once per level rather than once per cell, each level's value filled
  // in as it first occurs (display values are never negative).
  std::vector<float> table(LEVELS, -1.0f);
  ImageF32 img(g.W, g.H, 1);
  for (size_t c = 0; c < levels.size(); ++c) {
    if (!seen[c]) {
      img.data[c] = MID_GREY;
      continue;
    }
    const uint32_t k = levels[c];
    if (k >= LEVELS) {
      img.data[c] = display(luma_of(k));
      continue;
    }
    float& value = table[k];
    if (value < 0.0f) value = display(luma_of(k));
    img.data[c] = value;
  }
  return img;
}

// Zero-mean normalised cross-correlation of A's patch around cell (x, y) with B's patch around
// (x + u, y + v), B read bilinearly with one set of weights (the patch moves as a whole);
// positions clamp to the grid. 0 when either patch is flat.
double patch_ncc(const ImageF32& A, const ImageF32& B, size_t x, size_t y, float u, float v) {
  const int64_t W = static_cast<int64_t>(A.width), H = static_cast<int64_t>(A.height);
  const float bx = static_cast<float>(x) + u, by = static_cast<float>(y) + v;
  const float bx0 = std::floor(bx), by0 = std::floor(by);
  const float fx = bx - bx0, fy = by - by0;
  const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy, w11 = fx * fy;
  const int64_t x0 = static_cast<int64_t>(bx0), y0 = static_cast<int64_t>(by0);
  auto cx = [&](int64_t c) { return static_cast<size_t>(std::clamp<int64_t>(c, 0, W - 1)); };
  auto cy = [&](int64_t r) { return static_cast<size_t>(std::clamp<int64_t>(r, 0, H - 1)) * A.width; };
  double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
  for (int64_t dy = -NCC_RADIUS; dy <= NCC_RADIUS; ++dy) {
    const size_t ra = cy(static_cast<int64_t>(y) + dy), rb0 = cy(y0 + dy), rb1 = cy(y0 + dy + 1);
    for (int64_t dx = -NCC_RADIUS; dx <= NCC_RADIUS; ++dx) {
      const size_t xa = cx(static_cast<int64_t>(x) + dx), xb0 = cx(x0 + dx), xb1 = cx(x0 + dx + 1);
      const double a = A.data[ra + xa];
      const double b =
          w00 * B.data[rb0 + xb0] + w10 * B.data[rb0 + xb1] + w01 * B.data[rb1 + xb0] + w11 * B.data[rb1 + xb1];
      sa += a;
      sb += b;
      saa += a * a;
      sbb += b * b;
      sab += a * b;
    }
  }
  const double n = static_cast<double>((2 * NCC_RADIUS + 1) * (2 * NCC_RADIUS + 1));
  const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  if (!(va > 0.0) || !(vb > 0.0)) return 0.0;
  return (sab - sa * sb / n) / std::sqrt(va * vb);
}

// A pixel of photo p as the pinhole of its true ray (lens and self-calibration removed) at
// the photo's decode scale, where the flow measured it.
Vec2 model_point(const DenseContext& ctx, size_t p, Vec2 px) {
  const CameraModel& cam = *ctx.photos.images[p].lens;
  const Vec2 ideal = cam.unproject(px.x, px.y);
  const Vec2 n = selfcal_distort(ideal.x, ideal.y, cam.selfcal);
  const double s = ctx.scales[p];
  return {s * (cam.fx * n.x + cam.cx + 0.5) - 0.5, s * (cam.fy * n.y + cam.cy + 0.5) - 0.5};
}

// The distance between the rays of photo i's pixel a and photo j's pixel b (full resolution)
// at the current poses where they pass closest, in pixels of photo i at its decode scale at
// that range; infinity when the rays are within 2 degrees of parallel or meet behind either
// camera.
double ray_gap_px(const DenseContext& ctx, size_t i, size_t j, Vec2 a, Vec2 b) {
  const auto ray = [&](size_t p, Vec2 px) {
    const CameraModel& cam = *ctx.photos.images[p].lens;
    const Vec2 ideal = cam.unproject(px.x, px.y);
    const Vec2 n = selfcal_distort(ideal.x, ideal.y, cam.selfcal);
    const Mat3& r = ctx.photos.rotations[p];
    Vec3 d = {r[0] * n.x + r[3] * n.y + r[6], r[1] * n.x + r[4] * n.y + r[7], r[2] * n.x + r[5] * n.y + r[8]};
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double& c : d) c /= len;
    return d;
  };
  const auto dot = [](const Vec3& x, const Vec3& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
  const Vec3 di = ray(i, a), dj = ray(j, b);
  const Vec3& pi = ctx.photos.positions[i];
  const Vec3& pj = ctx.photos.positions[j];
  const Vec3 w0 = {pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]};
  const double c = dot(di, dj), denom = 1.0 - c * c;
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (!(denom > 0.001217974870087876)) return inf;  // 1 - cos^2(2 degrees)
  const double d = dot(di, w0), e = dot(dj, w0);
  const double ti = (c * e - d) / denom, tj = (e - c * d) / denom;
  if (!(ti > 0.0 && tj > 0.0)) return inf;
  double gap2 = 0.0;
  for (size_t k = 0; k < 3; ++k) {
    const double g = (pi[k] + ti * di[k]) - (pj[k] + tj * dj[k]);
    gap2 += g * g;
  }
  const double focal = ctx.photos.images[i].lens->fx * ctx.scales[i];
  return std::sqrt(gap2) * focal / ((ti + tj) / 2.0);
}

// Flow between unrelated textures (noise, glitter, foliage that moved) passes the
// forward-backward test here and there by chance; the patch correlation removes most such
// ties, but those at near-zero flow would agree with any geometry. Keeps the ties that agree
// with one two-view model, as sparse ties must, and false when fewer than MIN_LATTICE_TIES do.
// Ties the model refused that `rescued` marks (their rays meet at the current poses and their
// flow agrees with their neighbours') are kept too where they make an area (col, row: their
// lattice cells): a roof the model's single geometry does not hold is then measured.
bool keep_verified(const DenseContext& ctx, PairMatch& m, std::vector<double>& flow_cm,
                   std::vector<uint8_t> rescued, std::span<const uint32_t> col, std::span<const uint32_t> row) {
  std::vector<Vec2> ma(m.a_all.size()), mb(m.b_all.size());
  for (size_t q = 0; q < ma.size(); ++q) {
    ma[q] = model_point(ctx, m.i, m.a_all[q]);
    mb[q] = model_point(ctx, m.j, m.b_all[q]);
  }
  const auto verified =
      verify_matches(ma, mb, static_cast<uint64_t>(m.i) * 7919 + m.j, MIN_LATTICE_TIES, ctx.fundamental_px);
  if (!verified) return false;
  {
    for (size_t q = 0; q < rescued.size(); ++q)
      if (verified->mask[q]) rescued[q] = 0;
    const size_t n = rescued.size();
    uint32_t cols = 0, rows = 0;
    for (size_t q = 0; q < n; ++q) cols = std::max(cols, col[q] + 1), rows = std::max(rows, row[q] + 1);
    std::vector<uint8_t> at(static_cast<size_t>(cols) * rows, 0);
    for (size_t q = 0; q < n; ++q) at[static_cast<size_t>(row[q]) * cols + col[q]] = rescued[q];
    std::vector<uint8_t> area(n, 0);
    for (size_t q = 0; q < n; ++q) {
      if (!rescued[q]) continue;
      size_t count = 0;
      for (int64_t dr = -2; dr <= 2; ++dr)
        for (int64_t dc = -2; dc <= 2; ++dc) {
          const int64_t r = static_cast<int64_t>(row[q]) + dr, c = static_cast<int64_t>(col[q]) + dc;
          if ((dr == 0 && dc == 0) || r < 0 || c < 0 || r >= rows || c >= cols) continue;
          count += at[static_cast<size_t>(r) * cols + static_cast<size_t>(c)];
        }
      area[q] = count >= RESCUE_AREA_NEIGHBOURS;
    }
    rescued = area;
  }
  size_t kept = 0;
  for (size_t q = 0; q < ma.size(); ++q) {
    if (!verified->mask[q] && !rescued[q]) continue;
    m.a_all[kept] = m.a_all[q];
    m.b_all[kept] = m.b_all[q];
    flow_cm[kept] = flow_cm[q];
    ++kept;
  }
  m.a_all.resize(kept);
  m.b_all.resize(kept);
  flow_cm.resize(kept);
  return true;
}

// The lattice candidates of one rendering of a pair: lattice cells both photos see, where the
// flow agrees both ways, the rendering is textured and the two look alike around the cell.
struct Candidates {
  std::vector<Vec2> a, b;          // full-resolution pixels of photos i and j
  std::vector<double> flow_cm;     // the flow's length on the ground
  std::vector<float> u, v;         // the flow, grid cells
  std::vector<uint32_t> col, row;  // lattice column and row
};

// None when a photo cannot be loaded or the photos share fewer than MIN_COMMON cells.
std::optional<Candidates> lattice_candidates(const DenseContext& ctx, size_t i, size_t j, const Grid& g) {
  const size_t W = g.W, H = g.H, n = W * H;
  auto pi = photo_on_grid(ctx, i, g);
  if (!pi) return std::nullopt;
  auto pj = photo_on_grid(ctx, j, g);
  if (!pj) return std::nullopt;

  std::vector<uint8_t> common(n);
  size_t common_cells = 0;
  for (size_t c = 0; c < n; ++c) {
    common[c] = pi->valid[c] & pj->valid[c];
    common_cells += common[c];
  }
  if (common_cells < MIN_COMMON) return std::nullopt;

  const ImageF32 A = normalised(pi->level, common, pi->valid, g);
  const ImageF32 B = normalised(pj->level, common, pj->valid, g);
  pi->level = {};
  pj->level = {};
  const FlowField ab = optical_flow(A, B, ctx.flow);
  std::vector<float> fb;
  {
    const FlowField ba = optical_flow(B, A, ctx.flow);
    fb = flow_fb_error(ab, ba, W, H);
  }

  ImageF32 texture = laplacian(A, 3);
  for (float& v : texture.data) v = std::fabs(v);
  texture = box_blur(texture, TEXTURE_WINDOW);

  std::vector<uint8_t> keep(n);
  for (size_t c = 0; c < n; ++c)
    keep[c] = (common[c] && fb[c] < MAX_FB_ERROR && texture.data[c] > MIN_TEXTURE) ? 1 : 0;
  keep = morph_mask(keep, W, H, EROSION_WINDOW, false);

  Candidates out;
  const size_t s = std::max<uint64_t>(ctx.lattice_step, 1);
  // Room for every kept lattice cell up front: grown by doubling, the lists' spare room came to
  // a third of their size on average.
  size_t most = 0;
  for (size_t y = s / 2; y < H; y += s)
    for (size_t x = s / 2; x < W; x += s) {
      const size_t c = y * W + x;
      most += keep[c];
    }
  out.a.reserve(most);
  out.b.reserve(most);
  out.flow_cm.reserve(most);
  for (size_t y = s / 2; y < H; y += s) {
    for (size_t x = s / 2; x < W; x += s) {
      const size_t c = y * W + x;
      if (!keep[c]) continue;
      const float u = ab.u[c], v = ab.v[c];
      const Vec2 a{pi->x[c], pi->y[c]};
      const float x2 = static_cast<float>(x) + u, y2 = static_cast<float>(y) + v;
      const Vec2 b{sample_bilinear_nan(pj->x, W, H, x2, y2), sample_bilinear_nan(pj->y, W, H, x2, y2)};
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) continue;
      if (!(patch_ncc(A, B, x, y, u, v) >= MIN_NCC)) continue;
      out.a.push_back(a);
      out.b.push_back(b);
      out.flow_cm.push_back(std::hypot(static_cast<double>(u), static_cast<double>(v)) * g.t * 100.0);
      out.u.push_back(u);
      out.v.push_back(v);
      out.col.push_back(static_cast<uint32_t>(x / s));
      out.row.push_back(static_cast<uint32_t>(y / s));
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> flow_agrees_with_neighbours(std::span<const float> u, std::span<const float> v,
                                                 std::span<const uint32_t> col, std::span<const uint32_t> row) {
  const size_t n = std::min({u.size(), v.size(), col.size(), row.size()});
  std::vector<uint8_t> agrees(n, 0);
  if (n == 0) return agrees;
  const size_t cols = static_cast<size_t>(*std::max_element(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(n))) + 1;
  const size_t rows = static_cast<size_t>(*std::max_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n))) + 1;
  std::vector<size_t> at(cols * rows, SIZE_MAX);
  for (size_t k = 0; k < n; ++k) at[static_cast<size_t>(row[k]) * cols + col[k]] = k;
  std::vector<double> nu, nv, dev;
  for (size_t k = 0; k < n; ++k) {
    nu.clear();
    nv.clear();
    const size_t r0 = row[k] >= NEIGHBOUR_REACH ? row[k] - NEIGHBOUR_REACH : 0;
    const size_t c0 = col[k] >= NEIGHBOUR_REACH ? col[k] - NEIGHBOUR_REACH : 0;
    for (size_t r = r0; r <= std::min<size_t>(row[k] + NEIGHBOUR_REACH, rows - 1); ++r)
      for (size_t c = c0; c <= std::min<size_t>(col[k] + NEIGHBOUR_REACH, cols - 1); ++c) {
        const size_t q = at[r * cols + c];
        if (q == SIZE_MAX || q == k) continue;
        nu.push_back(u[q]);
        nv.push_back(v[q]);
      }
    if (nu.size() < MIN_NEIGHBOURS) continue;
    const double mu = median(nu), mv = median(nv);
    dev.clear();
    for (size_t q = 0; q < nu.size(); ++q) dev.push_back(std::hypot(nu[q] - mu, nv[q] - mv));
    const double spread = median(dev);
    agrees[k] = std::hypot(u[k] - mu, v[k] - mv) <= NEIGHBOUR_SLACK + 3.0 * spread ? 1 : 0;
  }
  return agrees;
}

std::optional<PairMatch> dense_pair(const DenseContext& ctx, size_t k) {
  const auto [i, j] = ctx.pairs[k];
  const Box bi = finite_box(ctx.footprints[i]), bj = finite_box(ctx.footprints[j]);
  Grid g;
  g.left = std::max(bi.e1, bj.e1);
  g.top = std::min(bi.n2, bj.n2);
  const double de = std::min(bi.e2, bj.e2) - g.left;
  const double dn = g.top - std::max(bi.n1, bj.n1);
  const double X = ctx.dense_gsd;
  // Negated so that a NaN extent or gsd also gives nothing.
  if (!(de >= 10.0 * X) || !(dn >= 10.0 * X)) return std::nullopt;
  g.t = std::max(std::sqrt(dn * de / (X * X) / (ctx.grid_cap_mp * 1e6)), 1.0) * X;
  g.W = to_size(de / g.t);
  g.H = to_size(dn / g.t);
  if (g.W < MIN_CELLS || g.H < MIN_CELLS) return std::nullopt;

  PairMatch m;
  m.i = i;
  m.j = j;
  m.dense = true;
  std::vector<double> flow_cm;
  // The grids, flows and masks of the pair end with this block: the two-view verification
  // below runs on the candidates alone.
  // A two-view model fitted on ties that lie mostly on one plane (a flat block with a few
  // large roofs) may keep an epipole far from the true one and refuse every tie off that
  // plane, the roofs' among them. The poses are known here: a refused tie whose rays meet
  // is kept when its flow also agrees with its neighbours', so that a flow error along the
  // epipolar line (a wall's edge), which the rays cannot tell, stays out.
  std::vector<uint8_t> rescued;
  std::vector<uint32_t> col, row;
  {
    std::optional<Candidates> c = lattice_candidates(ctx, i, j, g);
    if (!c) return std::nullopt;
    rescued = flow_agrees_with_neighbours(c->u, c->v, c->col, c->row);
    for (size_t q = 0; q < rescued.size(); ++q)
      if (rescued[q]) rescued[q] = ray_gap_px(ctx, i, j, c->a[q], c->b[q]) < POSE_GAP_PX ? 1 : 0;
    col = std::move(c->col);
    row = std::move(c->row);
    m.a_all = std::move(c->a);
    m.b_all = std::move(c->b);
    flow_cm = std::move(c->flow_cm);
  }
  if (m.a_all.size() < MIN_LATTICE_TIES) return std::nullopt;
  if (!keep_verified(ctx, m, flow_cm, rescued, col, row)) return std::nullopt;
  // The pair's lists stay with the build until the terrain model: held at their size, not at
  // the size before the verification.
  m.a_all.shrink_to_fit();
  m.b_all.shrink_to_fit();

  const std::vector<size_t> chosen = balanced_subsample(m.a_all, ctx.tie_cap, static_cast<uint64_t>(i) * 7919 + j);
  m.a = gather_points(m.a_all, chosen);
  m.b = gather_points(m.b_all, chosen);
  m.n = m.a.size();
  m.flow_cm = median(flow_cm);

  return m;
}

std::vector<size_t> balanced_subsample(std::span<const Vec2> points, size_t cap, uint64_t seed) {
  const size_t n = points.size();
  std::vector<size_t> out;
  if (cap >= n) {
    out.resize(n);
    std::iota(out.begin(), out.end(), size_t{0});
    return out;
  }
  double x_min = std::numeric_limits<double>::infinity(), x_max = -x_min;
  double y_min = x_min, y_max = -x_min;
  for (const Vec2& p : points) {
    if (!std::isnan(p.x)) {
      x_min = std::min(x_min, p.x);
      x_max = std::max(x_max, p.x);
    }
    if (!std::isnan(p.y)) {
      y_min = std::min(y_min, p.y);
      y_max = std::max(y_max, p.y);
    }
  }
  std::vector<int64_t> cell(n);
  for (size_t k = 0; k < n; ++k) {
    const int64_t cx = to_i64(std::floor((points[k].x - x_min) / ((x_max + 1e-6) - x_min) * 10.0));
    const int64_t cy = to_i64(std::floor((points[k].y - y_min) / ((y_max + 1e-6) - y_min) * 10.0));
    cell[k] = 11 * cx + cy;
  }
  uint64_t state = (seed * 0x9E3779B97F4A7C15ull) | 1u;
  std::vector<double> key(n);
  for (size_t k = 0; k < n; ++k) key[k] = unit_random(xorshift64(state));

  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (cell[a] != cell[b]) return cell[a] < cell[b];
    return key[a] < key[b];
  });
  std::vector<uint8_t> taken(n, 0);
  int64_t last = std::numeric_limits<int64_t>::min();
  for (size_t k : order) {
    if (cell[k] == last) continue;
    out.push_back(k);
    taken[k] = 1;
    last = cell[k];
  }
  if (out.size() < cap) {
    std::vector<size_t> rest;
    rest.reserve(n - out.size());
    for (size_t k = 0; k < n; ++k)
      if (!taken[k]) rest.push_back(k);
    if (rest.size() >= 2) {
      for (size_t c = rest.size() - 1; c >= 1; --c) {
        const uint64_t r = xorshift64(state) % (c + 1);
        std::swap(rest[c], rest[r]);
      }
    }
    const size_t more = std::min(cap - out.size(), rest.size());
    out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(more));
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

float sample_bilinear_nan(std::span<const float> plane, size_t W, size_t H, float x, float y) {
  if (W == 0 || H == 0 || std::isnan(x) || std::isnan(y)) return NaN;
  if (x < 0.0f || y < 0.0f || x > static_cast<float>(W - 1) || y > static_cast<float>(H - 1)) return NaN;
  const size_t x0 = std::min(static_cast<size_t>(std::floor(x)), W - 1);
  const size_t y0 = std::min(static_cast<size_t>(std::floor(y)), H - 1);
  const size_t x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
  const float f = x - static_cast<float>(x0), g = y - static_cast<float>(y0);
  auto v = [&](size_t xx, size_t yy) { return plane[yy * W + xx]; };
  return ((1.0f - f) * v(x0, y0) + f * v(x1, y0)) * (1.0f - g) + ((1.0f - f) * v(x0, y1) + f * v(x1, y1)) * g;
}

double masked_median(std::span<const float> plane, std::span<const uint8_t> mask) {
  std::vector<double> values;
  const size_t n = std::min(plane.size(), mask.size());
  for (size_t c = 0; c < n; ++c)
    if (mask[c] == 1) values.push_back(plane[c]);
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return median(values) + 1e-4;
}

std::vector<Vec2> gather_points(std::span<const Vec2> points, std::span<const size_t> keep) {
  std::vector<Vec2> out;
  out.reserve(keep.size());
  for (size_t k : keep) {
    if (k >= points.size()) internal_error("dense tie index out of range");
    out.push_back(points[k]);
  }
  return out;
}

}  // namespace tsl
