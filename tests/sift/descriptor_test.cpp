/*
 * Tests the SIFT descriptor stage in three parts. The first part is select_indices, with its rules
 * for dropping duplicates, ordering and keeping the strongest n. The second is root_sift's
 * half-precision square roots. The third is sift_descriptor run on built layers: flat, ramp and
 * noise, with windows near edges and across every CPU path. kp and select tag each candidate with
 * an id and map the kept indices back to ids, so expectations read as ids. layer_of and describe
 * build a layer from a function of (x, y) and run the descriptor into a zeroed array.
 */
#include "sift/descriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sift/binary16.h"
#include "support/cpu_paths.h"

namespace tsl {
namespace {

// A candidate whose `layer` field carries an id, so that the output shows which ones stayed.
Keypoint kp(uint64_t id, float x, float y, float size, float angle, float response) {
  Keypoint k;
  k.layer = id;
  k.x = x;
  k.y = y;
  k.size = size;
  k.angle = angle;
  k.response = response;
  return k;
}

// The ids of the candidates select_indices keeps, in its order.
std::vector<uint64_t> select(const std::vector<Keypoint>& c, uint64_t n) {
  // select_indices returns indices into c, so each one is mapped through c to the id that kp
  // stored.
  std::vector<uint64_t> out;
  for (size_t i : select_indices(c, n)) out.push_back(c[i].layer);
  return out;
}

// In the ties case n = 3 over responses 0.9, 0.7, 0.5, 0.5, 0.5, 0.1, the third strongest is 0.5.
// All three candidates at 0.5 stay, so 5 are kept, listed 1, 3 and then 0, 2, 4 by index. In the
// last duplicates case candidate 1 drops as a copy of 0, and n = 2 then picks 0 and 2 from what is
// left.
TEST(SelectIndices, DuplicatesOrderAndStrongestN) {
  struct Case {
    std::string name;
    std::vector<Keypoint> candidates;
    uint64_t n;
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"exact duplicates keep the lowest index; another angle is no duplicate",
       {kp(0, 5, 5, 2, 10, 0.1f), kp(1, 5, 5, 2, 10, 0.9f), kp(2, 5, 5, 2, 20, 0.1f)}, 0, {0, 2}},
      {"x, then y ascending",
       {kp(0, 2, 0, 2, 0, 0.1f), kp(1, 1, 5, 2, 0, 0.1f), kp(2, 1, 2, 2, 0, 0.1f)}, 0, {2, 1, 0}},
      {"larger size first at the same position", {kp(0, 1, 1, 3, 0, 0.1f), kp(1, 1, 1, 5, 0, 0.1f)}, 0, {1, 0}},
      {"exactly n kept: keypoint order, not response order",
       {kp(0, 3, 0, 2, 0, 0.9f), kp(1, 2, 0, 2, 0, 0.5f), kp(2, 1, 0, 2, 0, 0.1f)}, 3, {2, 1, 0}},
      {"ties at the n-th response all stay, by response then candidate index",
       {kp(0, 6, 0, 2, 0, 0.5f), kp(1, 5, 0, 2, 0, 0.9f), kp(2, 4, 0, 2, 0, 0.5f), kp(3, 3, 0, 2, 0, 0.7f),
        kp(4, 2, 0, 2, 0, 0.5f), kp(5, 1, 0, 2, 0, 0.1f)},
       3, {1, 3, 0, 2, 4}},
      {"duplicates go before the strongest n are counted",
       {kp(0, 1, 0, 2, 0, 0.9f), kp(1, 1, 0, 2, 0, 0.8f), kp(2, 2, 0, 2, 0, 0.5f), kp(3, 3, 0, 2, 0, 0.1f)}, 2,
       {0, 2}},
      {"n = 0 keeps all", {kp(0, 2, 0, 2, 0, 0.9f), kp(1, 1, 0, 2, 0, 0.1f)}, 0, {1, 0}},
      {"no candidates", {}, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select(c.candidates, c.n), c.expected);
  }
}

// 99 responses above the threshold and 3 equal to it with n = 100: all 102 stay.
TEST(SelectIndices, AllTiesAtTheThresholdStay) {
  // The three ties sit at x 1000, 999 and 998, so their x order is the reverse of their index
  // order. The 20 weaker candidates at 0.125 must all be cut.
  std::vector<Keypoint> c;
  for (uint64_t i = 0; i < 3; ++i) c.push_back(kp(200 + i, 1000.0f - static_cast<float>(i), 0, 2, 0, 0.25f));
  for (uint64_t i = 0; i < 99; ++i) c.push_back(kp(i, static_cast<float>(i), 0, 2, 0, 1.0f + static_cast<float>(i)));
  for (uint64_t i = 0; i < 20; ++i) c.push_back(kp(300 + i, 2000.0f + static_cast<float>(i), 0, 2, 0, 0.125f));
  const std::vector<uint64_t> kept = select(c, 100);
  ASSERT_EQ(kept.size(), 102u);
  // Id i has response 1 + i, so the 99 strongest come out in falling response order, 98 down to 0.
  for (size_t i = 0; i < 99; ++i) EXPECT_EQ(kept[i], 98 - i);
  // The ties follow in candidate index order (200, 201, 202) even though their x falls, so
  // position does not decide here.
  EXPECT_EQ(kept[99], 200u);
  EXPECT_EQ(kept[100], 201u);
  EXPECT_EQ(kept[101], 202u);
}

TEST(RootSift, ValuesAreHalfPrecisionSquareRoots) {
  std::array<float, DESC_LEN> raw{};
  std::mt19937 rng(3);
  float sum = 0.0f;
  // sum collects the raw values for the L1 normalisation that the expected values below repeat.
  for (size_t i = 0; i < DESC_LEN; ++i) sum += raw[i] = static_cast<float>(rng() % 256);
  std::array<Binary16, DESC_LEN> root;
  root_sift(raw, root);
  const std::array<float, DESC_LEN> zero{};
  std::array<Binary16, DESC_LEN> root_of_zero;
  root_sift(zero, root_of_zero);
  for (size_t i = 0; i < DESC_LEN; ++i) {
    // Each expected value is the square root of the value's share of the sum, with 1e-7 added to
    // the sum, then rounded to binary16. For an all-zero input this gives sqrt(0 / 1e-7) = 0.
    const float expected = round_to_binary16(std::sqrt(raw[i] / (sum + 1e-7f)));
    EXPECT_EQ(root[i], expected) << i;
    // Rounding a stored value again must not change it, so every output is already binary16-exact.
    EXPECT_EQ(round_to_binary16(root[i]), root[i]);
    EXPECT_EQ(root_of_zero[i], 0.0f);  // a descriptor without gradient stays all zero
  }
}

// value is called once per pixel in row order with float coordinates, and the result fills a
// one-channel row-major layer.
ImageF32 layer_of(size_t w, size_t h, auto value) {
  ImageF32 img(w, h, 1);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) img.data[y * w + x] = value(static_cast<float>(x), static_cast<float>(y));
  return img;
}

