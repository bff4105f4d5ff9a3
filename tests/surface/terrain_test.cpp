#include "surface/terrain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>

#include "support/log_capture.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {
namespace {

double hill(double e, double n) { return 3.0 * std::exp(-((e - 10) * (e - 10) + (n + 5) * (n + 5)) / 400.0) + 0.02 * e; }

// Nadir photos 60 m above the ground on a 3 x 3 grid of stations, 400 x 300 px at fx 400
// (footprint 60 m x 45 m), without distortion.
struct Block {
  std::vector<ImageMeta> images;
  std::vector<Mat3> rotations;
  std::vector<Vec3> positions;

  PlacedPhotos photos() const { return {images, rotations, positions}; }

  Block() {
    CameraModel cam;
    cam.width = 400;
    cam.height = 300;
    cam.fx = cam.fy = 400;
    cam.cx = 200;
    cam.cy = 150;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        ImageMeta m;
        m.width = 400;
        m.height = 300;
        m.lens = cam;
        images.push_back(m);
        rotations.push_back({1, 0, 0, 0, -1, 0, 0, 0, -1});
        positions.push_back({-20.0 + 20.0 * c, -15.0 + 15.0 * r, 60.0});
      }
    }
  }

  // The pixel of photo i that sees ground point p.
  Vec2 pixel(size_t i, const Vec3& p) const {
    const Mat3& r = rotations[i];
    const Vec3 d = {p[0] - positions[i][0], p[1] - positions[i][1], p[2] - positions[i][2]};
    const double x = r[0] * d[0] + r[1] * d[1] + r[2] * d[2];
    const double y = r[3] * d[0] + r[4] * d[1] + r[5] * d[2];
    const double z = r[6] * d[0] + r[7] * d[1] + r[8] * d[2];
    return images[i].lens->project(x / z, y / z, images[i].lens->selfcal);
  }

  bool sees(size_t i, const Vec2& px) const { return px.x >= 0 && px.y >= 0 && px.x < 400 && px.y < 300; }

  // Ties of every pair over ground points on a 1.5 m lattice of the hill.
  std::vector<PairMatch> ties() const {
    std::vector<PairMatch> out;
    for (size_t i = 0; i < images.size(); ++i) {
      for (size_t j = i + 1; j < images.size(); ++j) {
        PairMatch pm;
        pm.i = i;
        pm.j = j;
        for (double e = -50; e <= 50; e += 1.5) {
          for (double n = -40; n <= 40; n += 1.5) {
            const Vec3 p = {e, n, hill(e, n)};
            const Vec2 a = pixel(i, p), b = pixel(j, p);
            if (!sees(i, a) || !sees(j, b)) continue;
            pm.a_all.push_back(a);
            pm.b_all.push_back(b);
          }
        }
        if (!pm.a_all.empty()) out.push_back(std::move(pm));
      }
    }
    return out;
  }
};

// One pair too short to triangulate: it only says which kind of ties the model is made from.
std::vector<PairMatch> ties_of_kind(bool dense) {
  PairMatch pair;
  pair.i = 0;
  pair.j = 1;
  pair.dense = dense;
  return {pair};
}

