#include "render/multiband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

#include "grid/proj_grid.h"
#include "img/ops/filter.h"
#include "img/ops/sample.h"
#include "img/ops/resample.h"
#include "logx.h"
#include "render/render.h"
#include "seams/nadir.h"
#include "support/render_fixtures.h"
#include "util/count.h"
#include "util/text.h"

namespace tsl {
namespace {

TEST(MultibandPlan, SigmasApronAndSeamFeather) {
  struct Case {
    const char* name;
    uint64_t bands;
    double cell, gsd;
    std::vector<double> sigmas;
    uint64_t apron;
    double feather;
  };
  const Case cases[] = {
      // base 4 px: sigmas 4, 16, 64; apron ceil(160) + 2; seam feather 0.35 x 4.
      {"four bands", 4, 0.2, 0.05, {4, 16, 64}, 162, 1.4},
      // one or no band: two levels, one sigma
      {"one band", 1, 0.2, 0.05, {4}, 12, 1.4},
      {"no band", 0, 0.2, 0.05, {4}, 12, 1.4},
      // a cell equal to the gsd: base raised to 1.5 px, seam feather to 0.7 px
      {"cell = gsd", 3, 0.05, 0.05, {1.5, 6}, 17, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MultibandPlan p = multiband_plan(c.bands, c.cell, c.gsd);
    EXPECT_EQ(p.levels, c.sigmas.size() + 1);
    ASSERT_EQ(p.sigmas.size(), c.sigmas.size());
    for (size_t k = 0; k < c.sigmas.size(); ++k) EXPECT_NEAR(p.sigmas[k], c.sigmas[k], 1e-9);
    EXPECT_EQ(p.apron, c.apron);
    EXPECT_NEAR(p.seam_feather, c.feather, 1e-12);
  }
}

TEST(MultibandLevels, CappedAndLoweredToFitInMemory) {
  // cell 0.2 m, gsd 0.05 m, a 40000 x 30000 output in blocks of 1024 rows.
  const auto levels = [](uint64_t requested, uint64_t free) {
    return multiband_levels(requested, 0.2, 0.05, 40000, 30000, 1024, free);
  };
  EXPECT_EQ(levels(4, 0), 4u);                // free memory unknown: as asked
  EXPECT_EQ(levels(1, 0), 2u);                // at least two levels
  EXPECT_EQ(levels(50, 0), MAX_BLEND_BANDS);  // a request without bound is capped
  EXPECT_EQ(levels(4, 64ull << 30), 4u);      // plenty of memory
  // 4 levels: apron 162 px, a window of 4420 x 1348 px needs 4420 x 1348 x (79 + 160) bytes,
  // 1.42 GB, so 2 GB free (1 GB usable) lowers it; 3 levels (apron 42) fit.
  EXPECT_EQ(levels(4, 2ull << 30), 3u);
  EXPECT_EQ(levels(6, 1ull << 20), 2u);  // never below two
}

TEST(MultibandThreads, WithinHalfTheFreeMemory) {
  const uint64_t px = 1'000'000;  // 4 levels: sums 79 MB, 160 MB a photo
  EXPECT_EQ(multiband_threads(8, px, 4, 0), 8u);
  EXPECT_EQ(multiband_threads(8, px, 4, 100ull << 30), 8u);
  EXPECT_EQ(multiband_threads(8, px, 4, 2 * (79'000'000 + 3 * 160'000'000)), 3u);
  EXPECT_EQ(multiband_threads(8, px, 4, 1000), 1u);
  EXPECT_EQ(multiband_threads(0, px, 4, 0), 1u);
}

ImageF32 smooth_image(size_t w, size_t h, size_t channels) {
  ImageF32 img(w, h, channels);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (size_t c = 0; c < channels; ++c)
        img.data[(y * w + x) * channels + c] =
            static_cast<float>(std::sin(x / 9.0 + c) * std::cos(y / 13.0) + ((x / 40 + y / 40) % 2));
  return img;
}

TEST(GaussianBlurScaled, CopyDirectOrShrunkAndCloseToTheTrueBlur) {
  const ImageF32 small = smooth_image(300, 200, 4);
  EXPECT_EQ(gaussian_blur_scaled(small, 0.2).data, small.data);
  EXPECT_EQ(gaussian_blur_scaled(small, 4.0).data, gaussian_blur(small, 4.0).data);
  // sigma 64: shrunk by 25, blurred with 2.56, enlarged bilinearly; the direct blur (513
  // taps) is the oracle. Within two sigmas of the border the two clamp different samples
  // (an edge pixel against an edge block's mean), so only the inside is compared; there the
  // shrinking and enlarging cost about 1 % of the signal's range of 2.
  const ImageF32 img = smooth_image(700, 500, 4);
  const ImageF32 fast = gaussian_blur_scaled(img, 64.0);
  const ImageF32 exact = gaussian_blur(img, 64.0);
  ASSERT_EQ(fast.width, 700u);
  ASSERT_EQ(fast.height, 500u);
  double worst = 0;
  for (size_t y = 128; y < 372; ++y)
    for (size_t x = 128; x < 572; ++x)
      for (size_t c = 0; c < 4; ++c) {
        const size_t i = (y * 700 + x) * 4 + c;
        worst = std::max(worst, double(std::fabs(fast.data[i] - exact.data[i])));
      }
  EXPECT_LT(worst, 0.02);
}

// A multi-band render of a synthetic scene on a 1 m grid with a nadir seam map of 1 m cells.
struct MbRender {
  test::SyntheticScene scene;
  Surface plane = Surface::plane(0.0);
  OutputGrid grid;
  RenderOptions cfg;
  SeamMap map;
  std::vector<std::string> lines;
  std::vector<ImageF32> bands;
  std::vector<std::vector<uint8_t>> masks;

  MbRender() {
    cfg.workers = 4;
    cfg.block_rows = 512;
    cfg.blend = BlendMode::Multiband;
  }
  void add(double e0, double e1, double n0, double n1) {
    scene.add(e0, e1, n0, n1, static_cast<uint64_t>(std::lround(e1 - e0)) + 1,
              static_cast<uint64_t>(std::lround(n1 - n0)) + 1);
  }
  // Plans the grid and the nadir seams.
  void plan(double cell = 1.0) {
    grid = *plan_output_grid({scene.images, scene.rotations, scene.positions}, plane, 1.0, 2000, std::nullopt, false);
    const SeamGridSize size{cell, to_count(std::ceil(grid.width / cell)), to_count(std::ceil(grid.height / cell))};
    map.nx = size.nx, map.ny = size.ny, map.cell = cell, map.left_e = grid.left_e, map.top_n = grid.top_n;
    map.names.assign(scene.images.size(), "x");
    nadir_partition({{scene.images, scene.rotations, scene.positions}, &plane}, map, cell_windows(grid, size), 2);
  }
  std::expected<void, std::string> run(bool multiband = true) {
    ImageCache cache(1e9, scene.loader());
    cfg.blend = multiband ? BlendMode::Multiband : BlendMode::Feather;
    const RenderJob job =
        make_render_job({scene.images, scene.rotations, scene.positions}, plane, scene.gains, grid, cfg, cache, &map);
    auto capture = std::make_shared<CaptureList>();
    // Restored also when the render raises Cancelled: a capture left behind would swallow the
    // lines of every later test on this thread.
    struct Restore {
      LogContext before = log_context();
      ~Restore() { set_log_context(before); }
    } restore;
    set_log_capture(capture);
    bands.clear(), masks.clear();
    auto r = render_mosaic(job, [&](uint64_t, const ImageF32& b, std::span<const uint8_t> m) {
      bands.push_back(b);
      masks.emplace_back(m.begin(), m.end());
      return std::expected<void, std::string>{};
    });
    lines = capture->lines;
    return r;
  }
  // The multi-band render alone, returning its work; `note_everywhere` as render_multiband_work.
  std::expected<MultibandWork, std::string> run_work(bool note_everywhere) {
    ImageCache cache(1e9, scene.loader());
    cfg.blend = BlendMode::Multiband;
    cfg.quiet = true;
    const RenderJob job =
        make_render_job({scene.images, scene.rotations, scene.positions}, plane, scene.gains, grid, cfg, cache, &map);
    bands.clear(), masks.clear();
    return render_multiband_work(job, sink_into(), note_everywhere);
  }
  BandSink sink_into() {
    return [this](uint64_t, const ImageF32& b, std::span<const uint8_t> m) {
      bands.push_back(b);
      masks.emplace_back(m.begin(), m.end());
      return std::expected<void, std::string>{};
    };
  }
  const float* px(uint64_t x, uint64_t y) const {
    return bands[y / cfg.block_rows].data.data() + ((y % cfg.block_rows) * grid.width + x) * 3;
  }
};

// The kept-buffer overload against the definition written with the allocating operations:
// copy below 0.3, direct blur up to 4, otherwise shrink by floor(sigma / 2.5), blur and
// enlarge bilinearly (a factor of 1 included, where the shrunk image is the image itself).
// One output and scratch serve every call, across sizes and channel counts, pre-filled with
// NaN so that a value left over fails the comparison.
TEST(GaussianBlurScaled, IntoKeptImagesMatchesItsDefinition) {
  ImageF32 out(90, 90, 4);
  BlurScratch scratch;
  scratch.small = ImageF32(60, 60, 4);
  scratch.small_blurred = ImageF32(60, 60, 4);
  for (ImageF32* img : {&out, &scratch.small, &scratch.small_blurred})
    std::fill(img->data.begin(), img->data.end(), std::nanf(""));
  const std::tuple<size_t, size_t, size_t, double> calls[] = {
      {40, 30, 4, 0.2}, {40, 30, 1, 3.0}, {80, 61, 4, 4.5}, {80, 61, 1, 6.0}, {30, 70, 4, 24.0}, {17, 5, 1, 64.0}};
  for (auto [w, h, c, sigma] : calls) {
    SCOPED_TRACE(format("{}x{}x{} sigma {}", w, h, c, sigma));
    const ImageF32 img = smooth_image(w, h, c);
    ImageF32 expected;
    if (sigma < 0.3) {
      expected = img;
    } else if (sigma <= 4.0) {
      expected = gaussian_blur(img, sigma);
    } else {
      const double f = std::max(std::floor(sigma / 2.5), 1.0);
      const size_t sw = std::max<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(w) / f)), 1);
      const size_t sh = std::max<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(h) / f)), 1);
      expected = resize_bilinear(gaussian_blur(resize(img, sw, sh), sigma / f), w, h);
    }
    gaussian_blur_scaled(img, sigma, out, scratch);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.channels, c);
    EXPECT_EQ(out.data, expected.data);
    EXPECT_EQ(gaussian_blur_scaled(img, sigma).data, expected.data);
  }
}

