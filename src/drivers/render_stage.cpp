#include "drivers/render_stage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "img/image.h"
#include "img/jpeg/encode.h"
#include "img/png.h"
#include "img/tiff/dsm_tiff.h"
#include "img/tiff/geotiff_writer.h"
#include "logx.h"
#include "sysmon.h"
#include "pipeline/output_files.h"
#include "platform/system.h"
#include "render/band_sink.h"
#include "render/render.h"
#include "render/render_job.h"
#include "render/terrain_files.h"
#include "render/tone.h"
#include "seams/compute_seams.h"
#include "util/error.h"
#include "util/par.h"

namespace tsl {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t PREVIEW_QUALITY = 90;
constexpr uint32_t NEUTRAL_QUALITY = 93;
constexpr unsigned MASK_DEFLATE_LEVEL = 6;

ToneSettings tone_of(const Config& config) {
  ToneSettings t;
  t.ev = config.ev;
  t.wb = config.wb;
  t.saturation = config.saturation;
  t.contrast = config.contrast;
  return t;
}

// "cannot write {path}: {error}".
std::unexpected<std::string> cannot_write(const fs::path& path, const std::string& error) {
  return std::unexpected(format("cannot write {}: {}", path.string(), error));
}

// A file written at the end of the stage, under its partial name; the error is the stage's.
using PendingWrite = std::function<std::expected<void, std::string>()>;

// The terrain archive and raster, to be written with the stage's other files.
std::expected<void, std::string> add_terrain(BuildOutputs& files, const fs::path& archive, const fs::path& raster,
                                             const Surface& surface, const ImageSet& set, int32_t epsg,
                                             std::vector<PendingWrite>& writes) {
  auto a = add_output(files, archive);
  if (!a) return std::unexpected(a.error());
  auto r = add_output(files, raster);
  if (!r) return std::unexpected(r.error());
  writes.push_back([&surface, &set, archive, partial = *a]() -> std::expected<void, std::string> {
    if (auto w = write_terrain_archive(partial, surface, set.origin_e, set.origin_n); !w)
      return cannot_write(archive, w.error());
    return {};
  });
  writes.push_back([&surface, &set, epsg, raster, partial = *r]() -> std::expected<void, std::string> {
    const double east = set.origin_e + surface.e0, north = set.origin_n + surface.n0;
    if (auto w = write_dsm_tiff(partial, surface.nx, surface.ny, *surface.z, dsm_georef(east, north, surface.cell, epsg));
        !w)
      return cannot_write(raster, w.error());
    return {};
  });
  return {};
}

// Encoded bytes written whole under the file's partial name.
std::expected<void, std::string> write_encoded(const fs::path& path, const fs::path& partial,
                                               std::expected<std::vector<uint8_t>, std::string> bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  if (auto w = write_whole_file(partial, *bytes); !w) return cannot_write(path, w.error());
  return {};
}

std::expected<std::vector<uint8_t>, std::string> jpeg_of(std::vector<uint8_t> rgb, uint64_t width, uint64_t rows,
                                                         uint32_t quality) {
  ImageU8 image;
  image.data = std::move(rgb);
  image.width = width;
  image.height = rows;
  image.channels = 3;
  return encode_jpeg(image, quality);
}

// The toned preview, the neutral one and the coverage mask, each to be written whole.
std::expected<void, std::string> add_previews(BuildOutputs& files, const fs::path& output, OutputSink& sink,
                                              std::vector<PendingWrite>& writes) {
  const uint64_t w = sink.preview_width, rows = sink.preview_rows;
  if (sink.preview_rgb.size() != w * rows * 3 || sink.preview_neutral.size() != w * rows * 3 ||
      sink.preview_mask.size() != w * rows)
    internal_error(format("preview of {} x {} with {} / {} / {} bytes", w, rows, sink.preview_rgb.size(),
                          sink.preview_neutral.size(), sink.preview_mask.size()));
  const std::array<fs::path, 3> paths = {sibling_path(output, PREVIEW_SUFFIX),
                                         sibling_path(output, PREVIEW_NEUTRAL_SUFFIX),
                                         sibling_path(output, PREVIEW_MASK_SUFFIX)};
  std::array<fs::path, 3> partials;
  for (size_t k = 0; k < paths.size(); ++k) {
    auto partial = add_output(files, paths[k]);
    if (!partial) return std::unexpected(partial.error());
    partials[k] = *partial;
  }
  // The previews' encodes are the longest of the stage's files, so they are taken first and
  // the others fill in beside them.
  const std::array<PendingWrite, 3> previews = {
      [&sink, w, rows, path = paths[0], partial = partials[0]] {
        return write_encoded(path, partial, jpeg_of(std::move(sink.preview_rgb), w, rows, PREVIEW_QUALITY));
      },
      [&sink, w, rows, path = paths[1], partial = partials[1]] {
        return write_encoded(path, partial, jpeg_of(std::move(sink.preview_neutral), w, rows, NEUTRAL_QUALITY));
      },
      [&sink, w, rows, path = paths[2], partial = partials[2]] {
        return write_encoded(path, partial, encode_png(sink.preview_mask, w, rows, 1, MASK_DEFLATE_LEVEL));
      }};
  writes.insert(writes.begin(), previews.begin(), previews.end());
  return {};
}

// Memory the render needs whatever the photos, growing with the output alone: the GeoTIFF's
// tile table (an offset and a length of 8 bytes each per 512 x 512 tile) and one block of
// rows (an RGBA float accumulator, an RGB float band and a coverage byte: 29 bytes a pixel).
// In floating point, since the sizes it guards may not fit 64 bits.
double output_working_bytes(const OutputGrid& grid, uint64_t block_rows) {
  const double w = static_cast<double>(grid.width), h = static_cast<double>(grid.height);
  const double tiles = std::ceil(w / GEOTIFF_TILE_SIZE) * std::ceil(h / GEOTIFF_TILE_SIZE);
  return tiles * 16.0 + w * std::min(h, static_cast<double>(block_rows)) * 29.0;
}

}  // namespace

