#pragma once
// What the terrain model's steps share: the worker loops, the pool of grids they hand on to
// each other, the coarse wide smoothing and fits, and the steps one file calls in another.
// Internal to src/surface/terrain*.cpp. Grids are row-major, nx cells a row, rows counting
// from the north.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "geo/vec.h"
#include "meta/placed_photos.h"
#include "util/par.h"

namespace tsl::terrain_detail {

// The gap fill's notion of ground. The grey opening over OPEN_RADIUS_M removes whatever is
// narrower than twice that, 30 m: detached houses and tree crowns, but not a slope. A cell
// RAISED_M above the opened ground is raised: above the model's own scatter (the outlier test
// keeps points within four robust sigmas of the reference, at least 0.5 m) and below the
// eaves of a one-storey building (2.5 to 3 m). Raised data reaches EDGE_M over a gap beside it: about
// the strip of roof by a wall that no photo sees from above, so it has no points either.
inline constexpr double OPEN_RADIUS_M = 15.0;
inline constexpr double RAISED_M = 2.0;
inline constexpr double EDGE_M = 1.0;

// The gap fill's wide scales (sigma 24 and 64 cells) run on a grid this many cells coarser,
// where they are still 3 and 8 coarse cells wide, so block means lose nothing they would keep,
// at 1/64 of the cells.
inline constexpr size_t COARSE_STEP = 8;

// Per-point and per-cell loops take their values in ranges of this many, so that how the work
// is cut never depends on the thread count; a loop of one range runs on the calling thread.
inline constexpr size_t PAR_ITEM = size_t{1} << 16;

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

// --- pooled grids (terrain_grid.cpp) ---------------------------------------------------

// Grids of doubles that one model's steps hand on to each other: a grid given back is taken by
// a later step instead of a fresh one, which the kernel would map and clear again (at 16 million
// cells each is 128 MB, and a model goes through dozens). Grids are taken and given on the
// model's calling thread; a taken grid holds stale values and its taker overwrites every cell.
struct GridPool {
  size_t cells = 0;
  std::vector<std::vector<double>> spare;
};

// Lends a pool to the grid steps run on this thread for its lifetime.
struct PoolScope {
  GridPool* previous;
  explicit PoolScope(GridPool& pool);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;
};

// n doubles to be wholly overwritten: a spare grid of the pool when n is its size.
std::vector<double> take_grid(size_t n);

// Hands a grid no longer needed back to the pool (or frees it) and leaves `v` empty.
void give_grid(std::vector<double>& v);

// Frees the pool's spare grids: the steps that hold other large grids (the extrapolation's
// plane fits, the membrane's levels) would otherwise stack them on top of the spares, and
// the model's peak is what bounds the grid's size.
void release_spares();

// smooth_grid on pooled grids.
std::vector<double> smooth(std::span<const double> values, size_t nx, size_t ny, double sigma);

// --- coarse wide smoothing and grid operations (terrain_grid.cpp) ---------------------

// Where fine cell i's centre lies on an axis of n cells of the grid `step` times coarser:
// at (i + 0.5) / step - 0.5 coarse cells, clamped at the edges; the coarse cell below
// and the fraction towards the next.
std::pair<size_t, double> coarse_axis(size_t i, size_t n, size_t step = COARSE_STEP);

// smooth_grid at a wide sigma, taken on a grid COARSE_STEP times coarser (block means) and
// read back bilinearly at the cell centres: the wide fill scales need no finer detail, and
// on a large grid their full kernels would cost far more than the rest of the model.
std::vector<double> coarse_smooth(std::span<const double> grid, size_t nx, size_t ny, double sigma);

// A local plane per cell: its height at the cell and its slopes per cell east and south.
struct LocalPlanes {
  std::vector<float> height, east, south;
};

// The local plane fits of the wide fill scales: at each cell, the plane through the values d
// at the cells where s is 1, weighted by a Gaussian of `sigma` cells round the cell, taken at
// the cell itself (`value`), with the weights' sum in `den`; with `planes` instead, the plane
// itself (height at the cell and slopes). Moments are taken as block means on the grid f
// times coarser, smoothed there and read back bilinearly, as coarse_smooth does, and centred
// on each cell as it is solved. The slopes are held towards 0 by `hold_share` times the
// second moment the data's own weight would have spread over the full window (sigma squared
// per unit of weight): the hold grows with the data, so it is their spread round the cell, not
// their amount, that sets how much slope they fix. Data on one line only, or a few cells close
// together, give about their mean; a sparse scatter across the window still fixes its slope.
// With `only`, cells where it is 0 are left at 0.
void coarse_plane_fit(std::span<const double> d, std::span<const double> s, size_t nx, size_t ny, double sigma,
                      size_t f, double hold_share, std::vector<double>* value, std::vector<double>* den,
                      LocalPlanes* planes = nullptr, std::span<const uint8_t> only = {});

// Cells where `known` is 0 take the value of the nearest cell where it is 1 (4-neighbour steps,
// the first reached in scan order on a tie); nothing changes when no cell is known.
void nearest_fill(std::vector<double>& u, std::vector<uint8_t>& known, size_t nx, size_t ny);

// The grey opening over the (2r + 1)-cell square: the maximum of the minimum.
std::vector<double> opening(std::span<const double> grid, size_t nx, size_t ny, size_t r);

// --- tie points (terrain_points.cpp) ---------------------------------------------------

// The photo's camera model; a photo without one is a caller's bug (internal error).
const CameraModel& lens_of(const ImageMeta& photo);

// --- outlier test (terrain_outliers.cpp) ------------------------------------------------

// The points that pass the outlier test against the 5 x 5 median reference, in their order: a
// point stays when its height lies within four robust sigmas of all residuals (at least 0.5 m)
// of the reference at its cell, or, with `sparse` ties, when measured cells beside it bear it
// out. The grid's cells are `cell` metres from (west, south), nx by ny; `all_median` is the
// height of all points, taken for the reference when no cell holds one. At tens of millions of
// points every per-point list weighs gigabytes: the residuals are made after the cell medians,
// and the kept points take the places of the points in order.
std::vector<Vec3> reject_outliers(std::vector<Vec3> points, double west, double south, double cell, size_t nx,
                                  size_t ny, double all_median, bool sparse);

// --- ground split and gap fill (terrain_fill.cpp) --------------------------------------

// What the ground's gap fill extrapolates with: the reference plane's slopes per cell (east
// along a row, south down a column), the cell size in metres, and how many photos see each
// cell (photo_cover).
struct GroundExtrapolation {
  std::array<double, 2> trend;
  double cell;
  std::vector<uint8_t> cover;
  bool membrane = true;  // gaps that several photos see take the membrane (interior_fill)
};

// Cells of the ground class (1) for the gap fill; the others are raised. A measured cell is
// raised when it stands more than RAISED_M above the ground under it (the grey opening over
// OPEN_RADIUS_M, which removes anything narrower, such as a house or a crown). A gap cell is
// raised when raised cells lie within EDGE_M of it, or when they make most of its gap's rim (a
// plain roof) and it lies no nearer measured ground than raised cells (a gap reaching over a
// wall takes the ground's side as ground).
std::vector<uint8_t> ground_fill_cells(std::span<const double> m2, size_t nx, size_t ny, double cell);

// Heights where few or no ties reach follow what is measured nearby, never the trend plane:
// a cell takes the Gaussian normalised convolution of the residuals d over the cells where s
// is 1, from fine to coarse (where data is dense the finest average alone; sparser cells and
// gaps take the rest of their share from the coarser scales, out to a block's width), as the
// weighted mean of the scales that reach it; a cell beyond the widest scale's reach takes the
// nearest such cell's value. The plane is only the reference the residuals are taken from.
// With `trend`, the ground's: the wide scales fit a local plane rather than a mean, so a gap
// on a hillside carries on the slope of the ground round it instead of levelling out at its
// mean; then ground beyond the ties, where one photo alone sees it, is extrapolated from the
// nearest measured ground, and in the final model a gap that several photos see takes the
// membrane over the ground round it (the measured and the extrapolated), the thin plate deep
// inside wide gaps (interior_fill).
std::vector<double> fill_gaps(std::span<const double> d, std::span<const double> s, size_t nx, size_t ny,
                              const GroundExtrapolation* trend);

// The Gaussian smoothing (sigma 1 cell) of u within each class of `ground` alone, so that a
// roof or crown edge keeps its height up to the edge instead of being averaged with the
// ground beside it.
std::vector<double> smooth_within_class(std::span<const double> u, std::span<const uint8_t> ground, size_t nx,
                                        size_t ny);

// --- ground beyond the ties (terrain_extrapolate.cpp) -----------------------------------

// How many photos' footprints on the plane at `ground` cover each cell, counted up to 2. One
// alone: no tie can reach the cell, yet the mosaic shows it. A footprint with a vertex at no
// finite place (a ray to the horizon) counts as covering the whole grid.
std::vector<uint8_t> photo_cover(const PlacedPhotos& photos, double ground, double west, double top, double cell,
                                size_t nx, size_t ny);

// Ground where no tie can reach, because one photo alone sees it (a block's edge and corners),
// is the best estimate from the nearest measured ground: the local plane fitted over
// EXTRAPOLATE_SIGMA cells round the nearest measured cell that measured ground round it bears
// out (not a few stray cells), carried from that cell along its
// slope (the part of it that departs from the trend plane's at most EXTRAPOLATE_REACH cells,
// beyond which the ground keeps its offset from the trend plane). Each slope is the
// smaller of that fit's and a fit over half the sigma, and none where they disagree in sign,
// so that a rise behind the edge (a terrace's step) that the wider window still sees is not
// carried past the edge, and the ground's slope is no steeper than EXTRAPOLATE_MAX_SLOPE. A
// mean of the ground nearby, as the fill scales give it, would stand a hillside's slope times
// the distance off. Cells with data beside them keep their share of the finest scale's
// average. Where photos overlap but no tie was found (foliage, water, a plain field) the
// slope is not carried: the last ties by a forest may lie on its rising edge, whose slope
// carried on would stand the canopy's ground metres off in wedges; the membrane fills those
// gaps afterwards, held at the ground extrapolated here.
void extrapolate_gaps(std::vector<double>& u, std::span<const float> share, std::span<const double> d,
                      std::span<const double> s, size_t nx, size_t ny, const GroundExtrapolation& ground);

}  // namespace tsl::terrain_detail