// The multi-band render written out as its definition reads: per window, each photo's warp
// (filled beyond its frame too), alpha, soft seam mask and Gaussian stack made whole with
// gaussian_blur_scaled, each level weighted and summed from zero in photo order, the core
// pixels the sum over the levels of band sums over weight sums. The renderer's own road
// (strips, vector warp, sums started at the first photo) must give the same bits.
struct Reference {
  std::vector<ImageF32> bands;
  std::vector<std::vector<uint8_t>> masks;
};

Reference reference_multiband(const MbRender& r) {
  const OutputGrid& g = r.grid;
  const SeamMap& sm = r.map;
  const MultibandPlan plan = multiband_plan(std::max<uint64_t>(r.cfg.blend_bands, 2), sm.cell, g.gsd);
  const uint64_t L = plan.levels, A = plan.apron, W = g.width, H = g.height, B = r.cfg.block_rows;
  ImageCache cache(1e9, r.scene.loader());
  const RenderJob job = make_render_job({r.scene.images, r.scene.rotations, r.scene.positions}, r.plane, r.scene.gains,
                                        g, r.cfg, cache, &sm);
  const std::vector<double> scales = source_load_scales(job);
  const double ku = g.gsd / sm.cell, ou = (g.left_e - sm.left_e) / sm.cell + 0.5 * g.gsd / sm.cell - 0.5;
  const double ov = (sm.top_n - g.top_n) / sm.cell + 0.5 * g.gsd / sm.cell - 0.5;
  const auto label_at = [&](uint64_t x, uint64_t y) -> int32_t {
    const double row = std::floor(static_cast<double>(y) * ku + ov + 0.5);
    const double col = std::floor(static_cast<double>(x) * ku + ou + 0.5);
    if (!(row >= 0 && row < static_cast<double>(sm.ny) && col >= 0 && col < static_cast<double>(sm.nx))) return -1;
    return sm.labels[static_cast<size_t>(row) * sm.nx + static_cast<size_t>(col)];
  };
  Reference out;
  for (uint64_t y0 = 0; y0 < H; y0 += B) {
    const uint64_t rows = std::min(B, H - y0);
    const uint64_t ey0 = y0 > A ? y0 - A : 0, ey1 = std::min(y0 + rows + A, H);
    ImageF32 band(W, rows, 3);
    std::vector<uint8_t> mask(W * rows, 0);
    for (uint64_t wx0 = 0; wx0 < W; wx0 += MULTIBAND_WINDOW_COLS) {
      const uint64_t wx1 = std::min(wx0 + MULTIBAND_WINDOW_COLS, W);
      const uint64_t ex0 = wx0 > A ? wx0 - A : 0, ex1 = std::min(wx1 + A, W), ew = ex1 - ex0, eh = ey1 - ey0;
      std::vector<std::vector<float>> sum_rgb(L, std::vector<float>(ew * eh * 3, 0.0f)),
          sum_w(L, std::vector<float>(ew * eh, 0.0f));
      std::vector<uint8_t> covered(ew * eh, 0);
      for (size_t i = 0; i < r.scene.images.size(); ++i) {
        int64_t minx = INT64_MAX, maxx = -1, miny = INT64_MAX, maxy = -1;
        for (uint64_t y = ey0; y < ey1; ++y)
          for (uint64_t x = ex0; x < ex1; ++x)
            if (label_at(x, y) == static_cast<int32_t>(i)) {
              minx = std::min<int64_t>(minx, x - ex0), maxx = std::max<int64_t>(maxx, x - ex0);
              miny = std::min<int64_t>(miny, y - ey0), maxy = std::max<int64_t>(maxy, y - ey0);
            }
        if (maxx < 0) continue;
        const PixelWindow& win = g.windows[i];
        const int64_t a = static_cast<int64_t>(A);
        const int64_t x_lo = std::max<int64_t>({static_cast<int64_t>(win.x0), std::max<int64_t>(ex0 + minx - a, 0),
                                                static_cast<int64_t>(ex0)});
        const int64_t x_hi = std::min<int64_t>({static_cast<int64_t>(win.x1), static_cast<int64_t>(ex0) + maxx + 1 + a,
                                                static_cast<int64_t>(ex1)});
        const int64_t y_lo = std::max<int64_t>({static_cast<int64_t>(win.y0), std::max<int64_t>(ey0 + miny - a, 0),
                                                static_cast<int64_t>(ey0)});
        const int64_t y_hi = std::min<int64_t>({static_cast<int64_t>(win.y1), static_cast<int64_t>(ey0) + maxy + 1 + a,
                                                static_cast<int64_t>(ey1)});
        if (x_lo >= x_hi || y_lo >= y_hi) continue;
        const size_t rw = static_cast<size_t>(x_hi - x_lo), rh = static_cast<size_t>(y_hi - y_lo);
        const ImageMeta& meta = r.scene.images[i];
        const ProjGrid proj = build_proj_grid(meta, r.scene.rotations[i], r.scene.positions[i], r.plane, g,
                                              r.cfg.grid_step, x_lo, x_hi, y_lo, y_hi);
        auto img = fetch_source_image(job, i, scales[i]);
        EXPECT_TRUE(img.has_value());
        const DecodedImage& src = **img;
        ImageF32 warp(rw, rh, 3), P(rw, rh, 4), S(rw, rh, 1);
        std::vector<float> alpha(rw * rh), nx, ny;
        for (size_t y = 0; y < rh; ++y) {
          proj.row(y, nx, ny);
          for (size_t x = 0; x < rw; ++x) {
            const float col = interpolate_nodes(nx.data(), proj.cols, static_cast<float>(proj.step), x);
            const float row = interpolate_nodes(ny.data(), proj.cols, static_cast<float>(proj.step), x);
            const float fw = static_cast<float>(meta.width), fh = static_cast<float>(meta.height);
            const bool inside = std::fabs(2.0f * col / (fw - 1.0f) - 1.0f) <= 1.0f &&
                                std::fabs(2.0f * row / (fh - 1.0f) - 1.0f) <= 1.0f;
            const float sx = (col + 0.5f) * static_cast<float>(src.scale_x) - 0.5f;
            const float sy = (row + 0.5f) * static_cast<float>(src.scale_y) - 0.5f;
            const size_t p = y * rw + x;
            if (std::fabs(sx) < 1e6f && std::fabs(sy) < 1e6f) {
              std::array<float, 4> v{};
              sample_u16(src.image, sx, sy, r.cfg.interp_cubic, BorderMode::Clamp, v);
              for (int c = 0; c < 3; ++c) warp.data[3 * p + c] = v[c] * static_cast<float>(r.scene.gains[i][c]) / 65535.0f;
            }
            alpha[p] = inside ? 1.0f : 0.0f;
            for (int c = 0; c < 3; ++c) P.data[4 * p + c] = warp.data[3 * p + c] * alpha[p];
            P.data[4 * p + 3] = alpha[p];
            const double u = static_cast<double>(x_lo + static_cast<int64_t>(x)) * ku + ou;
            const double v = static_cast<double>(y_lo + static_cast<int64_t>(y)) * ku + ov;
            const double c0 = std::floor(u), r0 = std::floor(v);
            const float fc = static_cast<float>(u - c0), fr = static_cast<float>(v - r0);
            const auto is_me = [&](double rr, double cc) {
              const auto row_i = static_cast<size_t>(std::clamp<double>(rr, 0, static_cast<double>(sm.ny - 1)));
              const auto col_i = static_cast<size_t>(std::clamp<double>(cc, 0, static_cast<double>(sm.nx - 1)));
              return sm.labels[row_i * sm.nx + col_i] == static_cast<int32_t>(i) ? 1.0f : 0.0f;
            };
            S.data[p] = (1.0f - fr) * ((1.0f - fc) * is_me(r0, c0) + fc * is_me(r0, c0 + 1)) +
                        fr * ((1.0f - fc) * is_me(r0 + 1, c0) + fc * is_me(r0 + 1, c0 + 1));
          }
        }
        std::vector<ImageF32> G = {warp};
        for (uint64_t k = 0; k + 1 < L; ++k) {
          const ImageF32 Q = gaussian_blur_scaled(P, plan.sigmas[k]);
          ImageF32 next(rw, rh, 3);
          for (size_t p = 0; p < rw * rh; ++p)
            for (int c = 0; c < 3; ++c) next.data[3 * p + c] = Q.data[4 * p + c] / std::max(Q.data[4 * p + 3], 1e-4f);
          G.push_back(std::move(next));
        }
        for (uint64_t k = 0; k < L; ++k) {
          const ImageF32 M = gaussian_blur_scaled(S, k == 0 ? plan.seam_feather : plan.sigmas[k - 1]);
          for (size_t y = 0; y < rh; ++y)
            for (size_t x = 0; x < rw; ++x) {
              const size_t p = y * rw + x;
              const size_t e = (static_cast<size_t>(y_lo) + y - ey0) * ew + (static_cast<size_t>(x_lo) + x - ex0);
              const float wt = alpha[p] * 1e-7f + M.data[p] * alpha[p];
              sum_w[k][e] += wt;
              for (int c = 0; c < 3; ++c) {
                const float val = k + 1 < L ? G[k].data[3 * p + c] - G[k + 1].data[3 * p + c] : G[k].data[3 * p + c];
                sum_rgb[k][3 * e + c] += val * wt;
              }
              if (alpha[p] > 0.0f) covered[e] = 1;
            }
        }
      }
      for (uint64_t y = y0; y < y0 + rows; ++y)
        for (uint64_t x = wx0; x < wx1; ++x) {
          const size_t e = (y - ey0) * ew + (x - ex0), o = (y - y0) * W + x;
          if (!covered[e]) continue;
          mask[o] = 1;
          for (int c = 0; c < 3; ++c) {
            float v = 0.0f;
            for (uint64_t k = 0; k < L; ++k) v += sum_rgb[k][3 * e + c] / std::max(sum_w[k][e], 1e-12f);
            band.data[3 * o + c] = v > 0.0f ? v : 0.0f;
          }
        }
    }
    out.bands.push_back(std::move(band));
    out.masks.push_back(std::move(mask));
  }
  return out;
}

