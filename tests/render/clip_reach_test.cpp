#include "render/clip_reach.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>

#include "grid/output_grid.h"
#include "render/warp_row.h"
#include "render/warp_sample.h"
#include "support/cpu_paths.h"
#include "support/render_fixtures.h"
#include "util/text.h"

namespace tsl {
namespace {

TEST(ClipMap, AnswersBoxesAsCountingTheirTilesWould) {
  // 70 x 45 px (tiles cut short on the right and at the bottom), dark but for a few pixels
  // above the knee in one channel; at the knee itself a pixel does not count.
  ImageU16 img(70, 45, 3);
  std::ranges::fill(img.data, uint16_t{30000});
  const uint16_t knee = static_cast<uint16_t>(CLIP_KNEE);
  const std::pair<size_t, size_t> bright[] = {{3, 2}, {69, 44}, {40, 17}};
  for (auto [x, y] : bright) img.data[(y * 70 + x) * 3 + (x % 3)] = static_cast<uint16_t>(knee + 1);
  img.data[(30 * 70 + 10) * 3] = knee;
  DecodedImage d{img, 0.5, 0.5};
  const ClipMap map = clip_map(d);
  EXPECT_TRUE(map.any);
  EXPECT_EQ(map.scale_x, 0.5);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-10.0, 80.0);
  for (int k = 0; k < 2000; ++k) {
    double x0 = u(rng), x1 = u(rng), y0 = u(rng), y1 = u(rng);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // The tiles of the clamped box, each whole.
    const auto tile = [](double v, size_t n) {
      return static_cast<size_t>(std::clamp(v, 0.0, static_cast<double>(n - 1))) / CLIP_MAP_TILE;
    };
    bool want = false;
    for (auto [x, y] : bright)
      want = want || (x / CLIP_MAP_TILE >= tile(x0, 70) && x / CLIP_MAP_TILE <= tile(x1, 70) &&
                      y / CLIP_MAP_TILE >= tile(y0, 45) && y / CLIP_MAP_TILE <= tile(y1, 45));
    ASSERT_EQ(clip_map_holds(map, x0, x1, y0, y1), want) << x0 << ".." << x1 << " x " << y0 << ".." << y1;
  }
  std::ranges::fill(img.data, uint16_t{65535});
  DecodedImage grey{img, 1.0, 1.0};
  grey.image.channels = 1;
  grey.image.width = 210;  // one channel of the same samples: never bright
  EXPECT_FALSE(clip_map(grey).any);
}

TEST(ClipMap, CountedInRangesOfTileRowsInAnyOrderIsTheWholeMap) {
  // 70 x 61 px: 8 tile rows, the last cut short; bright pixels scattered over every row.
  ImageU16 img(70, 61, 3);
  std::mt19937 rng(3);
  for (auto& v : img.data) v = static_cast<uint16_t>(rng() % 65536 < 3000 ? 65535 : rng() % 40000);
  const DecodedImage d{img, 1.0, 1.0};
  const ClipMap whole = clip_map(d);
  ASSERT_TRUE(whole.any);
  ClipMap parts = clip_map_shape(d);
  for (const auto& [ty0, ty1] : {std::pair<uint64_t, uint64_t>{5, 8}, {0, 1}, {3, 5}, {1, 3}})
    clip_map_count(d, parts, ty0, ty1);
  clip_map_total(parts);
  EXPECT_EQ(parts.sums, whole.sums);
  EXPECT_EQ(parts.any, whole.any);
  EXPECT_EQ(std::tuple(parts.tiles_x, parts.tiles_y, parts.width, parts.height),
            std::tuple(whole.tiles_x, whole.tiles_y, whole.width, whole.height));
}

// Ground with small white discs (clipped in every photo) on a darker texture.
std::array<float, 3> spotted_ground(double e, double n) {
  const double spots[][2] = {{20, 15}, {61.5, 40.2}, {95, 70}, {3, 3}, {130, 88}};
  for (const auto& s : spots)
    if (std::hypot(e - s[0], n - s[1]) < 1.2) return {1.0f, 1.0f, 1.0f};
  return test::wavy_ground(e, n);
}

// The warp's own clip levels are the oracle: every output pixel where a photo's sample is
// clipped must lie in a marked tile, on every path of the warp, for photos turned against the
// output, decoded at reduced size, with coarse and fine projection grids; and a few spots mark
// only a small share of the tiles.
TEST(ClipReach, MarksEveryPixelTheWarpClips) {
  struct Case {
    const char* name;
    double yaw_deg;
    double scale;  // decode scale
    uint64_t step;  // projection grid step
    bool cubic;
  };
  const Case cases[] = {
      {"nadir", 0.0, 1.0, 16, true},
      {"turned, half size", 25.0, 0.5, 16, true},
      {"turned steeply, fine grid, bilinear", 60.0, 1.0, 5, false},
      {"turned, step 1", 110.0, 0.8, 1, true},
      {"coarse grid", 15.0, 1.0, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SyntheticScene scene;
    scene.texture = spotted_ground;
    scene.add_turned(65, 45, 120, 80, c.yaw_deg, 241, 161);
    const Surface plane = Surface::plane(0.0);
    const PlacedPhotos photos{scene.images, scene.rotations, scene.positions};
    const OutputGrid grid = *plan_output_grid(photos, plane, 0.4, 2000, std::nullopt, false);
    const PixelWindow& win = grid.windows[0];
    const ProjGrid proj = build_proj_grid(scene.images[0], scene.rotations[0], scene.positions[0], plane, grid, c.step,
                                          win.x0, win.x1, win.y0, win.y1);
    const auto decoded = scene.loader()(scene.images[0], c.scale);
    ASSERT_TRUE(decoded.has_value());
    const ClipMap map = clip_map(*decoded);
    ClipReach reach = clip_reach(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0);
    mark_clip_reach(map, proj, win.x0, win.x1, win.y0, win.y1, reach);
    const size_t w = win.x1 - win.x0, h = win.y1 - win.y0;
    for (const test::CpuPath& path : test::cpu_paths()) {
      SCOPED_TRACE(path.name);
      test::ScopedCpuFeatures only(path.features);
      std::vector<float> warp(w * 3), alpha(w), premult(w * 4), clip(w * 3), nx, ny;
      size_t clipped = 0;
      for (size_t r = 0; r < h; ++r) {
        proj.row(r, nx, ny);
        const WarpRow in{&decoded->image, nx.data(), ny.data(), proj.cols, static_cast<float>(proj.step),
                         static_cast<float>(scene.images[0].width), static_cast<float>(scene.images[0].height),
                         static_cast<float>(decoded->scale_x), static_cast<float>(decoded->scale_y),
                         covered_photo_rows(*decoded), {1.0f, 1.0f, 1.0f}, c.cubic};
        warp_row(in, 0, w, warp.data(), alpha.data(), premult.data(), clip.data());
        for (size_t x = 0; x < w; ++x) {
          if (std::max({clip[3 * x], clip[3 * x + 1], clip[3 * x + 2]}) == 0.0f) continue;
          ++clipped;
          const size_t tile = (r / CLIP_REACH_TILE) * reach.tiles_x + x / CLIP_REACH_TILE;
          ASSERT_TRUE(reach.marked[tile]) << "pixel " << x << "," << r << " clipped, its tile unmarked";
        }
      }
      EXPECT_GT(clipped, 20u);  // the spots are seen
    }
    size_t marked = 0;
    for (uint8_t m : reach.marked) marked += m;
    EXPECT_LT(marked * 10, reach.marked.size()) << marked << " of " << reach.marked.size() << " tiles marked";
  }
}

TEST(ClipReach, MarkedSpansJoinNeighbouringTilesWithinTheAskedColumns) {
  // A 40 x 24 area at (100, 50): 5 x 3 tiles of 8; tiles 1, 2 and 4 of the middle row marked.
  ClipReach reach = clip_reach(100, 50, 40, 24);
  ASSERT_EQ(reach.tiles_x, 5u);
  reach.marked[5 + 1] = reach.marked[5 + 2] = reach.marked[5 + 4] = 1;
  struct Case {
    const char* name;
    uint64_t x0, x1, y0, y1;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  };
  const Case cases[] = {
      {"the middle row", 100, 140, 58, 66, {{108, 124}, {132, 140}}},
      {"rows meeting it", 90, 200, 40, 59, {{108, 124}, {132, 140}}},
      {"columns cut", 110, 134, 58, 66, {{110, 124}, {132, 134}}},
      {"rows above it", 100, 140, 50, 58, {}},
      {"outside the area", 0, 100, 58, 66, {}},
  };
  std::vector<std::pair<uint64_t, uint64_t>> spans{{1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marked_spans(reach, c.x0, c.x1, c.y0, c.y1, spans);
    EXPECT_EQ(spans, c.want);
  }
}

}  // namespace
}  // namespace tsl
