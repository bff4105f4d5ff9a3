#include "render/tone.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace tsl {
namespace {

TEST(ToneMapPixel, NeutralIsThePlainSrgbCurve) {
  struct Case {
    float linear;
    float encoded;
    uint8_t byte;
  };
  // The IEC 61966-2-1 curve; bytes rounded half away from zero.
  const Case cases[] = {{0.5f, 0.73536f, 188}, {0.18f, 0.46136f, 118}, {0.002f, 0.02584f, 7}, {0.0f, 0.0f, 0},
                        {1.0f, 1.0f, 255},     {2.5f, 1.0f, 255},      {-0.3f, 0.0f, 0}};
  const ToneSettings neutral;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linear);
    const auto v = tone_map_pixel(c.linear, c.linear, c.linear, neutral);
    for (float x : v) EXPECT_NEAR(x, c.encoded, 2e-5);
    ImageF32 img(1, 1, 3);
    img.data = {c.linear, c.linear, c.linear};
    EXPECT_EQ(tone_map_image(img, neutral), (std::vector<uint8_t>{c.byte, c.byte, c.byte}));
  }
}

TEST(ToneMapPixel, ExposureWhiteBalanceSaturationContrast) {
  struct Case {
    const char* name;
    ToneSettings tone;
    std::array<float, 3> in;
    std::array<float, 3> want;  // display values
  };
  const auto srgb = [](float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1 / 2.4f) - 0.055f; };
  // Linear values whose encodings are 0.25 and 0.75.
  const auto lin = [](float v) { return std::pow((v + 0.055f) / 1.055f, 2.4f); };
  const float y = 0.2126f * 0.8f + 0.7152f * 0.2f + 0.0722f * 0.1f;
  const Case cases[] = {
      {"ev +1 doubles", {1.0, {1, 1, 1}, 1, 0}, {0.1f, 0.2f, 0.3f}, {srgb(0.2f), srgb(0.4f), srgb(0.6f)}},
      {"white balance", {0.0, {2, 1, 0.5}, 1, 0}, {0.1f, 0.2f, 0.4f}, {srgb(0.2f), srgb(0.2f), srgb(0.2f)}},
      {"saturation 0 is luma grey", {0.0, {1, 1, 1}, 0, 0}, {0.8f, 0.2f, 0.1f}, {srgb(y), srgb(y), srgb(y)}},
      {"contrast 1 is smoothstep", {0.0, {1, 1, 1}, 1, 1}, {lin(0.25f), lin(0.75f), 1.0f}, {0.15625f, 0.84375f, 1}},
      {"contrast -1 flattens", {0.0, {1, 1, 1}, 1, -1}, {lin(0.25f), lin(0.75f), 0.0f}, {0.4f, 0.6f, 0.3f}},
      {"contrast keeps the ends", {0.0, {1, 1, 1}, 1, 0.4}, {0.0f, 1.0f, 1.0f}, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = tone_map_pixel(c.in[0], c.in[1], c.in[2], c.tone);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], c.want[k], 2e-5) << k;
  }
}

TEST(ToneMapPixel, NotANumberGivesBlackNotAnUndefinedByte) {
  ImageF32 img(1, 1, 3);
  img.data = {NAN, 0.5f, NAN};
  EXPECT_EQ(tone_map_image(img, ToneSettings{}), (std::vector<uint8_t>{0, 188, 0}));
}

// Samples as the plain per-pixel curve gives them: the oracle for the table-driven paths.
std::array<uint16_t, 3> plain_samples(const std::array<float, 3>& rgb, const ToneCurve& curve, bool in_double,
                                      double scale) {
  const std::array<float, 3> v = tone_map_pixel(rgb[0], rgb[1], rgb[2], curve);
  std::array<uint16_t, 3> out{};
  for (size_t k = 0; k < 3; ++k)
    out[k] = in_double ? static_cast<uint16_t>(std::clamp(std::round(static_cast<double>(v[k]) * scale), 0.0, 65535.0))
                       : static_cast<uint16_t>(std::clamp(std::round(v[k] * 255.0f), 0.0f, 255.0f));
  return out;
}

