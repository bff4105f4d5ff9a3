#include "render/multiband.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "grid/proj_grid.h"
#include "img/ops/buffer.h"
#include "img/ops/filter.h"
#include "img/ops/resample.h"
#include "imageio/load_image.h"
#include "logx.h"
#include "platform/system.h"
#include "render/clip_reach.h"
#include "render/clip_rules.h"
#include "render/warp_row.h"
#include "render/warp_sample.h"
#include "util/count.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tsl {
namespace {

using Clock = std::chrono::steady_clock;

// The multi-band math runs on at most this many threads.
constexpr uint64_t MAX_THREADS = 8;

// The warp pass works on bands of this many rows, each in tiles of this many columns.
constexpr size_t WARP_BAND_ROWS = 16;
constexpr size_t WARP_TILE = 128;

// How one level's blur of a photo's image is formed row by row: gaussian_blur_scaled's three
// cases. A blur above 4 pixels is made whole on the image shrunk by f (small, then
// small_blurred), and its rows are the bilinear enlargement of that.
struct LevelBlur {
  enum class Kind { Copy, Direct, Scaled };
  Kind kind = Kind::Copy;
  double sigma = 0.0;
  std::vector<float> kernel;  // Direct: gaussian_blur's kernel
  ImageF32 small, small_blurred;
  std::optional<ResampleTaps> enlarge;  // Scaled: from small_blurred to the image's size
};

// What one thread keeps while it forms the rows of a strip: per level the horizontal rows the
// blurs read and one row of each blur.
struct StripState {
  std::vector<RowCache> premult_cache, seam_cache;
  std::vector<std::vector<float>> premult_row, seam_row;
};

// Storage whose values are written before they are read. Its pages are mapped without a
// zero fill, which over the window sums alone (hundreds of megabytes) ran on one thread.
template <typename T>
struct Unfilled {
  std::unique_ptr<T[]> data;
  size_t size = 0;
};
using Values = Unfilled<float>;

// The working images of one photo's bands. One slot serves every photo of a render in turn:
// its buffers keep their size from photo to photo, so that they are not mapped and cleared
// afresh each time (which cost more than the blending itself). Only the first `pixels`
// values of a vector belong to the current photo.
struct BandSlot {
  // The blend weight. The warp (the finest Gaussian level) is the premultiplied image's colour:
  // inside the frame it is the colour times 1, outside both are 0 and weigh nothing.
  Values alpha;
  // Only in a window with notes (see WindowSums::noted); row_sum only for a photo giving way.
  Values give_way;     // per pixel: the clip level where unclipped photos agree, else 0
  Values row_sum;      // give_way summed along each row over the averaging radius
  std::atomic<bool> giving_way{false};  // the photo in hand has a give_way above 0
  ImageF32 premult, seam;
  std::vector<LevelBlur> premult_blur, seam_blur;  // per level
  std::mutex strips_mutex;
  std::vector<std::unique_ptr<StripState>> strips;  // idle strip states, one per thread at most
};

// Per-level sums of one column window and its coverage.
// The sums are not cleared for a window: a pixel's sums hold nothing of worth until a photo
// of the window first reaches it (`touched`), which then stores its terms where later photos
// add theirs. Stored as 0 + term, the sums are the same to the bit as sums started from 0.
struct WindowSums {
  uint64_t width = 0;
  std::vector<Values> rgb;                  // per level, 3 per pixel
  std::vector<Values> weights;              // per level, 1 per pixel
  Unfilled<uint8_t> touched;                // a photo of the window reached the pixel
  Unfilled<uint8_t> covered;                // a photo of the window has the pixel in its frame
  // What the window's photos show at each pixel, by `seen`: with SEEN_UNCLIPPED, per channel
  // the darkest gained colour of the photos without a clipped channel there; with
  // SEEN_CLIPPED (only clipped photos), per channel the brightest lower bound of those clipped
  // in it (0 where none is). 3 per pixel.
  Values seen_colour;
  Unfilled<uint8_t> seen;
  // The photos were noted over the window. Without notes nothing is seen and no sample is
  // clipped, so that neither `seen` nor the clip levels are read; the notes' storage is
  // reserved for the first window that takes them.
  bool noted = false;
};

// What the warp of a band of at most WARP_BAND_ROWS rows of a region gives beside the slot's
// images, 3 per pixel, row r of the region at (r - first) w: the clip levels, which only the
// band's weighing reads, and the colour, which the premultiplied image holds as well.
struct BandWarp {
  std::unique_ptr<float[]> levels, colour;
  size_t first = 0;
  BandWarp(size_t first_row, size_t width)
      : levels(std::make_unique_for_overwrite<float[]>(WARP_BAND_ROWS * width * 3)),
        colour(std::make_unique_for_overwrite<float[]>(WARP_BAND_ROWS * width * 3)),
        first(first_row) {}
};


// Grows a buffer to at least n values; the values are overwritten by the caller. New storage
// is fresh rather than grown (growth would copy values about to be overwritten) and mapped
// with large pages where the system allows, which saves most of the cost of first use.
template <typename T>
void reserve_values(Unfilled<T>& v, size_t n) {
  if (v.size >= n) return;
  v = {};
  v.data = std::make_unique_for_overwrite<T[]>(n);
  v.size = n;
  image_detail::prepare_storage(v.data.get(), n * sizeof(T));
}

// Shapes one of a slot's images for the photo in hand. Every value the photo uses is written
// before it is read, so the storage's length only grows, to all of its capacity: a region
// larger than the last one then takes its values as they stand, where a resize filled them
// with zeros on one thread while the team waited. Readers take the first width x height x
// channels values.
void shape_slot_image(ImageF32& image, size_t width, size_t height, size_t channels) {
  const size_t n = width * height * channels;
  if (image.data.capacity() < n) {
    image.data = {};  // growth would copy values about to be overwritten
    image.data = make_zeroed<float>(n);
  } else if (image.data.size() < n) {
    image.data.resize(image.data.capacity());
  }
  image.width = width;
  image.height = height;
  image.channels = channels;
}

// Where a photo owns seam cells in the extended window, relative to its first column and row.
struct LabelBox {
  bool seen = false;
  uint64_t minx = 0, maxx = 0, miny = 0, maxy = 0;
};

// Seam-grid coordinates of output pixels: the centre of seam cell (c, r) lies at (c, r).
struct SeamFrame {
  double ku = 1.0, ou = 0.0;  // u = x ku + ou
  double kv = 1.0, ov = 0.0;  // v = y kv + ov
};

SeamFrame seam_frame(const OutputGrid& g, const SeamMap& s) {
  SeamFrame f;
  f.ku = f.kv = g.gsd / s.cell;
  f.ou = (g.left_e - s.left_e) / s.cell + 0.5 * g.gsd / s.cell - 0.5;
  f.ov = (s.top_n - g.top_n) / s.cell + 0.5 * g.gsd / s.cell - 0.5;
  return f;
}

// What every photo of a window shares.
struct WindowContext {
  const RenderJob* job = nullptr;
  const std::vector<double>* scales = nullptr;
  const std::vector<LabelBox>* boxes = nullptr;
  const MultibandPlan* plan = nullptr;
  SeamFrame frame;
  uint64_t ex0 = 0, ex1 = 0, ey0 = 0, ey1 = 0;
  uint64_t threads = 1;  // for the row loops
  size_t give_way_radius = 1;  // of the square give_way is averaged over, pixels
};

// Tile rows of a clip map counted per item.
constexpr uint64_t CLIP_COUNT_TILE_ROWS = 16;

// Rows of the region a thread takes at once when it averages down the columns: each item
// re-sums the 2 r rows around it.
constexpr size_t GIVE_WAY_BAND_ROWS = 128;

int64_t floor_i64(double v) { return static_cast<int64_t>(std::floor(std::clamp(v, -9.2e18, 9.2e18))); }

// An output column's two nearest seam columns (clamped to the map) and the weight of the
// second.
struct SeamColumn {
  int64_t a = 0, b = 0;
  float weight = 0.0f;
};

// Output pixels a photo's bands cover in a window (half-open).
struct Region {
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  uint64_t pixels() const { return (x1 - x0) * (y1 - y0); }
};

// The photo's label box widened by the apron, within its output window and the extended
// window; nothing when that is empty.
std::optional<Region> photo_region(const WindowContext& ctx, size_t photo) {
  const LabelBox& box = (*ctx.boxes)[photo];
  const PixelWindow& win = ctx.job->grid->windows[photo];
  const int64_t a = static_cast<int64_t>(ctx.plan->apron);
  const int64_t ex0 = static_cast<int64_t>(ctx.ex0), ey0 = static_cast<int64_t>(ctx.ey0);
  const int64_t x_lo = std::max({static_cast<int64_t>(win.x0), ex0 + static_cast<int64_t>(box.minx) - a, ex0});
  const int64_t x_hi = std::min(
      {static_cast<int64_t>(win.x1), ex0 + static_cast<int64_t>(box.maxx) + 1 + a, static_cast<int64_t>(ctx.ex1)});
  const int64_t y_lo = std::max({static_cast<int64_t>(win.y0), ey0 + static_cast<int64_t>(box.miny) - a, ey0});
  const int64_t y_hi = std::min(
      {static_cast<int64_t>(win.y1), ey0 + static_cast<int64_t>(box.maxy) + 1 + a, static_cast<int64_t>(ctx.ey1)});
  if (x_lo >= x_hi || y_lo >= y_hi) return std::nullopt;
  return Region{static_cast<uint64_t>(x_lo), static_cast<uint64_t>(x_hi), static_cast<uint64_t>(y_lo),
                static_cast<uint64_t>(y_hi)};
}

// Readies the slot's vectors for regions of up to n pixels, so that the photos of a window do
// not grow them one after another (each growth maps fresh memory).
void reserve_slot(BandSlot& slot, size_t n) {
  reserve_values(slot.alpha, n);
}

// A photo of a window with what its bands are made from: its region, its projection grid
// over the region (the window's) and its decoded image.
struct WindowPhoto {
  size_t index = 0;
  Region region;
  const ProjGrid* proj = nullptr;
  std::shared_ptr<const DecodedImage> image;
};

// The projection grid of photo i over a region of the window.
ProjGrid region_proj_grid(const WindowContext& ctx, size_t i, const Region& region) {
  const RenderJob& job = *ctx.job;
  const uint64_t step = projection_step(job.options.grid_step, job.grid->windows[i]);
  return build_proj_grid(job.photos.images[i], job.photos.rotations[i], job.photos.positions[i], *job.surface,
                         *job.grid, step, region.x0, region.x1, region.y0, region.y1);
}

// A photo of the window with its projection grid `proj` over `region` and its decoded image (a
// decode that is not in the cache runs on one thread for most of its time, so the photos of a
// batch are prepared side by side). Error: the photo's loading message.
std::expected<WindowPhoto, std::string> prepare_photo(const WindowContext& ctx, size_t i, const Region& region,
                                                      const ProjGrid& proj) {
  const RenderJob& job = *ctx.job;
  WindowPhoto wp{i, region, &proj, nullptr};
  auto image = fetch_source_image(job, i, (*ctx.scales)[i]);
  if (!image) return std::unexpected(std::move(image.error()));
  wp.image = std::move(*image);
  return wp;
}

// Readies `blur` for rows of gaussian_blur_scaled (image, sigma); the whole-image part of a
// blur above 4 pixels (shrinking and blurring) is left to make_small.
void plan_blur(LevelBlur& blur, double sigma) {
  blur.sigma = sigma;
  blur.enlarge.reset();
  if (sigma < 0.3) {
    blur.kind = LevelBlur::Kind::Copy;
  } else if (sigma <= 4.0) {
    blur.kind = LevelBlur::Kind::Direct;
    blur.kernel = gaussian_blur_kernel(sigma);
  } else {
    blur.kind = LevelBlur::Kind::Scaled;
  }
}

// Row ranges over `rows` rows for `threads` threads, in order: each takes the rows left over
// the thread count (at least `min_rows`), so that the last ranges handed out are short.
std::vector<std::pair<size_t, size_t>> shrinking_strips(size_t rows, size_t threads, size_t min_rows) {
  std::vector<std::pair<size_t, size_t>> out;
  threads = std::max<size_t>(threads, 1);
  for (size_t y = 0; y < rows;) {
    const size_t n = std::min(std::max((rows - y + threads - 1) / threads, std::max<size_t>(min_rows, 1)), rows - y);
    out.emplace_back(y, y + n);
    y += n;
  }
  return out;
}

// The shrinking of a blur above 4 pixels: by f = floor(sigma / 2.5) (at least 1) to
// ceil(size / f) on each axis, as gaussian_blur_scaled shrinks.
struct Shrink {
  size_t width = 1, height = 1;
};
double shrink_factor(double sigma) { return std::max(std::floor(sigma / 2.5), 1.0); }
Shrink shrink_of(double sigma, const ImageF32& image) {
  const double f = shrink_factor(sigma);
  return {std::max<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(image.width) / f)), 1),
          std::max<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(image.height) / f)), 1)};
}

