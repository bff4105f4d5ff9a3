// Dense ties: the helpers on hand-made inputs, the pair on a generated flight judged by its
// true geometry, and the ways a pair gives nothing.
#include "dense/dense_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "drivers/dense_stage.h"
#include "linalg/stats.h"
#include "support/cpu_paths.h"
#include "support/log_capture.h"
#include "support/flight_fixture.h"
#include "support/test_util.h"
#include "util/error.h"

namespace tsl {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

TEST(BalancedSubsample, CapAtOrAboveTheCountKeepsEveryPointInOrder) {
  const std::vector<Vec2> pts = {{5, 5}, {1, 2}, {1, 2}, {9, 0}};
  for (size_t cap : {4, 5, 100}) EXPECT_EQ(balanced_subsample(pts, cap, 7), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(balanced_subsample({}, 3, 7).empty());
}

// One point per occupied cell first: 100 clusters of 5 points, one cluster per cell of the
// 10 x 10 partition, cap 100 takes exactly one point of each.
TEST(BalancedSubsample, TakesOnePointPerCellBeforeAnySecond) {
  std::vector<Vec2> pts;
  for (int cx = 0; cx < 10; ++cx)
    for (int cy = 0; cy < 10; ++cy)
      for (int k = 0; k < 5; ++k) pts.push_back({cx * 10.0 + 1 + k * 0.1, cy * 10.0 + 1 + k * 0.1});
  const std::vector<size_t> keep = balanced_subsample(pts, 100, 42);
  ASSERT_EQ(keep.size(), 100u);
  std::vector<int> per_cluster(100, 0);
  for (size_t k : keep) ++per_cluster[k / 5];
  for (int c = 0; c < 100; ++c) EXPECT_EQ(per_cluster[c], 1) << c;
  // No index twice, and the same seed gives the same choice; another seed another one.
  std::vector<size_t> sorted = keep;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(balanced_subsample(pts, 100, 42), keep);
  EXPECT_NE(balanced_subsample(pts, 100, 43), keep);
  EXPECT_EQ(balanced_subsample(pts, 30, 42).size(), 30u);
}

// All points equal: one cell; the first taken has the smallest random key, the rest follow
// shuffled, every index at most once.
TEST(BalancedSubsample, AllPointsEqualFallInOneCell) {
  const std::vector<Vec2> pts(20, Vec2{3.0, 4.0});
  const uint64_t seed = 11;
  uint64_t state = (seed * 0x9E3779B97F4A7C15ull) | 1u;
  std::vector<double> key(20);
  for (double& k : key) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    k = static_cast<double>(state >> 11) * 0x1p-53;
  }
  const size_t smallest = static_cast<size_t>(std::min_element(key.begin(), key.end()) - key.begin());
  const std::vector<size_t> keep = balanced_subsample(pts, 8, seed);
  ASSERT_EQ(keep.size(), 8u);
  EXPECT_EQ(keep[0], smallest);
  std::vector<size_t> all = balanced_subsample(pts, 19, seed);
  EXPECT_EQ(all[0], smallest);
  EXPECT_FALSE(std::is_sorted(all.begin() + 1, all.end()));  // the rest is shuffled
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(SampleBilinearNan, ValuesEdgesAndHoles) {
  // 3 x 2 plane: v(x, y) = x + 10 y, with a hole at (2, 1).
  std::vector<float> p = {0, 1, 2, 10, 11, NaN};
  EXPECT_FLOAT_EQ(sample_bilinear_nan(p, 3, 2, 0.5f, 0.5f), 5.5f);
  EXPECT_FLOAT_EQ(sample_bilinear_nan(p, 3, 2, 0.0f, 1.0f), 10.0f);  // on the last row
  EXPECT_FLOAT_EQ(sample_bilinear_nan(p, 3, 2, 0.0f, 0.0f), 0.0f);
  struct Case {
    float x, y;
  };
  for (Case c : {Case{-0.01f, 0}, Case{0, -0.01f}, Case{2.01f, 0}, Case{0, 1.01f}, Case{NaN, 0}, Case{0, NaN},
                 Case{1.5f, 0.5f}, Case{2.0f, 1.0f},
                 Case{1.0f, 0.0f}})  // the hole is a tap, even with weight 0
    EXPECT_TRUE(std::isnan(sample_bilinear_nan(p, 3, 2, c.x, c.y))) << c.x << "," << c.y;
}

TEST(MaskedMedian, MedianUnderTheMaskPlusAnOffset) {
  const std::vector<float> p = {9, 1, 2, 3, 100};
  EXPECT_DOUBLE_EQ(masked_median(p, std::vector<uint8_t>{0, 1, 1, 1, 0}), 2.0 + 1e-4);
  EXPECT_DOUBLE_EQ(masked_median(p, std::vector<uint8_t>{1, 1, 0, 0, 0}), 5.0 + 1e-4);
  EXPECT_TRUE(std::isnan(masked_median(p, std::vector<uint8_t>(5, 0))));
}

TEST(GatherPoints, KeepsTheIndexOrderAndRejectsOutOfRange) {
  const std::vector<Vec2> pts = {{0, 0}, {1, 1}, {2, 2}};
  const std::vector<Vec2> got = gather_points(pts, std::vector<size_t>{2, 0});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].x, 2.0);
  EXPECT_EQ(got[1].x, 0.0);
  EXPECT_THROW(gather_points(pts, std::vector<size_t>{3}), InternalError);
}