TEST(RenderMultiband, SameBitsAsTheDefinitionWrittenOut) {
  // Seam cells of 1.5, 2 and 4.5 output pixels: blurs made directly, and from a shrunk image
  // (4.5 gives a first sigma between 4 and 5, shrunk by a factor of 1); two to four levels;
  // photos of their own gains, one turned, over two blocks of rows.
  struct Case {
    double cell;
    uint64_t bands;
  };
  for (const Case c : {Case{1.5, 4}, Case{2.0, 3}, Case{4.5, 2}, Case{4.5, 4}}) {
    SCOPED_TRACE(format("cell {} px, {} bands", c.cell, c.bands));
    MbRender r;
    r.cfg.block_rows = 64;
    r.cfg.blend_bands = c.bands;
    r.add(0, 120, 0, 90);
    r.add(70, 190, 0, 90);
    r.add(30, 150, 60, 150);
    r.scene.add_turned(140, 110, 110, 80, 25.0, 111, 81);
    for (size_t k = 0; k < r.scene.gains.size(); ++k) r.scene.gains[k] = {1.0 + 0.07 * k, 0.95, 1.0 - 0.04 * k};
    r.plan(c.cell);
    ASSERT_TRUE(r.run().has_value());
    const Reference want = reference_multiband(r);
    ASSERT_EQ(r.bands.size(), want.bands.size());
    for (size_t b = 0; b < want.bands.size(); ++b) {
      ASSERT_EQ(r.masks[b], want.masks[b]) << "block " << b;
      for (size_t i = 0; i < want.bands[b].data.size(); ++i)
        ASSERT_EQ(0, std::memcmp(&r.bands[b].data[i], &want.bands[b].data[i], sizeof(float)))
            << "block " << b << " sample " << i << ": " << r.bands[b].data[i] << " vs " << want.bands[b].data[i];
    }
  }
}

