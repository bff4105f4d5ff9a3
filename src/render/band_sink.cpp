#include "render/band_sink.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "img/ops/buffer.h"
#include "img/ops/filter.h"
#include "img/ops/resample.h"
#include "platform/system.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {
namespace {

void check_band(const ImageF32& band, std::span<const uint8_t> mask) {
  if (band.channels != 3 || band.data.size() != band.width * band.height * 3 || mask.size() != band.width * band.height)
    internal_error(format("band of {}x{}x{} with {} mask bytes", band.width, band.height, band.channels, mask.size()));
}

// Grows `v` by n values and returns them. The first growth takes room for the whole preview
// (`total` values), so that the lists are not copied as they grow; each band's part is mapped
// on the workers as it comes, not faulted in page by page on the render's thread. Mapped
// whole at the first band, the preview held its full size through the render's busiest
// blocks.
std::span<uint8_t> grow(std::vector<uint8_t>& v, size_t n, size_t total) {
  if (v.capacity() == 0 && total > 0) {
    v.reserve(total);
    platform::advise_huge_pages(v.data(), total);
  }
  const size_t at = v.size();
  if (at + n <= v.capacity()) image_detail::prepare_storage(v.data() + at, n);
  v.resize(at + n);
  return std::span<uint8_t>(v).subspan(at, n);
}

// Preview rows per task: a band's colour rows are shrunk and toned in parts beside its tiles,
// each about as long as a tile, so that none of them is left running alone at the end.
constexpr size_t PREVIEW_PART_ROWS = 32;

// Preview rows of the output's first `rows` rows: round(rows x scale), and for the whole
// output at least 1. Each band takes the rows from its first row's count to its last's, so the
// preview is round(height x scale) rows high, as the width is rounded; rounded band by band
// it gained up to half a row a band (4097 rows for a long side of 4096).
uint64_t preview_rows_through(const OutputSink& sink, uint64_t rows) {
  const uint64_t height = sink.writer->height;
  const auto n = static_cast<uint64_t>(std::round(static_cast<double>(std::min(rows, height)) * sink.preview_scale));
  return rows >= height ? std::max<uint64_t>(n, 1) : n;
}

// The band's preview rows (the band starts at output row y0) as tasks for the tile loop, with
// the room they write into grown here: the coverage on its own, then the colour rows in parts,
// each shrunk and toned by the thread that runs it. `taps` receives the shrinking, which the
// tasks borrow. None when the band adds no preview row.
std::vector<std::function<void()>> preview_tasks(OutputSink& sink, uint64_t y0, const ImageF32& band,
                                                 std::span<const uint8_t> mask, std::optional<ResampleTaps>& taps) {
  const uint64_t end = preview_rows_through(sink, y0 + band.height);
  if (end <= sink.preview_rows) return {};
  const uint64_t rows_p = end - sink.preview_rows;
  const size_t width_p = sink.preview_width, pixels = width_p * rows_p;
  const size_t total = width_p * preview_rows_through(sink, sink.writer->height);
  const std::span<uint8_t> rgb = grow(sink.preview_rgb, 3 * pixels, 3 * total);
  const std::span<uint8_t> neutral = grow(sink.preview_neutral, 3 * pixels, 3 * total);
  const std::span<uint8_t> cover_out = grow(sink.preview_mask, pixels, total);
  sink.preview_rows += rows_p;
  shape_for_overwrite(sink.small, width_p, rows_p, 3);
  // resize's shrinking, row by row; the same size is a copy.
  const bool same = width_p == band.width && rows_p == band.height;
  if (same)
    taps.reset();
  else
    taps.emplace(band, area_weights_flat(band.width, width_p), area_weights_flat(band.height, rows_p));

  std::vector<std::function<void()>> tasks;
  tasks.push_back([&sink, &band, mask, width_p, rows_p, cover_out] {
    ImageF32& cover = sink.cover;
    shape_for_overwrite(cover, band.width, band.height, 1);
    for (size_t i = 0; i < mask.size(); ++i) cover.data[i] = mask[i] != 0 ? 1.0f : 0.0f;
    resize(cover, width_p, rows_p, sink.cover_small);
    const std::vector<float>& small = sink.cover_small.data;
    for (size_t i = 0; i < cover_out.size(); ++i)
      cover_out[i] = static_cast<uint8_t>(small[i] > 0.0f ? std::min(small[i] * 255.0f, 255.0f) : 0.0f);
  });
  const ToneCurve toned = tone_curve(sink.tone), plain = tone_curve(sink.neutral);
  for (size_t first = 0; first < rows_p; first += PREVIEW_PART_ROWS) {
    const size_t last = std::min<size_t>(rows_p, first + PREVIEW_PART_ROWS);
    tasks.push_back([&sink, &band, &taps, first, last, width_p, rgb, neutral, toned, plain] {
      ImageF32& small = sink.small;
      if (taps) {
        RowCache cache;
        ResampleRows rows(band, *taps, cache);
        for (size_t y = first; y < last; ++y) rows.row(y, small.row(y));
      } else {
        std::copy(band.row(first), band.row(last), small.row(first));
      }
      const size_t p0 = first * width_p, n = (last - first) * width_p;
      tone_map_pixels(small.row(first), n, toned, rgb.subspan(3 * p0, 3 * n));
      tone_map_pixels(small.row(first), n, plain, neutral.subspan(3 * p0, 3 * n));
    });
  }
  return tasks;
}

// Columns x0..x1 of row r as write_output_row writes them, into `out` from its start.
void write_output_span(const ImageF32& band, std::span<const uint8_t> mask, const ToneSampler& sampler,
                       uint64_t r, uint64_t x0, uint64_t x1, std::span<uint16_t> out) {
  const size_t width = band.width;
  const float* src = band.row(r);
  const uint8_t* m = mask.data() + r * width;
  const uint16_t alpha = static_cast<uint16_t>(std::clamp(sampler.scale, 0.0, 65535.0));
  for (size_t x = x0; x < x1; ++x) {
    uint16_t* px = out.data() + 4 * (x - x0);
    if (m[x] == 0) {
      px[0] = px[1] = px[2] = px[3] = 0;
      continue;
    }
    const std::array<uint16_t, 3> v = tone_sample_pixel(src[3 * x], src[3 * x + 1], src[3 * x + 2], sampler);
    px[0] = v[0];
    px[1] = v[1];
    px[2] = v[2];
    px[3] = alpha;
  }
}

}  // namespace

