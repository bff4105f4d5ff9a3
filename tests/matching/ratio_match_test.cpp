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

}  // namespace
}  // namespace tsl
