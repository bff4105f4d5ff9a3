#pragma once
// The inverse DCT of a component's blocks into 8-bit samples, at full size or keeping only the
// lowest block_w x block_h frequencies of each block (a reduced decode).
//
// A block whose kept frequencies hold nothing but the DC is flat, its sample DC q C(0)^2 / 4
// + 128 computed in float and rounded half away from zero, the same at every size. Any other
// block goes through a separable float butterfly transform per size (8, 4, 2 or 1 points a
// side), whose result differs from the exact basis sum only by float rounding (a sample on a
// half may round either way). The vector road and the plain road give the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>

#include "img/jpeg/frame.h"
#include "img/jpeg/reconstruct.h"

namespace tsl {

// Transforms the blocks of component `c` that plane rows [first, last] are made from, writing
// those rows to `window` (cp.plane_w samples each, back to back). `quant` is the component's
// table in natural order.
void jpeg_idct_rows(const JpegComponent& c, const std::array<uint16_t, 64>& quant, const JpegComponentPlan& cp,
                    size_t first, size_t last, uint8_t* window);

}  // namespace tsl
