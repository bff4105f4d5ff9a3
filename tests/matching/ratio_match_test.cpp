#include "matching/ratio_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sift/binary16.h"
#include "support/cpu_paths.h"

namespace tsl {
namespace {

// Features hold their descriptors as binary16 and matching widens them as it gathers them:
// the matches must be exactly those of the widened floats, on every kernel path and thread
// count, with query and candidate lists that skip and reorder keypoints.
TEST(RatioMatchStored, Binary16DescriptorsMatchLikeTheirFloats) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f), small(-0.05f, 0.05f);
  const size_t ni = 523, nj = 611;
  std::vector<Binary16> hj(nj * DESC_LEN), hi(ni * DESC_LEN);
  for (Binary16& v : hj) v = u(rng);
  // Every third keypoint of photo i is a noisy copy of one of photo j, so that many pass.
  for (size_t p = 0; p < ni; ++p)
    for (size_t d = 0; d < DESC_LEN; ++d)
      hi[p * DESC_LEN + d] = p % 3 ? u(rng) : std::clamp(float{hj[(p * 7 % nj) * DESC_LEN + d]} + small(rng), 0.0f, 1.0f);
  const std::vector<float> fi(hi.begin(), hi.end()), fj(hj.begin(), hj.end());
  std::vector<uint32_t> q, c;
  for (uint32_t p = ni; p-- > 0;)
    if (p % 5 != 1) q.push_back(p);
  for (uint32_t p = 0; p < nj; ++p)
    if (p % 4 != 2) c.push_back(p);
  for (const test::CpuPath& path : test::cpu_paths()) {
    SCOPED_TRACE(path.name);
    test::ScopedCpuFeatures on_path(path.features);
    for (size_t threads : {1, 3}) {
      SCOPED_TRACE(threads);
      const std::vector<DescMatch> widened = ratio_match(fi, q, fj, c, threads);
      const std::vector<DescMatch> stored = ratio_match(hi, q, hj, c, threads);
      ASSERT_GT(widened.size(), 60u);
      ASSERT_EQ(stored.size(), widened.size());
      for (size_t k = 0; k < stored.size(); ++k) {
        EXPECT_EQ(stored[k].i, widened[k].i) << k;
        EXPECT_EQ(stored[k].j, widened[k].j) << k;
      }
    }
  }
}

// The kernel takes candidates eight at a time in pairs of panels and skips a query's lanes
// that cannot beat its second nearest so far: a twin as near as the nearest must still reject
// the match wherever the two fall, within one panel, across the two of a pair, across pairs,
// in the last short panel. Sixteenths throughout, so the tie is exact on every path.
TEST(RatioMatchStored, TwinOfTheNearestRejectsWhereverItFalls) {
  struct Case {
    uint32_t nearest, twin;
  };
  const Case cases[] = {{0, 1}, {3, 7}, {7, 8}, {5, 12}, {15, 16}, {2, 30}, {31, 17}, {33, 34}, {40, 1}};
  const size_t nj = 35;  // five panels: two pairs and a short last one
  const std::vector<float> di(5 * DESC_LEN, 0.5f);  // five equal queries: one full row block, one short
  const std::vector<uint32_t> q = {0, 1, 2, 3, 4};
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.nearest << " and " << cs.twin);
    std::vector<float> dj(std::max<size_t>(nj, cs.nearest + 1) * DESC_LEN, 1.0f);
    auto place = [&](uint32_t c, size_t d_off) {
      for (size_t d = 0; d < DESC_LEN; ++d) dj[c * DESC_LEN + d] = d == d_off ? 0.75f : 0.5f;
    };
    place(cs.nearest, 0);
    place(cs.twin, 1);  // as far as the nearest
    std::vector<uint32_t> with, without;
    for (uint32_t c = 0; c < dj.size() / DESC_LEN; ++c) {
      with.push_back(c);
      if (c != cs.twin) without.push_back(c);
    }
    for (const test::CpuPath& path : test::cpu_paths()) {
      SCOPED_TRACE(path.name);
      test::ScopedCpuFeatures on_path(path.features);
      EXPECT_TRUE(ratio_match(di, q, dj, with).empty());
      const std::vector<DescMatch> m = ratio_match(di, q, dj, without);
      ASSERT_EQ(m.size(), q.size());
      for (const DescMatch& x : m) EXPECT_EQ(x.j, cs.nearest);
    }
  }
}

}  // namespace
}  // namespace tsl