TEST(Terrain, RecoversAHillFromTriangulatedTies) {
  Block block;
  auto ties = block.ties();
  // A few wild correspondences: a point 20 m off that the rejection must drop.
  ties[0].a_all.push_back(block.pixel(0, {-5, -5, 20.0}));
  ties[0].b_all.push_back(block.pixel(1, {-5, -5, 20.0}));
  test::LogCapture capture;
  const Surface s = build_dsm_surface(block.photos(), 0.0, std::nullopt, ties, DsmOptions{});
  ASSERT_TRUE(s.z.has_value());
  double worst = 0.0;
  for (double e = -25; e <= 25; e += 2.5)
    for (double n = -18; n <= 18; n += 2.5) worst = std::max(worst, std::abs(s.height_at(e, n) - hill(e, n)));
  EXPECT_LT(worst, 0.25);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("  triangulation: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" points from all inlier correspondences"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("  surface: DSM ", 0), 0u) << lines[1];
}

TEST(Terrain, TriangulationDropsShortPairsParallelRaysAndPointsBehind) {
  Block block;
  PairMatch four;  // fewer than 5 inliers
  four.i = 0, four.j = 1;
  for (int k = 0; k < 4; ++k) {
    const Vec3 p = {-10.0 + k, 0.0, 0.0};
    four.a_all.push_back(block.pixel(0, p));
    four.b_all.push_back(block.pixel(1, p));
  }
  EXPECT_TRUE(triangulate_ties(block.photos(), std::span(&four, 1)).empty());
  PairMatch same = four;  // the same pixel in two photos one above the other: parallel rays
  same.j = 0;
  same.a_all.push_back(same.a_all[0]);
  same.b_all = same.a_all;
  EXPECT_TRUE(triangulate_ties(block.photos(), std::span(&same, 1)).empty());
  four.a_all.push_back(block.pixel(0, {-6.0, 0.0, 0.0}));
  four.b_all.push_back(block.pixel(1, {-6.0, 0.0, 0.0}));
  const auto pts = triangulate_ties(block.photos(), std::span(&four, 1));
  ASSERT_EQ(pts.size(), 5u);
  EXPECT_NEAR(pts[4][0], -6.0, 1e-6);
  EXPECT_NEAR(pts[4][2], 0.0, 1e-6);
}

TEST(Terrain, TooFewPointsGiveThePlaneAndOnlyTheFinalCallSaysSo) {
  Block block;
  auto relief = [](size_t n) {
    std::vector<Vec3> pts;
    for (size_t k = 0; k < n; ++k) pts.push_back({-20.0 + static_cast<double>(k), 5.0 * std::sin(k), 1.0});
    return pts;
  };
  struct Case {
    size_t points;
    bool final;
    bool dsm;
    size_t lines;
  };
  const Case cases[] = {{29, true, false, 1}, {30, true, true, 1}, {29, false, false, 0}, {30, false, true, 0}};
  for (const Case& c : cases) {
    test::LogCapture capture;
    const Surface s = build_dsm_surface(block.photos(), 2.0, relief(c.points), {}, {.cell = std::nullopt, .verbose = c.final});
    EXPECT_EQ(s.z.has_value(), c.dsm) << c.points;
    if (!c.dsm) {
      EXPECT_EQ(s.z0, 2.0);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.lines) << c.points;
    if (c.lines && !c.dsm) {
      EXPECT_EQ(lines[0], "  surface: too few tie points for a DSM -> plane");
    }
  }
}

TEST(Terrain, ReliefPointsReplaceTheTriangulationOnlyWhenAtLeastAsMany) {
  Block block;
  const auto ties = block.ties();
  const size_t tri = triangulate_ties(block.photos(), ties).size();
  ASSERT_GT(tri, 100u);
  std::vector<Vec3> relief;
  for (size_t k = 0; k < tri; ++k) relief.push_back({-20.0 + 40.0 * (k % 50) / 50.0, -15.0 + 30.0 * (k / 50) / (tri / 50.0), 7.0});
  {
    test::LogCapture capture;
    const Surface s = build_dsm_surface(block.photos(), 0.0, relief, ties, {.cell = 0.5});
    ASSERT_TRUE(s.z);
    EXPECT_NEAR(s.height_at(0, 0), 7.0, 1e-3);  // the flat relief points won
    EXPECT_EQ(s.cell, 0.5);                       // dsm_cell given: exactly that
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].rfind("  surface: DSM ", 0), 0u);
  }
  relief.pop_back();
  test::LogCapture capture;
  const Surface s = build_dsm_surface(block.photos(), 0.0, relief, ties, {.cell = 0.5});
  EXPECT_NEAR(s.height_at(10, -5), hill(10, -5), 0.25);
  EXPECT_EQ(capture.lines()[0], "  triangulation: " + std::to_string(tri) + " points from all inlier correspondences");
}

