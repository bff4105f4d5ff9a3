#include "dis/refine.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "img/image.h"
#include "platform/cpu.h"
#include "util/par.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Vectors pass between the helpers below by value; every helper is inlined into the kernel
// that uses it, so the calling convention for 32-byte vectors never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tsl {

namespace {

#define TSL_INLINE [[gnu::always_inline]] inline

constexpr float BRIGHTNESS_WEIGHT = 2.5f;
constexpr float GRADIENT_WEIGHT = 5.0f;
constexpr float SMOOTHNESS_WEIGHT = 10.0f;
// Added to every squared-gradient normaliser and to the diagonal: keeps each denominator
// at least 0.01, so a pixel without data follows its neighbours.
constexpr float NORMALISER = 0.01f;
constexpr float PENALTY_EPS = 1e-6f;  // under every square root: no division by zero
constexpr float RELAXATION = 1.6f;
constexpr size_t OUTER_ITERATIONS = 5;
constexpr size_t SWEEPS = 5;
// Strips of the parallel refinement: at most this many, and at least this many rows each.
constexpr size_t MAX_STRIPS = 16;
constexpr size_t MIN_STRIP_ROWS = 32;

using Plane = std::vector<float>;

// Four pixels a step, or eight where the processor has 256-bit vectors. Every lane does the
// scalar code's operations in the same order (no fused multiply-adds, exact square roots and
// divisions), so the vector loops give the same values as the scalar ones that handle the
// borders, whatever their width.
using F32x4 = float __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));
using F32x8 = float __attribute__((vector_size(32)));
using I32x8 = int32_t __attribute__((vector_size(32)));
constexpr size_t LANES = 4;

template <typename V>
constexpr size_t lanes_of = sizeof(V) / sizeof(float);

