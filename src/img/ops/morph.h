#pragma once
// Binary dilation and erosion of byte masks (row-major, width values per row; any non-zero
// byte counts as set).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tsl {

// Dilation (`dilate` true) or erosion by an L x L square, L = `window` with its lowest bit
// set, centred on the pixel (offsets -floor(window / 2) .. +L - 1 from there). Positions
// outside the mask take no part: erosion does not eat in from the border and dilation does
// not grow from outside. Returns bytes of 0 or 1. A mask not width x height long is an
// internal error. Runs on the calling thread.
std::vector<uint8_t> morph_mask(std::span<const uint8_t> mask, size_t width, size_t height, uint64_t window,
                                bool dilate);

// The same into `out`, with `horizontal` as scratch; both keep their storage between calls.
void morph_mask_into(std::span<const uint8_t> mask, size_t width, size_t height, uint64_t window, bool dilate,
                     std::vector<uint8_t>& out, std::vector<uint8_t>& horizontal);

// Rows [y0, y1) of morph_mask into `out`, which holds the whole width x height result; the
// other rows are left alone, so row bands may be filled on different threads.
void morph_mask_rows(std::span<const uint8_t> mask, size_t width, size_t height, uint64_t window, bool dilate,
                     size_t y0, size_t y1, std::span<uint8_t> out, std::vector<uint8_t>& horizontal);

}  // namespace tsl
