/*
 * Checks the image samplers: sample_bilinear on float images, and sample_u16 on 16-bit images with
 * bilinear or cubic taps under the Clamp, Mirror and Zero border rules. Each call writes one value
 * per channel into a four-entry array and leaves the entries past the channel count as they were.
 * Two independent answers check the results. A local every-tap reference must match sample_u16 bit
 * for bit. When the Python oracle is available, OpenCV's remap must agree within a small
 * tolerance.
 */
#include "img/ops/sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "img/ops/ops_test_util.h"
#include "util/text.h"

namespace tsl {
namespace {

using test::random_u16;

TEST(SampleBilinear, TapsOutsideTheImageAddNothing) {
  ImageF32 ones(4, 3, 1);
  std::fill(ones.data.begin(), ones.data.end(), 1.0f);
  std::array<float, 4> out{9, 9, 9, 9};
  // At x = -0.5 the floor is -1 with fraction 0.5, so the tap in column -1 falls outside and only
  // column 0 adds 1 × 0.5; row 1 gets weight 0 because y is whole.
  sample_bilinear(ones, -0.5f, 0.0f, out);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 9.0f);  // entries past the channel count stay
  // Columns 1 and 2 and rows 1 and 2 all lie inside the 4×3 image, so the weights sum to 1 and the
  // result is 1.
  sample_bilinear(ones, 1.25f, 1.5f, out);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  sample_bilinear(ones, -1e7f, -1e7f, out);  // the renderers' "does not project" position
  EXPECT_EQ(out[0], 0.0f);
}

TEST(SampleBilinear, ReadsIntegerPositionsExactly) {
  ImageF32 img(3, 2, 2);
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i);
  std::array<float, 4> out{};
  // Pixel (2,1) starts at index (1·3 + 2)·2 = 10; its right neighbour lies outside but has weight
  // 0, so the result stays exact.
  sample_bilinear(img, 2.0f, 1.0f, out);
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[1], 11.0f);
  // Halfway between channel 0 of pixels 0 and 1, which hold 0 and 2.
  sample_bilinear(img, 0.5f, 0.0f, out);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
}

TEST(SampleU16, BorderRulesAtTheSamePlace) {
  ImageU16 c(5, 4, 3);
  std::fill(c.data.begin(), c.data.end(), uint16_t{4000});
  struct Row {
    std::string name;
    bool cubic;
    BorderMode mode;
    float x, y, expected;
  };
  // With every sample at 4000, any rule that keeps the weights summing to 1 returns 4000; Zero
  // drops the column at -1 and its half weight, giving 2000.
  const Row rows[] = {
      {"clamp keeps the constant", false, BorderMode::Clamp, -0.5f, 0.0f, 4000.0f},
      {"mirror keeps the constant", false, BorderMode::Mirror, -0.5f, 0.0f, 4000.0f},
      {"zero loses the outside half", false, BorderMode::Zero, -0.5f, 0.0f, 2000.0f},
      {"cubic clamp keeps the constant", true, BorderMode::Clamp, 4.3f, 3.7f, 4000.0f},
      {"cubic mirror keeps the constant", true, BorderMode::Mirror, -0.4f, 0.2f, 4000.0f},
      {"cubic clamp far outside reads the corner", true, BorderMode::Clamp, 1e30f, -1e30f, 4000.0f},
      {"cubic zero far outside reads nothing", true, BorderMode::Zero, 1e30f, 2.0f, 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::array<float, 4> out{};
    sample_u16(c, r.x, r.y, r.cubic, r.mode, out);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], r.expected, 0.01f);
    // The image has three channels, so the fourth entry keeps its initial 0.
    EXPECT_EQ(out[3], 0.0f);
  }
}

TEST(SampleU16, CubicAtAnIntegerPositionReturnsTheSample) {
  const ImageU16 img = random_u16(6, 5, 4, 3);
  for (size_t y = 0; y < 5; ++y) {
    for (size_t x = 0; x < 6; ++x) {
      std::array<float, 4> out{};
      // Exact equality needs the cubic weights at fraction 0 to be exactly 0, 1, 0, 0, so the
      // neighbouring taps contribute nothing.
      sample_u16(img, static_cast<float>(x), static_cast<float>(y), true, BorderMode::Mirror, out);
      for (size_t c = 0; c < 4; ++c) ASSERT_EQ(out[c], img.data[(y * 6 + x) * 4 + c]) << x << "," << y << "," << c;
    }
  }
}

