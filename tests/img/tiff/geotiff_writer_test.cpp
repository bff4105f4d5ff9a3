/*
 * Tests a tiled GeoTIFF writer by writing photo-like RGBA rasters at 8 or 16 bits and reading the
 * bytes back. Files go through create, then one write_band or write_band_tiles per band of rows,
 * then finish. Checks use parse_tiff, tag_u64s and read_tile, which inflates a 512 x 512 tile and
 * undoes its horizontal differencing. The tests cover the classic and BigTIFF header and directory
 * layouts, tile placement and edge padding, the 4 GiB limits, and errors for misuse. Optional
 * cases also have GDAL read the output.
 */
#include "img/tiff/geotiff_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>

#include "img/tiff/tiff_file.h"
#include "img/tiff/tiff_fixture.h"
#include "support/test_util.h"
#include "util/deflate.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Samples = std::vector<uint16_t>;

// Pixel size 0.05, origin east 500000 and north 5400000, and EPSG code 32633, as the jobs line
// below reads them through gsd, east, north and epsg.
const GeoTiffRef REF{0.05, 500000.0, 5400000.0, 32633};

// A photo-like RGBA raster: smooth colour with noise, alpha full where covered (a disc), all
// four samples 0 elsewhere, as the band sink makes them.
Samples test_raster(uint64_t width, uint64_t height, unsigned bits, uint32_t seed) {
  // The largest sample at the given depth; it also sets the alpha of covered pixels.
  const uint16_t top = bits == 8 ? 255 : 65535;
  std::mt19937 rng(seed);
  // Integer division gives about ±2% of top: ±5 at 8 bits and ±1310 at 16 bits.
  std::uniform_int_distribution<int> noise(-top / 50, top / 50);
  Samples s(width * height * 4, 0);
  // r2 is the squared disc radius. For 600 x 400 it is (360000 + 160000) / 5 = 104000, a radius of
  // about 322, so the corners (about 360 from the centre) stay all zero.
  const double cx = width / 2.0, cy = height / 2.0, r2 = (width * width + height * height) / 5.0;
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r2) continue;
      uint16_t* p = &s[(y * width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // Each channel has its own sine and cosine periods, so the three colours differ. Before
        // noise, v lies between 0.1 and 0.9 of top.
        const double v = top * (0.5 + 0.4 * std::sin(x / (13.0 + 7 * c)) * std::cos(y / (11.0 + 5 * c)));
        // The clamp keeps the noisy value in 0..top so the cast cannot wrap.
        p[c] = static_cast<uint16_t>(std::clamp<int>(static_cast<int>(v) + noise(rng), 0, top));
      }
      p[3] = top;
    }
  }
  return s;
}

