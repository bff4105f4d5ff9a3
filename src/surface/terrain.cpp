#include "surface/terrain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "geo/footprint.h"
#include "img/image.h"
#include "linalg/cholesky.h"
#include "linalg/stats.h"
#include "logx.h"
#include "surface/order_stats.h"
#include "surface/terrain_detail.h"
#include "util/par.h"

namespace tsl {

using namespace terrain_detail;

namespace {

// Sample spacings a cell where dense ties set it: about two ties a cell; the outlier test's
// 5 x 5 median reference and the gap fill carry the cells left empty or holding a stray tie.
constexpr double DENSE_SPACINGS = 1.5;
// The covered area is counted on cells OCCUPANCY_WIDTH cells of the box's spacing wide, so that
// the gaps between clustered ties count as covered while a forest or a lake without ties, tens
// of metres across, does not; and on at most OCCUPANCY_CELLS of them.
constexpr double OCCUPANCY_WIDTH = 4.0;
constexpr size_t OCCUPANCY_CELLS = 4'000'000;

struct Box {
  double min_e = std::numeric_limits<double>::infinity(), max_e = -std::numeric_limits<double>::infinity();
  double min_n = std::numeric_limits<double>::infinity(), max_n = -std::numeric_limits<double>::infinity();
};

// The area, square metres, of the cells `cell` wide over a width x height box from (west,
// south) that hold a point; at most OCCUPANCY_CELLS of them (wider cells over a larger box).
// NaN for a box or cell that is not finite and positive.
double covered_area(std::span<const Vec3> points, double west, double south, double width_m, double height_m,
                    double cell) {
  if (!std::isfinite(width_m) || !std::isfinite(height_m) || !(width_m >= 0.0) || !(height_m >= 0.0) ||
      !(cell > 0.0) || !std::isfinite(cell))
    return std::numeric_limits<double>::quiet_NaN();
  const double g = std::max(cell, std::sqrt(width_m * height_m / static_cast<double>(OCCUPANCY_CELLS)));
  const auto gx = static_cast<size_t>(width_m / g) + 1, gy = static_cast<size_t>(height_m / g) + 1;
  std::vector<uint8_t> occupied(gx * gy, 0);
  for (const Vec3& p : points) {
    const double x = (p[0] - west) / g, y = (p[1] - south) / g;
    if (!(x >= 0.0 && y >= 0.0 && x < static_cast<double>(gx) && y < static_cast<double>(gy))) continue;
    occupied[static_cast<size_t>(y) * gx + static_cast<size_t>(x)] = 1;
  }
  return static_cast<double>(std::ranges::count(occupied, uint8_t{1})) * g * g;
}

// Cells of the grid over a width x height box at `cell`, as the model lays it out (2 cells of
// margin a side and one more), in doubles so that no size overflows.
double grid_cells(double cell, double width_m, double height_m) {
  return (std::ceil(width_m / cell + 4.0) + 1.0) * (std::ceil(height_m / cell + 4.0) + 1.0);
}

// One robust trend plane through the points by reweighted least squares: height = c[0] +
// c[1] (e - ce) / 50 + c[2] (n - cn) / 50, from a level plane at `start`.
std::array<double, 3> trend_plane(std::span<const Vec3> kept, double ce, double cn, double start) {
  std::array<double, 3> coef{start, 0.0, 0.0};
  std::vector<double> weight = make_zeroed<double>(kept.size()), err = make_zeroed<double>(kept.size());
  for_each_index(kept.size(), [&](size_t k) { weight[k] = 1.0; });
  for (int iter = 0; iter < 5; ++iter) {
    // The sums in locals, which stay in registers: through the vectors every add went to
    // memory and back, as the points might alias them.
    std::array<double, 9> sum_a{};
    std::array<double, 3> sum_rhs{};
    for (size_t k = 0; k < kept.size(); ++k) {
      const double row[3] = {weight[k], weight[k] * (kept[k][0] - ce) / 50.0, weight[k] * (kept[k][1] - cn) / 50.0};
      for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) sum_a[3 * p + q] += row[p] * row[q];
        sum_rhs[p] += row[p] * weight[k] * kept[k][2];
      }
    }
    std::vector<double> a(sum_a.begin(), sum_a.end()), rhs(sum_rhs.begin(), sum_rhs.end());
    const double eps = 1e-12 * std::max((a[0] + a[4] + a[8]) / 3.0, 1e-300);
    for (int p = 0; p < 3; ++p) a[4 * p] += eps;
    if (cholesky_factor(a, 3)) {
      const std::vector<double> x = cholesky_solve(a, 3, rhs);
      coef = {x[0], x[1], x[2]};
    }
    for_each_index(kept.size(), [&](size_t k) {
      err[k] = std::abs(kept[k][2] - (coef[0] + coef[1] * (kept[k][0] - ce) / 50.0 + coef[2] * (kept[k][1] - cn) / 50.0));
    });
    const double s = 1.5 * (1.4826 * long_median(err) + 0.001);
    for_each_index(kept.size(), [&](size_t k) { weight[k] = std::sqrt(std::min(s / std::max(err[k], 1e-9), 1.0)); });
  }
  return coef;
}