// Loads and stores of one vector, the load picked by the type of a null pointer: overloads
// rather than a template returning a vector, which GCC would instantiate where no diagnostic
// setting reaches.
TSL_INLINE float vload(const float*, const float* p) { return *p; }
TSL_INLINE F32x4 vload(const F32x4*, const float* p) {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
TSL_INLINE F32x8 vload(const F32x8*, const float* p) {
  F32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
TSL_INLINE void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

inline F32x4 load4(const float* p) { return vload(static_cast<const F32x4*>(nullptr), p); }

inline void store4(float* p, F32x4 v) { store<F32x4>(p, v); }

TSL_INLINE float root(float x) { return std::sqrt(x); }

TSL_INLINE F32x4 root(F32x4 x) {
#if defined(__SSE2__)
  return _mm_sqrt_ps(x);
#else
  return F32x4{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}

// Two 4-lane roots, exact as std::sqrt lane by lane.
TSL_INLINE F32x8 root(const F32x8& x) {
  const F32x4 a = root(F32x4{x[0], x[1], x[2], x[3]}), b = root(F32x4{x[4], x[5], x[6], x[7]});
  return F32x8{a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
}

// The planes of one level, carved from a DisRefineScratch. The derivatives are dead once the
// warped data is made, so the data system and the smoothness planes reuse their slots.
struct Planes {
  float *i0x, *i0y, *i0xx, *i0xy, *i0yy, *i1x, *i1y, *i1xx, *i1xy, *i1yy;  // derivatives
  float *ix, *iy, *it, *ixx, *ixy, *iyy, *ixt, *iyt;                      // warped data
  float *du, *dv;                                                         // unknowns
  float *a11, *a12, *a22, *b1, *b2;                                       // data system
  float *wh, *wv, *wv_sorted, *b1c, *b2c;  // smoothness; wv_sorted is wv in the sweeps' colour order
};
constexpr size_t DERIVATIVE_PLANES = 10;
constexpr size_t PLANES = 20;

Planes carve(DisRefineScratch& scratch, size_t n) {
  if (scratch.plane_len < n) scratch = make_dis_refine_scratch(n);
  float* base = scratch.storage.get();
  auto plane = [&](size_t k) { return base + k * scratch.plane_len; };
  Planes p;
  float** own[PLANES] = {&p.i0x, &p.i0y, &p.i0xx, &p.i0xy, &p.i0yy, &p.i1x, &p.i1y, &p.i1xx, &p.i1xy, &p.i1yy,
                         &p.ix,  &p.iy,  &p.it,   &p.ixx,  &p.ixy,  &p.iyy, &p.ixt, &p.iyt,  &p.du,   &p.dv};
  for (size_t k = 0; k < PLANES; ++k) *own[k] = plane(k);
  float** reused[DERIVATIVE_PLANES] = {&p.a11, &p.a12, &p.a22, &p.b1,        &p.b2,
                                       &p.wh,  &p.wv,  &p.wv_sorted, &p.b1c, &p.b2c};
  for (size_t k = 0; k < DERIVATIVE_PLANES; ++k) *reused[k] = plane(k);
  return p;
}

// Rows [y0, y1) of dis_gradient of a w x h plane (w, h >= 1) into `out`, which must not
// overlap `img`.
void gradient_into(const float* img, size_t w, size_t h, bool horizontal, float* out, size_t y0, size_t y1) {
  for (size_t y = y0; y < y1; ++y) {
    float* o = out + y * w;
    if (horizontal) {
      const float* r = img + y * w;
      if (w == 1) {
        o[0] = 0.0f;
        continue;
      }
      o[0] = r[1] - r[0];
      size_t x = 1;
      for (; x + LANES + 1 <= w; x += LANES) store4(o + x, load4(r + x + 1) - load4(r + x - 1));
      for (; x + 1 < w; ++x) o[x] = r[x + 1] - r[x - 1];
      o[w - 1] = r[w - 1] - r[w - 2];
    } else {
      const float* above = img + (y == 0 ? 0 : y - 1) * w;
      const float* below = img + (y + 1 < h ? y + 1 : h - 1) * w;
      size_t x = 0;
      for (; x + LANES <= w; x += LANES) store4(o + x, load4(below + x) - load4(above + x));
      for (; x < w; ++x) o[x] = below[x] - above[x];
    }
  }
}

// First derivatives of I0 and I1 on rows [y0, y1).
void first_derivatives(const DisLevel& level, Planes& d, size_t y0, size_t y1) {
  const size_t w = level.w, h = level.h;
  gradient_into(level.I0.data(), w, h, true, d.i0x, y0, y1);
  gradient_into(level.I0.data(), w, h, false, d.i0y, y0, y1);
  gradient_into(level.I1.data(), w, h, true, d.i1x, y0, y1);
  gradient_into(level.I1.data(), w, h, false, d.i1y, y0, y1);
}

// Second derivatives on rows [y0, y1); the vertical ones read the first derivatives of the
// two rows on either side.
void second_derivatives(const DisLevel& level, Planes& d, size_t y0, size_t y1) {
  const size_t w = level.w, h = level.h;
  gradient_into(d.i0x, w, h, true, d.i0xx, y0, y1);
  gradient_into(d.i0x, w, h, false, d.i0xy, y0, y1);
  gradient_into(d.i0y, w, h, false, d.i0yy, y0, y1);
  gradient_into(d.i1x, w, h, true, d.i1xx, y0, y1);
  gradient_into(d.i1x, w, h, false, d.i1xy, y0, y1);
  gradient_into(d.i1y, w, h, false, d.i1yy, y0, y1);
}

// Per-pixel data of the linearised energy at pixel (x, y), sampled once per level at the warped
// point: mean first and second derivatives, brightness and gradient differences; all zero
// where the warped point leaves the image.
TSL_INLINE void warp_pixel(const DisLevel& level, const float* u, const float* v, Planes& d, size_t x, size_t y) {
  const size_t w = level.w, h = level.h;
  const float xmax = static_cast<float>(w - 1), ymax = static_cast<float>(h - 1);
  const size_t p = y * w + x;
  const float X = static_cast<float>(x) + u[p], Y = static_cast<float>(y) + v[p];
  // Written so that NaN fails the test: a point that is not a number counts as outside.
  if (!(X >= 0.0f && X <= xmax && Y >= 0.0f && Y <= ymax)) {
    d.ix[p] = d.iy[p] = d.it[p] = d.ixx[p] = d.ixy[p] = d.iyy[p] = d.ixt[p] = d.iyt[p] = 0.0f;
    return;
  }
  // Both are inside the image, so their truncations are their floors.
  const size_t cx = static_cast<size_t>(X), cy = static_cast<size_t>(Y);
  const float fx = X - static_cast<float>(cx), fy = Y - static_cast<float>(cy);
  const size_t dx = cx + 1 < w ? 1 : 0, dy = cy + 1 < h ? w : 0;
  const size_t q = cy * w + cx;
  auto at = [&](const float* img) {
    const float* s = img + q;
    return (1.0f - fy) * ((1.0f - fx) * s[0] + fx * s[dx]) + fy * ((1.0f - fx) * s[dy] + fx * s[dy + dx]);
  };
  const float b1x = at(d.i1x), b1y = at(d.i1y);
  d.ix[p] = (d.i0x[p] + b1x) / 2.0f;
  d.iy[p] = (d.i0y[p] + b1y) / 2.0f;
  d.it[p] = at(level.I1.data()) - level.I0[p];
  d.ixx[p] = (at(d.i1xx) + d.i0xx[p]) / 2.0f;
  d.ixy[p] = (at(d.i1xy) + d.i0xy[p]) / 2.0f;
  d.iyy[p] = (at(d.i1yy) + d.i0yy[p]) / 2.0f;
  d.ixt[p] = b1x - d.i0x[p];
  d.iyt[p] = b1y - d.i0y[p];
}

// warp_pixel over rows [y0, y1).
void warp_data(const DisLevel& level, const Plane& u, const Plane& v, Planes& d, size_t y0, size_t y1) {
  for (size_t y = y0; y < y1; ++y)
    for (size_t x = 0; x < level.w; ++x) warp_pixel(level, u.data(), v.data(), d, x, y);
}

// U = u + du into `out` for n values (out may be u).
template <typename V>
TSL_INLINE void add_planes(float* out, const float* a, const float* b, size_t n) {
  constexpr size_t L = lanes_of<V>;
  constexpr const V* tag = nullptr;
  size_t i = 0;
  for (; i + L <= n; i += L) store<V>(out + i, vload(tag, a + i) + vload(tag, b + i));
  for (; i < n; ++i) out[i] = a[i] + b[i];
}

// The 2 x 2 data system of pixels p .. p + lanes - 1 (T is float or a vector), linearised at
// the current increment.
template <typename T>
TSL_INLINE void data_system(Planes& d, size_t p, const float* du_p, const float* dv_p) {
  constexpr const T* tag = nullptr;
  const T du = vload(tag, du_p), dv = vload(tag, dv_p);
  const T ix = vload(tag, d.ix + p), iy = vload(tag, d.iy + p), it = vload(tag, d.it + p);
  // Each normaliser's reciprocal is taken once: a multiply in place of every division.
  const T in = 1.0f / (ix * ix + iy * iy + NORMALISER);
  const T r = ix * du + it + iy * dv;
  const T c = BRIGHTNESS_WEIGHT / root(r * r * in + PENALTY_EPS) * in;
  T a11 = c * ix * ix + NORMALISER, a12 = c * ix * iy, a22 = c * iy * iy + NORMALISER;
  T b1 = -c * it * ix, b2 = -c * it * iy;
  const T ixx = vload(tag, d.ixx + p), ixy = vload(tag, d.ixy + p), iyy = vload(tag, d.iyy + p);
  const T ixt = vload(tag, d.ixt + p), iyt = vload(tag, d.iyt + p);
  const T inx = 1.0f / (ixx * ixx + ixy * ixy + NORMALISER), iny = 1.0f / (ixy * ixy + iyy * iyy + NORMALISER);
  const T rx = ixx * du + ixt + ixy * dv, ry = ixy * du + iyt + iyy * dv;
  const T g = GRADIENT_WEIGHT / root(rx * rx * inx + ry * ry * iny + PENALTY_EPS);
  const T gx = g * inx, gy = g * iny;
  a11 += gx * ixx * ixx + gy * ixy * ixy;
  a12 += gx * ixx * ixy + gy * ixy * iyy;
  a22 += gx * ixy * ixy + gy * iyy * iyy;
  b1 -= gx * ixx * ixt + gy * ixy * iyt;
  b2 -= gx * ixy * ixt + gy * iyy * iyt;
  store(d.a11 + p, a11);
  store(d.a12 + p, a12);
  store(d.a22 + p, a22);
  store(d.b1 + p, b1);
  store(d.b2 + p, b2);
}

// The data system of row y, its increments given in pixel order.
template <typename V>
TSL_INLINE void data_term(Planes& d, size_t w, size_t y, const float* du, const float* dv) {
  constexpr size_t L = lanes_of<V>;
  const size_t row = y * w;
  size_t x = 0;
  for (; x + L <= w; x += L) data_system<V>(d, row + x, du + x, dv + x);
  for (; x < w; ++x) data_system<float>(d, row + x, du + x, dv + x);
}

// The sweeps keep their planes with each row's pixels of one colour ((x + y) % 2 == 0) before
// those of the other: a half-sweep then reads and writes whole vectors of its own colour, and
// finds its neighbours of the other colour in whole vectors too (pixel x of row y at x / 2 in
// its colour's half, so the left and right ones at j + o - 1 and j + o of the other half, where
// o = x % 2, and the ones above and below at j of their rows' other halves). Evens of row y go
// first when y is even.
TSL_INLINE size_t evens_at(size_t y, size_t w) { return y % 2 == 0 ? 0 : w / 2; }
TSL_INLINE size_t odds_at(size_t y, size_t w) { return y % 2 == 0 ? (w + 1) / 2 : 0; }
// Where the pixels of `colour` begin in row y.
TSL_INLINE size_t colour_at(size_t y, size_t w, size_t colour) {
  return colour == 0 ? 0 : y % 2 == 0 ? (w + 1) / 2 : w / 2;
}

// Row y in pixel order (`in`) into colour order (`out`), and back; in and out do not overlap.
template <typename V>
TSL_INLINE void split_row(const float* __restrict in, float* __restrict out, size_t y, size_t w) {
  constexpr size_t L = lanes_of<V>;
  constexpr const V* tag = nullptr;
  float* __restrict evens = out + evens_at(y, w);
  float* __restrict odds = out + odds_at(y, w);
  size_t j = 0;
  for (; 2 * (j + L) <= w; j += L) {
    const V a = vload(tag, in + 2 * j), b = vload(tag, in + 2 * j + L);
    if constexpr (L == 8) {
      store<V>(evens + j, __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14));
      store<V>(odds + j, __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15));
    } else {
      store<V>(evens + j, __builtin_shufflevector(a, b, 0, 2, 4, 6));
      store<V>(odds + j, __builtin_shufflevector(a, b, 1, 3, 5, 7));
    }
  }
  for (; j < w / 2; ++j) {
    evens[j] = in[2 * j];
    odds[j] = in[2 * j + 1];
  }
  if (w % 2 != 0) evens[w / 2] = in[w - 1];
}
template <typename V>
TSL_INLINE void join_row(const float* __restrict in, float* __restrict out, size_t y, size_t w) {
  constexpr size_t L = lanes_of<V>;
  constexpr const V* tag = nullptr;
  const float* __restrict evens = in + evens_at(y, w);
  const float* __restrict odds = in + odds_at(y, w);
  size_t j = 0;
  for (; 2 * (j + L) <= w; j += L) {
    const V e = vload(tag, evens + j), o = vload(tag, odds + j);
    if constexpr (L == 8) {
      store<V>(out + 2 * j, __builtin_shufflevector(e, o, 0, 8, 1, 9, 2, 10, 3, 11));
      store<V>(out + 2 * j + L, __builtin_shufflevector(e, o, 4, 12, 5, 13, 6, 14, 7, 15));
    } else {
      store<V>(out + 2 * j, __builtin_shufflevector(e, o, 0, 4, 1, 5));
      store<V>(out + 2 * j + L, __builtin_shufflevector(e, o, 2, 6, 3, 7));
    }
  }
  for (; j < w / 2; ++j) {
    out[2 * j] = evens[j];
    out[2 * j + 1] = odds[j];
  }
  if (w % 2 != 0) out[w - 1] = evens[w / 2];
}

// Row y of a plane put in colour order where it is, through `tmp` (w values).
template <typename V>
TSL_INLINE void split_in_place(float* plane, size_t y, size_t w, float* tmp) {
  float* row = plane + y * w;
  std::memcpy(tmp, row, w * sizeof(float));
  split_row<V>(tmp, row, y, w);
}

// out = a + b over rows [y0, y1), b in colour order (out may be a); `tmp` holds w values.
template <typename V>
TSL_INLINE void add_split(float* out, const float* a, const float* b, size_t w, size_t y0, size_t y1, float* tmp) {
  for (size_t y = y0; y < y1; ++y) {
    join_row<V>(b + y * w, tmp, y, w);
    add_planes<V>(out + y * w, a + y * w, tmp, w);
  }
}

// U = u + du and V = v + dv of rows [y0, y1), formed into b1c and b2c, which smoothness_rhs
// overwrites once the weights are made.
template <typename V>
TSL_INLINE void current_flow(const Plane& u, const Plane& v, size_t w, size_t y0, size_t y1, Planes& s, float* tmp) {
  add_split<V>(s.b1c, u.data(), s.du, w, y0, y1, tmp);
  add_split<V>(s.b2c, v.data(), s.dv, w, y0, y1, tmp);
}

// The smoothness weight of an edge from the flow's differences along it (ux, vx) and across
// it (uy, vy); overloads, as a template would be instantiated where no diagnostic setting
// reaches.
TSL_INLINE float edge_weight(float ux, float vx, float uy, float vy) {
  return SMOOTHNESS_WEIGHT / root(ux * ux + vx * vx + uy * uy + vy * vy + PENALTY_EPS);
}
TSL_INLINE F32x4 edge_weight(F32x4 ux, F32x4 vx, F32x4 uy, F32x4 vy) {
  return SMOOTHNESS_WEIGHT / root(ux * ux + vx * vx + uy * uy + vy * vy + PENALTY_EPS);
}
TSL_INLINE F32x8 edge_weight(const F32x8& ux, const F32x8& vx, const F32x8& uy, const F32x8& vy) {
  return SMOOTHNESS_WEIGHT / root(ux * ux + vx * vx + uy * uy + vy * vy + PENALTY_EPS);
}

// Edge weights of the smoothness term at U, V (from current_flow) for rows [y0, y1): wh for
// the edge to the right neighbour (0 in the last column), wv for the edge to the one below
// (0 in the last row).
template <typename V>
TSL_INLINE void smoothness_weights(size_t w, size_t h, size_t y0, size_t y1, Planes& s) {
  constexpr size_t L = lanes_of<V>;
  constexpr const V* tag = nullptr;
  const float* __restrict Uc = s.b1c;
  const float* __restrict Vc = s.b2c;
  for (size_t y = y0; y < y1; ++y) {
    const size_t ya = y == 0 ? 0 : y - 1, yb = y + 1 < h ? y + 1 : h - 1;
    const float *u0 = Uc + y * w, *ua = Uc + ya * w, *ub = Uc + yb * w;
    const float *v0 = Vc + y * w, *va = Vc + ya * w, *vb = Vc + yb * w;
    float* __restrict wh = s.wh + y * w;
    float* __restrict wv = s.wv + y * w;
    size_t x = 0;
    for (; x + L + 1 <= w; x += L) {
      const V ux = vload(tag, u0 + x + 1) - vload(tag, u0 + x), vx = vload(tag, v0 + x + 1) - vload(tag, v0 + x);
      const V uy = (vload(tag, ub + x) - vload(tag, ua + x) + vload(tag, ub + x + 1) - vload(tag, ua + x + 1)) / 4.0f;
      const V vy = (vload(tag, vb + x) - vload(tag, va + x) + vload(tag, vb + x + 1) - vload(tag, va + x + 1)) / 4.0f;
      store<V>(wh + x, edge_weight(ux, vx, uy, vy));
    }
    for (; x + 1 < w; ++x) {
      const float ux = u0[x + 1] - u0[x], vx = v0[x + 1] - v0[x];
      const float uy = (ub[x] - ua[x] + ub[x + 1] - ua[x + 1]) / 4.0f;
      const float vy = (vb[x] - va[x] + vb[x + 1] - va[x + 1]) / 4.0f;
      wh[x] = edge_weight(ux, vx, uy, vy);
    }
    wh[w - 1] = 0.0f;
    if (y + 1 == h) {
      for (size_t i = 0; i < w; ++i) wv[i] = s.wv_sorted[y * w + i] = 0.0f;
      continue;
    }
    const float *u1 = Uc + (y + 1) * w, *v1 = Vc + (y + 1) * w;
    auto vertical = [&](size_t c, size_t xa, size_t xb) {
      const float ux = (u0[xb] - u0[xa] + u1[xb] - u1[xa]) / 4.0f;
      const float vx = (v0[xb] - v0[xa] + v1[xb] - v1[xa]) / 4.0f;
      return edge_weight(ux, vx, u1[c] - u0[c], v1[c] - v0[c]);
    };
    wv[0] = vertical(0, 0, std::min<size_t>(1, w - 1));
    x = 1;
    for (; x + L + 1 <= w; x += L) {
      const V ux =
          (vload(tag, u0 + x + 1) - vload(tag, u0 + x - 1) + vload(tag, u1 + x + 1) - vload(tag, u1 + x - 1)) / 4.0f;
      const V vx =
          (vload(tag, v0 + x + 1) - vload(tag, v0 + x - 1) + vload(tag, v1 + x + 1) - vload(tag, v1 + x - 1)) / 4.0f;
      store<V>(wv + x,
               edge_weight(ux, vx, vload(tag, u1 + x) - vload(tag, u0 + x), vload(tag, v1 + x) - vload(tag, v0 + x)));
    }
    for (; x + 1 < w; ++x) {
      const float ux = (u0[x + 1] - u0[x - 1] + u1[x + 1] - u1[x - 1]) / 4.0f;
      const float vx = (v0[x + 1] - v0[x - 1] + v1[x + 1] - v1[x - 1]) / 4.0f;
      wv[x] = edge_weight(ux, vx, u1[x] - u0[x], v1[x] - v0[x]);
    }
    if (w > 1) wv[w - 1] = vertical(w - 1, w - 2, w - 1);
    split_row<V>(wv, s.wv_sorted + y * w, y, w);
  }
}

// S and the right-hand sides of row y with the smoothness of the given flow, and the inverted
// diagonals of the sweeps, into `out` in pixel order: b1c, b2c, 1 / (a11 + S) and
// 1 / (a22 + S), w values each. Each pixel gathers its four edges (above, left, right,
// below) in the order a row-major scatter over the edges would add them.
template <typename V>
TSL_INLINE void smoothness_rhs(const Plane& u, const Plane& v, size_t w, size_t h, size_t y, const Planes& s,
                               float* __restrict out) {
  constexpr size_t L = lanes_of<V>;
  constexpr const V* tag = nullptr;
  const size_t row = y * w;
  const float* __restrict wh = s.wh;
  const float* __restrict wv = s.wv;
  const float* __restrict b1 = s.b1 + row;
  const float* __restrict b2 = s.b2 + row;
  const float* __restrict a11 = s.a11 + row;
  const float* __restrict a22 = s.a22 + row;
  float* __restrict b1c = out;
  float* __restrict b2c = out + w;
  float* __restrict inv11 = out + 2 * w;
  float* __restrict inv22 = out + 3 * w;
  auto any = [&](size_t x) {
    const size_t p = row + x;
    float sum = 0.0f, r1 = b1[x], r2 = b2[x];
    auto edge = [&](float e, size_t q) {
      sum += e;
      r1 += e * (u[q] - u[p]);
      r2 += e * (v[q] - v[p]);
    };
    if (y > 0) edge(wv[p - w], p - w);
    if (x > 0) edge(wh[p - 1], p - 1);
    if (x + 1 < w) edge(wh[p], p + 1);
    if (y + 1 < h) edge(wv[p], p + w);
    b1c[x] = r1;
    b2c[x] = r2;
    inv11[x] = 1.0f / (a11[x] + sum);
    inv22[x] = 1.0f / (a22[x] + sum);
  };
  if (y == 0 || y + 1 == h || w < 3) {
    for (size_t x = 0; x < w; ++x) any(x);
    return;
  }
  any(0);
  size_t x = 1;
  for (; x + L + 1 <= w; x += L) {
    const size_t p = row + x;
    const V eu = vload(tag, wv + p - w), el = vload(tag, wh + p - 1), er = vload(tag, wh + p), ed = vload(tag, wv + p);
    const V sum = ((eu + el) + er) + ed;
    store<V>(inv11 + x, 1.0f / (vload(tag, a11 + x) + sum));
    store<V>(inv22 + x, 1.0f / (vload(tag, a22 + x) + sum));
    const V uc = vload(tag, u.data() + p), vc = vload(tag, v.data() + p);
    store<V>(b1c + x, (((vload(tag, b1 + x) + eu * (vload(tag, u.data() + p - w) - uc)) +
                        el * (vload(tag, u.data() + p - 1) - uc)) +
                       er * (vload(tag, u.data() + p + 1) - uc)) +
                          ed * (vload(tag, u.data() + p + w) - uc));
    store<V>(b2c + x, (((vload(tag, b2 + x) + eu * (vload(tag, v.data() + p - w) - vc)) +
                        el * (vload(tag, v.data() + p - 1) - vc)) +
                       er * (vload(tag, v.data() + p + 1) - vc)) +
                          ed * (vload(tag, v.data() + p + w) - vc));
  }
  for (; x < w - 1; ++x) {
    const size_t p = row + x;
    const float eu = wv[p - w], el = wh[p - 1], er = wh[p], ed = wv[p];
    const float sum = ((eu + el) + er) + ed;
    inv11[x] = 1.0f / (a11[x] + sum);
    inv22[x] = 1.0f / (a22[x] + sum);
    b1c[x] = (((b1[x] + eu * (u[p - w] - u[p])) + el * (u[p - 1] - u[p])) + er * (u[p + 1] - u[p])) +
             ed * (u[p + w] - u[p]);
    b2c[x] = (((b2[x] + eu * (v[p - w] - v[p])) + el * (v[p - 1] - v[p])) + er * (v[p + 1] - v[p])) +
             ed * (v[p + w] - v[p]);
  }
  any(w - 1);
}

// Row y's system just before its first sweep step, and its sweep planes put in colour order:
// the data term reads the row's own increments, which no earlier step of this outer iteration
// has changed, and the smoothness terms the weights in pixel order (the vertical ones stay so
// for the rows around, which wv_sorted has in colour order). `tmp` holds 6 w values.
template <typename V>
TSL_INLINE void prepare_row(const Plane& u, const Plane& v, Planes& s, size_t w, size_t h, size_t y, float* tmp) {
  const size_t row = y * w;
  float* du = tmp;
  float* dv = tmp + w;
  join_row<V>(s.du + row, du, y, w);
  join_row<V>(s.dv + row, dv, y, w);
  data_term<V>(s, w, y, du, dv);
  float* rhs = tmp + 2 * w;
  smoothness_rhs<V>(u, v, w, h, y, s, rhs);
  float* sorted[4] = {s.b1c, s.b2c, s.a11, s.a22};
  for (size_t k = 0; k < 4; ++k) split_row<V>(rhs + k * w, sorted[k] + row, y, w);
  for (float* plane : {s.wh, s.a12}) split_in_place<V>(plane, y, w, tmp);
}

// One half of a red-black sweep on row y, every plane in colour order: the pixels with
// (x + y) % 2 == colour read only the other colour's increments besides their own.
template <typename V>
TSL_INLINE void relax_row(Planes& s, size_t w, size_t h, size_t y, size_t colour) {
  constexpr size_t L = lanes_of<V>;
  constexpr const V* tag = nullptr;
  const size_t row = y * w, own = row + colour_at(y, w, colour), other = row + colour_at(y, w, 1 - colour);
  const size_t o = (y + colour) % 2;                // x % 2 of this colour's pixels
  const size_t n = o == 0 ? (w + 1) / 2 : w / 2;    // this colour's pixels on the row
  const bool top = y == 0, bottom = y + 1 == h;
  // Pixel x of this colour sits at x / 2 of the other colour's half of the rows above and below.
  const size_t up = top ? 0 : row - w + colour_at(y - 1, w, 1 - colour);
  const size_t down = bottom ? 0 : row + w + colour_at(y + 1, w, 1 - colour);
  const float* __restrict wh = s.wh;
  const float* __restrict wv = s.wv_sorted;
  const float* __restrict b1c = s.b1c + own;
  const float* __restrict b2c = s.b2c + own;
  const float* __restrict inv11 = s.a11 + own;  // 1 / (a11 + S), from smoothness_rhs
  const float* __restrict a12 = s.a12 + own;
  const float* __restrict inv22 = s.a22 + own;  // 1 / (a22 + S)
  float* du = s.du;
  float* dv = s.dv;
  auto update = [&](size_t j, float nu, float nv) {
    const size_t p = own + j;
    const float u_new = du[p] + RELAXATION * ((nu + b1c[j] - a12[j] * dv[p]) * inv11[j] - du[p]);
    du[p] = u_new;
    dv[p] = dv[p] + RELAXATION * ((nv + b2c[j] - a12[j] * u_new) * inv22[j] - dv[p]);
  };
  // Neighbours in the order of the edges: left, right, above, below.
  auto any = [&](size_t j) {
    const size_t x = 2 * j + o;
    float nu = 0.0f, nv = 0.0f;
    if (x > 0) {
      const size_t q = other + j + o - 1;
      nu += wh[q] * du[q];
      nv += wh[q] * dv[q];
    }
    if (x + 1 < w) {
      const size_t q = other + j + o;
      nu += wh[own + j] * du[q];
      nv += wh[own + j] * dv[q];
    }
    if (!top) {
      nu += wv[up + j] * du[up + j];
      nv += wv[up + j] * dv[up + j];
    }
    if (!bottom) {
      nu += wv[own + j] * du[down + j];
      nv += wv[own + j] * dv[down + j];
    }
    update(j, nu, nv);
  };
  if (top || bottom || w < 3) {
    for (size_t j = 0; j < n; ++j) any(j);
    return;
  }
  // Pixels with both neighbours in the row: x from 1 to w - 2.
  const size_t first = o == 0 ? 1 : 0, end = (w - 2 - o) / 2 + 1;
  if (first == 1) any(0);
  const float* __restrict wl = wh + other + o - 1;  // left edges, at j
  const float* __restrict wr = wh + own;
  const float* __restrict wu = wv + up;
  const float* __restrict wd = wv + own;
  const float* ul = du + other + o - 1;
  const float* vl = dv + other + o - 1;
  const float* uu = du + up;
  const float* vu = dv + up;
  const float* ud = du + down;
  const float* vd = dv + down;
  float* uc = du + own;
  float* vc = dv + own;
  size_t j = first;
  for (; j + L <= end; j += L) {
    const V el = vload(tag, wl + j), er = vload(tag, wr + j), eu = vload(tag, wu + j), ed = vload(tag, wd + j);
    const V nu =
        ((el * vload(tag, ul + j) + er * vload(tag, ul + j + 1)) + eu * vload(tag, uu + j)) + ed * vload(tag, ud + j);
    const V nv =
        ((el * vload(tag, vl + j) + er * vload(tag, vl + j + 1)) + eu * vload(tag, vu + j)) + ed * vload(tag, vd + j);
    const V a = vload(tag, a12 + j), u0 = vload(tag, uc + j), v0 = vload(tag, vc + j);
    const V u1 = u0 + RELAXATION * ((nu + vload(tag, b1c + j) - a * v0) * vload(tag, inv11 + j) - u0);
    const V v1 = v0 + RELAXATION * ((nv + vload(tag, b2c + j) - a * u1) * vload(tag, inv22 + j) - v0);
    store<V>(uc + j, u1);
    store<V>(vc + j, v1);
  }
  for (; j < end; ++j) {
    const float nu = ((wl[j] * ul[j] + wr[j] * ul[j + 1]) + wu[j] * uu[j]) + wd[j] * ud[j];
    const float nv = ((wl[j] * vl[j] + wr[j] * vl[j + 1]) + wu[j] * vu[j]) + wd[j] * vd[j];
    update(j, nu, nv);
  }
  for (; j < n; ++j) any(j);
}

// The row kernels of the sweeps at one vector width.
struct RefineKernels {
  void (*warp_data)(const DisLevel&, const Plane&, const Plane&, Planes&, size_t, size_t);
  void (*current_flow)(const Plane&, const Plane&, size_t, size_t, size_t, Planes&, float*);
  void (*add_split)(float*, const float*, const float*, size_t, size_t, size_t, float*);
  void (*smoothness_weights)(size_t, size_t, size_t, size_t, Planes&);
  void (*prepare_row)(const Plane&, const Plane&, Planes&, size_t, size_t, size_t, float*);
  void (*relax_row)(Planes&, size_t, size_t, size_t, size_t);
};

template <typename V>
constexpr RefineKernels kernels_of() {
  return {warp_data,
          [](const Plane& u, const Plane& v, size_t w, size_t y0, size_t y1, Planes& s, float* tmp) {
            current_flow<V>(u, v, w, y0, y1, s, tmp);
          },
          [](float* out, const float* a, const float* b, size_t w, size_t y0, size_t y1, float* tmp) {
            add_split<V>(out, a, b, w, y0, y1, tmp);
          },
          [](size_t w, size_t h, size_t y0, size_t y1, Planes& s) { smoothness_weights<V>(w, h, y0, y1, s); },
          [](const Plane& u, const Plane& v, Planes& s, size_t w, size_t h, size_t y, float* tmp) {
            prepare_row<V>(u, v, s, w, h, y, tmp);
          },
          [](Planes& s, size_t w, size_t h, size_t y, size_t colour) { relax_row<V>(s, w, h, y, colour); }};
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TSL_REFINE_AVX2 [[gnu::target("avx2")]]

// Eight bilinear reads: the four taps' indices and the weights 1 - fx, fx, 1 - fy, fy.
struct Taps8 {
  __m256i q00, q10, q01, q11;
  __m256 gx, fx, gy, fy;
};

// img[at] of each lane by plain loads: a gather costs several times as much on processors
// whose microcode guards it.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256 load_lanes(const float* img, __m256i at) {
  alignas(32) int32_t k[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(k), at);
  return _mm256_setr_ps(img[k[0]], img[k[1]], img[k[2]], img[k[3]], img[k[4]], img[k[5]], img[k[6]], img[k[7]]);
}

// `row` >= 0: the eight lanes' taps are consecutive from img + row (q00 = row + lane, q10 =
// q00 + 1, q01 = q00 + w, q11 = q01 + 1), read as four plain loads of the same samples.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256 bilinear8(const float* img, const Taps8& t, ptrdiff_t row,
                                                                   size_t w) {
  __m256 s00, s10, s01, s11;
  if (row >= 0) {
    const float* s = img + row;
    s00 = _mm256_loadu_ps(s);
    s10 = _mm256_loadu_ps(s + 1);
    s01 = _mm256_loadu_ps(s + w);
    s11 = _mm256_loadu_ps(s + w + 1);
  } else {
    s00 = load_lanes(img, t.q00);
    s10 = load_lanes(img, t.q10);
    s01 = load_lanes(img, t.q01);
    s11 = load_lanes(img, t.q11);
  }
  const __m256 top = _mm256_add_ps(_mm256_mul_ps(t.gx, s00), _mm256_mul_ps(t.fx, s10));
  const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(t.gx, s01), _mm256_mul_ps(t.fx, s11));
  return _mm256_add_ps(_mm256_mul_ps(t.gy, top), _mm256_mul_ps(t.fy, bottom));
}

