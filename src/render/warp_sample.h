#pragma once
// The renderers' per-pixel read of a decoded photo: sample_u16 with clamped borders, with the
// taps of positions well inside the image summed directly. The general sampler resolves the
// border rule tap by tap through a call that the compiler does not inline, which is most of
// a render's time; inside the image the rule changes nothing, and the taps are summed in the
// same order with the same weights, so the result is the same to the bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "img/image.h"
#include "img/ops/sample.h"

namespace tsl {

// sample_u16 (image, x, y, cubic, BorderMode::Clamp, out) for a 3-channel image.
inline void warp_sample(const ImageU16& image, float x, float y, bool cubic, std::array<float, 4>& out) {
  const float xf = std::floor(x), yf = std::floor(y);
  // Inside: the 4 x 4 (or 2 x 2) taps from (x0 - 1, y0 - 1) to (x0 + 2, y0 + 2) all exist.
  if (!(xf >= 1.0f && yf >= 1.0f && xf + 2.0f < static_cast<float>(image.width) &&
        yf + 2.0f < static_cast<float>(image.height)) ||
      image.channels != 3) {
    sample_u16(image, x, y, cubic, BorderMode::Clamp, out);
    return;
  }
  const float fx = x - xf, fy = y - yf;
  const size_t x0 = static_cast<size_t>(xf), y0 = static_cast<size_t>(yf), stride = image.width * 3;
  const uint16_t* base = image.data.data();
  float r = 0.0f, g = 0.0f, b = 0.0f;
  const auto add = [&](size_t col, size_t row, float w) {
    const uint16_t* s = base + row * stride + col * 3;
    r += static_cast<float>(s[0]) * w;
    g += static_cast<float>(s[1]) * w;
    b += static_cast<float>(s[2]) * w;
  };
  if (!cubic) {
    add(x0, y0, (1.0f - fx) * (1.0f - fy));
    add(x0 + 1, y0, fx * (1.0f - fy));
    add(x0, y0 + 1, (1.0f - fx) * fy);
    add(x0 + 1, y0 + 1, fx * fy);
  } else {
    const std::array<float, 4> wx = sample_detail::cubic_weights(fx);
    const std::array<float, 4> wy = sample_detail::cubic_weights(fy);
    for (size_t j = 0; j < 4; ++j)
      for (size_t i = 0; i < 4; ++i) add(x0 - 1 + i, y0 - 1 + j, wx[i] * wy[j]);
  }
  out[0] = r;
  out[1] = g;
  out[2] = b;
}

// Clipped samples. A channel at full scale says only that the ground is at least that bright
// there: times a gain below 1 it is drawn darker than the ground, a flat grey over a bright
// field. A channel counts as clipped from CLIP_KNEE (8-bit 250 after the sRGB curve, below
// the JPEG noise on a clipped area) and fully so from CLIP_FULL (8-bit 254).
inline constexpr float CLIP_KNEE = 0.955f * 65535.0f;
inline constexpr float CLIP_FULL = 0.991f * 65535.0f;

// How clipped each channel of sample s (0..65535) at (x, y) of `image` is: 0 up to CLIP_KNEE,
// rising to 1 at CLIP_FULL. A cubic sample overshoots beside a bright edge, so each channel is
// taken no higher than the 2 x 2 photo pixels around (x, y) (clamped to the image) reach.
inline void clip_levels(const float* s, const ImageU16& image, float x, float y, float* level) {
  level[0] = level[1] = level[2] = 0.0f;
  if (std::max(std::max(s[0], s[1]), s[2]) <= CLIP_KNEE || image.width == 0 || image.height == 0 ||
      image.channels < 3)
    return;
  const auto clamped = [](float v, size_t n) {
    return static_cast<size_t>(std::clamp(v, 0.0f, static_cast<float>(n - 1)));
  };
  const float xf = std::floor(x), yf = std::floor(y);
  uint16_t taps[3] = {0, 0, 0};
  for (float dy : {0.0f, 1.0f})
    for (float dx : {0.0f, 1.0f}) {
      const uint16_t* p = image.data.data() +
                          (clamped(yf + dy, image.height) * image.width + clamped(xf + dx, image.width)) * image.channels;
      for (int c = 0; c < 3; ++c) taps[c] = std::max(taps[c], p[c]);
    }
  for (int c = 0; c < 3; ++c) {
    const float v = std::min(s[c], static_cast<float>(taps[c]));
    level[c] = v <= CLIP_KNEE ? 0.0f : std::min((v - CLIP_KNEE) / (CLIP_FULL - CLIP_KNEE), 1.0f);
  }
}

}  // namespace tsl