// The box of the photos' footprints on the trend plane `coef` (centred on ce, cn), within one
// footprint width `F` of the `cameras`.
Box trend_footprints(const PlacedPhotos& photos, const std::array<double, 3>& coef, double ce, double cn,
                     const Box& cameras, double F) {
  const auto& [images, rotations, positions] = photos;
  const GroundHeights trend{.start_m = coef[0], .height_at = [&](double e, double n) {
                              return coef[0] + coef[1] * (e - ce) / 50.0 + coef[2] * (n - cn) / 50.0;
                            }};
  Box box;
  for (size_t i = 0; i < images.size(); ++i) {
    for (const Vec2& p : footprint(lens_of(images[i]), rotations[i], positions[i], trend, 6)) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      box.min_e = std::min(box.min_e, std::max(p.x, cameras.min_e - F));
      box.max_e = std::max(box.max_e, std::min(p.x, cameras.max_e + F));
      box.min_n = std::min(box.min_n, std::max(p.y, cameras.min_n - F));
      box.max_n = std::max(box.max_n, std::min(p.y, cameras.max_n + F));
    }
  }
  return box;
}

// `box` with each side moved out to `reach`'s where that lies more than `margin` beyond it.
Box widened(Box box, const Box& reach, double margin) {
  if (reach.min_e < box.min_e - margin) box.min_e = reach.min_e;
  if (reach.max_e > box.max_e + margin) box.max_e = reach.max_e;
  if (reach.min_n < box.min_n - margin) box.min_n = reach.min_n;
  if (reach.max_n > box.max_n + margin) box.max_n = reach.max_n;
  return box;
}

}  // namespace

double bounded_dsm_cell(double cell, double width_m, double height_m) {
  if (!std::isfinite(width_m) || !std::isfinite(height_m) || !std::isfinite(cell)) return std::numeric_limits<double>::quiet_NaN();
  const auto limit = static_cast<double>(DSM_MAX_CELLS);
  // Each step scales the cell by the square root of the excess; the margins make it fall
  // short by a little, so a few steps settle it.
  for (int step = 0; step < 64 && !(grid_cells(cell, width_m, height_m) <= limit); ++step)
    cell *= std::sqrt(grid_cells(cell, width_m, height_m) / limit) * 1.001;
  return cell;
}