// warp_data eight pixels a step: lane by lane warp_pixel's operations in its order. A lane
// outside the image reads the first sample and is cleared at the end.
TSL_REFINE_AVX2 void warp_data_avx2(const DisLevel& level, const Plane& u, const Plane& v, Planes& d, size_t y0,
                                    size_t y1) {
  const size_t w = level.w, h = level.h;
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  const __m256 xmax = _mm256_set1_ps(static_cast<float>(w - 1)), ymax = _mm256_set1_ps(static_cast<float>(h - 1));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i last_x = _mm256_set1_epi32(static_cast<int32_t>(w - 1));
  const __m256i last_y = _mm256_set1_epi32(static_cast<int32_t>(h - 1));
  const __m256i row_step = _mm256_set1_epi32(static_cast<int32_t>(w));
  const __m256i ione = _mm256_set1_epi32(1);
  for (size_t y = y0; y < y1; ++y) {
    size_t x = 0;
    for (; x + 8 <= w; x += 8) {
      const size_t p = y * w + x;
      const __m256i xs = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(x)), lane);
      const __m256 X = _mm256_add_ps(_mm256_cvtepi32_ps(xs), _mm256_loadu_ps(u.data() + p));
      const __m256 Y = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(y)), _mm256_loadu_ps(v.data() + p));
      const __m256 inside = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(X, zero, _CMP_GE_OQ), _mm256_cmp_ps(X, xmax, _CMP_LE_OQ)),
                                          _mm256_and_ps(_mm256_cmp_ps(Y, zero, _CMP_GE_OQ), _mm256_cmp_ps(Y, ymax, _CMP_LE_OQ)));
      const __m256i in = _mm256_castps_si256(inside);
      const __m256 Xs = _mm256_and_ps(X, inside), Ys = _mm256_and_ps(Y, inside);
      const __m256i cx = _mm256_cvttps_epi32(Xs), cy = _mm256_cvttps_epi32(Ys);
      const __m256 fx = _mm256_sub_ps(Xs, _mm256_cvtepi32_ps(cx)), fy = _mm256_sub_ps(Ys, _mm256_cvtepi32_ps(cy));
      const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
      // dx = 1 unless in the last column, dy = w unless in the last row (0 outside).
      const __m256i dx = _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpeq_epi32(cx, last_x), ione), in);
      const __m256i dy = _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpeq_epi32(cy, last_y), row_step), in);
      const __m256i q00 = _mm256_add_epi32(_mm256_mullo_epi32(cy, row_step), cx);
      const __m256i q10 = _mm256_add_epi32(q00, dx), q01 = _mm256_add_epi32(q00, dy);
      const __m256i q11 = _mm256_add_epi32(q01, dx);
      const Taps8 t{q00, q10, q01, q11, gx, fx, gy, fy};
      // A smooth flow moves the eight pixels' taps together more often than not: then every
      // plane's taps are four runs of eight consecutive samples, which four vector loads read for
      // a fraction of what 32 lane loads cost.
      const __m256i first = _mm256_permutevar8x32_epi32(q00, _mm256_setzero_si256());
      const __m256i together = _mm256_and_si256(
          _mm256_cmpeq_epi32(q00, _mm256_add_epi32(first, lane)),
          _mm256_and_si256(_mm256_cmpeq_epi32(dx, ione), _mm256_cmpeq_epi32(dy, row_step)));
      const ptrdiff_t run = _mm256_movemask_epi8(together) == -1 ? _mm256_cvtsi256_si32(q00) : -1;
      const __m256 b1x = bilinear8(d.i1x, t, run, w), b1y = bilinear8(d.i1y, t, run, w);
      const __m256 i0x = _mm256_loadu_ps(d.i0x + p), i0y = _mm256_loadu_ps(d.i0y + p);
      _mm256_storeu_ps(d.ix + p, _mm256_and_ps(_mm256_div_ps(_mm256_add_ps(i0x, b1x), two), inside));
      _mm256_storeu_ps(d.iy + p, _mm256_and_ps(_mm256_div_ps(_mm256_add_ps(i0y, b1y), two), inside));
      _mm256_storeu_ps(d.it + p,
                       _mm256_and_ps(_mm256_sub_ps(bilinear8(level.I1.data(), t, run, w), _mm256_loadu_ps(level.I0.data() + p)), inside));
      const __m256 sxx = _mm256_add_ps(bilinear8(d.i1xx, t, run, w), _mm256_loadu_ps(d.i0xx + p));
      const __m256 sxy = _mm256_add_ps(bilinear8(d.i1xy, t, run, w), _mm256_loadu_ps(d.i0xy + p));
      const __m256 syy = _mm256_add_ps(bilinear8(d.i1yy, t, run, w), _mm256_loadu_ps(d.i0yy + p));
      _mm256_storeu_ps(d.ixx + p, _mm256_and_ps(_mm256_div_ps(sxx, two), inside));
      _mm256_storeu_ps(d.ixy + p, _mm256_and_ps(_mm256_div_ps(sxy, two), inside));
      _mm256_storeu_ps(d.iyy + p, _mm256_and_ps(_mm256_div_ps(syy, two), inside));
      _mm256_storeu_ps(d.ixt + p, _mm256_and_ps(_mm256_sub_ps(b1x, i0x), inside));
      _mm256_storeu_ps(d.iyt + p, _mm256_and_ps(_mm256_sub_ps(b1y, i0y), inside));
    }
    for (; x < w; ++x) warp_pixel(level, u.data(), v.data(), d, x, y);
  }
}
TSL_REFINE_AVX2 void current_flow_avx2(const Plane& u, const Plane& v, size_t w, size_t y0, size_t y1, Planes& s,
                                       float* tmp) {
  current_flow<F32x8>(u, v, w, y0, y1, s, tmp);
}
TSL_REFINE_AVX2 void add_split_avx2(float* out, const float* a, const float* b, size_t w, size_t y0, size_t y1,
                                    float* tmp) {
  add_split<F32x8>(out, a, b, w, y0, y1, tmp);
}
TSL_REFINE_AVX2 void smoothness_weights_avx2(size_t w, size_t h, size_t y0, size_t y1, Planes& s) {
  smoothness_weights<F32x8>(w, h, y0, y1, s);
}
TSL_REFINE_AVX2 void prepare_row_avx2(const Plane& u, const Plane& v, Planes& s, size_t w, size_t h, size_t y,
                                      float* tmp) {
  prepare_row<F32x8>(u, v, s, w, h, y, tmp);
}
TSL_REFINE_AVX2 void relax_row_avx2(Planes& s, size_t w, size_t h, size_t y, size_t colour) {
  relax_row<F32x8>(s, w, h, y, colour);
}
#undef TSL_REFINE_AVX2
#endif

