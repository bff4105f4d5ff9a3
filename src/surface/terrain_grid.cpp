// The grids the terrain model's steps share: the pool they are lent from, the coarse wide
// smoothing and plane fits, the nearest fill, the grey opening and the cell medians.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "img/image.h"
#include "img/ops/grid.h"
#include "linalg/stats.h"
#include "surface/terrain.h"
#include "surface/terrain_detail.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {

namespace terrain_detail {

namespace {

thread_local GridPool* t_grid_pool = nullptr;

}  // namespace

PoolScope::PoolScope(GridPool& pool) : previous(std::exchange(t_grid_pool, &pool)) {}
PoolScope::~PoolScope() { t_grid_pool = previous; }

std::vector<double> take_grid(size_t n) {
  GridPool* pool = t_grid_pool;
  if (pool && n == pool->cells && !pool->spare.empty()) {
    std::vector<double> v = std::move(pool->spare.back());
    pool->spare.pop_back();
    return v;
  }
  return make_zeroed<double>(n);
}

void give_grid(std::vector<double>& v) {
  GridPool* pool = t_grid_pool;
  if (pool && v.size() == pool->cells && v.size() > 0) pool->spare.push_back(std::move(v));
  v = {};
}

void release_spares() {
  if (t_grid_pool) t_grid_pool->spare = {};
}

std::vector<double> smooth(std::span<const double> values, size_t nx, size_t ny, double sigma) {
  std::vector<double> out = take_grid(values.size()), scratch = take_grid(values.size());
  smooth_grid_into(values, nx, ny, sigma, out, scratch);
  give_grid(scratch);
  return out;
}

std::pair<size_t, double> coarse_axis(size_t i, size_t n, size_t step) {
  const double t = std::clamp((static_cast<double>(i) + 0.5) / static_cast<double>(step) - 0.5, 0.0,
                              static_cast<double>(n - 1));
  const auto lo = std::min(static_cast<size_t>(t), n - 1);
  return std::pair{lo, t - static_cast<double>(lo)};
}

std::vector<double> coarse_smooth(std::span<const double> grid, size_t nx, size_t ny, double sigma) {
  const size_t f = COARSE_STEP, cx = (nx + f - 1) / f, cy = (ny + f - 1) / f;
  std::vector<double> sum(cx * cy, 0.0), count(cx * cy, 0.0);
  // Each coarse row on one thread, its cells summed in the same order as on one.
  par_rows(cy, std::max<size_t>(PAR_ITEM / std::max<size_t>(nx * f, 1), 1), cpu_budget(), [&](size_t first, size_t last) {
    for (size_t y = first * f; y < std::min(last * f, ny); ++y) {
      for (size_t x = 0; x < nx; ++x) {
        sum[(y / f) * cx + x / f] += grid[y * nx + x];
        count[(y / f) * cx + x / f] += 1.0;
      }
    }
    for (size_t k = first * cx; k < last * cx; ++k) sum[k] /= count[k];
  });
  const std::vector<double> smooth = smooth_grid(sum, cx, cy, sigma / static_cast<double>(f));
  std::vector<std::pair<size_t, double>> cols(nx);
  for (size_t x = 0; x < nx; ++x) cols[x] = coarse_axis(x, cx);
  std::vector<double> out = take_grid(nx * ny);
  for_rows(nx, ny, [&](size_t y) {
    const auto [r0, fy] = coarse_axis(y, cy);
    const size_t r1 = std::min(r0 + 1, cy - 1);
    for (size_t x = 0; x < nx; ++x) {
      const auto [c0, fx] = cols[x];
      const size_t c1 = std::min(c0 + 1, cx - 1);
      const double top = smooth[r0 * cx + c0] * (1.0 - fx) + smooth[r0 * cx + c1] * fx;
      const double bottom = smooth[r1 * cx + c0] * (1.0 - fx) + smooth[r1 * cx + c1] * fx;
      out[y * nx + x] = top * (1.0 - fy) + bottom * fy;
    }
  });
  return out;
}

namespace {

// The plane fits' coarse grids up to this many cells smooth their moments side by side; a
// larger one's smoothing is spread over the workers already, and side by side its moments'
// buffers would add to the model's peak.
constexpr size_t SIDE_BY_SIDE_CELLS = size_t{1} << 20;

}  // namespace

void coarse_plane_fit(std::span<const double> d, std::span<const double> s, size_t nx, size_t ny, double sigma,
                      size_t f, double hold_share, std::vector<double>* value, std::vector<double>* den,
                      LocalPlanes* planes, std::span<const uint8_t> only) {
  const size_t cx = (nx + f - 1) / f, cy = (ny + f - 1) / f;
  // Per block: sums of s, s x, s y, s x^2, s x y, s y^2, s d, s d x, s d y (x, y in cells).
  constexpr size_t M = 9;
  std::array<std::vector<double>, M> mom;
  for (auto& m : mom) m = make_zeroed<double>(cx * cy);
  std::vector<double> count = make_zeroed<double>(cx * cy);
  par_rows(cy, std::max<size_t>(PAR_ITEM / std::max<size_t>(nx * f, 1), 1), cpu_budget(), [&](size_t first, size_t last) {
    for (size_t y = first * f; y < std::min(last * f, ny); ++y) {
      const auto fy = static_cast<double>(y);
      for (size_t x = 0; x < nx; ++x) {
        const size_t b = (y / f) * cx + x / f, k = y * nx + x;
        count[b] += 1.0;
        const double w = s[k];
        if (w == 0.0) continue;
        const auto fx = static_cast<double>(x);
        const double wd = w * d[k];
        const double add[M] = {w, w * fx, w * fy, w * fx * fx, w * fx * fy, w * fy * fy, wd, wd * fx, wd * fy};
        for (size_t m = 0; m < M; ++m) mom[m][b] += add[m];
      }
    }
    for (size_t b = first * cx; b < last * cx; ++b)
      for (auto& m : mom) m[b] /= count[b];
  });
  count = {};
  if (cx * cy <= SIDE_BY_SIDE_CELLS) {
    // A small grid's smoothing runs on one thread: the moments go side by side instead, each
    // smoothed as it would be alone.
    auto smoothed = par_map(M, cpu_budget(), [&](size_t q) {
      return smooth_grid(mom[q], cx, cy, sigma / static_cast<double>(f));
    });
    for (size_t q = 0; q < M; ++q) std::swap(mom[q], smoothed[q]);
  } else {
    // Each moment smoothed into the spare buffer, which then takes its place.
    std::vector<double> smoothed, scratch;
    for (auto& m : mom) {
      smooth_grid_into(m, cx, cy, sigma / static_cast<double>(f), smoothed, scratch);
      std::swap(m, smoothed);
    }
  }
  std::vector<std::pair<size_t, double>> cols(nx);
  for (size_t x = 0; x < nx; ++x) cols[x] = coarse_axis(x, cx, f);
  if (value) *value = take_grid(nx * ny);
  if (den) *den = take_grid(nx * ny);
  if (planes) {
    planes->height = make_zeroed<float>(nx * ny);
    planes->east = make_zeroed<float>(nx * ny);
    planes->south = make_zeroed<float>(nx * ny);
  }
  const double hold = hold_share * sigma * sigma;
  for_rows(nx, ny, [&](size_t y) {
    const auto [r0, fy] = coarse_axis(y, cy, f);
    const size_t r1 = std::min(r0 + 1, cy - 1);
    const auto Y = static_cast<double>(y);
    for (size_t x = 0; x < nx; ++x) {
      const size_t k = y * nx + x;
      if (!only.empty() && !only[k]) {
        // Pooled grids hold stale values: a skipped cell is written too.
        if (den) (*den)[k] = 0.0;
        if (value) (*value)[k] = 0.0;
        continue;
      }
      const auto [c0, fx] = cols[x];
      const size_t c1 = std::min(c0 + 1, cx - 1);
      double m[M];
      for (size_t q = 0; q < M; ++q) {
        const auto& g = mom[q];
        const double top = g[r0 * cx + c0] * (1.0 - fx) + g[r0 * cx + c1] * fx;
        const double bottom = g[r1 * cx + c0] * (1.0 - fx) + g[r1 * cx + c1] * fx;
        m[q] = top * (1.0 - fy) + bottom * fy;
      }
      const auto X = static_cast<double>(x);
      const double w = m[0];
      if (den) (*den)[k] = w;
      if (value) (*value)[k] = 0.0;
      if (!(w > 0.001)) continue;
      // Moments about the cell itself; the slopes' hold on their diagonal, in proportion to the
      // data's weight w (a full window's second moment, sigma squared, per unit of weight).
      const double ex = m[1] - X * w, ey = m[2] - Y * w;
      const double exx = m[3] - 2.0 * X * m[1] + X * X * w, eyy = m[5] - 2.0 * Y * m[2] + Y * Y * w;
      const double exy = m[4] - X * m[2] - Y * m[1] + X * Y * w;
      const double b0 = m[6], bx = m[7] - X * m[6], by = m[8] - Y * m[6];
      const double hxx = exx + hold * w, hyy = eyy + hold * w;
      // The plane (height, east and south slopes) by the cofactors of the symmetric system.
      const double c00 = hxx * hyy - exy * exy, c01 = ey * exy - ex * hyy, c02 = ex * exy - hxx * ey;
      const double c11 = w * hyy - ey * ey, c12 = ex * ey - w * exy, c22 = w * hxx - ex * ex;
      const double det = w * c00 + ex * c01 + ey * c02;
      if (!(det > 1e-9 * w * c00)) {
        if (value) (*value)[k] = b0 / w;
        if (planes) planes->height[k] = static_cast<float>(b0 / w);
        continue;
      }
      const double a0 = (c00 * b0 + c01 * bx + c02 * by) / det;
      const double gx = (c01 * b0 + c11 * bx + c12 * by) / det, gy = (c02 * b0 + c12 * bx + c22 * by) / det;
      if (planes) {
        planes->height[k] = static_cast<float>(a0);
        planes->east[k] = static_cast<float>(gx);
        planes->south[k] = static_cast<float>(gy);
      }
      // The data's centroid lies at (ox, oy) from the cell. The slope carries the plane's
      // height from there at most one spread of the data (their standard deviation along that
      // line) towards the cell: a gap inside the data follows the slope round it, ground
      // beyond their reach holds the level at their edge.
      const double ox = ex / w, oy = ey / w, off2 = ox * ox + oy * oy;
      const double along = off2 > 1e-12 ? (ox * ox * (exx / w - ox * ox) + 2.0 * ox * oy * (exy / w - ox * oy) +
                                           oy * oy * (eyy / w - oy * oy)) / off2
                                        : 0.0;
      const double off = std::sqrt(off2), reach = std::sqrt(std::max(along, 0.0));
      const double carried = off > reach ? reach / off : 1.0;
      if (value) (*value)[k] = a0 + (gx * ox + gy * oy) * (1.0 - carried);
    }
  });
}

void nearest_fill(std::vector<double>& u, std::vector<uint8_t>& known, size_t nx, size_t ny) {
  // A known cell with no unknown neighbour never reaches one (known cells stay known), so the
  // queue starts from the known cells beside an unknown one alone, still in scan order: the
  // same fill, and none of the scan's work when every cell is known. They are gathered range
  // by range on the workers and joined in order.
  const auto borders = [&](size_t k) {
    const size_t x = k % nx, y = k / nx;
    return (x > 0 && !known[k - 1]) || (x + 1 < nx && !known[k + 1]) || (y > 0 && !known[k - nx]) ||
           (y + 1 < ny && !known[k + nx]);
  };
  const size_t n = u.size();
  struct Part {
    std::vector<size_t> borders;
    size_t unknown = 0;
  };
  const auto parts = par_map((n + PAR_ITEM - 1) / PAR_ITEM, cpu_budget(), [&](size_t r) {
    Part part;
    for (size_t k = r * PAR_ITEM; k < std::min(n, (r + 1) * PAR_ITEM); ++k) {
      if (known[k] && borders(k)) part.borders.push_back(k);
      part.unknown += known[k] ? 0 : 1;
    }
    return part;
  });
  // The queue ends holding the border cells and every unknown cell: its room is mapped up
  // front rather than copied at every growth.
  size_t room = 0;
  for (const Part& part : parts) room += part.borders.size() + part.unknown;
  std::vector<size_t> queue;
  queue.reserve(room);
  image_detail::prepare_storage(queue.data(), room * sizeof(size_t));
  for (const Part& part : parts) queue.insert(queue.end(), part.borders.begin(), part.borders.end());
  for (size_t head = 0; head < queue.size(); ++head) {
    const size_t k = queue[head], x = k % nx, y = k / nx;
    const auto visit = [&](bool inside, size_t j) {
      if (!inside || known[j]) return;
      known[j] = 1;
      u[j] = u[k];
      queue.push_back(j);
    };
    visit(x > 0, k - 1), visit(x + 1 < nx, k + 1), visit(y > 0, k - nx), visit(y + 1 < ny, k + nx);
  }
}

namespace {

// Columns of a grid that square_extreme takes through at once: eight doubles, one cache line.
constexpr size_t EXTREME_BLOCK = 8;

// Running minimum or maximum of the finite values within r cells along one line of a grid
// (NaN where the window holds none), by a monotonic queue of indices.
void line_extreme(const double* in, double* out, size_t n, size_t stride, size_t r, bool maximum,
                  std::vector<size_t>& queue) {
  queue.clear();
  size_t head = 0, next = 0;
  for (size_t i = 0; i < n; ++i) {
    for (; next < n && next <= i + r; ++next) {
      const double v = in[next * stride];
      if (!std::isfinite(v)) continue;
      while (queue.size() > head && (maximum ? v >= in[queue.back() * stride] : v <= in[queue.back() * stride]))
        queue.pop_back();
      queue.push_back(next);
    }
    while (queue.size() > head && queue[head] + r < i) ++head;
    out[i * stride] = queue.size() > head ? in[queue[head] * stride] : std::numeric_limits<double>::quiet_NaN();
  }
}

// Minimum or maximum over the (2r + 1)-cell square round each cell, finite values only.
std::vector<double> square_extreme(std::span<const double> grid, size_t nx, size_t ny, size_t r, bool maximum) {
  std::vector<double> rows = take_grid(grid.size()), out = take_grid(grid.size());
  par_rows(ny, std::max<size_t>(PAR_ITEM / std::max<size_t>(nx, 1), 1), cpu_budget(), [&](size_t first, size_t last) {
    std::vector<size_t> queue;
    for (size_t y = first; y < last; ++y)
      line_extreme(grid.data() + y * nx, rows.data() + y * nx, nx, 1, r, maximum, queue);
  });
  // Columns a block at a time, gathered into contiguous lines: a column alone reads one value
  // per cache line and, on a wide grid, one page per value.
  const size_t blocks = (nx + EXTREME_BLOCK - 1) / EXTREME_BLOCK;
  par_rows(blocks, std::max<size_t>(PAR_ITEM / std::max<size_t>(ny * EXTREME_BLOCK, 1), 1), cpu_budget(),
           [&](size_t first, size_t last) {
             std::vector<size_t> queue;
             std::vector<double> lines(ny * EXTREME_BLOCK), extremes(ny * EXTREME_BLOCK);
             for (size_t blk = first; blk < last; ++blk) {
               const size_t c0 = blk * EXTREME_BLOCK, bw = std::min(EXTREME_BLOCK, nx - c0);
               for (size_t y = 0; y < ny; ++y)
                 for (size_t b = 0; b < bw; ++b) lines[b * ny + y] = rows[y * nx + c0 + b];
               for (size_t b = 0; b < bw; ++b)
                 line_extreme(lines.data() + b * ny, extremes.data() + b * ny, ny, 1, r, maximum, queue);
               for (size_t y = 0; y < ny; ++y)
                 for (size_t b = 0; b < bw; ++b) out[y * nx + c0 + b] = extremes[b * ny + y];
             }
           });
  give_grid(rows);
  return out;
}

}  // namespace

std::vector<double> opening(std::span<const double> grid, size_t nx, size_t ny, size_t r) {
  std::vector<double> low = square_extreme(grid, nx, ny, r, false);
  std::vector<double> out = square_extreme(low, nx, ny, r, true);
  give_grid(low);
  return out;
}

}  // namespace terrain_detail

