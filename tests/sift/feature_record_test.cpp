#include "sift/feature_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cache/disk_cache.h"
#include "drivers/feature_stage.h"
#include "meta/meta_reader.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace tsl {
namespace {

// Through memory: GCC at -O2 may drop a double -> float -> double round trip.
bool holds_in_single(double v) {
  volatile float f = static_cast<float>(v);
  return static_cast<double>(f) == v;
}

void expect_same_feature_set(const FeatureSet& a, const FeatureSet& b) {
  ASSERT_EQ(a.kp.size(), b.kp.size());
  for (size_t i = 0; i < a.kp.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.kp[i].x, b.kp[i].x);
    EXPECT_EQ(a.kp[i].y, b.kp[i].y);
  }
  // The record holds every other field at its full precision.
  EXPECT_EQ(encode_cache_record(encode_feature_record(a)), encode_cache_record(encode_feature_record(b)));
}

// Features as extraction forms them for a photo of photo_w x photo_h worked on at work_w x
// work_h: working positions are the detector's floats, full-resolution ones follow from them
// and the working scale in double precision.
FeatureSet extracted_set(uint32_t photo_w, uint32_t photo_h, uint32_t work_w, uint32_t work_h) {
  FeatureSet f;
  f.work_w = work_w;
  f.work_h = work_h;
  f.msc = {static_cast<double>(work_w) / photo_w, static_cast<double>(work_h) / photo_h};
  f.tsc = {1.0 / photo_w, 1.0 / photo_h};  // a 1 x 1 thumbnail
  f.thumb = {Binary16{}, Binary16{}, Binary16{}};
  // Fractions of the working image, so that every point lies inside it at any size.
  const float fx[] = {0.0f, 0.1f, 0.333f, 0.5f, 0.777f, 0.9999f};
  const float fy[] = {0.9f, 0.0123f, 0.5f, 0.25f, 0.61803f, 0.0f};
  for (size_t i = 0; i < std::size(fx); ++i) {
    const Vec2 m{fx[i] * static_cast<float>(work_w - 1), fy[i] * static_cast<float>(work_h - 1)};
    f.kp_m.push_back(m);
    f.kp.push_back({(m.x + 0.5) / f.msc.x - 0.5, (m.y + 0.5) / f.msc.y - 0.5});
    for (size_t d = 0; d < 128; ++d) f.desc.push_back(Binary16{});
  }
  return f;
}

// Regression: full-resolution positions came back from the record at single precision, so a
// second build that read the cache tied, adjusted and rendered differently from the first
// wherever the working scale does not divide the photo evenly.
TEST(FeatureRecord, GivesBackTheExtractedPositionsBitForBit) {
  struct Case {
    const char* name;
    uint32_t photo_w, photo_h, work_w, work_h;
  };
  const Case cases[] = {
      {"half size", 1200, 900, 600, 450},
      {"five sixths (sample flight at 1000)", 1200, 900, 1000, 750},
      {"5472 x 3648 at 2000", 5472, 3648, 2000, 1333},
      {"5280 x 3956 at 2000", 5280, 3956, 2000, 1499},
      {"full size", 800, 600, 800, 600},
  };
  size_t beyond_single = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FeatureSet f = extracted_set(c.photo_w, c.photo_h, c.work_w, c.work_h);
    for (const Vec2& p : f.kp) beyond_single += !holds_in_single(p.x) + !holds_in_single(p.y);
    auto back = decode_feature_record(encode_feature_record(f));
    ASSERT_TRUE(back.has_value());
    expect_same_feature_set(*back, f);
    ImageMeta photo;
    photo.width = c.photo_w;
    photo.height = c.photo_h;
    EXPECT_TRUE(features_fit_photo(*back, photo));
  }
  // The table shows the fault only if some position needs more than a float holds.
  EXPECT_GT(beyond_single, 10u);
}

// The stored "kp" must be the single-precision image of what the working positions give: a
// record whose "kp" says otherwise was not written by this extraction and is made again.
TEST(FeatureRecord, RecordWhoseFullResolutionPositionsDisagreeIsAMiss) {
  const FeatureSet base = extracted_set(5472, 3648, 2000, 1333);
  ASSERT_TRUE(decode_feature_record(encode_feature_record(base)).has_value());
  struct Case {
    const char* name;
    std::function<void(FeatureSet&)> damage;
  };
  const Case cases[] = {
      {"x one float step off",
       [](FeatureSet& f) {
         f.kp[2].x = std::nextafter(static_cast<float>(f.kp[2].x), 1e9f);
       }},
      {"y one float step off",
       [](FeatureSet& f) {
         f.kp[4].y = std::nextafter(static_cast<float>(f.kp[4].y), -1e9f);
       }},
      {"two keypoints' positions swapped", [](FeatureSet& f) { std::swap(f.kp[1], f.kp[3]); }},
      {"positions of another working scale",
       [](FeatureSet& f) {
         for (size_t i = 0; i < f.kp.size(); ++i) f.kp[i] = {f.kp_m[i].x * 2.0, f.kp_m[i].y * 2.0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureSet f = base;
    c.damage(f);
    EXPECT_FALSE(decode_feature_record(encode_feature_record(f)).has_value());
  }
}

// A sample-flight photo (1200 x 900) worked on at 1000 pixels: a working scale of 5/6. The
// build that reads the cache gets exactly the features of the build that wrote it.
TEST(FeatureRecord, CachedFeaturesEqualFreshOnes) {
  auto photo = read_image_meta(test::source_dir() / "samples/flight/DJI_0001.JPG", std::nullopt, ProcessedMode::Auto);
  ASSERT_TRUE(photo.has_value()) << photo.error();
  const std::vector<ImageMeta> photos = {*photo};
  test::TempDir dir;
  configure_disk_cache((dir / "cache").string(), 1.0);
  struct CacheOff {
    ~CacheOff() { configure_disk_cache(std::nullopt, 20.0); }
  } cache_off;
  SiftOptions options;
  options.match_px = 1000;
  options.features = 1000;
  options.workers = 2;

  test::LogCapture log;
  auto fresh = extract_all_features(photos, options);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  auto cached = extract_all_features(photos, options);
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"  features 1/1", "  features: 1/1 from cache"}));

  const FeatureSet& f = fresh->front();
  ASSERT_GT(f.kp.size(), 100u);
  size_t beyond_single = 0;
  for (const Vec2& p : f.kp) beyond_single += !holds_in_single(p.x) + !holds_in_single(p.y);
  EXPECT_GT(beyond_single, f.kp.size());  // most positions need more than a float holds
  expect_same_feature_set(cached->front(), f);
}

}  // namespace
}  // namespace tsl