// Linear values where the samples are most likely to go wrong: a sweep over the floats of
// [0, 1], the few units in the last place round every value where the 8-bit sample steps
// (found by bisection on the plain curve), values outside [0, 1] and NaN.
std::vector<float> probe_values(const ToneCurve& curve) {
  std::vector<float> xs;
  for (uint32_t bits = 0; bits <= 0x3F800000; bits += 16411) xs.push_back(std::bit_cast<float>(bits));
  const auto byte_at = [&](uint32_t bits) {
    const float x = std::bit_cast<float>(bits);
    return plain_samples({x, x, x}, curve, false, 255)[0];
  };
  for (uint32_t lo = 0; lo < 0x3F800000;) {
    // The first float past lo whose byte differs from lo's (the curve rises, or falls when
    // the contrast is steep enough to fold it: then this finds one of its steps).
    const uint16_t b = byte_at(lo);
    uint32_t a = lo, z = 0x3F800000;
    if (byte_at(z) == b) break;
    while (z - a > 1) {
      const uint32_t mid = a + (z - a) / 2;
      (byte_at(mid) == b ? a : z) = mid;
    }
    for (uint32_t d = 0; d < 64; ++d) xs.push_back(std::bit_cast<float>(z - 32 + d));
    lo = z;
  }
  for (float x : {1.0f, 1.5f, 1e30f, -0.0f, -1e-20f, -3.0f, 0.0031308f, std::nextafter(0.0031308f, 1.0f), NAN, INFINITY})
    xs.push_back(x);
  return xs;
}

TEST(ToneSamples, TheTableGivesThePlainCurvesSamplesBitForBit) {
  struct Case {
    const char* name;
    ToneSettings tone;
  };
  const Case cases[] = {
      {"neutral", {}},
      {"exposure and white balance", {0.7, {1.3, 1.0, 0.8}, 1.0, 0.0}},
      {"saturation", {-0.4, {1, 1, 1}, 1.6, 0.0}},
      {"contrast 0.4", {0.0, {1, 1, 1}, 1.0, 0.4}},
      {"contrast 1 (smoothstep)", {0.3, {1, 1, 1}, 0.5, 1.0}},
      {"contrast -1", {0.0, {1, 1, 1}, 1.0, -1.0}},
      {"contrast -1.6", {0.0, {1, 1, 1}, 1.0, -1.6}},
      {"contrast 1.5 folds the curve (no table)", {0.0, {1, 1, 1}, 1.0, 1.5}},
      {"contrast -2 inverts it (no table)", {0.0, {1, 1, 1}, 1.0, -2.0}},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-0.2f, 1.3f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToneCurve curve = tone_curve(c.tone);
    std::vector<float> rgb;
    // Grey pixels at the probe values, which the white balance and saturation then move
    // apart, and random colours.
    for (float x : probe_values(tone_curve(ToneSettings{0.0, {1, 1, 1}, 1.0, c.tone.contrast})))
      rgb.insert(rgb.end(), {x, x, x});
    for (int k = 0; k < 30000; ++k) rgb.insert(rgb.end(), {wide(rng), wide(rng), wide(rng)});
    const size_t pixels = rgb.size() / 3;
    std::vector<uint8_t> bytes(rgb.size());
    tone_map_pixels(rgb.data(), pixels, curve, bytes);
    const ToneSampler eight = tone_sampler(curve, 255.0), sixteen = tone_sampler(curve, 65535.0);
    size_t wrong = 0;
    for (size_t p = 0; p < pixels && wrong < 5; ++p) {
      const std::array<float, 3> px = {rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]};
      const std::array<uint16_t, 3> want_bytes = plain_samples(px, curve, false, 255);
      const std::array<uint16_t, 3> got_bytes = {bytes[3 * p], bytes[3 * p + 1], bytes[3 * p + 2]};
      const bool ok = got_bytes == want_bytes && tone_sample_pixel(px[0], px[1], px[2], eight) == plain_samples(px, curve, true, 255) &&
                      tone_sample_pixel(px[0], px[1], px[2], sixteen) == plain_samples(px, curve, true, 65535);
      if (!ok) {
        ++wrong;
        ADD_FAILURE() << "pixel " << px[0] << " " << px[1] << " " << px[2] << " (bits " << std::bit_cast<uint32_t>(px[0]) << ")";
      }
    }
  }
}

TEST(NeutralTone, KeepsOnlyTheExposure) {
  const ToneSettings t{0.7, {2, 1, 3}, 0.3, 0.5};
  const ToneSettings n = neutral_tone(t);
  EXPECT_EQ(n.ev, 0.7);
  EXPECT_EQ(n.wb, (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(n.saturation, 1.0);
  EXPECT_EQ(n.contrast, 0.0);
}

}  // namespace
}  // namespace tsl
