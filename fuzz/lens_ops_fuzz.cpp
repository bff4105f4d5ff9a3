// A DNG opcode list on arbitrary bytes, read and applied as a photo load applies it: the first
// two bytes choose a small image size, the rest is the list. Every item the checks let through
// must apply to the image without a crash or a read outside its map or the image; the others
// must be refused by the checks, never reach the image.
#include <cstdint>
#include <span>
#include <variant>

#include "imageio/lens_corrections.h"
#include "meta/dng_opcodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Up to 48 x 40: sizes on both sides of the vignetting grid's 16-pixel step.
  const size_t w = 1 + data[0] % 48, h = 1 + data[1] % 40;
  tsl::ImageU16 image(w, h, 3);
  for (size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<uint16_t>(i * 2654435761u);
  for (const tsl::LensOp& op : tsl::read_opcode_list(std::span<const uint8_t>(data + 2, size - 2))) {
    if (const auto* v = std::get_if<tsl::VignOp>(&op)) {
      if (!tsl::vignette_problem(*v, image.width, image.height)) tsl::apply_vignette(image, *v);
    } else if (const auto* g = std::get_if<tsl::GainOp>(&op)) {
      if (!tsl::gain_map_problem(*g)) tsl::apply_gain_map(image, *g);
    }
  }
  return 0;
}