// The shrunk and blurred images of the blurs above 4 pixels, as gaussian_blur_scaled makes
// them, and the taps that enlarge them back: the shrinking of all of them cut into row ranges
// (the premultiplied image's are four times the seam mask's), then the blurs of the small
// images likewise, each a phase of the photo's team. Everything but the rows is made here.
struct SmallsPlan {
  struct Job {
    LevelBlur* blur;
    const ImageF32* image;
    std::optional<ResampleTaps> taps;  // none: no shrinking, the blur runs on the image itself
  };
  struct Blur {
    const ImageF32* src;
    ImageF32* out;
    std::vector<float> kernel;
  };
  struct Range {
    size_t job, first, last;
  };
  std::vector<Job> jobs;
  std::vector<Blur> blurs;
  std::vector<Range> shrinks, blur_ranges;

  void shrink(size_t k) const {
    const Range& r = shrinks[k];
    const Job& job = jobs[r.job];
    RowCache cache;
    ResampleRows rows(*job.image, *job.taps, cache);
    for (size_t y = r.first; y < r.last; ++y) rows.row(y, job.blur->small.row(y));
  }
  void blur(size_t k) const {
    const Range& r = blur_ranges[k];
    const Blur& b = blurs[r.job];
    RowCache cache;
    ConvolveRows rows(*b.src, b.kernel, b.kernel, BorderMode::Clamp, cache);
    for (size_t y = r.first; y < r.last; ++y) rows.row(y, b.out->row(y));
  }
};

SmallsPlan plan_smalls(std::span<const std::pair<LevelBlur*, const ImageF32*>> smalls, size_t threads) {
  SmallsPlan p;
  for (const auto& [blur, image] : smalls) {
    const Shrink sh = shrink_of(blur->sigma, *image);
    SmallsPlan::Job& job = p.jobs.emplace_back(SmallsPlan::Job{blur, image, std::nullopt});
    if (sh.width == image->width && sh.height == image->height) continue;
    // resize's taps: area averaging on an axis that shrinks or keeps its length.
    job.taps.emplace(*image, area_weights_flat(image->width, sh.width), area_weights_flat(image->height, sh.height));
    shape_slot_image(blur->small, sh.width, sh.height, image->channels);
    // Ranges of about the same source area: a small row of the coarsest level reads 16 image
    // rows, so ranges of equal small rows left that level's one or two ranges running alone.
    const size_t reach = (image->height + sh.height - 1) / sh.height;
    const size_t rows =
        std::max<size_t>((size_t{1} << 19) / std::max<size_t>(reach * image->width * image->channels, 1), 1);
    for (size_t y = 0; y < sh.height; y += rows) p.shrinks.push_back({p.jobs.size() - 1, y, std::min(sh.height, y + rows)});
  }
  // The blurs (gaussian_blur's rows) by row ranges as well: the premultiplied image's finest
  // small image outweighs the others together.
  for (const SmallsPlan::Job& job : p.jobs) {
    const ImageF32& src = job.taps ? job.blur->small : *job.image;
    p.blurs.push_back({&src, &job.blur->small_blurred, gaussian_blur_kernel(job.blur->sigma / shrink_factor(job.blur->sigma))});
    shape_slot_image(job.blur->small_blurred, src.width, src.height, src.channels);
    for (const auto& [first, last] : shrinking_strips(src.height, threads, 32))
      p.blur_ranges.push_back({p.blurs.size() - 1, first, last});
    const ImageF32& sb = job.blur->small_blurred;
    job.blur->enlarge.emplace(sb, bilinear_weights_flat(sb.width, job.image->width),
                              bilinear_weights_flat(sb.height, job.image->height));
  }
  // The largest ranges first, so that the last ones handed out are short.
  std::stable_sort(p.blur_ranges.begin(), p.blur_ranges.end(), [&](const SmallsPlan::Range& a, const SmallsPlan::Range& b) {
    return (a.last - a.first) * p.blurs[a.job].src->row_len() > (b.last - b.first) * p.blurs[b.job].src->row_len();
  });
  return p;
}

// Forms row y of one level's blur of `image`: a pointer to the row (the image's own row for a
// copy, else `buffer` filled).
struct BlurRows {
  const LevelBlur* blur = nullptr;
  const ImageF32* image = nullptr;
  std::optional<ConvolveRows> direct;
  std::optional<ResampleRows> scaled;
  float* buffer = nullptr;

  BlurRows(const LevelBlur& b, const ImageF32& img, RowCache& cache, std::vector<float>& row) : blur(&b), image(&img) {
    if (b.kind == LevelBlur::Kind::Direct) direct.emplace(img, b.kernel, b.kernel, BorderMode::Clamp, cache);
    if (b.kind == LevelBlur::Kind::Scaled) scaled.emplace(b.small_blurred, *b.enlarge, cache);
    row.resize(img.row_len());
    buffer = row.data();
  }
  const float* row(size_t y) {
    if (direct) {
      direct->row(y, buffer);
      return buffer;
    }
    if (scaled) {
      scaled->row(y, buffer);
      return buffer;
    }
    return image->row(y);
  }
};

