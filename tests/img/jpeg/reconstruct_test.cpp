// Reconstruction from coefficient blocks: the scaled inverse DCT, chroma sampling and the
// colour facts, on decoder states built by hand.
#include "img/jpeg/reconstruct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "img/jpeg/jpeg_fixture.h"

namespace tsl {
namespace {

JpegDecoder frame(size_t width, size_t height, std::vector<std::pair<uint32_t, uint32_t>> sampling, uint16_t q = 1) {
  return test::coefficient_frame(width, height, sampling, q);
}

TEST(IdctBasis, HoldsScaledCosinesAndZerosOutsideTheSize) {
  for (unsigned n : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(n);
    const auto b = idct_basis(n);
    for (unsigned x = 0; x < 8; ++x)
      for (unsigned u = 0; u < 8; ++u) {
        if (x >= n || u >= n) {
          EXPECT_EQ(b[x * 8 + u], 0.0f);
          continue;
        }
        const double c = u == 0 ? std::sqrt(0.5) : 1.0;
        EXPECT_FLOAT_EQ(b[x * 8 + u], static_cast<float>(c * std::cos((2.0 * x + 1) * u * M_PI / (2.0 * n))));
      }
  }
  EXPECT_EQ(idct_basis(8)[0], 0.70710677f);
}

// The flat value of a DC-only block, computed as the transform does: two float products by
// C(0), a quarter, the level shift, rounding half away from zero, clamping.
uint8_t flat_value(int16_t dc, uint16_t q) {
  const float f = static_cast<float>(dc) * static_cast<float>(q);
  const float s = 0.70710677f * (0.70710677f * f);
  const float v = s * 0.25f + 128.0f;
  return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

TEST(JpegReconstruct, DcOnlyBlockIsFlatAtEveryScale) {
  struct Case {
    int16_t dc;
    uint16_t q;
  };
  // 4 x 1 lands on 128.5 (rounds up); huge values clamp instead of wrapping.
  for (const auto& c : {Case{0, 1}, Case{4, 1}, Case{-4, 1}, Case{100, 3}, Case{-77, 5}, Case{32767, 65535},
                        Case{-32768, 65535}}) {
    SCOPED_TRACE(testing::Message() << c.dc << " x " << c.q);
    for (unsigned d : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(d);
      JpegDecoder dec = frame(8, 8, {{1, 1}}, c.q);
      dec.components[0].coeffs[0] = c.dc;
      const ImageU8 img = jpeg_reconstruct(dec, d);
      ASSERT_EQ(img.width, 8u / d);
      for (uint8_t v : img.data) ASSERT_EQ(v, flat_value(c.dc, c.q));
    }
  }
}

TEST(JpegReconstruct, OneAcTermFollowsTheBasis) {
  // Coefficient (0, 1) alone: each column x gets C(0) x cos((2x + 1) pi / 16) x F / 4 + 128.
  JpegDecoder dec = frame(8, 8, {{1, 1}});
  dec.components[0].coeffs[1] = 200;
  const ImageU8 img = jpeg_reconstruct(dec, 1);
  for (size_t x = 0; x < 8; ++x) {
    const double expected = 128 + std::sqrt(0.5) * std::cos((2.0 * x + 1) * M_PI / 16) * 200 / 4;
    EXPECT_NEAR(img.data[x * 3], expected, 0.51) << x;
    EXPECT_EQ(img.data[(7 * 8 + x) * 3], img.data[x * 3]);  // every row alike
  }
}

// What the exact transform gives block (by, bx) of component `comp` at plane row y and column
// x, keeping the block's lowest bw x bh frequencies: 0.25 x the basis sums of the dequantised
// coefficients, plus 128 (in double, before rounding and clamping).
double basis_value(const JpegDecoder& dec, size_t comp, size_t by, size_t bx, uint32_t bw, uint32_t bh, size_t y,
                   size_t x) {
  const JpegComponent& c = dec.components[comp];
  const int16_t* f = c.coeffs.get() + (by * c.blocks_w + bx) * 64;
  const auto& q = dec.quant[c.tq];
  double s = 0;
  for (uint32_t v = 0; v < bh; ++v)
    for (uint32_t u = 0; u < bw; ++u) {
      const double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
      s += cu * std::cos((2.0 * x + 1) * u * M_PI / (2.0 * bw)) * cv * std::cos((2.0 * y + 1) * v * M_PI / (2.0 * bh)) *
           f[v * 8 + u] * q[v * 8 + u];
    }
  return s / 4 + 128;
}

// Whether `sample` is the exact value rounded and clamped; within 0.01 of a half, where float
// rounding of the sums (or of C(0) in a flat block) may tip it, either neighbour will do.
bool matches_basis(int sample, double exact) {
  const auto clamp = [](double v) { return std::clamp(v, 0.0, 255.0); };
  if (std::abs(exact - std::floor(exact) - 0.5) < 0.01)
    return sample == clamp(std::floor(exact)) || sample == clamp(std::ceil(exact));
  return sample == clamp(std::round(exact));
}

// The transform is a butterfly factorisation in float, not the basis sums: a sample may differ
// from the exact one only where the exact value lies within float rounding of a half. Every
// block size the reductions give is checked, with quantisation up to 8 and coefficients that
// overshoot the sample range (clamping) in some blocks.
TEST(JpegReconstruct, RandomBlocksFollowTheBasisAtEveryScale) {
  std::mt19937 rng(7);
  JpegDecoder dec = frame(64, 40, {{1, 1}});
  test::fill_random_blocks(dec.components[0], rng, 120);
  std::uniform_int_distribution<int> quant(1, 8);
  for (auto& q : dec.quant[0]) q = static_cast<uint16_t>(quant(rng));
  for (unsigned d : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(testing::Message() << "scale 1/" << d);
    const uint32_t bs = 8 / d;
    const ImageU8 img = jpeg_reconstruct(dec, d);
    for (size_t y = 0; y < img.height; ++y)
      for (size_t x = 0; x < img.width; ++x) {
        const double exact = basis_value(dec, 0, y / bs, x / bs, bs, bs, y % bs, x % bs);
        ASSERT_TRUE(matches_basis(img.data[(y * img.width + x) * 3], exact))
            << "sample " << int{img.data[(y * img.width + x) * 3]} << " for " << exact << " at " << x << ", " << y;
      }
  }
}

// Sampling factors of 3 next to 2 give blocks of 6 samples at a half (and 5, 7 elsewhere): the
// transform of those sizes is the basis sums themselves. An RGB frame shows the plane as it is.
TEST(JpegReconstruct, OddBlockSizesFollowTheBasis) {
  std::mt19937 rng(11);
  JpegDecoder dec = frame(48, 16, {{3, 1}, {2, 1}, {1, 1}});
  dec.adobe = true;  // transform 0: R, G, B
  test::fill_random_blocks(dec.components[1], rng, 60);
  const ImageU8 img = jpeg_reconstruct(dec, 2);
  const auto plan = plan_jpeg_output(dec, 2);
  ASSERT_EQ(plan.comps[1].block_w, 6u);
  ASSERT_TRUE(plan.comps[1].direct);
  for (size_t y = 0; y < img.height; ++y)
    for (size_t x = 0; x < img.width; ++x)
      ASSERT_TRUE(matches_basis(img.data[(y * img.width + x) * 3 + 1], basis_value(dec, 1, y / 4, x / 6, 6, 4, y % 4, x % 6)))
          << x << ", " << y;
}

TEST(JpegReconstruct, PlansChromaTapsPerSampling) {
  // 4:2:0 at full size: column 0 takes chroma 0, column 1 mixes 0 and 1 as 3/4 : 1/4, column 2
  // as 1/4 : 3/4.
  {
    const JpegDecoder dec = frame(32, 32, {{2, 2}, {1, 1}, {1, 1}});
    const auto plan = plan_jpeg_output(dec, 1);
    const auto& cb = plan.comps[1];
    ASSERT_FALSE(cb.direct);
    EXPECT_TRUE(cb.half_cols);
    EXPECT_EQ(cb.cols[0].i0, 0u);
    EXPECT_EQ(cb.cols[0].w, 0u);
    EXPECT_EQ(cb.cols[1].i0, 0u);
    EXPECT_EQ(cb.cols[1].w, 64u);
    EXPECT_EQ(cb.cols[2].i0, 0u);
    EXPECT_EQ(cb.cols[2].w, 192u);
    EXPECT_EQ(cb.cols[3].i0, 1u);
    EXPECT_EQ(cb.cols[3].w, 64u);
    EXPECT_TRUE(plan.comps[0].direct);
    // At 1/2 luma blocks give 4 samples and chroma blocks (covering 16 pixels) 8: the planes
    // have the output's size and need no taps.
    const auto half = plan_jpeg_output(dec, 2);
    EXPECT_TRUE(half.comps[1].direct);
    EXPECT_EQ(half.comps[1].block_w, 8u);
    EXPECT_EQ(half.comps[0].block_w, 4u);
  }
  // 4:2:2: rows map one to one, columns interpolate.
  {
    const JpegDecoder dec = frame(32, 16, {{2, 1}, {1, 1}, {1, 1}});
    const auto plan = plan_jpeg_output(dec, 1);
    const auto& cr = plan.comps[2];
    ASSERT_FALSE(cr.direct);
    for (size_t r = 0; r < 16; ++r) {
      EXPECT_EQ(cr.rows[r].i0, r);
      EXPECT_EQ(cr.rows[r].w, 0u);
    }
  }
}

// Output rows are upsampled from chroma with the planned taps: a chroma plane with a step
// between its columns 0 and 1 gives the 3/4 : 1/4 mix in output column 1.
TEST(JpegReconstruct, UpsamplesChromaBilinearly) {
  JpegDecoder dec = frame(16, 16, {{2, 2}, {1, 1}, {1, 1}});
  dec.jfif = true;
  // Cr block: coefficient (0, 1) only, so Cr varies along the row; luma flat at 128.
  dec.components[2].coeffs[1] = 300;
  const ImageU8 img = jpeg_reconstruct(dec, 1);
  // Red = Y + 1.402 (Cr - 128); blue and green follow Cb = 128 and Cr.
  auto red = [&](size_t x) { return int{img.data[(4 * 16 + x) * 3]}; };
  const double c0 = 128 + std::sqrt(0.5) * std::cos(M_PI / 16) * 300 / 4;      // chroma column 0
  const double c1 = 128 + std::sqrt(0.5) * std::cos(3 * M_PI / 16) * 300 / 4;  // chroma column 1
  EXPECT_NEAR(red(0), 128 + 1.402 * (std::round(c0) - 128), 1.5);
  EXPECT_NEAR(red(1), 128 + 1.402 * (0.75 * std::round(c0) + 0.25 * std::round(c1) - 128), 1.5);
  EXPECT_NEAR(red(2), 128 + 1.402 * (0.25 * std::round(c0) + 0.75 * std::round(c1) - 128), 1.5);
}

TEST(JpegReconstruct, DecidesRgbFromIdsAndAdobeSegment) {
  struct Case {
    const char* name;
    uint8_t ids[3];
    bool adobe, jfif;
    uint8_t transform;
    bool rgb;
  };
  const Case cases[] = {
      {"ids RGB", {'R', 'G', 'B'}, false, true, 1, true},
      {"ids RG and anything", {'R', 'G', 9}, false, false, 0, true},
      {"adobe transform 0", {1, 2, 3}, true, false, 0, true},
      {"adobe transform 1", {1, 2, 3}, true, false, 1, false},
      {"adobe 0 with jfif", {1, 2, 3}, true, true, 0, false},
      {"plain", {1, 2, 3}, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JpegDecoder dec = frame(8, 8, {{1, 1}, {1, 1}, {1, 1}});
    for (int i = 0; i < 3; ++i) dec.components[static_cast<size_t>(i)].id = c.ids[i];
    dec.adobe = c.adobe;
    dec.jfif = c.jfif;
    dec.adobe_transform = c.transform;
    EXPECT_EQ(plan_jpeg_output(dec, 1).is_rgb, c.rgb);
    // A flat block of Y = 200 with Cb = Cr = 0 coefficients (level 128): RGB keeps (200, 128, 128).
    dec.components[0].coeffs[0] = static_cast<int16_t>((200 - 128) * 8);
    const ImageU8 img = jpeg_reconstruct(dec, 1);
    EXPECT_EQ(img.data[0], 200);
    EXPECT_EQ(img.data[1], c.rgb ? 128 : 200);
  }
}

TEST(JpegReconstruct, BandsReadOnlyNearbyMcuRows) {
  const JpegDecoder dec = frame(64, 100, {{2, 2}, {1, 1}, {1, 1}});
  const auto plan = plan_jpeg_output(dec, 1);
  ASSERT_EQ(plan.bands, 7u);
  for (size_t b = 0; b < plan.bands; ++b) {
    SCOPED_TRACE(b);
    EXPECT_LE(plan.first_mcu_row[b], b);
    EXPECT_GE(plan.first_mcu_row[b] + 1, b);
    EXPECT_GE(plan.last_mcu_row[b], b);
    EXPECT_LE(plan.last_mcu_row[b], std::min<size_t>(b + 1, dec.mcus_y - 1));
  }
}

}  // namespace
}  // namespace tsl
