#include "render/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "logx.h"
#include "support/render_fixtures.h"

namespace tsl {
namespace {

// What a sink received: one entry per call.
struct Received {
  std::vector<uint64_t> y0;
  std::vector<ImageF32> bands;
  std::vector<std::vector<uint8_t>> masks;
  std::vector<size_t> cached;  // decoded photos in the cache when the sink was called
};

// A render of a synthetic scene on a 1 m grid over [0, width) x [0, height) (north edge at
// `height`), with log lines captured.
struct Render {
  test::SyntheticScene scene;
  OutputGrid grid;
  RenderOptions cfg;
  Surface plane = Surface::plane(0.0);
  Received got;
  std::vector<std::string> lines;
  std::optional<uint64_t> fail_sink_at;  // the sink fails on this call
  const SeamMap* seam_map = nullptr;     // with multi-band blending
  bool prefilled = false;                // the cache starts with every photo decoded, as the seam cut leaves it

  Render(uint64_t width, uint64_t height) {
    grid.width = width;
    grid.height = height;
    grid.gsd = 1.0;
    grid.top_n = static_cast<double>(height);
    cfg.workers = 4;
    cfg.block_rows = 512;
  }
  // A photo seeing [e0, e1] x [n0, n1] at 1 m per pixel, with its window over the grid.
  void add(double e0, double e1, double n0, double n1) {
    scene.add(e0, e1, n0, n1, static_cast<uint64_t>(std::lround(e1 - e0)) + 1,
              static_cast<uint64_t>(std::lround(n1 - n0)) + 1);
    const auto clampx = [&](double v) { return static_cast<uint64_t>(std::clamp(v, 0.0, double(grid.width))); };
    const auto clampy = [&](double v) { return static_cast<uint64_t>(std::clamp(v, 0.0, double(grid.height))); };
    grid.windows.push_back({clampx(std::floor(e0) - 2), clampx(std::ceil(e1) + 3),
                            clampy(std::floor(grid.top_n - n1) - 2), clampy(std::ceil(grid.top_n - n0) + 3)});
  }
  std::expected<void, std::string> run() {
    ImageCache cache(1e9, scene.loader());
    const RenderJob job = make_render_job({scene.images, scene.rotations, scene.positions}, plane, scene.gains, grid, cfg,
                                          cache, seam_map);
    if (prefilled) {
      const std::vector<double> scales = source_load_scales(job);
      for (size_t i = 0; i < scene.images.size(); ++i)
        if (!fetch_source_image(job, i, scales[i])) return std::unexpected(std::string("prefill"));
    }
    auto capture = std::make_shared<CaptureList>();
    const LogContext before = log_context();
    set_log_capture(capture);
    auto r = render_mosaic(
        job, [&](uint64_t y0, const ImageF32& band, std::span<const uint8_t> mask) -> std::expected<void, std::string> {
          if (fail_sink_at && got.y0.size() == *fail_sink_at) return std::unexpected(std::string("disk full"));
          got.y0.push_back(y0);
          got.bands.push_back(band);
          got.masks.emplace_back(mask.begin(), mask.end());
          std::lock_guard lock(cache.mutex);
          got.cached.push_back(cache.entries.size());
          return {};
        });
    set_log_context(before);
    lines = capture->lines;
    return r;
  }
};

TEST(RenderMosaic, BlocksOfBlockRowsInOrderWithProgressLines) {
  // 2500 rows in blocks of 1024: 1024, 1024 and 452 rows.
  Render r(8, 2500);
  r.cfg.block_rows = 1024;
  r.add(0, 8, 0, 2500);
  ASSERT_TRUE(r.run().has_value());
  EXPECT_EQ(r.got.y0, (std::vector<uint64_t>{0, 1024, 2048}));
  EXPECT_EQ(r.got.bands[2].height, 452u);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], "render: CPU");
  EXPECT_EQ(r.lines[1].rfind("  block row 1/3  (1 images)  ", 0), 0u) << r.lines[1];
  EXPECT_EQ(r.lines[3].rfind("  block row 3/3  (1 images)  ", 0), 0u) << r.lines[3];
  EXPECT_NE(r.lines[3].find("s elapsed, ~0s left"), std::string::npos) << r.lines[3];
}

TEST(RenderMosaic, BlockNoPhotoReachesIsSentEmpty) {
  Render r(40, 1536);
  r.add(0, 40, 1136, 1536);  // rows 0..400
  r.add(0, 40, 0, 400);      // rows 1136..1536
  ASSERT_TRUE(r.run().has_value());
  ASSERT_EQ(r.got.y0.size(), 3u);
  for (uint8_t m : r.got.masks[1]) ASSERT_EQ(m, 0);
  for (float v : r.got.bands[1].data) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(r.lines[2].rfind("  block row 2/3  (0 images)", 0), 0u) << r.lines[2];
}