TEST(Samplers, NonFiniteOrBadImagesAreSafe) {
  const ImageU16 img = random_u16(4, 4, 3, 4);
  std::array<float, 4> out{5, 5, 5, 5};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN coordinate writes 0 to the image's three channels and leaves the fourth entry at 5.
  sample_u16(img, nan, 1.0f, true, BorderMode::Clamp, out);
  EXPECT_EQ(out, (std::array<float, 4>{0, 0, 0, 5}));
  ImageF32 f(2, 2, 1);
  out = {5, 5, 5, 5};
  sample_bilinear(f, 0.5f, std::numeric_limits<float>::infinity(), out);
  EXPECT_EQ(out[0], 0.0f);

  const ImageU16 no_channels(3, 3, 0);
  out = {5, 5, 5, 5};
  // With no channels nothing is written, so all four entries keep 5.
  sample_u16(no_channels, 1.0f, 1.0f, false, BorderMode::Clamp, out);
  EXPECT_EQ(out, (std::array<float, 4>{5, 5, 5, 5}));
  // Five channels do not fit the four-entry output, so the call throws.
  EXPECT_THROW(sample_u16(ImageU16(2, 2, 5), 0.0f, 0.0f, false, BorderMode::Clamp, out), InternalError);
  ImageF32 short_data(2, 2, 1);
  // One value short of width × height × channels throws rather than sampling.
  short_data.data.pop_back();
  EXPECT_THROW(sample_bilinear(short_data, 0.0f, 0.0f, out), InternalError);
}

// The plain sampler, every tap through the border rule, in the sampler's order (rows outer):
// the oracle for the path that skips the border lookups when all taps lie inside.
std::array<float, 4> sample_u16_every_tap_bordered(const ImageU16& img, float x, float y, bool cubic,
                                                   BorderMode mode) {
  // Starts from zeros, so a tap that border_index maps to a negative index simply adds nothing.
  std::array<float, 4> out{};
  const float xf = std::floor(x), yf = std::floor(y);
  const float fx = x - xf, fy = y - yf;
  const auto x0 = static_cast<int64_t>(xf), y0 = static_cast<int64_t>(yf);
  const auto w = static_cast<int64_t>(img.width), h = static_cast<int64_t>(img.height);
  auto add = [&](int64_t col, int64_t row, float weight) {
    // A negative index from border_index on either axis drops the whole tap.
    const int64_t bx = border_index(col, w, mode), by = border_index(row, h, mode);
    if (bx < 0 || by < 0) return;
    const uint16_t* s = img.data.data() + (static_cast<size_t>(by) * img.width + static_cast<size_t>(bx)) * img.channels;
    for (size_t c = 0; c < img.channels; ++c) out[c] += static_cast<float>(s[c]) * weight;
  };
  if (!cubic) {
    add(x0, y0, (1.0f - fx) * (1.0f - fy));
    add(x0 + 1, y0, fx * (1.0f - fy));
    add(x0, y0 + 1, (1.0f - fx) * fy);
    add(x0 + 1, y0 + 1, fx * fy);
    return out;
  }
  // The cubic taps cover columns x0-1 to x0+2 and the same four rows; each is weighted by the
  // product of its column and row weights.
  const std::array<float, 4> wx = sample_detail::cubic_weights(fx), wy = sample_detail::cubic_weights(fy);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) add(x0 - 1 + i, y0 - 1 + j, wx[i] * wy[j]);
  return out;
}

