#include "sift/descriptor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "sift/binary16.h"
#include "sift/row_kernels.h"

namespace tsl {

namespace {

constexpr float FLT_EPS = 1.1920929e-07f;  // the float machine epsilon, 2^-23

// The descriptor grid: DESC_WIDTH x DESC_WIDTH cells of 8 orientation bins, each cell
// DESC_SCL_FACTOR keypoint scales wide, samples weighted by a gaussian of half the grid's
// width (sigma DESC_WIDTH / 2 cells: exp(-d^2 / 8), d in cells).
constexpr int64_t DESC_WIDTH = 4;
constexpr float DESC_SCL_FACTOR = 3.0f;
// No value may hold more than this share of the vector's length, so that a few strong
// gradients (a lighting edge) do not outweigh the rest; the clipped vector is scaled by
// DESC_INT_FACTOR over its length and rounded to integers 0..255.
constexpr float DESC_MAG_THR = 0.2f;
constexpr float DESC_INT_FACTOR = 512.0f;
constexpr float DEG_TO_RAD = 0.0174532924f;
// Rows ahead of the window row being formed whose pixels are fetched into the cache.
constexpr int64_t PREFETCH_ROWS = 4;

// Half away from zero, as every rounding of the detector.
inline int64_t round_away(float v) { return static_cast<int64_t>(std::round(v)); }

// Narrows [j0, j1] to the columns j where j x slope + offset (a rotated coordinate in cells)
// may lie within (-2.5, 2.5), the grid with its guard cells, that is where the bin + 1.5
// test can pass; false when none can. Solved in double and widened by a sample on each side,
// far beyond the float rounding of the test itself, so no sample that passes is left out.
bool grid_columns(double slope, double offset, int64_t& j0, int64_t& j1) {
  constexpr double HALF = 2.5;
  if (std::fabs(slope) < 1e-9) {
    if (std::fabs(offset) > HALF + 1e-3) return false;
    return j0 <= j1;
  }
  double a = (-HALF - offset) / slope, b = (HALF - offset) / slope;
  if (a > b) std::swap(a, b);
  if (a > static_cast<double>(j1) || b < static_cast<double>(j0)) return false;
  j0 = std::max(j0, static_cast<int64_t>(std::floor(a)) - 1);
  j1 = std::min(j1, static_cast<int64_t>(std::ceil(b)) + 1);
  return j0 <= j1;
}

}  // namespace

float atan2_deg(float y, float x) {
  // Octant reduction to a = min / max in [0, 1], then the reduction about tan(pi/8) and a
  // degree-9 odd polynomial for atan on |z| <= tan(pi/8) (single-precision minimax
  // coefficients, error about 1 ulp of the result in radians).
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float hi = std::max(ax, ay), lo = std::min(ax, ay);
  const float a = hi > 0.0f ? lo / hi : 0.0f;
  const bool big = a > 0.41421356f;
  const float z = big ? (a - 1.0f) / (a + 1.0f) : a;
  const float z2 = z * z;
  float r = (((8.05374449538e-2f * z2 - 1.38776856032e-1f) * z2 + 1.99777106478e-1f) * z2 - 3.33329491539e-1f) *
                z2 * z + z;
  if (big) r += 0.78539816f;
  if (ay > ax) r = 1.57079633f - r;
  if (x < 0.0f) r = 3.14159265f - r;
  if (y < 0.0f) r = -r;
  return r * 57.2957795f;
}

void sift_descriptor(const ImageF32& layer, int64_t cx, int64_t cy, float scl, float angle_deg,
                     std::span<float, DESC_LEN> out) {
  const int64_t w = static_cast<int64_t>(layer.width), h = static_cast<int64_t>(layer.height);
  float a = 360.0f - angle_deg;
  if (std::fabs(a - 360.0f) < FLT_EPS) a = 0.0f;
  float cos_t = std::cos(a * DEG_TO_RAD);
  float sin_t = std::sin(a * DEG_TO_RAD);
  const float hist_width = DESC_SCL_FACTOR * scl;
  // Half the diagonal of the grid and its guard cells, which covers the grid at any angle.
  int64_t radius = round_away(hist_width * 1.41421354f * static_cast<float>(DESC_WIDTH + 1) * 0.5f);
  radius = std::min(radius, static_cast<int64_t>(std::floor(std::sqrt(static_cast<double>(w * w + h * h)))));
  cos_t /= hist_width;
  sin_t /= hist_width;

  // 4 x 4 cells with a guard cell on each side, 8 bins plus 2 guard bins.
  std::array<float, 6 * 6 * 10> acc{};
  const float* g = layer.data.data();
  // One window row's samples, formed and split together by the row kernel, then added to
  // the accumulator in column order (its sums' rounding depends on the order). The buffers
  // are the thread's, kept from call to call.
  const size_t most = static_cast<size_t>(2 * radius + 1);
  thread_local std::vector<int32_t> ints;
  thread_local std::vector<float> parts;
  if (ints.size() < 2 * most) ints.resize(2 * most);
  if (parts.size() < 8 * most) parts.resize(8 * most);
  DescriptorSampleRow samples{ints.data(), ints.data() + most, {}};
  for (size_t q = 0; q < 8; ++q) samples.part[q] = parts.data() + q * most;
  const SiftRowKernels& kernels = sift_row_kernels();
  for (int64_t i = -radius; i <= radius; ++i) {
    const int64_t y = cy + i;
    if (y <= 0 || y >= h - 1) continue;
    // Columns whose sample lies inside the layer's interior, and of those the ones that may
    // fall within the rotated grid.
    int64_t j0 = std::max(-radius, 1 - cx), j1 = std::min(radius, w - 2 - cx);
    const float fi = static_cast<float>(i);
    if (!grid_columns(cos_t, -static_cast<double>(fi * sin_t), j0, j1) ||
        !grid_columns(sin_t, static_cast<double>(fi * cos_t), j0, j1))
      continue;
    const size_t n = static_cast<size_t>(j1 - j0 + 1);
    // The window's rows are apart in memory; ask for the row a few steps ahead while this one
    // is formed, so that its cache lines do not stall the kernel when it arrives there.
    if (y + PREFETCH_ROWS < h) {
      const float* ahead = g + (y + PREFETCH_ROWS) * w + cx + j0 - 1;
      for (size_t b = 0; b < n + 2; b += 16) __builtin_prefetch(ahead + b);
      __builtin_prefetch(ahead + n + 1);
    }
    kernels.descriptor_samples(g + y * w + cx + j0, w, j0, n, cos_t, sin_t, fi * cos_t, fi * sin_t, a, samples);
    const float *p0 = samples.part[0], *p1 = samples.part[1], *p2 = samples.part[2], *p3 = samples.part[3],
                *p4 = samples.part[4], *p5 = samples.part[5], *p6 = samples.part[6], *p7 = samples.part[7];
    for (size_t t = 0; t < n; ++t) {
      if (!samples.keep[t]) continue;
      float* at = acc.data() + samples.cell[t];
      at[DESC_PART_OFFSET[0]] += p0[t];
      at[DESC_PART_OFFSET[1]] += p1[t];
      at[DESC_PART_OFFSET[2]] += p2[t];
      at[DESC_PART_OFFSET[3]] += p3[t];
      at[DESC_PART_OFFSET[4]] += p4[t];
      at[DESC_PART_OFFSET[5]] += p5[t];
      at[DESC_PART_OFFSET[6]] += p6[t];
      at[DESC_PART_OFFSET[7]] += p7[t];
    }
  }

  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) {
      const size_t k = ((i + 1) * 6 + (j + 1)) * 10;
      acc[k] += acc[k + 8];
      acc[k + 1] += acc[k + 9];
      for (size_t b = 0; b < 8; ++b) out[(i * 4 + j) * 8 + b] = acc[k + b];
    }

