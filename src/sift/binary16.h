#pragma once
// IEEE 754 half precision, the storage precision of descriptors and thumbnails.
#include <bit>
#include <cstdint>

namespace tsl {

// Rounds to nearest, ties to even, subnormals included; too large a magnitude gives
// infinity, NaN stays NaN (quiet, sign kept).
uint16_t float_to_binary16(float value);

// Exact. Inline: matching widens every descriptor value it compares.
inline float binary16_to_float(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  const uint32_t e = (bits >> 10) & 0x1Fu;
  const uint32_t m = bits & 0x3FFu;
  if (e == 0) {
    // Zero or subnormal, m x 2^-24: m and the product are exact floats.
    const float v = static_cast<float>(m) * 0x1p-24f;
    return sign ? -v : v;
  }
  if (e == 31) return std::bit_cast<float>(sign | 0x7F800000u | m << 13);
  return std::bit_cast<float>(sign | (e + 112u) << 23 | m << 13);
}

// `value` rounded to the nearest binary16 and widened back (exact).
float round_to_binary16(float value);

// A float held in two bytes as binary16, the form in which descriptors and thumbnails stay in
// memory (half the bytes of a float, the values the feature cache stores). Made from a float
// by float_to_binary16 and read back exactly, both implicitly, so that a list of them reads
// like a list of floats; a value that is already binary16-exact goes in and out unchanged.
struct Binary16 {
  uint16_t bits = 0;

  Binary16() = default;
  Binary16(float value) : bits(float_to_binary16(value)) {}
  operator float() const { return binary16_to_float(bits); }
};

static_assert(sizeof(Binary16) == 2, "two bytes per stored value");

}  // namespace tsl
