#pragma once
// The dense ties a pair gives the second adjustment. A pair's flow yields thousands of
// candidates; the adjustment needs a few dozen per pair, spread over the whole overlap so
// that they pin the pair's relative pose rather than one corner of it.
#include <cstddef>
#include <span>
#include <vector>

#include "geo/vec.h"
#include "matching/pair_match.h"

namespace tsl {

// At most `cap` indices into `points` (one photo's side of a pair's candidates), spread over
// the box they cover: a grid as fine as keeps the occupied cells to `cap`, in each cell the
// point nearest its centre first, then further rounds of the next nearest per cell until
// `cap`. Every index when there are no more than `cap` points, in order. Non-finite points
// are never chosen. Deterministic: the same points give the same indices.
std::vector<size_t> spread_ties(std::span<const Vec2> points, size_t cap);

struct ThinnedTies {
  size_t kept = 0;        // ties the pairs give the adjustment
  size_t candidates = 0;  // correspondences they were chosen from
};

// Chooses every pair's ties (`a`, `b`, `n`) afresh from all its correspondences (`a_all`,
// `b_all`) with spread_ties over photo i's side; the correspondences stay.
ThinnedTies thin_pair_ties(std::span<PairMatch> pairs, size_t cap);

}  // namespace tsl
