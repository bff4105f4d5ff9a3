// The ground/raised split and the gap fill: normalised convolution over fine to wide scales,
// the membrane over ground gaps that several photos see, and the smoothing within each class.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "img/image.h"
#include "img/ops/chamfer.h"
#include "img/ops/components.h"
#include "img/ops/morph.h"
#include "surface/terrain_detail.h"
#include "util/par.h"

namespace tsl::terrain_detail {

namespace {

// The membrane over ground gaps is solved on grids halved until at most MEMBRANE_COARSEST cells
// wide, relaxed MEMBRANE_COARSE_SWEEPS times there, then MEMBRANE_SWEEPS times on the finest
// grid and twice as often on each coarser one (up to 16 times), by over-relaxation with
// MEMBRANE_OMEGA: each finer grid starts from the coarser solution, so its sweeps only need
// to settle what the coarser grid could not resolve.
constexpr size_t MEMBRANE_COARSEST = 48;
constexpr size_t MEMBRANE_COARSE_SWEEPS = 400;
constexpr size_t MEMBRANE_SWEEPS = 24;
constexpr double MEMBRANE_OMEGA = 1.7;

// The thin plate relaxes THIN_PLATE_SWEEP_FACTOR times as many sweeps on each grid as the
// membrane, by over-relaxation with THIN_PLATE_OMEGA: its 13-cell stencil settles far more
// slowly.
constexpr size_t THIN_PLATE_SWEEP_FACTOR = 4;
constexpr double THIN_PLATE_OMEGA = 1.8;

// Where the gap fill turns from the membrane to the thin plate, by distance from measured
// ground (interior_fill). Blended from 9 to 15 m, the thin plate also reached the Brighton
// forest's narrower gaps and widened the seams there (line pairs' p90 3.55 to 3.75 cm).
constexpr double THIN_PLATE_FROM_M = 12.0;
constexpr double THIN_PLATE_FULL_M = 18.0;
// How far the thin plate carries the rim's slopes: from THIN_PLATE_REACH_M of measured ground
// it gives way to the membrane again, wholly at twice that. A slope measured on a stretch of
// shore says little of ground 50 m and more away: across a plain lake 100 m wide it carried
// the rise of the near shore on, and the lake's ground 40 m and more from a tie stood 1.2 m
// RMS off (1.05 m with the membrane there). The hilly fields no tie reaches on the relief
// flights lie within 38 m of a tie, where the thin plate stays whole.
constexpr double THIN_PLATE_REACH_M = 40.0;

// The slope hold of the wide scales' local plane fits, as a share of the second moment their
// data would have spread over the full window (coarse_plane_fit): a tenth keeps the slopes
// that ground on two sides of a gap measures and damps those a strip of cells along one side
// hardly fixes.
constexpr double LINEAR_HOLD = 0.1;

// Ground that several photos see but no tie reached (a plain field, a pond, a forest floor)
// takes the smoothest surface that meets the ground round it: the membrane (discrete Laplace
// equation) over the gap, held at the measured ground and, where one photo alone or none
// sees the ground, at what the extrapolation beyond the ties put there. It never rises above
// or falls below what holds it, and every point of the rim counts by how near it is, so a
// field in a valley keeps to the valley's sides instead of taking the mean of the wider land
// round it (the wide means and plane fits stood a field in a valley of the hills flight 0.4
// to 0.8 m high, and the relief flight's fields 1.2 m RMS off), and a rising rim (the last
// ties on a forest's edge) is not carried on as a slope. A gap that runs out to the one-photo
// ground meets that ground as the model shows it, not the fill scales' level at the ties'
// edge that the extrapolation replaces there: held at that level, a tie-less field on the
// default generated flight, whose ground rises 2 m beyond its ties to the block's edge, stood
// 1 to 2 m low where the overlap ends.
// Solved coarse to fine: each grid half as fine as the next, its cells held where any finer
// cell is, relaxed from the coarser solution by red-black over-relaxation, which leaves the
// same result whatever the thread count. u holds the held values where `held` is 1.
// With `thin_plate`, the biharmonic equation instead (the thin plate), relaxed by over-relaxation
// in five colours, (x + 2y) mod 5, so that no two cells of a colour share the 13-cell stencil.
void relaxed_fill(std::vector<double>& u, std::vector<uint8_t> held, size_t nx, size_t ny, bool thin_plate) {
  struct Level {
    size_t nx, ny;
    std::vector<double> v;
    std::vector<uint8_t> known;
  };
  // The finest grid is u itself, whose held cells are never written.
  std::vector<Level> levels;
  levels.push_back({nx, ny, std::move(u), std::move(held)});
  while (std::max(levels.back().nx, levels.back().ny) > MEMBRANE_COARSEST) {
    const Level& f = levels.back();
    const size_t cnx = (f.nx + 1) / 2, cny = (f.ny + 1) / 2;
    Level c{cnx, cny, make_zeroed<double>(cnx * cny), make_zeroed<uint8_t>(cnx * cny)};
    std::vector<double> count = make_zeroed<double>(c.nx * c.ny);
    // A coarse row and its two fine rows on one thread, summed in the same order as on one.
    for_rows(f.nx * 2, c.ny, [&](size_t cy) {
      for (size_t y = 2 * cy; y < std::min(2 * cy + 2, f.ny); ++y)
        for (size_t x = 0; x < f.nx; ++x) {
          const size_t k = y * f.nx + x, j = cy * c.nx + x / 2;
          if (!f.known[k]) continue;
          c.v[j] += f.v[k];
          count[j] += 1.0;
          c.known[j] = 1;
        }
      for (size_t j = cy * c.nx; j < (cy + 1) * c.nx; ++j)
        if (c.known[j]) c.v[j] /= count[j];
    });
    levels.push_back(std::move(c));
  }
  {
    // The coarsest grid starts from the nearest known value (nearest_fill spends the marks).
    Level& c = levels.back();
    std::vector<uint8_t> marks = c.known;
    nearest_fill(c.v, marks, c.nx, c.ny);
  }
  // Each colour's cells read only cells of other colours, so how a pass is cut into rows never
  // changes the result. `rows(l, f)` calls f(y) for every row of level l.
  const auto relax = [](Level& l, size_t sweeps, const auto& rows) {
    for (size_t sweep = 0; sweep < sweeps; ++sweep) {
      for (size_t colour = 0; colour < 2; ++colour) {
        rows(l, [&](size_t y) {
          for (size_t x = (y + colour) % 2; x < l.nx; x += 2) {
            const size_t k = y * l.nx + x;
            if (l.known[k]) continue;
            double sum = 0.0, n = 0.0;
            if (x > 0) sum += l.v[k - 1], n += 1.0;
            if (x + 1 < l.nx) sum += l.v[k + 1], n += 1.0;
            if (y > 0) sum += l.v[k - l.nx], n += 1.0;
            if (y + 1 < l.ny) sum += l.v[k + l.nx], n += 1.0;
            if (n > 0.0) l.v[k] += MEMBRANE_OMEGA * (sum / n - l.v[k]);
          }
        });
      }
    }
  };
  // The thin plate's graph Laplacian (L v) at a cell, with the grid's edge free (Neumann).
  const auto laplacian = [](const Level& l, size_t x, size_t y, double* degree = nullptr) {
    const size_t k = y * l.nx + x;
    double sum = 0.0, n = 0.0;
    if (x > 0) sum += l.v[k - 1], n += 1.0;
    if (x + 1 < l.nx) sum += l.v[k + 1], n += 1.0;
    if (y > 0) sum += l.v[k - l.nx], n += 1.0;
    if (y + 1 < l.ny) sum += l.v[k + l.nx], n += 1.0;
    if (degree) *degree = n;
    return n * l.v[k] - sum;
  };
  const auto relax_thin = [&](Level& l, size_t sweeps, const auto& rows) {
    for (size_t sweep = 0; sweep < sweeps; ++sweep) {
      for (size_t colour = 0; colour < 5; ++colour) {
        rows(l, [&](size_t y) {
          for (size_t x = (colour + 5 - (2 * y) % 5) % 5; x < l.nx; x += 5) {
            const size_t k = y * l.nx + x;
            if (l.known[k]) continue;
            if (x >= 2 && x + 2 < l.nx && y >= 2 && y + 2 < l.ny) {
              // Two cells or more from the edge every stencil cell has four neighbours: the
              // same adds in the same order, without the edge tests.
              const double* v = l.v.data();
              const size_t w = l.nx;
              const auto inner = [v, w](size_t j) {
                return 4.0 * v[j] - ((((0.0 + v[j - 1]) + v[j + 1]) + v[j - w]) + v[j + w]);
              };
              const double r = 4.0 * inner(k) - inner(k - 1) - inner(k + 1) - inner(k - w) - inner(k + w);
              l.v[k] -= THIN_PLATE_OMEGA * r / 20.0;
              continue;
            }
            double degree = 0.0;
            const double own = laplacian(l, x, y, &degree);
            double r = degree * own;  // (L L v) at the cell
            if (x > 0) r -= laplacian(l, x - 1, y);
            if (x + 1 < l.nx) r -= laplacian(l, x + 1, y);
            if (y > 0) r -= laplacian(l, x, y - 1);
            if (y + 1 < l.ny) r -= laplacian(l, x, y + 1);
            if (degree > 0.0) l.v[k] -= THIN_PLATE_OMEGA * r / (degree * degree + degree);
          }
        });
      }
    }
  };
  const auto settle = [&](Level& l, size_t sweeps, const auto& rows) {
    if (thin_plate) relax_thin(l, sweeps * THIN_PLATE_SWEEP_FACTOR, rows);
    else relax(l, sweeps, rows);
  };
  // The coarsest grid, a few thousand cells, on this thread: its hundreds of passes would
  // cost more in the team's hand-overs than they take.
  settle(levels.back(), MEMBRANE_COARSE_SWEEPS, [](const Level& l, const auto& f) {
    for (size_t y = 0; y < l.ny; ++y) f(y);
  });
  // The finer grids on one team of threads: their coarser ones are too small for a loop's
  // ranges, and starting threads for each of their thousands of passes would cost more than
  // the passes. A pass's rows are cut into a few items a thread.
  if (levels.size() > 1) par_team(cpu_budget(), [&](ParTeam& team) {
    const auto rows = [&](const Level& l, const auto& f) {
      const size_t per = std::clamp<size_t>(l.ny / (4 * team.size()), 1, std::max<size_t>(PAR_ITEM / l.nx, 1));
      team.each((l.ny + per - 1) / per, [&](size_t i) {
        for (size_t y = i * per; y < std::min(l.ny, (i + 1) * per); ++y) f(y);
      });
    };
    for (size_t li = levels.size() - 1; li-- > 0;) {
      const Level& c = levels[li + 1];
      Level& f = levels[li];
      std::vector<std::pair<size_t, double>> cols(f.nx);
      for (size_t x = 0; x < f.nx; ++x) cols[x] = coarse_axis(x, c.nx, 2);
      rows(f, [&](size_t y) {
        const auto [r0, fy] = coarse_axis(y, c.ny, 2);
        const size_t r1 = std::min(r0 + 1, c.ny - 1);
        for (size_t x = 0; x < f.nx; ++x) {
          const size_t k = y * f.nx + x;
          if (f.known[k]) continue;
          const auto [c0, fx] = cols[x];
          const size_t c1 = std::min(c0 + 1, c.nx - 1);
          const double top = c.v[r0 * c.nx + c0] * (1.0 - fx) + c.v[r0 * c.nx + c1] * fx;
          const double bottom = c.v[r1 * c.nx + c0] * (1.0 - fx) + c.v[r1 * c.nx + c1] * fx;
          f.v[k] = top * (1.0 - fy) + bottom * fy;
        }
      });
      settle(f, MEMBRANE_SWEEPS << std::min<size_t>(li, 4), rows);
      team.each(1, [&](size_t) { levels.pop_back(); });
    }
  });
  u = std::move(levels[0].v);
}

// Ground gaps that several photos see take the membrane where they are near measured ground.
// Deep inside a wide gap the membrane sags to a weighted mean of its rim, so a hilltop or a
// rise that no tie reached is cut off (the relief flight's fields more than 12 m from a tie
// stood 1.6 m low on average); there the thin plate, which carries the slopes of the rim on
// into the gap, takes over: membrane alone within THIN_PLATE_FROM_M of measured ground, thin
// plate alone beyond THIN_PLATE_FULL_M, linearly blended between, and back to the membrane
// from THIN_PLATE_REACH_M to twice that, beyond which no slope is carried. In narrow gaps the thin
// plate is worse than the membrane, and where the rim rises (ties on a forest's edge) it would
// carry the rise on: so its heights are held within the range of the heights on the gap's rim.
void interior_fill(std::vector<double>& u, std::span<const double> s, size_t nx, size_t ny,
                   const GroundExtrapolation& ground) {
  const size_t cells = nx * ny;
  // Held: the measured ground, and the extrapolated ground where one photo or none sees it.
  std::vector<uint8_t> held = make_zeroed<uint8_t>(cells), measured = make_zeroed<uint8_t>(cells);
  for_each_index(cells, [&](size_t k) {
    measured[k] = s[k] != 0.0 ? 1 : 0;
    held[k] = measured[k] || ground.cover[k] <= 1 ? 1 : 0;
  });
  if (std::ranges::all_of(held, [](uint8_t v) { return v != 0; })) return;
  release_spares();
  const std::vector<float> steps = chamfer_distance(measured, nx, ny);
  measured = {};
  bool far = false;
  for (size_t k = 0; k < cells && !far; ++k) far = !held[k] && steps[k] * ground.cell > THIN_PLATE_FROM_M;
  if (!far) {
    relaxed_fill(u, std::move(held), nx, ny, false);
    return;
  }
  std::vector<double> thin = u;
  relaxed_fill(u, held, nx, ny, false);
  relaxed_fill(thin, held, nx, ny, true);
  // Heights rather than residuals to the trend plane bound the thin plate.
  const auto plane = [&](size_t k) {
    return ground.trend[0] * static_cast<double>(k % nx) + ground.trend[1] * static_cast<double>(k / nx);
  };
  std::vector<uint8_t> gap = make_zeroed<uint8_t>(cells);
  for_each_index(cells, [&](size_t k) { gap[k] = held[k] ? 0 : 1; });
  const Components parts = label_components(gap, nx, ny, false);
  std::vector<double> low(parts.count, std::numeric_limits<double>::infinity()),
      high(parts.count, -std::numeric_limits<double>::infinity());
  for (size_t y = 0; y < ny; ++y) {
    for (size_t x = 0; x < nx; ++x) {
      const size_t k = y * nx + x;
      if (!gap[k]) continue;
      const auto label = static_cast<size_t>(parts.labels[k]);
      const auto rim = [&](size_t j) {
        if (gap[j]) return;
        low[label] = std::min(low[label], u[j] + plane(j));
        high[label] = std::max(high[label], u[j] + plane(j));
      };
      if (x > 0) rim(k - 1);
      if (x + 1 < nx) rim(k + 1);
      if (y > 0) rim(k - nx);
      if (y + 1 < ny) rim(k + nx);
    }
  }
  const double span = THIN_PLATE_FULL_M - THIN_PLATE_FROM_M;
  for_each_index(cells, [&](size_t k) {
    if (!gap[k]) return;
    const auto label = static_cast<size_t>(parts.labels[k]);
    if (!(low[label] <= high[label])) return;
    const double m = steps[k] * ground.cell;
    const double w = std::clamp((m - THIN_PLATE_FROM_M) / span, 0.0, 1.0) *
                     std::clamp(2.0 - m / THIN_PLATE_REACH_M, 0.0, 1.0);
    if (w == 0.0) return;
    const double bounded = std::clamp(thin[k] + plane(k), low[label], high[label]) - plane(k);
    u[k] = (1.0 - w) * u[k] + w * bounded;
  });
}

}  // namespace

std::vector<double> fill_gaps(std::span<const double> d, std::span<const double> s, size_t nx, size_t ny,
                              const GroundExtrapolation* trend) {
  const size_t cells = nx * ny;
  std::vector<double> ds = take_grid(cells), u = take_grid(cells), acc = take_grid(cells);
  std::vector<float> near_share;
  for_each_index(cells, [&](size_t k) {
    ds[k] = d[k] * s[k];
    u[k] = 0.0;
    acc[k] = 0.0;
  });
  for (const double sigma : {1.0, 3.0, 8.0, 24.0, 64.0}) {
    const bool coarse = sigma > 8.0;
    std::vector<double> num, den;
    const bool fitted = coarse && trend;  // num then holds the plane fit's height itself
    if (fitted) {
      coarse_plane_fit(d, s, nx, ny, sigma, COARSE_STEP, LINEAR_HOLD, &num, &den);
    } else {
      num = coarse ? coarse_smooth(ds, nx, ny, sigma) : smooth(ds, nx, ny, sigma);
      den = coarse ? coarse_smooth(s, nx, ny, sigma) : smooth(s, nx, ny, sigma);
    }
    for_each_index(cells, [&](size_t k) {
      if (!(den[k] > 0.001)) return;
      const double a = (1.0 - acc[k]) * std::min(4.0 * den[k], 1.0);
      u[k] += a * (fitted ? num[k] : num[k] / den[k]);
      acc[k] += a;
    });
    if (sigma == 1.0 && trend) {
      near_share = make_zeroed<float>(cells);
      for_each_index(cells, [&](size_t k) { near_share[k] = static_cast<float>(acc[k]); });
    }
    give_grid(num);
    give_grid(den);
  }
  give_grid(ds);
  std::vector<uint8_t> reached = make_zeroed<uint8_t>(cells);
  for_each_index(cells, [&](size_t k) {
    reached[k] = acc[k] > 0.0 ? 1 : 0;
    if (reached[k]) u[k] /= acc[k];
  });
  give_grid(acc);
  nearest_fill(u, reached, nx, ny);
  reached = {};
  if (trend) {
    extrapolate_gaps(u, near_share, d, s, nx, ny, *trend);
    if (trend->membrane) interior_fill(u, s, nx, ny, *trend);
  }
  return u;
}

std::vector<double> smooth_within_class(std::span<const double> u, std::span<const uint8_t> ground, size_t nx,
                                        size_t ny) {
  const size_t cells = nx * ny;
  std::vector<double> out = take_grid(cells), w = take_grid(cells), wu = take_grid(cells);
  for (const uint8_t cls : {uint8_t{1}, uint8_t{0}}) {
    for_each_index(cells, [&](size_t k) {
      w[k] = ground[k] == cls ? 1.0 : 0.0;
      wu[k] = w[k] * u[k];
    });
    std::vector<double> num = smooth(wu, nx, ny, 1.0), den = smooth(w, nx, ny, 1.0);
    for_each_index(cells, [&](size_t k) {
      if (ground[k] == cls) out[k] = num[k] / den[k];
    });
    give_grid(num);
    give_grid(den);
  }
  give_grid(w);
  give_grid(wu);
  return out;
}

std::vector<uint8_t> ground_fill_cells(std::span<const double> m2, size_t nx, size_t ny, double cell) {
  const size_t cells = nx * ny;
  const auto r = static_cast<size_t>(std::ceil(OPEN_RADIUS_M / cell));
  std::vector<double> opened = opening(m2, nx, ny, r);
  std::vector<uint8_t> ground = make_zeroed<uint8_t>(cells), gap = make_zeroed<uint8_t>(cells);
  for_each_index(cells, [&](size_t k) {
    gap[k] = std::isfinite(m2[k]) ? 0 : 1;
    ground[k] = gap[k] || !(m2[k] - opened[k] > RAISED_M) ? 1 : 0;
  });
  give_grid(opened);
  const Components parts = label_components(gap, nx, ny, false);
  // Per gap: rim edges to raised cells and to ground cells (the grid's edge counts as ground).
  std::vector<size_t> raised_rim(parts.count, 0), ground_rim(parts.count, 0);
  for (size_t y = 0; y < ny; ++y) {
    for (size_t x = 0; x < nx; ++x) {
      const size_t k = y * nx + x;
      if (!gap[k]) continue;
      const auto label = static_cast<size_t>(parts.labels[k]);
      const auto rim = [&](bool inside, size_t j) {
        if (!inside) ++ground_rim[label];
        else if (!gap[j]) ++(ground[j] ? ground_rim : raised_rim)[label];
      };
      rim(x > 0, k - 1), rim(x + 1 < nx, k + 1), rim(y > 0, k - nx), rim(y + 1 < ny, k + nx);
    }
  }
  // Gaps within EDGE_M of raised data are raised too.
  std::vector<uint8_t> raised = make_zeroed<uint8_t>(cells), measured_ground = make_zeroed<uint8_t>(cells);
  for_each_index(cells, [&](size_t k) {
    raised[k] = !gap[k] && !ground[k];
    measured_ground[k] = !gap[k] && ground[k];
  });
  const std::vector<uint8_t> near_raised =
      morph_mask(raised, nx, ny, 2 * static_cast<uint64_t>(std::ceil(EDGE_M / cell)) + 1, true);
  // A gap that raised cells mostly enclose may still reach over a wall: the strip along a
  // wall that no tie reaches holds the roof's last metres and the ground in front of it as
  // one gap. Raised whole, it stood the ground there at the roof's height, metres out from
  // the wall. Its cells nearer measured ground than raised data are ground; a plain roof's
  // gap, enclosed by roof, is nearer roof throughout.
  std::vector<uint8_t> mostly_raised(parts.count, 0);
  for (size_t c = 0; c < parts.count; ++c) mostly_raised[c] = raised_rim[c] > ground_rim[c] ? 1 : 0;
  const bool any_mostly_raised = std::ranges::any_of(mostly_raised, [](uint8_t v) { return v != 0; });
  const std::vector<float> to_raised = any_mostly_raised ? chamfer_distance(raised, nx, ny) : std::vector<float>{};
  const std::vector<float> to_ground =
      any_mostly_raised ? chamfer_distance(measured_ground, nx, ny) : std::vector<float>{};
  for_each_index(cells, [&](size_t k) {
    if (!gap[k]) return;
    const auto label = static_cast<size_t>(parts.labels[k]);
    if (near_raised[k] || (mostly_raised[label] && to_raised[k] <= to_ground[k])) ground[k] = 0;
  });
  return ground;
}

}  // namespace tsl::terrain_detail
