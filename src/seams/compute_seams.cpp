/*
 * Builds the seam map of a build from the placed photos and the output grid. The seam grid's cell
 * size comes from each photo's native ground size (`native_gsds` at the surface's reference
 * height) through `seam_grid_size`. `seam_load_scales` and `seam_cell_m` repeat that same
 * computation, so a caller can learn the decode scales and cell size before `compute_seams` runs,
 * and all three agree. `compute_seams` always lays down the nadir partition and then, with cutting
 * on and two or more photos, refines its boundaries with `cut_seams`.
 */
#include "seams/compute_seams.h"

#include <cmath>

#include "logx.h"
#include "seams/cut_seams.h"
#include "seams/nadir.h"
#include "util/path.h"
#include "util/error.h"
#include "util/text.h"

namespace tsl {

std::vector<double> seam_load_scales(const PlacedPhotos& photos, const Surface& surface, const OutputGrid& grid,
                                     const SeamOptions& options) {
  // The same condition under which `compute_seams` returns after the nadir partition, so the
  // scales are empty exactly when no cut pass decodes anything.
  if (photos.images.size() < 2 || !options.cut) return {};
  const std::vector<double> natives = native_gsds(photos.images, photos.positions, surface_reference_height(surface));
  const SeamGridSize size = seam_grid_size(photos.images, natives, grid, options.match_px, options.seam_mpix);
  return seam_decode_scales(natives, size.cell);
}

double seam_cell_m(const PlacedPhotos& photos, const Surface& surface, const OutputGrid& grid,
                   const SeamOptions& options) {
  const std::vector<double> natives = native_gsds(photos.images, photos.positions, surface_reference_height(surface));
  return seam_grid_size(photos.images, natives, grid, options.match_px, options.seam_mpix).cell;
}

std::expected<SeamMap, std::string> compute_seams(const PlacedPhotos& photos, const Surface& surface,
                                                  std::span<const Gain> gains, const OutputGrid& grid,
                                                  const SeamOptions& options, ImageCache& cache,
                                                  std::span<const uint8_t> keep) {
  const auto& [images, rotations, positions] = photos;
  const size_t n = images.size();
  // Only the first n entries of each list are read; longer lists pass.
  if (rotations.size() < n || positions.size() < n || gains.size() < n || grid.windows.size() < n)
    internal_error(format("seams for {} photos with {} rotations, {} positions, {} gains, {} windows", n,
                          rotations.size(), positions.size(), gains.size(), grid.windows.size()));
  const std::vector<double> natives = native_gsds(images, positions, surface_reference_height(surface));
  const SeamGridSize size = seam_grid_size(images, natives, grid, options.match_px, options.seam_mpix);
  // Checked before the label grid is allocated: a grid of no cells, or more cells than the
  // output has pixels, means the output plan itself is unusable.
  const double cells = static_cast<double>(size.nx) * static_cast<double>(size.ny);
  // The cell count is taken in doubles so the product cannot overflow. Example: a 1000 x 800 px
  // mosaic allows at most 3,200,004 cells, so a 2000 x 2000 grid is rejected.
  if (!std::isfinite(size.cell) || size.nx == 0 || size.ny == 0 ||
      cells > static_cast<double>(grid.width) * static_cast<double>(grid.height) * 4.0 + 4.0)
    return std::unexpected(format("seam grid of {} x {} cells of {} m does not fit the {} x {} px mosaic", size.nx,
                                  size.ny, size_text(size.cell), grid.width, grid.height));
  const std::vector<double> scales = seam_decode_scales(natives, size.cell);

  SeamMap map;
  map.nx = size.nx;
  map.ny = size.ny;
  map.left_e = grid.left_e;
  map.top_n = grid.top_n;
  map.cell = size.cell;
  map.names.reserve(n);
  // Names in photo order, so a label k names photo k.
  for (const ImageMeta& m : images) map.names.push_back(file_name_string(m.path.string()));

  const SeamInputs inputs{photos, &surface};
  const std::vector<CellWindow> windows = cell_windows(grid, size);
  // The cut pass below works on these labels and changes them only inside its boundary windows.
  nadir_partition(inputs, map, windows, options.workers);
  if (n < 2 || !options.cut) {
    logf("  seams: nadir partition on {}x{} grid @ {:.1} cm", map.nx, map.ny, map.cell * 100.0);
    return map;
  }
  // `keep` is passed on so that the decodes it marks stay in the cache after their last boundary.
  const CutInputs cut{inputs, gains, options.seam_band, options.workers, &cache, scales, natives, keep};
  if (auto r = cut_seams(cut, map); !r) return std::unexpected(std::move(r.error()));
  return map;
}

}  // namespace tsl