// A lattice of flows: a smooth ramp (a roof seen with growing parallax), a rough patch whose
// flows scatter by cells (a canopy), and single candidates off their surroundings (a wall's
// edge matched along the epipolar line).
TEST(FlowAgreesWithNeighbours, KeepsSmoothAndRoughSurfacesAndDropsLoneErrors) {
  struct Case {
    const char* name;
    std::vector<float> u;  // 6 x 6 lattice, row by row; NaN where no candidate
    std::vector<uint8_t> expect;
  };
  std::vector<float> ramp(36), rough(36);
  for (size_t k = 0; k < 36; ++k) {
    ramp[k] = 20.0f + 0.5f * static_cast<float>(k % 6);
    rough[k] = 30.0f + static_cast<float>((k * 7) % 5) * 1.5f;  // 30 .. 36
  }
  std::vector<float> ramp_error = ramp, rough_error = rough, sparse(36, NaN);
  ramp_error[14] = 32.0f;   // 10 cells off a ramp of 21-22
  rough_error[21] = 60.0f;  // far beyond the patch's scatter
  for (size_t k : {0, 1, 6, 7}) sparse[k] = 5.0f;  // a corner of 4: each has 3 neighbours
  std::vector<uint8_t> all(36, 1), ramp_keep = all, rough_keep = all, sparse_keep(4, 0);
  ramp_keep[14] = 0;
  rough_keep[21] = 0;
  const std::vector<Case> cases = {
      {"ramp", ramp, all},
      {"ramp with an error", ramp_error, ramp_keep},
      {"rough", rough, all},
      {"rough with an error", rough_error, rough_keep},
      {"too few neighbours", sparse, sparse_keep},
  };
  for (const Case& c : cases) {
    std::vector<float> u, v;
    std::vector<uint32_t> col, row;
    for (size_t k = 0; k < 36; ++k) {
      if (std::isnan(c.u[k])) continue;
      u.push_back(c.u[k]);
      v.push_back(-0.5f * c.u[k]);
      col.push_back(static_cast<uint32_t>(k % 6));
      row.push_back(static_cast<uint32_t>(k / 6));
    }
    EXPECT_EQ(flow_agrees_with_neighbours(u, v, col, row), c.expect) << c.name;
  }
  EXPECT_TRUE(flow_agrees_with_neighbours({}, {}, {}, {}).empty());
}

// --- hand-made geometry ------------------------------------------------------------------

// Two nadir cameras (north up) 100 m over flat ground, no lens distortion; footprints are
// given directly so that the overlap box is exactly what a case needs.
struct HandPair {
  std::vector<ImageMeta> images;
  std::vector<Mat3> rotations;
  std::vector<Vec3> positions;
  std::vector<PhotoPair> pairs = {{0, 1}};
  Surface surface = Surface::plane(0.0);
  ImageCache cache{1e8, [](const ImageMeta& m, double) -> std::expected<DecodedImage, std::string> {
                     return std::unexpected("cannot read " + m.path.string());
                   }};

