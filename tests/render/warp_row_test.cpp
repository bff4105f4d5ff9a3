#include "render/warp_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "grid/proj_grid.h"
#include "img/ops/sample.h"
#include "render/warp_sample.h"
#include "support/cpu_paths.h"

namespace tsl {
namespace {

// A photo of 114 x 82 px decoded at half size (57 x 41), the lower rows missing from the
// decode (covered up to row 76); node rows whose positions sweep from beyond one frame edge
// across the photo to beyond the other, with nodes far away and not finite among them.
struct WarpFixture {
  ImageU16 image{57, 41, 3};
  std::vector<float> nodes_x, nodes_y;
  WarpRow in;

  explicit WarpFixture(uint32_t seed, bool cubic) {
    std::mt19937 rng(seed);
    for (auto& v : image.data) v = static_cast<uint16_t>(rng());
    std::uniform_real_distribution<float> ux(-8.0f, 122.0f), uy(-8.0f, 90.0f);
    for (int k = 0; k < 40; ++k) {
      nodes_x.push_back(ux(rng));
      nodes_y.push_back(uy(rng));
    }
    nodes_x[5] = -1e7f, nodes_y[5] = -1e7f;  // a node without a projection
    nodes_x[17] = NAN;
    nodes_y[30] = 3e6f;
    // Exactly on the frame's edges and the decoded image's border taps.
    nodes_x[20] = 0.0f, nodes_x[21] = 113.0f, nodes_y[22] = 0.0f, nodes_y[23] = 81.0f;
    nodes_x[24] = 2.5f, nodes_y[24] = 2.5f;
    in.image = &image;
    in.nodes_x = nodes_x.data();
    in.nodes_y = nodes_y.data();
    in.cols = nodes_x.size();
    in.step = 5.0f;
    in.frame_w = 114.0f, in.frame_h = 82.0f;
    in.scale_x = 0.5f, in.scale_y = 0.5f;
    in.covered_rows = 76.0f;
    in.gain = {1.3f, 0.8f, 1.05f};
    in.cubic = cubic;
  }

  // The pixel from the general sampler, as the renderer defines it.
  void expected(size_t x, float* warp, float& alpha, float* premult) const {
    const float col = interpolate_nodes(in.nodes_x, in.cols, in.step, x);
    const float row = interpolate_nodes(in.nodes_y, in.cols, in.step, x);
    const bool inside = std::fabs(2.0f * col / (in.frame_w - 1.0f) - 1.0f) <= 1.0f &&
                        std::fabs(2.0f * row / (in.frame_h - 1.0f) - 1.0f) <= 1.0f && row < in.covered_rows;
    const float px = (col + 0.5f) * in.scale_x - 0.5f, py = (row + 0.5f) * in.scale_y - 0.5f;
    std::array<float, 4> s{};
    if (inside && std::fabs(px) < 1e6f && std::fabs(py) < 1e6f) {
      sample_u16(image, px, py, in.cubic, BorderMode::Clamp, s);
      for (int c = 0; c < 3; ++c) warp[c] = s[c] * in.gain[c] / 65535.0f;
    } else {
      warp[0] = warp[1] = warp[2] = 0.0f;
    }
    alpha = inside ? 1.0f : 0.0f;
    for (int c = 0; c < 3; ++c) premult[c] = warp[c] * alpha;
    premult[3] = alpha;
  }
};

TEST(WarpRow, EveryPathGivesTheGeneralSamplersBits) {
  for (const test::CpuPath& path : test::cpu_paths())
    for (bool cubic : {true, false})
      for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(path.name + (cubic ? " cubic" : " linear") + " seed " + std::to_string(seed));
        const test::ScopedCpuFeatures features(path.features);
        const WarpFixture f(seed, cubic);
        const size_t w = (f.in.cols - 1) * 5;
        // A guard value around the pixels asked for: nothing outside them may be written.
        std::vector<float> warp(3 * w, -7.0f), alpha(w, -7.0f), premult(4 * w, -7.0f);
        // Ranges of every length from odd starting points, so the vector path meets short tails.
        size_t x = 3;
        for (size_t len = 1; x < w - 1; ++len) {
          const size_t end = std::min(w - 1, x + len);
          warp_row(f.in, x, end, warp.data(), alpha.data(), premult.data());
          x = end;
        }
        for (size_t p = 0; p < w; ++p) {
          SCOPED_TRACE(p);
          if (p < 3 || p >= w - 1) {
            ASSERT_EQ(alpha[p], -7.0f);
            ASSERT_EQ(warp[3 * p], -7.0f);
            ASSERT_EQ(warp[3 * p + 2], -7.0f);
            ASSERT_EQ(premult[4 * p + 3], -7.0f);
            continue;
          }
          float want_warp[3], want_alpha, want_premult[4];
          f.expected(p, want_warp, want_alpha, want_premult);
          ASSERT_EQ(0, std::memcmp(want_warp, &warp[3 * p], sizeof want_warp));
          ASSERT_EQ(0, std::memcmp(&want_alpha, &alpha[p], sizeof want_alpha));
          ASSERT_EQ(0, std::memcmp(want_premult, &premult[4 * p], sizeof want_premult));
        }
      }
}

TEST(WarpRow, ClipLevelsAreTheSameOnEveryPath) {
  // The fixture's random samples reach full scale often; each pixel's levels must be
  // clip_levels of the general sampler's sample, and the colours those without levels asked.
  for (const test::CpuPath& path : test::cpu_paths())
    for (uint32_t seed : {4u, 5u}) {
      SCOPED_TRACE(path.name + " seed " + std::to_string(seed));
      const test::ScopedCpuFeatures features(path.features);
      WarpFixture f(seed, true);
      for (auto& v : f.image.data) v = static_cast<uint16_t>(std::min(65535, v / 2 + 40000));  // bright
      const size_t w = (f.in.cols - 1) * 5;
      std::vector<float> warp(3 * w), alpha(w), premult(4 * w), clip(3 * w, -7.0f);
      std::vector<float> plain_warp(3 * w), plain_alpha(w), plain_premult(4 * w);
      warp_row(f.in, 0, w, warp.data(), alpha.data(), premult.data(), clip.data());
      warp_row(f.in, 0, w, plain_warp.data(), plain_alpha.data(), plain_premult.data());
      EXPECT_EQ(warp, plain_warp);
      size_t clipped = 0;
      for (size_t p = 0; p < w; ++p) {
        SCOPED_TRACE(p);
        float want[3] = {0.0f, 0.0f, 0.0f};
        const float col = interpolate_nodes(f.in.nodes_x, f.in.cols, f.in.step, p);
        const float row = interpolate_nodes(f.in.nodes_y, f.in.cols, f.in.step, p);
        const float px = (col + 0.5f) * f.in.scale_x - 0.5f, py = (row + 0.5f) * f.in.scale_y - 0.5f;
        if (alpha[p] > 0.0f && std::fabs(px) < 1e6f && std::fabs(py) < 1e6f) {
          std::array<float, 4> s{};
          sample_u16(f.image, px, py, true, BorderMode::Clamp, s);
          clip_levels(s.data(), f.image, px, py, want);
        }
        ASSERT_EQ(0, std::memcmp(want, &clip[3 * p], sizeof want));
        clipped += want[0] > 0.0f || want[1] > 0.0f || want[2] > 0.0f;
      }
      EXPECT_GT(clipped, 10u);
    }
}

}  // namespace
}  // namespace tsl
