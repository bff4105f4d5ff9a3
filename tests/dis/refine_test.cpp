#include "dis/refine.h"

#include <gtest/gtest.h>

#include "dis/dis_fixtures.h"
#include "support/cpu_paths.h"
#include "support/flow_fixtures.h"
#include "util/par.h"

namespace tsl {
namespace {

using test::make_level;

TEST(DisRefine, GradientOfARampUsesClampedTaps) {
  const size_t w = 10, h = 3;
  std::vector<float> ramp(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) ramp[y * w + x] = static_cast<float>(x);
  const std::vector<float> gx = dis_gradient(ramp, w, h, true);
  const std::vector<float> gy = dis_gradient(ramp, w, h, false);
  // Central differences, twice the slope inside; at the edges the clamped tap repeats the
  // edge sample. A row of 10 takes the four-lane steps and the single-sample tail.
  const float expected[10] = {1, 2, 2, 2, 2, 2, 2, 2, 2, 1};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      EXPECT_EQ(gx[y * w + x], expected[x]);
      EXPECT_EQ(gy[y * w + x], 0.0f);
    }
}

TEST(DisRefine, BilinearSamplerClampsTapsButKeepsTheFraction) {
  // 3 x 2 image: row 0 = 0 1 2, row 1 = 10 11 12.
  const std::vector<float> img = {0, 1, 2, 10, 11, 12};
  struct Row {
    float x, y, expected;
  };
  const Row rows[] = {
      {0.5f, 0.5f, 5.5f},   // all four taps inside
      {2.0f, 1.0f, 12.0f},  // the last pixel: right and lower taps clamped onto it
      {2.5f, 0.0f, 2.0f},   // fraction 0.5 between the last column and its clamped copy
      {1.25f, 0.0f, 1.25f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y);
    EXPECT_FLOAT_EQ(dis_sample_bilinear(img, 3, 2, r.x, r.y), r.expected);
  }
}

TEST(DisRefine, IdenticalImagesWithZeroFlowStayZero) {
  const test::Texture t(8);
  const ImageF32 a = test::rounded(test::texture_image(t, 30, 22));
  const DisLevel l = make_level(a, a);
  std::vector<float> u(30 * 22, 0.0f), v(30 * 22, 0.0f);
  dis_refine(l, u, v);
  for (size_t p = 0; p < u.size(); ++p) {
    EXPECT_EQ(u[p], 0.0f);
    EXPECT_EQ(v[p], 0.0f);
  }
}

TEST(DisRefine, FlowLeavingTheImageIsDrivenBySmoothnessAndStaysConstant) {
  const test::Texture t(9);
  const ImageF32 a = test::rounded(test::texture_image(t, 26, 20));
  const ImageF32 b = test::rounded(test::texture_image(t, 26, 20, 3, 1));
  const DisLevel l = make_level(a, b);
  std::vector<float> u(26 * 20, 100.0f), v(26 * 20, -40.0f);
  dis_refine(l, u, v);
  for (size_t p = 0; p < u.size(); ++p) {
    EXPECT_EQ(u[p], 100.0f);
    EXPECT_EQ(v[p], -40.0f);
  }
}

TEST(DisRefine, PullsAPatchyFlowBackToTheTrueShift) {
  // The flow is off by +-0.3 px in 6 px blocks, as a densified patch flow is. The data
  // terms pull each block towards the true shift (half-way: they ask for half the
  // increment) and the smoothness term evens the blocks. (A flow off by the same amount
  // everywhere moves far less: its smoothness weights are huge and 25 sweeps barely shift
  // the constant mode.)
  const test::Texture t(10);
  const ImageF32 a = test::rounded(test::texture_image(t, 48, 40));
  const ImageF32 b = test::rounded(test::texture_image(t, 48, 40, -0.8, 0.5));  // flow (0.8, -0.5)
  const DisLevel l = make_level(a, b);
  std::vector<float> u(48 * 40), v(48 * 40);
  for (size_t y = 0; y < 40; ++y)
    for (size_t x = 0; x < 48; ++x) {
      const float off = (x / 6 + y / 6) % 2 ? 0.3f : -0.3f;
      u[y * 48 + x] = 0.8f + off;
      v[y * 48 + x] = -0.5f + 0.5f * off;
    }
  auto mean_error = [&] {
    double sum = 0;
    size_t n = 0;
    for (size_t y = 4; y < 36; ++y)
      for (size_t x = 4; x < 44; ++x, ++n) sum += std::hypot(u[y * 48 + x] - 0.8, v[y * 48 + x] + 0.5);
    return sum / static_cast<double>(n);
  };
  const double before = mean_error();
  dis_refine(l, u, v);
  EXPECT_LT(mean_error(), 0.35 * before);
}

TEST(DisRefine, StripsOfAnyCountGiveTheSameFlow) {
  // The strips meet where both begin (an upward strip above a downward one) or where both end;
  // one-row strips have both meetings on one row. A step taken out of order at a meeting
  // changes the increments there, so every count is compared bit for bit with one strip. An
  // odd and an even width: the sweeps keep each row's two colours apart, and their halves
  // differ in length only on odd widths.
  for (const size_t w : {45, 44}) {
    SCOPED_TRACE(testing::Message() << "width " << w);
    const test::Texture t(11);
    const size_t h = 37;
    const ImageF32 a = test::rounded(test::texture_image(t, w, h));
    const ImageF32 b = test::rounded(test::texture_image(t, w, h, -1.3, 0.6));
    const DisLevel l = make_level(a, b);
    std::vector<float> u0(w * h), v0(w * h);
    for (size_t p = 0; p < w * h; ++p) {
      u0[p] = 1.3f + 0.4f * static_cast<float>((p / 5) % 3) - 0.4f;
      v0[p] = -0.6f + 0.3f * static_cast<float>((p / 7) % 2);
    }
    DisRefineScratch scratch = make_dis_refine_scratch(w * h);
    auto refined = [&](size_t strips) {
      std::vector<float> u = u0, v = v0;
      dis_refine_in_strips(l, u, v, scratch, strips);
      return std::pair{u, v};
    };
    // The vector path's wider steps leave other tails to the scalar code: the same bits.
    std::pair<std::vector<float>, std::vector<float>> one;
    {
      const test::ScopedCpuFeatures plain({});
      one = refined(1);
    }
    for (const test::CpuPath& path : test::cpu_paths()) {
      const test::ScopedCpuFeatures allowed(path.features);
      for (size_t strips : {1, 2, 3, 4, 7, 18, 37, 100}) {
        SCOPED_TRACE(testing::Message() << path.name << ", " << strips << " strips");
        const auto many = refined(strips);
        EXPECT_EQ(many.first, one.first);
        EXPECT_EQ(many.second, one.second);
      }
    }
    // Inside a parallel worker the strips would wait for each other in turn: one strip runs.
    const auto inside = par_map(2, 2, [&](size_t i) { return i == 0 ? refined(5) : decltype(one){}; });
    EXPECT_EQ(inside[0].first, one.first);
    EXPECT_EQ(inside[0].second, one.second);
  }
}

// dis_refine of the level from (u0, v0) on every kernel path gives the plain path's bits.
void expect_every_path_as_plain(const DisLevel& l, const std::vector<float>& u0, const std::vector<float>& v0) {
  auto refined = [&] {
    std::vector<float> u = u0, v = v0;
    dis_refine(l, u, v);
    return std::pair{u, v};
  };
  std::pair<std::vector<float>, std::vector<float>> plain;
  {
    const test::ScopedCpuFeatures off({});
    plain = refined();
  }
  for (const test::CpuPath& path : test::cpu_paths()) {
    SCOPED_TRACE(path.name);
    const test::ScopedCpuFeatures allowed(path.features);
    const auto got = refined();
    EXPECT_EQ(got.first, plain.first);
    EXPECT_EQ(got.second, plain.second);
  }
}

TEST(DisRefine, EveryPathWarpsPointsOutsideTheImageAsThePlainPath) {
  // Warped points past each side count as outside on every path: their data terms vanish and
  // their lanes must not disturb the pixels beside them. Columns every 5 pixels point 30 px
  // out of the left or right side, rows every 4 just past the top or bottom row, so vector
  // steps mix lanes inside and outside; an odd width leaves tails to the scalar code.
  const test::Texture t(12);
  const size_t w = 37, h = 21;
  const ImageF32 a = test::rounded(test::texture_image(t, w, h));
  const ImageF32 b = test::rounded(test::texture_image(t, w, h, -0.7, 0.4));
  const DisLevel l = make_level(a, b);
  std::vector<float> u0(w * h, 0.7f), v0(w * h, -0.4f);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      if (x % 5 == 0) u0[y * w + x] = x < w / 2 ? -30.0f : 30.0f;
      if (y % 4 == 1) v0[y * w + x] = y < h / 2 ? -1.9f : 1.9f;
    }
  expect_every_path_as_plain(l, u0, v0);
}

TEST(DisRefine, EveryPathGivesThePlainPathsFlowForASmoothFlow) {
  // A smooth flow moves most eight-pixel groups together, so the vector path reads their taps
  // as runs; the groups where the flow crosses a whole pixel, and the last column and row,
  // still take the general reads. Both must give the plain path's bits.
  const test::Texture t(13);
  const size_t w = 45, h = 37;
  const ImageF32 a = test::rounded(test::texture_image(t, w, h));
  const ImageF32 b = test::rounded(test::texture_image(t, w, h, -1.1, 0.5));
  const DisLevel l = make_level(a, b);
  std::vector<float> u0(w * h), v0(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      u0[y * w + x] = 0.7f + 0.02f * static_cast<float>(x);
      v0[y * w + x] = -0.4f + 0.03f * static_cast<float>(y);
    }
  expect_every_path_as_plain(l, u0, v0);
}

}  // namespace
}  // namespace tsl
