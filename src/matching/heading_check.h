#pragma once
// The heading check: photos whose recorded heading is half a turn off. Such a photo predicts
// every keypoint mirrored through its centre, so the match gate turns its true matches away
// and it would be rendered mirrored through its nadir. The check weighs point correspondences
// of each pair (from a few hundred keypoints of each photo before matching, or from injected
// ties) by how many land within the gate under the recorded headings and with a photo turned,
// and turns the photos whose overlaps clearly agree with the turn.
#include <cstddef>
#include <span>
#include <vector>

#include "geo/vec.h"
#include "matching/match_pair.h"
#include "matching/pair_match.h"

namespace tsl {

// The rotation of a camera turned by 180 degrees about its optical axis: the image's right and
// down directions reversed, the viewing direction kept.
Mat3 turned_half(const Mat3& r);

// Correspondences of one photo pair, full-resolution pixels: b[k] in photo j pairs with a[k]
// in photo i.
struct HeadingEvidence {
  size_t i = 0;
  size_t j = 0;
  std::vector<Vec2> a;
  std::vector<Vec2> b;
};

// Keypoints of each photo that the check matches, few enough that matching them costs a small
// part of the matching stage.
inline constexpr size_t HEADING_KEYPOINTS = 800;

// Ratio-test matches between HEADING_KEYPOINTS keypoints of each of candidate pair k's photos,
// with no pose in the loop: the evidence does not depend on the headings it judges. Of a photo
// whose keypoints are ranked by response these are the strongest, the first; of one whose
// keypoints are in position order (extraction found no more than it keeps) they are spread
// evenly over the list, so over the frame. Damaged features give none.
HeadingEvidence strong_keypoint_matches(const MatchContext& ctx, size_t k);

// The photos to turn, ascending. A pair's agreement under some headings is the largest number
// of its correspondences within the gate whose offsets from their predictions agree (true
// matches move together when the poses are off, chance matches scatter). Starting from the
// headings of `ctx`, the photo whose turn adds the most agreement over its pairs is turned
// while that turn raises its agreement by more than half and by at least 8; each photo turns
// once.
// Turning one photo of a flight line recorded backwards lets its neighbours' overlaps agree
// with their own turn, so such a line turns photo by photo. Logs nothing.
std::vector<size_t> find_turned_photos(const MatchContext& ctx, std::span<const HeadingEvidence> evidence);

// A photo's recorded heading set right: turn_rad about its viewing axis, in the sense turned_by
// takes (positive turns the heading anticlockwise).
struct HeadingCorrection {
  size_t photo = 0;
  double turn_rad = 0.0;
};

// `r` turned by `angle_rad` about its viewing axis: positive turns the image's right direction
// towards its up direction, the viewing direction kept. turned_by(r, pi) is turned_half(r).
Mat3 turned_by(const Mat3& r, double angle_rad);

// Headings further off than HEADING_MIN_TURN_RAD, whatever the angle: a compass that read a
// quarter turn wrong for one photo. Each pair's image-to-image turn is fitted to its
// correspondences as a similarity (nadir photos of one ground differ by one), robustly, and set
// against the turn of its two rotations. A photo is turned when the fitted correspondences of
// its pairs that agree on one turn (within HEADING_AGREEMENT_RAD, two pairs at least) outweigh
// those that agree with its heading as it stands by half, and by at least 8: the photo with the
// most agreeing correspondences first, each photo once, its pairs then measured again, so a
// line recorded off turns photo by photo as its cross-line overlaps tell. Run after
// find_turned_photos, on its turns. Ascending by photo; logs nothing.
std::vector<HeadingCorrection> find_heading_corrections(const MatchContext& ctx,
                                                        std::span<const HeadingEvidence> evidence);

// A heading off by less than this is left to the matching gate and the adjustment's priors:
// 20 degrees, about seven times the default heading sigma, whose 2.5 sigmas the gate admits.
inline constexpr double HEADING_MIN_TURN_RAD = 0.3490658503988659;

// Pairs agree on a photo's turn within this: 6 degrees, a few times what the fit of a pair of
// relief-bearing nadir photos scatters.
inline constexpr double HEADING_AGREEMENT_RAD = 0.10471975511965977;

// The evidence of tie pairs: their verified correspondences.
std::vector<HeadingEvidence> tie_evidence(std::span<const PairMatch> pairs);

}  // namespace tsl
