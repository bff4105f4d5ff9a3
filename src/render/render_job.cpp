/*
 * Assembles and checks a render's borrowed inputs and manages the decoded photos in the job's
 * shared image cache. source_load_scales picks one scale per photo. prefetch_source_images and
 * fetch_source_image load photos at that scale, and the two release functions drop them at it. All
 * of them go through fetch_scale, so they address the same cache entry when they are given the
 * same scales.
 */
#include "render/render_job.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {

RenderJob make_render_job(const PlacedPhotos& photos, const Surface& surface, std::span<const Gain> gains,
                          const OutputGrid& grid, const RenderOptions& options, ImageCache& cache,
                          const SeamMap* seam_map) {
  // The braced order follows RenderJob's fields, and the job is checked before it is returned.
  RenderJob job{photos, &surface, gains, &grid, options, &cache, seam_map};
  check_render_job(job);
  return job;
}

void check_render_job(const RenderJob& job) {
  if (!job.surface || !job.grid || !job.cache) internal_error("render job without its inputs");
  const auto& [images, rotations, positions] = job.photos;
  const size_t n = images.size();
  // These are lower bounds only: extra rotations, positions, gains or windows are allowed and left
  // unused.
  if (rotations.size() < n || positions.size() < n || job.gains.size() < n || job.grid->windows.size() < n)
    internal_error(format("render job of {} photos with {} rotations, {} positions, {} gains, {} windows", n,
                          rotations.size(), positions.size(), job.gains.size(), job.grid->windows.size()));
  for (const ImageMeta& m : images)
    if (!m.lens) internal_error(format("photo {} has no camera model", m.path.string()));
  if (job.options.block_rows == 0 || job.options.grid_step == 0) internal_error("block_rows or grid_step of 0");
}

uint64_t projection_step(uint64_t grid_step, const PixelWindow& window) {
  const uint64_t w = window.x1 > window.x0 ? window.x1 - window.x0 : 0;
  const uint64_t h = window.y1 > window.y0 ? window.y1 - window.y0 : 0;
  // E.g. grid_step 16 over a 10 x 40 window gives min(16, 10 / 4 = 2) = 2. A window under 4 pixels
  // on a side, or an empty or inverted one, gives 0, which is raised to 1.
  return std::max<uint64_t>(std::min(grid_step, std::min(w, h) / 4), 1);
}

std::vector<double> source_load_scales(const RenderJob& job) {
  const double ground = surface_reference_height(*job.surface);
  const std::vector<double> natives = native_gsds(job.photos.images, job.photos.positions, ground);
  std::vector<double> out(natives.size());
  for (size_t i = 0; i < natives.size(); ++i) {
    // Source pixels per output pixel: an output finer than the photo needs the full size,
    // a coarser one a reduced decode (less memory and no aliasing).
    double s = 1.25 * natives[i] / job.grid->gsd;
    // E.g. native 0.05 over gsd 0.1 gives 0.625, which is kept; native 0.07 gives 0.875, which the
    // next line snaps to 1. A NaN ratio falls back to full size.
    s = std::isnan(s) ? 1.0 : std::clamp(s, 0.02, 1.0);
    out[i] = s > 0.8 ? 1.0 : s;
  }
  return out;
}

void prefetch_source_images(const RenderJob& job, std::span<const double> scales, std::span<const size_t> photos,
                            size_t threads) {
  double bytes = 0.0;
  size_t count = 0;
  for (; count < photos.size(); ++count) {
    const ImageMeta& meta = job.photos.images[photos[count]];
    const double s = scales[photos[count]];
    // 3 samples of 2 bytes a pixel.
    bytes += 6.0 * std::ceil(static_cast<double>(meta.width) * s) * std::ceil(static_cast<double>(meta.height) * s);
    // The photo that crosses half the budget is not counted. E.g. at a 1 GB budget and 0.3 GB a
    // photo, the second photo reaches 0.6 GB, so only the first is prefetched.
    if (bytes > job.cache->budget / 2.0) break;
  }
  par_map(count, threads, [&](size_t k) { return fetch_source_image(job, photos[k], scales[photos[k]]).has_value(); });
}

void release_finished_sources(const RenderJob& job, std::span<const double> scales, uint64_t row,
                              std::vector<uint8_t>& released) {
  const size_t n = std::min(job.photos.images.size(), scales.size());
  // Resizing keeps the earlier flags, so a vector carried from block to block drops each photo
  // only once.
  released.resize(job.photos.images.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    if (released[i] || job.grid->windows[i].y1 > row) continue;
    job.cache->drop(job.photos.images[i], fetch_scale(scales[i]));
    released[i] = 1;
  }
}

bool release_unused_sources(const RenderJob& job, std::span<const double> scales, std::span<const size_t> used) {
  const auto cached_bytes = [&] {
    std::lock_guard lock(job.cache->mutex);
    return job.cache->used_bytes;
  };
  const uint64_t before = cached_bytes();
  const size_t n = std::min(job.photos.images.size(), scales.size());
  for (size_t i = 0, k = 0; i < n; ++i) {
    while (k < used.size() && used[k] < i) ++k;
    if (k == used.size() || used[k] != i) job.cache->drop(job.photos.images[i], fetch_scale(scales[i]));
  }
  return cached_bytes() < before;
}

// E.g. 0.625 becomes 0.63 and 0.6249 becomes 0.62.
double fetch_scale(double scale) { return std::round(scale * 100.0) / 100.0; }

std::expected<std::shared_ptr<const DecodedImage>, std::string> fetch_source_image(const RenderJob& job, size_t photo,
                                                                                   double scale) {
  if (photo >= job.photos.images.size()) internal_error(format("photo {} of {}", photo, job.photos.images.size()));
  const ImageMeta& meta = job.photos.images[photo];
  return job.cache->get(meta, fetch_scale(scale));
}

}  // namespace tsl
