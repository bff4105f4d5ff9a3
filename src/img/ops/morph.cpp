#include "img/ops/morph.h"

#include <algorithm>

#include "img/ops/buffer.h"
#include "util/error.h"
#include "util/text.h"

namespace tsl {

namespace {

// The window of position i on an axis of length n, clipped to the axis. L = 2 floor(window
// / 2) + 1 for odd and even windows alike, so the window is [i - half, i + half].
struct Window {
  size_t lo = 0;
  size_t hi = 0;
};

Window window_at(size_t i, size_t n, size_t half) {
  return {i >= half ? i - half : 0, std::min(n - 1, i + std::min(half, n))};
}

// With a running count of set pixels in the window, the result needs no scan of the window:
// dilation asks whether the count is positive, erosion whether it is the window's size.
uint8_t decide(size_t count, size_t inside, bool dilate) {
  return dilate ? (count > 0 ? 1 : 0) : (count == inside ? 1 : 0);
}

// One row of the horizontal pass: each pixel decided over its window within the row.
void horizontal_row(const uint8_t* row, size_t width, size_t half, bool dilate, std::vector<size_t>& prefix,
                    uint8_t* dst) {
  prefix.resize(width + 1);
  prefix[0] = 0;
  for (size_t x = 0; x < width; ++x) prefix[x + 1] = prefix[x] + (row[x] != 0 ? 1 : 0);
  for (size_t x = 0; x < width; ++x) {
    const Window w = window_at(x, width, half);
    dst[x] = decide(prefix[w.hi + 1] - prefix[w.lo], w.hi - w.lo + 1, dilate);
  }
}

}  // namespace

std::vector<uint8_t> morph_mask(std::span<const uint8_t> mask, size_t width, size_t height, uint64_t window,
                                bool dilate) {
  std::vector<uint8_t> out, horizontal;
  morph_mask_into(mask, width, height, window, dilate, out, horizontal);
  return out;
}

void morph_mask_into(std::span<const uint8_t> mask, size_t width, size_t height, uint64_t window, bool dilate,
                     std::vector<uint8_t>& out, std::vector<uint8_t>& horizontal) {
  if (mask.size() != width * height)
    internal_error(format("mask of {} bytes is not {}x{}", mask.size(), width, height));
  resize_for_overwrite(out, mask.size());
  if (out.empty()) return;
  const size_t half = static_cast<size_t>(window / 2);

  // Horizontal pass.
  resize_for_overwrite(horizontal, mask.size());
  std::vector<size_t> prefix(width + 1);
  for (size_t y = 0; y < height; ++y)
    horizontal_row(mask.data() + y * width, width, half, dilate, prefix, horizontal.data() + y * width);

  // Vertical pass: per-column counts of the current row window, slid down one row at a time.
  std::vector<size_t> counts(width, 0);
  size_t lo = 0, hi = 0;  // rows [lo, hi) are in `counts`
  for (size_t y = 0; y < height; ++y) {
    const Window w = window_at(y, height, half);
    while (hi <= w.hi) {
      const uint8_t* row = horizontal.data() + hi * width;
      for (size_t x = 0; x < width; ++x) counts[x] += row[x];
      ++hi;
    }
    while (lo < w.lo) {
      const uint8_t* row = horizontal.data() + lo * width;
      for (size_t x = 0; x < width; ++x) counts[x] -= row[x];
      ++lo;
    }
    const size_t inside = w.hi - w.lo + 1;
    uint8_t* dst = out.data() + y * width;
    for (size_t x = 0; x < width; ++x) dst[x] = decide(counts[x], inside, dilate);
  }
}

void morph_mask_rows(std::span<const uint8_t> mask, size_t width, size_t height, uint64_t window, bool dilate,
                     size_t y0, size_t y1, std::span<uint8_t> out, std::vector<uint8_t>& horizontal) {
  if (mask.size() != width * height || out.size() != mask.size())
    internal_error(format("mask of {} bytes and output of {} are not {}x{}", mask.size(), out.size(), width, height));
  if (y1 > height || y0 > y1) internal_error(format("mask rows {}..{} of {}", y0, y1, height));
  if (y0 == y1 || width == 0) return;
  const size_t half = static_cast<size_t>(window / 2);
  // The horizontal rows the output rows read: rows lo..hi.
  const size_t lo = window_at(y0, height, half).lo, hi = window_at(y1 - 1, height, half).hi;
  resize_for_overwrite(horizontal, (hi - lo + 1) * width);
  std::vector<size_t> prefix;
  for (size_t r = lo; r <= hi; ++r)
    horizontal_row(mask.data() + r * width, width, half, dilate, prefix, horizontal.data() + (r - lo) * width);
  std::vector<size_t> counts(width);
  for (size_t y = y0; y < y1; ++y) {
    const Window w = window_at(y, height, half);
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t r = w.lo; r <= w.hi; ++r) {
      const uint8_t* row = horizontal.data() + (r - lo) * width;
      for (size_t x = 0; x < width; ++x) counts[x] += row[x];
    }
    uint8_t* dst = out.data() + y * width;
    for (size_t x = 0; x < width; ++x) dst[x] = decide(counts[x], w.hi - w.lo + 1, dilate);
  }
}

}  // namespace tsl