// Writes a raster in bands of `band_rows` (a multiple of 512) and finishes it.
void write_raster(const fs::path& path, uint64_t width, uint64_t height, unsigned bits, const Samples& rgba,
                  uint64_t band_rows = 1024, uint64_t bigtiff_above = GEOTIFF_BIGTIFF_ABOVE) {
  auto w = GeoTiffWriter::create(path, width, height, bits, REF, bigtiff_above);
  ASSERT_TRUE(w.has_value()) << w.error();
  // Bands start at multiples of band_rows, and only the last may be shorter. For example, 1100
  // rows in bands of 1024 give bands of 1024 and 76 rows.
  for (uint64_t y = 0; y < height; y += band_rows) {
    const uint64_t rows = std::min(band_rows, height - y);
    // Each band takes its rows' samples out of the whole raster: 4 per pixel, starting at row y.
    auto r = w->write_band(y, rows, std::span(rgba).subspan(y * width * 4, rows * width * 4));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  auto r = w->finish();
  ASSERT_TRUE(r.has_value()) << r.error();
}

// Inflates tile `k` of a file we wrote and undoes the differencing: 512 x 512 x 4 samples.
Samples read_tile(const TiffFile& file, size_t k, unsigned bits) {
  const Ifd& ifd = file.ifds.at(0);
  // Tags 324 and 325 hold one offset and one byte count per tile, in tile order.
  const uint64_t offset = tag_u64s(*find_entry(ifd, 324), true).at(k);
  const uint64_t count = tag_u64s(*find_entry(ifd, 325), true).at(k);
  const size_t n = 512 * 512 * 4;
  // The tile's first two bytes are skipped and the rest is inflated to exactly one full tile of
  // samples.
  auto raw = inflate(file.data.subspan(offset + 2, count - 2), n * bits / 8);
  EXPECT_TRUE(raw.has_value());
  if (!raw) return {};
  Samples s(n);
  // At 16 bits each sample is two bytes, low byte first.
  for (size_t i = 0; i < n; ++i) s[i] = bits == 8 ? (*raw)[i] : static_cast<uint16_t>((*raw)[2 * i] | (*raw)[2 * i + 1] << 8);
  const uint16_t mask = bits == 8 ? 0xFF : 0xFFFF;
  // Undoes the differencing within each 2048-sample row: every sample adds the one 4 places to its
  // left, so the first pixel of a row stays as stored. The mask wraps sums at the sample depth, so
  // at 8 bits a stored 7 followed by 249 gives 7, then 0.
  for (size_t row = 0; row < 512; ++row)
    for (size_t i = 4; i < 512 * 4; ++i) s[row * 2048 + i] = (s[row * 2048 + i] + s[row * 2048 + i - 4]) & mask;
  return s;
}

TEST(GeoTiffWriter, BigTiffThreshold) {
  struct Case {
    uint64_t w, h;
    unsigned bits;
    bool big;
  };
  const Case cases[] = {
      {30000, 29166, 8, false}, {30000, 29167, 8, true},   {20000, 21875, 16, false}, {20000, 21876, 16, true},
      {30000, 30000, 8, true},  {29000, 29000, 8, false},  {21000, 21000, 16, true},  {1, 1, 8, false},
      {uint64_t{1} << 40, 1, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.bits);
    EXPECT_EQ(geotiff_needs_bigtiff(c.w, c.h, c.bits), c.big);
  }
}

TEST(GeoTiffWriter, ClassicLayoutOf600By400) {
  test::TempDir dir;
  const Samples rgba = test_raster(600, 400, 8, 1);
  write_raster(dir / "o.tif", 600, 400, 8, rgba);
  const Bytes bytes = test::read_file_bytes(dir / "o.tif");
  // "II" is the little-endian byte order mark and 42 marks a classic TIFF.
  ASSERT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{'I', 'I', 42, 0}));
  auto file = parse_tiff(bytes);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->ifds.size(), 1u);
  const Ifd& ifd = file->ifds[0];

  // The directory: 18 entries (222 bytes) at an even offset right after the two tiles, its
  // out-of-line values after it in tag order, each at an even offset, ending at P + 366.
  const uint64_t p = test::read_le(bytes, 4, 4);
  // The first directory's offset sits in header bytes 4..7 and must be even.
  EXPECT_EQ(p % 2, 0u);
  const auto offsets = tag_u64s(*find_entry(ifd, 324), true);
  const auto counts = tag_u64s(*find_entry(ifd, 325), true);
  ASSERT_EQ(offsets.size(), 2u);
  // Tiles are stored right after the 8-byte header, the second immediately after the first.
  EXPECT_EQ(offsets[0], 8u);
  EXPECT_EQ(offsets[1], 8 + counts[0]);
  const uint64_t tiles_end = offsets[1] + counts[1];
  // When the tiles end at an odd offset, one zero byte pads the directory onto an even offset.
  EXPECT_EQ(p, tiles_end + tiles_end % 2);
  if (tiles_end % 2) {
    EXPECT_EQ(bytes[tiles_end], 0);
  }
  // 18 entries take 2 + 18 x 12 + 4 = 222 bytes. The remaining 144 bytes hold the out-of-line
  // values listed next.
  EXPECT_EQ(test::read_le(bytes, p, 2), 18u);
  EXPECT_EQ(bytes.size(), p + 366);
  // Offsets of each value from the directory's end. For example, tag 258 has four SHORTs (8 bytes)
  // at 0. Tag 33550 has three doubles (24 bytes) at 40, and tag 33922 has six doubles (48 bytes)
  // at 64. The 16 SHORTs of tag 34735 end at 112 + 32 = 144.
  const std::vector<std::pair<uint16_t, uint64_t>> out_of_line = {{258, 0},   {305, 8},   {324, 16},  {325, 24},
                                                                  {339, 32},  {33550, 40}, {33922, 64}, {34735, 112}};
  for (auto [tag, at] : out_of_line) {
    SCOPED_TRACE(tag);
    size_t k = 0;
    while (test::read_le(bytes, p + 2 + 12 * k, 2) != tag) ++k;
    // A classic entry is 12 bytes with the tag first. Bytes 8..11 hold the value or, as here, a
    // pointer to it.
    EXPECT_EQ(test::read_le(bytes, p + 2 + 12 * k + 8, 4), p + 222 + at);
  }

  struct Want {
    uint16_t tag, type;
    std::vector<uint64_t> values;
  };
  // Field types 2, 3 and 4 are the TIFF ASCII, SHORT and LONG types. Tag 34735 begins with a
  // header announcing 3 keys, each followed by its four SHORTs, and the last carries the EPSG code
  // from REF.
  const Want want[] = {
      {256, 4, {600}},          {257, 4, {400}},     {258, 3, {8, 8, 8, 8}}, {259, 3, {8}},     {262, 3, {2}},
      {277, 3, {4}},            {284, 3, {1}},       {305, 2, {'t', 'e', 's', 's', 'a', 'l', 'y', 0}},
      {317, 3, {2}},            {322, 3, {512}},     {323, 3, {512}},        {324, 4, offsets}, {325, 4, counts},
      {338, 3, {2}},            {339, 3, {1, 1, 1, 1}},
      {34735, 3, {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633}},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.tag);
    const TiffEntry* e = find_entry(ifd, w.tag);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->field_type, w.type);
    EXPECT_EQ(tag_u64s(*e, true), w.values);
  }
  // The pixel scale repeats the pixel size for x and y. The tiepoint ties raster point (0, 0, 0)
  // to the origin east and north.
  EXPECT_EQ(tag_f64s(*find_entry(ifd, 33550), true), (std::vector<double>{0.05, 0.05, 0.0}));
  EXPECT_EQ(tag_f64s(*find_entry(ifd, 33922), true), (std::vector<double>{0, 0, 0, 500000.0, 5400000.0, 0}));
  // Entries are in ascending tag order.
  for (size_t k = 1; k < ifd.entries.size(); ++k) EXPECT_LT(ifd.entries[k - 1].tag, ifd.entries[k].tag);

  // The right tile's columns 88..511 and both tiles' rows 400..511 are zero; the rest is
  // what was written.
  for (size_t t = 0; t < 2; ++t) {
    const Samples tile = read_tile(*file, t, 8);
    size_t wrong = 0;
    for (size_t y = 0; y < 512; ++y)
      for (size_t x = 0; x < 512; ++x)
        for (size_t c = 0; c < 4; ++c) {
          // Tile 1 covers global columns 512..1023, of which only 512..599 (88 columns) exist.
          // Rows 400..511 lie below the image.
          const size_t gx = t * 512 + x;
          const uint16_t expect = (y < 400 && gx < 600) ? rgba[(y * 600 + gx) * 4 + c] : 0;
          wrong += tile[(y * 512 + x) * 4 + c] != expect;
        }
    EXPECT_EQ(wrong, 0u) << "tile " << t;
  }
}

