#include "surface/terrain.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "geo/footprint.h"
#include "img/image.h"
#include "img/ops/components.h"
#include "img/ops/grid.h"
#include "img/ops/morph.h"
#include "linalg/cholesky.h"
#include "linalg/stats.h"
#include "logx.h"
#include "surface/order_stats.h"
#include "util/error.h"
#include "util/par.h"

namespace tsl {

namespace {

// 1 - cos^2(2 degrees): rays closer to parallel than this give no usable point.
constexpr double PARALLEL_LIMIT = 0.001217974870087876;

// The gap fill's notion of ground. The grey opening over OPEN_RADIUS_M removes whatever is
// narrower than twice that, 30 m: detached houses and tree crowns, but not a slope. A cell
// RAISED_M above the opened ground is raised: above the model's own scatter (the outlier test
// keeps points within four robust sigmas of the reference, at least 0.5 m) and below the
// eaves of a one-storey building (2.5 to 3 m). Raised data reaches EDGE_M over a gap beside it: about
// the strip of roof by a wall that no photo sees from above, so it has no points either.
constexpr double OPEN_RADIUS_M = 15.0;
constexpr double RAISED_M = 2.0;
constexpr double EDGE_M = 1.0;

// The gap fill's wide scales (sigma 24 and 64 cells) run on a grid this many cells coarser,
// where they are still 3 and 8 coarse cells wide, so block means lose nothing they would keep,
// at 1/64 of the cells.
constexpr size_t COARSE_STEP = 8;

// Ground beyond the ties extrapolates the plane fitted over this sigma (cells) round the
// nearest measured cell: wide enough that the scatter of single cells does not tilt it, narrow
// enough to be the slope at the gap's edge. Its moments are taken on a grid EXTRAPOLATE_STEP
// cells coarser and its slopes held by a hundredth of a full window's second moment, only so
// that data along one line give a level plane. The slope is carried at most EXTRAPOLATE_REACH
// cells, the widest fill scale.
constexpr double EXTRAPOLATE_SIGMA = 8.0;
constexpr size_t EXTRAPOLATE_STEP = 2;
constexpr double EXTRAPOLATE_HOLD = 0.01;
constexpr double EXTRAPOLATE_REACH = 64.0;
// The steepest ground slope carried (metres per metre): a rise steeper than 3 in 10 at the
// ties' edge is a wall, a crown or a bank rather than the lie of the land beyond it.
constexpr double EXTRAPOLATE_MAX_SLOPE = 0.3;

// The membrane over ground gaps is solved on grids halved until at most MEMBRANE_COARSEST cells
// wide, relaxed MEMBRANE_COARSE_SWEEPS times there, then MEMBRANE_SWEEPS times on the finest
// grid and twice as often on each coarser one (up to 16 times), by over-relaxation with
// MEMBRANE_OMEGA: each finer grid starts from the coarser solution, so its sweeps only need
// to settle what the coarser grid could not resolve.
constexpr size_t MEMBRANE_COARSEST = 48;
constexpr size_t MEMBRANE_COARSE_SWEEPS = 400;
constexpr size_t MEMBRANE_SWEEPS = 24;
constexpr double MEMBRANE_OMEGA = 1.7;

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

// The slope hold of the wide scales' local plane fits, as a share of a full window's second
// moment: a tenth keeps the slopes that ground on two sides of a gap measures and damps those
// a strip of cells along one side hardly fixes.
constexpr double LINEAR_HOLD = 0.1;

// Sample spacings a cell where dense ties set it: about two ties a cell; the outlier test's
// 5 x 5 median reference and the gap fill carry the cells left empty or holding a stray tie.
constexpr double DENSE_SPACINGS = 1.5;
// The covered area is counted on cells OCCUPANCY_WIDTH cells of the box's spacing wide, so that
// the gaps between clustered ties count as covered while a forest or a lake without ties, tens
// of metres across, does not; and on at most OCCUPANCY_CELLS of them.
constexpr double OCCUPANCY_WIDTH = 4.0;
constexpr size_t OCCUPANCY_CELLS = 4'000'000;

// Correspondences triangulated as one work item: a few milliseconds of work, so that the
// items of a few pairs spread over the workers and thread starts are lost in it.
constexpr size_t TRIANGULATE_PIECE = 4096;

// Per-point and per-cell loops take their values in ranges of this many, so that how the work
// is cut never depends on the thread count; a loop of one range runs on the calling thread.
constexpr size_t PAR_ITEM = size_t{1} << 16;

// f(first, last) over [0, n) in ranges of PAR_ITEM on the build's workers.
template <typename F>
void for_range(size_t n, F&& f) {
  par_rows(n, PAR_ITEM, cpu_budget(), f);
}

// f(k) for every k in [0, n), in ranges on the build's workers.
template <typename F>
void for_each_index(size_t n, F&& f) {
  for_range(n, [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) f(k);
  });
}

// f(y) for every row y of a grid nx cells wide, in ranges of about PAR_ITEM cells.
template <typename F>
void for_rows(size_t nx, size_t ny, F&& f) {
  par_rows(ny, std::max<size_t>(PAR_ITEM / std::max<size_t>(nx, 1), 1), cpu_budget(), [&](size_t first, size_t last) {
    for (size_t y = first; y < last; ++y) f(y);
  });
}

// Grids of doubles that one model's steps hand on to each other: a grid given back is taken by
// a later step instead of a fresh one, which the kernel would map and clear again (at 16 million
// cells each is 128 MB, and a model goes through dozens). Grids are taken and given on the
// model's calling thread; a taken grid holds stale values and its taker overwrites every cell.
struct GridPool {
  size_t cells = 0;
  std::vector<std::vector<double>> spare;
};

thread_local GridPool* t_grid_pool = nullptr;

// Lends a pool to the grid steps run on this thread for its lifetime.
struct PoolScope {
  GridPool* previous;
  explicit PoolScope(GridPool& pool) : previous(std::exchange(t_grid_pool, &pool)) {}
  ~PoolScope() { t_grid_pool = previous; }
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;
};

// n doubles to be wholly overwritten: a spare grid of the pool when n is its size.
std::vector<double> take_grid(size_t n) {
  GridPool* pool = t_grid_pool;
  if (pool && n == pool->cells && !pool->spare.empty()) {
    std::vector<double> v = std::move(pool->spare.back());
    pool->spare.pop_back();
    return v;
  }
  return make_zeroed<double>(n);
}

// Hands a grid no longer needed back to the pool (or frees it) and leaves `v` empty.
void give_grid(std::vector<double>& v) {
  GridPool* pool = t_grid_pool;
  if (pool && v.size() == pool->cells && v.size() > 0) pool->spare.push_back(std::move(v));
  v = {};
}

// Frees the pool's spare grids: the steps that hold other large grids (the extrapolation's
// plane fits, the membrane's levels) would otherwise stack them on top of the spares, and
// the model's peak is what bounds the grid's size.
void release_spares() {
  if (t_grid_pool) t_grid_pool->spare = {};
}

// smooth_grid on pooled grids.
std::vector<double> smooth(std::span<const double> values, size_t nx, size_t ny, double sigma) {
  std::vector<double> out = take_grid(values.size()), scratch = take_grid(values.size());
  smooth_grid_into(values, nx, ny, sigma, out, scratch);
  give_grid(scratch);
  return out;
}

struct Box {
  double min_e = std::numeric_limits<double>::infinity(), max_e = -std::numeric_limits<double>::infinity();
  double min_n = std::numeric_limits<double>::infinity(), max_n = -std::numeric_limits<double>::infinity();
};

const CameraModel& lens_of(const ImageMeta& photo) {
  if (!photo.lens) internal_error("lens");
  return *photo.lens;
}

Vec3 ray(const CameraModel& cam, const Mat3& r, const Vec2& pixel) {
  const Vec2 ideal = cam.unproject(pixel.x, pixel.y);
  const Vec2 n = selfcal_distort(ideal.x, ideal.y, cam.selfcal);
  // R^T (x, y, 1): the camera's direction in world coordinates.
  Vec3 d = {r[0] * n.x + r[3] * n.y + r[6], r[1] * n.x + r[4] * n.y + r[7], r[2] * n.x + r[5] * n.y + r[8]};
  const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (double& c : d) c /= len;
  return d;
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

int64_t reflect(int64_t i, int64_t n) {
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - i - 1;
  return i;
}

// Where fine cell i's centre lies on an axis of n cells of the grid `step` times coarser:
// at (i + 0.5) / step - 0.5 coarse cells, clamped at the edges; the coarse cell below
// and the fraction towards the next.
std::pair<size_t, double> coarse_axis(size_t i, size_t n, size_t step = COARSE_STEP) {
  const double t = std::clamp((static_cast<double>(i) + 0.5) / static_cast<double>(step) - 0.5, 0.0,
                              static_cast<double>(n - 1));
  const auto lo = std::min(static_cast<size_t>(t), n - 1);
  return std::pair{lo, t - static_cast<double>(lo)};
}

// smooth_grid at a wide sigma, taken on a grid COARSE_STEP times coarser (block means) and
// read back bilinearly at the cell centres: the wide fill scales need no finer detail, and
// on a large grid their full kernels would cost far more than the rest of the model.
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

// Cells where `known` is 0 take the value of the nearest cell where it is 1 (4-neighbour steps,
// the first reached in scan order on a tie); nothing changes when no cell is known.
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

// How many photos' footprints on the plane at `ground` cover each cell, counted up to 2. One
// alone: no tie can reach the cell, yet the mosaic shows it. A footprint with a vertex at no
// finite place (a ray to the horizon) counts as covering the whole grid.
std::vector<uint8_t> photo_cover(const PlacedPhotos& photos, double ground, double west, double top, double cell,
                                size_t nx, size_t ny) {
  const auto& [images, rotations, positions] = photos;
  std::vector<uint8_t> seen = make_zeroed<uint8_t>(nx * ny);
  const GroundHeights plane{.start_m = ground, .height_at = {}};
  std::vector<double> cuts;
  for (size_t i = 0; i < images.size(); ++i) {
    const Polygon outline = footprint(lens_of(images[i]), rotations[i], positions[i], plane, 6);
    const bool finite = std::ranges::all_of(outline, [](const Vec2& v) { return std::isfinite(v.x) && std::isfinite(v.y); });
    double low = -1e300, high = 1e300;  // the rows the outline spans
    if (finite) {
      low = high = outline.front().y;
      for (const Vec2& v : outline) low = std::min(low, v.y), high = std::max(high, v.y);
    }
    const double first_row = std::clamp(std::floor((top - high) / cell - 0.5), 0.0, static_cast<double>(ny));
    const double last_row = std::min(std::ceil((top - low) / cell), static_cast<double>(ny) - 1.0);
    for (auto y = static_cast<size_t>(first_row); static_cast<double>(y) <= last_row; ++y) {
      const double n = top - (static_cast<double>(y) + 0.5) * cell;
      cuts.clear();
      if (!finite) cuts = {-1e300, 1e300};
      for (size_t q = 0; finite && q < outline.size(); ++q) {
        const Vec2& a = outline[q];
        const Vec2& b = outline[(q + 1) % outline.size()];
        if ((a.y > n) != (b.y > n)) cuts.push_back(a.x + (n - a.y) / (b.y - a.y) * (b.x - a.x));
      }
      std::ranges::sort(cuts);
      for (size_t c = 0; c + 1 < cuts.size(); c += 2) {
        const double first = std::ceil((cuts[c] - west) / cell - 0.5), last = std::floor((cuts[c + 1] - west) / cell - 0.5);
        for (double x = std::max(first, 0.0); x <= std::min(last, static_cast<double>(nx) - 1.0); x += 1.0) {
          uint8_t& v = seen[y * nx + static_cast<size_t>(x)];
          v = static_cast<uint8_t>(std::min(v + 1, 2));
        }
      }
    }
  }
  return seen;
}

// For every cell, the index of the nearest cell where s is not 0 (UINT32_MAX when there is
// none), by propagating each cell's nearest source from its neighbours in a forward and a
// backward raster pass: exact but for rare cells a fraction of a cell off the nearest.
std::vector<uint32_t> nearest_source(std::span<const double> s, size_t nx, size_t ny) {
  constexpr uint32_t NONE = UINT32_MAX;
  std::vector<uint32_t> near = make_zeroed<uint32_t>(nx * ny);
  for_each_index(near.size(), [&](size_t k) { near[k] = s[k] != 0.0 ? static_cast<uint32_t>(k) : NONE; });
  // Cell numbers fit 32 bits (the grid is bounded far below), so a source's column and row
  // take one 32-bit division. A cell's current source and its distance are held while its
  // neighbours are offered, each taken when strictly nearer, as one offer after another would.
  const auto width = static_cast<uint32_t>(nx);
  const auto far = [&](int64_t x, int64_t y, uint32_t from) {
    const uint32_t fy = from / width;
    const int64_t dx = x - static_cast<int64_t>(from - fy * width), dy = y - static_cast<int64_t>(fy);
    return dx * dx + dy * dy;
  };
  struct Best {
    uint32_t source;
    int64_t d2;
  };
  const auto offer = [&](Best& best, int64_t x, int64_t y, uint32_t from) {
    if (from == NONE) return;
    const int64_t d2 = far(x, y, from);
    if (best.source == NONE || d2 < best.d2) best = {from, d2};
  };
  const auto held = [&](size_t k, int64_t x, int64_t y) {
    const uint32_t source = near[k];
    return Best{source, source == NONE ? 0 : far(x, y, source)};
  };
  for (size_t y = 0; y < ny; ++y) {
    const auto Y = static_cast<int64_t>(y);
    for (size_t x = 0; x < nx; ++x) {
      const size_t k = y * nx + x;
      const auto X = static_cast<int64_t>(x);
      Best best = held(k, X, Y);
      if (x > 0) offer(best, X, Y, near[k - 1]);
      if (y > 0) {
        offer(best, X, Y, near[k - nx]);
        if (x > 0) offer(best, X, Y, near[k - nx - 1]);
        if (x + 1 < nx) offer(best, X, Y, near[k - nx + 1]);
      }
      near[k] = best.source;
    }
    for (size_t x = nx; x-- > 1;) {
      Best best = held(y * nx + x - 1, static_cast<int64_t>(x) - 1, Y);
      offer(best, static_cast<int64_t>(x) - 1, Y, near[y * nx + x]);
      near[y * nx + x - 1] = best.source;
    }
  }
  for (size_t y = ny; y-- > 0;) {
    const auto Y = static_cast<int64_t>(y);
    for (size_t x = nx; x-- > 0;) {
      const size_t k = y * nx + x;
      const auto X = static_cast<int64_t>(x);
      Best best = held(k, X, Y);
      if (x + 1 < nx) offer(best, X, Y, near[k + 1]);
      if (y + 1 < ny) {
        offer(best, X, Y, near[k + nx]);
        if (x + 1 < nx) offer(best, X, Y, near[k + nx + 1]);
        if (x > 0) offer(best, X, Y, near[k + nx - 1]);
      }
      near[k] = best.source;
    }
    for (size_t x = 1; x < nx; ++x) {
      Best best = held(y * nx + x, static_cast<int64_t>(x), Y);
      offer(best, static_cast<int64_t>(x), Y, near[y * nx + x - 1]);
      near[y * nx + x] = best.source;
    }
  }
  return near;
}

// What the ground's gap fill extrapolates with: the reference plane's slopes per cell (east
// along a row, south down a column), the cell size in metres, and how many photos see each
// cell (photo_cover).
struct GroundExtrapolation {
  std::array<double, 2> trend;
  double cell;
  std::vector<uint8_t> cover;
  bool membrane = true;  // gaps that several photos see take the membrane (membrane_fill)
};

// A local plane per cell: its height at the cell and its slopes per cell east and south.
struct LocalPlanes {
  std::vector<float> height, east, south;
};

// The local plane fits of the wide fill scales: at each cell, the plane through the values d
// at the cells where s is 1, weighted by a Gaussian of `sigma` cells round the cell, taken at
// the cell itself (`value`), with the weights' sum in `den`; with `planes` instead, the plane
// itself (height at the cell and slopes). Moments are taken as block means on the grid f
// times coarser, smoothed there and read back bilinearly, as coarse_smooth does, and centred
// on each cell as it is solved. The slopes are held towards 0 by `hold_share` times a full
// window's second moment, so that data on one line only, or a few cells alone, give about
// their mean. With `only`, cells where it is 0 are left at 0.
void coarse_plane_fit(std::span<const double> d, std::span<const double> s, size_t nx, size_t ny, double sigma,
                      size_t f, double hold_share, std::vector<double>* value, std::vector<double>* den,
                      LocalPlanes* planes = nullptr, std::span<const uint8_t> only = {}) {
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
  // Each moment smoothed into the spare buffer, which then takes its place.
  std::vector<double> smoothed, scratch;
  for (auto& m : mom) {
    smooth_grid_into(m, cx, cy, sigma / static_cast<double>(f), smoothed, scratch);
    std::swap(m, smoothed);
  }
  smoothed = {};
  scratch = {};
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
      // Moments about the cell itself; the slopes' hold on their diagonal.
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

// Ground where no tie can reach, because one photo alone sees it (a block's edge and corners),
// is the best estimate from the nearest measured ground: the local plane fitted over
// EXTRAPOLATE_SIGMA cells round the nearest measured cell, carried from that cell along its
// slope (at most EXTRAPOLATE_REACH cells, beyond which the level holds). Each slope is the
// smaller of that fit's and a fit over half the sigma, and none where they disagree in sign,
// so that a rise behind the edge (a terrace's step) that the wider window still sees is not
// carried past the edge, and the ground's slope is no steeper than EXTRAPOLATE_MAX_SLOPE. A
// mean of the ground nearby, as the fill scales give it, would stand a hillside's slope times
// the distance off. Cells with data beside them keep their share of the finest scale's
// average. Where photos overlap but no tie was found (foliage, water, a plain field) the fill
// scales stand: the last ties by a forest may lie on its rising edge, whose slope carried on
// would stand the canopy's ground metres off in wedges.
void extrapolate_gaps(std::vector<double>& u, std::span<const float> share, std::span<const double> d,
                      std::span<const double> s, size_t nx, size_t ny, const GroundExtrapolation& ground) {
  const auto& [trend, cell, cover, membrane] = ground;
  if (std::ranges::none_of(cover, [](uint8_t v) { return v == 1; })) return;
  release_spares();
  const std::vector<uint32_t> near = nearest_source(s, nx, ny);
  // The lone cells' weight, smoothed over EXTRAPOLATE_SIGMA, so that the ground does not step
  // where the footprints' overlap ends; beyond the footprints it fades out over as much, and
  // ground no photo sees is left to the fill.
  std::vector<double> ramp = take_grid(nx * ny);
  for_each_index(nx * ny, [&](size_t k) { ramp[k] = cover[k] <= 1 ? 1.0 : 0.0; });
  std::vector<double> smoothed = coarse_smooth(ramp, nx, ny, EXTRAPOLATE_SIGMA);
  std::vector<float> weight = make_zeroed<float>(nx * ny);
  for_each_index(nx * ny, [&](size_t k) { weight[k] = static_cast<float>(smoothed[k]); });
  give_grid(smoothed);
  for_each_index(nx * ny, [&](size_t k) { ramp[k] = cover[k] >= 1 ? 1.0 : 0.0; });
  smoothed = coarse_smooth(ramp, nx, ny, EXTRAPOLATE_SIGMA);
  give_grid(ramp);
  for_each_index(nx * ny, [&](size_t k) {
    if (cover[k] == 0) weight[k] *= static_cast<float>(smoothed[k]);
  });
  give_grid(smoothed);
  release_spares();
  // The plane fits are read at the measured cells nearest to the cells extrapolated alone.
  std::vector<uint8_t> used = make_zeroed<uint8_t>(nx * ny);
  for_each_index(nx * ny, [&](size_t k) {
    if (s[k] == 0.0 && weight[k] > 0.0 && near[k] != UINT32_MAX)
      std::atomic_ref<uint8_t>(used[near[k]]).store(1, std::memory_order_relaxed);
  });
  LocalPlanes wide, narrow;
  coarse_plane_fit(d, s, nx, ny, EXTRAPOLATE_SIGMA, EXTRAPOLATE_STEP, EXTRAPOLATE_HOLD, nullptr, nullptr, &wide, used);
  coarse_plane_fit(d, s, nx, ny, EXTRAPOLATE_SIGMA / 2.0, EXTRAPOLATE_STEP, EXTRAPOLATE_HOLD, nullptr, nullptr, &narrow,
                   used);
  used = {};
  // Slopes of the ground itself (residual plus reference plane), limited, back as residuals.
  const auto limited = [](double a, double b, double plane) {
    a += plane, b += plane;
    return (a * b > 0.0 ? (std::abs(a) < std::abs(b) ? a : b) : 0.0) - plane;
  };
  for_each_index(nx * ny, [&](size_t k) {
    const uint32_t e = near[k];
    if (s[k] != 0.0 || !(weight[k] > 0.0) || e == UINT32_MAX) return;
    const double dx = static_cast<double>(k % nx) - static_cast<double>(e % nx);
    const double dy = static_cast<double>(k / nx) - static_cast<double>(e / nx);
    const double dist = std::hypot(dx, dy), carried = dist > EXTRAPOLATE_REACH ? EXTRAPOLATE_REACH / dist : 1.0;
    double slope_e = limited(wide.east[e], narrow.east[e], trend[0]) + trend[0];
    double slope_s = limited(wide.south[e], narrow.south[e], trend[1]) + trend[1];
    const double steep = std::hypot(slope_e, slope_s) / (EXTRAPOLATE_MAX_SLOPE * cell);
    if (steep > 1.0) slope_e /= steep, slope_s /= steep;
    const double carried_plane =
        wide.height[e] + ((slope_e - trend[0]) * dx + (slope_s - trend[1]) * dy) * carried;
    const double w = (1.0 - share[k]) * std::min(static_cast<double>(weight[k]), 1.0);
    u[k] = (1.0 - w) * u[k] + w * carried_plane;
  });
}

// Ground that several photos see but no tie reached (a plain field, a pond, a forest floor)
// takes the smoothest surface that meets the ground round it: the membrane (discrete Laplace
// equation) over the gap, held at the measured ground and, where one photo alone or none
// sees the ground, at the fill scales' values. It never rises above or falls below what
// holds it, and every point of the rim counts by how near it is, so a field in a valley keeps
// to the valley's sides instead of taking the mean of the wider land round it (the wide means
// and plane fits stood a field in a valley of the hills flight 0.4 to 0.8 m high, and the
// relief flight's fields 1.2 m RMS off), and a rising rim (the last ties on a forest's edge)
// is not carried on as a slope. Held at the one-photo ground's extrapolation instead, it
// carried that rise into the Brighton forest (the model up to 15 m); ground that one photo
// alone sees is extrapolated from the nearest measured ground afterwards (extrapolate_gaps).
// Solved coarse to fine: each grid half as fine as the next, its cells held where any finer
// cell is, relaxed from the coarser solution by red-black over-relaxation, which leaves the
// same result whatever the thread count.
void membrane_fill(std::vector<double>& u, std::span<const double> s, size_t nx, size_t ny,
                   std::span<const uint8_t> cover) {
  struct Level {
    size_t nx, ny;
    std::vector<double> v;
    std::vector<uint8_t> known;
  };
  // Held: the measured ground, and the fill scales' values where one photo or none sees it.
  std::vector<uint8_t> held = make_zeroed<uint8_t>(nx * ny);
  for_each_index(nx * ny, [&](size_t k) { held[k] = s[k] != 0.0 || cover[k] <= 1 ? 1 : 0; });
  if (std::ranges::all_of(held, [](uint8_t v) { return v != 0; })) return;
  release_spares();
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
  const auto relax = [](Level& l, size_t sweeps) {
    for (size_t sweep = 0; sweep < sweeps; ++sweep) {
      for (size_t colour = 0; colour < 2; ++colour) {
        for_rows(l.nx, l.ny, [&](size_t y) {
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
  relax(levels.back(), MEMBRANE_COARSE_SWEEPS);
  for (size_t li = levels.size() - 1; li-- > 0;) {
    const Level& c = levels[li + 1];
    Level& f = levels[li];
    std::vector<std::pair<size_t, double>> cols(f.nx);
    for (size_t x = 0; x < f.nx; ++x) cols[x] = coarse_axis(x, c.nx, 2);
    for_rows(f.nx, f.ny, [&](size_t y) {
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
    relax(f, MEMBRANE_SWEEPS << std::min<size_t>(li, 4));
    levels.pop_back();
  }
  u = std::move(levels[0].v);
}

// Heights where few or no ties reach follow what is measured nearby, never the trend plane:
// a cell takes the Gaussian normalised convolution of the residuals d over the cells where s
// is 1, from fine to coarse (where data is dense the finest average alone; sparser cells and
// gaps take the rest of their share from the coarser scales, out to a block's width), as the
// weighted mean of the scales that reach it; a cell beyond the widest scale's reach takes the
// nearest such cell's value. The plane is only the reference the residuals are taken from.
// With `trend`, the ground's: the wide scales fit a local plane rather than a mean, so a gap
// on a hillside carries on the slope of the ground round it instead of levelling out at its
// mean; in the final model a gap that several photos see then takes the membrane over the
// ground round it (membrane_fill), and ground beyond the ties is extrapolated from the nearest measured
// ground where one photo alone sees it.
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
    if (trend->membrane) membrane_fill(u, s, nx, ny, trend->cover);
    extrapolate_gaps(u, near_share, d, s, nx, ny, *trend);
  }
  return u;
}

// The Gaussian smoothing (sigma 1 cell) of u within each class of `ground` alone, so that a
// roof or crown edge keeps its height up to the edge instead of being averaged with the
// ground beside it.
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

// The grey opening over the (2r + 1)-cell square: the maximum of the minimum.
std::vector<double> opening(std::span<const double> grid, size_t nx, size_t ny, size_t r) {
  std::vector<double> low = square_extreme(grid, nx, ny, r, false);
  std::vector<double> out = square_extreme(low, nx, ny, r, true);
  give_grid(low);
  return out;
}

// Cells of the ground class (1) for the gap fill; the others are raised. A measured cell is
// raised when it stands more than RAISED_M above the ground under it (the grey opening over
// OPEN_RADIUS_M, which removes anything narrower, such as a house or a crown). A gap is raised
// when raised cells make most of its rim (a plain roof) or lie within EDGE_M of it.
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
  std::vector<uint8_t> raised = make_zeroed<uint8_t>(cells);
  for_each_index(cells, [&](size_t k) { raised[k] = !gap[k] && !ground[k]; });
  const std::vector<uint8_t> near_raised =
      morph_mask(raised, nx, ny, 2 * static_cast<uint64_t>(std::ceil(EDGE_M / cell)) + 1, true);
  for_each_index(cells, [&](size_t k) {
    if (!gap[k]) return;
    const auto label = static_cast<size_t>(parts.labels[k]);
    if (near_raised[k] || raised_rim[label] > ground_rim[label]) ground[k] = 0;
  });
  return ground;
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
  std::vector<double> base = without_pits(m1, nx, ny);
  std::vector<double> opened = opening(base, nx, ny, r);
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

std::vector<Vec3> triangulate_ties(const PlacedPhotos& photos, std::span<const PairMatch> ties) {
  const auto& [images, rotations, positions] = photos;
  // Every correspondence gets a slot at its place in pair and correspondence order; a
  // rejected one is marked and squeezed out afterwards, so the list keeps that order
  // whatever the threads.
  struct Piece {
    size_t pair, first, last, slot;
  };
  std::vector<Piece> pieces;
  size_t total = 0;
  for (size_t k = 0; k < ties.size(); ++k) {
    const PairMatch& pair = ties[k];
    if (pair.i >= images.size() || pair.j >= images.size()) internal_error("tie pair names a photo outside the set");
    if (pair.b_all.size() < pair.a_all.size()) internal_error("tie pair has fewer b than a points");
    if (pair.a_all.size() < 5) continue;
    lens_of(images[pair.i]);
    lens_of(images[pair.j]);
    for (size_t q = 0; q < pair.a_all.size(); q += TRIANGULATE_PIECE)
      pieces.push_back({k, q, std::min(q + TRIANGULATE_PIECE, pair.a_all.size()), total + q});
    total += pair.a_all.size();
  }
  constexpr double REJECTED = std::numeric_limits<double>::quiet_NaN();
  std::vector<Vec3> points = make_zeroed<Vec3>(total);
  par_rows(pieces.size(), 1, cpu_budget(), [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) {
      const Piece& piece = pieces[k];
      const PairMatch& pair = ties[piece.pair];
      const CameraModel& ci = *images[pair.i].lens;
      const CameraModel& cj = *images[pair.j].lens;
      const Vec3& pi = positions[pair.i];
      const Vec3& pj = positions[pair.j];
      const Vec3 w0 = {pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]};
      Vec3* out = points.data() + piece.slot;
      for (size_t q = piece.first; q < piece.last; ++q) {
        Vec3& point = out[q - piece.first];
        point = {REJECTED, REJECTED, REJECTED};
        const Vec3 di = ray(ci, rotations[pair.i], pair.a_all[q]);
        const Vec3 dj = ray(cj, rotations[pair.j], pair.b_all[q]);
        const double b = dot(di, dj);
        const double denom = 1.0 - b * b;
        if (!(denom > PARALLEL_LIMIT)) continue;
        const double d = dot(di, w0), e = dot(dj, w0);
        const double ti = (b * e - d) / denom;
        const double tj = (e - b * d) / denom;
        if (!(ti > 0.0 && tj > 0.0)) continue;
        const Vec3 xi = {pi[0] + ti * di[0], pi[1] + ti * di[1], pi[2] + ti * di[2]};
        const Vec3 xj = {pj[0] + tj * dj[0], pj[1] + tj * dj[1], pj[2] + tj * dj[2]};
        const double gap = std::sqrt((xi[0] - xj[0]) * (xi[0] - xj[0]) + (xi[1] - xj[1]) * (xi[1] - xj[1]) +
                                     (xi[2] - xj[2]) * (xi[2] - xj[2]));
        if (!(gap < 2.5 * ((ti + tj) / 2.0) / ci.fx)) continue;
        point = {(xi[0] + xj[0]) / 2.0, (xi[1] + xj[1]) / 2.0, (xi[2] + xj[2]) / 2.0};
      }
    }
  });
  // A kept point is finite (the gap test fails on NaN), so NaN marks exactly the rejected.
  std::erase_if(points, [](const Vec3& p) { return std::isnan(p[0]); });
  return points;
}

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
  const double asked = cell;
  cell = bounded_dsm_cell(asked, box.max_e - box.min_e, box.max_n - box.min_n);
  if (cell != asked && options.verbose)
    logf("  surface: a {:.3} m cell over {:.0} x {:.0} m exceeds {} cells -> {:.3} m", asked, box.max_e - box.min_e,
         box.max_n - box.min_n, DSM_MAX_CELLS, cell);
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

  const double west = box.min_e - 2.0 * cell, south = box.min_n - 2.0 * cell;
  const auto nx = static_cast<size_t>(std::ceil((box.max_e - box.min_e) / cell + 4.0)) + 1;
  const auto ny = static_cast<size_t>(std::ceil((box.max_n - box.min_n) / cell + 4.0)) + 1;
  const double top = south + static_cast<double>(ny) * cell;
  const size_t cells = nx * ny;
  GridPool pool{.cells = cells, .spare = {}};
  const PoolScope lend(pool);

  // Outlier rejection against a 5 x 5 median reference. At tens of millions of points every
  // per-point list weighs gigabytes: the residuals are made after the cell medians, and the
  // kept points take the places of the points in order.
  std::vector<double> heights = make_zeroed<double>(N);
  for_each_index(N, [&](size_t k) { heights[k] = points[k][2]; });
  const double all_median = long_median(heights);
  const bool sparse = !dense && !options.preliminary;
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
  std::vector<double> dev = std::move(heights);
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
  std::vector<Vec3> kept = std::move(points);
  const size_t rejected = N - kept.size();
  residual = {};
  std::vector<double> m2 = grid_median(kept, west, south, cell, nx, ny);

  // One robust trend plane by reweighted least squares.
  const double ce = (box.min_e + box.max_e) / 2.0, cn = (box.min_n + box.max_n) / 2.0;
  std::array<double, 3> coef{all_median, 0.0, 0.0};
  std::vector<double> weight = make_zeroed<double>(kept.size()), err = make_zeroed<double>(kept.size());
  for_each_index(kept.size(), [&](size_t k) { weight[k] = 1.0; });
  for (int iter = 0; iter < 5; ++iter) {
    std::vector<double> a(9, 0.0), rhs(3, 0.0);
    for (size_t k = 0; k < kept.size(); ++k) {
      const double row[3] = {weight[k], weight[k] * (kept[k][0] - ce) / 50.0, weight[k] * (kept[k][1] - cn) / 50.0};
      for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) a[3 * p + q] += row[p] * row[q];
        rhs[p] += row[p] * weight[k] * kept[k][2];
      }
    }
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