TEST(RenderMultiband, LogLinesNameBandsSigmasGridAndThreads) {
  // gsd 0.05 m with a 0.2 m seam cell; 12 workers are held to 8 threads.
  MbRender r;
  r.cfg.workers = 12;
  r.add(0, 2, 0, 2);
  r.grid =
      *plan_output_grid({r.scene.images, r.scene.rotations, r.scene.positions}, r.plane, 0.05, 2000, std::nullopt, false);
  r.map.nx = r.map.ny = 10;
  r.map.cell = 0.2;
  r.map.left_e = r.grid.left_e, r.map.top_n = r.grid.top_n;
  r.map.labels.assign(100, 0);
  ASSERT_TRUE(r.run().has_value());
  ASSERT_GE(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], "render: CPU");
  EXPECT_EQ(r.lines[1], "  multi-band blend: 4 bands, sigmas 20, 80, 320 cm, seams from a 20.0 cm grid");
  EXPECT_EQ(r.lines[2], "  multi-band math on 8 CPU threads");
  EXPECT_EQ(r.lines[3].rfind("  block row 1/1  (1 image windows)  ", 0), 0u) << r.lines[3];
}

TEST(RenderMultiband, AreaSeenByOnePhotoIsThatPhotosGainedWarp) {
  // Photo 1 has its own ground and gains; where photo 0 does not reach, the blend must give
  // exactly photo 1's warp, which a feather render of photo 1 alone gives too.
  MbRender r;
  r.add(0, 120, 0, 90);
  r.add(70, 200, 0, 90);
  r.scene.textures["photo1.jpg"] = [](double e, double n) {
    return std::array<float, 3>{static_cast<float>(0.5 + 0.4 * std::sin(e / 2.0)), 0.3f,
                                static_cast<float>(0.5 + 0.4 * std::cos(n / 3.0))};
  };
  r.scene.gains[1] = {1.3, 0.8, 1.1};
  r.plan();
  ASSERT_TRUE(r.run().has_value());
  const std::vector<ImageF32> blended = r.bands;

  MbRender alone;
  alone.scene = r.scene;
  alone.scene.images.erase(alone.scene.images.begin());
  alone.scene.rotations.erase(alone.scene.rotations.begin());
  alone.scene.positions.erase(alone.scene.positions.begin());
  alone.scene.gains.erase(alone.scene.gains.begin());
  alone.grid = r.grid;
  alone.grid.windows.erase(alone.grid.windows.begin());
  ASSERT_TRUE(alone.run(false).has_value());
  const float* got = blended[0].data.data();
  const float* want = alone.bands[0].data.data();
  for (uint64_t y = 0; y < r.grid.height; ++y)
    for (uint64_t x = 125; x < r.grid.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (y * r.grid.width + x) * 3 + c;
        ASSERT_NEAR(got[i], want[i], 1e-5 + 1e-5 * want[i]) << x << "," << y << " channel " << c;
      }
}