  float sq = 0.0f;
  for (float v : out) sq += v * v;
  const float t = DESC_MAG_THR * std::sqrt(sq);
  float sq2 = 0.0f;
  for (float& v : out) {
    v = std::min(v, t);
    sq2 += v * v;
  }
  const float s = DESC_INT_FACTOR / std::max(std::sqrt(sq2), FLT_EPS);
  for (float& v : out) v = std::min(std::max(std::round(v * s), 0.0f), 255.0f);
}

bool keypoint_order(const Keypoint& a, const Keypoint& b) {
  if (a.x != b.x) return a.x < b.x;
  if (a.y != b.y) return a.y < b.y;
  if (a.size != b.size) return a.size > b.size;
  return a.angle < b.angle;
}

std::vector<size_t> select_indices(std::span<const Keypoint> candidates, uint64_t n) {
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keypoint_order(candidates[a], candidates[b]); });

  std::vector<size_t> kept;
  kept.reserve(order.size());
  for (size_t idx : order) {
    if (!kept.empty()) {
      const Keypoint& p = candidates[kept.back()];
      const Keypoint& q = candidates[idx];
      if (p.x == q.x && p.y == q.y && p.size == q.size && p.angle == q.angle) continue;
    }
    kept.push_back(idx);
  }
  if (n == 0 || kept.size() <= n) return kept;

  std::vector<float> responses(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) responses[i] = candidates[kept[i]].response;
  std::nth_element(responses.begin(), responses.begin() + static_cast<ptrdiff_t>(n - 1), responses.end(),
                   std::greater<float>());
  const float t = responses[n - 1];
  std::vector<size_t> chosen;
  for (size_t idx : kept)
    if (candidates[idx].response > t) chosen.push_back(idx);
  for (size_t idx : kept)
    if (candidates[idx].response == t) chosen.push_back(idx);
  std::stable_sort(chosen.begin(), chosen.end(), [&](size_t a, size_t b) {
    if (candidates[a].response != candidates[b].response) return candidates[a].response > candidates[b].response;
    return a < b;
  });
  return chosen;
}

void root_sift(std::span<const float, DESC_LEN> raw, std::span<Binary16, DESC_LEN> out) {
  float sum = 0.0f;  // exact: whole numbers below 2^24
  for (float v : raw) sum += v;
  for (size_t i = 0; i < DESC_LEN; ++i) out[i] = Binary16(std::sqrt(raw[i] / (sum + 1e-7f)));
}

}  // namespace tsl
