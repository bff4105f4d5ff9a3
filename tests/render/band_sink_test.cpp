#include "render/band_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "img/ops/resample.h"
#include "support/test_util.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {
namespace {

// A band over `width` columns whose pixel (x, y0 + r) holds the linear grey `value` and is
// covered where x < covered_cols.
struct Band {
  ImageF32 rgb;
  std::vector<uint8_t> mask;
};

Band grey_band(uint64_t width, uint64_t rows, float value, uint64_t covered_cols) {
  Band b{ImageF32(width, rows, 3), std::vector<uint8_t>(width * rows, 0)};
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) b.rgb.data[(r * width + x) * 3 + c] = value;
      b.mask[r * width + x] = x < covered_cols ? 1 : 0;
    }
  return b;
}

TEST(WriteOutputRow, CoveredPixelsAtFullScaleUncoveredAllZero) {
  struct Case {
    double scale;
    float value;
    std::array<uint16_t, 4> covered;
  };
  const Case cases[] = {{65535.0, 1.0f, {65535, 65535, 65535, 65535}},
                        {255.0, 1.0f, {255, 255, 255, 255}},
                        {255.0, 0.5f, {188, 188, 188, 255}},
                        {255.0, 7.0f, {255, 255, 255, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(format("{} {}", c.scale, c.value));
    const Band b = grey_band(3, 1, c.value, 2);
    std::vector<uint16_t> out(12, 77);
    write_output_row(b.rgb, b.mask, ToneSettings{}, c.scale, 0, out);
    EXPECT_EQ((std::array<uint16_t, 4>{out[0], out[1], out[2], out[3]}), c.covered);
    EXPECT_EQ((std::array<uint16_t, 4>{out[4], out[5], out[6], out[7]}), c.covered);
    EXPECT_EQ((std::array<uint16_t, 4>{out[8], out[9], out[10], out[11]}), (std::array<uint16_t, 4>{0, 0, 0, 0}));
  }
}

// An image 1300 wide and 1100 high in bands of 1024 and 76 rows: 2 x 3 tiles, the third
// column of tiles holding 276 real columns, the last band one tile row with 436 rows of
// padding. The second band is not covered at all and must still be written.
TEST(GeoTiffBandSink, TilesAndPreviewRowsReadBackInGdal) {
  TSL_REQUIRE_PYTHON("numpy osgeo.gdal");
  test::TempDir dir;
  const uint64_t width = 1300, height = 1100;
  for (unsigned bits : {8u, 16u}) {
    SCOPED_TRACE(bits);
    const auto path = dir / format("m{}.tif", bits);
    auto writer = GeoTiffWriter::create(path, width, height, bits, GeoTiffRef{0.05, 500000.0, 5400000.0, 32633});
    ASSERT_TRUE(writer.has_value()) << writer.error();
    OutputSink sink;
    sink.width = width;
    sink.sample_scale = bits == 8 ? 255.0 : 65535.0;
    sink.writer = &*writer;
    sink.preview_path = dir / "p.jpg";
    sink.preview_scale = 0.25;
    sink.preview_width = 325;
    sink.tone.wb = {1.0, 1.0, 0.5};  // the toned preview differs from the neutral one
    sink.neutral = neutral_tone(sink.tone);
    const Band first = grey_band(width, 1024, 0.5f, 700);
    const Band last = grey_band(width, 76, 0.5f, 0);
    ASSERT_TRUE(geotiff_band_sink(sink, 0, first.rgb, first.mask).has_value());
    ASSERT_TRUE(geotiff_band_sink(sink, 1024, last.rgb, last.mask).has_value());
    ASSERT_TRUE(writer->finish().has_value());
    for (uint64_t off : writer->tile_offsets) EXPECT_NE(off, 0u);

    // 256 preview rows from the full band, max(round(76 x 0.25), 1) = 19 from the last.
    EXPECT_EQ(sink.preview_rows, 256u + 19u);
    EXPECT_EQ(sink.preview_rgb.size(), 325u * 275u * 3u);
    EXPECT_EQ(sink.preview_neutral.size(), sink.preview_rgb.size());
    EXPECT_EQ(sink.preview_mask.size(), 325u * 275u);
    EXPECT_EQ(sink.preview_mask[0], 255);                 // covered
    EXPECT_EQ(sink.preview_mask[324], 0);                 // right of the covered columns
    EXPECT_EQ(sink.preview_mask[325 * 270], 0);           // the uncovered last band
    EXPECT_EQ(sink.preview_neutral[0], 188);              // grey 0.5 in sRGB
    EXPECT_LT(sink.preview_rgb[2], sink.preview_rgb[0]);  // blue halved by the white balance

    const uint64_t full = bits == 8 ? 255 : 65535;
    const auto toned = tone_map_pixel(0.5f, 0.5f, 0.5f, sink.tone);
    const auto grey = static_cast<uint64_t>(std::round(toned[0] * sink.sample_scale));
    const auto blue = static_cast<uint64_t>(std::round(toned[2] * sink.sample_scale));
    const std::string script = format(
        "import numpy as np\n"
        "from osgeo import gdal\n"
        "a = gdal.Open('{}').ReadAsArray().astype(np.int64)\n"
        "assert a.shape == (4, 1100, 1300), a.shape\n"
        "want = np.zeros_like(a)\n"
        "want[:2, :1024, :700] = {}\n"
        "want[2, :1024, :700] = {}\n"
        "want[3, :1024, :700] = {}\n"
        "bad = np.argwhere(a != want)\n"
        "assert len(bad) == 0, (len(bad), bad[:3], a[tuple(bad[0])])\n",
        path.string(), grey, blue, full);
    test::write_file_text(dir / "check.py", script);
    const auto r = test::run_command(test::python3() + " " + test::shell_quote((dir / "check.py").string()));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

// The preview rows, made in parts beside the tiles, are the bands shrunk whole and toned, on
// one thread or several; at scale 1 the band itself.
TEST(GeoTiffBandSink, PreviewRowsAreTheBandsShrunkAndToned) {
  test::TempDir dir;
  const uint64_t width = 1300, height = 1100;
  struct Case {
    size_t threads;
    double scale;
    uint64_t preview_width;
  };
  for (const Case c : {Case{1, 0.25, 325}, Case{4, 0.25, 325}, Case{4, 0.3, 390}, Case{3, 1.0, 1300}}) {
    SCOPED_TRACE(format("{} threads, scale {}", c.threads, c.scale));
    BudgetCap cap(c.threads);
    auto writer = GeoTiffWriter::create(dir / "m.tif", width, height, 8, GeoTiffRef{});
    ASSERT_TRUE(writer.has_value()) << writer.error();
    OutputSink sink;
    sink.width = width;
    sink.writer = &*writer;
    sink.preview_path = dir / "p.jpg";
    sink.preview_scale = c.scale;
    sink.preview_width = c.preview_width;
    sink.tone.wb = {1.0, 1.1, 0.6};
    sink.tone.contrast = 0.3;
    sink.neutral = neutral_tone(sink.tone);
    std::vector<uint8_t> want_rgb, want_neutral, want_mask;
    for (uint64_t y0 = 0; y0 < height; y0 += 1024) {
      const uint64_t rows = std::min<uint64_t>(1024, height - y0);
      Band b = grey_band(width, rows, 0.0f, 0);
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t x = 0; x < width; ++x) {
          const uint64_t p = r * width + x, y = y0 + r;
          for (uint64_t k = 0; k < 3; ++k) b.rgb.data[3 * p + k] = static_cast<float>((x * 7 + y * 13 + k * 5) % 97) / 80.0f;
          b.mask[p] = (x / 9 + y / 5) % 3 != 0 ? 1 : 0;
        }
      ASSERT_TRUE(geotiff_band_sink(sink, y0, b.rgb, b.mask).has_value());
      // Each band's rows: from round(y0 x scale) to round((y0 + rows) x scale).
      const auto through = [&](uint64_t y) { return static_cast<uint64_t>(std::round(static_cast<double>(y) * c.scale)); };
      const uint64_t rows_p = through(y0 + rows) - through(y0);
      const ImageF32 small = resize(b.rgb, c.preview_width, rows_p);
      const std::vector<uint8_t> toned = tone_map_image(small, sink.tone), plain = tone_map_image(small, sink.neutral);
      want_rgb.insert(want_rgb.end(), toned.begin(), toned.end());
      want_neutral.insert(want_neutral.end(), plain.begin(), plain.end());
      ImageF32 cover(width, rows, 1);
      for (size_t i = 0; i < b.mask.size(); ++i) cover.data[i] = b.mask[i] != 0 ? 1.0f : 0.0f;
      for (float v : resize(cover, c.preview_width, rows_p).data)
        want_mask.push_back(static_cast<uint8_t>(v > 0.0f ? std::min(v * 255.0f, 255.0f) : 0.0f));
    }
    ASSERT_TRUE(writer->finish().has_value());
    EXPECT_EQ(sink.preview_rows * c.preview_width, want_mask.size());
    EXPECT_TRUE(sink.preview_rgb == want_rgb);
    EXPECT_TRUE(sink.preview_neutral == want_neutral);
    EXPECT_TRUE(sink.preview_mask == want_mask);
    EXPECT_NE(want_rgb, want_neutral);
  }
}

// The preview is round(height x scale) rows high however the output is cut into bands: a
// 9513-row output at 4096 / 9513 in bands of 1024 rows gave 4097 rows, one over the long side
// asked for. A band too small for a row of its own adds none; the output's last adds at least one.
TEST(GeoTiffBandSink, PreviewHeightIsTheOutputsHeightScaled) {
  test::TempDir dir;
  struct Case {
    uint64_t height, band_rows;
    double scale;
    uint64_t rows;
  };
  for (const Case c : {Case{9513, 1024, 4096.0 / 9513.0, 4096}, Case{1100, 1024, 0.3, 330}, Case{1100, 512, 0.001, 1},
                       Case{600, 512, 0.0005, 1}}) {
    SCOPED_TRACE(format("{} rows in bands of {} at {}", c.height, c.band_rows, c.scale));
    auto writer = GeoTiffWriter::create(dir / "m.tif", 16, c.height, 8, GeoTiffRef{});
    ASSERT_TRUE(writer.has_value()) << writer.error();
    OutputSink sink;
    sink.width = 16;
    sink.writer = &*writer;
    sink.preview_path = dir / "p.jpg";
    sink.preview_scale = c.scale;
    sink.preview_width = 7;
    for (uint64_t y0 = 0; y0 < c.height; y0 += c.band_rows) {
      const Band b = grey_band(16, std::min(c.band_rows, c.height - y0), 0.5f, 16);
      ASSERT_TRUE(geotiff_band_sink(sink, y0, b.rgb, b.mask).has_value());
    }
    ASSERT_TRUE(writer->finish().has_value());
    EXPECT_EQ(sink.preview_rows, c.rows);
    EXPECT_EQ(sink.preview_rgb.size(), c.rows * 7 * 3);
    EXPECT_EQ(sink.preview_mask.size(), c.rows * 7);
    EXPECT_TRUE(std::ranges::all_of(sink.preview_mask, [](uint8_t m) { return m > 250; }));  // all covered
  }
}

TEST(GeoTiffBandSink, NoPreviewPathGathersNothing) {
  test::TempDir dir;
  auto writer = GeoTiffWriter::create(dir / "m.tif", 10, 4, 8, GeoTiffRef{});
  ASSERT_TRUE(writer.has_value());
  OutputSink sink;
  sink.width = 10;
  sink.writer = &*writer;
  const Band b = grey_band(10, 4, 0.2f, 10);
  ASSERT_TRUE(geotiff_band_sink(sink, 0, b.rgb, b.mask).has_value());
  EXPECT_EQ(sink.preview_rows, 0u);
  EXPECT_TRUE(sink.preview_rgb.empty());
  EXPECT_TRUE(sink.preview_mask.empty());
}

// Work handed to the sink runs beside the next band's tiles, once, whatever the threads, and
// the file is the same as one written without it.
TEST(GeoTiffBandSink, WorkBesideTheNextBandRunsOnceThere) {
  test::TempDir dir;
  const Band b = grey_band(600, 512, 0.3f, 400);
  std::vector<uint8_t> plain;
  for (size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    BudgetCap cap(threads);
    for (bool with_work : {false, true}) {
      const auto path = dir / format("m{}{}.tif", threads, with_work);
      auto writer = GeoTiffWriter::create(path, 600, 1024, 8, GeoTiffRef{});
      ASSERT_TRUE(writer.has_value());
      OutputSink sink;
      sink.width = 600;
      sink.writer = &*writer;
      std::atomic<int> first{0}, second{0};
      if (with_work) sink.beside_next_band = {[&] { ++first; }, [&] { ++first; }};
      ASSERT_TRUE(geotiff_band_sink(sink, 0, b.rgb, b.mask).has_value());
      EXPECT_EQ(first.load(), with_work ? 2 : 0);
      if (with_work) sink.beside_next_band = {[&] { ++second; }};
      ASSERT_TRUE(geotiff_band_sink(sink, 512, b.rgb, b.mask).has_value());
      EXPECT_EQ(first.load(), with_work ? 2 : 0);
      EXPECT_EQ(second.load(), with_work ? 1 : 0);
      EXPECT_TRUE(sink.beside_next_band.empty());
      ASSERT_TRUE(writer->finish().has_value());
      const auto bytes = test::read_file_bytes(path);
      if (plain.empty()) plain = bytes;
      EXPECT_TRUE(bytes == plain);
    }
  }
}

TEST(PreviewBandSink, ReplacesTheSlotWithTonedColourAndAlpha) {
  std::optional<PreviewBand> slot = PreviewBand{{1, 2, 3}, {4}};
  PreviewContext ctx{ToneSettings{}, &slot};
  const Band b = grey_band(3, 2, 0.5f, 1);
  ASSERT_TRUE(preview_band_sink(ctx, 512, b.rgb, b.mask).has_value());
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->rgb.size(), 18u);
  EXPECT_EQ(slot->rgb[0], 188);
  EXPECT_EQ(slot->alpha, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0}));
}

}  // namespace
}  // namespace tsl
