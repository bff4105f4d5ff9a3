#pragma once
// 8-bit grey images for the keypoint detector: luma of the linear RGB photo at display gamma
// 1/2.2, and optionally contrast-limited adaptive histogram equalisation over 8 x 8 tiles.
#include "img/image.h"

namespace tsl {

// A 3-channel linear-light image (0..65535, red, green, blue) as one-channel 8-bit luma at
// display gamma 1/2.2, pixel by pixel: the same ground gives the same values wherever a
// photo's frame puts it. Data other than width x height x 3 samples is an internal error; a
// width or height of 0 gives an empty image. Row-parallel.
ImageU8 gamma_luma(const ImageU16& image);

// gamma_luma equalised by equalize_clahe, so that dark and bright parts of a photo yield
// features alike. Errors as gamma_luma.
ImageU8 prepare_feature_image(const ImageU16& image);

// CLAHE with clip limit 2 over an 8 x 8 tile grid (tiles ceil(width / 8) x ceil(height / 8),
// reaching past the right and bottom edges by mirrored reads) of a one-channel 8-bit image,
// tables blended bilinearly between tile centres. Data other than width x height samples
// is an internal error. Row-parallel.
ImageU8 equalize_clahe(const ImageU8& grey);

}  // namespace tsl