TEST(RenderMosaic, PhotosAboveTheNextBlockLeaveTheCache) {
  // The north photo is done with after the first block, the south one is needed from the
  // third: the second block holds no decoded photo.
  Render r(40, 1536);
  r.add(0, 40, 1136, 1536);  // rows 0..400
  r.add(0, 40, 0, 400);      // rows 1136..1536
  ASSERT_TRUE(r.run().has_value());
  EXPECT_EQ(r.got.cached, (std::vector<size_t>{1, 0, 1}));
}

TEST(RenderMosaic, DecodesLeftByAnEarlierPassWaitForTheirOwnBlock) {
  // The cache starts with both photos decoded: the south one leaves it before the first block
  // and comes back for the third, rather than being held through the first two.
  Render r(40, 1536);
  r.prefilled = true;
  r.add(0, 40, 1136, 1536);  // rows 0..400
  r.add(0, 40, 0, 400);      // rows 1136..1536
  ASSERT_TRUE(r.run().has_value());
  EXPECT_EQ(r.got.cached, (std::vector<size_t>{1, 0, 1}));
  EXPECT_EQ(r.scene.loads->load(), 3);
}

TEST(FirstBlockPhotos, PhotosWhoseWindowsMeetTheFirstBlock) {
  Render r(40, 1536);
  r.add(0, 40, 1136, 1536);  // rows 0..403
  r.add(0, 40, 600, 1100);   // rows 434..939
  r.add(0, 40, 0, 400);      // rows 1134..1539
  ImageCache cache(0.0);
  RenderJob job = make_render_job({r.scene.images, r.scene.rotations, r.scene.positions}, r.plane, r.scene.gains,
                                  r.grid, r.cfg, cache, nullptr);
  struct Case {
    uint64_t block_rows;
    std::vector<size_t> photos;
  };
  for (const Case& c : {Case{512, {0, 1}}, Case{434, {0}}, Case{435, {0, 1}}, Case{4096, {0, 1, 2}}}) {
    job.options.block_rows = c.block_rows;
    EXPECT_EQ(first_block_photos(job), c.photos) << c.block_rows;
  }
}

TEST(RenderMosaic, PixelSeenByOnePhotoShowsItsGainedColourExactly) {
  // Two flat photos side by side overlapping in the middle; the gain scales each channel.
  for (bool cubic : {true, false}) {
    SCOPED_TRACE(cubic);
    Render r(120, 40);
    r.cfg.interp_cubic = cubic;
    r.add(0, 70, 0, 40);
    r.add(50, 120, 0, 40);
    r.scene.flat["photo0.jpg"] = {0.2f, 0.4f, 0.6f};
    r.scene.flat["photo1.jpg"] = {0.6f, 0.6f, 0.6f};
    r.scene.gains[0] = {1.5, 1.0, 0.5};
    ASSERT_TRUE(r.run().has_value());
    const ImageF32& b = r.got.bands[0];
    const std::vector<uint8_t>& m = r.got.masks[0];
    const std::array<float, 3> want0 = {0.3f, 0.4f, 0.3f}, want1 = {0.6f, 0.6f, 0.6f};
    for (uint64_t y = 0; y < 40; ++y) {
      // Column 0 lies on photo 0's frame border (weight 1e-20), 119 on photo 1's.
      for (uint64_t x : {0u, 10u, 49u}) {
        ASSERT_EQ(m[y * 120 + x], 1);
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(b.data[(y * 120 + x) * 3 + c], want0[c], 2e-5) << x << "," << y;
      }
      for (uint64_t x : {71u, 119u}) {
        ASSERT_EQ(m[y * 120 + x], 1);
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(b.data[(y * 120 + x) * 3 + c], want1[c], 2e-5) << x << "," << y;
      }
      // In the overlap the result lies between the two.
      const float mid = b.data[(y * 120 + 60) * 3 + 1];
      EXPECT_GT(mid, 0.4f);
      EXPECT_LT(mid, 0.6f);
    }
  }
}

TEST(RenderMosaic, FeatherZeroIsThePlainMean) {
  Render r(120, 40);
  r.cfg.feather = 0.0;
  r.add(0, 70, 0, 40);
  r.add(50, 120, 0, 40);
  r.scene.flat["photo0.jpg"] = {0.2f, 0.2f, 0.2f};
  r.scene.flat["photo1.jpg"] = {0.6f, 0.6f, 0.6f};
  ASSERT_TRUE(r.run().has_value());
  for (uint64_t x = 52; x < 68; ++x) EXPECT_NEAR(r.got.bands[0].data[(20 * 120 + x) * 3], 0.4f, 1e-5) << x;
}