PreviewSize preview_size(uint64_t width, uint64_t height, uint64_t preview_px) {
  PreviewSize p;
  p.scale = std::min(static_cast<double>(preview_px) / static_cast<double>(std::max(width, height)), 1.0);
  p.width = std::max<uint64_t>(static_cast<uint64_t>(std::round(static_cast<double>(width) * p.scale)), 1);
  return p;
}

std::expected<unsigned, std::string> output_bits(const Config& config, uint64_t photos, uint64_t dng_photos) {
  if (!config.bits) return photos > 0 && dng_photos == photos ? 16u : 8u;
  if (*config.bits != 8 && *config.bits != 16) return std::unexpected(format("--bits {} is not 8 or 16", *config.bits));
  return static_cast<unsigned>(*config.bits);
}

std::optional<GroundBounds> local_bounds(const Config& config, double origin_e, double origin_n) {
  if (!config.bounds) return std::nullopt;
  const auto& b = *config.bounds;
  // fmin and fmax ignore one NaN operand, so a single missing coordinate does not void the box.
  return GroundBounds{std::fmin(b[0], b[2]) - origin_e, std::fmin(b[1], b[3]) - origin_n,
                      std::fmax(b[0], b[2]) - origin_e, std::fmax(b[1], b[3]) - origin_n};
}

std::expected<void, std::string> check_render_options(const Config& config) {
  if (config.gsd && !std::isfinite(*config.gsd))
    return std::unexpected(format("--gsd {} is not a finite number of centimetres", *config.gsd));
  if (!(std::isfinite(config.max_mpix) && config.max_mpix > 0.0))
    return std::unexpected(format("--max-mpix {} is not a positive finite number", config.max_mpix));
  if (auto bits = output_bits(config, 0, 0); !bits) return std::unexpected(bits.error());
  if (auto box = local_bounds(config, 0.0, 0.0); box && !((*box)[0] < (*box)[2] && (*box)[1] < (*box)[3])) {
    const auto& b = *config.bounds;
    return std::unexpected(format("--bounds {} {} {} {} enclose no area", b[0], b[1], b[2], b[3]));
  }
  return {};
}