// Gap filling over scenes given as measured points on a 0.5 m lattice of the block: `z` is
// the true top surface, `seen` says where a point was measured. Each case probes places
// where the fill must follow the ground, or the roof, that encloses a gap.
TEST(Terrain, GapsFillFromWhatEnclosesThem) {
  const auto house = [](double e, double n, double half_e, double half_n) {
    return std::abs(e) <= half_e && std::abs(n) <= half_n;
  };
  struct Probe {
    double e, n, z;
  };
  struct Case {
    const char* name;
    std::function<double(double, double)> z;
    std::function<bool(double, double)> seen;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      // A textured roof 8 m up in a bare field: no ground point within 10 m of its walls.
      // The empty field round it is ground, not a skirt of roof.
      {"house in a bare field", [&](double e, double n) { return house(e, n, 5, 4) ? 8.0 : 0.0; },
       [&](double e, double n) { return house(e, n, 5, 4) || !house(e, n, 15, 14); },
       {{0, 0, 8.0}, {8, 0, 0.0}, {0, 7, 0.0}, {12, 10, 0.0}}},
      // A plain roof measured only along a 2.5 m rim: the gap it encloses stays roof.
      {"textureless roof", [&](double e, double n) { return house(e, n, 8, 6) ? 8.0 : 0.0; },
       [&](double e, double n) { return !house(e, n, 8, 6) || !house(e, n, 5.5, 3.5); },
       {{0, 0, 8.0}, {3, 2, 8.0}, {11, 0, 0.0}}},
      // Bare ground rising 3 m to a terrace in the east, which has no points past 25 m east:
      // the unmeasured strip carries on at the terrace's height, not the trend plane's.
      {"terrace beyond the points", [](double e, double) { return 3.0 / (1.0 + std::exp(-(e - 12.0))); },
       [](double e, double) { return e < 25.0; },
       {{40, 0, 3.0}, {48, -30, 3.0}, {-30, 10, 0.0}}},
      // A ridge whose east flank rises 10 % to the east, with a field without points from 15 m
      // east to the block's edge: the ground on three sides of it measures the flank, and the
      // field follows that slope instead of sinking towards the mean of the lower ground
      // west of it (once 0.4 to 0.6 m low).
      {"field on a hillside", [](double e, double) { return 0.1 * std::abs(e); },
       [](double e, double n) { return !(e > 15 && std::abs(n) < 12); },
       {{25, 0, 2.5}, {35, 0, 3.5}, {45, 0, 4.5}}},
      // Level ground in the west bending into a hillside that rises 10 % to the east, whose
      // last 25 m no tie reaches: the block's eastern corners, which one photo each sees (east
      // of 30 m, more than 22.5 m north or south), carry on up the slope measured at the
      // ties' edge, not at the level there.
      {"hillside beyond the points", [](double e, double) { return 0.5 * std::log1p(std::exp(e / 5.0)); },
       [](double e, double) { return e < 25.0; },
       {{38, 32, 3.8}, {40, -30, 4.0}, {48, 30, 4.8}}},
      // A level field without points in a hollow, banks rising to 6 m from 2 m beyond it on
      // every side: the field is held at the level ground round it. The wide means and plane
      // fits of the fill once reached the banks and stood its middle 3 m up.
      {"field in a hollow",
       [](double e, double n) { return std::clamp(std::max(std::abs(e), std::abs(n)) - 16.0, 0.0, 6.0); },
       [](double e, double n) { return !(std::abs(e) < 14 && std::abs(n) < 14); },
       {{0, 0, 0.0}, {10, 0, 0.0}, {10, 10, 0.0}, {-10, -10, 0.0}}},
      // A ridge running north-south (3 m high, 1 m down 20 m either side) across a field 40 m
      // wide without points: the field's rim rises to the ridge on its north and south sides
      // only, so the membrane sank its middle to 1.8 m; far from the rim (18 m and more, the
      // middle) the fill carries on the flanks' slopes and keeps the ridge.
      {"ridge across a wide field", [](double e, double) { return 3.0 - e * e / 200.0; },
       [](double e, double n) { return !(std::abs(e) < 20 && std::abs(n) < 20); },
       {{0, 0, 3.0}}},
      // A textured roof measured to its walls (the grid's last roof cell is centred at 5.25 m
      // east): the final smoothing once pulled it down to 5.6 m; it keeps its height up to
      // the edge, and the ground beside it stays ground.
      {"roof edge", [&](double e, double n) { return house(e, n, 5, 4) ? 8.0 : 0.0; },
       [](double, double) { return true; },
       {{4.75, 0, 8.0}, {5.25, 0, 8.0}, {5.75, 0, 0.0}, {6.25, 0, 0.0}}},
      // A textured roof whose south wall no tie reaches for 8 m: neither the last 2 m of
      // roof nor the first 1.5 m of ground in front of it. The one gap across the wall has
      // more roof than ground on its rim; counted whole as roof, it stood the ground in front
      // of the wall 8 m up. Each side of it follows the side it is nearer.
      {"gap across a wall", [&](double e, double n) { return house(e, n, 6, 5) ? 8.0 : 0.0; },
       [](double e, double n) { return !(std::abs(e) < 4 && n > -6.5 && n < -3); },
       {{0, -6.0, 0.0}, {2, -5.75, 0.0}, {0, -4.25, 8.0}, {-3, -3.75, 8.0}, {0, 0, 8.0}}},
  };
  Block block;
  for (const Case& c : cases) {
    std::vector<Vec3> points;
    for (double e = -50; e <= 50; e += 0.5)
      for (double n = -37.5; n <= 37.5; n += 0.5)
        if (c.seen(e, n)) points.push_back({e, n, c.z(e, n)});
    const Surface s = build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = 0.5, .verbose = false});
    ASSERT_TRUE(s.z) << c.name;
    for (const Probe& p : c.probes)
      EXPECT_NEAR(s.height_at(p.e, p.n), p.z, 0.3) << c.name << " at " << p.e << ", " << p.n;
  }
}

