#include "matching/heading_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "matching/match_fixtures.h"
#include "matching/match_pair.h"
#include "util/text.h"

namespace tsl {
namespace {

// The keypoints of `f` in the order feature extraction leaves a photo that found no more than
// it keeps: x, then y ascending, with no ranking by response.
void order_by_position(FeatureSet& f) {
  std::vector<size_t> order(f.kp.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return f.kp_m[a].x != f.kp_m[b].x ? f.kp_m[a].x < f.kp_m[b].x : f.kp_m[a].y < f.kp_m[b].y;
  });
  FeatureSet sorted = f;
  for (size_t k = 0; k < order.size(); ++k) {
    sorted.kp[k] = f.kp[order[k]];
    sorted.kp_m[k] = f.kp_m[order[k]];
    std::copy_n(f.desc.begin() + static_cast<std::ptrdiff_t>(order[k] * DESC_LEN), DESC_LEN,
                sorted.desc.begin() + static_cast<std::ptrdiff_t>(k * DESC_LEN));
  }
  f = std::move(sorted);
}

// Photos recorded half a turn off are found whether a photo's keypoints come ranked by
// response or in position order. In position order the first keypoints are a strip along the
// left edge, which the next photos along the line do not see: the check, taking them for the
// strongest, found no correspondence at all, left reversed photos as recorded, and a photo in
// a turn, yawed across the lines, agreed with none of its overlaps.
TEST(HeadingCheck, FindsReversedPhotosWhateverTheKeypointOrder) {
  struct Case {
    bool by_position;             // every photo's keypoints in position order
    std::vector<size_t> reversed; // photos recorded half a turn off
  };
  const Case cases[] = {{false, {}}, {false, {2}}, {true, {}}, {true, {2}}, {true, {0, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(format("by position {}, {} reversed", c.by_position, c.reversed.size()));
    // Some 5,000 keypoints a photo: the first 800 in position order are a strip along the left
    // sixth of the frame (9 m of 53), and photos 15 m apart share no ground in theirs.
    test::SyntheticFlight f = test::make_flight(6, 31, 12000);
    if (c.by_position)
      for (FeatureSet& fs : f.features) order_by_position(fs);
    for (size_t p : c.reversed) f.rotations[p] = turned_half(f.rotations[p]);
    MatchOptions options;
    const MatchContext ctx = make_match_context(f.pairs, f.features, {f.images, f.rotations, f.positions}, options);
    std::vector<HeadingEvidence> evidence;
    for (size_t k = 0; k < f.pairs.size(); ++k) evidence.push_back(strong_keypoint_matches(ctx, k));
    // Neighbours share 38 m of ground, some 3,500 keypoints; 800 of each photo's 5,000 hold
    // about eighty of them in both.
    for (const HeadingEvidence& e : evidence) {
      if (e.j == e.i + 1) {
        EXPECT_GT(e.a.size(), 40u) << e.i << "-" << e.j;
      }
    }
    EXPECT_EQ(find_turned_photos(ctx, evidence), c.reversed);
  }
}

}  // namespace
}  // namespace tsl