// What the team's threads share of the photo in hand, made by one of them.
struct PhotoPlan {
  SmallsPlan smalls;
  std::vector<std::pair<size_t, size_t>> strips;
  std::vector<std::span<uint8_t>> fresh;  // storage to map, in chunks
};

// Fresh storage is mapped by a team in chunks of this many bytes.
constexpr size_t FRESH_CHUNK = size_t{16} << 20;
constexpr size_t PAGE_BYTES = 4096;

// Warps rows [first, last) of the photo's region, columns [x_begin, x_end), into the slot's
// alpha and premultiplied image, which must hold the region, and the colour and its clip
// levels into `band`, which must hold the rows.
void warp_rows(const WindowContext& ctx, const WindowPhoto& wp, BandSlot& slot, BandWarp& band, size_t first,
               size_t last, size_t x_begin, size_t x_end) {
  const RenderJob& job = *ctx.job;
  const ImageMeta& meta = job.photos.images[wp.index];
  const DecodedImage& src = *wp.image;
  const ProjGrid& proj = *wp.proj;
  const size_t w = wp.region.x1 - wp.region.x0, cols = proj.cols;
  std::array<float, 3> gain;
  for (int c = 0; c < 3; ++c) gain[c] = static_cast<float>(job.gains[wp.index][c]);
  std::vector<float> nodes_x((last - first) * cols), nodes_y((last - first) * cols), nx, ny;
  for (size_t r = first; r < last; ++r) {
    proj.row(r, nx, ny);
    std::copy(nx.begin(), nx.end(), nodes_x.begin() + static_cast<ptrdiff_t>((r - first) * cols));
    std::copy(ny.begin(), ny.end(), nodes_y.begin() + static_cast<ptrdiff_t>((r - first) * cols));
  }
  WarpRow in{&src.image,
             nullptr,
             nullptr,
             cols,
             static_cast<float>(proj.step),
             static_cast<float>(meta.width),
             static_cast<float>(meta.height),
             static_cast<float>(src.scale_x),
             static_cast<float>(src.scale_y),
             covered_photo_rows(src),
             gain,
             job.options.interp_cubic};
  // Rows in bands and each band in tiles of WARP_TILE columns: a photo turned against the
  // output walks its image diagonally along an output row, so whole rows would fetch a fresh
  // cache line for almost every tap; a tile's taps stay within a few cached lines.
  float* alpha = slot.alpha.data.get();
  float* premult = slot.premult.data.data();
  for (size_t tx = x_begin; tx < x_end; tx += WARP_TILE) {
    const size_t tx1 = std::min(x_end, tx + WARP_TILE);
    for (size_t r = first; r < last; ++r) {
      in.nodes_x = nodes_x.data() + (r - first) * cols;
      in.nodes_y = nodes_y.data() + (r - first) * cols;
      const size_t b = 3 * (r - band.first) * w;
      warp_row(in, tx, tx1, band.colour.get() + b, alpha + r * w, premult + 4 * r * w, band.levels.get() + b);
    }
  }
}

// Index in the window's sums of pixel (x, y) of the photo's region.
size_t window_index(const WindowContext& ctx, const WindowPhoto& wp, size_t x, size_t y, uint64_t sums_width) {
  return (wp.region.y0 + y - ctx.ey0) * sums_width + (wp.region.x0 + x - ctx.ex0);
}

// The first pass over a window's photos: rows [first, last) of the photo, columns [x_begin,
// x_end), warped into the slot, noted in the window's `seen` and `seen_colour`. Each photo's
// rows are its own, and photos come one at a time.
void note_seen(const WindowContext& ctx, const WindowPhoto& wp, BandSlot& slot, BandWarp& band, WindowSums& sums,
               size_t first, size_t last, size_t x_begin, size_t x_end) {
  warp_rows(ctx, wp, slot, band, first, last, x_begin, x_end);
  const size_t w = wp.region.x1 - wp.region.x0;
  const float* alpha = slot.alpha.data.get();
  const float* premult = slot.premult.data.data();
  for (size_t r = first; r < last; ++r)
    for (size_t x = x_begin, p = r * w + x_begin; x < x_end; ++x, ++p) {
      if (alpha[p] == 0.0f) continue;
      const float* level = band.levels.get() + 3 * ((r - band.first) * w + x);
      const float* colour = premult + 4 * p;
      const size_t e = window_index(ctx, wp, x, r, sums.width);
      note_sample(level, colour, sums.seen.data[e], sums.seen_colour.data.get() + 3 * e);
    }
}

// Rows [first, last) of the photo's warp in the slot, its clipped samples weighed against
// what the window's photos show there (see CONSISTENT_SHARE): where the unclipped photos
// agree, the sample's clip level goes to give_way (give_way_weights turns it into the blend
// weight); where there are none, a white is lifted towards the bounds by its clip level, so
// that a sample just at the knee is kept.
void weigh_clipped(const WindowContext& ctx, const WindowPhoto& wp, BandSlot& slot, const BandWarp& band,
                   const WindowSums& sums, size_t first, size_t last) {
  if (!sums.noted) return;
  const size_t w = wp.region.x1 - wp.region.x0;
  float* alpha = slot.alpha.data.get();
  float* premult = slot.premult.data.data();
  float* give_way = slot.give_way.data.get();
  std::fill(give_way + first * w, give_way + last * w, 0.0f);
  bool giving = false;
  for (size_t r = first; r < last; ++r)
    for (size_t x = 0, p = r * w; x < w; ++x, ++p) {
      const float* level = band.levels.get() + 3 * ((r - band.first) * w + x);
      const float most = std::max(std::max(level[0], level[1]), level[2]);
      if (alpha[p] == 0.0f || most == 0.0f) continue;
      const size_t e = window_index(ctx, wp, x, r, sums.width);
      const uint8_t seen = sums.seen.data[e];
      const float* noted = sums.seen_colour.data.get() + 3 * e;
      float* colour = premult + 4 * p;  // alpha 1 inside the frame
      if (seen == SEEN_UNCLIPPED) {
        if (clip_agrees(level, noted, colour)) {
          give_way[p] = most;
          giving = true;
        }
      } else if (seen == SEEN_CLIPPED) {
        lift_white(level, noted, colour);
      }
    }
  if (giving) slot.giving_way.store(true, std::memory_order_relaxed);
}

// The blend weight (alpha) of the photo's samples that give way: 2^(CLIP_WEIGHT_LOG2 m), m
// the mean of give_way over the square of radius r around the pixel (within the region).
// Called on every thread of the team.
void give_way_weights(ParTeam& team, BandSlot& slot, size_t w, size_t h, size_t r) {
  const float* give = slot.give_way.data.get();
  float* row_sum = slot.row_sum.data.get();
  float* alpha = slot.alpha.data.get();
  team.each((h + WARP_BAND_ROWS - 1) / WARP_BAND_ROWS, [&](size_t item) {
    for (size_t y = item * WARP_BAND_ROWS; y < std::min(h, (item + 1) * WARP_BAND_ROWS); ++y) {
      const float* g = give + y * w;
      float* out = row_sum + y * w;
      double sum = 0.0;
      for (size_t x = 0; x < std::min(w, r); ++x) sum += g[x];
      for (size_t x = 0; x < w; ++x) {
        if (x + r < w) sum += g[x + r];
        out[x] = static_cast<float>(sum);
        if (x >= r) sum -= g[x - r];
      }
    }
  });
  team.each((h + GIVE_WAY_BAND_ROWS - 1) / GIVE_WAY_BAND_ROWS, [&](size_t item) {
    const size_t first = item * GIVE_WAY_BAND_ROWS, last = std::min(h, first + GIVE_WAY_BAND_ROWS);
    std::vector<double> column(w, 0.0);
    for (size_t y = first > r ? first - r : 0; y < std::min(h, first + r); ++y)
      for (size_t x = 0; x < w; ++x) column[x] += row_sum[y * w + x];
    for (size_t y = first; y < last; ++y) {
      if (y + r < h)
        for (size_t x = 0; x < w; ++x) column[x] += row_sum[(y + r) * w + x];
      const size_t rows = std::min(h - 1, y + r) - (y > r ? y - r : 0) + 1;
      for (size_t x = 0; x < w; ++x) {
        const size_t p = y * w + x;
        if (give[p] == 0.0f) continue;
        const size_t cols = std::min(w - 1, x + r) - (x > r ? x - r : 0) + 1;
        const double mean = column[x] / static_cast<double>(rows * cols);
        alpha[p] = std::exp2(CLIP_WEIGHT_LOG2 * static_cast<float>(mean));
      }
      if (y >= r)
        for (size_t x = 0; x < w; ++x) column[x] -= row_sum[(y - r) * w + x];
    }
  });
}