// Ground rising 2 m westwards from 5 m west of the centre and levelling out, with no tie over
// the south-west field (west of -15 m, south of 0) that runs out to the block's south-west
// corner, which one photo alone sees (west of -30 m, south of -22.5 m). The field beside the
// corner, which several photos see, meets the ground extrapolated into the corner: held at
// the fill scales' level at the ties' edge there, it stood 0.3 to 0.4 m low.
TEST(Terrain, AFieldRunningOutToTheOnePhotoGroundMeetsItsExtrapolation) {
  const auto z = [](double e, double) { return 2.0 * std::tanh(std::max(-5.0 - e, 0.0) / 20.0); };
  std::vector<Vec3> points;
  for (double e = -50; e <= 50; e += 0.5)
    for (double n = -37.5; n <= 37.5; n += 0.5)
      if (!(e < -15 && n < 0)) points.push_back({e, n, z(e, n)});
  Block block;
  const Surface s = build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = 0.5, .verbose = false});
  ASSERT_TRUE(s.z);
  for (const auto& [e, n] : {std::pair{-25.0, -30.0}, {-25.0, -25.0}, {-25.0, -20.0}, {-20.0, -30.0}})
    EXPECT_NEAR(s.height_at(e, n), z(e, n), 0.3) << e << ", " << n;
}

// Level ground measured in the west half of the block; the east half, which several photos
// see, holds no tie but three lone groups a few metres apart, one 1.5 m up (a bush). The
// nearest measured cells to the north-east corner, which one photo alone sees, are those
// groups: their few cells fix no plane, and the slope of one carried 25 m on stood the corner
// 5 to 7 m high. The corner keeps within the heights measured nearby.
TEST(Terrain, FewLoneTiesBesideTheOnePhotoGroundCarryNoSlope) {
  std::vector<Vec3> points;
  for (double e = -50; e <= -5; e += 0.5)
    for (double n = -37.5; n <= 37.5; n += 0.5) points.push_back({e, n, 0.0});
  for (const Vec3& lone : {Vec3{18.0, 12.0, 0.0}, Vec3{22.0, 12.0, 0.0}, Vec3{20.0, 16.0, 1.5}})
    for (double de = 0.0; de < 1.0; de += 0.5)
      for (double dn = 0.0; dn < 1.0; dn += 0.5) points.push_back({lone[0] + de, lone[1] + dn, lone[2]});
  Block block;
  const Surface s = build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = 0.5, .verbose = false});
  ASSERT_TRUE(s.z);
  for (const auto& [e, n] : {std::pair{40.0, 32.0}, {45.0, 35.0}, {35.0, 30.0}}) {
    EXPECT_GT(s.height_at(e, n), -0.2) << e << ", " << n;
    EXPECT_LT(s.height_at(e, n), 1.6) << e << ", " << n;
  }
}

// The gap fill relaxes the grid in ranges of rows on the workers: one worker or all give the
// same grid, bit for bit (a fine cell, so that the grid spans many ranges).
TEST(Terrain, GapFillIsTheSameWhateverTheWorkers) {
  std::vector<Vec3> points;
  for (double e = -50; e <= 50; e += 0.5)
    for (double n = -37.5; n <= 37.5; n += 0.5)
      if (!(std::abs(e) < 14 && std::abs(n) < 14)) points.push_back({e, n, hill(e, n)});
  Block block;
  const auto build = [&] { return build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = 0.15, .verbose = false}); };
  const Surface all = build();
  const BudgetCap one(1);
  const Surface single = build();
  ASSERT_TRUE(all.z && single.z);
  EXPECT_TRUE(*all.z == *single.z);
}

// Sparse ties on a hill among densely measured flat ground: the outlier test once counted
// every cell without points at the median height of all points, so that on a hill standing
// metres above the flat majority every good point failed, and the model dropped to the
// flat ground there. It holds the hill now, and a wild point on it still fails.
TEST(Terrain, SparsePointsOnAHillPassTheOutlierTest) {
  const auto z = [](double e, double n) { return 6.0 * std::exp(-((e - 20) * (e - 20) + (n - 10) * (n - 10)) / 1250.0); };
  std::vector<Vec3> points;
  for (double e = -50; e <= 50; e += 0.5)
    for (double n = -37.5; n <= 37.5; n += 0.5) {
      const bool hill = std::hypot(e - 20, n - 10) < 30.0;
      // The hill is measured on a 2 m lattice only (a point in every fourth 1 m cell), the flat
      // ground round it densely.
      if (!hill || (std::fmod(e + 50, 2.0) == 0.0 && std::fmod(n + 37.5, 2.0) == 0.0)) points.push_back({e, n, z(e, n)});
    }
  points.push_back({14.0, 4.0, z(14, 4) + 5.0});  // a wild point on the hillside
  Block block;
  const Surface s = build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = 1.0, .verbose = false});
  ASSERT_TRUE(s.z);
  for (const auto& [e, n] : {std::pair{20.0, 10.0}, {8.0, 0.0}, {32.0, 24.0}, {14.0, 4.0}, {-30.0, -20.0}})
    EXPECT_NEAR(s.height_at(e, n), z(e, n), 0.25) << e << ", " << n;
}

