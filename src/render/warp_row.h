#pragma once
// The multi-band renderer's warp of one output row: each pixel's photo position from the
// projection grid's node row, the frame test, the photo's sample there with its gain, and the
// premultiplied colour. A vector path does the plain path's operations lane by lane in the
// same order, so both give the same bits.
#include <array>
#include <cstddef>
#include <cstdint>

#include "img/image.h"

namespace tsl {

struct WarpRow {
  const ImageU16* image = nullptr;  // the decoded photo, 3 channels
  const float* nodes_x = nullptr;   // photo column at each node of the row (cols values)
  const float* nodes_y = nullptr;   // photo row at each node
  uint64_t cols = 2;                // nodes in the row, at least 2
  float step = 1.0f;                // output pixels between nodes
  float frame_w = 1.0f, frame_h = 1.0f;  // the photo's full size
  float scale_x = 1.0f, scale_y = 1.0f;  // decoded size over full size
  float covered_rows = 0.0f;        // full-size rows the decoded image holds
  std::array<float, 3> gain{1.0f, 1.0f, 1.0f};
  bool cubic = true;
};

// Pixels x_begin to x_end - 1 of the row (x counted from the row's first node): alpha[x] is 1
// inside the photo's frame and 0 elsewhere; warp[3x..] the gained linear colour of the photo
// there (0 outside the frame, where nothing reads it to any effect); premult[4x..] the colour
// times alpha, then alpha. With `clip`, clip[3x..] are the sample's clip_levels (0 outside the
// frame).
void warp_row(const WarpRow& in, size_t x_begin, size_t x_end, float* warp, float* alpha, float* premult,
              float* clip = nullptr);

}  // namespace tsl