// The first pass's work on one photo: what it shows where `reach` is marked noted in the
// window's sums (see note_seen), adding the pixels warped to `noted`. Called on every thread
// of the team; drops the photo's image at the end.
void note_photo(ParTeam& team, const WindowContext& ctx, WindowPhoto& wp, BandSlot& slot, WindowSums& sums,
                const ClipReach& reach, std::atomic<uint64_t>& noted) {
  const size_t w = wp.region.x1 - wp.region.x0, h = wp.region.y1 - wp.region.y0, n = w * h;
  team.each(1, [&](size_t) {
    reserve_values(slot.alpha, n);
    shape_slot_image(slot.premult, w, h, 4);
  });
  team.each((h + WARP_BAND_ROWS - 1) / WARP_BAND_ROWS, [&](size_t item) {
    const size_t first = item * WARP_BAND_ROWS, last = std::min(h, first + WARP_BAND_ROWS);
    BandWarp band(first, w);
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    uint64_t pixels = 0;
    // The band's rows by the reach's rows of tiles, each with the spans of its own tiles.
    for (size_t r0 = first, r1 = first; r0 < last; r0 = r1) {
      const uint64_t y = wp.region.y0 + r0;
      r1 = std::min<size_t>(last, r0 + CLIP_REACH_TILE - (y - reach.y0) % CLIP_REACH_TILE);
      marked_spans(reach, wp.region.x0, wp.region.x1, y, wp.region.y0 + r1, spans);
      for (const auto& [b, e] : spans) {
        note_seen(ctx, wp, slot, band, sums, r0, r1, b - wp.region.x0, e - wp.region.x0);
        pixels += (e - b) * (r1 - r0);
      }
    }
    noted.fetch_add(pixels, std::memory_order_relaxed);
  });
  team.each(1, [&](size_t) { wp.image.reset(); });
}

// One row of a photo's region as the level terms read it: per pixel the blend weight (alpha)
// and the warp premultiplied (4 floats), per level below the last the blurred premultiplied
// row (4 floats a pixel) and per level the blurred seam mask.
struct LevelRow {
  const float* alpha;
  const float* premult;
  const float* const* q_row;  // levels - 1 rows
  const float* const* m_row;  // levels rows
  uint64_t levels;
  size_t width;
};

#if defined(__x86_64__) && defined(__GNUC__)
// Four floats of which the first three are stored.
inline void store3(float* out, __m128 v) {
  alignas(16) float t[4];
  _mm_store_ps(t, v);
  out[0] = t[0], out[1] = t[1], out[2] = t[2];
}

inline __m128 load3(const float* in) { return _mm_setr_ps(in[0], in[1], in[2], 0.0f); }
#endif

// Adds the row's level terms to the window's sums from sum index e on: level k adds
// G_k - G_(k+1) (the last level G_k itself), weighted; G_0 is the warp and G_(k+1) the blurred
// premultiplied colour over its alpha. A pixel's first terms are stored, not added (see
// WindowSums). The three colour channels of a pixel go through one vector, each lane with the
// scalar operations in their order, so the sums are the same to the bit.
void add_level_terms(const LevelRow& row, WindowSums& sums, size_t e, uint8_t* touched, uint8_t* covered) {
  const uint64_t levels = row.levels;
#if defined(__x86_64__) && defined(__GNUC__)
  const __m128 floor_alpha = _mm_set1_ps(1e-4f);
  for (size_t x = 0; x < row.width; ++x) {
    const float a = row.alpha[x];
    const bool fresh = touched[x] == 0;
    __m128 g = _mm_loadu_ps(row.premult + 4 * x);
    for (uint64_t k = 0; k < levels; ++k) {
      const bool last = k + 1 == levels;
      __m128 g_next = _mm_setzero_ps();
      if (!last) {
        const __m128 q = _mm_loadu_ps(row.q_row[k] + 4 * x);
        // std::max(alpha, 1e-4f): the floor only where it is the greater, NaN kept.
        const __m128 qa = _mm_max_ps(floor_alpha, _mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 3, 3, 3)));
        g_next = _mm_div_ps(q, qa);
      }
      const float wt = a * 1e-7f + row.m_row[k][x] * a;
      float* sum_wt = sums.weights[k].data.get() + e + x;
      float* sum_rgb = sums.rgb[k].data.get() + 3 * (e + x);
      *sum_wt = (fresh ? 0.0f : *sum_wt) + wt;
      const __m128 v = last ? g : _mm_sub_ps(g, g_next);
      const __m128 before = fresh ? _mm_setzero_ps() : load3(sum_rgb);
      store3(sum_rgb, _mm_add_ps(before, _mm_mul_ps(v, _mm_set1_ps(wt))));
      g = g_next;
    }
    if (a > 0.0f) covered[x] = 1;
    touched[x] = 1;
  }
#else
  for (size_t x = 0; x < row.width; ++x) {
    const float a = row.alpha[x];
    const bool fresh = touched[x] == 0;
    float g[3] = {row.premult[4 * x], row.premult[4 * x + 1], row.premult[4 * x + 2]};
    for (uint64_t k = 0; k < levels; ++k) {
      const bool last = k + 1 == levels;
      float g_next[3] = {0.0f, 0.0f, 0.0f};
      if (!last) {
        const float* qp = row.q_row[k] + 4 * x;
        const float qa = std::max(qp[3], 1e-4f);
        for (int c = 0; c < 3; ++c) g_next[c] = qp[c] / qa;
      }
      const float wt = a * 1e-7f + row.m_row[k][x] * a;
      float* sum_wt = sums.weights[k].data.get() + e + x;
      float* sum_rgb = sums.rgb[k].data.get() + 3 * (e + x);
      *sum_wt = (fresh ? 0.0f : *sum_wt) + wt;
      for (int c = 0; c < 3; ++c) {
        const float v = last ? g[c] : g[c] - g_next[c];
        sum_rgb[c] = (fresh ? 0.0f : sum_rgb[c]) + v * wt;
      }
      for (int c = 0; c < 3; ++c) g[c] = g_next[c];
    }
    if (a > 0.0f) covered[x] = 1;
    touched[x] = 1;
  }
#endif
}

// The blend at sum index e into out (3 floats): per channel the levels' colour sums over their
// weights, added up level by level, negative and NaN giving 0. The three channels go through
// one vector, each lane with the scalar operations in their order.
void collapse_levels(const WindowSums& sums, uint64_t levels, size_t e, float* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  const __m128 floor_weight = _mm_set1_ps(1e-12f);
  __m128 v = _mm_setzero_ps();
  for (uint64_t k = 0; k < levels; ++k) {
    // std::max(weight, 1e-12f): the floor only where it is the greater, NaN kept.
    const __m128 wt = _mm_max_ps(floor_weight, _mm_set1_ps(sums.weights[k].data[e]));
    v = _mm_add_ps(v, _mm_div_ps(load3(sums.rgb[k].data.get() + 3 * e), wt));
  }
  store3(out, _mm_and_ps(_mm_cmpgt_ps(v, _mm_setzero_ps()), v));
#else
  for (int c = 0; c < 3; ++c) {
    float v = 0.0f;
    for (uint64_t k = 0; k < levels; ++k) v += sums.rgb[k].data[3 * e + c] / std::max(sums.weights[k].data[e], 1e-12f);
    out[c] = v > 0.0f ? v : 0.0f;  // NaN too
  }
#endif
}

