#include "adjust/tie_thinning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dense/dense_pair.h"

namespace tsl {
namespace {

// Candidates as a pair's flow leaves them: a lattice over the overlap, jittered.
std::vector<Vec2> lattice(double x0, double y0, double w, double h, double step, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.3 * step, 0.3 * step);
  std::vector<Vec2> p;
  for (double y = y0; y <= y0 + h; y += step)
    for (double x = x0; x <= x0 + w; x += step) p.push_back({x + jitter(rng), y + jitter(rng)});
  return p;
}

// Share of the square blocks over the candidates' box, three tie spacings on a side (the
// spacing of `cap` ties evenly over the box), that hold candidates and get no kept tie.
double empty_blocks(const std::vector<Vec2>& pts, const std::vector<size_t>& keep, size_t cap) {
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  for (const Vec2& p : pts) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  const double side = 3.0 * std::sqrt((x1 - x0) * (y1 - y0) / static_cast<double>(cap));
  auto block = [&](const Vec2& p) {
    return std::pair(static_cast<size_t>((p.x - x0) / side), static_cast<size_t>((p.y - y0) / side));
  };
  std::set<std::pair<size_t, size_t>> with_candidates, with_ties;
  for (const Vec2& p : pts) with_candidates.insert(block(p));
  for (size_t k : keep) with_ties.insert(block(pts[k]));
  size_t empty = 0;
  for (const auto& b : with_candidates) empty += !with_ties.contains(b);
  return static_cast<double>(empty) / static_cast<double>(with_candidates.size());
}

TEST(TieThinning, KeepsTheCapAndSpreadsOverTheOverlap) {
  struct Case {
    std::string name;
    std::function<std::vector<Vec2>()> points;
    size_t cap;
  };
  const std::vector<Case> cases = {
      {"full overlap", [] { return lattice(100, 50, 1400, 1000, 12, 1); }, 80},
      {"narrow strip", [] { return lattice(0, 0, 1600, 150, 10, 2); }, 80},
      {"tall strip, small cap", [] { return lattice(700, 0, 120, 1200, 8, 3); }, 20},
      {"diagonal band",
       [] {
         std::vector<Vec2> p;
         for (const Vec2& v : lattice(0, 0, 1500, 1500, 10, 4))
           if (std::abs(v.x - v.y) < 120) p.push_back(v);
         return p;
       },
       80},
      {"dense corner and sparse rest",
       [] {
         std::vector<Vec2> p = lattice(0, 0, 200, 200, 2, 5);
         for (const Vec2& v : lattice(0, 0, 1600, 1200, 200, 6)) p.push_back(v);
         return p;
       },
       80},
      {"large cap", [] { return lattice(0, 0, 1600, 1200, 6, 7); }, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Vec2> pts = c.points();
    ASSERT_GT(pts.size(), c.cap);
    const std::vector<size_t> keep = spread_ties(pts, c.cap);
    EXPECT_EQ(keep.size(), c.cap);
    EXPECT_EQ(std::set<size_t>(keep.begin(), keep.end()).size(), keep.size()) << "an index kept twice";
    for (size_t k : keep) ASSERT_LT(k, pts.size());
    // Every part of the overlap that has candidates gets ties.
    EXPECT_EQ(empty_blocks(pts, keep, c.cap), 0.0);
    EXPECT_EQ(spread_ties(pts, c.cap), keep) << "not deterministic";
  }
}

TEST(TieThinning, ReachesTheFarSideWhereTheCellOrderCutDoesNot) {
  // The stage's own subsample cuts its first-per-cell list in cell order, so with every cell
  // of its 10 x 10 grid occupied a cap of 80 keeps only the first eight columns.
  const std::vector<Vec2> pts = lattice(0, 0, 1600, 1200, 8, 8);
  const auto right_fifth = [&](const std::vector<size_t>& keep) {
    size_t n = 0;
    for (size_t k : keep) n += pts[k].x > 1300;
    return n;
  };
  EXPECT_EQ(right_fifth(balanced_subsample(pts, 80, 11)), 0u);
  EXPECT_GE(right_fifth(spread_ties(pts, 80)), 10u);
}

TEST(TieThinning, EdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No more points than the cap: all of them, in order.
  const std::vector<Vec2> few = {{1, 1}, {5, 2}, {3, 9}};
  EXPECT_EQ(spread_ties(few, 3), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(spread_ties(few, 10), (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(spread_ties({}, 5).empty());
  // Non-finite points are never chosen.
  const std::vector<Vec2> some_nan = {{nan, 1}, {2, 2}, {3, nan}, {4, 4}, {5, 5}};
  EXPECT_EQ(spread_ties(some_nan, 4), (std::vector<size_t>{1, 3, 4}));
  const std::vector<size_t> two = spread_ties(some_nan, 2);
  EXPECT_EQ(two.size(), 2u);
  for (size_t k : two) EXPECT_TRUE(k == 1 || k == 3 || k == 4);
  // All points in one place: the cap of them, without a grid to speak of.
  const std::vector<Vec2> same(50, Vec2{7, 7});
  EXPECT_EQ(spread_ties(same, 5).size(), 5u);
  // A cap of one.
  EXPECT_EQ(spread_ties(lattice(0, 0, 100, 100, 5, 9), 1).size(), 1u);
}

TEST(TieThinning, PairsTakeTheirTiesFromAllCorrespondences) {
  PairMatch m;
  m.i = 0;
  m.j = 1;
  m.dense = true;
  m.a_all = lattice(0, 0, 1000, 800, 10, 10);
  for (const Vec2& p : m.a_all) m.b_all.push_back({p.x + 3.0, p.y - 2.0});
  m.a = {m.a_all[0]};
  m.b = {m.b_all[0]};
  m.n = 1;
  PairMatch small = m;
  small.a_all.resize(30);
  small.b_all.resize(30);
  std::vector<PairMatch> pairs = {m, small};
  const ThinnedTies count = thin_pair_ties(pairs, 60);
  EXPECT_EQ(count.kept, 60u + 30u);
  EXPECT_EQ(count.candidates, m.a_all.size() + 30);
  EXPECT_EQ(pairs[0].n, 60u);
  ASSERT_EQ(pairs[0].a.size(), 60u);
  ASSERT_EQ(pairs[0].b.size(), 60u);
  for (size_t k = 0; k < 60; ++k) {
    // Each kept tie keeps its own partner.
    EXPECT_EQ(pairs[0].b[k].x, pairs[0].a[k].x + 3.0);
    EXPECT_EQ(pairs[0].b[k].y, pairs[0].a[k].y - 2.0);
  }
  EXPECT_EQ(pairs[0].a_all.size(), m.a_all.size());  // the correspondences stay
  EXPECT_EQ(pairs[1].n, 30u);
}

}  // namespace
}  // namespace tsl