// The steepest change of the blend's tone across the columns: the ratio mosaic / ground
// averaged over rows 10..80 and over 9 columns, so that texture detail (which multi-band
// blending switches sharply at the seam, as it should) does not count, only the exposure.
double tone_step(const MbRender& r) {
  std::vector<double> tone(r.grid.width, 0.0);
  for (uint64_t x = 0; x < r.grid.width; ++x)
    for (uint64_t y = 10; y < 80; ++y) {
      const double e = r.grid.left_e + x + 0.5, n = r.grid.top_n - y - 0.5;
      tone[x] += r.px(x, y)[1] / test::wavy_ground(e, n)[1] / 70.0;
    }
  double worst = 0, prev = 0;
  for (uint64_t x = 10; x + 10 < r.grid.width; ++x) {
    double t = 0;
    for (uint64_t k = x - 4; k <= x + 4; ++k) t += tone[k] / 9.0;
    if (x > 10) worst = std::max(worst, std::fabs(t - prev));
    prev = t;
  }
  return worst;
}

TEST(RenderMultiband, ExposureStepIsSmallerThanWithFeathering) {
  // The same ground, the second photo 30 % brighter: feathering switches tone where the
  // feather weights cross, the pyramid spreads it over its widest blur.
  MbRender r;
  r.add(0, 120, 0, 90);
  r.add(60, 180, 0, 90);
  r.scene.gains[1] = {1.3, 1.3, 1.3};
  r.plan();
  ASSERT_TRUE(r.run(false).has_value());
  const double feather = tone_step(r);
  ASSERT_TRUE(r.run(true).has_value());
  const double multiband = tone_step(r);
  EXPECT_LT(multiband, 0.5 * feather) << "feather " << feather << ", multi-band " << multiband;
}