  HandPair() {
    CameraModel cam;
    cam.width = 1000;
    cam.height = 1000;
    cam.fx = cam.fy = 500.0;
    cam.cx = cam.cy = 499.5;
    for (int k = 0; k < 2; ++k) {
      ImageMeta m;
      m.path = "/nowhere/photo_" + std::to_string(k) + ".jpg";
      m.width = m.height = 1000;
      m.lens = cam;
      images.push_back(m);
      rotations.push_back({1, 0, 0, 0, -1, 0, 0, 0, -1});
      positions.push_back({k * 20.0, 0.0, 100.0});
    }
  }

  DenseContext context(double overlap_e, double overlap_n, double gsd) {
    DenseContext ctx;
    ctx.pairs = pairs;
    ctx.photos = {images, rotations, positions};
    ctx.surface = &surface;
    ctx.cache = &cache;
    ctx.scales = {1.0, 1.0};
    ctx.dense_gsd = gsd;
    // Boxes [-100, overlap_e] and [0, 100 + overlap_e] east overlap by overlap_e; north alike.
    ctx.footprints = {{{-100, -100}, {overlap_e, -100}, {overlap_e, overlap_n}, {-100, overlap_n}},
                      {{0, 0}, {100 + overlap_e, 0}, {100 + overlap_e, 100 + overlap_n}, {0, 100 + overlap_n}}};
    return ctx;
  }
};

TEST(DensePair, ThinOrSmallOverlapsGiveNothingSilently) {
  HandPair hp;
  struct Case {
    const char* name;
    double e, n, gsd;
  };
  for (Case c : {Case{"east sliver under 10 gsd", 0.99, 50.0, 0.1}, Case{"north sliver under 10 gsd", 50.0, 0.99, 0.1},
                 Case{"grid 20 x 15 cells", 20.0, 15.0, 1.0}, Case{"no overlap at all", -5.0, 50.0, 0.1},
                 Case{"gsd not a number", 50.0, 50.0, std::nan("")}}) {
    SCOPED_TRACE(c.name);
    DenseContext ctx = hp.context(c.e, c.n, c.gsd);
    test::LogCapture log;
    EXPECT_FALSE(dense_pair(ctx, 0).has_value());
    EXPECT_TRUE(log.lines().empty());
  }
}

// A footprint with infinite vertices (a ray above the horizon) uses its finite ones.
TEST(DensePair, NonFiniteFootprintVerticesAreSkipped) {
  HandPair hp;
  DenseContext ctx = hp.context(50.0, 50.0, 0.1);
  ctx.footprints[0].push_back({std::numeric_limits<double>::infinity(), NaN});
  test::LogCapture log;
  EXPECT_FALSE(dense_pair(ctx, 0).has_value());
  // It got as far as loading photo i: the overlap stayed 50 x 50 m.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"  dense: cannot read /nowhere/photo_0.jpg"}));
}

TEST(DensePair, UnloadablePhotoLogsAndGivesNothing) {
  HandPair hp;
  int loads = 0;
  hp.cache.loader = [&](const ImageMeta& m, double) -> std::expected<DecodedImage, std::string> {
    ++loads;
    return std::unexpected("cannot read " + m.path.string());
  };
  DenseContext ctx = hp.context(40.0, 40.0, 0.2);
  test::LogCapture log;
  EXPECT_FALSE(dense_pair(ctx, 0).has_value());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"  dense: cannot read /nowhere/photo_0.jpg"}));
  EXPECT_EQ(loads, 1);  // photo j is never touched
}

TEST(DensePair, PhotoWithoutCameraModelIsAnInternalFault) {
  HandPair hp;
  hp.images[0].lens.reset();
  DenseContext ctx = hp.context(40.0, 40.0, 0.2);
  EXPECT_THROW(dense_pair(ctx, 0), InternalError);
}

// Plain grey photos: the overlap is common but has no texture, so no candidate survives.
TEST(DensePair, TexturelessOverlapGivesNothing) {
  HandPair hp;
  hp.cache.loader = [](const ImageMeta& m, double) -> std::expected<DecodedImage, std::string> {
    DecodedImage d;
    d.image = ImageU16(m.width, m.height, 3);
    std::fill(d.image.data.begin(), d.image.data.end(), uint16_t{20000});
    return d;
  };
  DenseContext ctx = hp.context(40.0, 40.0, 0.2);
  test::LogCapture log;
  EXPECT_FALSE(dense_pair(ctx, 0).has_value());
  EXPECT_TRUE(log.lines().empty());
}