// Inside the image the taps skip the border rule; the sums must keep their bits, so that a
// render does not change with where a photo's samples fall.
TEST(SampleU16, InsideAndAtTheEdgesGivesThePlainSamplersBits) {
  std::mt19937 rng(21);
  // The ranges reach three pixels past each side of the 13×9 image, so positions fall inside,
  // across the edges and wholly outside.
  std::uniform_real_distribution<float> ux(-3.0f, 16.0f), uy(-3.0f, 12.0f);
  for (size_t channels = 1; channels <= 4; ++channels) {
    const ImageU16 img = random_u16(13, 9, channels, static_cast<uint32_t>(channels));
    for (bool cubic : {false, true})
      for (BorderMode mode : {BorderMode::Clamp, BorderMode::Mirror, BorderMode::Zero}) {
        SCOPED_TRACE(format("channels {} cubic {} border {}", channels, cubic, static_cast<int>(mode)));
        for (int k = 0; k < 3000; ++k) {
          // Every third position on whole pixels, where the fractions are 0.
          const float x = k % 3 == 0 ? std::floor(ux(rng)) : ux(rng), y = k % 3 == 0 ? std::floor(uy(rng)) : uy(rng);
          std::array<float, 4> got{};
          sample_u16(img, x, y, cubic, mode, got);
          const std::array<float, 4> want = sample_u16_every_tap_bordered(img, x, y, cubic, mode);
          // Exact float equality, so the tap order must match the sampler's, rows outer; a
          // different summation order can change the last bits.
          for (size_t c = 0; c < channels; ++c) ASSERT_EQ(got[c], want[c]) << "at " << x << ", " << y << " channel " << c;
        }
      }
  }
}

TEST(SampleU16, AgreesWithOpenCvRemap) {
  TSL_REQUIRE_OPS_ORACLE();
  test::TempDir dir;
  const ImageU16 img = random_u16(23, 17, 3, 5);
  // OpenCV gets the samples as floats, so both sides interpolate the same values.
  std::vector<float> as_float(img.data.begin(), img.data.end());
  test::save_raw<float>(dir / "img.f32", as_float);
  // OpenCV quantises map positions to 1/32 pixel, so the positions are multiples of 1/32,
  // spread over the image and a margin of three pixels around it.
  std::mt19937 rng(6);
  // In steps of 1/32, -96 to 832 spans -3 to 26 pixels across the 23 columns, and -96 to 640 spans
  // -3 to 20 across the 17 rows.
  std::uniform_int_distribution<int> px(-3 * 32, 26 * 32), py(-3 * 32, 20 * 32);
  const size_t n = 2000;
  std::vector<float> xs(n), ys(n);
  for (size_t i = 0; i < n; ++i) {
    xs[i] = static_cast<float>(px(rng)) / 32.0f;
    ys[i] = static_cast<float>(py(rng)) / 32.0f;
  }
  test::save_raw<float>(dir / "x.f32", xs);
  test::save_raw<float>(dir / "y.f32", ys);
  // The script loops over interpolation outer and border inner, the same order as the loops below.
  // So out{k} pairs replicate, reflect-101 and constant with Clamp, Mirror and Zero, first for
  // linear and then for cubic.
  const std::string code = R"(
img = np.fromfile('img.f32', np.float32).reshape(17, 23, 3)
x = np.fromfile('x.f32', np.float32).reshape(1, -1)
y = np.fromfile('y.f32', np.float32).reshape(1, -1)
k = 0
for interp in (cv2.INTER_LINEAR, cv2.INTER_CUBIC):
    for border in (cv2.BORDER_REPLICATE, cv2.BORDER_REFLECT_101, cv2.BORDER_CONSTANT):
        r = cv2.remap(img, x, y, interp, borderMode=border, borderValue=0)
        r.astype(np.float32).tofile(f'out{k}.f32')
        k += 1
)";
  ASSERT_TRUE(test::run_python_oracle(dir.path(), code));
  size_t k = 0;
  for (bool cubic : {false, true}) {
    for (BorderMode mode : {BorderMode::Clamp, BorderMode::Mirror, BorderMode::Zero}) {
      SCOPED_TRACE(format("cubic {} border {}", cubic, static_cast<int>(mode)));
      const std::vector<float> want = test::load_raw<float>(dir / format("out{}.f32", k++));
      // Three channels for each of the n positions.
      ASSERT_EQ(want.size(), n * 3);
      double worst = 0.0;
      for (size_t i = 0; i < n; ++i) {
        std::array<float, 4> out{};
        sample_u16(img, xs[i], ys[i], cubic, mode, out);
        for (size_t c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(double(out[c]) - want[i * 3 + c]));
      }
      // OpenCV tabulates the weights in f32 and sums in another order: a few ulps of
      // 65535 (0.004 each) over up to 16 taps.
      EXPECT_LT(worst, 0.1) << "largest difference " << worst;
    }
  }
}

}  // namespace
}  // namespace tsl
