#include "dis/patch_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/cpu.h"
#include "util/par.h"

// Vectors pass between the helpers below by value; every helper is inlined into the kernel
// that uses it, so the calling convention for 32-byte vectors never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tsl {

namespace {

using F32x4 = float __attribute__((vector_size(16)));
using F32x8 = float __attribute__((vector_size(32)));

#define TSL_INLINE [[gnu::always_inline]] inline

constexpr float PATCH_AREA = 144.0f;  // 12 x 12 pixels
constexpr int SEARCH_ITERATIONS = 12;
// A search that wanders further than this from its start (in level pixels) is discarded.
constexpr float MAX_SEARCH_MOVE = 12.0f;
constexpr size_t BANDS = 8;

inline F32x4 load4(const float* p) {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TSL_INLINE F32x8 load8(const float* p) {
  F32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TSL_INLINE F32x4 low4(const F32x8& v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
TSL_INLINE F32x4 high4(const F32x8& v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }

inline float lane_sum(F32x4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// v clamped to [lo, hi], NaN to lo; inline where fmin and fmax would be library calls.
inline float clamp_float(float v, float lo, float hi) {
  const float c = v > lo ? v : lo;
  return c < hi ? c : hi;
}

// floor of a non-negative float below 2^31: its truncation.
inline float floor_non_negative(float v) { return static_cast<float>(static_cast<int32_t>(v)); }

// A patch's bilinear window in I1pad: the top-left tap and the four weights, shared by all
// 144 pixels.
struct Window {
  const float* top = nullptr;
  float w00 = 0, w10 = 0, w01 = 0, w11 = 0;
};

// The corner is clamped to 5..w + 15 and 5..h + 15 so that the window and its interpolation
// column and row stay inside I1pad, hanging at most 11 pixels past the image into the
// replicated border. fmin/fmax also turn a NaN position into the lower bound.
inline Window window_at(const DisLevel& level, size_t x0, size_t y0, float u, float v) {
  const float pad = static_cast<float>(DIS_PAD);
  const float X = clamp_float(static_cast<float>(x0) + u + pad, 5.0f, static_cast<float>(level.w + 15));
  const float Y = clamp_float(static_cast<float>(y0) + v + pad, 5.0f, static_cast<float>(level.h + 15));
  const float fx0 = floor_non_negative(X), fy0 = floor_non_negative(Y);
  const float fx = X - fx0, fy = Y - fy0;
  const size_t pw = level.w + 2 * DIS_PAD;
  Window win;
  win.top = level.I1pad.data() + static_cast<size_t>(fy0) * pw + static_cast<size_t>(fx0);
  win.w00 = (1.0f - fx) * (1.0f - fy);
  win.w10 = fx * (1.0f - fy);
  win.w01 = (1.0f - fx) * fy;
  win.w11 = fx * fy;
  return win;
}

// Sums of e = warped I1 - I0 over a patch, e^2, and e times the patch's gradients.
struct ResidualSums {
  float e = 0, ee = 0, ex = 0, ey = 0;
};

// Twelve pixels a row in three four-lane steps; the lanes keep fixed partial sums so the
// result is the same on every run. Wide: the first eight pixels of a row in one eight-lane
// step, its halves added to the sums in the four-lane steps' order (where the processor has
// 256-bit vectors, in the kernels compiled for them).
template <bool WithGradient, bool Wide>
TSL_INLINE ResidualSums residual_sums(const DisLevel& level, size_t x0, size_t y0, const Window& win) {
  const size_t pw = level.w + 2 * DIS_PAD;
  const F32x4 w00 = {win.w00, win.w00, win.w00, win.w00}, w10 = {win.w10, win.w10, win.w10, win.w10};
  const F32x4 w01 = {win.w01, win.w01, win.w01, win.w01}, w11 = {win.w11, win.w11, win.w11, win.w11};
  F32x4 se = {}, see = {}, sex = {}, sey = {};
  for (size_t r = 0; r < DIS_PATCH; ++r) {
    const float* p = win.top + r * pw;
    const float* q = p + pw;
    const size_t off = (y0 + r) * level.w + x0;
    const float* t = level.I0.data() + off;
    size_t k = 0;
    if constexpr (Wide) {
      const F32x8 v00 = {win.w00, win.w00, win.w00, win.w00, win.w00, win.w00, win.w00, win.w00};
      const F32x8 v10 = {win.w10, win.w10, win.w10, win.w10, win.w10, win.w10, win.w10, win.w10};
      const F32x8 v01 = {win.w01, win.w01, win.w01, win.w01, win.w01, win.w01, win.w01, win.w01};
      const F32x8 v11 = {win.w11, win.w11, win.w11, win.w11, win.w11, win.w11, win.w11, win.w11};
      const F32x8 i1 = v00 * load8(p) + v10 * load8(p + 1) + v01 * load8(q) + v11 * load8(q + 1);
      const F32x8 e = i1 - load8(t);
      const F32x8 ee = e * e;
      se += low4(e);
      se += high4(e);
      see += low4(ee);
      see += high4(ee);
      if constexpr (WithGradient) {
        const F32x8 ex = e * load8(level.Ix.data() + off), ey = e * load8(level.Iy.data() + off);
        sex += low4(ex);
        sex += high4(ex);
        sey += low4(ey);
        sey += high4(ey);
      }
      k = 8;
    }
    for (; k < DIS_PATCH; k += 4) {
      const F32x4 i1 = w00 * load4(p + k) + w10 * load4(p + k + 1) + w01 * load4(q + k) + w11 * load4(q + k + 1);
      const F32x4 e = i1 - load4(t + k);
      se += e;
      see += e * e;
      if constexpr (WithGradient) {
        sex += e * load4(level.Ix.data() + off + k);
        sey += e * load4(level.Iy.data() + off + k);
      }
    }
  }
  return {lane_sum(se), lane_sum(see), lane_sum(sex), lane_sum(sey)};
}

inline float cost_of(const ResidualSums& s) { return s.ee - s.e * s.e / PATCH_AREA; }

// The cost of the patch at (x0, y0) displaced by (u, v). Inlined into its kernel, so that the
// wide sums are compiled for the kernel's vectors.
template <bool Wide>
TSL_INLINE float patch_cost(const DisLevel& level, size_t x0, size_t y0, float u, float v) {
  return cost_of(residual_sums<false, Wide>(level, x0, y0, window_at(level, x0, y0, u, v)));
}

// Mean-normalised Hessian and gradient sums of one patch of I0.
struct PatchStats {
  float hxx = 0, hyy = 0, hxy = 0, sx = 0, sy = 0;
};

PatchStats patch_stats(const DisLevel& level, size_t x0, size_t y0) {
  float xx = 0, yy = 0, xy = 0, sx = 0, sy = 0;
  for (size_t r = 0; r < DIS_PATCH; ++r) {
    const float* gx = level.Ix.data() + (y0 + r) * level.w + x0;
    const float* gy = level.Iy.data() + (y0 + r) * level.w + x0;
    for (size_t c = 0; c < DIS_PATCH; ++c) {
      xx += gx[c] * gx[c];
      yy += gy[c] * gy[c];
      xy += gx[c] * gy[c];
      sx += gx[c];
      sy += gy[c];
    }
  }
  return {xx - sx * sx / PATCH_AREA, yy - sy * sy / PATCH_AREA, xy - sx * sy / PATCH_AREA, sx, sy};
}

// Inverse-compositional Gauss-Newton from (us, vs); returns the end point, or the start when
// the search moved too far or left the numbers.
template <bool Wide>
TSL_INLINE void gauss_newton(const DisLevel& level, size_t x0, size_t y0, const PatchStats& st, float& pu, float& pv) {
  float det = st.hxx * st.hyy - st.hxy * st.hxy;
  // A flat or one-dimensional patch: a tiny positive determinant keeps the step finite; its
  // sign is not kept, as the true value is non-negative.
  if (std::fabs(det) < 0.001f) det = 0.001f;
  const float ia = st.hyy / det, ib = -st.hxy / det, ic = st.hxx / det;
  const float us = pu, vs = pv;
  float u = us, v = vs;
  float prev = std::numeric_limits<float>::infinity();
  for (int it = 0; it < SEARCH_ITERATIONS; ++it) {
    const ResidualSums s = residual_sums<true, Wide>(level, x0, y0, window_at(level, x0, y0, u, v));
    const float cost = cost_of(s);
    const float bx = s.ex - st.sx * s.e / PATCH_AREA;
    const float by = s.ey - st.sy * s.e / PATCH_AREA;
    u -= ia * bx + ib * by;
    v -= ib * bx + ic * by;
    if (!(cost < prev)) break;
    prev = cost;
  }
  if (std::hypot(u - us, v - vs) <= MAX_SEARCH_MOVE) {
    pu = u;
    pv = v;
  }
}

// One pass over a band's rows [j0, j1): forward (top-down, left to right) or backward.
template <bool Wide>
TSL_INLINE void sweep_band(const DisLevel& level, const DisPatchGrid& grid, const std::vector<PatchStats>& stats,
                const std::vector<float>& u0, const std::vector<float>& v0, size_t j0, size_t j1, bool forward,
                DisPatchFlow& f) {
  const size_t nx = grid.nx;
  for (size_t n = 0; n < j1 - j0; ++n) {
    const size_t j = forward ? j0 + n : j1 - 1 - n;
    for (size_t m = 0; m < nx; ++m) {
      const size_t i = forward ? m : nx - 1 - m;
      const size_t p = j * nx + i;
      const size_t x0 = i * DIS_STRIDE, y0 = j * DIS_STRIDE;
      if (forward) {
        const size_t centre = (y0 + DIS_PATCH / 2) * level.w + x0 + DIS_PATCH / 2;
        f.pu[p] = u0[centre];
        f.pv[p] = v0[centre];
      }
      float c0 = patch_cost<Wide>(level, x0, y0, f.pu[p], f.pv[p]);
      if (m > 0) {
        const size_t q = forward ? p - 1 : p + 1;
        const float c1 = patch_cost<Wide>(level, x0, y0, f.pu[q], f.pv[q]);
        if (c0 > c1) {
          f.pu[p] = f.pu[q];
          f.pv[p] = f.pv[q];
          c0 = c1;
        }
      }
      if (n > 0) {
        const size_t q = forward ? p - nx : p + nx;
        const float c2 = patch_cost<Wide>(level, x0, y0, f.pu[q], f.pv[q]);
        if (c0 > c2) {
          f.pu[p] = f.pu[q];
          f.pv[p] = f.pv[q];
        }
      }
      gauss_newton<Wide>(level, x0, y0, stats[p], f.pu[p], f.pv[p]);
    }
  }
}

// Both passes over a band, on the processor's widest path.
void search_band(const DisLevel& level, const DisPatchGrid& grid, const std::vector<PatchStats>& stats,
                 const std::vector<float>& u0, const std::vector<float>& v0, size_t j0, size_t j1, DisPatchFlow& f) {
  sweep_band<false>(level, grid, stats, u0, v0, j0, j1, true, f);
  sweep_band<false>(level, grid, stats, u0, v0, j0, j1, false, f);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void search_band_avx2(const DisLevel& level, const DisPatchGrid& grid,
                                              const std::vector<PatchStats>& stats, const std::vector<float>& u0,
                                              const std::vector<float>& v0, size_t j0, size_t j1, DisPatchFlow& f) {
  sweep_band<true>(level, grid, stats, u0, v0, j0, j1, true, f);
  sweep_band<true>(level, grid, stats, u0, v0, j0, j1, false, f);
}
#endif

}  // namespace

DisPatchGrid dis_patch_grid(size_t w, size_t h) {
  return {(w - DIS_PATCH) / DIS_STRIDE + 1, (h - DIS_PATCH) / DIS_STRIDE + 1};
}

float dis_patch_residual(const DisLevel& level, size_t x0, size_t y0, float u, float v) {
  return cost_of(residual_sums<false, false>(level, x0, y0, window_at(level, x0, y0, u, v)));
}

DisPatchFlow dis_inverse_search(const DisLevel& level, const std::vector<float>& u0, const std::vector<float>& v0) {
  const DisPatchGrid grid = dis_patch_grid(level.w, level.h);
  const size_t count = grid.nx * grid.ny;
  std::vector<PatchStats> stats(count);
  DisPatchFlow f;
  f.pu.assign(count, 0.0f);
  f.pv.assign(count, 0.0f);
  // Bands are self-contained: no propagation crosses a band boundary, so they may run on
  // threads of their own (inline when called from a parallel worker) with the same result.
  const size_t band = (grid.ny + BANDS - 1) / BANDS;
  auto search = search_band;
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_features().avx2) search = search_band_avx2;
#endif
  par_rows(BANDS, 1, dis_level_threads(level.w * level.h), [&](size_t k, size_t) {
    const size_t j0 = std::min(k * band, grid.ny), j1 = std::min((k + 1) * band, grid.ny);
    platform::clear_upper_vector_state();
    for (size_t j = j0; j < j1; ++j)
      for (size_t i = 0; i < grid.nx; ++i) stats[j * grid.nx + i] = patch_stats(level, i * DIS_STRIDE, j * DIS_STRIDE);
    if (j0 == j1) return;
    search(level, grid, stats, u0, v0, j0, j1, f);
  });
  return f;
}

void dis_densify(const DisLevel& level, const DisPatchFlow& patches, std::vector<float>& u, std::vector<float>& v) {
  const size_t w = level.w, h = level.h;
  const DisPatchGrid grid = dis_patch_grid(w, h);
  // Every pixel is written below: no zero-fill of the level's planes first.
  u.resize(w * h);
  v.resize(w * h);
  // Patches i (or j) with 8 i <= x < 8 i + 12; beyond the last patch the last one covers.
  auto covering = [](size_t x, size_t n) {
    size_t lo = x < DIS_PATCH ? 0 : (x - DIS_PATCH) / DIS_STRIDE + 1;
    const size_t hi = std::min(x / DIS_STRIDE, n - 1);
    return std::pair{std::min(lo, hi), hi};
  };
  const float xmax = static_cast<float>(w - 1) - 0.001f, ymax = static_cast<float>(h - 1) - 0.001f;
  // One pixel; also the pixels that four-lane groups leave.
  auto pixel = [&](size_t x, size_t y, size_t j_lo, size_t j_hi) {
    const auto [i_lo, i_hi] = covering(x, grid.nx);
    const float i0 = level.I0[y * w + x];
    float su = 0, sv = 0, sw = 0;
    for (size_t j = j_lo; j <= j_hi; ++j) {
      for (size_t i = i_lo; i <= i_hi; ++i) {
        const size_t p = j * grid.nx + i;
        const float X = clamp_float(static_cast<float>(x) + patches.pu[p], 0.0f, xmax);
        const float Y = clamp_float(static_cast<float>(y) + patches.pv[p], 0.0f, ymax);
        const float fx0 = floor_non_negative(X), fy0 = floor_non_negative(Y);
        const float fx = X - fx0, fy = Y - fy0;
        const float* s = level.I1.data() + static_cast<size_t>(fy0) * w + static_cast<size_t>(fx0);
        const float i1 = (1.0f - fx) * (1.0f - fy) * s[0] + fx * (1.0f - fy) * s[1] + (1.0f - fx) * fy * s[w] +
                         fx * fy * s[w + 1];
        const float weight = 1.0f / std::fmax(std::fabs(i1 - i0), 1.0f);
        su += weight * patches.pu[p];
        sv += weight * patches.pv[p];
        sw += weight;
      }
    }
    u[y * w + x] = sw > 0.0f ? su / sw : 0.0f;
    v[y * w + x] = sw > 0.0f ? sv / sw : 0.0f;
  };
  // Four pixels from a multiple of 4 share their covering patches (the cover changes only at
  // multiples of 4), and a patch's displacement moves all four by the same fraction onto four
  // neighbouring samples, unless the clamp holds one of them: such groups go pixel by pixel.
  // Each lane does the arithmetic of `pixel` in its order.
  auto row = [&](size_t y) {
    const auto [j_lo, j_hi] = covering(y, grid.ny);
    const float* i0 = level.I0.data() + y * w;
    size_t x = 0;
    for (; x + 4 <= w && x + 4 <= grid.nx * DIS_STRIDE; x += 4) {
      const auto [i_lo, i_hi] = covering(x, grid.nx);
      const F32x4 c0 = load4(i0 + x);
      F32x4 su = {}, sv = {}, sw = {};
      bool clamped = false;
      for (size_t j = j_lo; j <= j_hi && !clamped; ++j) {
        for (size_t i = i_lo; i <= i_hi; ++i) {
          const size_t p = j * grid.nx + i;
          const float pu = patches.pu[p], pv = patches.pv[p];
          const float X = static_cast<float>(x) + pu, Y = static_cast<float>(y) + pv;
          const float Xl = static_cast<float>(x + 3) + pu;
          // The lanes' positions X .. X + 3 (each computed as x + lane + pu below) all inside.
          if (!(X >= 0.0f && Xl <= xmax && Y >= 0.0f && Y <= ymax)) {
            clamped = true;
            break;
          }
          const float fy0 = floor_non_negative(Y), fy = Y - fy0;
          const F32x4 Xs = F32x4{static_cast<float>(x), static_cast<float>(x + 1), static_cast<float>(x + 2),
                                 static_cast<float>(x + 3)} + pu;
          const float fx0 = floor_non_negative(X), fx = X - fx0;
          // The same fraction in every lane only if no lane rounds differently.
          const F32x4 fxs = Xs - (F32x4{0.0f, 1.0f, 2.0f, 3.0f} + fx0);
          if (!(fxs[0] == fx && fxs[1] == fx && fxs[2] == fx && fxs[3] == fx)) {
            clamped = true;
            break;
          }
          const float* s = level.I1.data() + static_cast<size_t>(fy0) * w + static_cast<size_t>(fx0);
          const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy, w11 = fx * fy;
          const F32x4 i1 = w00 * load4(s) + w10 * load4(s + 1) + w01 * load4(s + w) + w11 * load4(s + w + 1);
          F32x4 diff = i1 - c0;
          diff = diff < 0.0f ? -diff : diff;
          const F32x4 weight = 1.0f / (diff > 1.0f ? diff : 1.0f);
          su += weight * pu;
          sv += weight * pv;
          sw += weight;
        }
      }
      if (clamped) {
        for (size_t k = 0; k < 4; ++k) pixel(x + k, y, j_lo, j_hi);
        continue;
      }
      for (size_t k = 0; k < 4; ++k) {
        u[y * w + x + k] = sw[k] > 0.0f ? su[k] / sw[k] : 0.0f;
        v[y * w + x + k] = sw[k] > 0.0f ? sv[k] / sw[k] : 0.0f;
      }
    }
    for (; x < w; ++x) pixel(x, y, j_lo, j_hi);
  };
  const size_t budget = dis_level_threads(w * h);
  par_rows(h, std::max<size_t>(h / (4 * budget), 8), budget, [&](size_t first, size_t last) {
    platform::clear_upper_vector_state();
    for (size_t y = first; y < last; ++y) row(y);
  });
}

}  // namespace tsl