// Photos of a ground of random pixels, either one ground seen by both photos or a ground of
// its own per photo. Over the same ground the flow ties nearly every lattice point.
// Independent noise gives the flow consistent vectors here and there by chance, mostly at
// near-zero flow, which agrees with any two-view geometry of the pair, so a pair of noise
// photos kept ties (and a self-calibration and terrain were built on them) until the photos
// around each tie had to look alike.
TEST(DensePair, TiesNeedTheSameGroundInBothPhotos) {
  for (const bool same_ground : {true, false}) {
    SCOPED_TRACE(same_ground ? "one ground" : "independent noise");
    HandPair hp;
    hp.cache.loader = [same_ground](const ImageMeta& m, double) -> std::expected<DecodedImage, std::string> {
      // Photo k's column x sees the ground column x + 100 k (20 m at 0.2 m a pixel).
      const uint64_t k = m.path.stem() == "photo_1" ? 1 : 0;
      const uint64_t ground = same_ground ? 0 : k + 1;
      DecodedImage d;
      d.image = ImageU16(m.width, m.height, 3);
      for (size_t y = 0; y < m.height; ++y)
        for (size_t x = 0; x < m.width; ++x) {
          uint64_t h = ((x + 100 * k) * 0x9E3779B97F4A7C15ull) ^ (y * 0xC2B2AE3D27D4EB4Full) ^ (ground * 0x165667B19E3779F9ull);
          h ^= h >> 29;
          h *= 0xBF58476D1CE4E5B9ull;
          h ^= h >> 32;
          for (size_t c = 0; c < 3; ++c) d.image.data[(y * m.width + x) * 3 + c] = static_cast<uint16_t>(h % 60000);
        }
      return d;
    };
    for (const double gsd : {0.2, 0.6}) {
      SCOPED_TRACE(gsd);
      DenseContext ctx = hp.context(60.0, 60.0, gsd);
      const auto m = dense_pair(ctx, 0);
      if (!same_ground) {
        EXPECT_FALSE(m.has_value());
        continue;
      }
      ASSERT_TRUE(m.has_value());
      // The 60 m overlap on cells of one gsd, a lattice point every 6 cells: (60 / gsd / 6)^2.
      const double lattice = std::pow(60.0 / gsd / 6.0, 2.0);
      EXPECT_GT(static_cast<double>(m->a_all.size()), 0.9 * lattice);
      // The build holds every pair's lists until the terrain model: no room beyond their size.
      EXPECT_EQ(m->a_all.capacity(), m->a_all.size());
      EXPECT_EQ(m->b_all.capacity(), m->b_all.size());
    }
  }
}

