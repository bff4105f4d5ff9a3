// The outlier test: each point against a local reference, the cell medians' 5 x 5 median with
// empty cells standing at the ground round them, and the sparse ties' rules beside it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "img/image.h"
#include "linalg/stats.h"
#include "surface/order_stats.h"
#include "surface/terrain.h"
#include "surface/terrain_detail.h"
#include "util/par.h"

namespace tsl {

namespace terrain_detail {

namespace {

// The outlier reference's lift over the opened ground is averaged over this sigma, in cells:
// about the 5 x 5 window the reference takes its median over.
constexpr double REFERENCE_LIFT_CELLS = 2.0;

// With sparse ties alone, a 5 x 5 window holding at least this many measured cells takes the
// outlier reference from them alone: the fewest in which two that agree outvote one stray
// point. Counting its empty cells at the ground round it instead made a sparsely measured
// roof a minority in its own windows, and every point on it failed (the relief flight kept 0
// of a roof's 291 points). Dense ties measure a roof wherever it is seen, and beside a wall,
// where the roof hides the ground from one photo, they stand in coherent groups at the roof's
// height: there the plain median stays (kept, they spread a roof over the ground beside it,
// the sample flight's smooth ground 0.13 -> 0.41 m RMS). The dense road's preliminary model,
// made from sparse ties, keeps the plain median too: the flow it guides found fewer ties with
// those roofs held up (the sample flight's roofs 0.72 -> 1.51 m RMS).
constexpr size_t REFERENCE_MIN_MEASURED = 3;

int64_t reflect(int64_t i, int64_t n) {
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - i - 1;
  return i;
}

// Where a cell's 5 x 5 window (indices reflected at the edges) holds empty cells beside at
// least REFERENCE_MIN_MEASURED measured ones, `reference` becomes the median of the measured
// cells alone; windows wholly measured or almost empty keep theirs.
void measured_window_median(std::span<const double> measured, size_t nx, size_t ny, std::vector<double>& reference) {
  const auto w = static_cast<int64_t>(nx), h = static_cast<int64_t>(ny);
  par_rows(ny, std::max<size_t>(PAR_ITEM / std::max<size_t>(nx, 1), 1), cpu_budget(), [&](size_t first, size_t last) {
    std::array<double, 25> window{};
    for (auto y = static_cast<int64_t>(first); y < static_cast<int64_t>(last); ++y) {
      for (int64_t x = 0; x < w; ++x) {
        size_t n = 0;
        for (int64_t dy = -2; dy <= 2; ++dy)
          for (int64_t dx = -2; dx <= 2; ++dx) {
            const double v = measured[static_cast<size_t>(reflect(y + dy, h) * w + reflect(x + dx, w))];
            if (std::isfinite(v)) window[n++] = v;
          }
        if (n < REFERENCE_MIN_MEASURED || n == window.size()) continue;
        reference[static_cast<size_t>(y * w + x)] = median_in_place(std::span<double>(window.data(), n));
      }
    }
  });
}

// The cell medians m1 as the ground under the empty cells is taken from: a measured cell more
// than RAISED_M below every other measured cell of its 5 x 5 window, when there are at least
// REFERENCE_MIN_MEASURED - 1 of them, stands at their median. The grey opening removes whatever
// stands up but keeps a pit: a stray point far below the ground beside the ties' edge spread
// its depth over the empty cells round it and passed against a reference it had set itself (a
// generated flight's edge sank 17.8 m round one point). Only a cell below all of them: ground
// between roofs would otherwise stand at the roofs' median and join houses into blocks that
// the opening keeps.
std::vector<double> without_pits(std::span<const double> m1, size_t nx, size_t ny) {
  std::vector<double> out = take_grid(m1.size());
  const auto w = static_cast<int64_t>(nx), h = static_cast<int64_t>(ny);
  par_rows(ny, std::max<size_t>(PAR_ITEM / std::max<size_t>(nx, 1), 1), cpu_budget(), [&](size_t first, size_t last) {
    std::array<double, 24> others{};
    for (auto y = static_cast<int64_t>(first); y < static_cast<int64_t>(last); ++y) {
      for (int64_t x = 0; x < w; ++x) {
        const auto k = static_cast<size_t>(y * w + x);
        out[k] = m1[k];
        if (!std::isfinite(m1[k])) continue;
        size_t n = 0;
        bool lowest = true;
        for (int64_t j = std::max<int64_t>(y - 2, 0); j <= std::min(y + 2, h - 1); ++j)
          for (int64_t i = std::max<int64_t>(x - 2, 0); i <= std::min(x + 2, w - 1); ++i) {
            const double v = m1[static_cast<size_t>(j * w + i)];
            if ((i == x && j == y) || !std::isfinite(v)) continue;
            others[n++] = v;
            lowest = lowest && m1[k] < v - RAISED_M;
          }
        if (!lowest || n + 1 < REFERENCE_MIN_MEASURED) continue;
        out[k] = median_in_place(std::span<double>(others.data(), n));
      }
    }
  });
  return out;
}

// The cell medians m1 with the lone measured cells left empty: those with fewer than
// REFERENCE_MIN_MEASURED measured cells (themselves included) in their 5 x 5 window, which
// then count at the ground round them as an empty cell does. Nothing judges a cell alone in
// its window: the opening ignores empty cells, so one value is the opening wherever its window
// holds nothing else, and a false tie in the middle of a lake set the ground under the empty
// cells round it and passed against a reference it had made itself (a generated lake stood
// 23 m high round one point). When no cell has company (ties too sparse for any window), m1 is
// kept whole.
std::vector<double> without_lone(std::span<const double> m1, size_t nx, size_t ny) {
  constexpr size_t r = 2;
  // Counts of measured cells by a summed-area table, one row and column of zeros ahead.
  std::vector<uint32_t> sums = make_zeroed<uint32_t>((nx + 1) * (ny + 1));
  for (size_t y = 0; y < ny; ++y) {
    uint32_t row = 0;
    for (size_t x = 0; x < nx; ++x) {
      row += std::isfinite(m1[y * nx + x]) ? 1 : 0;
      sums[(y + 1) * (nx + 1) + x + 1] = sums[y * (nx + 1) + x + 1] + row;
    }
  }
  const auto count = [&](size_t k) {
    const size_t x = k % nx, y = k / nx;
    const size_t x0 = x > r ? x - r : 0, y0 = y > r ? y - r : 0;
    const size_t x1 = std::min(x + r + 1, nx), y1 = std::min(y + r + 1, ny);
    return sums[y1 * (nx + 1) + x1] + sums[y0 * (nx + 1) + x0] - sums[y0 * (nx + 1) + x1] - sums[y1 * (nx + 1) + x0];
  };
  std::vector<double> out = take_grid(m1.size());
  std::vector<uint8_t> lone = make_zeroed<uint8_t>(m1.size());
  for_each_index(m1.size(), [&](size_t k) {
    out[k] = m1[k];
    lone[k] = std::isfinite(m1[k]) && count(k) < REFERENCE_MIN_MEASURED ? 1 : 0;
  });
  const bool company = [&] {
    for (size_t k = 0; k < m1.size(); ++k)
      if (std::isfinite(m1[k]) && !lone[k]) return true;
    return false;
  }();
  if (company)
    for_each_index(m1.size(), [&](size_t k) {
      if (lone[k]) out[k] = std::numeric_limits<double>::quiet_NaN();
    });
  return out;
}

// Whether a point of height z in cell k, failed against the reference, is borne out by
// REFERENCE_MIN_MEASURED - 1 other measured cells of its 5 x 5 window within `threshold` of
// it. The sparse ties on a plain roof lie along its edges, where the ground beside the walls
// outnumbers them in every window and the median takes the ground's height; a stray point
// has no such neighbours.
bool supported(std::span<const double> measured, size_t nx, size_t ny, size_t k, double z, double threshold) {
  const auto x = static_cast<int64_t>(k % nx), y = static_cast<int64_t>(k / nx);
  const auto w = static_cast<int64_t>(nx), h = static_cast<int64_t>(ny);
  size_t agree = 0;
  for (int64_t j = std::max<int64_t>(y - 2, 0); j <= std::min(y + 2, h - 1); ++j)
    for (int64_t i = std::max<int64_t>(x - 2, 0); i <= std::min(x + 2, w - 1); ++i)
      if ((i != x || j != y) && std::abs(measured[static_cast<size_t>(j * w + i)] - z) < threshold) ++agree;
  return agree + 1 >= REFERENCE_MIN_MEASURED;
}

// The outlier test's reference: the 5 x 5 median of the cell medians m1, where a cell without
// points counts at the ground round it. That is the grey opening over OPEN_RADIUS_M of the
// cells that hold points, which follows slopes and leaves out houses and crowns, lifted by
// the mean height (Gaussian, REFERENCE_LIFT_CELLS) that the measured cells nearby stand above
// the opening, those RAISED_M above it left out: the opening cuts a hilltop narrower than its
// window, and sparse points on it would otherwise fail against the cut. Beyond the opening's
// reach a cell counts at the nearest such value. One height for the whole block
// (`all_median`) only when no cell holds a point: on relief, a hilltop or a valley would
// stand metres off it and lose its good points. With sparse ties (`sparse_cells`, the cell
// medians again; empty otherwise), a window with empty cells among at least
// REFERENCE_MIN_MEASURED measured ones takes the median of the measured alone.
std::vector<double> rejection_reference(std::vector<double> m1, size_t nx, size_t ny, double cell,
                                        double all_median, std::span<const double> sparse_cells) {
  const size_t cells = m1.size();
  const auto r = static_cast<size_t>(std::ceil(OPEN_RADIUS_M / cell));
  std::vector<double> company = without_lone(m1, nx, ny);
  std::vector<double> base = without_pits(company, nx, ny);
  std::vector<double> opened = opening(base, nx, ny, r);
  // A lone cell at or below the ground the others give round it is ground seen through a gap
  // (a forest floor between crowns): it stays, and its depth holds the crowns round it to
  // the test. Only one standing above that ground, or with none within the opening's reach,
  // is left empty.
  std::vector<uint8_t> restored = make_zeroed<uint8_t>(cells);
  for_each_index(cells, [&](size_t k) {
    if (!std::isfinite(m1[k]) || std::isfinite(company[k]) || !(m1[k] <= opened[k] + RAISED_M)) return;
    company[k] = m1[k];
    restored[k] = 1;
  });
  if (std::ranges::any_of(restored, [](uint8_t v) { return v != 0; })) {
    give_grid(base);
    give_grid(opened);
    base = without_pits(company, nx, ny);
    opened = opening(base, nx, ny, r);
  }
  restored = {};
  std::swap(m1, company);
  give_grid(company);
  std::vector<double> above = take_grid(cells), weight = take_grid(cells);
  for_each_index(cells, [&](size_t k) {
    const double e = base[k] - opened[k];
    weight[k] = std::isfinite(e) && e < RAISED_M ? 1.0 : 0.0;
    above[k] = weight[k] != 0.0 ? e : 0.0;
  });
  give_grid(base);
  std::vector<double> num = smooth(above, nx, ny, REFERENCE_LIFT_CELLS);
  give_grid(above);
  std::vector<double> den = smooth(weight, nx, ny, REFERENCE_LIFT_CELLS);
  give_grid(weight);
  std::vector<uint8_t> known = make_zeroed<uint8_t>(cells);
  for_each_index(cells, [&](size_t k) {
    if (!std::isfinite(m1[k])) m1[k] = opened[k] + (den[k] > 0.001 ? num[k] / den[k] : 0.0);
    known[k] = std::isfinite(m1[k]) ? 1 : 0;
  });
  give_grid(num);
  give_grid(den);
  give_grid(opened);
  if (std::ranges::none_of(known, [](uint8_t v) { return v != 0; })) std::ranges::fill(m1, all_median);
  nearest_fill(m1, known, nx, ny);
  std::vector<double> reference = median_filter_5x5(m1, nx, ny);
  give_grid(m1);
  if (!sparse_cells.empty()) measured_window_median(sparse_cells, nx, ny, reference);
  return reference;
}

}  // namespace

std::vector<Vec3> reject_outliers(std::vector<Vec3> points, double west, double south, double cell, size_t nx,
                                  size_t ny, double all_median, bool sparse) {
  const size_t N = points.size();
  const double top = south + static_cast<double>(ny) * cell;
  const auto cell_of_point = [&](size_t k) {
    const auto col = std::min(static_cast<size_t>(std::floor(std::max((points[k][0] - west) / cell, 0.0))), nx - 1);
    const auto row = std::min(static_cast<size_t>(std::floor(std::max((top - points[k][1]) / cell, 0.0))), ny - 1);
    return row * nx + col;
  };
  std::vector<double> residual;
  // The cell medians, kept past the reference only for the sparse rules that read them.
  std::vector<double> m1 = grid_median(points, west, south, cell, nx, ny);
  std::vector<double> sparse_cells;
  if (sparse) {
    sparse_cells = take_grid(m1.size());
    for_each_index(m1.size(), [&](size_t k) { sparse_cells[k] = m1[k]; });
  }
  {
    std::vector<double> reference = rejection_reference(std::move(m1), nx, ny, cell, all_median, sparse_cells);
    residual = make_zeroed<double>(N);
    for_each_index(N, [&](size_t k) { residual[k] = points[k][2] - reference[cell_of_point(k)]; });
    give_grid(reference);
  }
  const double m = long_median(residual);
  std::vector<double> dev = make_zeroed<double>(N);
  for_each_index(N, [&](size_t k) { dev[k] = std::abs(residual[k] - m); });
  const double threshold = std::max(4.0 * (1.4826 * long_median(dev) + 0.001), 0.5);
  dev = {};
  // The kept points in their order, moved down over the rejected ones.
  size_t to = 0;
  for (size_t k = 0; k < N; ++k)
    if (std::abs(residual[k]) < threshold ||
        (sparse && supported(sparse_cells, nx, ny, cell_of_point(k), points[k][2], threshold)))
      points[to++] = points[k];
  points.resize(to);
  give_grid(sparse_cells);
  return points;
}

}  // namespace terrain_detail

using namespace terrain_detail;

std::vector<double> median_filter_5x5(std::span<const double> grid, size_t nx, size_t ny) {
  std::vector<double> out = take_grid(nx * ny);
  const auto w = static_cast<int64_t>(nx), h = static_cast<int64_t>(ny);
  // The reflected column of every window offset, from -2 to w + 1, worked out once.
  std::vector<size_t> column(nx + 4);
  for (int64_t c = -2; c < w + 2; ++c) column[static_cast<size_t>(c + 2)] = static_cast<size_t>(reflect(c, w));
  // Finite values allow a strict order: each window column is sorted once per row and a
  // window's 13th value merged from its five sorted columns. NaN has no place in an order,
  // so a grid holding one takes the selection over each whole window.
  const size_t ranges = (grid.size() + PAR_ITEM - 1) / PAR_ITEM;
  const auto nan_in = par_map(ranges, cpu_budget(), [&](size_t r) {
    const auto part = grid.subspan(r * PAR_ITEM, std::min(PAR_ITEM, grid.size() - r * PAR_ITEM));
    return std::ranges::any_of(part, [](double v) { return std::isnan(v); });
  });
  const bool ordered = std::ranges::none_of(nan_in, [](bool b) { return b; });
  par_rows(ny, std::max<size_t>(PAR_ITEM / std::max<size_t>(nx, 1), 1), cpu_budget(), [&](size_t first, size_t last) {
    std::array<double, 25> window{};
    std::vector<std::array<double, 5>> sorted(ordered ? nx + 4 : 0);
    for (auto r = static_cast<int64_t>(first); r < static_cast<int64_t>(last); ++r) {
      const double* rows[5];
      for (int64_t dr = -2; dr <= 2; ++dr) rows[dr + 2] = grid.data() + static_cast<size_t>(reflect(r + dr, h) * w);
      double* dst = out.data() + static_cast<size_t>(r) * nx;
      if (!ordered) {
        for (size_t c = 0; c < nx; ++c) {
          const size_t* cols = column.data() + c;
          size_t k = 0;
          for (const double* row : rows)
            for (size_t dc = 0; dc < 5; ++dc) window[k++] = row[cols[dc]];
          std::nth_element(window.begin(), window.begin() + 12, window.end());
          dst[c] = window[12];
        }
        continue;
      }
      for (size_t j = 0; j < nx + 4; ++j) {
        std::array<double, 5>& col = sorted[j];
        for (size_t i = 0; i < 5; ++i) {
          const double v = rows[i][column[j]];
          size_t at = i;
          for (; at > 0 && col[at - 1] > v; --at) col[at] = col[at - 1];
          col[at] = v;
        }
      }
      for (size_t c = 0; c < nx; ++c) {
        const std::array<double, 5>* cols = sorted.data() + c;
        size_t head[5] = {0, 0, 0, 0, 0};
        double v = 0.0;
        for (size_t step = 0; step < 13; ++step) {
          size_t best = 5;
          for (size_t i = 0; i < 5; ++i)
            if (head[i] < 5 && (best == 5 || cols[i][head[i]] < v)) best = i, v = cols[i][head[i]];
          ++head[best];
        }
        dst[c] = v;
      }
    }
  });
  return out;
}

}  // namespace tsl
