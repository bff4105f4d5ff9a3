#pragma once
// The detector's per-row loops, written on vectors of 8 floats: difference rows with their
// running extremes, the 3 x 3 x 3 extremum test, the orientation histogram's gradient bins and
// the descriptor's window samples. Each kernel has a plain road (baseline processor) and a
// vector road (AVX2, chosen at run time where the processor has it). Both do the scalar code's
// operations on the same values in the same order, without fused multiply-adds, so they give
// the scalar code's bits exactly.
#include <cstddef>
#include <cstdint>

namespace tsl {

// Where descriptor_samples writes, n entries each. A sample's share goes to the 6 x 6 x 10
// accumulator (cells with guard cells, bins with guard bins) at cell[t] plus PART_OFFSET[p]
// for its eight parts p.
struct DescriptorSampleRow {
  int32_t* keep;
  int32_t* cell;
  float* part[8];
};

// Accumulator offsets of a sample's eight trilinear parts: next bin, next cell column (10
// floats on), next cell row (60 on), in the order the parts are added.
inline constexpr int32_t DESC_PART_OFFSET[8] = {0, 1, 10, 11, 60, 61, 70, 71};

struct SiftRowKernels {
  // d[x] = hi[x] - lo[x] for x < n, and for 1 <= x < n - 1: hmax[x] and hmin[x] the largest
  // and smallest of d[x - 1 .. x + 1]; entries 0 and n - 1 of hmax and hmin are left alone.
  // hi and lo hold no NaN; d may not alias them.
  void (*difference_extremes3)(const float* hi, const float* lo, float* d, float* hmax, float* hmin, size_t n);
  // The columns x in [x0, x1), ascending, whose value v = cur[x] is nonzero and not exceeded
  // (v > 0) or undercut (v < 0) by the 3 x 3 x 3 block around it: hmax[k] / hmin[k] are the
  // difference_extremes3 rows of the block's nine rows (three rows of each of three layers).
  // Returns how many were written to `out` (at most x1 - x0).
  size_t (*extrema)(const float* cur, const float* const* hmax, const float* const* hmin, size_t x0, size_t x1,
                    uint32_t* out);
  // For t < n, at the pixel p = row + t of an image whose rows are `stride` floats apart:
  // dx = p[1] - p[-1], dy = p[-stride] - p[stride]; mag[t] = sqrt(dx^2 + dy^2) and bin[t]
  // the orientation bin of atan2_deg(dy, dx) (made positive) among 36 bins of 10 degrees,
  // rounded half away from zero and wrapped to 0..35.
  void (*gradient_bins)(const float* row, ptrdiff_t stride, size_t n, int32_t* bin, float* mag);
  // The descriptor's samples of one window row, i sample rows off the centre, for column
  // offsets j = j0 + t, t < n, at the pixel p = row + t (rows `stride` floats apart), with
  // the rotation (cos_t, sin_t) already divided by the histogram width, i_cos = i x cos_t,
  // i_sin = i x sin_t, and `a` the rotation in degrees: c_rot = j cos_t - i_sin and r_rot =
  // j sin_t + i_cos; rbin = r_rot + 1.5 and cbin = c_rot + 1.5; keep[t] is 1 when both lie
  // strictly within (-1, 4), else 0 and nothing else of t is defined. For a kept sample, with
  // dx, dy as for gradient_bins: mag = sift_window_exp((c_rot^2 + r_rot^2) x -0.125) x
  // sqrt(dx^2 + dy^2), obin = (atan2_deg(dy, dx) made positive - a) x 8 / 360, each of rbin,
  // cbin, obin split into its floor and fraction, the floor of obin wrapped to 0..7, cell[t]
  // the accumulator index of (floor rbin, floor cbin, floor obin) and part[p][t] the
  // trilinear shares of mag, each formed as the product with the fraction and the rest by
  // subtraction.
  void (*descriptor_samples)(const float* row, ptrdiff_t stride, int64_t j0, size_t n, float cos_t, float sin_t,
                             float i_cos, float i_sin, float a, const DescriptorSampleRow& out);
};

// exp(x) for x <= 0 (values below -80 count as -80), as the descriptor weighs its window:
// within 2 ulp of the exact value, the same bits on both roads. A vector formula instead of
// the library's exp, which would cost one call per sample; the descriptor's rounding to whole
// numbers hides the difference almost always.
float sift_window_exp(float x);

// The kernels to run now: the vector road where platform::cpu_features() allows AVX2.
const SiftRowKernels& sift_row_kernels();

// One road by name, for tests that compare them: the vector road on a processor without AVX2
// (whatever the switch allows) is the plain one.
const SiftRowKernels& sift_row_kernels(bool vector);

}  // namespace tsl