// Computes the photo's bands over its region and adds them to the window's sums. Photos are
// added one at a time in ascending order, every level straight into its sums: every sum
// receives the same values in the same order as if the bands were kept and added afterwards,
// and no photo's levels are held in memory. The blurs' rows are formed strip by strip on the
// threads as the sums need them, so that the levels of a pixel are added while its rows are
// in the cache, rather than each level written whole and read back. Called on every thread
// of the team, which runs the phases together; drops the photo's image at the end.
void multiband_image_bands(ParTeam& team, const WindowContext& ctx, WindowPhoto& wp, BandSlot& slot, WindowSums& sums,
                           PhotoPlan& shared) {
  const RenderJob& job = *ctx.job;
  const MultibandPlan& plan = *ctx.plan;
  const size_t photo = wp.index;
  const uint64_t rx0 = wp.region.x0, rx1 = wp.region.x1, ry0 = wp.region.y0, ry1 = wp.region.y1;
  const size_t w = rx1 - rx0, h = ry1 - ry0, n = w * h;

  const uint64_t levels = plan.levels;
  // Storage the photo needs beyond the slot's is mapped by the whole team, a chunk per item,
  // before one thread shapes the slot over it: mapped by that thread alone it held the others
  // up.
  team.each(1, [&](size_t) {
    shared.fresh.clear();
    for (const auto& [v, count] : {std::pair{&slot.premult.data, n * 4}, std::pair{&slot.seam.data, n}}) {
      if (v->capacity() >= count) continue;
      *v = {};
      v->reserve(count);
      const std::span<uint8_t> raw(reinterpret_cast<uint8_t*>(v->data()), count * sizeof(float));
      for (size_t at = 0; at < raw.size(); at += FRESH_CHUNK)
        shared.fresh.push_back(raw.subspan(at, std::min(FRESH_CHUNK, raw.size() - at)));
    }
  });
  team.each(shared.fresh.size(), [&](size_t k) {
    const std::span<uint8_t> chunk = shared.fresh[k];
    image_detail::prepare_storage(chunk.data(), chunk.size());
    // prepare_storage leaves a range of a few huge pages or less to its first writer, which
    // here would be the zero fill of the slot's shaping on one thread.
    for (size_t at = 0; at < chunk.size(); at += PAGE_BYTES) chunk[at] = 0;
  });
  // The blurs: level k of the premultiplied image with sigma k (the Gaussian level k + 1 is
  // its colour over its alpha), and of the seam mask with the seam feather (level 0) or the
  // sigma below. One thread shapes the slot and plans them; the others wait for it.
  team.each(1, [&](size_t) {
    reserve_values(slot.alpha, n);
    if (sums.noted) reserve_values(slot.give_way, n);
    slot.giving_way.store(false);
    shape_slot_image(slot.premult, w, h, 4);
    shape_slot_image(slot.seam, w, h, 1);
    slot.premult_blur.resize(levels - 1);
    slot.seam_blur.resize(levels);
    std::vector<std::pair<LevelBlur*, const ImageF32*>> smalls;
    for (uint64_t k = 0; k < levels; ++k) {
      if (k + 1 < levels) {
        plan_blur(slot.premult_blur[k], plan.sigmas[k]);
        if (slot.premult_blur[k].kind == LevelBlur::Kind::Scaled) smalls.emplace_back(&slot.premult_blur[k], &slot.premult);
      }
      plan_blur(slot.seam_blur[k], k == 0 ? plan.seam_feather : plan.sigmas[k - 1]);
      if (slot.seam_blur[k].kind == LevelBlur::Kind::Scaled) smalls.emplace_back(&slot.seam_blur[k], &slot.seam);
    }
    shared.smalls = plan_smalls(smalls, ctx.threads);
    // Strips of rows, each a share of the rows left (tall ones first, short ones last, so the
    // threads end together): a strip's blurs re-form the rows above it that their kernels
    // reach, so strips are kept tall.
    shared.strips = shrinking_strips(h, ctx.threads, 32);
  });
  const SmallsPlan& small_plan = shared.smalls;
  const std::vector<std::pair<size_t, size_t>>& strips = shared.strips;

  // One pass over the region's rows: the warp with its clip levels, the blend weight (the
  // frame alpha, lower where a clipped sample is measured by other photos), the premultiplied
  // image (warp x frame, frame: every Gaussian level blurs it, so that pixels outside the frame
  // do not bleed into the photo's levels) and the soft seam mask (the share of this photo's
  // cells around each pixel, bilinear).
  const size_t warp_bands = (h + WARP_BAND_ROWS - 1) / WARP_BAND_ROWS;
  const auto warp_band = [&](size_t item) {
    const size_t first = item * WARP_BAND_ROWS, last = std::min(h, first + WARP_BAND_ROWS);
    BandWarp band(first, w);
    warp_rows(ctx, wp, slot, band, first, last, 0, w);
    weigh_clipped(ctx, wp, slot, band, sums, first, last);
    float* seam = slot.seam.data.data();
    const SeamMap& sm = *job.seam_map;
    const int64_t snx = static_cast<int64_t>(sm.nx), sny = static_cast<int64_t>(sm.ny);
    const int32_t me = static_cast<int32_t>(photo);
    // The seam columns and weights of the region's columns, the same for every row.
    std::vector<SeamColumn> columns(w);
    for (size_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(rx0 + x) * ctx.frame.ku + ctx.frame.ou;
      const int64_t c0 = floor_i64(u);
      columns[x] = {std::clamp<int64_t>(c0, 0, snx - 1), std::clamp<int64_t>(c0 + 1, 0, snx - 1),
                    static_cast<float>(u - static_cast<double>(c0))};
    }
    for (size_t r = first; r < last; ++r) {
      const double v = static_cast<double>(ry0 + r) * ctx.frame.kv + ctx.frame.ov;
      const int64_t r0 = floor_i64(v);
      const float fr = static_cast<float>(v - static_cast<double>(r0));
      const int64_t ra = std::clamp<int64_t>(r0, 0, sny - 1), rb = std::clamp<int64_t>(r0 + 1, 0, sny - 1);
      const int32_t* top = sm.labels.data() + ra * snx;
      const int32_t* bottom = sm.labels.data() + rb * snx;
      for (size_t x = 0; x < w; ++x) {
        const auto [ca, cb, fc] = columns[x];
        const float i00 = top[ca] == me, i01 = top[cb] == me, i10 = bottom[ca] == me, i11 = bottom[cb] == me;
        seam[r * w + x] = (1.0f - fr) * ((1.0f - fc) * i00 + fc * i01) + fr * ((1.0f - fc) * i10 + fc * i11);
      }
    }
  };

  const auto strip = [&](size_t item) {
    const auto [first_row, end_row] = strips[item];
    std::unique_ptr<StripState> state;
    {
      std::lock_guard lock(slot.strips_mutex);
      if (!slot.strips.empty()) {
        state = std::move(slot.strips.back());
        slot.strips.pop_back();
      }
    }
    if (!state) state = std::make_unique<StripState>();
    StripState& st = *state;
    st.premult_cache.resize(levels - 1), st.premult_row.resize(levels - 1);
    st.seam_cache.resize(levels), st.seam_row.resize(levels);
    std::vector<BlurRows> q, m;
    q.reserve(levels - 1), m.reserve(levels);
    for (uint64_t k = 0; k + 1 < levels; ++k)
      q.emplace_back(slot.premult_blur[k], slot.premult, st.premult_cache[k], st.premult_row[k]);
    for (uint64_t k = 0; k < levels; ++k) m.emplace_back(slot.seam_blur[k], slot.seam, st.seam_cache[k], st.seam_row[k]);
    std::vector<const float*> q_row(levels - 1), m_row(levels);
    const float* alpha = slot.alpha.data.get();
    const float* premult = slot.premult.data.data();
    for (size_t r = first_row; r < end_row; ++r) {
      for (uint64_t k = 0; k + 1 < levels; ++k) q_row[k] = q[k].row(r);
      for (uint64_t k = 0; k < levels; ++k) m_row[k] = m[k].row(r);
      const size_t e = (ry0 + r - ctx.ey0) * sums.width + (rx0 - ctx.ex0);
      uint8_t* touched = sums.touched.data.get() + e;
      uint8_t* covered = sums.covered.data.get() + e;
      add_level_terms(LevelRow{alpha + r * w, premult + 4 * r * w, q_row.data(), m_row.data(), levels, w}, sums, e,
                      touched, covered);
    }
    std::lock_guard lock(slot.strips_mutex);
    slot.strips.push_back(std::move(state));
  };

  // The phases: the warp, the shrinking and the blurs of the small images, and the strips.
  team.each(warp_bands, warp_band);
  if (slot.giving_way.load()) {
    team.each(1, [&](size_t) { reserve_values(slot.row_sum, n); });
    give_way_weights(team, slot, w, h, ctx.give_way_radius);
  }
  team.each(small_plan.shrinks.size(), [&](size_t k) { small_plan.shrink(k); });
  team.each(small_plan.blur_ranges.size(), [&](size_t k) { small_plan.blur(k); });
  team.each(strips.size(), strip);
  team.each(1, [&](size_t) { wp.image.reset(); });
}

// Tiles of a window over which the share of pixels seen only clipped is judged: as wide as
// the square a clipped sample's giving way is averaged over, and no narrower than this.
constexpr uint64_t MIN_CLIPPED_TILE = 64;

