/*
 * Finds, cheaply and conservatively, the output tiles where a photo may give clipped samples. Each
 * photo gets a summed-area table of its bright pixels, built in three calls: clip_map_shape, then
 * clip_map_count over tile-row ranges that do not overlap, then clip_map_total once before any
 * clip_map_holds. mark_clip_reach walks a projection grid's cells and sub-cells, asks the table
 * about each one's photo box, and sets the matching tiles of a ClipReach. This can be repeated for
 * every photo on the same reach. marked_spans then reads the marks back as merged column spans.
 */
#include "render/clip_reach.h"

#include <algorithm>
#include <cmath>

#include "render/warp_sample.h"

namespace tsl {
namespace {

// Output pixels a side of the parts of a projection grid's cell that are asked one by one.
constexpr uint64_t SUB_CELL = 4;

// A 16-bit sample v is above CLIP_KNEE exactly when v > floor(CLIP_KNEE).
constexpr uint16_t KNEE_U16 = static_cast<uint16_t>(CLIP_KNEE);

// Index of `v` (a pixel position) clamped into [0, n - 1]; NaN gives 0.
uint64_t clamp_index(double v, uint64_t n) {
  // Written as a negated comparison, this one test sends negatives, zero and NaN to 0. For
  // example, with n = 10, v = 4.7 gives 4 and v = 12.3 gives 9.
  if (!(v > 0.0)) return 0;
  return v >= static_cast<double>(n - 1) ? n - 1 : static_cast<uint64_t>(v);
}

}  // namespace

ClipMap clip_map_shape(const DecodedImage& photo) {
  const ImageU16& image = photo.image;
  ClipMap m;
  m.width = image.width, m.height = image.height;
  m.scale_x = photo.scale_x, m.scale_y = photo.scale_y;
  m.tiles_x = (image.width + CLIP_MAP_TILE - 1) / CLIP_MAP_TILE;
  m.tiles_y = (image.height + CLIP_MAP_TILE - 1) / CLIP_MAP_TILE;
  // The extra zero row and column let clip_map_holds subtract at tx0 and ty0 without a bounds
  // test. For example, width 20 gives tiles_x = 3 and a stride of 4.
  m.sums.assign((m.tiles_y + 1) * (m.tiles_x + 1), 0);
  return m;
}

void clip_map_count(const DecodedImage& photo, ClipMap& m, uint64_t ty0, uint64_t ty1) {
  const ImageU16& image = photo.image;
  // For any other channel count every cell stays 0, so clip_map_total leaves `any` false.
  if (image.channels != 3) return;
  const uint64_t stride = m.tiles_x + 1;
  // Counts per tile (row ty + 1, column tx + 1), summed by clip_map_total.
  for (uint64_t y = ty0 * CLIP_MAP_TILE; y < std::min(image.height, ty1 * CLIP_MAP_TILE); ++y) {
    const uint16_t* row = image.data.data() + y * image.width * 3;
    // Every image row of one tile row adds into the same cells. Calls on different threads are
    // therefore kept apart only when their tile-row ranges do not overlap.
    uint32_t* counts = m.sums.data() + (y / CLIP_MAP_TILE + 1) * stride + 1;
    for (uint64_t tx = 0; tx < m.tiles_x; ++tx) {
      const uint64_t end = std::min(image.width, (tx + 1) * CLIP_MAP_TILE);
      uint32_t n = 0;
      for (uint64_t x = tx * CLIP_MAP_TILE; x < end; ++x)
        n += (std::max(std::max(row[3 * x], row[3 * x + 1]), row[3 * x + 2]) > KNEE_U16) ? 1u : 0u;
      counts[tx] += n;
    }
  }
}

void clip_map_total(ClipMap& m) {
  const uint64_t stride = m.tiles_x + 1;
  // Cells are visited row-major, so the cells above, to the left and diagonal already hold totals.
  // For example, raw counts 1 at (1,1) and 2 at (1,2) give sums[1][2] = 2 + 0 + 1 - 0 = 3.
  for (uint64_t ty = 1; ty <= m.tiles_y; ++ty)
    for (uint64_t tx = 1; tx <= m.tiles_x; ++tx)
      m.sums[ty * stride + tx] +=
          m.sums[(ty - 1) * stride + tx] + m.sums[ty * stride + tx - 1] - m.sums[(ty - 1) * stride + tx - 1];
  // The last cell holds the whole image's count.
  m.any = m.sums.back() > 0;
}

ClipMap clip_map(const DecodedImage& photo) {
  ClipMap m = clip_map_shape(photo);
  clip_map_count(photo, m, 0, m.tiles_y);
  clip_map_total(m);
  return m;
}

bool clip_map_holds(const ClipMap& map, double x0, double x1, double y0, double y1) {
  // The negated comparisons also reject NaN bounds.
  if (!map.any || !(x0 <= x1) || !(y0 <= y1)) return false;
  const uint64_t tx0 = clamp_index(x0, map.width) / CLIP_MAP_TILE, tx1 = clamp_index(x1, map.width) / CLIP_MAP_TILE;
  const uint64_t ty0 = clamp_index(y0, map.height) / CLIP_MAP_TILE, ty1 = clamp_index(y1, map.height) / CLIP_MAP_TILE;
  const uint64_t s = map.tiles_x + 1;
  const uint32_t* t = map.sums.data();
  // The four-corner difference of the summed-area table gives the count over the inclusive tile
  // box. Wrap-around in the intermediate unsigned values cancels out, because the true result is a
  // non-negative count.
  return t[(ty1 + 1) * s + tx1 + 1] - t[ty0 * s + tx1 + 1] - t[(ty1 + 1) * s + tx0] + t[ty0 * s + tx0] > 0;
}

ClipReach clip_reach(uint64_t x0, uint64_t y0, uint64_t width, uint64_t height) {
  // Tile counts round up, so width 20 gives 3 tiles and the last tile is partial.
  ClipReach r{x0, y0, width, height, (width + CLIP_REACH_TILE - 1) / CLIP_REACH_TILE,
              (height + CLIP_REACH_TILE - 1) / CLIP_REACH_TILE, {}};
  r.marked.assign(r.tiles_x * r.tiles_y, 0);
  return r;
}

void mark_clip_reach(const ClipMap& map, const ProjGrid& proj, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1,
                     ClipReach& reach) {
  const double scale_x = map.scale_x, scale_y = map.scale_y;
  if (!map.any || x0 >= x1 || y0 >= y1 || reach.tiles_x == 0 || reach.tiles_y == 0) return;
  const uint64_t w = x1 - x0, h = y1 - y0, step = proj.step, cols = proj.cols;
  // Reach pixels in the window's frame, clamped to the area.
  const int64_t ox = static_cast<int64_t>(x0) - static_cast<int64_t>(reach.x0);
  const int64_t oy = static_cast<int64_t>(y0) - static_cast<int64_t>(reach.y0);
  const auto tile_of = [](int64_t v, uint64_t n) {
    return static_cast<uint64_t>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(n) - 1)) / CLIP_REACH_TILE;
  };
  // Each cell of the grid is cut into sub-cells of about SUB_CELL pixels a side. A pixel's
  // position is bilinear in its cell's four nodes (weights in [0, 1]), so over a sub-cell it is
  // bilinear in the sub-cell's corners and lies in their box; f32 rounding and the 2 x 2 taps
  // around the position are covered by a margin of two photo pixels.
  const uint64_t parts = std::max<uint64_t>(step / SUB_CELL, 1);
  const double frac = 1.0 / static_cast<double>(parts);
  for (uint64_t i = 0; i + 1 < proj.rows; ++i) {
    // Cells whose first pixel lies past the window are not asked.
    if (i * step >= h) break;
    for (uint64_t j = 0; j + 1 < cols; ++j) {
      if (j * step >= w) break;
      const uint64_t n00 = i * cols + j, n01 = n00 + 1, n10 = n00 + cols, n11 = n10 + 1;
      const double x00 = proj.xs[n00], x01 = proj.xs[n01], x10 = proj.xs[n10], x11 = proj.xs[n11];
      const double y00 = proj.ys[n00], y01 = proj.ys[n01], y10 = proj.ys[n10], y11 = proj.ys[n11];
      const double cell_lo = std::min({x00, x01, x10, x11}), cell_hi = std::max({x00, x01, x10, x11});
      const double row_lo = std::min({y00, y01, y10, y11}), row_hi = std::max({y00, y01, y10, y11});
      const auto photo_box = [&](double c0, double c1, double r0, double r1) {
        // Maps an output position to a decoded-image pixel as (c + 0.5) x scale - 0.5, floored,
        // then widens it by 2 below and 3 above for the margin.
        return clip_map_holds(map, std::floor((c0 + 0.5) * scale_x - 0.5) - 2.0, std::floor((c1 + 0.5) * scale_x - 0.5) + 3.0,
                              std::floor((r0 + 0.5) * scale_y - 0.5) - 2.0, std::floor((r1 + 0.5) * scale_y - 0.5) + 3.0);
      };
      // A cell whose box reaches no bright tile skips all of its sub-cells.
      if (!photo_box(cell_lo, cell_hi, row_lo, row_hi)) continue;
      const auto at = [&](double fx, double fy, double v00, double v01, double v10, double v11) {
        return (v00 * (1.0 - fx) + v01 * fx) * (1.0 - fy) + (v10 * (1.0 - fx) + v11 * fx) * fy;
      };
      for (uint64_t si = 0; si < parts; ++si)
        for (uint64_t sj = 0; sj < parts; ++sj) {
          const double fx0 = static_cast<double>(sj) * frac, fx1 = static_cast<double>(sj + 1) * frac;
          const double fy0 = static_cast<double>(si) * frac, fy1 = static_cast<double>(si + 1) * frac;
          double c_lo = INFINITY, c_hi = -INFINITY, r_lo = INFINITY, r_hi = -INFINITY;
          for (double fy : {fy0, fy1})
            for (double fx : {fx0, fx1}) {
              const double c = at(fx, fy, x00, x01, x10, x11), r = at(fx, fy, y00, y01, y10, y11);
              c_lo = std::min(c_lo, c), c_hi = std::max(c_hi, c), r_lo = std::min(r_lo, r), r_hi = std::max(r_hi, r);
            }
          if (!photo_box(c_lo, c_hi, r_lo, r_hi)) continue;
          // The sub-cell's pixels and one beyond them on every side.
          const uint64_t px0 = j * step + (sj * step) / parts, px1 = j * step + ((sj + 1) * step) / parts;
          const uint64_t py0 = i * step + (si * step) / parts, py1 = i * step + ((si + 1) * step) / parts;
          // The pixel of padding stays within the window's columns [ox, ox + w - 1], and likewise
          // for rows below.
          const int64_t lx = std::max<int64_t>(ox + static_cast<int64_t>(px0) - 1, ox);
          const int64_t hx = std::min<int64_t>(ox + static_cast<int64_t>(px1) + 1, ox + static_cast<int64_t>(w) - 1);
          const int64_t ly = std::max<int64_t>(oy + static_cast<int64_t>(py0) - 1, oy);
          const int64_t hy = std::min<int64_t>(oy + static_cast<int64_t>(py1) + 1, oy + static_cast<int64_t>(h) - 1);
          // Skips sub-cells that lie wholly before or after the reach area.
          if (hx < 0 || hy < 0 || lx > hx || ly > hy || lx >= static_cast<int64_t>(reach.width) ||
              ly >= static_cast<int64_t>(reach.height))
            continue;
          const uint64_t tx0 = tile_of(lx, reach.width), tx1 = tile_of(hx, reach.width);
          const uint64_t ty0 = tile_of(ly, reach.height), ty1 = tile_of(hy, reach.height);
          for (uint64_t ty = ty0; ty <= ty1; ++ty)
            std::fill_n(reach.marked.begin() + static_cast<ptrdiff_t>(ty * reach.tiles_x + tx0), tx1 - tx0 + 1,
                        uint8_t{1});
        }
    }
  }
}