// Two photos of neighbouring flight lines 100 m over flat ground, both heading north-east, so
// that each frame's edges cut diagonally through the overlap box and the common area is a
// band between them, as on the real flights. The ground has fine, faint texture, as foliage
// has, and photo 1's position is 4 m off in the context, so the flow has 16 cells to find
// everywhere. Cells a photo does not see used to be black: the two frames' edges, in
// different places in the two images, were the strongest texture of the box and drew the
// flow of the band to wrong matches, and the pair gave no ties at all.
TEST(DensePair, FrameEdgesOfEitherPhotoDoNotMisleadTheFlow) {
  constexpr double ALT = 100.0, F = 500.0, CX = 499.5, CY = 279.5;
  constexpr size_t PW = 1000, PH = 560;  // 200 x 112 m on the ground
  const double c45 = std::sqrt(0.5);
  // Right axis (c45, -c45) points south-east, down axis (-c45, -c45) south-west; photo 1
  // stands 60 m down of photo 0, so the frames share a band 52 m wide.
  const Vec3 truth[2] = {{0.0, 0.0, ALT}, {-60.0 * c45, -60.0 * c45, ALT}};
  // Ground texture at 0.4 and 1.2 m: hashed lattice values interpolated bilinearly.
  auto ground = [](double e, double n) {
    double sum = 0.0;
    for (const double cell : {0.4, 1.2}) {
      const double gx = e / cell + 1000.0, gy = n / cell + 1000.0;
      const auto i = static_cast<uint64_t>(gx), j = static_cast<uint64_t>(gy);
      const double fx = gx - static_cast<double>(i), fy = gy - static_cast<double>(j);
      auto at = [&](uint64_t a, uint64_t b) {
        uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ static_cast<uint64_t>(cell);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return static_cast<double>(h % 2001) / 1000.0 - 1.0;
      };
      sum += (1 - fy) * ((1 - fx) * at(i, j) + fx * at(i + 1, j)) + fy * ((1 - fx) * at(i, j + 1) + fx * at(i + 1, j + 1));
    }
    return static_cast<uint16_t>(std::clamp(20000.0 + 6000.0 * sum, 0.0, 65535.0));
  };
  // The ground point (east, north) that pixel (x, y) of a photo at `p` sees.
  auto ground_of = [&](const Vec3& p, double x, double y) {
    const double r = (x - CX) / F * ALT, d = (y - CY) / F * ALT;
    return Vec2{p[0] + (r - d) * c45, p[1] - (r + d) * c45};
  };
  HandPair hp;
  hp.cache.loader = [&](const ImageMeta& m, double) -> std::expected<DecodedImage, std::string> {
    const Vec3& p = truth[m.path.stem() == "photo_1" ? 1 : 0];
    DecodedImage d;
    d.image = ImageU16(m.width, m.height, 3);
    for (size_t y = 0; y < m.height; ++y)
      for (size_t x = 0; x < m.width; ++x) {
        const Vec2 g = ground_of(p, static_cast<double>(x), static_cast<double>(y));
        std::fill_n(d.image.data.begin() + static_cast<ptrdiff_t>((y * m.width + x) * 3), 3, ground(g.x, g.y));
      }
    return d;
  };
  for (size_t k = 0; k < 2; ++k) {
    hp.images[k].width = hp.images[k].lens->width = PW;
    hp.images[k].height = hp.images[k].lens->height = PH;
    hp.images[k].lens->cy = CY;
    hp.rotations[k] = {c45, -c45, 0, -c45, -c45, 0, 0, 0, -1};  // rows: right, down, view
  }
  hp.positions = {truth[0], {truth[1][0] + 3.2, truth[1][1] + 2.4, ALT}};
  DenseContext ctx = hp.context(0.0, 0.0, 0.25);
  for (size_t k = 0; k < 2; ++k) {
    ctx.footprints[k].clear();
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {999.0, 0.0}, {999.0, 559.0}, {0.0, 559.0}})
      ctx.footprints[k].push_back(ground_of(hp.positions[k], x, y));
  }
  const auto m = dense_pair(ctx, 0);
  ASSERT_TRUE(m.has_value());
  // The cells of the band 10 m clear of both frames' edges (the erosion and the flow's border
  // leave a rim), counted on the lattice of every sixth cell of 0.25 m.
  double left = -1e9, top = 1e9;
  for (size_t k = 0; k < 2; ++k) {
    double e1 = 1e9, n2 = -1e9;
    for (const Vec2& v : ctx.footprints[k]) {
      e1 = std::min(e1, v.x);
      n2 = std::max(n2, v.y);
    }
    left = std::max(left, e1);
    top = std::min(top, n2);
  }
  size_t lattice = 0;
  for (double n = top - 3.5 * 0.25; n > top - 300.0; n -= 1.5)
    for (double e = left + 3.5 * 0.25; e < left + 300.0; e += 1.5) {
      bool inside = true;
      for (const Vec3& p : {hp.positions[0], hp.positions[1]}) {
        const double r = ((e - p[0]) - (n - p[1])) * c45, d = (-(e - p[0]) - (n - p[1])) * c45;
        inside = inside && std::fabs(r) < 90.0 && std::fabs(d) < 46.0;
      }
      lattice += inside;
    }
  EXPECT_GT(static_cast<double>(m->a_all.size()), 0.8 * static_cast<double>(lattice));
  // Every tie is the same ground point in both photos (the true poses).
  std::vector<double> err;
  for (size_t k = 0; k < m->a_all.size(); ++k) {
    const Vec2 g0 = ground_of(truth[0], m->a_all[k].x, m->a_all[k].y);
    const Vec2 g1 = ground_of(truth[1], m->b_all[k].x, m->b_all[k].y);
    err.push_back(std::hypot(g0.x - g1.x, g0.y - g1.y) / 0.2);  // in pixels of 0.2 m
  }
  EXPECT_LT(median(err), 0.2);
  EXPECT_LT(percentile(err, 95.0), 1.0);
}