// After the first pass of a window: where a tile's pixels are mostly seen by clipped photos
// alone (a bright field in overexposed photos), the photos that cover any such tile join the
// window's work over the box of those tiles (within their own output windows), so that a photo
// that measures the field unclipped can take it over even where it owns no seam cells nearby.
// Returns whether the work grew; keeps it in ascending photo order and `largest` its largest
// region.
bool add_clipped_helpers(const WindowContext& ctx, const WindowSums& sums, size_t radius,
                         std::vector<std::pair<size_t, Region>>& work, uint64_t& largest) {
  const uint64_t ew = ctx.ex1 - ctx.ex0, eh = ctx.ey1 - ctx.ey0;
  const uint64_t tile = std::max<uint64_t>(2 * radius + 1, MIN_CLIPPED_TILE);
  const uint64_t tx = (ew + tile - 1) / tile, ty = (eh + tile - 1) / tile;
  // Counted a row of tiles per item on the window's threads: on the render's thread alone the
  // count held every worker up at each window with clipped samples.
  std::vector<uint64_t> count(tx * ty, 0);
  par_rows(ty, 1, ctx.threads, [&](size_t first, size_t last) {
    for (size_t j = first; j < last; ++j)
      for (uint64_t y = j * tile; y < std::min(eh, (j + 1) * tile); ++y) {
        const uint8_t* seen = sums.seen.data.get() + y * ew;
        for (uint64_t i = 0; i < tx; ++i) {
          uint32_t n = 0;
          for (uint64_t x = i * tile; x < std::min(ew, (i + 1) * tile); ++x) n += seen[x] == SEEN_CLIPPED;
          count[j * tx + i] += n;
        }
      }
  });
  uint64_t bx0 = UINT64_MAX, bx1 = 0, by0 = UINT64_MAX, by1 = 0;
  for (uint64_t j = 0; j < ty; ++j)
    for (uint64_t i = 0; i < tx; ++i) {
      const uint64_t w = std::min(tile, ew - i * tile), h = std::min(tile, eh - j * tile);
      if (4 * count[j * tx + i] < w * h) continue;  // under a quarter
      bx0 = std::min(bx0, i * tile), bx1 = std::max(bx1, std::min(ew, (i + 1) * tile));
      by0 = std::min(by0, j * tile), by1 = std::max(by1, std::min(eh, (j + 1) * tile));
    }
  if (bx0 >= bx1) return false;
  const Region box{ctx.ex0 + bx0, ctx.ex0 + bx1, ctx.ey0 + by0, ctx.ey0 + by1};
  bool grew = false;
  const std::vector<PixelWindow>& windows = ctx.job->grid->windows;
  for (size_t i = 0; i < windows.size() && i < ctx.job->photos.images.size(); ++i) {
    const PixelWindow& win = windows[i];
    const Region part{std::max<uint64_t>(box.x0, win.x0), std::min<uint64_t>(box.x1, win.x1),
                      std::max<uint64_t>(box.y0, win.y0), std::min<uint64_t>(box.y1, win.y1)};
    if (part.x0 >= part.x1 || part.y0 >= part.y1) continue;
    auto it = std::ranges::find_if(work, [&](const auto& w) { return w.first == i; });
    if (it == work.end()) {
      work.emplace_back(i, part);
      grew = true;
      continue;
    }
    Region& r = it->second;
    const Region joined{std::min(r.x0, part.x0), std::max(r.x1, part.x1), std::min(r.y0, part.y0),
                        std::max(r.y1, part.y1)};
    if (joined.x0 != r.x0 || joined.x1 != r.x1 || joined.y0 != r.y0 || joined.y1 != r.y1) {
      r = joined;
      grew = true;
    }
  }
  std::ranges::sort(work, {}, &std::pair<size_t, Region>::first);
  for (const auto& w : work) largest = std::max(largest, w.second.pixels());
  return grew;
}

// Rows per item of a row loop over rows of `row_pixels` pixels: about a quarter million
// pixels, so that a thread start is lost in the item's work.
size_t rows_per_item(uint64_t row_pixels) { return std::max<size_t>((size_t{1} << 18) / std::max<uint64_t>(row_pixels, 1), 1); }

// Where each photo owns seam cells in rows ey0 + y_first to ey0 + y_last - 1 of the extended
// window (columns ex0 to ex1), relative to the window's first column and row; one box per
// photo. The label of an output pixel is its seam cell's (`seam_col` per output column, -1
// outside the map), read from the map itself.
std::vector<LabelBox> label_boxes(const SeamMap& map, const SeamFrame& frame, std::span<const int64_t> seam_col,
                                  uint64_t ex0, uint64_t ex1, uint64_t ey0, uint64_t y_first, uint64_t y_last,
                                  size_t photos) {
  const uint64_t ew = ex1 - ex0;
  std::vector<LabelBox> boxes(photos);
  for (uint64_t y = y_first; y < y_last; ++y) {
    const double r = std::floor(static_cast<double>(ey0 + y) * frame.kv + frame.ov + 0.5);
    if (!(r >= 0.0 && r < static_cast<double>(map.ny))) continue;
    const int32_t* labels = map.labels.data() + static_cast<uint64_t>(r) * map.nx;
    const int64_t* cols = seam_col.data() + ex0;
    for (uint64_t x = 0; x < ew; ++x) {
      if (cols[x] < 0 || labels[cols[x]] < 0) continue;
      LabelBox& bx = boxes[static_cast<size_t>(labels[cols[x]])];
      if (!bx.seen) {
        bx = {true, x, x, y, y};
      } else {
        bx.minx = std::min(bx.minx, x), bx.maxx = std::max(bx.maxx, x), bx.maxy = y;
      }
    }
  }
  return boxes;
}

// Widens each box of `into` by the same photo's box of `part`: boxes of row ranges merged in
// any order give the boxes of all the rows.
void merge_boxes(std::vector<LabelBox>& into, const std::vector<LabelBox>& part) {
  for (size_t i = 0; i < into.size(); ++i) {
    const LabelBox& p = part[i];
    if (!p.seen) continue;
    LabelBox& bx = into[i];
    if (!bx.seen) {
      bx = p;
      continue;
    }
    bx.minx = std::min(bx.minx, p.minx), bx.maxx = std::max(bx.maxx, p.maxx);
    bx.miny = std::min(bx.miny, p.miny), bx.maxy = std::max(bx.maxy, p.maxy);
  }
}

// A window's coverage flags are cleared in chunks of this many bytes.
constexpr size_t CLEAR_CHUNK = size_t{1} << 18;

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// The last seam row holding each photo's label, -1 for a photo without seam cells.
std::vector<int64_t> last_label_rows(const SeamMap& map, size_t photos) {
  std::vector<int64_t> last(photos, -1);
  for (uint64_t y = 0; y < map.ny; ++y) {
    const int32_t* row = map.labels.data() + y * map.nx;
    for (uint64_t x = 0; x < map.nx; ++x)
      if (row[x] >= 0) last[static_cast<size_t>(row[x])] = static_cast<int64_t>(y);
  }
  return last;
}

// Drops from the job's cache the decodes no block from output row `row` on reaches through
// its seam labels: their last label row lies above the seam row of `row` (the rows below map
// to seam rows at or below it). A photo asked again later (a helper over a clipped field)
// is decoded again, to the same samples.
void release_unlabelled_sources(const RenderJob& job, std::span<const double> scales, std::span<const int64_t> last_rows,
                                const SeamFrame& frame, uint64_t row) {
  const double r = std::floor(static_cast<double>(row) * frame.kv + frame.ov + 0.5);
  const size_t n = std::min({job.photos.images.size(), scales.size(), last_rows.size()});
  for (size_t i = 0; i < n; ++i)
    if (static_cast<double>(last_rows[i]) < r) job.cache->drop(job.photos.images[i], fetch_scale(scales[i]));
}

}  // namespace

MultibandPlan multiband_plan(uint64_t levels, double cell, double gsd) {
  MultibandPlan p;
  p.levels = std::max<uint64_t>(levels, 2);
  const double base = std::max(cell / gsd, 1.5);
  for (uint64_t k = 0; k + 1 < p.levels; ++k) p.sigmas.push_back(base * std::pow(4.0, static_cast<double>(k)));
  p.apron = to_count(std::ceil(2.5 * p.sigmas.back())) + 2;
  p.seam_feather = std::max(0.35 * cell / gsd, 0.7);
  return p;
}

uint64_t multiband_window_bytes(uint64_t pixels, uint64_t levels) { return saturating_mul(pixels, 16 * levels + 15); }

uint64_t multiband_photo_bytes(uint64_t pixels, uint64_t levels) { return saturating_mul(pixels, 16 * levels + 96); }

uint64_t multiband_threads(uint64_t budget, uint64_t pixels, uint64_t levels, uint64_t free_bytes) {
  uint64_t t = std::max<uint64_t>(budget, 1);
  if (free_bytes == 0) return t;
  const uint64_t half = free_bytes / 2, fixed = multiband_window_bytes(pixels, levels);
  const uint64_t fit = half > fixed ? (half - fixed) / std::max<uint64_t>(multiband_photo_bytes(pixels, levels), 1) : 0;
  return std::max<uint64_t>(std::min(t, fit), 1);
}

uint64_t multiband_levels(uint64_t requested, double cell, double gsd, uint64_t width, uint64_t height,
                          uint64_t block_rows, uint64_t free_bytes) {
  uint64_t levels = std::clamp<uint64_t>(requested, 2, MAX_BLEND_BANDS);
  for (; levels > 2 && free_bytes != 0; --levels) {
    const uint64_t a = multiband_plan(levels, cell, gsd).apron;
    const uint64_t pixels =
        saturating_mul(std::min(MULTIBAND_WINDOW_COLS + 2 * a, width), std::min(block_rows + 2 * a, height));
    const uint64_t need = multiband_window_bytes(pixels, levels) + multiband_photo_bytes(pixels, levels);
    if (need <= free_bytes / 2) break;
  }
  return levels;
}

ImageF32 gaussian_blur_scaled(const ImageF32& image, double sigma) {
  ImageF32 out;
  BlurScratch scratch;
  gaussian_blur_scaled(image, sigma, out, scratch);
  return out;
}