RefineKernels pick_kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (platform::cpu_features().avx2)
    return {warp_data_avx2, current_flow_avx2, add_split_avx2, smoothness_weights_avx2, prepare_row_avx2,
            relax_row_avx2};
#endif
  return kernels_of<F32x4>();
}


// Rows [y0, y1) of the level, relaxed by one thread, and the number of sweep steps done so
// far on its first and on its last row, which the neighbouring strips wait for.
struct Strip {
  size_t y0 = 0, y1 = 0;
  std::atomic<size_t> first_done{0}, last_done{0};
};

void wait_for(const std::atomic<size_t>& done, size_t steps) {
  for (size_t seen = done.load(std::memory_order_acquire); seen < steps; seen = done.load(std::memory_order_acquire))
    done.wait(seen, std::memory_order_acquire);
}

void publish(std::atomic<size_t>& done, size_t steps) {
  done.store(steps, std::memory_order_release);
  done.notify_all();
}

// The sweeps of one outer iteration on strip i. Step k (k = 0 .. 2 SWEEPS - 1, colour k % 2)
// of row y needs the other colour on rows y - 1 .. y + 1 as step k - 1 left it, before step
// k + 1 changes it. Running step k on the strip's row t - k (counted from its first row
// downwards, or from its last row upwards) for k = 0, 1, ... at each t keeps exactly that
// order, the order of whole half-sweeps, while the dozen rows in flight stay in cache. Strips
// alternate in direction, so neighbouring strips meet where both begin or where both end; a
// row next to another strip takes step k once that strip's row beside it has taken step k - 1,
// and so never before it has taken k - 1 nor after it has taken k + 1. The result does not
// depend on the number of strips. The strips' step counts run on over the outer iterations,
// from `done` steps before this one.
void relax(const RefineKernels& kern, const Plane& u, const Plane& v, Planes& s, size_t w, size_t h,
           std::span<Strip> strips, size_t i, size_t done, float* tmp) {
  Strip& me = strips[i];
  const size_t steps = 2 * SWEEPS, n = me.y1 - me.y0;
  const bool down = i % 2 == 0;
  Strip* above = i > 0 ? &strips[i - 1] : nullptr;
  Strip* below = i + 1 < strips.size() ? &strips[i + 1] : nullptr;
  for (size_t t = 0; t + 1 < n + steps; ++t)
    for (size_t k = 0; k < steps && k <= t; ++k) {
      if (t - k >= n) continue;
      const size_t y = down ? me.y0 + (t - k) : me.y1 - 1 - (t - k);
      if (y == me.y0 && above) wait_for(above->last_done, done + k);
      if (y + 1 == me.y1 && below) wait_for(below->first_done, done + k);
      // The row's system is made just before its first step and stays in cache for the steps
      // that follow, where a separate pass would stream every plane through memory.
      if (k == 0) kern.prepare_row(u, v, s, w, h, y, tmp);
      kern.relax_row(s, w, h, y, k % 2);
      if (y == me.y0) publish(me.first_done, done + k + 1);
      if (y + 1 == me.y1) publish(me.last_done, done + k + 1);
    }
}

}  // namespace