TEST(GeoTiffWriter, ForcedBigTiffLayout) {
  test::TempDir dir;
  const Samples rgba = test_raster(520, 10, 16, 2);
  write_raster(dir / "big.tif", 520, 10, 16, rgba, 512, 0);
  const Bytes bytes = test::read_file_bytes(dir / "big.tif");
  // 43 marks a BigTIFF. It is followed by the offset size 8 and two zero bytes, and the first
  // directory offset (8) is read from bytes 8..15.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}));
  auto file = parse_tiff(bytes);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->bigtiff);
  const Ifd& ifd = file->ifds.at(0);
  // 16 is the BigTIFF 8-byte LONG8 type. With the 16-byte header, the first tile starts at 16.
  EXPECT_EQ(find_entry(ifd, 324)->field_type, 16);
  EXPECT_EQ(find_entry(ifd, 325)->field_type, 16);
  EXPECT_EQ(tag_u64s(*find_entry(ifd, 324), true).at(0), 16u);
  // BitsPerSample, Software and SampleFormat (8 bytes each) sit inside their entries.
  const uint64_t p = test::read_le(bytes, 8, 8);
  for (uint16_t tag : {258, 305, 339}) {
    size_t k = 0;
    while (test::read_le(bytes, p + 8 + 20 * k, 2) != tag) ++k;
    // BigTIFF entries are 20 bytes after an 8-byte entry count, and their value field starts 12
    // bytes in. There, 8 bytes fit inline.
    const uint64_t field = p + 8 + 20 * k + 12;
    const TiffEntry* e = find_entry(ifd, tag);
    EXPECT_EQ(Bytes(bytes.begin() + field, bytes.begin() + field + 8), e->value) << tag;
  }
  const Samples tile = read_tile(*file, 1, 16);
  // Tile 1 starts at column 512, so its first sample is the raster's pixel 512 of row 0. Its pixel
  // (7, 9) is the raster's last column, 519.
  EXPECT_EQ(tile[0], rgba[512 * 4]);
  EXPECT_EQ(tile[(9 * 512 + 7) * 4 + 3], rgba[(9 * 520 + 519) * 4 + 3]);
}