TEST(RenderMultiband, BlockWithoutSeamLabelsIsSentEmpty) {
  MbRender r;
  r.add(0, 60, 0, 1100);
  r.plan();
  r.cfg.blend_bands = 2;  // an apron of 6 px: the middle block and its apron see no label
  for (uint64_t y = 500; y < 1040; ++y)
    for (uint64_t x = 0; x < r.map.nx; ++x) r.map.labels[y * r.map.nx + x] = -1;
  ASSERT_TRUE(r.run().has_value());
  ASSERT_EQ(r.bands.size(), 3u);
  for (uint8_t m : r.masks[1]) ASSERT_EQ(m, 0);
  for (float v : r.bands[1].data) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(r.lines[4].rfind("  block row 2/3  (0 image windows)", 0), 0u) << r.lines[4];
}

TEST(RenderMultiband, ColumnWindowsJoinSeamlessly) {
  // 5000 columns: windows 0..4095 and 4096..4999. A flat photo gives its colour everywhere.
  MbRender r;
  r.add(0, 5000, 0, 6);
  r.scene.flat["photo0.jpg"] = {0.25f, 0.5f, 0.75f};
  r.plan();
  ASSERT_TRUE(r.run().has_value());
  ASSERT_EQ(r.grid.width, 5000u);
  for (uint64_t y = 0; y < r.grid.height; ++y)
    for (uint64_t x = 0; x < r.grid.width; ++x) {
      ASSERT_EQ(r.masks[0][y * 5000 + x], r.map.labels[y * r.map.nx + x] >= 0 ? 1 : r.masks[0][y * 5000 + x]);
      if (!r.masks[0][y * 5000 + x]) continue;
      ASSERT_NEAR(r.px(x, y)[1], 0.5f, 1e-5) << x << "," << y;
    }
  EXPECT_EQ(r.masks[0][3 * 5000 + 4095], 1);
  EXPECT_EQ(r.masks[0][3 * 5000 + 4096], 1);
}

TEST(RenderMultiband, LoadingErrorInTheSecondWindowSendsNothing) {
  MbRender r;
  r.add(0, 4000, 0, 6);
  r.add(4200, 5000, 0, 6);
  r.scene.broken.insert("photo1.jpg");
  r.plan();
  auto res = r.run();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "cannot read photo1.jpg: No such file or directory");
  EXPECT_TRUE(r.bands.empty());
}

// A stop request on a cancellable build ends the render before its first band, on one
// thread or several; an uncancellable one renders on.
TEST(RenderMultiband, StopRequestEndsTheRenderWhenCancellable) {
  for (uint64_t workers : {1u, 4u}) {
    for (bool cancellable : {true, false}) {
      SCOPED_TRACE(format("{} workers, cancellable {}", workers, cancellable));
      MbRender r;
      r.cfg.workers = workers;
      r.add(0, 120, 0, 90);
      r.add(70, 190, 0, 90);
      r.plan();
      cancel_requested.store(true);
      set_log_cancellable(cancellable);
      bool cancelled = false;
      std::expected<void, std::string> res;
      try {
        res = r.run();
      } catch (const Cancelled&) {
        cancelled = true;
      }
      set_log_cancellable(false);
      cancel_requested.store(false);
      EXPECT_EQ(cancelled, cancellable);
      EXPECT_EQ(r.bands.empty(), cancellable);
      if (!cancellable) {
        EXPECT_TRUE(res.has_value());
      }
    }
  }
}

// Renders six overlapping photos with `workers` threads and expects the same bits as with one;
// `scene` sets the photos' gains and looks after the layout is placed.
void expect_same_bits_with_threads(uint64_t workers, const std::function<void(MbRender&)>& scene) {
  std::vector<std::vector<ImageF32>> runs;
  for (uint64_t w : {uint64_t{1}, workers}) {
    MbRender r;
    r.cfg.workers = w;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j) r.add(i * 70.0, i * 70.0 + 100, j * 60.0, j * 60.0 + 80);
    scene(r);
    r.plan();
    ASSERT_TRUE(r.run().has_value());
    runs.push_back(r.bands);
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (size_t b = 0; b < runs[0].size(); ++b)
    EXPECT_EQ(std::memcmp(runs[0][b].data.data(), runs[1][b].data.data(), runs[0][b].data.size() * 4), 0);
}

TEST(RenderMultiband, OutputDoesNotDependOnTheThreadCount) {
  expect_same_bits_with_threads(6, [](MbRender& r) {
    for (size_t k = 0; k < r.scene.gains.size(); ++k) r.scene.gains[k] = {1.0 + 0.05 * k, 1.0, 1.0 - 0.03 * k};
  });
}