std::vector<float> dis_gradient(const std::vector<float>& img, size_t w, size_t h, bool horizontal) {
  std::vector<float> out(w * h);
  if (w > 0 && h > 0) gradient_into(img.data(), w, h, horizontal, out.data(), 0, h);
  return out;
}

float dis_sample_bilinear(const std::vector<float>& img, size_t w, size_t h, float x, float y) {
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const float fx = x - fx0, fy = y - fy0;
  // Clamped in float first: a position far outside, or NaN, reads the nearest edge.
  const size_t x0 = static_cast<size_t>(std::fmin(std::fmax(fx0, 0.0f), static_cast<float>(w - 1)));
  const size_t y0 = static_cast<size_t>(std::fmin(std::fmax(fy0, 0.0f), static_cast<float>(h - 1)));
  const size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  return (1.0f - fy) * ((1.0f - fx) * img[y0 * w + x0] + fx * img[y0 * w + x1]) +
         fy * ((1.0f - fx) * img[y1 * w + x0] + fx * img[y1 * w + x1]);
}

DisRefineScratch make_dis_refine_scratch(size_t pixels) {
  DisRefineScratch scratch;
  scratch.storage = std::make_unique_for_overwrite<float[]>(PLANES * pixels);
  scratch.plane_len = pixels;
  image_detail::prepare_storage(scratch.storage.get(), PLANES * pixels * sizeof(float));
  return scratch;
}