// --- a generated pair --------------------------------------------------------------------

constexpr const char* PYTHON_MODULES = "numpy scipy PIL osgeo.gdal shapely";

// Two 600 x 450 photos on one leg over flat ground at the take-off height, true poses known.
class GeneratedPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::have_python_modules(PYTHON_MODULES)) return;
    auto f = test::shared_truth_flight(test::source_dir(),
                                          "--photos 2 --legs 1 --width 600 --height 450 --terrain flat --buildings 0 "
                                          "--trees 0 --gps none --vignetting 0 --exposure-ev 0.5 --jobs 2");
    if (!f)
      error_ = f.error();
    else
      flight_ = std::move(*f);
  }
  void SetUp() override {
    TSL_REQUIRE_PYTHON(PYTHON_MODULES);
    ASSERT_TRUE(flight_.has_value()) << error_;
  }

  // Where photo i's pixel a lands in photo j through the true poses and the true ground.
  static Vec2 true_match(const test::TruthFlight& f, size_t i, size_t j, Vec2 a) {
    const CameraModel& cam = *f.images[i].lens;
    const Vec2 n = cam.unproject(a.x, a.y);
    const Mat3& R = f.rotations[i];
    const double d[3] = {R[0] * n.x + R[3] * n.y + R[6], R[1] * n.x + R[4] * n.y + R[7],
                         R[2] * n.x + R[5] * n.y + R[8]};
    const Vec3& P = f.positions[i];
    const double s = (0.0 - P[2]) / d[2];
    const double g[3] = {P[0] + s * d[0] - f.positions[j][0], P[1] + s * d[1] - f.positions[j][1],
                         -f.positions[j][2]};
    const Mat3& Q = f.rotations[j];
    const double qx = Q[0] * g[0] + Q[1] * g[1] + Q[2] * g[2];
    const double qy = Q[3] * g[0] + Q[4] * g[1] + Q[5] * g[2];
    const double qz = Q[6] * g[0] + Q[7] * g[1] + Q[8] * g[2];
    return f.images[j].lens->project(qx / qz, qy / qz, f.images[j].lens->selfcal);
  }

  static std::optional<test::TruthFlight> flight_;
  static std::string error_;
};

std::optional<test::TruthFlight> GeneratedPair::flight_;
std::string GeneratedPair::error_;

// The renderings are made through a wrong terrain (3 m above the truth) and a photo shifted
// by 0.8 m, so the flow has real parallax to measure; the ties must still be true matches.
TEST_F(GeneratedPair, TiesMatchTheTrueGeometry) {
  const test::TruthFlight& f = *flight_;
  std::vector<Mat3> rotations = f.rotations;
  std::vector<Vec3> positions = f.positions;
  positions[1][0] += 0.8;
  const Surface wrong = Surface::plane(3.0);
  ImageCache cache(1e9);
  DenseOptions options;
  options.ties = 80;
  const std::vector<PhotoPair> pairs = {{0, 1}};
  const DenseContext ctx = make_dense_context(pairs, {f.images, rotations, positions}, wrong, cache, options);
  auto m = dense_pair(ctx, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->dense);
  EXPECT_FALSE(m->log_ratio.has_value());
  EXPECT_EQ(m->i, 0u);
  EXPECT_EQ(m->j, 1u);
  EXPECT_EQ(m->n, 80u);
  ASSERT_EQ(m->a.size(), 80u);
  ASSERT_EQ(m->b.size(), 80u);
  ASSERT_EQ(m->a_all.size(), m->b_all.size());
  EXPECT_GT(m->a_all.size(), 500u);
  // The residual flow the wrong terrain and pose leave, in centimetres: tens of them.
  EXPECT_GT(m->flow_cm, 10.0);

  auto errors = [&](const std::vector<Vec2>& a, const std::vector<Vec2>& b) {
    std::vector<double> e;
    for (size_t k = 0; k < a.size(); ++k) {
      const Vec2 t = true_match(f, 0, 1, a[k]);
      e.push_back(std::hypot(t.x - b[k].x, t.y - b[k].y));
    }
    return e;
  };
  EXPECT_LT(median(errors(m->a, m->b)), 0.5);
  const std::vector<double> all = errors(m->a_all, m->b_all);
  EXPECT_LT(median(all), 0.5);
  // Chosen ties are a subset of the candidates.
  for (const Vec2& p : m->a) {
    EXPECT_TRUE(std::any_of(m->a_all.begin(), m->a_all.end(), [&](const Vec2& q) { return q.x == p.x && q.y == p.y; }));
  }

  // The same pair and inputs give the same ties; a cap above the count keeps every candidate
  // in lattice order.
  auto again = dense_pair(ctx, 0);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->a.size(), m->a.size());
  for (size_t k = 0; k < m->a.size(); ++k) {
    EXPECT_EQ(again->a[k].x, m->a[k].x);
    EXPECT_EQ(again->b[k].y, m->b[k].y);
  }
  DenseContext wide = ctx;
  wide.tie_cap = 1000000;
  auto every = dense_pair(wide, 0);
  ASSERT_TRUE(every.has_value());
  ASSERT_EQ(every->a.size(), every->a_all.size());
  for (size_t k = 0; k < every->a.size(); ++k) EXPECT_EQ(every->a[k].x, every->a_all[k].x);
}

