#include "matching/heading_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// A photo whose recorded heading is off by an angle other than half a turn is found and set
// right by the turn its overlaps agree on, wherever in the row it lies, and so are two
// neighbours off alike; headings off by less than HEADING_MIN_TURN_RAD are left alone, and a
// reversed photo is left to the half-turn check, after whose turns nothing remains. The check had looked for half turns alone: a photo a
// quarter turn off found no ties, one 60 degrees off turned the whole block through its prior.
TEST(HeadingCheck, SetsRightHeadingsOffByOtherAngles) {
  constexpr double DEG = 0.017453292519943295;
  struct Case {
    std::vector<size_t> photos;  // the photos recorded off
    double off_deg;              // recorded turn, in turned_by's sense
    bool corrected;              // whether the check sets them right
  };
  const Case cases[] = {{{}, 0.0, false},     {{2}, 60.0, true},     {{2}, -90.0, true}, {{0}, 75.0, true},
                        {{5}, -135.0, true},  {{3}, 10.0, false},    {{2}, 180.0, false},
                        {{2, 3}, 90.0, true}};
  test::SyntheticFlight f = test::make_flight(6, 31, 12000);
  for (const Case& c : cases) {
    SCOPED_TRACE(format("{} photo(s) from {} off {} degrees", c.photos.size(), c.photos.empty() ? 0 : c.photos[0],
                        c.off_deg));
    std::vector<Mat3> rotations = f.rotations;
    for (size_t p : c.photos) rotations[p] = turned_by(rotations[p], c.off_deg * DEG);
    MatchOptions options;
    const MatchContext ctx = make_match_context(f.pairs, f.features, {f.images, rotations, f.positions}, options);
    std::vector<HeadingEvidence> evidence;
    for (size_t k = 0; k < f.pairs.size(); ++k) evidence.push_back(strong_keypoint_matches(ctx, k));
    const std::vector<size_t> halves = find_turned_photos(ctx, evidence);
    for (size_t p : halves) rotations[p] = turned_half(rotations[p]);
    const MatchContext turned = make_match_context(f.pairs, f.features, {f.images, rotations, f.positions}, options);
    const std::vector<HeadingCorrection> got = find_heading_corrections(turned, evidence);
    if (!c.corrected) {
      EXPECT_TRUE(got.empty()) << got.size() << " corrected, the first photo " << (got.empty() ? 0 : got[0].photo);
      continue;
    }
    ASSERT_EQ(got.size(), c.photos.size());
    // Photos nearer half a turn off are turned half a turn first, the rest set right here.
    const double half = halves == c.photos ? 180.0 : 0.0;
    EXPECT_TRUE(halves.empty() || half != 0.0);
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].photo, c.photos[k]);
      // Exact poses and ground within 1.5 m of a plane 40 m below: the fit turns within a degree.
      EXPECT_NEAR(std::remainder(got[k].turn_rad + half * DEG + c.off_deg * DEG, 2 * 180.0 * DEG), 0.0, 1.0 * DEG);
    }
  }
}

// turned_by turns the image's right direction towards its up direction and keeps the viewing
// direction; half a turn is turned_half.
TEST(HeadingCheck, TurnedByTurnsAboutTheViewingAxis) {
  const Mat3 r = test::nadir_rotation();  // right east, down south
  const Mat3 quarter = turned_by(r, 1.5707963267948966);
  const Mat3 want = {0, 1, 0, 1, 0, 0, 0, 0, -1};  // right north (the old up), down east
  for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(quarter[k], want[k], 1e-15) << k;
  const Mat3 half = turned_by(r, 3.141592653589793), exact = turned_half(r);
  for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(half[k], exact[k], 1e-15) << k;
}

}  // namespace
}  // namespace tsl
