#pragma once
// The user's finish, applied only where output samples are written: linear RGB (1 = full
// scale) to display values in [0, 1] through exposure, white balance, saturation, the sRGB
// curve and a contrast curve. Pure functions, safe on any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "img/image.h"

namespace tsl {

struct ToneSettings {
  double ev = 0.0;                       // exposure offset, stops
  std::array<double, 3> wb = {1, 1, 1};  // linear red, green, blue multipliers
  double saturation = 1.0;               // 1 unchanged, 0 grey
  double contrast = 0.0;                 // 0 unchanged, > 0 steeper (1 = smoothstep), < 0 flatter
};

// The same exposure with white balance, saturation and contrast left neutral.
ToneSettings neutral_tone(const ToneSettings& tone);

// Display RGB, each channel in [0, 1]; arithmetic in f32. Values outside [0, 1] after
// exposure and white balance are clipped before the sRGB curve.
std::array<float, 3> tone_map_pixel(float r, float g, float b, const ToneSettings& tone);

// The settings in the single-precision form the pixels use, worked out once for many pixels.
struct ToneCurve {
  float gain = 1.0f;  // 2^ev
  std::array<float, 3> wb = {1.0f, 1.0f, 1.0f};
  bool saturate = false;  // saturation is not 1
  float saturation = 1.0f;
  float contrast = 0.0f;
};
ToneCurve tone_curve(const ToneSettings& tone);

// tone_map_pixel with the settings worked out beforehand: the same values.
std::array<float, 3> tone_map_pixel(float r, float g, float b, const ToneCurve& curve);

// Output samples of a curve at a scale, worked out once for many pixels. `table` holds the
// samples of the ranges of linear values where they cannot change (shared, read-only), or
// is empty where the scale or contrast gives no use for one.
struct ToneSampler {
  ToneCurve curve;
  double scale = 255.0;  // 255 for 8-bit samples, 65535 for 16-bit
  std::shared_ptr<const std::vector<uint16_t>> table;
};
// A scale outside [0, 65535] is a caller's bug.
ToneSampler tone_sampler(const ToneCurve& curve, double scale);

// tone_map_pixel(r, g, b, sampler.curve) as samples: each channel v as round(v x scale), the
// product in doubles, halves away from zero. Bit for bit that value, for a fraction of its
// cost at scale 255.
std::array<uint16_t, 3> tone_sample_pixel(float r, float g, float b, const ToneSampler& sampler);

// Tone-mapped bytes (width x height x 3, row by row) of a 3-channel linear image; each channel
// is round(v x 255), halves away from zero. Another channel count is a caller's bug.
std::vector<uint8_t> tone_map_image(const ImageF32& image, const ToneSettings& tone);

// tone_map_image into `out`, which must hold exactly width x height x 3 bytes (else a
// caller's bug).
void tone_map_image(const ImageF32& image, const ToneSettings& tone, std::span<uint8_t> out);

// The bytes of `pixels` RGB pixels as tone_map_image gives them, on the calling thread; `out`
// must hold exactly 3 x pixels bytes (else a caller's bug).
void tone_map_pixels(const float* rgb, size_t pixels, const ToneCurve& curve, std::span<uint8_t> out);

}  // namespace tsl