// On a coarse output, where a photo's window is a few pixels, the projection lattice keeps
// its nodes within the window's reach: 16 pixels of 1 m put the last node 11 m past a 6 m
// frame, beyond the reach of a lens that folds back at a normalised radius of 0.13, and every
// pixel interpolated towards that node was lost (most of the photo, both blends).
TEST(RenderMosaic, CoarseOutputKeepsTheWholeFrame) {
  for (const BlendMode blend : {BlendMode::Feather, BlendMode::Multiband}) {
    SCOPED_TRACE(blend == BlendMode::Feather ? "feather" : "multiband");
    Render r(20, 20);
    r.cfg.grid_step = 16;
    r.add(7, 13, 7, 13);
    CameraModel& lens = *r.scene.images[0].lens;
    lens.kind = LensKind::Brown;
    lens.coeffs = {-20.0, 0.0, 0.0, 0.0, 0.0};  // monotonic up to r = sqrt(1 / 60)
    SeamMap seams;
    if (blend == BlendMode::Multiband) {
      r.cfg.blend = blend;
      seams.nx = seams.ny = 20;
      seams.cell = 1.0;
      seams.top_n = 20.0;
      seams.labels.assign(400, 0);
      seams.names = {"photo0.jpg"};
      r.seam_map = &seams;
    }
    ASSERT_TRUE(r.run().has_value());
    ASSERT_EQ(r.got.masks.size(), 1u);
    // Pixel centres inside the frame, half a metre in from its edges.
    for (uint64_t y = 8; y < 12; ++y)
      for (uint64_t x = 8; x < 12; ++x) EXPECT_EQ(r.got.masks[0][y * 20 + x], 1) << x << "," << y;
  }
}

