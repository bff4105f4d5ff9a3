#include "seams/cut_seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "logx.h"
#include "seams/compute_seams.h"
#include "support/render_fixtures.h"
#include "util/error.h"

namespace tsl {
namespace {

TEST(SeamBandCells, FractionOfTheShorterSideInCells) {
  // A 100 m shorter side (4000 px at 2.5 cm), cell 0.094 m, seam_band 0.12: round(127.66).
  const ImageMeta photo = test::sized_photo(6000, 4000);
  const ImageMeta photos[] = {photo, photo, photo};
  const double natives[] = {0.025, 0.025, 0.025};
  EXPECT_EQ(seam_band_cells(photos, natives, 0.094, 0.12), 128u);
  // A tiny footprint still gets 3 cells.
  const double tiny[] = {1e-5, 1e-5, 1e-5};
  EXPECT_EQ(seam_band_cells(photos, tiny, 0.094, 0.12), 3u);
}

TEST(SeamBoundaries, CountsSharedEdgesLargestFirst) {
  SeamMap m;
  m.nx = 4;
  m.ny = 3;
  m.labels = {0,  0, 1, 1,  //
              0,  2, 2, 1,  //
              -1, 2, 2, 1};
  // Edges (first cell): (0, 1) at (1, 0); (0, 2) at (1, 0) and (0, 1); (1, 2) at (2, 0),
  // (2, 1) and (2, 2). The -1 cell borders nothing.
  const std::vector<SeamBoundary> b = seam_boundaries(m);
  ASSERT_EQ(b.size(), 3u);
  const auto is = [](const SeamBoundary& x, int32_t a, int32_t bb, uint64_t count, uint64_t x0, uint64_t x1,
                     uint64_t y0, uint64_t y1) {
    return x.a == a && x.b == bb && x.count == count && x.min_x == x0 && x.max_x == x1 && x.min_y == y0 &&
           x.max_y == y1;
  };
  EXPECT_TRUE(is(b[0], 1, 2, 3, 2, 2, 0, 2));
  EXPECT_TRUE(is(b[1], 0, 2, 2, 0, 1, 0, 1));
  EXPECT_TRUE(is(b[2], 0, 1, 1, 1, 1, 0, 0));

  // Equal counts keep (a, b) order.
  SeamMap tie;
  tie.nx = 3;
  tie.ny = 1;
  tie.labels = {2, 0, 1};
  const std::vector<SeamBoundary> t = seam_boundaries(tie);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(is(t[0], 0, 1, 1, 1, 1, 0, 0));
  EXPECT_TRUE(is(t[1], 0, 2, 1, 0, 0, 0, 0));

  // Rows gathered in bands on several threads give the same list: a boundary running across
  // the bands' edges, one only inside a band, and labels outside the map (-1).
  SeamMap big;
  big.nx = 37;
  big.ny = 29;
  for (uint64_t y = 0; y < big.ny; ++y)
    for (uint64_t x = 0; x < big.nx; ++x)
      big.labels.push_back(x < 3 ? -1 : static_cast<int32_t>((x * 7 + y * 3) / 40 + (y > 20 && x > 30 ? 5 : 0)));
  const std::vector<SeamBoundary> one = seam_boundaries(big, 1);
  ASSERT_GE(one.size(), 4u);
  for (uint64_t workers : {2u, 3u, 8u, 64u}) {
    const std::vector<SeamBoundary> many = seam_boundaries(big, workers);
    ASSERT_EQ(many.size(), one.size()) << workers;
    for (size_t k = 0; k < one.size(); ++k)
      EXPECT_TRUE(is(many[k], one[k].a, one[k].b, one[k].count, one[k].min_x, one[k].max_x, one[k].min_y,
                     one[k].max_y))
          << workers << " workers, boundary " << k;
  }
}

TEST(CutAfter, BoundariesWaitForTheEarlierOnesWhoseWindowsMeetTheirs) {
  SeamMap map;
  map.nx = 200;
  map.ny = 100;
  // Band 2: a window reaches 5 cells before its shared edges and 7 after (exclusive end).
  const uint64_t band = 2;
  const auto at = [](uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1, uint64_t count = 10) {
    return SeamBoundary{0, 1, x0, x1, y0, y1, count};
  };
  struct Case {
    const char* what;
    std::vector<SeamBoundary> list;
    std::vector<std::vector<size_t>> after;
  };
  const Case cases[] = {
      {"apart", {at(10, 20, 10, 20), at(40, 50, 10, 20)}, {{}, {}}},
      // Windows [5, 27) and [27, 47) in x just miss; one column closer they meet.
      {"touching", {at(10, 20, 10, 20), at(32, 40, 10, 20)}, {{}, {}}},
      {"meeting", {at(10, 20, 10, 20), at(31, 40, 10, 20)}, {{}, {0}}},
      // The third meets both earlier ones, the fourth only the first: a chain and a branch.
      {"chain",
       {at(10, 20, 10, 20), at(60, 70, 10, 20), at(20, 60, 15, 16), at(0, 5, 0, 5)},
       {{}, {}, {0, 1}, {0}}},
      // A boundary never cut waits for nothing and holds nothing back.
      {"skipped", {at(10, 20, 10, 20), at(15, 25, 10, 20, 3), at(18, 30, 10, 20)}, {{}, {}, {0}}},
      // Clipped at the grid's edges.
      {"edges", {at(0, 2, 0, 2), at(195, 199, 95, 99)}, {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_after(c.list, band, map), c.after);
  }
  const CutWindow w = cut_window(at(1, 198, 3, 98), band, map);
  EXPECT_EQ(w.x0, 0u);
  EXPECT_EQ(w.x1, 200u);
  EXPECT_EQ(w.y0, 0u);
  EXPECT_EQ(w.y1, 100u);
}

// The sweep runs down the taller map by the middle of the shared edges; what a boundary early
// in the sweep waits for, through any chain, comes with it. By the sweep alone the boundary
// that gated the front came last, and the front's chain ran one boundary at a time.
TEST(CutPriority, WhatTheSweepsFrontWaitsForComesFirst) {
  SeamMap map;
  map.nx = 10;
  map.ny = 100;
  const auto rows = [](uint64_t y0, uint64_t y1) { return SeamBoundary{0, 1, 0, 5, y0, y1, 10}; };
  struct Case {
    const char* what;
    std::vector<SeamBoundary> list;
    std::vector<std::vector<size_t>> after;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {"sweep", {rows(90, 98), rows(0, 4), rows(40, 60)}, {{}, {}, {}}, {1, 2, 0}},
      // 2 (middle) waits for 0 (bottom), and 3 (top) for 2: 0 and 2 take 3's place.
      {"chain", {rows(90, 98), rows(10, 20), rows(40, 60), rows(0, 4)}, {{}, {}, {0}, {2}}, {0, 2, 3, 1}},
      // The front (2) waits for 0 and 1; 0 has the longer chain behind it (3, then 4), so it
      // goes before 1, which is earlier in the sweep.
      {"longest chain first",
       {rows(70, 80), rows(60, 70), rows(0, 4), rows(90, 94), rows(95, 99)},
       {{}, {}, {0, 1}, {0}, {3}},
       {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_priority(c.list, c.after, map), c.order);
  }
}

// Six photos in two rows of three, each overlapping its neighbours: seven boundaries, some far
// enough apart to run side by side. Three photos each caught a red car across one of their
// boundaries (nadir boundaries at east 85 and 155, north 70), so those cuts move.
test::SyntheticScene six_photos() {
  test::SyntheticScene scene;
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 3; ++col)
      scene.add(col * 70.0, col * 70.0 + 100, row * 60.0, row * 60.0 + 80, 101, 81);
  const auto with_car = [](double e0, double n0) -> test::GroundTexture {
    return [e0, n0](double e, double n) {
      if (e >= e0 && e < e0 + 10 && n >= n0 && n < n0 + 7) return std::array<float, 3>{0.95f, 0.1f, 0.1f};
      return test::wavy_ground(e, n);
    };
  };
  scene.textures["photo0.jpg"] = with_car(80, 20);
  scene.textures["photo4.jpg"] = with_car(150, 110);
  scene.textures["photo2.jpg"] = with_car(185, 66);
  return scene;
}

TEST(CutSeams, LabelsDoNotDependOnTheThreadCount) {
  const test::SyntheticScene scene = six_photos();
  const Surface plane = Surface::plane(0.0);
  const OutputGrid grid = *plan_output_grid({scene.images, scene.rotations, scene.positions}, plane, 0.5, 2000,
                                            std::nullopt, false);
  // The summary line and labels of a run, or its error.
  const auto cut = [&](uint64_t workers, std::set<std::string> broken)
      -> std::expected<std::pair<std::vector<int32_t>, std::string>, std::string> {
    test::SyntheticScene failing = scene;
    failing.broken = std::move(broken);
    SeamOptions options;
    options.workers = workers;
    options.cut = true;
    options.match_px = 100000;
    ImageCache cache(1e9, failing.loader());
    auto capture = std::make_shared<CaptureList>();
    const LogContext before = log_context();
    set_log_capture(capture);
    auto map = compute_seams({scene.images, scene.rotations, scene.positions}, plane, scene.gains, grid, options, cache);
    set_log_context(before);
    if (!map) return std::unexpected(map.error());
    if (capture->lines.empty()) return std::unexpected("no log line");
    return std::pair{map->labels, capture->lines.back()};
  };
  // 1 worker runs the list one by one; 2 and 4 workers hold scratch for only two boundaries at
  // a time and 8 for four, so ready ones wait; the patch rows and cell stages are shared.
  const std::vector<uint64_t> counts = {1, 2, 4, 8};
  std::vector<std::pair<std::vector<int32_t>, std::string>> runs;
  std::vector<std::string> errors;
  for (uint64_t workers : counts) {
    auto r = cut(workers, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    runs.push_back(*r);
    // Photos at opposite corners: boundaries far apart fail, and the first in list order
    // reports, however the workers met them.
    auto failed = cut(workers, {"photo0.jpg", "photo5.jpg"});
    ASSERT_FALSE(failed.has_value());
    errors.push_back(failed.error());
  }
  for (size_t k = 1; k < counts.size(); ++k) {
    SCOPED_TRACE(counts[k]);
    EXPECT_EQ(runs[0].first, runs[k].first);
    EXPECT_EQ(runs[0].second, runs[k].second);
    EXPECT_EQ(errors[0], errors[k]);
  }
  const std::string& line = runs[0].second;
  EXPECT_EQ(line.rfind("  seams: 7 cell boundaries", 0), 0u) << line;
  EXPECT_EQ(line.find(" 0 m2 reassigned"), std::string::npos) << line;
  // The windows run to a few hundred rows, so the cut's per-cell stages split them into several
  // bands of rows; the cuts must still be those of whole-window passes, which moved 250 m2 here.
  EXPECT_NE(line.find(", 250 m2 reassigned"), std::string::npos) << line;
}

// A fault in one task (not a loading error) must not leave the other workers waiting for it:
// the pass ends and the starting thread raises.
TEST(CutSeams, FaultInATaskEndsThePass) {
  const test::SyntheticScene scene = six_photos();
  const Surface plane = Surface::plane(0.0);
  const OutputGrid grid = *plan_output_grid({scene.images, scene.rotations, scene.positions}, plane, 0.5, 2000,
                                            std::nullopt, false);
  SeamOptions options;
  options.workers = 4;
  options.match_px = 100000;
  ImageCache cache(1e9, [inner = scene.loader()](const ImageMeta& photo, double scale) {
    if (photo.path == "photo3.jpg") internal_error("photo3 broke");
    return inner(photo, scale);
  });
  testing::internal::CaptureStderr();
  try {
    (void)compute_seams({scene.images, scene.rotations, scene.positions}, plane, scene.gains, grid, options, cache);
    ADD_FAILURE() << "no fault raised";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "a scoped thread panicked");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("photo3 broke"), std::string::npos) << err;
}

// A column of 20 photos, each overlapping the next by half: 19 boundaries from north to south.
// Before, the pass decoded every photo ahead on idle workers and held each decode to its end.
TEST(CutSeams, HoldsEachDecodeOnlyUntilItsLastBoundary) {
  test::SyntheticScene scene;
  constexpr size_t PHOTOS = 20;
  for (size_t i = 0; i < PHOTOS; ++i) scene.add(0, 100, i * 40.0, i * 40.0 + 80);
  const Surface plane = Surface::plane(0.0);
  const OutputGrid grid = *plan_output_grid({scene.images, scene.rotations, scene.positions}, plane, 1.0, 2000,
                                            std::nullopt, false);
  for (const uint64_t workers : {uint64_t{1}, uint64_t{4}}) {
    SCOPED_TRACE(format("{} workers", workers));
    ImageCache* seen = nullptr;
    size_t most = 0;  // decodes in the cache when a load starts, at most
    ImageCache cache(1e9, [&, inner = scene.loader()](const ImageMeta& photo, double scale) {
      {
        std::lock_guard lock(seen->mutex);
        most = std::max(most, seen->entries.size());
      }
      return inner(photo, scale);
    });
    seen = &cache;
    SeamOptions options;
    options.workers = workers;
    options.match_px = 100000;
    std::vector<uint8_t> keep(PHOTOS, 0);
    keep[3] = 1;  // as the render's first block's photos are kept for it
    testing::internal::CaptureStdout();
    auto map =
        compute_seams({scene.images, scene.rotations, scene.positions}, plane, scene.gains, grid, options, cache, keep);
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(map.has_value()) << map.error();
    std::lock_guard lock(cache.mutex);
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_TRUE(cache.entries.contains(image_cache_key(scene.images[3], 1.0)));
    // The photos of at most two boundaries in flight, their neighbours, up to `workers` decoded
    // ahead and the kept one: about half the column at most, however the threads ran.
    EXPECT_LE(most, PHOTOS / 2);
  }
}

TEST(RenderSeamWindow, SkippedCellsAreBlankAndTheOthersUnchanged) {
  // One photo of 101 x 81 px over east 0..100, north 0..80; the window of 1.5 m cells reaches
  // past its frame, so it holds valid and invalid cells.
  test::SyntheticScene scene;
  scene.add(0, 100, 0, 80);
  const Surface plane = Surface::plane(0.0);
  ImageCache cache(1e9, scene.loader());
  const double scales[] = {1.0}, natives[] = {1.0};
  const CutInputs in{{{scene.images, scene.rotations, scene.positions}, &plane}, scene.gains, 0.12, 1, &cache,
                     scales, natives, {}};
  SeamMap map;
  map.nx = 80;
  map.ny = 70;
  map.cell = 1.5;
  map.left_e = -10.0;
  map.top_n = 90.0;
  const uint64_t x0 = 3, x1 = 77, y0 = 2, y1 = 66;
  const size_t n = (x1 - x0) * (y1 - y0);
  const auto full = render_seam_window(in, map, 0, x0, x1, y0, y1);
  ASSERT_TRUE(full.has_value()) << full.error();
  const size_t n_valid = static_cast<size_t>(std::count(full->valid.begin(), full->valid.end(), 1));
  ASSERT_GT(n_valid, 0u);
  ASSERT_LT(n_valid, n);
  std::vector<uint8_t> needed(n);
  for (size_t i = 0; i < n; ++i) needed[i] = (i * 7) % 3 != 0;
  const auto part = render_seam_window(in, map, 0, x0, x1, y0, y1, needed);
  ASSERT_TRUE(part.has_value()) << part.error();
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    if (needed[i]) {
      ASSERT_EQ(std::memcmp(&part->rgb.data[3 * i], &full->rgb.data[3 * i], 3 * sizeof(float)), 0);
      ASSERT_EQ(part->valid[i], full->valid[i]);
    } else {
      ASSERT_EQ(part->valid[i], 0);
      ASSERT_EQ(part->rgb.data[3 * i] + part->rgb.data[3 * i + 1] + part->rgb.data[3 * i + 2], 0.0f);
    }
  }
  // Validity follows the interpolated projection cell by cell: the frame's edge crosses the
  // window between nodes, and the window's size is no multiple of the node step.
  const auto [px, py] = seam_proj_grid(in.scene, map.left_e, map.top_n, map.cell, SEAM_GRID_STEP, 0, x0, x1, y0, y1);
  const float fw = static_cast<float>(scene.images[0].width), fh = static_cast<float>(scene.images[0].height);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const bool inside = px[i] > 1.0f && py[i] > 1.0f && px[i] < fw - 2.0f && py[i] < fh - 2.0f;
    ASSERT_EQ(full->valid[i], inside ? 1 : 0);
  }
  // A mask that is not one byte per cell is a caller's bug.
  EXPECT_THROW((void)render_seam_window(in, map, 0, x0, x1, y0, y1, std::span(needed).first(n - 1)), InternalError);
}

}  // namespace
}  // namespace tsl