TEST(RenderMultiband, ClippedSampleGivesWayOnlyToPhotosAsBright) {
  // Photo 1 (east 60..240) owns the probe (east 135..175) and is exposed 3x with gain 1/3:
  // bright ground (0.6, 0.5, 0.45) clips in every channel and its gain alone draws it as a flat
  // grey of 1/3. Photo 0 (east 0..200) sees the probe too; it owns the cells west of the nadir
  // seam at 125 and, in most cases, a strip at 185..190, so that it takes part in the blend
  // over the probe anyway. Two levels keep each photo's pixels its own beyond a few pixels from
  // a seam.
  const std::array<float, 3> ground{0.6f, 0.5f, 0.45f};
  const float grey = 1.0f / 3.0f;
  struct Case {
    std::string name;
    std::array<float, 3> photo0;  // what photo 0 records there
    double gain0;
    bool strip;  // photo 0 owns the strip east of the probe
    std::array<float, 3> want;
  };
  const Case cases[] = {
      // It measures the same ground unclipped: the blend takes it.
      {"same ground unclipped", ground, 1.0, true, ground},
      // Also where it owns no cells near the probe: the field seen clipped is wide.
      {"same ground, no cells near", ground, 1.0, false, ground},
      // It sees a darker wall (another view of a roof's edge): the clipped photo keeps the place.
      {"darker wall", {0.05f, 0.08f, 0.3f}, 1.0, true, {grey, grey, grey}},
      // Clipped too, exposed 2.5x with gain 0.4: both drawn at the brighter bound.
      {"clipped in both", {1.0f, 1.0f, 1.0f}, 0.4, true, {0.4f, 0.4f, 0.4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MbRender r;
    r.cfg.blend_bands = 2;
    r.add(0, 200, 0, 90);
    r.add(60, 240, 0, 90);
    r.scene.flat["photo0.jpg"] = c.photo0;
    r.scene.flat["photo1.jpg"] = {1.0f, 1.0f, 1.0f};  // 3 x ground, clipped
    r.scene.gains[0] = {c.gain0, c.gain0, c.gain0};
    r.scene.gains[1] = {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
    r.plan();
    for (uint64_t y = 0; y < r.map.ny && c.strip; ++y)
      for (uint64_t x = 185; x < 190; ++x) r.map.labels[y * r.map.nx + x] = 0;
    ASSERT_TRUE(r.run().has_value());
    for (uint64_t y = 10; y < 80; ++y)
      for (uint64_t x = 135; x < 175; ++x)
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(r.px(x, y)[k], c.want[k], 1e-3) << x << "," << y << " channel " << k;
  }
}

TEST(RenderMultiband, ClippedBlendDoesNotDependOnTheThreadCount) {
  // Every third photo exposed 3x with gain 1/3 (much of it clipped, some of it not): the notes
  // of the first pass, the weights given up and the lifts must not depend on the threads.
  expect_same_bits_with_threads(5, [](MbRender& r) {
    for (size_t k = 0; k < r.scene.gains.size(); k += 3) {
      r.scene.textures[format("photo{}.jpg", k)] = [](double e, double n) {
        std::array<float, 3> c = test::wavy_ground(e, n);
        for (float& v : c) v *= 3.0f;
        return c;
      };
      r.scene.gains[k] = {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
    }
  });
}

// A white disc of radius 1.5 m at (east, north) on the wavy ground (which stays below the knee).
test::GroundTexture white_disc(double east, double north) {
  return [east, north](double e, double n) {
    if (std::hypot(e - east, n - north) < 1.5) return std::array<float, 3>{1.0f, 1.0f, 1.0f};
    return test::wavy_ground(e, n);
  };
}

// The first pass (noting what every photo shows, which only the blend of a clipped sample
// asks) runs only in windows where a photo may give a clipped sample, and there only about
// such samples; the output is the same to the bit as with the pass over every pixel of every
// window. Two column windows (5000 columns) over two blocks of rows.
TEST(RenderMultiband, ClippedSamplesAreNotedOnlyWhereAPhotoMayGiveThem) {
  struct Case {
    std::string name;
    std::function<void(MbRender&)> scene;
    uint64_t clip_windows;    // of 4: two column windows in each of two blocks
    double most_noted_share;  // of the pixels noted over every window
  };
  const Case cases[] = {
      {"nothing clipped", [](MbRender&) {}, 0, 0.0},
      // one disc in the first window's first block (rows 8..12), seen by photo 0 alone
      {"a white disc", [](MbRender& r) { r.scene.texture = white_disc(1500, 50); }, 1, 0.02},
      // photo 1 exposed 3x with gain 1/3 over a bright field (all rows of the first window) that
      // it owns: photo 0, which owns no cells near it, joins the blend there (the second pass)
      {"a clipped field", [](MbRender& r) {
         r.scene.textures["photo1.jpg"] = [](double e, double n) {
           std::array<float, 3> c = test::wavy_ground(e, n);
           if (e > 2800 && e < 2900) c = {1.0f, 1.0f, 1.0f};
           return c;
         };
         r.scene.gains[1] = {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
         r.scene.texture = [](double e, double n) {
           std::array<float, 3> c = test::wavy_ground(e, n);
           if (e > 2800 && e < 2900) c = {0.6f, 0.5f, 0.45f};
           return c;
         };
       }, 2, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<ImageF32>> runs;
    std::vector<MultibandWork> work;
    for (bool everywhere : {true, false}) {
      MbRender r;
      r.cfg.block_rows = 40;
      r.cfg.blend_bands = 2;
      r.add(0, 3000, 0, 60);
      r.add(2000, 5000, 0, 60);
      c.scene(r);
      r.plan();
      auto w = r.run_work(everywhere);
      ASSERT_TRUE(w.has_value()) << w.error();
      work.push_back(*w);
      runs.push_back(r.bands);
    }
    EXPECT_EQ(work[0].windows, 4u);
    EXPECT_EQ(work[0].clip_windows, 4u);
    EXPECT_EQ(work[1].windows, 4u);
    EXPECT_EQ(work[1].clip_windows, c.clip_windows);
    EXPECT_LE(static_cast<double>(work[1].noted_pixels), c.most_noted_share * static_cast<double>(work[0].noted_pixels))
        << work[1].noted_pixels << " of " << work[0].noted_pixels;
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t b = 0; b < runs[0].size(); ++b)
      ASSERT_EQ(std::memcmp(runs[0][b].data.data(), runs[1][b].data.data(), runs[0][b].data.size() * 4), 0)
          << "block " << b;
  }
}

// A render holds a decoded photo only from the block whose seam labels first reach it to the
// last such block: four photos stacked from north to south over seven blocks of rows are
// decoded block by block, once each, and dropped as the blocks pass them, with the same bits
// on one thread or four.
// A cache that starts with every photo decoded (as the seam cut leaves it) is held to the same.
TEST(RenderMultiband, HoldsEachPhotoOnlyWhileItsBlocksRender) {
  std::vector<std::vector<ImageF32>> runs;
  for (const auto& [workers, prefilled] : {std::pair{uint64_t{1}, false}, {uint64_t{4}, false}, {uint64_t{4}, true}}) {
    SCOPED_TRACE(format("{} workers{}", workers, prefilled ? ", prefilled" : ""));
    MbRender r;
    r.cfg.workers = workers;
    r.cfg.block_rows = 64;
    r.cfg.blend_bands = 2;
    r.cfg.quiet = true;
    for (int i = 0; i < 4; ++i) r.add(0, 100, 300.0 - i * 100.0, 420.0 - i * 100.0);
    r.plan();
    ImageCache cache(1e9, r.scene.loader());
    const RenderJob job = make_render_job({r.scene.images, r.scene.rotations, r.scene.positions}, r.plane,
                                          r.scene.gains, r.grid, r.cfg, cache, &r.map);
    const std::vector<double> scales = source_load_scales(job);
    for (size_t i = 0; prefilled && i < 4; ++i) ASSERT_TRUE(fetch_source_image(job, i, scales[i]).has_value());
    // On this 1 m grid with 1 m seam cells, seam row y is output row y.
    ASSERT_EQ(r.map.ny, r.grid.height);
    std::vector<int64_t> first_row(4, INT64_MAX), last_row(4, -1);
    for (size_t c = 0; c < r.map.labels.size(); ++c)
      if (const int32_t l = r.map.labels[c]; l >= 0) {
        const auto y = static_cast<int64_t>(c / r.map.nx);
        first_row[l] = std::min(first_row[l], y), last_row[l] = std::max(last_row[l], y);
      }
    const int64_t apron = static_cast<int64_t>(multiband_plan(2, r.map.cell, r.grid.gsd).apron);
    const int64_t rows = static_cast<int64_t>(r.cfg.block_rows), height = static_cast<int64_t>(r.grid.height);
    std::vector<uint8_t> ever_held(4, 0);
    auto res = render_multiband(job, [&](uint64_t y0, const ImageF32& band, std::span<const uint8_t> mask) {
      r.bands.push_back(band);
      r.masks.emplace_back(mask.begin(), mask.end());
      const int64_t ey0 = std::max<int64_t>(static_cast<int64_t>(y0) - apron, 0);
      const int64_t ey1 = std::min<int64_t>(static_cast<int64_t>(y0) + rows + apron, height);
      std::lock_guard lock(cache.mutex);
      for (size_t i = 0; i < 4; ++i) {
        const bool held = cache.entries.contains(image_cache_key(r.scene.images[i], fetch_scale(scales[i])));
        ever_held[i] |= held ? 1 : 0;
        EXPECT_EQ(held, first_row[i] < ey1 && last_row[i] >= ey0) << "photo " << i << ", block at row " << y0;
      }
      return std::expected<void, std::string>{};
    });
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(r.bands.size(), 7u);
    EXPECT_EQ(ever_held, std::vector<uint8_t>(4, 1));
    // Prefilled: the photos the first block does not reach are decoded again when theirs comes.
    int first_block = 0;
    for (size_t i = 0; i < 4; ++i) first_block += first_row[i] < std::min(rows + apron, height) ? 1 : 0;
    EXPECT_EQ(r.scene.loads->load(), prefilled ? 8 - first_block : 4);
    runs.push_back(r.bands);
  }
  for (size_t k = 1; k < runs.size(); ++k)
    for (size_t b = 0; b < runs[0].size(); ++b)
      EXPECT_EQ(std::memcmp(runs[0][b].data.data(), runs[k][b].data.data(), runs[0][b].data.size() * 4), 0);
}

}  // namespace
}  // namespace tsl