TEST(GeoTiffWriter, SingleTileKeepsItsOffsetsInline) {
  test::TempDir dir;
  write_raster(dir / "one.tif", 1, 1, 8, {10, 20, 30, 255});
  const Bytes bytes = test::read_file_bytes(dir / "one.tif");
  const uint64_t p = test::read_le(bytes, 4, 4);
  // Finds the StripOffsets entry, tag 324. With one tile its single LONG fits the 4-byte field.
  size_t k = 0;
  while (test::read_le(bytes, p + 2 + 12 * k, 2) != 324) ++k;
  EXPECT_EQ(test::read_le(bytes, p + 2 + 12 * k + 8, 4), 8u);  // the offset itself, not a pointer to it
  auto file = parse_tiff(bytes);
  ASSERT_TRUE(file.has_value());
  const Samples tile = read_tile(*file, 0, 8);
  // After the differencing is undone, the pixel right of the only real one is padding and reads as
  // zero.
  EXPECT_EQ(Samples(tile.begin(), tile.begin() + 8), (Samples{10, 20, 30, 255, 0, 0, 0, 0}));
}

// Looks at encode_tile's inflated output as stored, without undoing the differencing.
TEST(EncodeTile, DifferencesPerChannelAndPadsWithZeros) {
  for (unsigned bits : {8u, 16u}) {
    SCOPED_TRACE(bits);
    const uint16_t top = bits == 8 ? 255 : 65535;
    // 600 x 2 of one colour: the left tile is whole, the right one crosses the image edge.
    const uint64_t width = 600;
    Samples band(width * 2 * 4);
    for (size_t i = 0; i < band.size(); i += 4) {
      band[i] = 7;
      band[i + 1] = top;
      band[i + 2] = 0;
      band[i + 3] = top;
    }
    for (uint64_t col : {0u, 1u}) {
      const Bytes z = encode_tile(band, width, 2, bits, 0, col);
      auto raw = inflate(std::span(z).subspan(2), 512 * 512 * 4 * bits / 8);
      ASSERT_TRUE(raw.has_value());
      auto sample = [&](size_t i) -> uint16_t {
        return bits == 8 ? (*raw)[i] : static_cast<uint16_t>((*raw)[2 * i] | (*raw)[2 * i + 1] << 8);
      };
      // A 600-wide band gives 512 real columns to tile column 0 and 600 - 512 = 88 to tile column
      // 1.
      const size_t real = col == 0 ? 512 : 88;
      for (size_t row = 0; row < 2; ++row) {
        const size_t r = row * 2048;
        // Each row's first pixel is stored as it is, not as a difference.
        EXPECT_EQ((Samples{sample(r), sample(r + 1), sample(r + 2), sample(r + 3)}), (Samples{7, top, 0, top}));
        size_t nonzero = 0;
        for (size_t i = 4; i < real * 4; ++i) nonzero += sample(r + i) != 0;
        EXPECT_EQ(nonzero, 0u) << "constant colour differences to zero";
        if (real < 512) {
          // The first padding pixel stores the negated last real pixel, then zeros follow.
          const uint16_t neg7 = static_cast<uint16_t>((0 - 7) & top), negtop = 1;
          EXPECT_EQ((Samples{sample(r + real * 4), sample(r + real * 4 + 1), sample(r + real * 4 + 2), sample(r + real * 4 + 3)}),
                    (Samples{neg7, negtop, 0, negtop}));
          for (size_t i = (real + 1) * 4; i < 2048; ++i) nonzero += sample(r + i) != 0;
          EXPECT_EQ(nonzero, 0u);
        }
      }
      // Rows below the band are zero.
      size_t below = 0;
      // Samples from row 2 onward (index 4096) belong to the tile rows the 2-row band never
      // reached.
      for (size_t i = 2 * 2048; i < 512 * 2048; ++i) below += sample(i) != 0;
      EXPECT_EQ(below, 0u);
    }
  }
}