void gaussian_blur_scaled(const ImageF32& image, double sigma, ImageF32& out, BlurScratch& scratch) {
  if (&out == &image) internal_error("gaussian_blur_scaled into its own source");
  if (sigma < 0.3) {
    out.data.assign(image.data.begin(), image.data.end());
    out.width = image.width, out.height = image.height, out.channels = image.channels;
    return;
  }
  if (sigma <= 4.0) return gaussian_blur(image, sigma, out);
  const double f = std::max(std::floor(sigma / 2.5), 1.0);
  const size_t sw = std::max<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(image.width) / f)), 1);
  const size_t sh = std::max<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(image.height) / f)), 1);
  // A factor of 1 keeps the size, where the shrunk image would be a copy of the image.
  if (sw == image.width && sh == image.height) {
    gaussian_blur(image, sigma / f, scratch.small_blurred);
  } else {
    resize(image, sw, sh, scratch.small);
    gaussian_blur(scratch.small, sigma / f, scratch.small_blurred);
  }
  resize_bilinear(scratch.small_blurred, image.width, image.height, out);
}

std::expected<void, std::string> render_multiband(const RenderJob& job, const BandSink& sink) {
  auto r = render_multiband_work(job, sink, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<MultibandWork, std::string> render_multiband_work(const RenderJob& job, const BandSink& sink,
                                                                bool note_everywhere) {
  check_render_job(job);
  if (!job.seam_map) internal_error("multi-band render without a seam map");
  const SeamMap& sm = *job.seam_map;
  if (sm.nx == 0 || sm.ny == 0 || sm.labels.size() != sm.nx * sm.ny)
    internal_error(format("seam map of {}x{} cells with {} labels", sm.nx, sm.ny, sm.labels.size()));
  for (int32_t l : sm.labels)
    if (l < -1 || l >= static_cast<int64_t>(job.photos.images.size()))
      internal_error(format("seam label {} for {} photos", l, job.photos.images.size()));
  const RenderOptions& cfg = job.options;
  const OutputGrid& grid = *job.grid;
  const uint64_t width = grid.width, height = grid.height, block_rows = cfg.block_rows;
  const uint64_t requested = std::max<uint64_t>(cfg.blend_bands, 2);
  const uint64_t levels =
      multiband_levels(requested, sm.cell, grid.gsd, width, height, block_rows, platform::available_memory_bytes());
  const MultibandPlan plan = multiband_plan(levels, sm.cell, grid.gsd);
  const uint64_t t0 = std::min<uint64_t>(std::max<uint64_t>(cfg.workers, 1), MAX_THREADS);

  const std::vector<double> scales = source_load_scales(job);
  if (scales.size() < job.photos.images.size()) internal_error("fewer positions than photos");
  const auto start = Clock::now();
  if (!job.options.quiet) {
    // Above the cap the request is cut first; only a further cut is memory's doing.
    const uint64_t allowed = std::min<uint64_t>(requested, MAX_BLEND_BANDS);
    if (requested > allowed) logf("  warning: multi-band blend capped at {} bands ({} requested)", allowed, requested);
    if (levels < allowed)
      logf("  warning: multi-band blend lowered from {} to {} bands to fit in memory", allowed, levels);
    std::string sigmas;
    for (double s : plan.sigmas) sigmas += (sigmas.empty() ? "" : ", ") + format("{:.0}", s * grid.gsd * 100.0);
    logf("  multi-band blend: {} bands, sigmas {} cm, seams from a {:.1} cm grid", plan.levels, sigmas,
         sm.cell * 100.0);
    logf("  multi-band math on {} CPU threads", t0);
  }

  const SeamFrame frame = seam_frame(grid, sm);
  const size_t give_way_radius = std::max<size_t>(to_count(std::round(GIVE_WAY_RADIUS_M / grid.gsd)), 1);
  // Seam column of every output column and seam row of every output row, -1 outside the map.
  std::vector<int64_t> seam_col(width);
  for (uint64_t x = 0; x < width; ++x) {
    const double c = std::floor(static_cast<double>(x) * frame.ku + frame.ou + 0.5);
    seam_col[x] = c >= 0.0 && c < static_cast<double>(sm.nx) ? static_cast<int64_t>(c) : -1;
  }
  const uint64_t blocks = (height + block_rows - 1) / block_rows;
  // Each block decodes the photos its labels reach and the cache holds a photo only while a
  // later block's labels do, so that the render holds the decodes of a few blocks at most,
  // rather than of the whole flight.
  const std::vector<int64_t> last_rows = last_label_rows(sm, job.photos.images.size());
  // Buffers that serve every block and window, so that their pages are mapped once. The band
  // and mask are not cleared between blocks: every pixel of a block is written once. The
  // window sums take the size of the largest window at once rather than growing into it.
  const uint64_t max_rows = std::min(block_rows, height);
  ImageF32 band;
  band.width = width, band.channels = 3;
  band.data = make_zeroed<float>(max_rows * width * 3);
  Unfilled<uint8_t> mask;
  reserve_values(mask, max_rows * width);
  WindowSums sums;
  const uint64_t most = std::min(MULTIBAND_WINDOW_COLS + 2 * plan.apron, width) * std::min(max_rows + 2 * plan.apron, height);
  {
    sums.rgb.resize(plan.levels);
    sums.weights.resize(plan.levels);
    for (uint64_t k = 0; k < plan.levels; ++k) {
      reserve_values(sums.rgb[k], most * 3);
      reserve_values(sums.weights[k], most);
    }
    reserve_values(sums.touched, most);
    reserve_values(sums.covered, most);
  }
  BandSlot slot;
  std::vector<uint8_t> released;
  std::vector<std::optional<ClipMap>> clip_maps(job.photos.images.size());
  MultibandWork done;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t y0 = b * block_rows, rows = std::min(block_rows, height - y0);
    const uint64_t ey0 = y0 > plan.apron ? y0 - plan.apron : 0;
    const uint64_t ey1 = std::min(y0 + rows + plan.apron, height);
    // Every window's label boxes from ranges of the block's rows (so that the block's photos
    // are decoded together), on one team of threads.
    struct BoxRange {
      size_t window;
      uint64_t ex0, ex1, first, last;
    };
    std::vector<BoxRange> box_ranges;
    size_t windows = 0;
    for (uint64_t wx0 = 0; wx0 < width; wx0 += MULTIBAND_WINDOW_COLS, ++windows) {
      const uint64_t ex0 = wx0 > plan.apron ? wx0 - plan.apron : 0;
      const uint64_t ex1 = std::min(std::min(wx0 + MULTIBAND_WINDOW_COLS, width) + plan.apron, width);
      const uint64_t per_item = rows_per_item(ex1 - ex0);
      for (uint64_t y = 0; y < ey1 - ey0; y += per_item)
        box_ranges.push_back({windows, ex0, ex1, y, std::min(ey1 - ey0, y + per_item)});
    }
    std::vector<std::vector<LabelBox>> parts(box_ranges.size());
    par_team(t0, [&](ParTeam& team) {
      team.each(box_ranges.size(), [&](size_t k) {
        const BoxRange& br = box_ranges[k];
        parts[k] = label_boxes(sm, frame, seam_col, br.ex0, br.ex1, ey0, br.first, br.last, job.photos.images.size());
      });
    });
    band.data.resize(rows * width * 3);
    band.height = rows;
    uint64_t image_windows = 0;

    std::vector<std::vector<LabelBox>> window_boxes(windows, std::vector<LabelBox>(job.photos.images.size()));
    for (size_t k = 0; k < box_ranges.size(); ++k) merge_boxes(window_boxes[box_ranges[k].window], parts[k]);
    std::vector<uint8_t> in_block(job.photos.images.size(), 0);
    for (const auto& boxes : window_boxes)
      for (size_t i = 0; i < in_block.size(); ++i) in_block[i] |= boxes[i].seen ? 1 : 0;
    std::vector<size_t> block_photos;
    for (size_t i = 0; i < in_block.size(); ++i)
      if (in_block[i]) block_photos.push_back(i);
    // Their pages go back before the block's decodes and sums take fresh ones.
    if (b == 0 && release_unused_sources(job, scales, block_photos)) platform::release_free_heap();
    prefetch_source_images(job, scales, block_photos, t0);

    for (uint64_t wx0 = 0; wx0 < width; wx0 += MULTIBAND_WINDOW_COLS) {
      const uint64_t wx1 = std::min(wx0 + MULTIBAND_WINDOW_COLS, width);
      const uint64_t ex0 = wx0 > plan.apron ? wx0 - plan.apron : 0, ex1 = std::min(wx1 + plan.apron, width);
      const uint64_t ew = ex1 - ex0, eh = ey1 - ey0, pixels = ew * eh;
      const std::vector<LabelBox>& boxes = window_boxes[wx0 / MULTIBAND_WINDOW_COLS];
      std::vector<size_t> photos;
      for (size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].seen) photos.push_back(i);
      if (photos.empty()) {
        // Nothing covers the window: its output is 0.
        par_rows(rows, rows_per_item(wx1 - wx0), t0, [&](size_t first, size_t last) {
          for (size_t r = first; r < last; ++r) {
            std::fill_n(band.data.data() + 3 * (r * width + wx0), 3 * (wx1 - wx0), 0.0f);
            std::fill_n(mask.data.get() + r * width + wx0, wx1 - wx0, uint8_t{0});
          }
        });
        continue;
      }

      sums.width = ew;
      const uint64_t t = multiband_threads(t0, pixels, plan.levels, platform::available_memory_bytes());
      WindowContext ctx{&job, &scales, &boxes, &plan, frame, ex0, ex1, ey0, ey1, t, give_way_radius};
      std::vector<std::pair<size_t, Region>> work;
      uint64_t largest = 0;
      for (size_t i : photos) {
        if (auto region = photo_region(ctx, i)) {
          work.emplace_back(i, *region);
          largest = std::max(largest, region->pixels());
        }
      }
      // The window's flags start cleared, in chunks on the team.
      const auto clear_chunks = [&](std::initializer_list<Unfilled<uint8_t>*> flags) {
        std::vector<std::span<uint8_t>> clears;
        for (Unfilled<uint8_t>* v : flags)
          for (size_t at = 0; at < pixels; at += CLEAR_CHUNK)
            clears.push_back(std::span(v->data.get() + at, std::min<size_t>(CLEAR_CHUNK, pixels - at)));
        return clears;
      };
      std::vector<std::span<uint8_t>> clears = clear_chunks({&sums.touched, &sums.covered});

      // Every pass of the window warps its photos through the same projection grids, made once.
      // The photos' clip maps, made from each decoded image the first time a window needs it,
      // mark where the work may give clipped samples: only there does the blend of a sample
      // ask what the other photos show, so only there are the photos noted.
      std::vector<ProjGrid> grids;
      std::optional<std::string> failure;
      const auto survey = [&] {
        grids.assign(work.size(), ProjGrid{});
        std::vector<size_t> missing;
        for (const auto& w : work)
          if (!clip_maps[w.first]) missing.push_back(w.first);
        std::vector<std::optional<std::string>> errors(missing.size());
        // A photo's clip map is counted in ranges of tile rows: one photo a thread left the
        // others idle, a window often having fewer new photos than threads.
        std::vector<std::shared_ptr<const DecodedImage>> images(missing.size());
        std::vector<ClipMap> maps(missing.size());
        std::vector<std::pair<size_t, uint64_t>> counts;  // (photo of `missing`, first tile row)
        par_team(t, [&](ParTeam& team) {
          team.each(work.size() + missing.size(), [&](size_t k) {
            if (k < work.size()) {
              grids[k] = region_proj_grid(ctx, work[k].first, work[k].second);
              return;
            }
            const size_t m = k - work.size();
            auto image = fetch_source_image(job, missing[m], scales[missing[m]]);
            if (!image) {
              errors[m] = std::move(image.error());
              return;
            }
            images[m] = std::move(*image);
            maps[m] = clip_map_shape(*images[m]);
          });
          team.each(1, [&](size_t) {
            for (size_t m = 0; m < missing.size(); ++m)
              for (uint64_t ty = 0; images[m] && ty < maps[m].tiles_y; ty += CLIP_COUNT_TILE_ROWS) counts.emplace_back(m, ty);
          });
          team.each(counts.size(), [&](size_t k) {
            const auto [m, ty] = counts[k];
            clip_map_count(*images[m], maps[m], ty, std::min(maps[m].tiles_y, ty + CLIP_COUNT_TILE_ROWS));
          });
          team.each(missing.size(), [&](size_t m) {
            if (!images[m]) return;
            clip_map_total(maps[m]);
            clip_maps[missing[m]] = std::move(maps[m]);
          });
        });
        for (auto& e : errors)
          if (e && !failure) failure = std::move(*e);
        ClipReach reach = clip_reach(ex0, ey0, ew, eh);
        if (failure) return reach;
        if (note_everywhere) {
          mark_all(reach);
          return reach;
        }
        for (size_t k = 0; k < work.size(); ++k) {
          const Region& rg = work[k].second;
          mark_clip_reach(*clip_maps[work[k].first], grids[k], rg.x0, rg.x1, rg.y0, rg.y1, reach);
        }
        return reach;
      };
      // The work items whose region meets a marked tile.
      const auto reached = [&](const ClipReach& reach) {
        std::vector<size_t> items;
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (size_t k = 0; k < work.size(); ++k) {
          const Region& rg = work[k].second;
          marked_spans(reach, rg.x0, rg.x1, rg.y0, rg.y1, spans);
          if (!spans.empty()) items.push_back(k);
        }
        return items;
      };

      // Photos are prepared in batches of t side by side, then noted or blended one at a time
      // with all threads, in ascending order; each batch runs on one team of threads, the first
      // one of the window clearing the flags and the last blend batch reading the window's
      // output out of its sums. A first pass notes what the photos show where clipped samples
      // may be, which the blend of a clipped sample asks; where only clipped photos were seen
      // over a wide area, the photos that see it without owning seam cells near it are added
      // there and the pass runs again.
      std::vector<std::optional<std::expected<WindowPhoto, std::string>>> prepared;
      PhotoPlan shared;
      std::atomic<uint64_t> noted{0};
      const size_t readout_rows = rows_per_item(wx1 - wx0);
      const auto run_pass = [&](const ClipReach* note, const std::vector<size_t>& items) {
        reserve_slot(slot, largest);
        const size_t batches = std::max<size_t>((items.size() + t - 1) / t, 1);
        for (size_t bi = 0; bi < batches && !failure; ++bi) {
          const size_t first = std::min<size_t>(bi * t, items.size());
          const auto batch = std::span(items).subspan(first, std::min<size_t>(t, items.size() - first));
          // A block of a large mosaic takes long; a stop request need not wait for its log line.
          check_cancel();
          prepared.assign(batch.size(), std::nullopt);
          par_team(t, [&](ParTeam& team) {
            if (bi == 0) team.each(clears.size(), [&](size_t k) { std::ranges::fill(clears[k], uint8_t{0}); });
            team.each(batch.size(), [&](size_t k) {
              const auto& [i, region] = work[batch[k]];
              prepared[k] = prepare_photo(ctx, i, region, grids[batch[k]]);
            });
            team.each(1, [&](size_t) {
              for (const auto& p : prepared)
                if (!*p) {
                  failure = p->error();
                  break;
                }
            });
            if (failure || team.failed()) return;
            if (note) {
              for (auto& p : prepared) note_photo(team, ctx, **p, slot, sums, *note, noted);
              return;
            }
            for (auto& p : prepared) multiband_image_bands(team, ctx, **p, slot, sums, shared);
            if (bi + 1 < batches) return;
            team.each((rows + readout_rows - 1) / readout_rows, [&](size_t item) {
              for (uint64_t y = y0 + item * readout_rows; y < y0 + std::min<uint64_t>(rows, (item + 1) * readout_rows);
                   ++y) {
                const uint64_t er = (y - ey0) * ew;
                for (uint64_t x = wx0; x < wx1; ++x) {
                  const uint64_t e = er + (x - ex0);
                  const uint64_t o = (y - y0) * width + x;
                  float* out = band.data.data() + 3 * o;
                  if (!sums.covered.data[e]) {
                    out[0] = out[1] = out[2] = 0.0f;
                    mask.data[o] = 0;
                    continue;
                  }
                  mask.data[o] = 1;
                  collapse_levels(sums, plan.levels, e, out);
                }
              }
            });
          });
        }
        clears.clear();
      };
      ClipReach reach = survey();
      // Without a marked tile no sample of the window is clipped: the blend asks nothing of
      // the notes, and no area is seen by clipped photos alone.
      sums.noted = !failure && any_marked(reach);
      if (sums.noted) {
        reserve_values(sums.seen_colour, most * 3);
        reserve_values(sums.seen, most);
        std::ranges::move(clear_chunks({&sums.seen}), std::back_inserter(clears));
        ++done.clip_windows;
        run_pass(&reach, reached(reach));
        if (!failure && add_clipped_helpers(ctx, sums, give_way_radius, work, largest)) {
          clears = clear_chunks({&sums.seen});
          reach = survey();
          if (!failure) run_pass(&reach, reached(reach));
        }
      }
      if (!failure) {
        std::vector<size_t> all(work.size());
        for (size_t k = 0; k < all.size(); ++k) all[k] = k;
        run_pass(nullptr, all);
      }
      if (failure) return std::unexpected(std::move(*failure));
      done.noted_pixels += noted.load();
      ++done.windows;
      image_windows += work.size();
    }
    if (!job.options.quiet) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      logf("  block row {}/{}  ({} image windows)  {:.0}s elapsed, ~{:.0}s left", b + 1, blocks, image_windows, elapsed,
           static_cast<double>(blocks - b - 1) * elapsed / static_cast<double>(b + 1));
    }
    if (auto r = sink(y0, band, std::span<const uint8_t>(mask.data.get(), rows * width)); !r)
      return std::unexpected(std::move(r.error()));
    // Photos above the next block's extended rows are done with.
    const uint64_t next = y0 + rows;
    release_finished_sources(job, scales, next > plan.apron ? next - plan.apron : 0, released);
    release_unlabelled_sources(job, scales, last_rows, frame, next > plan.apron ? next - plan.apron : 0);
    for (size_t i = 0; i < clip_maps.size(); ++i)
      if (released[i]) clip_maps[i].reset();
  }
  return done;
}

}  // namespace tsl
