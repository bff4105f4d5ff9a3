#include "render/tone.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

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

// Exposure, white balance and saturation: the linear channels before the curves.
std::array<float, 3> linear_finish(float r, float g, float b, const ToneCurve& curve) {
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
  return {r, g, b};
}

float display_value(float linear, float contrast) {
  return std::clamp(apply_contrast(srgb_encode(linear), contrast), 0.0f, 1.0f);
}

// How a display value in [0, 1] becomes an output sample: the preview bytes round v x 255 in
// floats, the mosaic's samples v x scale in doubles; both halves away from zero.
struct Rounding {
  bool in_double = false;
  double scale = 255.0;
};

uint16_t round_sample(float v, Rounding rounding) {
  if (rounding.in_double)
    return static_cast<uint16_t>(std::clamp(std::round(static_cast<double>(v) * rounding.scale), 0.0, 65535.0));
  return static_cast<uint16_t>(std::clamp(std::round(v * 255.0f), 0.0f, 255.0f));
}

// The curves from a clamped linear channel to its output sample, one power per channel, are
// looked up instead: a table over the float's bits (2048 slots per octave down to 2^-16, and
// one slot below) holds the sample of every slot in which it cannot change. The sample rises
// with the linear value when the contrast lies in [-1.6, 1] (the curve folds below -5/3 and
// above 1), so it is the same all through a slot when its ends give values that round alike
// with a margin to spare: the margin covers the rounding of the float arithmetic (a few units
// in the last place, 1e-6 of full scale at most, against 1e-5 here). Other slots, and the one
// where the curve turns from linear to power (which meet with a small jump), hold UNSAFE and
// are computed.
constexpr uint32_t LOW_BITS = 0x37800000;  // 2^-16
constexpr unsigned SLOT_SHIFT = 12;        // 23 mantissa bits less 11: 2048 slots per octave
constexpr uint32_t ONE_BITS = 0x3F800000;
constexpr size_t SLOTS = 2 + ((ONE_BITS - LOW_BITS) >> SLOT_SHIFT);
constexpr uint16_t UNSAFE = 0xFFFF;
constexpr double MARGIN = 1e-5;  // of full scale

inline size_t slot_of(float clamped) {
  const uint32_t bits = std::bit_cast<uint32_t>(clamped);
  return bits < LOW_BITS ? 0 : 1 + ((bits - LOW_BITS) >> SLOT_SHIFT);
}

bool table_applies(float contrast, Rounding rounding) {
  // Finer scales would leave nearly every slot to be computed.
  return contrast >= -1.6f && contrast <= 1.0f && (!rounding.in_double || rounding.scale <= 255.0);
}

std::vector<uint16_t> build_table(float contrast, Rounding rounding) {
  std::vector<uint16_t> table(SLOTS);
  const double scale = rounding.in_double ? rounding.scale : 255.0;
  const double margin = MARGIN * scale;
  for (size_t k = 0; k < SLOTS; ++k) {
    const float lo = k == 0 ? 0.0f : std::bit_cast<float>(static_cast<uint32_t>(LOW_BITS + ((k - 1) << SLOT_SHIFT)));
    const float hi = k == 0 ? std::bit_cast<float>(LOW_BITS - 1)
                            : std::min(1.0f, std::bit_cast<float>(static_cast<uint32_t>(LOW_BITS + (k << SLOT_SHIFT) - 1)));
    const float v_lo = display_value(lo, contrast), v_hi = display_value(hi, contrast);
    const uint16_t s = round_sample(v_lo, rounding);
    const bool same = round_sample(v_hi, rounding) == s &&
                      std::floor(v_lo * scale - margin + 0.5) == std::floor(v_hi * scale + margin + 0.5);
    const bool turns = lo <= 0.0031308f && hi > 0.0031308f;
    table[k] = same && !turns ? s : UNSAFE;
  }
  return table;
}

// The latest few tables are kept: a build uses one or two, while the studio may try many
// contrasts in turn.
constexpr size_t KEPT_TABLES = 8;