TEST(GeoTiffWriter, BandsPlaceTilesByTheirGlobalIndex) {
  // 1300 x 1100 in bands of 1024 rows: 3 tiles across, 3 down; the last band has 76 rows and
  // fills tile row 2.
  test::TempDir dir;
  // 1300 / 512 rounds up to 3 tile columns and 1100 / 512 to 3 tile rows: 9 tiles. The first band
  // of 1024 rows fills tile rows 0 and 1.
  const Samples rgba = test_raster(1300, 1100, 8, 3);
  write_raster(dir / "b.tif", 1300, 1100, 8, rgba, 1024);
  const Bytes bytes = test::read_file_bytes(dir / "b.tif");
  auto file = parse_tiff(bytes);
  ASSERT_TRUE(file.has_value());
  const auto offsets = tag_u64s(*find_entry(file->ifds[0], 324), true);
  ASSERT_EQ(offsets.size(), 9u);
  for (size_t k = 1; k < 9; ++k) EXPECT_LT(offsets[k - 1], offsets[k]) << "tiles are appended in tile order";
  const Samples t8 = read_tile(*file, 8, 8);  // rows 1024..1099, columns 1024..1299
  // Tile 8 is tile row 2, column 2. Its pixel (275, 75) is the raster's pixel (1299, 1099), the
  // last real one.
  EXPECT_EQ(t8[(75 * 512 + 275) * 4 + 1], rgba[((1024 + 75) * 1300 + 1024 + 275) * 4 + 1]);
  // Row 76 of tile 8 is below the 76 real rows, and column 276 is past the 276 real columns, so
  // both read zero.
  EXPECT_EQ(t8[(76 * 512) * 4], 0);
  EXPECT_EQ(t8[(10 * 512 + 276) * 4 + 3], 0);
}