void dis_refine(const DisLevel& level, std::vector<float>& u, std::vector<float>& v) {
  DisRefineScratch scratch = make_dis_refine_scratch(level.w * level.h);
  dis_refine(level, u, v, scratch);
}

void dis_refine(const DisLevel& level, std::vector<float>& u, std::vector<float>& v, DisRefineScratch& scratch) {
  dis_refine_in_strips(level, u, v, scratch,
                       std::min({dis_level_threads(level.w * level.h), MAX_STRIPS, level.h / MIN_STRIP_ROWS}));
}

void dis_refine_in_strips(const DisLevel& level, std::vector<float>& u, std::vector<float>& v,
                          DisRefineScratch& scratch, size_t strip_count) {
  const size_t w = level.w, h = level.h, n = w * h;
  Planes s = carve(scratch, n);
  const RefineKernels kern = pick_kernels();
  // One strip of rows per thread, each thread staying with its strip through all phases;
  // phases that read rows of other strips wait at a barrier first. Inside a parallel worker
  // the loop would run its items one after the other, waiting for each other forever, so
  // there is a single strip.
  const size_t count = in_par_worker() ? 1 : std::clamp<size_t>(strip_count, 1, h);
  std::vector<Strip> strips(count);
  for (size_t i = 0; i < count; ++i) {
    strips[i].y0 = h * i / count;
    strips[i].y1 = h * (i + 1) / count;
  }
  std::barrier<> sync(static_cast<ptrdiff_t>(count));
  par_rows(count, 1, count, [&](size_t i, size_t) {
    const size_t y0 = strips[i].y0, y1 = strips[i].y1;
    std::vector<float> tmp(6 * w);
    platform::clear_upper_vector_state();
    first_derivatives(level, s, y0, y1);
    sync.arrive_and_wait();
    second_derivatives(level, s, y0, y1);
    sync.arrive_and_wait();
    kern.warp_data(level, u, v, s, y0, y1);
    std::fill(s.du + y0 * w, s.du + y1 * w, 0.0f);
    std::fill(s.dv + y0 * w, s.dv + y1 * w, 0.0f);
    platform::clear_upper_vector_state();
    // The data system takes the derivatives' planes.
    sync.arrive_and_wait();
    for (size_t outer = 0; outer < OUTER_ITERATIONS; ++outer) {
      kern.current_flow(u, v, w, y0, y1, s, tmp.data());
      sync.arrive_and_wait();
      kern.smoothness_weights(w, h, y0, y1, s);
      // The sweeps form each row's system as they reach it, from the weights of the rows
      // around it.
      sync.arrive_and_wait();
      relax(kern, u, v, s, w, h, strips, i, outer * 2 * SWEEPS, tmp.data());
    }
    kern.add_split(u.data(), u.data(), s.du, w, y0, y1, tmp.data());
    kern.add_split(v.data(), v.data(), s.dv, w, y0, y1, tmp.data());
  });
}

}  // namespace tsl