// Roofs whose ties are few among densely measured ground, 1 m cells: the outlier test once
// counted a window's empty cells at the ground round them, and its median took the ground's
// height wherever the walls' ground outnumbered the roof's cells, so every point on such a
// roof failed and the model dropped to the ground there. Ties that measured neighbours bear
// out hold the roof now; a wild point alone on the ground still fails.
TEST(Terrain, FewTiesOnARoofPassTheOutlierTest) {
  struct Case {
    const char* name;
    std::function<bool(double, double)> measured_on_roof;  // which roof places hold a point
  };
  const auto on_roof = [](double e, double n) { return std::abs(e) <= 7 && std::abs(n) <= 5; };
  const Case cases[] = {
      // A plain roof: points only along its edge, one cell wide.
      {"edges only", [](double e, double n) { return std::abs(e) > 6 || std::abs(n) > 4; }},
      // A roof measured in every other cell each way, on its vents and seams.
      {"every other cell", [](double e, double n) {
         return std::fmod(e + 6.5, 2.0) == 0.0 && std::fmod(n + 4.5, 2.0) == 0.0;
       }},
  };
  constexpr double ROOF_M = 4.5;
  const Vec3 wild = {-25.5, 15.5, 6.0};
  Block block;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec3> points;
    for (double e = -49.5; e <= 49.5; e += 1.0)
      for (double n = -36.5; n <= 36.5; n += 1.0) {
        if (!on_roof(e, n)) points.push_back({e, n, 0.0});
        else if (c.measured_on_roof(e, n)) points.push_back({e, n, ROOF_M});
      }
    points.push_back(wild);
    const Surface s = build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = 1.0, .verbose = false});
    ASSERT_TRUE(s.z);
    for (const auto& [e, n] : {std::pair{0.5, 0.5}, {-5.5, 3.5}, {3.5, -2.5}})
      EXPECT_NEAR(s.height_at(e, n), ROOF_M, 0.3) << "roof at " << e << ", " << n;
    for (const auto& [e, n] : {std::pair{10.5, 0.5}, {0.5, 8.5}, {wild[0], wild[1]}})
      EXPECT_NEAR(s.height_at(e, n), 0.0, 0.3) << "ground at " << e << ", " << n;
  }
}

// A group of 3 x 3 cells standing 4.5 m above densely measured level ground, 1 m cells. Among
// sparse ties such a group is a small structure its neighbours bear out, and it is kept; dense
// ties give such groups beside walls, where the roof hides the ground from one photo, and
// there the plain median still rejects them (kept, they spread a roof over the ground).
TEST(Terrain, AGroupStandingOffTheGroundIsKeptOnlyAmongSparseTies) {
  struct Case {
    const char* name;
    bool dense;
    double expected;  // height at the group
  };
  const Case cases[] = {{"sparse", false, 4.5}, {"dense", true, 0.0}};
  std::vector<Vec3> points;
  for (double e = -49.5; e <= 49.5; e += 1.0)
    for (double n = -36.5; n <= 36.5; n += 1.0) {
      const bool group = std::abs(e - 0.5) <= 1.0 && std::abs(n - 0.5) <= 1.0;
      points.push_back({e, n, group ? 4.5 : 0.0});
    }
  Block block;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PairMatch> ties = ties_of_kind(c.dense);
    const Surface s = build_dsm_surface(block.photos(), 0.0, points, ties, {.cell = 1.0, .verbose = false});
    ASSERT_TRUE(s.z);
    EXPECT_NEAR(s.height_at(0.5, 0.5), c.expected, 0.3);
    EXPECT_NEAR(s.height_at(10.5, 10.5), 0.0, 0.05);
  }
}

// A stray point far below the ground just beyond the ties' edge, alone in its cell: the
// outlier test counted the empty cells round it at the grey opening of the cell medians, which
// keeps a pit as deep as the stray point, so the point passed against a reference it set
// itself and the model sank into a bowl (a generated flight's east edge, 17.8 m deep). It
// fails now, and the ground there is the level of the ground beside it.
TEST(Terrain, AStrayPointBelowTheGroundAtTheEdgeOfTheTiesFails) {
  std::vector<Vec3> points;
  for (double e = -49.5; e <= 48.5; e += 0.5)
    for (double n = -36.5; n <= 36.5; n += 0.5) points.push_back({e, n, 0.0});
  // A stray point every 10 m along the strip beyond the ties' east edge.
  for (double n = -29.75; n < 36.0; n += 10.0) points.push_back({49.25, n, -60.0});
  Block block;
  for (const bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "sparse");
    const std::vector<PairMatch> ties = ties_of_kind(dense);
    const Surface s = build_dsm_surface(block.photos(), 0.0, points, ties, {.cell = 1.0, .verbose = false});
    ASSERT_TRUE(s.z);
    for (const auto& [e, n] : {std::pair{49.25, 0.25}, {48.0, 0.0}, {50.0, 1.0}, {49.0, 3.0}, {49.25, -29.75}})
      EXPECT_NEAR(s.height_at(e, n), 0.0, 0.3) << e << ", " << n;
  }
}