// Each task run beside a band's tiles runs once per band, and samples made tile by tile just
// before encoding, into a tile's own buffer, give the file written from whole bands, at both
// depths, on one thread or several (tiles written in order as they are encoded).
TEST(GeoTiffWriter, TaskAlongsideAndTileSamplesLeaveFileUnchanged) {
  test::TempDir dir;
  const uint64_t width = 1300, height = 1100;
  struct Case {
    unsigned bits;
    size_t threads;
    bool alongside, tiles;
  };
  for (const Case c : {Case{8, 1, true, false}, Case{8, 4, true, false}, Case{8, 1, false, true},
                       Case{8, 4, true, true}, Case{16, 4, false, true}}) {
    SCOPED_TRACE(format("{} bits, {} threads, alongside {}, tiles {}", c.bits, c.threads, c.alongside, c.tiles));
    const Samples rgba = test_raster(width, height, c.bits, 5);
    // The reference file uses the same 512-row bands, so both files are written from the same band
    // boundaries.
    write_raster(dir / "plain.tif", width, height, c.bits, rgba, 512);
    BudgetCap cap(c.threads);
    auto w = GeoTiffWriter::create(dir / "t.tif", width, height, c.bits, REF);
    ASSERT_TRUE(w.has_value()) << w.error();
    std::atomic<int> calls{0};
    // 1100 rows in 512-row bands give three bands of 512, 512 and 76 rows.
    for (uint64_t y = 0; y < height; y += 512) {
      const uint64_t rows = std::min<uint64_t>(512, height - y);
      const auto whole = std::span(rgba).subspan(y * width * 4, rows * width * 4);
      std::vector<std::function<void()>> beside;
      // The two tasks add 1 and 10. Three bands each running both once give 3 x 11 = 33, the count
      // checked below.
      if (c.alongside) beside = {[&] { ++calls; }, [&] { calls += 10; }};
      const GeoTiffWriter::TileSamples tile = [&](uint64_t y0, uint64_t y1, uint64_t x0, uint64_t x1,
                                                  std::span<uint16_t> out) {
        // out holds exactly the requested rectangle's samples. For the last tile column that is
        // 1300 - 1024 = 276 pixels per row.
        ASSERT_EQ(out.size(), (y1 - y0) * (x1 - x0) * 4);
        // whole begins at band row y and is indexed by r directly, so the rows given here count
        // from the band's first row.
        for (uint64_t r = y0; r < y1; ++r)
          std::copy(whole.begin() + (r * width + x0) * 4, whole.begin() + (r * width + x1) * 4,
                    out.begin() + (r - y0) * (x1 - x0) * 4);
      };
      auto r = c.tiles ? w->write_band_tiles(y, rows, tile, beside) : w->write_band(y, rows, whole, beside);
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    ASSERT_TRUE(w->finish().has_value());
    EXPECT_EQ(calls.load(), c.alongside ? 33 : 0);
    // Both paths must give byte-identical files.
    EXPECT_EQ(test::read_file_bytes(dir / "t.tif"), test::read_file_bytes(dir / "plain.tif"));
  }
}

TEST(GeoTiffWriter, DroppedWriterLeavesHeaderAndTilesWithoutDirectory) {
  test::TempDir dir;
  const Samples rgba = test_raster(700, 600, 8, 4);
  {
    auto w = GeoTiffWriter::create(dir / "f.tif", 700, 600, 8, REF);
    ASSERT_TRUE(w.has_value());
    // The first 512 rows of a 700-wide raster make two tiles, which are written at once.
    ASSERT_TRUE(w->write_band(0, 512, std::span(rgba).first(700 * 512 * 4)).has_value());
    // The render fails here: the writer goes without finish().
  }
  const Bytes bytes = test::read_file_bytes(dir / "f.tif");
  // The first directory offset is still zero, so parse_tiff finds no directory.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}));
  EXPECT_GT(bytes.size(), 8u + 1000u) << "the two tiles of the first band are on disk";
  auto file = parse_tiff(bytes);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->ifds.empty());
}

TEST(GeoTiffWriter, ClassicOffsetsAreNeverCutTo32Bits) {
  test::TempDir dir;
  auto w = GeoTiffWriter::create(dir / "c.tif", 512, 512, 8, REF);
  ASSERT_TRUE(w.has_value());
  // Pretend nearly 4 GiB of tiles came before: the next tile's end no longer fits 32 bits.
  w->pos = 0xFFFFFF00;
  const Samples band(512 * 512 * 4, 1);
  // 0xFFFFFF00 is 256 bytes below 2^32, so this 512 x 512 tile would end past what a classic
  // 32-bit offset can hold.
  auto r = w->write_band(0, 512, band);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("past the 4 GiB reach of a classic TIFF"), std::string::npos) << r.error();
  // The failed tile's offset is not recorded.
  EXPECT_EQ(w->tile_offsets[0], 0u);
  // A classic directory that would end past 4 GiB is refused the same way.
  w->out.size = 0xFFFFFF00;
  // A 300-byte ASCII value written at that size would also end past 2^32.
  auto d = write_ifd(w->out, {tiff_ascii(305, std::string(300, 'x'))}, false);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().find("past the 4 GiB reach of a classic TIFF"), std::string::npos) << d.error();
}

