/*
 * Tests how `lens_from_meta` builds a camera (focal lengths in pixels, principal point, lens kind
 * and coefficients) from an `ImageMeta` and an optional focal override. The focal length comes
 * from the first usable source, in order: a positive override, `CalibratedFocalLength`, EXIF
 * millimetres times focal-plane resolution when the implied sensor width is believed, then the 35
 * mm equivalent. If none is usable, it fails with a message naming the file. `DewarpData` may
 * replace this with a Brown model, and a DNG warp op wins over both. `refused_distortion` reports
 * distortion data that was passed over.
 */
#include "meta/intrinsics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tsl {
namespace {

// A 4000 x 3000 photo with no focal facts; each case adds its own.
ImageMeta photo() {
  ImageMeta m;
  m.path = "/flight/DJI_0001.JPG";
  m.width = 4000;
  m.height = 3000;
  return m;
}

// With W = 4000 and H = 3000, the centre of pixel indices 0..3999 and 0..2999 is (1999.5, 1499.5).
constexpr double CX0 = 1999.5, CY0 = 1499.5;  // ((W - 1) / 2, (H - 1) / 2)
// A leading field before `;`, then nine numbers. Per the Brown test below, these are fx, fy, the x
// and y offsets of the principal point from the centre, and five distortion coefficients.
const char* DEWARP9 = "2022-06-08;3713.29,3713.30,7.02,-10.72,-0.1125,0.0148,-0.0000857,0.0000001,-0.0270";

// The 35 mm rule scales by the diagonals: 24 × hypot(4000, 3000) / hypot(36, 24) = 24 × 5000 /
// 43.27 ≈ 2773 px. A calibrated centre is kept only if it lies inside the image. Otherwise both
// coordinates fall back to the middle.
TEST(LensFromMeta, FocalSources) {
  struct Case {
    const char* name;
    std::optional<double> override_px;
    XmpAttrs xmp;
    double px_per_mm, focal_mm, focal_35mm;
    double want_f, want_cx, want_cy;
  } cases[] = {
      {"override wins", 3600.0, {{"CalibratedFocalLength", "3000"}}, 648.0, 4.5, 24, 3600, CX0, CY0},
      {"override 0 counts as absent", 0.0, {{"CalibratedFocalLength", "3000"}}, NAN, NAN, NAN, 3000, CX0, CY0},
      {"calibrated without centre", std::nullopt, {{"CalibratedFocalLength", "3000"}}, NAN, NAN, NAN, 3000, CX0, CY0},
      {"calibrated with centre",
       std::nullopt,
       {{"CalibratedFocalLength", "3000"}, {"CalibratedOpticalCenterX", "2010.5"}, {"CalibratedOpticalCenterY", "1490"}},
       NAN, NAN, NAN, 3000, 2010.5, 1490},
      {"centre x equal to the width is refused",
       std::nullopt,
       {{"CalibratedFocalLength", "3000"}, {"CalibratedOpticalCenterX", "4000"}, {"CalibratedOpticalCenterY", "1490"}},
       NAN, NAN, NAN, 3000, CX0, CY0},
      {"NaN override skips the calibrated value", NAN, {{"CalibratedFocalLength", "3000"}}, NAN, NAN, 24,
       24 * 5000 / std::hypot(36.0, 24.0), CX0, CY0},
      // 4000 px / 648.3 px/mm = 6.17 mm sensor
      {"focal-plane resolution", std::nullopt, {}, 648.3, 4.5, 24, 4.5 * 648.3, CX0, CY0},
      {"40 mm sensor is not believed", std::nullopt, {}, 100.0, 4.5, 24, 24 * 5000 / std::hypot(36.0, 24.0), CX0, CY0},
      {"exactly 4 mm is not believed", std::nullopt, {}, 1000.0, 4.5, NAN, NAN, 0, 0},
      {"35 mm equivalent", std::nullopt, {}, NAN, NAN, 24, 24 * 5000 / std::hypot(36.0, 24.0), CX0, CY0},
      // A zero or negative focal length would turn every ray around or into NaN.
      {"calibrated 0 falls through", std::nullopt, {{"CalibratedFocalLength", "0"}}, NAN, NAN, 24,
       24 * 5000 / std::hypot(36.0, 24.0), CX0, CY0},
      {"negative EXIF focal falls through", std::nullopt, {}, 648.3, -4.5, NAN, NAN, 0, 0},
      {"nothing at all", std::nullopt, {}, NAN, NAN, NAN, NAN, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageMeta m = photo();
    m.xmp = c.xmp;
    m.px_per_mm = c.px_per_mm;
    m.focal_mm = c.focal_mm;
    m.focal_35mm = c.focal_35mm;
    // A case with a NaN `want_f` marks a photo with no usable focal source, which must fail.
    auto cam = lens_from_meta(m, c.override_px);
    if (std::isnan(c.want_f)) {
      ASSERT_FALSE(cam.has_value());
      // The message carries only the file name, not the folder.
      EXPECT_EQ(cam.error(), "DJI_0001.JPG: cannot determine focal length (use --focal-px)");
      continue;
    }
    ASSERT_TRUE(cam.has_value()) << cam.error();
    EXPECT_DOUBLE_EQ(cam->fx, c.want_f);
    EXPECT_DOUBLE_EQ(cam->fy, c.want_f);
    EXPECT_EQ(cam->cx, c.want_cx);
    EXPECT_EQ(cam->cy, c.want_cy);
    // Every focal source in this table yields a lens with no distortion: kind `None` and seven
    // zero coefficients.
    EXPECT_EQ(cam->kind, LensKind::None);
    EXPECT_EQ(cam->coeffs, std::vector<double>(7, 0.0));
    EXPECT_EQ(cam->width, 4000u);
    EXPECT_EQ(cam->height, 3000u);
  }
}

// `DewarpData` replaces the calibrated 3000 with its own fx and fy, and its offsets move the
// principal point from the centre (1999.5 + 7.02, 1499.5 − 10.72).
TEST(LensFromMeta, DewarpDataGivesBrownModel) {
  ImageMeta m = photo();
  m.xmp = {{"CalibratedFocalLength", "3000"}, {"DewarpData", DEWARP9}};
  auto cam = lens_from_meta(m, std::nullopt);
  ASSERT_TRUE(cam.has_value());
  EXPECT_EQ(cam->kind, LensKind::Brown);
  EXPECT_EQ(cam->fx, 3713.29);
  EXPECT_EQ(cam->fy, 3713.30);
  EXPECT_EQ(cam->cx, CX0 + 7.02);
  EXPECT_EQ(cam->cy, CY0 - 10.72);
  EXPECT_EQ(cam->coeffs, (std::vector<double>{-0.1125, 0.0148, -0.0000857, 0.0000001, -0.0270}));
}

// Fewer than nine numbers is ignored. In `1,2,3,4,x,5,6,7,8` the `x` is dropped, leaving eight, so
// that is ignored too. So are a `DewarpFlag` of 1 (spaces trimmed), a processed photo and an empty
// value. Each falls back to the 35 mm focal length.
TEST(LensFromMeta, DewarpDataIgnoredOrIncomplete) {
  struct Case {
    const char* name;
    XmpAttrs xmp;
    bool processed;
  } cases[] = {
      {"eight numbers", {{"DewarpData", "2022-06-08;1,2,3,4,5,6,7,8"}}, false},
      {"unparsable pieces are left out", {{"DewarpData", "d;1,2,3,4,x,5,6,7,8"}}, false},
      {"flag 1: already dewarped", {{"DewarpData", DEWARP9}, {"DewarpFlag", " 1 "}}, false},
      {"processed photo", {{"DewarpData", DEWARP9}}, true},
      {"empty value", {{"DewarpData", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageMeta m = photo();
    m.xmp = c.xmp;
    m.processed = c.processed;
    m.focal_35mm = 24;
    auto cam = lens_from_meta(m, std::nullopt);
    ASSERT_TRUE(cam.has_value());
    EXPECT_EQ(cam->kind, LensKind::None);
    EXPECT_DOUBLE_EQ(cam->fx, 24 * 5000 / std::hypot(36.0, 24.0));
  }
  ImageMeta m = photo();
  // No ";", extra numbers ignored.
  m.xmp = {{"DewarpData", "3100,3101,3,4,-0.05,0.01,0.0001,0.0002,-0.001,10"}, {"DewarpFlag", "0"}};
  m.focal_35mm = 24;
  auto cam = lens_from_meta(m, 3600.0);
  ASSERT_TRUE(cam.has_value());
  EXPECT_EQ(cam->kind, LensKind::Brown);
  EXPECT_EQ(cam->fx, 3100.0);  // the calibration replaces even an override
  EXPECT_EQ(cam->coeffs, (std::vector<double>{-0.05, 0.01, 0.0001, 0.0002, -0.001}));
  // Data that was used is not reported as refused.
  EXPECT_FALSE(refused_distortion(m, 3600.0).has_value());
}

// Regression: a DewarpData k1 of 1e300 made a lens that folds over a hair from the centre;
// the photo counted as usable but the render found nothing of it to draw. Numbers that
// describe no lens are passed over, and what was passed over is told for a warning.
TEST(LensFromMeta, DistortionThatDescribesNoLensIsPassedOver) {
  // Each refusal gives its reason with the numbers. For example, a centre offset of 2500 puts x at
  // 1999.5 + 2500 = 4499.5, past the 4000-pixel width, and y at 1499.5 − 10.72 = 1488.78.
  struct Case {
    const char* name;
    const char* dewarp;
    const char* refused;
  } cases[] = {
      {"k1 1e300", "d;3713.29,3713.30,7.02,-10.72,1e300,0.0148,0,0,-0.0270",
       "DewarpData ignored (it folds the image over before the corners)"},
      {"strong barrel folding inside the frame", "d;3713.29,3713.30,7.02,-10.72,-2,0,0,0,0",
       "DewarpData ignored (it folds the image over before the corners)"},
      {"k2 infinite", "d;3713.29,3713.30,7.02,-10.72,-0.11,inf,0,0,0", "DewarpData ignored (a value is not finite)"},
      {"focal length 0", "d;0,3713.30,7.02,-10.72,-0.11,0.01,0,0,0",
       "DewarpData ignored (focal length 0.0 x 3713.3 px is not positive)"},
      {"fx a million, fy as the lens", "d;999999.9,3713.30,7.02,-10.72,-0.11,0.01,0,0,0",
       "DewarpData ignored (focal length 999999.9 px across but 3713.3 px down)"},
      {"centre offset past the edge", "d;3713.29,3713.30,2500,-10.72,-0.11,0.01,0,0,0",
       "DewarpData ignored (principal point 4499.5, 1488.78 outside the image)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageMeta m = photo();
    m.xmp = {{"DewarpData", c.dewarp}};
    m.focal_35mm = 24;
    auto cam = lens_from_meta(m, std::nullopt);
    ASSERT_TRUE(cam.has_value());
    EXPECT_EQ(cam->kind, LensKind::None);
    EXPECT_DOUBLE_EQ(cam->fx, 24 * 5000 / std::hypot(36.0, 24.0));
    // The refused data's centre offset is not applied either.
    EXPECT_EQ(cam->cx, CX0);
    EXPECT_EQ(refused_distortion(m, std::nullopt), c.refused);
  }
  // A warp item that maps every pixel onto the centre gives way to the DewarpData behind it.
  ImageMeta m = photo();
  m.xmp = {{"DewarpData", DEWARP9}};
  m.focal_35mm = 24;
  // A warp with six zero coefficients, centred at (0.5, 0.5), sends every pixel to the centre. It
  // is refused, and the `DewarpData` after it is used instead.
  m.lens_ops = {WarpOp{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5}};
  auto cam = lens_from_meta(m, std::nullopt);
  ASSERT_TRUE(cam.has_value());
  EXPECT_EQ(cam->kind, LensKind::Brown);
  EXPECT_EQ(refused_distortion(m, std::nullopt), "DNG lens warp ignored (it folds the image over before the corners)");
  // The real lenses of the other cases are used without a word.
  m.lens_ops.clear();
  EXPECT_FALSE(refused_distortion(m, std::nullopt).has_value());
}

TEST(LensFromMeta, DngWarpWinsAndSetsThePrincipalPoint) {
  ImageMeta m = photo();
  m.is_dng = true;
  m.xmp = {{"DewarpData", DEWARP9}};
  m.focal_35mm = 24;
  // Only the first `WarpOp` is used: the vignette op before it and the warp after it are ignored.
  // The warp is used even though `DewarpData` is present.
  m.lens_ops = {VignOp{}, WarpOp{0.99, 0.01, -0.02, 0.001, 0.0001, -0.0002, 0.51, 0.48}, WarpOp{}};
  auto cam = lens_from_meta(m, std::nullopt);
  ASSERT_TRUE(cam.has_value());
  EXPECT_EQ(cam->kind, LensKind::DngWarp);
  EXPECT_EQ(cam->coeffs, (std::vector<double>{0.99, 0.01, -0.02, 0.001, 0.0001, -0.0002}));
  EXPECT_EQ(cam->dng_center.x, 0.51);
  EXPECT_EQ(cam->dng_center.y, 0.48);
  // The warp centre is a fraction of (W − 1, H − 1): 3999 × 0.51 = 2039.49.
  EXPECT_EQ(cam->cx, 3999 * 0.51);
  EXPECT_EQ(cam->cy, 2999 * 0.48);
  // The focal length still comes from the ordinary sources (here the 35 mm rule), not from
  // `DewarpData`.
  EXPECT_DOUBLE_EQ(cam->fx, 24 * 5000 / std::hypot(36.0, 24.0));

  m.lens_ops = {WarpOp{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5}};  // centre (0.5, 0.5) is the image centre
  // Unlike `DewarpData`, the DNG warp keeps an override's focal length.
  cam = lens_from_meta(m, 3600.0);
  ASSERT_TRUE(cam.has_value());
  EXPECT_EQ(cam->cx, CX0);
  EXPECT_EQ(cam->cy, CY0);
  EXPECT_EQ(cam->fx, 3600.0);
}

}  // namespace
}  // namespace tsl