// A plain lake over the block's east half, out to its edges, without ties but one false tie
// alone in its cell 35 m from the shore, 20 m up or down. Nothing measured round it judged it:
// the empty cells of its window counted at a grey opening that ignores empty cells, which
// was the tie's own height wherever no shore lay within the opening's reach, so it passed
// against a reference it had set itself and the lake's fill rose into a hill or sank into a
// bowl round it (a generated lake, 23 m high). It fails now, and the lake lies at the level
// of its shore.
TEST(Terrain, ALoneFalseTieInAPlainLakeFails) {
  const auto lake = [](double e, double) { return e > 0.0; };
  std::vector<Vec3> shore;
  for (double e = -49.75; e <= 49.75; e += 0.5)
    for (double n = -37.25; n <= 37.25; n += 0.5)
      if (!lake(e, n)) shore.push_back({e, n, 0.0});
  Block block;
  for (const double height : {20.0, -20.0}) {
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(format("{} m, {}", height, dense ? "dense" : "sparse"));
      std::vector<Vec3> points = shore;
      points.push_back({35.25, 1.25, height});
      const std::vector<PairMatch> ties = ties_of_kind(dense);
      const Surface s = build_dsm_surface(block.photos(), 0.0, points, ties, {.cell = 0.5, .verbose = false});
      ASSERT_TRUE(s.z);
      for (const auto& [e, n] : {std::pair{35.25, 1.25}, {30.0, 0.0}, {42.0, 5.0}, {20.0, -10.0}})
        EXPECT_NEAR(s.height_at(e, n), 0.0, 0.3) << e << ", " << n;
    }
  }
}

// A plain lake 200 m x 180 m in the middle of a wide block (7 x 6 nadir photos from 120 m,
// 420 m x 290 m), level ground round it, and on 50 m of its west shore a bank rising 15 %
// eastwards to 3 m at the water. The fill far inside the lake carried the bank's slope on
// across it (the thin plate, held only within the shore's heights): 80 to 100 m from the
// bank the lake stood 1.3 to 1.5 m high. That far it keeps to the weighted mean of its shore
// (0.55 to 0.65 m), while by the bank it still rises with it.
TEST(Terrain, ASlopeOnAStretchOfShoreIsNotCarriedAcrossAWideLake) {
  Block block;
  block.images.assign(42, block.images.front());
  block.rotations.assign(42, block.rotations.front());
  block.positions.clear();
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 7; ++c) block.positions.push_back({-150.0 + 50.0 * c, -100.0 + 40.0 * r, 120.0});
  const auto lake = [](double e, double n) { return e > -90.0 && e < 110.0 && std::abs(n) < 90.0; };
  const auto z = [](double e, double n) { return std::abs(n) < 25.0 ? std::clamp(0.15 * (e + 110.0), 0.0, 3.0) : 0.0; };
  std::vector<Vec3> points;
  for (double e = -209.5; e <= 209.5; e += 1.0)
    for (double n = -144.5; n <= 144.5; n += 1.0)
      if (!lake(e, n)) points.push_back({e, n, z(e, n)});
  const Surface s = build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = 1.0, .verbose = false});
  ASSERT_TRUE(s.z);
  for (const auto& [e, n] : {std::pair{-10.0, 0.0}, {0.0, 0.0}, {10.0, 5.0}})
    EXPECT_LT(s.height_at(e, n), 1.0) << e << ", " << n;
  EXPECT_GT(s.height_at(-87.0, 0.0), 2.0);
}

// A cell given wider than a quarter of the block (1e9 m once drew the mosaic 7,900 km wide on
// a model 42,000 km deep) is narrowed to that; a coarse cell within it is kept.
TEST(Terrain, CellWiderThanTheAreaIsNarrowedToIt) {
  const auto slope = [](double e, double n) { return 3.0 + 0.05 * e - 0.03 * n; };
  std::vector<Vec3> points;
  for (double e = -50; e <= 50; e += 1.0)
    for (double n = -37.5; n <= 37.5; n += 1.0) points.push_back({e, n, slope(e, n)});
  Block block;
  for (const double asked : {1e9, 500.0, 20.0}) {
    SCOPED_TRACE(asked);
    const Surface s = build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = asked, .verbose = false});
    ASSERT_TRUE(s.z);
    EXPECT_LE(s.cell, 40.0);
    if (asked == 20.0) {
      EXPECT_EQ(s.cell, 20.0);
    }
    for (const auto& [e, n] : {std::pair{0.0, 0.0}, {40.0, 30.0}, {-45.0, -30.0}})
      EXPECT_NEAR(s.height_at(e, n), slope(e, n), 1.0) << e << ", " << n;
  }
}

