#pragma once
// Where a render's photos may give clipped samples, found cheaply, so that the work clipped
// samples ask for (noting what every photo shows where one of them is clipped) runs only there.
// A sample has a clip level above 0 only where one of the 2 x 2 photo pixels around its
// position holds a channel above CLIP_KNEE (clip_levels). A photo's bright pixels are counted
// per tile once; a cell of a projection grid then asks the tiles that its four nodes' box
// reaches, and the output pixels of every cell that reaches one are marked.
#include <cstdint>
#include <utility>
#include <vector>

#include "grid/proj_grid.h"
#include "img/image.h"
#include "imageio/load_image.h"

namespace tsl {

// Photo pixels per side of a tile of a ClipMap.
inline constexpr uint64_t CLIP_MAP_TILE = 8;

// Output pixels per side of a tile of ClipReach.
inline constexpr uint64_t CLIP_REACH_TILE = 8;

// The pixels of a decoded photo with a channel above CLIP_KNEE, counted per tile of
// CLIP_MAP_TILE pixels and summed from the top-left tile (a summed-area table), so that any box
// of tiles is asked in constant time. 1 / 16 byte a photo pixel.
struct ClipMap {
  uint64_t width = 0, height = 0;        // the decoded image's, pixels
  double scale_x = 1.0, scale_y = 1.0;  // the decoded image's size over the photo's full size
  uint64_t tiles_x = 0, tiles_y = 0;
  std::vector<uint32_t> sums;  // (tiles_y + 1) x (tiles_x + 1); row 0 and column 0 hold 0
  bool any = false;            // some pixel is above CLIP_KNEE
};

// The clip map of a decoded photo (an image of other than 3 channels: nothing is bright).
ClipMap clip_map(const DecodedImage& photo);

// clip_map in parts, so that the rows of one photo's map can be counted on several threads:
// the map sized with no pixel counted, the pixels of tile rows [ty0, ty1) counted (ranges
// that do not overlap may be counted side by side), then the counts summed.
ClipMap clip_map_shape(const DecodedImage& photo);
void clip_map_count(const DecodedImage& photo, ClipMap& map, uint64_t ty0, uint64_t ty1);
void clip_map_total(ClipMap& map);

// Whether the photo pixels of columns x0..x1 and rows y0..y1 (inclusive, clamped to the image)
// hold one above CLIP_KNEE, up to the tiles: a tile's other pixels count as well.
bool clip_map_holds(const ClipMap& map, double x0, double x1, double y0, double y1);

// An output area [x0, x0 + width) x [y0, y0 + height) in tiles of CLIP_REACH_TILE pixels, each
// marked when a photo may give a clipped sample in it.
struct ClipReach {
  uint64_t x0 = 0, y0 = 0, width = 0, height = 0;
  uint64_t tiles_x = 0, tiles_y = 0;
  std::vector<uint8_t> marked;  // tiles_y x tiles_x
};

// An area with no tile marked.
ClipReach clip_reach(uint64_t x0, uint64_t y0, uint64_t width, uint64_t height);

// Marks the tiles of `reach` that hold output pixels of the window [x0, x1) x [y0, y1) at which
// the photo whose projection grid over that window is `proj` and whose decoded image has the
// clip map `map` may give a clipped sample. Conservative: a marked pixel may give none, an
// unmarked one never gives one.
void mark_clip_reach(const ClipMap& map, const ProjGrid& proj, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1,
                     ClipReach& reach);

// Marks every tile.
void mark_all(ClipReach& reach);

// Whether a tile is marked.
bool any_marked(const ClipReach& reach);

// The column spans [begin, end) (output pixels) of marked tiles that rows [y_begin, y_end) meet,
// within columns [x_begin, x_end), in ascending order; `out` is cleared and refilled.
void marked_spans(const ClipReach& reach, uint64_t x_begin, uint64_t x_end, uint64_t y_begin, uint64_t y_end,
                  std::vector<std::pair<uint64_t, uint64_t>>& out);

}  // namespace tsl
