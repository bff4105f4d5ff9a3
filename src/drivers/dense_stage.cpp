/*
 * Builds the shared context of a dense stage and runs dense_pair over its pairs on a memory-capped
 * pool of threads. make_dense_context works out the decode scales first, because the dense ground
 * sampling distance divides by them; it then adds one footprint per photo on the terrain's ground
 * heights. run_dense_flow counts how many pairs use each photo and drops that photo's decode, at
 * the scale held in the context, once its last pair finishes. check_terrain_memory prices the
 * later terrain model from the pairs it returns.
 */
#include "drivers/dense_stage.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "flow/optical_flow.h"
#include "geo/footprint.h"
#include "linalg/stats.h"
#include "logx.h"
#include "grid/output_grid.h"
#include "surface/surface.h"
#include "sysmon.h"
#include "util/error.h"
#include "util/par.h"

namespace tsl {

std::string_view flow_backend_label(FlowBackend backend) {
  return backend == FlowBackend::LucasKanade ? "Lucas-Kanade (CPU)" : "DIS (CPU)";
}

std::vector<double> dense_scales(std::span<const ImageMeta> images, uint64_t match_px) {
  std::vector<double> scales;
  scales.reserve(images.size());
  for (const ImageMeta& m : images) {
    const double s = static_cast<double>(match_px) / static_cast<double>(std::max(m.width, m.height));
    // Example: match_px 2000 on a 4000 x 3000 photo gives 0.5, and on 1500 x 1000 gives 1.33,
    // which is capped to 1. A zero-sized photo with a zero match_px gives 0/0; that NaN becomes 1.
    scales.push_back(std::isnan(s) ? 1.0 : std::min(s, 1.0));
  }
  return scales;
}

double dense_gsd(std::span<const ImageMeta> images, std::span<const Vec3> positions, const Surface& surface,
                 std::span<const double> scales) {
  // The reference height is the grid's median when the surface has a grid (z), otherwise the
  // plane's z0.
  const double ref = surface.z ? surface.z_median : surface.z0;
  std::vector<double> g = native_gsds(images, positions, ref);
  // A scale of 0.5 doubles the metres per pixel. The loop stops at the shorter of the two arrays.
  for (size_t k = 0; k < g.size() && k < scales.size(); ++k) g[k] /= scales[k];
  return median(g);
}

DenseContext make_dense_context(std::span<const PhotoPair> pairs, const PlacedPhotos& photos, const Surface& surface,
                                ImageCache& cache, const DenseOptions& options) {
  const auto& [images, rotations, positions] = photos;
  DenseContext ctx;
  ctx.pairs = pairs;
  ctx.photos = photos;
  ctx.surface = &surface;
  ctx.cache = &cache;
  ctx.scales = dense_scales(images, options.match_px);
  ctx.dense_gsd = dense_gsd(images, positions, surface, ctx.scales);
  ctx.footprints.reserve(images.size());
  const GroundHeights ground = ground_heights(surface);
  for (size_t p = 0; p < images.size(); ++p) {
    if (!images[p].lens) internal_error("lens");
    ctx.footprints.push_back(footprint(*images[p].lens, rotations[p], positions[p], ground, DENSE_FOOTPRINT_SAMPLES));
  }
  ctx.grid_cap_mp = 1.2;
  ctx.lattice_step = 6;
  ctx.tie_cap = options.ties;
  ctx.flow = options.flow;
  return ctx;
}

// Example: 12 pairs give a step of 2; fewer than 5 pairs give 0, which is raised to 1.
size_t dense_progress_step(size_t pairs) { return std::max<size_t>(pairs / 5, 1); }

std::vector<PairMatch> run_dense_flow(const DenseContext& ctx, uint64_t workers) {
  const size_t total = ctx.pairs.size();
  // At least one job even when free memory would allow none.
  const size_t jobs = std::max<size_t>(jobs_within_ram(std::max<uint64_t>(workers, 1), DENSE_BYTES_PER_JOB, "dense flow"), 1);
  // No more threads than pairs; with zero or one pair, a single thread.
  const size_t threads = std::min<size_t>(total >= 2 ? total : 1, jobs);
  // A photo's decode leaves the cache with its last pair: the pairs run roughly in photo order,
  // so the cache holds the photos around the pairs in flight rather than the whole flight.
  const size_t photos = ctx.photos.images.size();
  std::vector<std::atomic<size_t>> pending(photos);
  for (const PhotoPair& pair : ctx.pairs)
    for (size_t p : {pair.first, pair.second})
      if (p < photos) pending[p].fetch_add(1, std::memory_order_relaxed);
  const auto done_with = [&](size_t p) {
    // Only the call that brings the count from 1 to 0, at the photo's last pair, drops it. A pair
    // that names the same photo twice also counts it twice, so the count still reaches zero.
    if (p < photos && p < ctx.scales.size() && pending[p].fetch_sub(1, std::memory_order_acq_rel) == 1)
      ctx.cache->drop(ctx.photos.images[p], ctx.scales[p]);
  };
  std::vector<std::optional<PairMatch>> results = par_map_progress(
      total, threads, dense_progress_step(total),
      [&](size_t k) {
        std::optional<PairMatch> match = dense_pair(ctx, k);
        done_with(ctx.pairs[k].first);
        done_with(ctx.pairs[k].second);
        return match;
      },
      [](size_t done, size_t n) { logf("  dense flow {}/{} pairs", done, n); });
  std::vector<PairMatch> dense;
  // Results keep pair order; pairs whose dense_pair gave no match are left out.
  for (auto& r : results)
    if (r) dense.push_back(std::move(*r));
  return dense;
}

// The terrain model's peak per triangulated point: the point, its kept copy, the heights,
// residuals and deviations, the gridding's (cell, height) pairs and the weights, bytes.
constexpr double TERRAIN_BYTES_PER_POINT = 128.0;

std::expected<void, std::string> check_terrain_memory(std::span<const PairMatch> ties) {
  double points = 0.0;
  for (const PairMatch& p : ties) points += static_cast<double>(p.a_all.size());
  return check_free_memory(format("terrain model of {:.0} points", points), points * TERRAIN_BYTES_PER_POINT);
}

}  // namespace tsl