std::array<float, DESC_LEN> describe(const ImageF32& layer, int64_t cx, int64_t cy, float scl, float angle) {
  std::array<float, DESC_LEN> d{};
  sift_descriptor(layer, cx, cy, scl, angle, d);
  return d;
}

TEST(SiftDescriptor, FlatPatchGivesZeros) {
  const auto d = describe(layer_of(64, 64, [](float, float) { return 100.0f; }), 32, 32, 2.0f, 0.0f);
  for (float v : d) EXPECT_EQ(v, 0.0f);
}

// A ramp along x has gradient direction 0 everywhere: with angle 0 every sample falls in
// orientation bin 0; the keypoint angle rotates it into the bin of (0 - (360 - angle)) / 45.
TEST(SiftDescriptor, RampFallsInTheRotatedBin) {
  const ImageF32 ramp = layer_of(64, 64, [](float x, float) { return 2.0f * x; });
  struct Case {
    float angle;
    size_t bin;
  };
  // Worked through the formula above, angle 90 gives (0 - 270) / 45 = -6, which is bin 2 modulo 8.
  // Angle 270 gives -2, which is bin 6.
  for (const Case c : {Case{0.0f, 0}, Case{90.0f, 2}, Case{180.0f, 4}, Case{270.0f, 6}}) {
    SCOPED_TRACE(c.angle);
    const auto d = describe(ramp, 32, 32, 2.0f, c.angle);
    float in_bin = 0.0f, elsewhere = 0.0f;
    // k % 8 is the orientation bin, so the descriptor's 8 orientation bins repeat along it.
    for (size_t k = 0; k < DESC_LEN; ++k) (k % 8 == c.bin ? in_bin : elsewhere) += d[k];
    EXPECT_GT(in_bin, 0.0f);
    EXPECT_EQ(elsewhere, 0.0f);
    // Every value must be a whole number, checked with std::round.
    for (float v : d) EXPECT_EQ(v, std::round(v));
  }
}

// Near a corner only the inside samples count: no reads outside the layer (checked under
// the sanitizers) and a descriptor that still has content.
TEST(SiftDescriptor, WindowPartlyOutsideUsesInsideSamples) {
  std::mt19937 rng(5);
  // rng is captured by reference, so each pixel draws a fresh value in row order.
  const ImageF32 noise = layer_of(40, 30, [&](float, float) { return static_cast<float>(rng() % 256); });
  // Two corners, a point one pixel inside and the middle of the top edge.
  for (auto [cx, cy] : {std::pair<int64_t, int64_t>{0, 0}, {1, 1}, {39, 29}, {20, 0}}) {
    const auto d = describe(noise, cx, cy, 3.0f, 45.0f);
    float sum = 0.0f;
    for (float v : d) sum += v;
    EXPECT_GT(sum, 0.0f) << cx << "," << cy;
  }
}

// Every processor path gives the same descriptor, bit for bit, at any angle and scale and
// with windows cut by the layer's edges.
TEST(SiftDescriptor, EveryPathGivesTheSameBits) {
  std::mt19937 rng(8);
  const ImageF32 noise = layer_of(120, 90, [&](float x, float y) {
    return 0.5f * static_cast<float>(rng() % 256) + 60.0f * std::sin(0.2f * x) * std::cos(0.13f * y) + 64.0f;
  });
  struct Case {
    int64_t cx, cy;
    float scl, angle;
  };
  const Case cases[] = {{60, 45, 1.6f, 0.0f}, {60, 45, 2.3f, 33.0f}, {30, 60, 3.1f, 147.5f},
                        {3, 4, 2.0f, 210.0f}, {117, 88, 4.4f, 300.0f}, {60, 1, 5.0f, 359.9f}};
  std::vector<std::array<float, DESC_LEN>> first;
  // The first path's descriptors are stored as the reference, and each later path under its
  // ScopedCpuFeatures must match them value for value.
  for (const test::CpuPath& path : test::cpu_paths()) {
    SCOPED_TRACE(path.name);
    const test::ScopedCpuFeatures scoped(path.features);
    for (size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[k];
      const auto d = describe(noise, c.cx, c.cy, c.scl, c.angle);
      if (first.size() <= k) {
        first.push_back(d);
        continue;
      }
      for (size_t i = 0; i < DESC_LEN; ++i) EXPECT_EQ(d[i], first[k][i]) << "case " << k << " value " << i;
    }
  }
}

}  // namespace
}  // namespace tsl