void mark_all(ClipReach& reach) { std::ranges::fill(reach.marked, uint8_t{1}); }

bool any_marked(const ClipReach& reach) { return std::ranges::find(reach.marked, uint8_t{1}) != reach.marked.end(); }

void marked_spans(const ClipReach& reach, uint64_t x_begin, uint64_t x_end, uint64_t y_begin, uint64_t y_end,
                  std::vector<std::pair<uint64_t, uint64_t>>& out) {
  out.clear();
  // Intersects the requested box with the reach area. An empty intersection leaves `out` empty.
  const uint64_t ax0 = std::max(x_begin, reach.x0), ax1 = std::min(x_end, reach.x0 + reach.width);
  const uint64_t ay0 = std::max(y_begin, reach.y0), ay1 = std::min(y_end, reach.y0 + reach.height);
  if (ax0 >= ax1 || ay0 >= ay1) return;
  // The last tile is found from ax1 - 1, so that an end on a tile boundary does not take the next
  // tile.
  const uint64_t ty0 = (ay0 - reach.y0) / CLIP_REACH_TILE, ty1 = (ay1 - 1 - reach.y0) / CLIP_REACH_TILE;
  const uint64_t tx0 = (ax0 - reach.x0) / CLIP_REACH_TILE, tx1 = (ax1 - 1 - reach.x0) / CLIP_REACH_TILE;
  for (uint64_t tx = tx0; tx <= tx1; ++tx) {
    bool on = false;
    // A tile column counts when any of its tiles in the row range is marked.
    for (uint64_t ty = ty0; ty <= ty1 && !on; ++ty) on = reach.marked[ty * reach.tiles_x + tx] != 0;
    if (!on) continue;
    const uint64_t b = std::max(ax0, reach.x0 + tx * CLIP_REACH_TILE);
    const uint64_t e = std::min(ax1, reach.x0 + (tx + 1) * CLIP_REACH_TILE);
    // Touching spans merge. For example, with x0 = 0 and tiles of 8, marked columns 2 and 3 give
    // [16, 24) and [24, 32), which join into [16, 32).
    if (!out.empty() && out.back().second == b) {
      out.back().second = e;
    } else {
      out.emplace_back(b, e);
    }
  }
}

}  // namespace tsl