TEST(RenderMosaic, ProjectionStepFitsFourTimesInTheWindow) {
  struct Case {
    uint64_t grid_step;
    PixelWindow window;
    uint64_t want;
  };
  const Case cases[] = {
      {16, {0, 4000, 100, 2300}, 16},  // a photo at native resolution keeps the option's step
      {16, {10, 74, 0, 200}, 16}, {16, {10, 73, 0, 200}, 15}, {16, {0, 13, 5, 15}, 2},
      {16, {3, 6, 0, 2}, 1},      {16, {5, 5, 0, 0}, 1},      {4, {0, 1000, 0, 1000}, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(projection_step(c.grid_step, c.window), c.want)
        << c.window.x0 << ".." << c.window.x1 << " x " << c.window.y0 << ".." << c.window.y1;
}

TEST(RenderMosaic, OutputDoesNotDependOnTheThreadCount) {
  std::vector<Received> runs;
  for (uint64_t workers : {1u, 3u, 8u}) {
    Render r(300, 700);
    r.cfg.workers = workers;
    r.cfg.grid_step = 8;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) r.add(i * 90.0 - 20, i * 90.0 + 110, j * 170.0 - 30, j * 170.0 + 180);
    ASSERT_TRUE(r.run().has_value());
    runs.push_back(std::move(r.got));
  }
  for (size_t k = 1; k < runs.size(); ++k) {
    ASSERT_EQ(runs[k].bands.size(), runs[0].bands.size());
    for (size_t b = 0; b < runs[0].bands.size(); ++b) {
      const auto& d0 = runs[0].bands[b].data;
      const auto& dk = runs[k].bands[b].data;
      ASSERT_EQ(d0.size(), dk.size());
      EXPECT_EQ(std::memcmp(d0.data(), dk.data(), d0.size() * sizeof(float)), 0) << "band " << b;
      EXPECT_EQ(runs[0].masks[b], runs[k].masks[b]);
    }
  }
}

TEST(RenderMosaic, ContributionThresholdDropsNegligiblePhotos) {
  // Nine photos on a 3 x 3 raster with wide overlaps: near a photo's centre its neighbours'
  // feather weights fall far below 0.001 of it.
  struct Case {
    double thr;
    const char* count;
  };
  const Case cases[] = {{0.0, "(9 images)"}, {-1.0, "(9 images)"}, {0.001, "(9 images)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thr);
    Render r(300, 300);
    r.cfg.contrib_thr = c.thr;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r.add(i * 90.0 - 30, i * 90.0 + 150, j * 90.0 - 30, j * 90.0 + 150);
    ASSERT_TRUE(r.run().has_value());
    EXPECT_NE(r.lines[1].find(c.count), std::string::npos) << r.lines[1];
  }
  // With threshold 1 only photos that are best at some lattice node stay, and the mosaic
  // still covers everything. The small photo lies between the 32 px lattice's nodes; being
  // under four grid steps across, it is warped whole instead of dropped.
  Render r(300, 300);
  r.cfg.contrib_thr = 1.0;
  r.cfg.block_rows = 512;
  r.add(0, 300, 0, 300);      // sees everything, best nearly everywhere
  r.add(140, 160, 140, 160);  // small, weak everywhere... except at its own centre
  r.add(-400, 10, -400, 10);  // a corner that the big photo always outweighs
  ASSERT_TRUE(r.run().has_value());
  EXPECT_EQ(r.lines[1].rfind("  block row 1/1  (3 images)", 0), 0u) << r.lines[1];
  for (uint8_t m : r.got.masks[0]) ASSERT_EQ(m, 1);
}

TEST(RenderMosaic, CoverageIsExactlyTheUnionOfTheFrames) {
  // Two 400 x 300 m photos as on neighbouring legs: the second one 160 m east, its frame
  // ending 8 m north of the first one's. Near the first photo's south-east corner the second
  // outweighs it at every lattice node, yet south of the second frame's edge only the first
  // one sees the ground: those pixels must not be left empty. Frame edges lie a quarter pixel
  // off the output's pixel centres.
  for (double thr : {0.001, 0.0}) {
    SCOPED_TRACE(thr);
    Render r(561, 309);
    r.cfg.contrib_thr = thr;
    r.cfg.block_rows = 1024;
    r.add(0.25, 400.25, 0.25, 300.25);
    r.add(160.25, 560.25, 8.25, 308.25);
    ASSERT_TRUE(r.run().has_value());
    size_t holes = 0, extra = 0;
    for (uint64_t y = 0; y < 309; ++y)
      for (uint64_t x = 0; x < 561; ++x) {
        const double e = x + 0.5, n = 309 - (y + 0.5);
        const bool seen =
            (e <= 400.25 && n >= 0.25 && n <= 300.25) || (e >= 160.25 && e <= 560.25 && n >= 8.25 && n <= 308.25);
        const bool covered = r.got.masks[0][y * 561 + x] != 0;
        holes += seen && !covered;
        extra += covered && !seen;
      }
    EXPECT_EQ(holes, 0u);
    EXPECT_EQ(extra, 0u);
  }
}

TEST(RenderMosaic, LoadingErrorEndsTheRenderAfterTheBlocksAlreadySent) {
  Render r(40, 1024);
  r.add(0, 40, 524, 1024);  // rows 0..500: block 1
  r.add(0, 40, 0, 500);     // rows 524..1024: block 2
  r.scene.broken.insert("photo1.jpg");
  auto res = r.run();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "cannot read photo1.jpg: No such file or directory");
  EXPECT_EQ(r.got.y0, (std::vector<uint64_t>{0}));
}

TEST(RenderMosaic, SinkErrorEndsTheRenderAfterItsProgressLine) {
  Render r(40, 1024);
  r.add(0, 40, 0, 1024);
  r.fail_sink_at = 1;
  auto res = r.run();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "disk full");
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[2].rfind("  block row 2/2", 0), 0u);
}

TEST(RenderMosaic, QuietRenderLogsNothing) {
  Render r(40, 40);
  r.add(0, 40, 0, 40);
  ImageCache cache(1e9, r.scene.loader());
  r.cfg.quiet = true;
  const RenderJob job = make_render_job({r.scene.images, r.scene.rotations, r.scene.positions}, r.plane, r.scene.gains,
                                        r.grid, r.cfg, cache, nullptr);
  auto capture = std::make_shared<CaptureList>();
  const LogContext before = log_context();
  set_log_capture(capture);
  std::optional<PreviewBand> slot;
  PreviewContext pc{ToneSettings{}, &slot};
  auto res = render_mosaic(
      job, [&](uint64_t y0, const ImageF32& b, std::span<const uint8_t> m) { return preview_band_sink(pc, y0, b, m); });
  set_log_context(before);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(capture->lines.empty());
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->alpha.size(), 1600u);
}

