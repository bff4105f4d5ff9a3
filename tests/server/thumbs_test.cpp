#include "server/thumbs.h"

#include <gtest/gtest.h>

#include "img/jpeg/decode.h"
#include "img/jpeg/encode.h"
#include "img/tiff/tiff_fixture.h"
#include "support/test_util.h"

namespace tsl {
namespace {

TEST(ThumbDenominator, Rule) {
  EXPECT_EQ(thumb_denominator(4000, 3000, 320), 8u);  // 500 x 375
  EXPECT_EQ(thumb_denominator(1000, 200, 320), 1u);   // 100 < 160 at every reduction
  EXPECT_EQ(thumb_denominator(1024, 768, 320), 2u);
  EXPECT_EQ(thumb_denominator(100, 100, 0), 8u);
}

std::vector<uint8_t> jpeg_of(size_t w, size_t h) {
  ImageU8 img(w, h, 3);
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(i * 7);
  return *encode_jpeg(img, 90);
}

TEST(MakeThumbnail, SizesOfTheJpegRoute) {
  struct Case {
    size_t w, h;
    uint64_t size;
    size_t tw, th;
  };
  const Case cases[] = {
      {4000, 3000, 320, 320, 240}, {1000, 200, 320, 320, 64}, {200, 100, 320, 200, 100}, {200, 100, 0, 1, 1}};
  for (const Case& c : cases) {
    auto thumb = make_thumbnail("x.JPG", jpeg_of(c.w, c.h), c.size);
    ASSERT_TRUE(thumb) << thumb.error();
    auto info = probe_jpeg(*thumb);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(info->height, c.th) << c.w << "x" << c.h;
  }
}

TEST(MakeThumbnail, Errors) {
  std::string text = "plain text";
  std::vector<uint8_t> bytes(text.begin(), text.end());
  auto j = make_thumbnail("x.jpg", bytes, 320);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), "not a JPEG");
  EXPECT_FALSE(make_thumbnail("x.tiff", bytes, 320));
  // A DNG that is no TIFF has no preview and cannot be developed either.
  EXPECT_FALSE(make_thumbnail("IMG_0001.DNG", bytes, 320));
}

// A copy cut short and padded with zeros to its old length (as an interrupted card transfer
// leaves it): the zeros are no data, so the thumbnail shows what the cut file holds, as the
// photo loader reads it. Decoded as data, they drew false detail over the progressive scans.
TEST(MakeThumbnail, ZeroPaddingOfACutFileIsNoData) {
  TSL_REQUIRE_SHARED_DATA();
  const auto whole = test::read_file_bytes(test::shared_data_dir() / "jpeg-go-stdlib" / "video-001.progressive.jpeg");
  ASSERT_GT(whole.size(), 1000u);
  for (double fraction : {0.3, 0.6, 0.9}) {
    SCOPED_TRACE(fraction);
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * fraction));
    std::vector<uint8_t> padded = cut;
    padded.resize(whole.size(), 0);
    const auto from_cut = make_thumbnail("x.jpg", cut, 1000);
    const auto from_padded = make_thumbnail("x.jpg", padded, 1000);
    ASSERT_TRUE(from_cut) << from_cut.error();
    ASSERT_TRUE(from_padded) << from_padded.error();
    EXPECT_TRUE(*from_cut == *from_padded);
  }
}

// A photo replaced under its name (a re-shot frame copied over the bad one) or removed while the
// page shows its folder: the cached thumbnail of the old file was served under the name, the
// removed one with 200.
TEST(ApiThumb, FollowsTheFileOnDisk) {
  test::TempDir dir;
  const std::string path = (dir / "DJI_0001.JPG").string();
  HttpRequest request;
  request.query = {{"path", path}, {"size", "64"}};
  auto width_served = [&]() -> std::optional<size_t> {
    HttpResponse r = api_thumb(request);
    if (r.status != 200) return std::nullopt;
    auto info = probe_jpeg(std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
    return info ? std::optional<size_t>(info->width) : std::nullopt;
  };
  test::write_file_bytes(path, jpeg_of(64, 32));
  EXPECT_EQ(width_served(), 64u);
  EXPECT_EQ(width_served(), 64u);  // from the cache
  test::write_file_bytes(path, jpeg_of(40, 30));
  EXPECT_EQ(width_served(), 40u);
  std::filesystem::remove(path);
  EXPECT_EQ(width_served(), std::nullopt);
  clear_thumb_cache();
}

// A TIFF far larger than its thumbnail is averaged down in blocks as its samples are read:
// the thumbnail keeps the picture and the exact size of a plain resize, 8 and 16 bit alike.
TEST(MakeThumbnail, LargeTiffIsAveragedDownToItsExactSize) {
  const size_t w = 1203, h = 601;  // not a multiple of the block side
  for (unsigned bits : {8u, 16u}) {
    std::vector<uint8_t> pixels;
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < 3; ++c) {
          const unsigned v = x < w / 2 ? 40 : 200;
          if (bits == 8) {
            pixels.push_back(static_cast<uint8_t>(v));
          } else {
            pixels.push_back(static_cast<uint8_t>(v));  // little-endian: low byte first
            pixels.push_back(static_cast<uint8_t>(v));
          }
        }
    test::TiffFixture tiff(true, false);
    const uint64_t data = tiff.append(pixels);
    using E = test::FixtureEntry;
    tiff.set_first(tiff.add_ifd({E::longs(256, {w}), E::longs(257, {h}), E::shorts(258, {bits, bits, bits}),
                                 E::shorts(259, {1}), E::shorts(262, {2}), E::longs(273, {data}),
                                 E::shorts(277, {3}), E::longs(278, {h}), E::longs(279, {pixels.size()})}));
    auto thumb = make_thumbnail("x.tif", tiff.bytes, 60);
    ASSERT_TRUE(thumb) << thumb.error();
    auto image = decode_jpeg(*thumb);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 60u);
    EXPECT_EQ(image->height, 30u);
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(image->data[(15 * 60 + 5) * 3 + c], 40, 3) << bits;
      EXPECT_NEAR(image->data[(15 * 60 + 55) * 3 + c], 200, 3) << bits;
    }
  }
}

}  // namespace
}  // namespace tsl
