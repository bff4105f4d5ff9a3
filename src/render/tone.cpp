#include "render/tone.h"

#include <algorithm>
#include <cmath>

#include "imageio/srgb.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {
namespace {

float apply_contrast(float v, float c) {
  if (c > 0.0f) return v + c * (v * v * (3.0f - 2.0f * v) - v);
  if (c < 0.0f) return (v - 0.5f) * (1.0f + 0.6f * c) + 0.5f;
  return v;
}

}  // namespace

ToneSettings neutral_tone(const ToneSettings& tone) {
  ToneSettings n;
  n.ev = tone.ev;
  return n;
}

ToneCurve tone_curve(const ToneSettings& tone) {
  ToneCurve c;
  c.gain = std::exp2(static_cast<float>(tone.ev));
  for (int k = 0; k < 3; ++k) c.wb[k] = static_cast<float>(tone.wb[k]);
  c.saturate = tone.saturation != 1.0;
  c.saturation = static_cast<float>(tone.saturation);
  c.contrast = static_cast<float>(tone.contrast);
  return c;
}

std::array<float, 3> tone_map_pixel(float r, float g, float b, const ToneCurve& curve) {
  const float k = curve.gain;
  r = curve.wb[0] * (k * r);
  g = curve.wb[1] * (k * g);
  b = curve.wb[2] * (k * b);
  if (curve.saturate) {
    const float s = curve.saturation;
    const float y = 0.0722f * b + (0.7152f * g + 0.2126f * r);
    r = (r - y) * s + y;
    g = (g - y) * s + y;
    b = (b - y) * s + y;
  }
  std::array<float, 3> out = {srgb_encode(r), srgb_encode(g), srgb_encode(b)};
  for (float& v : out) v = std::clamp(apply_contrast(v, curve.contrast), 0.0f, 1.0f);
  return out;
}

std::array<float, 3> tone_map_pixel(float r, float g, float b, const ToneSettings& tone) {
  return tone_map_pixel(r, g, b, tone_curve(tone));
}

std::vector<uint8_t> tone_map_image(const ImageF32& image, const ToneSettings& tone) {
  std::vector<uint8_t> out(image.width * image.height * 3);
  tone_map_image(image, tone, out);
  return out;
}

void tone_map_image(const ImageF32& image, const ToneSettings& tone, std::span<uint8_t> out) {
  if (image.channels != 3 || image.data.size() != image.width * image.height * 3 || out.size() != image.data.size())
    internal_error(format("tone mapping of a {}-channel image into {} bytes", image.channels, out.size()));
  // Pixels in ranges of a quarter million on the workers: three powers a pixel make a band's
  // preview rows worth spreading.
  constexpr size_t PIXELS_PER_ITEM = size_t{1} << 18;
  const ToneCurve curve = tone_curve(tone);
  par_rows(image.width * image.height, PIXELS_PER_ITEM, cpu_budget(), [&](size_t first, size_t last) {
    tone_map_pixels(image.data.data() + 3 * first, last - first, curve, out.subspan(3 * first, 3 * (last - first)));
  });
}

void tone_map_pixels(const float* rgb, size_t pixels, const ToneCurve& curve, std::span<uint8_t> out) {
  if (out.size() != 3 * pixels) internal_error(format("tone mapping of {} pixels into {} bytes", pixels, out.size()));
  for (size_t p = 0; p < pixels; ++p) {
    const float* s = rgb + 3 * p;
    const std::array<float, 3> v = tone_map_pixel(s[0], s[1], s[2], curve);
    for (size_t c = 0; c < 3; ++c)
      out[3 * p + c] = static_cast<uint8_t>(std::clamp(std::round(v[c] * 255.0f), 0.0f, 255.0f));
  }
}

}  // namespace tsl