void write_output_row(const ImageF32& band, std::span<const uint8_t> mask, const ToneSettings& tone,
                      double sample_scale, uint64_t r, std::span<uint16_t> out) {
  write_output_span(band, mask, tone_sampler(tone_curve(tone), sample_scale), r, 0, band.width, out);
}

std::expected<void, std::string> geotiff_band_sink(OutputSink& sink, uint64_t y0, const ImageF32& band,
                                                   std::span<const uint8_t> mask) {
  check_band(band, mask);
  if (!sink.writer || band.width != sink.width) internal_error("GeoTIFF sink without a writer of the band's width");
  const uint64_t rows = band.height;
  if (rows == 0) return {};
  // Each tile's samples are made by the thread that encodes it, just before.
  const ToneSampler sampler = tone_sampler(tone_curve(sink.tone), sink.sample_scale);
  const GeoTiffWriter::TileSamples samples = [&](uint64_t r0, uint64_t r1, uint64_t x0, uint64_t x1,
                                                 std::span<uint16_t> out) {
    for (uint64_t r = r0; r < r1; ++r)
      write_output_span(band, mask, sampler, r, x0, x1, out.subspan((r - r0) * (x1 - x0) * 4, (x1 - x0) * 4));
  };
  // The preview rows are made beside the tiles' encoding, which they would otherwise wait for.
  std::optional<ResampleTaps> taps;
  std::vector<std::function<void()>> beside = std::exchange(sink.beside_next_band, {});
  if (sink.preview_path)
    for (auto& task : preview_tasks(sink, y0, band, mask, taps)) beside.push_back(std::move(task));
  return sink.writer->write_band_tiles(y0, rows, samples, beside);
}

std::expected<void, std::string> preview_band_sink(PreviewContext& context, uint64_t, const ImageF32& band,
                                                   std::span<const uint8_t> mask) {
  check_band(band, mask);
  if (!context.slot) internal_error("preview sink without a slot");
  PreviewBand out;
  out.rgb = tone_map_image(band, context.tone);
  out.alpha.resize(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) out.alpha[i] = mask[i] != 0 ? 255 : 0;
  *context.slot = std::move(out);
  return {};
}

}  // namespace tsl