// Points 0.8 m apart on a 50 m strip across the 100 x 75 m block, as dense ties lie where a
// forest or water leaves the rest without any: with a dense pair among the ties the cell is
// 1.5 spacings over the area they cover, with sparse ties alone 2.5 over the whole box.
TEST(Terrain, DenseTiesSetTheCellFromTheAreaTheyCover) {
  Block block;
  std::vector<Vec3> points;
  for (double e = -50; e < 50; e += 0.8)
    for (double n = -25; n < 25; n += 0.8) points.push_back({e, n, hill(e, n)});
  PairMatch dense;  // no correspondences of its own: the points above stand for its ties
  dense.i = 0;
  dense.j = 1;
  dense.dense = true;
  const DsmOptions options{.cell = std::nullopt, .verbose = false};
  const Surface fine = build_dsm_surface(block.photos(), 0.0, points, std::vector<PairMatch>{dense}, options);
  const Surface box = build_dsm_surface(block.photos(), 0.0, points, {}, options);
  ASSERT_TRUE(fine.z && box.z);
  // 2.5 x sqrt(7500 m2 / 7875 points) over the box; 1.5 spacings over the strip and a little
  // for its edges on the counting grid (four box cells, 9.8 m): finer than 1.5 spacings over
  // the box (1.46 m), coarser than the floor of 8 GSD (1.2 m).
  EXPECT_NEAR(box.cell, 2.44, 0.02);
  EXPECT_GT(fine.cell, 1.2);
  EXPECT_LT(fine.cell, 1.42);
  EXPECT_NEAR(fine.height_at(10.0, -5.0), hill(10.0, -5.0), 0.1);
}

// A cell too fine for the box is coarsened until the grid (2 cells of margin a side and one
// more) holds at most DSM_MAX_CELLS; a box that is not finite gives NaN.
TEST(TerrainGrid, CellIsCoarsenedToTheCellBound) {
  const auto cells = [](double cell, double w, double h) {
    return (std::ceil(w / cell + 4.0) + 1.0) * (std::ceil(h / cell + 4.0) + 1.0);
  };
  struct Case {
    const char* name;
    double cell, w, h;
    bool coarsened;
  };
  for (const Case c : {Case{"a usual grid", 0.7, 185.0, 162.0, false}, Case{"a millimetre cell", 0.001, 185.0, 162.0, true},
                       Case{"a point", 0.001, 0.0, 0.0, false}, Case{"a line", 1e-6, 300.0, 0.0, true},
                       Case{"a box to the horizon", 3.0, 4e9, 2e9, true}}) {
    SCOPED_TRACE(c.name);
    const double got = bounded_dsm_cell(c.cell, c.w, c.h);
    EXPECT_LE(cells(got, c.w, c.h), static_cast<double>(DSM_MAX_CELLS));
    if (!c.coarsened) {
      EXPECT_EQ(got, c.cell);
      continue;
    }
    // No coarser than it must be: 1 % finer would break the bound.
    EXPECT_GT(cells(got * 0.99, c.w, c.h), static_cast<double>(DSM_MAX_CELLS));
  }
  EXPECT_TRUE(std::isnan(bounded_dsm_cell(0.5, std::numeric_limits<double>::infinity(), 10.0)));
  EXPECT_TRUE(std::isnan(bounded_dsm_cell(std::nan(""), 10.0, 10.0)));
}

// A photo pitched up to the horizon has a footprint reaching millions of metres away (it
// once sized the grid, tens of gigabytes); the grid stays near the cameras and still
// holds the hill.
// The block over a hillside falling 1 in 2 to the north, measured wherever two photos see it.
// The grid was laid out over the footprints on the plane at the mean ground alone; the north
// photos see the falling ground 8 m further out than that plane, and there the model held the
// height of its edge, 2.5 m above the ground at the last measured place (a generated valley
// flight's downhill edge stood 3 m high and its ground 40 GSD off).
TEST(Terrain, GridReachesTheGroundFallingAwayBelowTheMeanPlane) {
  const auto slope = [](double n) { return -0.5 * n; };
  Block block;
  std::vector<Vec3> points;
  for (double e = -50; e <= 50; e += 0.5)
    for (double n = -50; n <= 60; n += 0.5) {
      const Vec3 p = {e, n, slope(n)};
      int seen = 0;
      for (size_t i = 0; i < block.images.size(); ++i) seen += block.sees(i, block.pixel(i, p)) ? 1 : 0;
      if (seen >= 2) points.push_back(p);
    }
  const double north = std::ranges::max(points, {}, [](const Vec3& p) { return p[1]; })[1];
  ASSERT_GT(north, 45.0);  // the nadir footprints on the plane at 0 end at 37.5 m
  const Surface s = build_dsm_surface(block.photos(), 0.0, points, {}, {.cell = 1.0, .verbose = false});
  ASSERT_TRUE(s.z);
  for (double e = -10; e <= 10; e += 5)
    for (double n = 30; n <= north - 1.0; n += 1.0) EXPECT_NEAR(s.height_at(e, n), slope(n), 0.1) << e << ", " << n;
}