// The loop gives the same pairs, in pair order, on one thread and on several.
TEST_F(GeneratedPair, FlowLoopIsIndependentOfThreads) {
  const test::TruthFlight& f = *flight_;
  ImageCache cache(1e9);
  const std::vector<PhotoPair> pairs = {{0, 1}, {0, 1}, {0, 1}};
  const Surface plane = Surface::plane(0.0);
  const DenseContext ctx = make_dense_context(pairs, {f.images, f.rotations, f.positions}, plane, cache, DenseOptions{});
  test::LogCapture log;
  const std::vector<PairMatch> one = run_dense_flow(ctx, 1);
  // A photo's decode leaves the cache with its last pair.
  EXPECT_TRUE(cache.entries.empty());
  const std::vector<PairMatch> three = run_dense_flow(ctx, 3);
  EXPECT_TRUE(cache.entries.empty());
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(three.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(one[k].a_all.size(), three[k].a_all.size());
    EXPECT_EQ(one[k].flow_cm, three[k].flow_cm);
    for (size_t t = 0; t < one[k].a.size(); ++t) EXPECT_EQ(one[k].b[t].x, three[k].b[t].x);
  }
  // The true poses over the true ground leave almost no flow.
  EXPECT_LT(one[0].flow_cm, 5.0);
}

// The renderings' sampling runs on the vector path where the processor has it: the pair's
// ties are the plain path's to the bit.
TEST_F(GeneratedPair, EveryPathGivesThePlainPathsTies) {
  const test::TruthFlight& f = *flight_;
  std::vector<Vec3> positions = f.positions;
  positions[1][0] += 0.8;
  const Surface wrong = Surface::plane(3.0);
  const std::vector<PhotoPair> pairs = {{0, 1}};
  auto ties = [&] {
    ImageCache cache(1e9);
    const DenseContext ctx = make_dense_context(pairs, {f.images, f.rotations, positions}, wrong, cache, DenseOptions{});
    return dense_pair(ctx, 0);
  };
  std::optional<PairMatch> plain;
  {
    const test::ScopedCpuFeatures off({});
    plain = ties();
  }
  ASSERT_TRUE(plain.has_value());
  for (const test::CpuPath& path : test::cpu_paths()) {
    SCOPED_TRACE(path.name);
    const test::ScopedCpuFeatures allowed(path.features);
    const auto got = ties();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->a_all.size(), plain->a_all.size());
    for (size_t k = 0; k < plain->a_all.size(); ++k) {
      EXPECT_EQ(got->a_all[k].x, plain->a_all[k].x);
      EXPECT_EQ(got->a_all[k].y, plain->a_all[k].y);
      EXPECT_EQ(got->b_all[k].x, plain->b_all[k].x);
      EXPECT_EQ(got->b_all[k].y, plain->b_all[k].y);
    }
    EXPECT_EQ(got->flow_cm, plain->flow_cm);
  }
}

}  // namespace
}  // namespace tsl