using namespace terrain_detail;

std::vector<double> grid_median(std::span<const Vec3> points, double west, double south, double cell, size_t nx,
                                size_t ny) {
  // The heights grouped by cell with a counting sort rather than a list per cell: a fine grid
  // has far more cells than points, and a list header per cell would outweigh the grid
  // itself. Points outside the grid get the cell number `cells` and are left out.
  const size_t cells = nx * ny, n = points.size();
  // Cell numbers in 32 bits: the grid is bounded far below 2^32 cells.
  if (cells >= UINT32_MAX) internal_error(format("terrain grid of {} cells", cells));
  std::vector<uint32_t> cell_of = make_zeroed<uint32_t>(n);
  const double east = west + static_cast<double>(nx) * cell, top = south + static_cast<double>(ny) * cell;
  for_each_index(n, [&](size_t k) {
    const Vec3& p = points[k];
    if (p[0] < west || p[0] > east || p[1] < south || p[1] > top) {
      cell_of[k] = static_cast<uint32_t>(cells);
      return;
    }
    const auto col = std::min(static_cast<size_t>(std::floor((p[0] - west) / cell)), nx - 1);
    const auto r = static_cast<size_t>(std::floor((p[1] - south) / cell));
    const size_t row = r > ny - 1 ? 0 : ny - 1 - r;
    cell_of[k] = static_cast<uint32_t>(row * nx + col);
  });
  // end[c + 1]: the start of cell c's heights, and after the scatter their end.
  std::vector<size_t> end = make_zeroed<size_t>(cells + 2);
  for (size_t c : cell_of)
    if (c < cells) ++end[c + 2];
  for (size_t c = 2; c < end.size(); ++c) end[c] += end[c - 1];
  std::vector<double> heights = make_zeroed<double>(end[cells + 1]);
  for (size_t k = 0; k < n; ++k)
    if (cell_of[k] < cells) heights[end[cell_of[k] + 1]++] = points[k][2];
  cell_of = {};
  std::vector<double> out = take_grid(cells);
  for_each_index(cells, [&](size_t c) {
    const size_t first = end[c], last = end[c + 1];
    out[c] = first == last ? std::numeric_limits<double>::quiet_NaN()
                           : median(std::span<const double>(heights.data() + first, last - first));
  });
  return out;
}

}  // namespace tsl