TEST(Terrain, FootprintReachingTheHorizonKeepsTheGridNearTheCameras) {
  Block block;
  std::vector<PairMatch> ties;
  for (PairMatch& pm : block.ties())
    if (pm.i != 4 && pm.j != 4) ties.push_back(std::move(pm));
  // Photo 4 looks north 85 degrees from nadir: the top of its frame lies above the horizon.
  const double t = 85.0 * std::numbers::pi / 180.0;
  block.rotations[4] = {1, 0, 0, 0, -std::cos(t), -std::sin(t), 0, std::sin(t), -std::cos(t)};
  const Surface s = build_dsm_surface(block.photos(), 0.0, std::nullopt, ties, {.cell = std::nullopt, .verbose = false});
  ASSERT_TRUE(s.z.has_value());
  // The cameras span 40 x 30 m and a footprint is 60 m wide: 160 x 150 m of grid at most,
  // and the layout's 6 cells of margin and rounding.
  EXPECT_LE(static_cast<double>(s.nx - 6) * s.cell, 160.0);
  EXPECT_LE(static_cast<double>(s.ny - 6) * s.cell, 150.0);
  // Without the centre photo's ties the top of the hill is seen by fewer pairs: 0.4 m.
  for (double e = -15; e <= 15; e += 5)
    for (double n = -10; n <= 10; n += 5) EXPECT_NEAR(s.height_at(e, n), hill(e, n), 0.4) << e << ", " << n;
}

TEST(TerrainGrid, MedianCellsAndEdges) {
  // 3 x 2 cells of 1 m from (0, 0): rows from the north.
  const std::vector<Vec3> pts = {{0.5, 0.5, 1}, {0.5, 0.5, 3}, {2.5, 1.5, 5}, {1.0, 2.0, 9},  // on the top edge
                                 {-0.1, 1, 100}, {3.1, 1, 100}, {1, -0.1, 100}, {1, 2.1, 100}};  // outside
  const auto g = grid_median(pts, 0, 0, 1, 3, 2);
  ASSERT_EQ(g.size(), 6u);
  EXPECT_EQ(g[3], 2.0);  // south-west cell: median of 1 and 3
  EXPECT_EQ(g[2], 5.0);  // north-east
  EXPECT_EQ(g[1], 9.0);  // the top edge falls into row 0
  EXPECT_TRUE(std::isnan(g[0]));
}

TEST(TerrainGrid, MedianFilterReflectsAtTheEdges) {
  // A single spike is removed; a ramp is kept.
  std::vector<double> g(7 * 6, 1.0);
  g[3 * 7 + 3] = 50.0;
  const auto f = median_filter_5x5(g, 7, 6);
  for (double v : f) EXPECT_EQ(v, 1.0);
  std::vector<double> ramp(5 * 5);
  for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<double>(k % 5);
  const auto r = median_filter_5x5(ramp, 5, 5);
  // Column 0 sees columns 1, 0, 0, 1, 2 (reflected): median 1.
  EXPECT_EQ(r[0], 1.0);
  EXPECT_EQ(r[2], 2.0);
  EXPECT_EQ(r[4], 3.0);
}

// The filter merges sorted window columns when every value is finite; each window's plain
// selection is the oracle, on shapes narrower than the window and with repeated values.
TEST(TerrainGrid, MedianFilterMatchesAPlainSelection) {
  struct Shape {
    size_t nx, ny;
    bool with_nan;
  };
  const Shape shapes[] = {{1, 1, false}, {1, 7, false}, {2, 3, false}, {6, 5, false}, {33, 29, false}, {9, 8, true}};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(-4, 4);  // few levels, so windows hold ties
  const auto at = [](int64_t i, int64_t n) {
    while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - i - 1;
    return static_cast<size_t>(i);
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(format("{}x{}{}", s.nx, s.ny, s.with_nan ? " with NaN" : ""));
    std::vector<double> g(s.nx * s.ny);
    for (double& v : g) v = 0.5 * pick(rng);
    if (s.with_nan) g[g.size() / 2] = std::nan("");
    const std::vector<double> got = median_filter_5x5(g, s.nx, s.ny);
    const auto w = static_cast<int64_t>(s.nx), h = static_cast<int64_t>(s.ny);
    for (int64_t r = 0; r < h; ++r)
      for (int64_t c = 0; c < w; ++c) {
        std::vector<double> window;
        for (int64_t dr = -2; dr <= 2; ++dr)
          for (int64_t dc = -2; dc <= 2; ++dc) window.push_back(g[at(r + dr, h) * s.nx + at(c + dc, w)]);
        std::nth_element(window.begin(), window.begin() + 12, window.end());
        const double want = window[12], have = got[static_cast<size_t>(r * w + c)];
        EXPECT_TRUE(want == have || (std::isnan(want) && std::isnan(have))) << "cell " << c << ", " << r;
      }
  }
}

}  // namespace
}  // namespace tsl
