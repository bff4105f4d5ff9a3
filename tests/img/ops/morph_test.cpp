/*
 * Tests erosion and dilation of byte masks with a square window. morph_mask is checked at the
 * borders, with even and tiny windows, against a row-band form that fills the same result band by
 * band, and against OpenCV. The random masks hold arbitrary non-zero bytes, so every comparison
 * also checks that any non-zero byte counts as set and comes out as 1.
 */
#include "img/ops/morph.h"

#include <gtest/gtest.h>

#include <random>

#include "img/ops/ops_test_util.h"
#include "util/error.h"
#include "util/text.h"

namespace tsl {
namespace {

// Each cell is set with chance percent_set out of 100; a set cell gets 1 plus a second draw in
// 0..99, so 1..100 and never 0, left unnormalised.
std::vector<uint8_t> random_mask(size_t n, uint32_t seed, int percent_set) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 99);
  std::vector<uint8_t> m(n);
  for (uint8_t& v : m) v = dist(rng) < percent_set ? static_cast<uint8_t>(1 + dist(rng)) : 0;  // any non-zero
  return m;
}

TEST(MorphMask, BordersNeitherErodeNorGrow) {
  const std::vector<uint8_t> full(6 * 4, 255), clear(6 * 4, 0);
  // An all-255 mask eroded with a 5-wide window stays all 1, so cells outside the mask never count
  // as clear. A clear mask dilated stays 0, so they never count as set either.
  EXPECT_EQ(morph_mask(full, 6, 4, 5, false), std::vector<uint8_t>(24, 1));
  EXPECT_EQ(morph_mask(clear, 6, 4, 5, true), std::vector<uint8_t>(24, 0));
}

TEST(MorphMask, WindowIsForcedOddAndSmallWindowsOnlyNormalise) {
  const std::vector<uint8_t> m = random_mask(17 * 11, 1, 40);
  for (bool dilate : {false, true}) {
    SCOPED_TRACE(dilate);
    // Windows 4 and 5 agree, so an even window acts as the next odd one.
    EXPECT_EQ(morph_mask(m, 17, 11, 4, dilate), morph_mask(m, 17, 11, 5, dilate));
    std::vector<uint8_t> normalised(m.size());
    for (size_t i = 0; i < m.size(); ++i) normalised[i] = m[i] != 0;
    // Windows 0 and 1 leave the shape as it is and only turn each non-zero byte into 1.
    EXPECT_EQ(morph_mask(m, 17, 11, 0, dilate), normalised);
    EXPECT_EQ(morph_mask(m, 17, 11, 1, dilate), normalised);
  }
  // 17 x 10 disagrees with the 187-value mask.
  EXPECT_THROW(morph_mask(m, 17, 10, 3, true), InternalError);
  // A window far larger than the mask covers all of it.
  EXPECT_EQ(morph_mask(m, 17, 11, ~uint64_t{0}, true), std::vector<uint8_t>(m.size(), 1));
}

// Bands of rows, filled in any order, give the whole result: the cut's cell stages split a
// window's erosion over threads this way. Bands as short as one row and as tall as the mask,
// windows taller than a band, and masks only a row high or a column wide.
TEST(MorphMask, RowBandsInAnyOrderGiveTheWholeResult) {
  struct Case {
    size_t w, h, band;
    uint64_t window;
  };
  // Cases cover a band as tall as the mask (11), a 15 window on bands of 2 rows, a mask one column
  // wide and one a single row high.
  const Case cases[] = {{17, 11, 1, 3}, {17, 11, 4, 7}, {17, 11, 11, 3}, {9, 23, 2, 15}, {1, 8, 3, 3}, {8, 1, 1, 7}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> m = random_mask(c.w * c.h, static_cast<uint32_t>(c.w * 31 + c.h), 60);
    for (bool dilate : {false, true}) {
      SCOPED_TRACE(format("{}x{} bands of {} window {} dilate {}", c.w, c.h, c.band, c.window, dilate));
      // out starts at 9, so any cell no band writes shows up in the comparison.
      std::vector<uint8_t> out(m.size(), 9), horizontal;
      // A rounded-up division; for h = 11 and bands of 4 this gives 3 bands: rows 0-4, 4-8 and
      // 8-11, the last one short. They are filled last band first.
      const size_t bands = (c.h + c.band - 1) / c.band;
      for (size_t b = bands; b-- > 0;)
        morph_mask_rows(m, c.w, c.h, c.window, dilate, b * c.band, std::min(c.h, (b + 1) * c.band), out, horizontal);
      EXPECT_EQ(out, morph_mask(m, c.w, c.h, c.window, dilate));
    }
  }
  std::vector<uint8_t> m(6 * 4, 1), out(6 * 4), horizontal;
  // Equal first and end rows select no rows, so out keeps its zeros.
  morph_mask_rows(m, 6, 4, 3, false, 2, 2, out, horizontal);  // no rows: nothing written
  EXPECT_EQ(out, std::vector<uint8_t>(24, 0));
  // End row 5 lies past the mask's 4 rows.
  EXPECT_THROW(morph_mask_rows(m, 6, 4, 3, false, 3, 5, out, horizontal), InternalError);
  std::vector<uint8_t> short_out(23);
  // out holds 23 values, one short of 6 x 4.
  EXPECT_THROW(morph_mask_rows(m, 6, 4, 3, false, 0, 4, short_out, horizontal), InternalError);
}

TEST(MorphMask, AgreesWithOpenCv) {
  TSL_REQUIRE_OPS_ORACLE();
  test::TempDir dir;
  const size_t w = 53, h = 41;
  // About 3% and 85% of cells set.
  const std::vector<uint8_t> sparse = random_mask(w * h, 2, 3), dense = random_mask(w * h, 3, 85);
  test::save_raw<uint8_t>(dir / "sparse.u8", sparse);
  test::save_raw<uint8_t>(dir / "dense.u8", dense);
  // The Python side makes each window odd with window | 1, so 4 and 60 run as 5 and 61.
  const uint64_t windows[] = {3, 4, 7, 15, 60};
  const std::string code = R"(
k = 0
for name in ('sparse', 'dense'):
    m = (np.fromfile(name + '.u8', np.uint8).reshape(41, 53) != 0).astype(np.uint8)
    for window in (3, 4, 7, 15, 60):
        se = np.ones((window | 1, window | 1), np.uint8)
        cv2.dilate(m, se).tofile(f'out{k}.u8'); k += 1
        cv2.erode(m, se).tofile(f'out{k}.u8'); k += 1
)";
  ASSERT_TRUE(test::run_python_oracle(dir.path(), code));
  size_t k = 0;
  for (const std::vector<uint8_t>* m : {&sparse, &dense}) {
    for (uint64_t window : windows) {
      // Dilate before erode, matching the order in which the Python loop numbers its files.
      for (bool dilate : {true, false}) {
        SCOPED_TRACE(format("{} window {} dilate {}", m == &sparse ? "sparse" : "dense", window, dilate));
        EXPECT_EQ(morph_mask(*m, w, h, window, dilate), test::load_raw<uint8_t>(dir / format("out{}.u8", k++)));
      }
    }
  }
}

}  // namespace
}  // namespace tsl
