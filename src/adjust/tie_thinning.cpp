#include "adjust/tie_thinning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "adjust/threads.h"
#include "util/error.h"
#include "util/par.h"

namespace tsl {
namespace {

// Halvings of the cell-size interval: the occupied count settles to within a cell or two of
// the cap long before.
constexpr int SEARCH_STEPS = 20;

struct Grid {
  double x0 = 0.0, y0 = 0.0, cell = 1.0;
  size_t nx = 1;
  size_t index(const Vec2& p) const {
    const auto col = static_cast<size_t>((p.x - x0) / cell);
    const auto row = static_cast<size_t>((p.y - y0) / cell);
    return row * nx + col;
  }
};

Grid grid_at(double x0, double y0, double w, double cell) { return {x0, y0, cell, static_cast<size_t>(w / cell) + 1}; }

// Cells that hold at least one of `finite` at `grid`; `stamp` marks cells seen in this count.
size_t occupied(std::span<const Vec2> points, std::span<const size_t> finite, const Grid& grid,
                std::vector<uint32_t>& seen, uint32_t stamp) {
  size_t count = 0;
  for (size_t k : finite) {
    uint32_t& s = seen[grid.index(points[k])];
    if (s != stamp) s = stamp, ++count;
  }
  return count;
}

}  // namespace

std::vector<size_t> spread_ties(std::span<const Vec2> points, size_t cap) {
  std::vector<size_t> finite;
  for (size_t k = 0; k < points.size(); ++k)
    if (std::isfinite(points[k].x) && std::isfinite(points[k].y)) finite.push_back(k);
  if (finite.size() <= cap) return finite;

  double x0 = points[finite[0]].x, x1 = x0, y0 = points[finite[0]].y, y1 = y0;
  for (size_t k : finite) {
    x0 = std::min(x0, points[k].x), x1 = std::max(x1, points[k].x);
    y0 = std::min(y0, points[k].y), y1 = std::max(y1, points[k].y);
  }
  const double w = x1 - x0, h = y1 - y0, extent = std::max({w, h, 1e-9});
  // The finest grid tried has about 16 cap cells over the box, or 4 cap along the longer side
  // when the candidates lie along a line; the coarsest is one cell.
  const auto cap_d = static_cast<double>(cap);
  double fine = std::max(extent / (4.0 * cap_d), std::sqrt(w * h / (16.0 * cap_d))), coarse = extent * 1.001;
  std::vector<uint32_t> seen(static_cast<size_t>(w / fine + 1) * static_cast<size_t>(h / fine + 1), 0);
  uint32_t stamp = 0;
  Grid best = grid_at(x0, y0, w, coarse);
  if (occupied(points, finite, grid_at(x0, y0, w, fine), seen, ++stamp) <= cap) {
    best = grid_at(x0, y0, w, fine);
  } else {
    for (int step = 0; step < SEARCH_STEPS; ++step) {
      const double mid = std::sqrt(fine * coarse);
      const Grid g = grid_at(x0, y0, w, mid);
      if (occupied(points, finite, g, seen, ++stamp) <= cap) {
        coarse = mid;
        best = g;
      } else {
        fine = mid;
      }
    }
  }

  // (round within the cell, cell, distance from the cell centre, index): round 0 takes each
  // cell's most central point, round 1 the next, and so on.
  std::vector<std::tuple<size_t, size_t, double, size_t>> order;
  order.reserve(finite.size());
  for (size_t k : finite) {
    const size_t c = best.index(points[k]);
    const double cx = best.x0 + (static_cast<double>(c % best.nx) + 0.5) * best.cell;
    const double cy = best.y0 + (static_cast<double>(c / best.nx) + 0.5) * best.cell;
    order.emplace_back(0, c, std::hypot(points[k].x - cx, points[k].y - cy), k);
  }
  std::sort(order.begin(), order.end());
  for (size_t e = 1; e < order.size(); ++e)
    if (std::get<1>(order[e]) == std::get<1>(order[e - 1])) std::get<0>(order[e]) = std::get<0>(order[e - 1]) + 1;
  std::sort(order.begin(), order.end());
  std::vector<size_t> keep(cap);
  for (size_t e = 0; e < cap; ++e) keep[e] = std::get<3>(order[e]);
  return keep;
}

ThinnedTies thin_pair_ties(std::span<PairMatch> pairs, size_t cap) {
  par_map(pairs.size(), adjust_threads(pairs.size()), [&](size_t k) {
    PairMatch& m = pairs[k];
    if (m.a_all.size() != m.b_all.size()) internal_error("tie pair has unequal correspondence lists");
    const std::vector<size_t> keep = spread_ties(m.a_all, cap);
    m.a.resize(keep.size());
    m.b.resize(keep.size());
    for (size_t e = 0; e < keep.size(); ++e) {
      m.a[e] = m.a_all[keep[e]];
      m.b[e] = m.b_all[keep[e]];
    }
    m.n = keep.size();
    return 0;
  });
  ThinnedTies count;
  for (const PairMatch& m : pairs) count.kept += m.n, count.candidates += m.a_all.size();
  return count;
}

}  // namespace tsl