Surface build_dsm_surface(const PlacedPhotos& photos, double ground, const std::optional<std::vector<Vec3>>& relief_points,
                          std::span<const PairMatch> ties, const DsmOptions& options) {
  const auto& [images, rotations, positions] = photos;
  // Scale figures from the footprints on the plane at the ground height.
  Box box;
  std::vector<double> widths, gsds;
  const Surface plane = Surface::plane(ground);
  for (size_t i = 0; i < images.size(); ++i) {
    const CameraModel& cam = lens_of(images[i]);
    for (const Vec2& p : footprint(cam, rotations[i], positions[i], ground_heights(plane), 6)) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      box.min_e = std::min(box.min_e, p.x), box.max_e = std::max(box.max_e, p.x);
      box.min_n = std::min(box.min_n, p.y), box.max_n = std::max(box.max_n, p.y);
    }
    const double above = positions[i][2] - ground;
    widths.push_back(static_cast<double>(images[i].width) * above / cam.fx);
    gsds.push_back(above / cam.fx);
  }
  const double F = median(widths), G = median(gsds);
  // A footprint running towards the horizon (a tilted or collapsed pose) would stretch the
  // grid over ground no tie reaches: the grid stays within one footprint width of the cameras.
  Box cameras;
  for (const Vec3& p : positions) {
    cameras.min_e = std::min(cameras.min_e, p[0]), cameras.max_e = std::max(cameras.max_e, p[0]);
    cameras.min_n = std::min(cameras.min_n, p[1]), cameras.max_n = std::max(cameras.max_n, p[1]);
  }
  box.min_e = std::max(box.min_e, cameras.min_e - F), box.max_e = std::min(box.max_e, cameras.max_e + F);
  box.min_n = std::max(box.min_n, cameras.min_n - F), box.max_n = std::min(box.max_n, cameras.max_n + F);

  std::vector<Vec3> points = triangulate_ties(photos, ties);
  if (relief_points && relief_points->size() >= points.size()) {
    points = *relief_points;
  } else if (options.verbose) {
    logf("  triangulation: {} points from all inlier correspondences", points.size());
  }

  const size_t N = points.size();
  const double area = (box.max_e - box.min_e) * (box.max_n - box.min_n);
  // `spacings` sample spacings over `a` square metres, to the centimetre.
  const auto spacing_cell = [&](double spacings, double a) {
    return std::round(100.0 * spacings * std::sqrt(a / static_cast<double>(std::max<size_t>(N, 1)))) / 100.0;
  };
  // About 2.5 sample spacings over the box a cell. Dense ties sample whatever they reach at
  // about even steps: with them the cell is DENSE_SPACINGS spacings over the area they cover
  // (the occupied cells of a grid OCCUPANCY_WIDTH box cells wide), which a flight flown across
  // the grid's axes leaves half empty and water or a forest without ties emptier still. Kerbs,
  // boulders and crown edges then stand in the model, not averaged away over a cell of a
  // metre, and seams across them do not break. Sparse ties alone, clustered on the texture
  // they were found on, keep the box's spacing.
  const double spread = spacing_cell(2.5, area);
  const bool dense = std::ranges::any_of(ties, [](const PairMatch& m) { return m.dense; });
  const double dense_cell =
      dense && spread < F / 20.0
          ? spacing_cell(DENSE_SPACINGS, covered_area(points, box.min_e, box.min_n, box.max_e - box.min_e,
                                                      box.max_n - box.min_n, OCCUPANCY_WIDTH * spread))
          : spread;
  double cell = options.cell ? *options.cell
                             : std::min(F / 20.0, std::max(std::min(spread, dense_cell), std::max(8.0 * G, 0.15)));
  if (N < DSM_MIN_POINTS || !std::isfinite(area) || !(area >= 0.0) || !(box.max_e >= box.min_e) || !(cell > 0.0)) {
    if (options.verbose) log_str("  surface: too few tie points for a DSM -> plane");
    return plane;
  }
  // The median height of all points: the outlier reference where no cell holds one, and where
  // the trend plane starts.
  double all_median = 0.0;
  {
    std::vector<double> heights = make_zeroed<double>(N);
    for_each_index(N, [&](size_t k) { heights[k] = points[k][2]; });
    all_median = long_median(heights);
  }
  // The grid spans the footprints on the ground's trend as well. Where the ground falls away
  // below the plane the scale figures are taken on (a valley side, the low end of a slope), the
  // photos show ground beyond that plane's box, and a grid ending short of it would hold its
  // edge height over all of that ground. A side moves only when the footprints reach more
  // than two cells beyond the layout's margin of two, so that over level ground, or ground a
  // little below the plane, the grid keeps its place and the edge holds over two cells at most.
  const double ce = (box.min_e + box.max_e) / 2.0, cn = (box.min_n + box.max_n) / 2.0;
  const Box grid_box =
      widened(box, trend_footprints(photos, trend_plane(points, ce, cn, all_median), ce, cn, cameras, F), 4.0 * cell);
  const double asked = cell;
  cell = bounded_dsm_cell(asked, grid_box.max_e - grid_box.min_e, grid_box.max_n - grid_box.min_n);
  if (cell != asked && options.verbose)
    logf("  surface: a {:.3} m cell over {:.0} x {:.0} m exceeds {} cells -> {:.3} m", asked,
         grid_box.max_e - grid_box.min_e, grid_box.max_n - grid_box.min_n, DSM_MAX_CELLS, cell);
  // A cell wider than a quarter of the area leaves too few cells to hold the points, and
  // the margin cells stand where the trend plane runs far off: a 1e9 m cell drew the mosaic
  // 7,900 km wide on a model 42,000 km deep. Four cells across is the coarsest model.
  const double coarsest = std::max(box.max_e - box.min_e, box.max_n - box.min_n) / 4.0;
  if (coarsest > 0.0 && cell > coarsest) {
    if (options.verbose)
      logf("  surface: a {:.3} m cell is wider than a quarter of the {:.0} x {:.0} m area -> {:.3} m", cell,
           box.max_e - box.min_e, box.max_n - box.min_n, coarsest);
    cell = coarsest;
  }

  const double west = grid_box.min_e - 2.0 * cell, south = grid_box.min_n - 2.0 * cell;
  const auto nx = static_cast<size_t>(std::ceil((grid_box.max_e - grid_box.min_e) / cell + 4.0)) + 1;
  const auto ny = static_cast<size_t>(std::ceil((grid_box.max_n - grid_box.min_n) / cell + 4.0)) + 1;
  const double top = south + static_cast<double>(ny) * cell;
  const size_t cells = nx * ny;
  GridPool pool{.cells = cells, .spare = {}};
  const PoolScope lend(pool);

  const bool sparse = !dense && !options.preliminary;
  std::vector<Vec3> kept = reject_outliers(std::move(points), west, south, cell, nx, ny, all_median, sparse);
  const size_t rejected = N - kept.size();
  std::vector<double> m2 = grid_median(kept, west, south, cell, nx, ny);

  const std::array<double, 3> coef = trend_plane(kept, ce, cn, all_median);

  // Residuals to the plane, filled over gaps by normalised convolution: ground cells and open
  // gaps from ground cells alone, so a roof does not spread over the empty field round it;
  // raised cells and the gaps they enclose from raised cells alone, so a plain roof stays up.
  // Grids are dropped as soon as they are used up: on the largest grid each is 200 MB.
  const auto plane_at = [&](size_t k) {
    const double e = west + (static_cast<double>(k % nx) + 0.5) * cell;
    const double n = top - (static_cast<double>(k / nx) + 0.5) * cell;
    return coef[0] + coef[1] * (e - ce) / 50.0 + coef[2] * (n - cn) / 50.0;
  };
  std::vector<double> d = take_grid(cells), s_ground = take_grid(cells), s_raised = take_grid(cells);
  const std::vector<uint8_t> ground_fill = ground_fill_cells(m2, nx, ny, cell);
  for_each_index(cells, [&](size_t k) {
    const bool measured = std::isfinite(m2[k]);
    d[k] = measured ? m2[k] - plane_at(k) : 0.0;
    s_ground[k] = measured && ground_fill[k] ? 1.0 : 0.0;
    s_raised[k] = measured && !ground_fill[k] ? 1.0 : 0.0;
  });
  const bool any_raised = std::ranges::any_of(s_raised, [](double v) { return v != 0.0; });
  give_grid(m2);
  const GroundExtrapolation extrapolation{.trend = {coef[1] * cell / 50.0, -coef[2] * cell / 50.0},
                                          .cell = cell,
                                          .cover = photo_cover(photos, ground, west, top, cell, nx, ny),
                                          .membrane = !options.preliminary};
  std::vector<double> u = fill_gaps(d, s_ground, nx, ny, &extrapolation);
  give_grid(s_ground);
  if (any_raised) {
    std::vector<double> u_raised = fill_gaps(d, s_raised, nx, ny, nullptr);
    for_each_index(cells, [&](size_t k) {
      if (!ground_fill[k]) u[k] = u_raised[k];
    });
    give_grid(u_raised);
  }
  give_grid(d);
  give_grid(s_raised);
  for_each_index(cells, [&](size_t k) { u[k] += plane_at(k); });
  std::vector<double> z = smooth_within_class(u, ground_fill, nx, ny);
  give_grid(u);
  std::vector<float> z32 = make_zeroed<float>(cells);
  for_each_index(cells, [&](size_t k) { z32[k] = static_cast<float>(z[k]); });
  give_grid(z);
  pool.spare = {};

  Surface surface = Surface::dsm(ground, west + cell / 2.0, top - cell / 2.0, cell, nx, ny, std::move(z32));
  if (options.verbose) {
    const JsonValue info = surface.to_json();
    logf("  surface: DSM {}x{} @ {:.2} m from {} points ({} rejected), relief {:.2} m ({:+.2} .. {:+.2} m)", nx, ny,
         cell, kept.size(), rejected, info["relief_m"].as_f64(), info["z_min"].as_f64(), info["z_max"].as_f64());
  }
  return surface;
}

}  // namespace tsl