TEST(GeoTiffWriter, CallerBugsAreInternalErrors) {
  test::TempDir dir;
  // A zero width and a depth other than 8 or 16 throw rather than return an error.
  EXPECT_THROW((void)GeoTiffWriter::create(dir / "x.tif", 0, 5, 8, REF), InternalError);
  EXPECT_THROW((void)GeoTiffWriter::create(dir / "x.tif", 5, 5, 12, REF), InternalError);
  auto w = GeoTiffWriter::create(dir / "x.tif", 600, 1100, 8, REF);
  ASSERT_TRUE(w.has_value());
  const Samples band(600 * 512 * 4);
  // 100 is not a multiple of 512. A 500-row band is short because it is not the last band of 1100
  // rows.
  EXPECT_THROW((void)w->write_band(100, 512, band), InternalError);   // not on a tile row
  EXPECT_THROW((void)w->write_band(0, 500, std::span(band).first(600 * 500 * 4)), InternalError);  // short band
  EXPECT_THROW((void)w->write_band(0, 512, std::span(band).first(100)), InternalError);  // too few samples
}

TEST(GeoTiffWriter, CreateReportsTheSystemsMessage) {
  test::TempDir dir;
  auto w = GeoTiffWriter::create(dir / "missing" / "o.tif", 5, 5, 8, REF);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "No such file or directory (os error 2)");
}

TEST(WorldFile, SixLinesWithThePixelCentre) {
  test::TempDir dir;
  ASSERT_TRUE(write_world_file(dir / "ortho.tif", REF).has_value());
  // Lines are pixel size, two zero rotation terms, and the negated pixel size, then the centre of
  // the top-left pixel: 500000 + 0.025 and 5400000 - 0.025.
  EXPECT_EQ(test::read_file_text(dir / "ortho.tfw"), "0.050000\n0\n0\n-0.050000\n500000.0250\n5399999.9750\n");
  EXPECT_EQ(world_file_path("out/ortho.tif"), fs::path("out/ortho.tfw"));
  EXPECT_EQ(world_file_path("out/mosaic"), fs::path("out/mosaic.tfw"));
  // Only the file name's extension is replaced; the dot in "a.b" is left alone.
  EXPECT_EQ(world_file_path("a.b/mosaic.tiff"), fs::path("a.b/mosaic.tfw"));
}

