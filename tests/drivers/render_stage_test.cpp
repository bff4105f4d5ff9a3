/*
 * Tests for the render stage's helpers: preview sizing, choosing the output bit depth, checking
 * render options before the other stages run, and converting --bounds to local metres. Each test
 * walks a table of cases or a series of Config changes and compares exact values. In the option
 * test, each case starts from a default Config and changes one setting through its lambda, so an
 * error can only come from that setting.
 */
#include "drivers/render_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace tsl {
namespace {

// The expected values take the scale as preview_px over the larger side, never above 1, and the
// width as width times scale rounded down but at least 1: 3 x 1000 at 64 gives 0.064, and 3 *
// 0.064 = 0.192, which becomes 1.
TEST(RenderStage, PreviewSize) {
  const struct {
    uint64_t width, height, preview_px;
    double scale;
    uint64_t preview_width;
  } cases[] = {
      {10000, 2000, 4096, 0.4096, 4096},
      {2000, 10000, 4096, 0.4096, 819},  // 819.2 rounds down
      {372, 408, 4096, 1.0, 372},        // smaller than the preview: its own size
      {3, 1000, 64, 0.064, 1},           // never narrower than one pixel
      {1001, 10, 100, 100.0 / 1001.0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const PreviewSize p = preview_size(c.width, c.height, c.preview_px);
    EXPECT_DOUBLE_EQ(p.scale, c.scale);
    EXPECT_EQ(p.width, c.preview_width);
  }
}

TEST(RenderStage, OutputBits) {
  Config config;
  // With bits unset, 16 bits are expected only when the second count equals the first (every photo
  // DNG), and 8 otherwise; a set bits value replaces that choice either way.
  EXPECT_EQ(output_bits(config, 5, 5).value(), 16u);  // all DNG
  EXPECT_EQ(output_bits(config, 5, 4).value(), 8u);   // one JPEG among them
  EXPECT_EQ(output_bits(config, 5, 0).value(), 8u);
  config.bits = 16;
  EXPECT_EQ(output_bits(config, 5, 0).value(), 16u);
  config.bits = 8;
  EXPECT_EQ(output_bits(config, 5, 5).value(), 8u);
  // A stored option map is not checked against the option's choices; the writer knows only 8
  // and 16 bits.
  config.bits = 12;
  EXPECT_EQ(output_bits(config, 5, 5).error(), "--bits 12 is not 8 or 16");
}

// Regression: these settings were refused only by the render, after every other stage had run.
TEST(RenderStage, OptionsTheRenderWouldRefuse) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"gsd 2 cm", [](Config& c) { c.gsd = 2.0; }, ""},
      {"gsd inf", [&](Config& c) { c.gsd = inf; }, "--gsd inf is not a finite number of centimetres"},
      {"max-mpix 0", [](Config& c) { c.max_mpix = 0; }, "--max-mpix 0 is not a positive finite number"},
      {"max-mpix NaN", [&](Config& c) { c.max_mpix = nan; }, "--max-mpix NaN is not a positive finite number"},
      {"max-mpix inf", [&](Config& c) { c.max_mpix = inf; }, "--max-mpix inf is not a positive finite number"},
      {"bits 12", [](Config& c) { c.bits = 12; }, "--bits 12 is not 8 or 16"},
      {"bounds", [](Config& c) { c.bounds = std::array<double, 4>{1, 2, 3, 4}; }, ""},
      {"bounds of no width", [](Config& c) { c.bounds = std::array<double, 4>{1, 2, 1, 4}; },
       "--bounds 1 2 1 4 enclose no area"},
      {"bounds with one NaN east", [&](Config& c) { c.bounds = std::array<double, 4>{nan, 2, 3, 4}; },
       "--bounds NaN 2 3 4 enclose no area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.set(config);
    // The error text is compared word for word, so changing a message in check_render_options
    // means changing it in this table too.
    auto r = check_render_options(config);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RenderStage, BoundsInLocalMetres) {
  Config config;
  // Without bounds there is nothing to convert; with them each corner is offset by the origin
  // (499900 - 500000 = -100 east), and swapped corners give the same ordered box.
  EXPECT_FALSE(local_bounds(config, 500000, 5400000).has_value());
  const GroundBounds want = {-100, 50, 200, 250};
  config.bounds = std::array<double, 4>{499900, 5400050, 500200, 5400250};
  EXPECT_EQ(local_bounds(config, 500000, 5400000).value(), want);
  config.bounds = std::array<double, 4>{500200, 5400250, 499900, 5400050};  // corners swapped
  EXPECT_EQ(local_bounds(config, 500000, 5400000).value(), want);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN east is expected to leave both east edges at the other corner's value, -100.
  config.bounds = std::array<double, 4>{nan, 5400250, 499900, 5400050};
  const GroundBounds one_nan = local_bounds(config, 500000, 5400000).value();
  EXPECT_EQ(one_nan[0], -100);  // the other corner's east on both sides
  EXPECT_EQ(one_nan[2], -100);
  EXPECT_EQ(one_nan[1], 50);
}

}  // namespace
}  // namespace tsl
