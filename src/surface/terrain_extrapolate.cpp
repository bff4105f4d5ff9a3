// Ground beyond the ties: which cells how many photos see, and the ground where one photo
// alone sees it, carried on from the nearest measured ground along its slope.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "geo/footprint.h"
#include "img/image.h"
#include "surface/terrain_detail.h"
#include "util/par.h"

namespace tsl::terrain_detail {

namespace {

// Ground beyond the ties extrapolates the plane fitted over this sigma (cells) round the
// nearest measured cell: wide enough that the scatter of single cells does not tilt it, narrow
// enough to be the slope at the gap's edge. Its moments are taken on a grid EXTRAPOLATE_STEP
// cells coarser and its slopes held by a hundredth of the second moment its data would have
// spread over the full window (coarse_plane_fit), only so that data along one line give a
// level plane. The slope's departure from the trend plane's is carried at most
// EXTRAPOLATE_REACH cells, the widest fill scale; beyond, the ground runs on with the trend
// plane. Holding the level there instead lowered the far side of the generated lake flight
// (smooth ground 4.16 -> 4.14 GSD RMS) but stood the default flight's outer one-photo ground
// a little higher (1.705 -> 1.707).
constexpr double EXTRAPOLATE_SIGMA = 8.0;
constexpr size_t EXTRAPOLATE_STEP = 2;
constexpr double EXTRAPOLATE_HOLD = 0.01;
constexpr double EXTRAPOLATE_REACH = 64.0;
// The steepest ground slope carried (metres per metre): a rise steeper than 3 in 10 at the
// ties' edge is a wall, a crown or a bank rather than the lie of the land beyond it.
constexpr double EXTRAPOLATE_MAX_SLOPE = 0.3;
// Ground is extrapolated from the nearest measured cell whose ground fills at least this share
// of a Gaussian window of EXTRAPOLATE_SIGMA round it: a few stray cells (a lone tie on a bush
// beside a field no tie reached) fix no plane, and the slope of three of them, carried 40 m to
// a block's corner, stood smooth ground there 10 m high. Where no cell has that much, the
// nearest measured cell serves.
constexpr double EXTRAPOLATE_MIN_SUPPORT = 0.1;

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

}  // namespace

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

void extrapolate_gaps(std::vector<double>& u, std::span<const float> share, std::span<const double> d,
                      std::span<const double> s, size_t nx, size_t ny, const GroundExtrapolation& ground) {
  const auto& [trend, cell, cover, membrane] = ground;
  if (std::ranges::none_of(cover, [](uint8_t v) { return v == 1; })) return;
  std::vector<double> supported = smooth(s, nx, ny, EXTRAPOLATE_SIGMA);
  for_each_index(nx * ny, [&](size_t k) {
    supported[k] = s[k] != 0.0 && supported[k] >= EXTRAPOLATE_MIN_SUPPORT ? 1.0 : 0.0;
  });
  const bool any_supported = std::ranges::any_of(supported, [](double v) { return v != 0.0; });
  const std::vector<uint32_t> near = nearest_source(any_supported ? std::span<const double>(supported) : s, nx, ny);
  give_grid(supported);
  release_spares();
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

}  // namespace tsl::terrain_detail