// GDAL reads what we wrote: 4 bands with band 4 alpha, 512 x 512 blocks, DEFLATE with
// predictor 2, the EPSG code, origin and pixel size, every sample, and the world file.
TEST(GeoTiffWriter, GdalReadsWhatWasWritten) {
  TSL_REQUIRE_TOOL("gdalinfo");
  TSL_REQUIRE_PYTHON("numpy osgeo.gdal");
  struct Case {
    uint64_t w, h;
    unsigned bits;
    uint64_t bigtiff_above;
    const char* name;
  };
  const Case cases[] = {
      {1, 1, 8, GEOTIFF_BIGTIFF_ABOVE, "1x1-8"},
      {513, 513, 8, GEOTIFF_BIGTIFF_ABOVE, "513x513-8"},
      {513, 513, 16, GEOTIFF_BIGTIFF_ABOVE, "513x513-16"},
      {2100, 1100, 8, GEOTIFF_BIGTIFF_ABOVE, "2.3-megapixels-8"},
      {1600, 1100, 16, GEOTIFF_BIGTIFF_ABOVE, "1.8-megapixels-16"},
      {1100, 700, 8, 0, "bigtiff-8"},
      {700, 600, 16, 0, "bigtiff-16"},
  };
  test::TempDir dir;
  std::string jobs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed comes from the size, so each case has a different raster.
    const Samples rgba = test_raster(c.w, c.h, c.bits, static_cast<uint32_t>(c.w + c.h));
    const fs::path tif = dir / (std::string(c.name) + ".tif"), raw = dir / (std::string(c.name) + ".raw");
    write_raster(tif, c.w, c.h, c.bits, rgba, 1024, c.bigtiff_above);
    ASSERT_TRUE(write_world_file(tif, REF).has_value());
    // The raw file always stores two bytes per sample, low byte first, even at 8 bits.
    Bytes raw_bytes(rgba.size() * 2);
    for (size_t i = 0; i < rgba.size(); ++i) {
      raw_bytes[2 * i] = static_cast<uint8_t>(rgba[i]);
      raw_bytes[2 * i + 1] = static_cast<uint8_t>(rgba[i] >> 8);
    }
    test::write_file_bytes(raw, raw_bytes);
    // Each job line gives both files, the size, the depth and REF, for the helper script to
    // compare against GDAL.
    jobs += format("rgba {} {} {} {} {} {} {} {} {}\n", tif.string(), raw.string(), c.w, c.h, c.bits, REF.epsg, REF.gsd,
                   REF.east, REF.north);
  }
  test::write_file_text(dir / "jobs.txt", jobs);
  auto r = test::run_tiff_helper("check_geotiff.py", {(dir / "jobs.txt").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A raster past the raw-size threshold (30000 x 29167 at 8 bits) becomes a BigTIFF by itself.
// It is mostly empty, so it compresses to little, but it still passes 3.5 GB of samples
// through the encoder: behind TSL_SLOW_TESTS.
TEST(GeoTiffWriter, LargeSparseRasterIsABigTiffThatGdalOpens) {
  if (std::getenv("TSL_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set TSL_SLOW_TESTS=1 to write a 3.5 GB raster";
  TSL_REQUIRE_TOOL("gdalinfo");
  TSL_REQUIRE_PYTHON("numpy osgeo.gdal");
  const uint64_t width = 30000, height = 29167;
  // 30000 x 29167 x 4 bytes = 3,500,040,000 is past the limit, so create must choose BigTIFF with
  // the default threshold.
  ASSERT_TRUE(geotiff_needs_bigtiff(width, height, 8));
  test::TempDir dir;
  const fs::path tif = dir / "large.tif";
  auto w = GeoTiffWriter::create(tif, width, height, 8, REF);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->bigtiff);
  // One covered pixel per band at a known place: (x, y) = (y0 / 512 * 517 % width, y0 + 300).
  for (uint64_t y0 = 0; y0 < height; y0 += 512) {
    // All 57 bands are given a pixel, the last too, since it has 29167 - 28672 = 495 rows. The
    // checked bands 0, 20 and 56 put it at x = 0, 10340 and 28952, all within the width.
    const uint64_t rows = std::min<uint64_t>(512, height - y0);
    Samples band(rows * width * 4, 0);
    if (rows > 300) {
      uint16_t* p = &band[(300 * width + (y0 / 512 * 517) % width) * 4];
      p[0] = 11, p[1] = 22, p[2] = 33, p[3] = 255;
    }
    auto r = w->write_band(y0, rows, band);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  ASSERT_TRUE(w->finish().has_value());
  // "II+\0" is the BigTIFF header, since 43 is '+'. The pixel right of each marked one must have
  // zero alpha.
  const std::string script =
      "import sys\n"
      "from osgeo import gdal\n"
      "ds = gdal.Open(sys.argv[1])\n"
      "assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (30000, 29167, 4)\n"
      "assert open(sys.argv[1], 'rb').read(4) == b'II+\\0'\n"
      "for y0 in (0, 512 * 20, 512 * 56):\n"
      "    x, y = y0 // 512 * 517 % 30000, y0 + 300\n"
      "    px = [int(ds.GetRasterBand(b).ReadAsArray(x, y, 1, 1)[0, 0]) for b in (1, 2, 3, 4)]\n"
      "    assert px == [11, 22, 33, 255], (x, y, px)\n"
      "    assert int(ds.GetRasterBand(4).ReadAsArray(x + 1, y, 1, 1)[0, 0]) == 0\n";
  test::write_file_text(dir / "check.py", script);
  auto r = test::run_command(test::python3() + " " + test::shell_quote((dir / "check.py").string()) + " " +
                             test::shell_quote(tif.string()));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace tsl