// Feather weights fall steeply from a frame's centre, so over a bright field the photo whose
// centre is nearest outweighs the others by orders of magnitude. Photo 1 (east 60..300, north
// -20..110, its centre near the probe at east 155..175, rows 30..60) is exposed 3x with gain
// 1/3: bright ground (0.6, 0.5, 0.45) clips in every channel and its gain alone draws it as a
// flat grey of 1/3. Photo 0 (east 0..200, north 0..90) sees the probe far from its centre (below
// 1e-3 of photo 1's weight). Without culling it is a kept photo over the probe; culled at 0.1
// its kept window ends west of the probe, and it joins the blend there only where a kept
// photo's sample is clipped.
TEST(RenderMosaic, ClippedSampleGivesWayOnlyToPhotosAsBright) {
  const std::array<float, 3> ground{0.6f, 0.5f, 0.45f};
  const float grey = 1.0f / 3.0f;
  struct Case {
    std::string name;
    std::array<float, 3> photo0;  // what photo 0 records there
    double gain0;
    double contrib_thr;
    std::array<float, 3> want;
  };
  const Case cases[] = {
      // It measures the same ground unclipped: the blend takes it.
      {"same ground unclipped", ground, 1.0, 0.0, ground},
      {"same ground unclipped, culled there", ground, 1.0, 0.1, ground},
      // It sees a darker wall (another view of a roof's edge): the clipped photo keeps the place.
      {"darker wall", {0.05f, 0.08f, 0.3f}, 1.0, 0.0, {grey, grey, grey}},
      {"darker wall, culled there", {0.05f, 0.08f, 0.3f}, 1.0, 0.1, {grey, grey, grey}},
      // Clipped too, exposed 2.5x with gain 0.4: both drawn at the brighter bound.
      {"clipped in both", {1.0f, 1.0f, 1.0f}, 0.4, 0.0, {0.4f, 0.4f, 0.4f}},
      {"clipped in both, culled there", {1.0f, 1.0f, 1.0f}, 0.4, 0.1, {0.4f, 0.4f, 0.4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Render r(260, 90);
    r.cfg.grid_step = 4;  // kept windows reach 16 px beyond the last kept lattice node
    r.cfg.contrib_thr = c.contrib_thr;
    r.add(0, 200, 0, 90);
    r.add(60, 300, -20, 110);
    r.scene.flat["photo0.jpg"] = c.photo0;
    r.scene.flat["photo1.jpg"] = {1.0f, 1.0f, 1.0f};  // 3 x ground, clipped
    r.scene.gains[0] = {c.gain0, c.gain0, c.gain0};
    r.scene.gains[1] = {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
    ASSERT_TRUE(r.run().has_value());
    for (uint64_t y = 30; y < 60; ++y)
      for (uint64_t x = 155; x < 175; ++x)
        for (int k = 0; k < 3; ++k) {
          const float got = r.got.bands[0].data[(y * 260 + x) * 3 + k];
          ASSERT_NEAR(got, c.want[k], 1e-3) << x << "," << y << " channel " << k;
        }
  }
}

// Where no photo's sample is clipped, the feather blend is what it was without any clipped
// sample anywhere, to the bit: a white disc seen by three overlapping photos (exposed alike)
// changes nothing beyond its rim.
TEST(RenderMosaic, ClippedSamplesChangeNothingBeyondThemselves) {
  std::vector<Received> runs;
  for (bool disc : {false, true}) {
    Render r(200, 150);
    r.cfg.block_rows = 512;
    r.add(0, 120, 0, 100);
    r.add(70, 200, 0, 100);
    r.add(30, 160, 50, 150);
    for (size_t k = 0; k < r.scene.gains.size(); ++k) r.scene.gains[k] = {1.0 - 0.1 * k, 0.9, 1.0 - 0.05 * k};
    if (disc)
      r.scene.texture = [](double e, double n) {
        if (std::hypot(e - 95.0, n - 75.0) < 6.0) return std::array<float, 3>{1.0f, 1.0f, 1.0f};
        return test::wavy_ground(e, n);
      };
    ASSERT_TRUE(r.run().has_value());
    runs.push_back(r.got);
  }
  size_t compared = 0;
  for (uint64_t y = 0; y < 150; ++y)
    for (uint64_t x = 0; x < 200; ++x) {
      // Pixel centres at (x + 0.5, 149.5 - y); a sample reaches 2 photo pixels (1 m each).
      if (std::hypot(x + 0.5 - 95.0, 149.5 - y - 75.0) < 6.0 + 3.0) continue;
      ASSERT_EQ(runs[0].masks[0][y * 200 + x], runs[1].masks[0][y * 200 + x]);
      ASSERT_EQ(std::memcmp(&runs[0].bands[0].data[(y * 200 + x) * 3], &runs[1].bands[0].data[(y * 200 + x) * 3], 12), 0)
          << x << "," << y;
      ++compared;
    }
  EXPECT_GT(compared, 29000u);
}

}  // namespace
}  // namespace tsl