std::shared_ptr<const std::vector<uint16_t>> sample_table(float contrast, Rounding rounding) {
  if (!table_applies(contrast, rounding)) return nullptr;
  struct Entry {
    float contrast;
    Rounding rounding;
    std::shared_ptr<const std::vector<uint16_t>> table;
  };
  static std::mutex mutex;
  static std::vector<Entry> cache;
  std::lock_guard lock(mutex);
  for (const Entry& e : cache)
    if (std::bit_cast<uint32_t>(e.contrast) == std::bit_cast<uint32_t>(contrast) &&
        e.rounding.in_double == rounding.in_double && e.rounding.scale == rounding.scale)
      return e.table;
  auto table = std::make_shared<const std::vector<uint16_t>>(build_table(contrast, rounding));
  if (cache.size() == KEPT_TABLES) cache.erase(cache.begin());
  cache.push_back({contrast, rounding, table});
  return table;
}

inline uint16_t channel_sample(float linear, const uint16_t* table, float contrast, Rounding rounding) {
  const float x = linear > 0.0f ? std::min(linear, 1.0f) : 0.0f;  // as srgb_encode clamps
  const uint16_t s = table[slot_of(x)];
  return s != UNSAFE ? s : round_sample(display_value(x, contrast), rounding);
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
  const std::array<float, 3> lin = linear_finish(r, g, b, curve);
  return {display_value(lin[0], curve.contrast), display_value(lin[1], curve.contrast),
          display_value(lin[2], curve.contrast)};
}

std::array<float, 3> tone_map_pixel(float r, float g, float b, const ToneSettings& tone) {
  return tone_map_pixel(r, g, b, tone_curve(tone));
}

ToneSampler tone_sampler(const ToneCurve& curve, double scale) {
  if (!(scale >= 0.0 && scale <= 65535.0)) internal_error(format("tone sample scale {} out of range", scale));
  ToneSampler s;
  s.curve = curve;
  s.scale = scale;
  s.table = sample_table(curve.contrast, Rounding{true, scale});
  return s;
}

std::array<uint16_t, 3> tone_sample_pixel(float r, float g, float b, const ToneSampler& sampler) {
  const std::array<float, 3> lin = linear_finish(r, g, b, sampler.curve);
  const Rounding rounding{true, sampler.scale};
  const float c = sampler.curve.contrast;
  if (!sampler.table)
    return {round_sample(display_value(lin[0], c), rounding), round_sample(display_value(lin[1], c), rounding),
            round_sample(display_value(lin[2], c), rounding)};
  const uint16_t* t = sampler.table->data();
  return {channel_sample(lin[0], t, c, rounding), channel_sample(lin[1], t, c, rounding),
          channel_sample(lin[2], t, c, rounding)};
}

std::vector<uint8_t> tone_map_image(const ImageF32& image, const ToneSettings& tone) {
  std::vector<uint8_t> out(image.width * image.height * 3);
  tone_map_image(image, tone, out);
  return out;
}

void tone_map_image(const ImageF32& image, const ToneSettings& tone, std::span<uint8_t> out) {
  if (image.channels != 3 || image.data.size() != image.width * image.height * 3 || out.size() != image.data.size())
    internal_error(format("tone mapping of a {}-channel image into {} bytes", image.channels, out.size()));
  // Pixels in ranges of a quarter million on the workers.
  constexpr size_t PIXELS_PER_ITEM = size_t{1} << 18;
  const ToneCurve curve = tone_curve(tone);
  par_rows(image.width * image.height, PIXELS_PER_ITEM, cpu_budget(), [&](size_t first, size_t last) {
    tone_map_pixels(image.data.data() + 3 * first, last - first, curve, out.subspan(3 * first, 3 * (last - first)));
  });
}

void tone_map_pixels(const float* rgb, size_t pixels, const ToneCurve& curve, std::span<uint8_t> out) {
  if (out.size() != 3 * pixels) internal_error(format("tone mapping of {} pixels into {} bytes", pixels, out.size()));
  const Rounding rounding{};
  const float c = curve.contrast;
  const auto table = sample_table(c, rounding);
  for (size_t p = 0; p < pixels; ++p) {
    const float* s = rgb + 3 * p;
    const std::array<float, 3> lin = linear_finish(s[0], s[1], s[2], curve);
    for (size_t k = 0; k < 3; ++k)
      out[3 * p + k] = static_cast<uint8_t>(table ? channel_sample(lin[k], table->data(), c, rounding)
                                                  : round_sample(display_value(lin[k], c), rounding));
  }
}

}  // namespace tsl
