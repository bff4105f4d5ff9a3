#pragma once
// How the blends weigh clipped samples (clip_levels above 0): the notes of what the photos show
// at a place, the test whether the photos that measure it unclipped agree with a clipped
// sample's bound, and the lift of a white that only clipped photos see. Shared by the feather
// and the multi-band blend.
#include <algorithm>
#include <cstdint>

namespace tsl {

// Clipped samples in the blend. A clipped channel is a lower bound on the ground's brightness.
// Where every photo that measures the place unclipped shows it at least about as bright
// (CONSISTENT_SHARE of the bound, leaving room for gain and vignetting errors), they see the
// same bright ground and the clipped sample's blend weight falls to 2^(CLIP_WEIGHT_LOG2 t), t
// its largest clip level: a photo that is not the seam's (multi-band weight 1e-7) then
// outweighs it some 10^5 to 1. Where one of them is darker it sees something else (a wall
// beside a white roof, parallax) and the blend stays as it is. Where no photo measures the
// place unclipped, a white clipped in every channel is lifted towards the brightest lower
// bounds any of the photos gives there: the ground is at least that bright, and the photos
// agree on it instead of each drawing its own flat grey.
inline constexpr float CONSISTENT_SHARE = 0.8f;
inline constexpr float CLIP_WEIGHT_LOG2 = -40.0f;

// The weight a clipped sample loses follows the share of its surroundings that gives way,
// averaged over a square of this half side: a glint, a car's roof or a sunlit patch, clipped
// in one photo and measured in the next, which there sees other reflections, would otherwise
// go over to it pixel by pixel in speckles; a clipped field gives way whole.
inline constexpr double GIVE_WAY_RADIUS_M = 1.0;

// What the photos show at a place, noted sample by sample in any order: with SEEN_UNCLIPPED, per
// channel the darkest gained colour of the photos without a clipped channel there; with
// SEEN_CLIPPED (only clipped photos), per channel the brightest lower bound of those clipped in
// it (0 where none is); 0 before any photo.
inline constexpr uint8_t SEEN_CLIPPED = 1;
inline constexpr uint8_t SEEN_UNCLIPPED = 2;

// Notes a photo's gained `colour` with clip `level`s in `seen` and `noted` (3 values).
inline void note_sample(const float* level, const float* colour, uint8_t& seen, float* noted) {
  if (level[0] == 0.0f && level[1] == 0.0f && level[2] == 0.0f) {
    for (int c = 0; c < 3; ++c) noted[c] = seen == SEEN_UNCLIPPED ? std::min(noted[c], colour[c]) : colour[c];
    seen = SEEN_UNCLIPPED;
  } else if (seen != SEEN_UNCLIPPED) {
    for (int c = 0; c < 3; ++c) {
      const float bound = level[c] > 0.0f ? colour[c] : 0.0f;
      noted[c] = seen == SEEN_CLIPPED ? std::max(noted[c], bound) : bound;
    }
    seen = SEEN_CLIPPED;
  }
}

// Whether the unclipped photos noted in `noted` show every clipped channel of `colour` at
// least about as bright as its bound (seen SEEN_UNCLIPPED).
inline bool clip_agrees(const float* level, const float* noted, const float* colour) {
  bool agree = true;
  for (int c = 0; c < 3; ++c) agree = agree && (level[c] == 0.0f || noted[c] >= CONSISTENT_SHARE * colour[c]);
  return agree;
}

// Lifts a white clipped in every channel towards the brightest bounds `noted` (seen
// SEEN_CLIPPED) by one factor, the smallest the channels' bounds allow (lifting some channels
// more than others would turn its hue), scaled by its least clip level so that a sample just at
// the knee is kept. Returns whether `colour` changed.
inline bool lift_white(const float* level, const float* noted, float* colour) {
  const float lift = std::min(std::min(level[0], level[1]), level[2]);
  if (lift == 0.0f) return false;
  float f = noted[0] / colour[0];
  for (int c = 1; c < 3; ++c) f = std::min(f, noted[c] / colour[c]);
  if (!(f > 1.0f)) return false;  // NaN too (a black channel)
  for (int c = 0; c < 3; ++c) colour[c] *= 1.0f + lift * (f - 1.0f);
  return true;
}

}  // namespace tsl
