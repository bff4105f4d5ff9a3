#pragma once
// Matching over ground far below the take-off point. Pairs are predicted and gated through the
// plane at the take-off height, so a photo whose ground lies many times farther below it than
// its relative altitude says (a take-off from a hilltop or a roof, a flight following the
// terrain down a valley) gets its footprint and the shifts towards its overlaps wrong by that
// factor: its overlaps are not proposed, or every true match falls outside the gate, and the
// photo is left out of the block at its metadata pose.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "matching/match_pair.h"
#include "matching/pair_match.h"
#include "matching/pair_selection.h"
#include "meta/placed_photos.h"

namespace tsl {

// How many times farther below its camera than the take-off plane a photo's ground is looked
// for, in turn. Steps of 1.5 keep a forward overlap's true shift inside the gate of the nearest
// step (the gate is 2.5 position sigmas, 7.5 m, against a photo spacing of 20-30 m); 17 covers
// a camera a tenth of its height above the take-off point.
inline constexpr double GROUND_DEPTH_FACTORS[] = {1.5, 2.25, 3.4, 5.1, 7.6, 11.4, 17.1};
// A camera nearer the take-off plane than this is looked at as if this high above it, metres:
// a flight that starts from its own ground level has no depth to multiply.
inline constexpr double GROUND_SEARCH_MIN_DEPTH_M = 10.0;

// The fewest pairs the search may try, however few the first pass had.
inline constexpr size_t MIN_SEARCH_PAIRS = 50;

// The photos outside the block: all but the largest group that matched pairs join (the
// lowest-numbered of equal groups); every photo when no pair matched. `matched` holds the
// photo indices of the matched pairs.
std::vector<size_t> photos_outside_block(size_t photo_count, std::span<const PhotoPair> matched);

// The pairs of the photos outside the block that the take-off plane missed, matched over
// lower planes: per such photo in photo order (skipped once joined), the planes
// GROUND_DEPTH_FACTORS times its depth below its camera in turn, each with the candidate pairs
// of footprints on that plane that join the photo to the block (to any photo when nothing
// matched), until it joins. At most as many pairs as ctx.pairs holds (MIN_SEARCH_PAIRS at
// least) are tried. `matched` holds the pairs matched already (not matched again); `features`
// one set per photo. Logs one line per photo tied this way, and one when the budget ends.
std::vector<PairMatch> match_over_lower_ground(const MatchContext& ctx, std::span<const FeatureSet> features,
                                               std::span<const PhotoPair> matched, size_t neighbors,
                                               size_t threads);

}  // namespace tsl