std::expected<RenderStageResult, std::string> run_render_stage(const RenderStageInputs& in) {
  if (in.config == nullptr || in.images == nullptr || in.surface == nullptr || in.cache == nullptr)
    internal_error("render stage: config, image set, surface and cache are required");
  const Config& config = *in.config;
  const ImageSet& set = *in.images;
  const size_t n = set.images.size();
  log_str("[6/6] render");

  std::optional<double> gsd_m;
  if (config.gsd) gsd_m = *config.gsd / 100.0;
  auto grid = plan_output_grid(in.photos, *in.surface, gsd_m, config.max_mpix,
                               local_bounds(config, set.origin_e, set.origin_n), true);
  if (!grid) return std::unexpected(grid.error());
  const double w = static_cast<double>(grid->width), h = static_cast<double>(grid->height);
  logf("  mosaic {} x {} px ({:.0} MP) @ {:.2} cm/px, {:.0} x {:.0} m", grid->width, grid->height, w * h / 1e6,
       grid->gsd * 100.0, w * grid->gsd, h * grid->gsd);
  auto bits = output_bits(config, n, set.dng_count);
  if (!bits) return std::unexpected(bits.error());
  // Refused before anything is written: such a render would only end in an allocation failure.
  const double working = output_working_bytes(*grid, in.render.block_rows);
  if (auto fits = check_memory_for(format("mosaic of {} x {} px", grid->width, grid->height), working,
                                   platform::total_memory_bytes(), "here in all");
      !fits)
    return std::unexpected(fits.error());

  RenderStageResult out;
  auto output = settle_output_path(config.output);
  if (!output) return std::unexpected(output.error());
  out.output = *output;

  // Files written side by side once the mosaic is done, each encoded on one thread: one after
  // another before the render, they held the workers idle.
  std::vector<PendingWrite> writes;
  if (in.surface->z) {
    const fs::path archive = sibling_path(out.output, SURFACE_SUFFIX);
    if (auto r = add_terrain(out.files, archive, sibling_path(out.output, DSM_SUFFIX), *in.surface, set, in.epsg,
                             writes);
        !r)
      return std::unexpected(r.error());
    out.surface_file = archive;
  }
  // The decodes of earlier stages at scales the seams and the render do not load would only
  // hold memory from here on; those they do load stay for them.
  const RenderJob scales_job = make_render_job(in.photos, *in.surface, in.gains, *grid, in.render, *in.cache, nullptr);
  const std::vector<double> render_scales = source_load_scales(scales_job);
  std::unordered_set<std::string> render_keys;
  for (size_t i = 0; i < render_scales.size(); ++i)
    render_keys.insert(image_cache_key(in.photos.images[i], fetch_scale(render_scales[i])));
  const bool multiband = n >= 2 && in.render.blend == BlendMode::Multiband;
  const std::vector<double> seam_scales =
      multiband ? seam_load_scales(in.photos, *in.surface, *grid, in.seams) : std::vector<double>{};
  {
    std::unordered_set<std::string> keep = render_keys;
    for (size_t i = 0; i < seam_scales.size(); ++i) keep.insert(image_cache_key(in.photos.images[i], seam_scales[i]));
    in.cache->retain(keep);
  }
  if (multiband) {
    // The cut pass drops each decode after the photo's last boundary, but for those the
    // render's first block reads next at the same scale: they would only be decoded again.
    // Of the seam map only its cell reaches the first block's rows (the multi-band apron).
    std::vector<uint8_t> first_block(n, 0);
    {
      SeamMap cell_only;
      cell_only.cell = seam_cell_m(in.photos, *in.surface, *grid, in.seams);
      const RenderJob seams_job =
          make_render_job(in.photos, *in.surface, in.gains, *grid, in.render, *in.cache, &cell_only);
      for (size_t i : first_block_photos(seams_job))
        if (i < seam_scales.size())
          first_block[i] = render_keys.contains(image_cache_key(in.photos.images[i], seam_scales[i])) ? 1 : 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto seams = compute_seams(in.photos, *in.surface, in.gains, *grid, in.seams, *in.cache, first_block);
    if (!seams) return std::unexpected(seams.error());
    logf("  seam lines {:.1}s", seconds_since(t0));
    const fs::path path = sibling_path(out.output, SEAMS_SUFFIX);
    auto partial = add_output(out.files, path);
    if (!partial) return std::unexpected(partial.error());
    out.seam_file = path;
    out.seam_map = std::move(*seams);
    writes.push_back([&out, &set, path, partial = *partial]() -> std::expected<void, std::string> {
      if (auto r = write_seam_file(partial, *out.seam_map, set.origin_e, set.origin_n); !r)
        return cannot_write(path, r.error());
      return {};
    });
  }
  const RenderJob job = make_render_job(in.photos, *in.surface, in.gains, *grid, in.render, *in.cache,
                                        out.seam_map ? &*out.seam_map : nullptr);
  {
    // Of the decodes at the render's scales (the seam cut's are often at full size) only the
    // first block's stay: the render decodes every other photo when its block comes and drops
    // it after its last, so kept they held the whole flight from the first block on. The cut's
    // scratch and its other decodes are gone too; their pages go back before the blocks.
    std::unordered_set<std::string> first;
    for (size_t i : first_block_photos(job))
      first.insert(image_cache_key(in.photos.images[i], fetch_scale(render_scales[i])));
    in.cache->retain(first);
    platform::release_free_heap();
  }
  if (!config.no_preview) out.preview = sibling_path(out.output, PREVIEW_SUFFIX);

  const ToneSettings tone = tone_of(config);
  const PreviewSize preview = preview_size(grid->width, grid->height, config.preview_px);
  const GeoTiffRef georef{grid->gsd, set.origin_e + grid->left_e, set.origin_n + grid->top_n, in.epsg};

  auto tif = add_output(out.files, out.output);
  if (!tif) return std::unexpected(tif.error());
  auto writer = GeoTiffWriter::create(*tif, grid->width, grid->height, *bits, georef);
  if (!writer) return cannot_write(out.output, writer.error());
  OutputSink sink;
  sink.width = grid->width;
  sink.tone = tone;
  sink.sample_scale = *bits == 16 ? 65535.0 : 255.0;
  sink.writer = &*writer;
  sink.preview_path = out.preview;
  sink.preview_scale = preview.scale;
  sink.preview_width = preview.width;
  sink.neutral = neutral_tone(tone);

  // The terrain and seam files are complete before the render: written beside the first
  // band's tiles, they run in the workers' gaps instead of after the render. Their results
  // are read once the render is done, in the same order as the files written last.
  std::vector<std::optional<std::expected<void, std::string>>> early(writes.size());
  for (size_t k = 0; k < writes.size(); ++k) sink.beside_next_band.push_back([&writes, &early, k] { early[k] = writes[k](); });

  auto rendered = render_mosaic(job, [&](uint64_t y0, const ImageF32& band, std::span<const uint8_t> mask) {
    auto r = geotiff_band_sink(sink, y0, band, mask);
    if (!r) return std::expected<void, std::string>(cannot_write(out.output, r.error()));
    return r;
  });
  if (!rendered) return std::unexpected(rendered.error());
  if (auto r = writer->finish(); !r) return cannot_write(out.output, r.error());

  const fs::path world = world_file_path(out.output);
  auto world_partial = add_output(out.files, world);
  if (!world_partial) return std::unexpected(world_partial.error());
  // The partial name ends in ".tfw" as the world file's does; the writer only swaps that
  // extension, which leaves it unchanged.
  if (auto r = write_world_file(*world_partial, georef); !r) return cannot_write(world, r.error());

  std::vector<PendingWrite> last;
  if (out.preview && sink.preview_rows > 0)
    if (auto r = add_previews(out.files, out.output, sink, last); !r) return std::unexpected(r.error());
  // A render that never reached the sink left the early files unwritten.
  const size_t previews = last.size();
  std::vector<size_t> unwritten;
  for (size_t k = 0; k < writes.size(); ++k)
    if (!early[k]) {
      unwritten.push_back(k);
      last.push_back(writes[k]);
    }
  auto written = par_map(last.size(), std::max<uint64_t>(config.workers, 1), [&](size_t k) { return last[k](); });
  for (size_t j = previews; j < last.size(); ++j) early[unwritten[j - previews]] = std::move(written[j]);
  // A preview's error is named first, then the others' in the order they were listed.
  for (size_t j = 0; j < previews; ++j)
    if (!written[j]) return std::unexpected(written[j].error());
  for (const auto& r : early)
    if (!*r) return std::unexpected(r->error());
  out.grid = std::move(*grid);
  return out;
}

}  // namespace tsl
