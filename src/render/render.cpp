#include "render/render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "grid/proj_grid.h"
#include "img/ops/morph.h"
#include "imageio/load_image.h"
#include "logx.h"
#include "platform/system.h"
#include "render/clip_reach.h"
#include "render/clip_rules.h"
#include "render/multiband.h"
#include "render/warp_sample.h"
#include "util/count.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {
namespace {

using Clock = std::chrono::steady_clock;

// Node columns and rows of the contribution lattice, in output pixels.
struct Lattice {
  std::vector<double> xs;
  std::vector<double> ys;
};

// Part of a block a kept photo is warped over.
struct KeptWindow {
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

int64_t trunc_i64(double v) { return static_cast<int64_t>(std::clamp(v, -9.2e18, 9.2e18)); }

// A photo's feather weights at the lattice nodes (rows outer), in f64, and where it is safely
// inside its frame.
struct NodeWeights {
  std::vector<double> weight;
  std::vector<uint8_t> safe;
};

// Weights count nodes up to `margin` beyond the frame (at least 2 %), so that a photo whose
// frame ends between nodes is not dropped; `safe` marks nodes at least `margin` inside it,
// where the photo covers every pixel of the node's neighbourhood. `margin` is 1.5 lattice
// spacings in the frame's normalised units.
NodeWeights feather_weight_grid(const RenderJob& job, size_t photo, const Lattice& lat, float feather, double margin) {
  const ImageMeta& meta = job.photos.images[photo];
  const CameraModel& cam = *meta.lens;
  const double r_max = cam.monotonic_radius();
  const double w1 = static_cast<double>(meta.width) - 1.0, h1 = static_cast<double>(meta.height) - 1.0;
  const double reach = 1.0 + std::max(margin, 0.02), inner = 1.0 - margin;
  const OutputGrid& g = *job.grid;
  NodeWeights out{std::vector<double>(lat.xs.size() * lat.ys.size(), 0.0),
                  std::vector<uint8_t>(lat.xs.size() * lat.ys.size(), 0)};
  size_t k = 0;
  for (double y : lat.ys) {
    const double north = g.top_n - (y + 0.5) * g.gsd;
    for (double x : lat.xs) {
      const double east = g.left_e + (x + 0.5) * g.gsd;
      const double z = job.surface->height_at(east, north);
      const auto px = project_ground_point(cam, job.photos.rotations[photo], job.photos.positions[photo], east, north, z, r_max);
      const double col = px ? px->x : 1e9, row = px ? px->y : 1e9;
      const double nx = std::fabs(2.0 * col / w1 - 1.0), ny = std::fabs(2.0 * row / h1 - 1.0);
      if (nx <= reach && ny <= reach) {
        const double base = std::clamp((1.0 - nx * nx) * (1.0 - ny * ny), 0.0, 1.0);
        out.weight[k] = std::max(std::pow(base, static_cast<double>(feather)), 9.999999682655225e-21);
        out.safe[k] = nx <= inner && ny <= inner;
      }
      ++k;
    }
  }
  return out;
}

// The photos of a block that are worth warping, each with the part of the block it is warped
// over (nothing = the whole block).
struct BlockPhoto {
  size_t index = 0;
  std::optional<KeptWindow> kept;
};

// Drops the candidates whose feather weight stays below contrib_thr times the best weight
// at every lattice node. Only photos safely inside their frame at a node set its best weight:
// a photo whose frame ends between nodes may not cover all pixels there, and the photo it
// would outweigh may be the only one that does.
std::vector<BlockPhoto> cull_block(const RenderJob& job, const std::vector<size_t>& candidates, uint64_t y0,
                                   uint64_t y1, float feather, const std::vector<double>& natives) {
  const RenderOptions& cfg = job.options;
  const uint64_t width = job.grid->width;
  std::vector<BlockPhoto> out;
  if (!(cfg.contrib_thr > 0.0)) {
    for (size_t i : candidates) out.push_back({i, std::nullopt});
    return out;
  }
  const double s = 2.0 * static_cast<double>(cfg.grid_step);
  Lattice lat;
  for (double x = 0; x < static_cast<double>(width) + s; x += s) lat.xs.push_back(x);
  for (double y = static_cast<double>(y0); y < static_cast<double>(y1) + s; y += s) lat.ys.push_back(y);
  const size_t workers = std::max<uint64_t>(cfg.workers, 1);
  const size_t threads = std::min(std::max<size_t>(candidates.size(), 1), workers);
  const double output_gsd = job.grid->gsd;
  const auto grids = par_map(candidates.size(), threads, [&](size_t k) {
    const ImageMeta& meta = job.photos.images[candidates[k]];
    const double side = static_cast<double>(std::min(meta.width, meta.height)) - 1.0;
    double margin = 3.0 * s * output_gsd / natives[candidates[k]] / side;
    if (!(margin >= 0.0)) margin = std::numeric_limits<double>::infinity();  // no native gsd: never safe
    return feather_weight_grid(job, candidates[k], lat, feather, margin);
  });
  const size_t nodes = lat.xs.size() * lat.ys.size();
  std::vector<double> best(nodes, 0.0);
  for (const auto& g : grids)
    for (size_t p = 0; p < nodes; ++p)
      if (g.safe[p] && g.weight[p] > best[p]) best[p] = g.weight[p];  // NaN never wins
  for (size_t k = 0; k < candidates.size(); ++k) {
    std::vector<uint8_t> keep(nodes, 0);
    bool any = false;
    for (size_t p = 0; p < nodes; ++p) {
      const double w = grids[k].weight[p];
      if (w > 0.0 && w >= best[p] * cfg.contrib_thr) keep[p] = 1, any = true;
    }
    if (!any) {
      // A photo a few output pixels across (a coarse output) may hold no lattice node at all:
      // it is cheap and is warped whole rather than dropped.
      const ImageMeta& meta = job.photos.images[candidates[k]];
      const double across =
          static_cast<double>(std::min(meta.width, meta.height)) * natives[candidates[k]] / output_gsd;
      if (across < 4.0 * static_cast<double>(cfg.grid_step)) out.push_back({candidates[k], std::nullopt});
      continue;
    }
    const std::vector<uint8_t> grown = morph_mask(keep, lat.xs.size(), lat.ys.size(), 3, true);
    size_t cmin = SIZE_MAX, cmax = 0, rmin = SIZE_MAX, rmax = 0;
    for (size_t p = 0; p < nodes; ++p) {
      if (!grown[p]) continue;
      const size_t c = p % lat.xs.size(), r = p / lat.xs.size();
      cmin = std::min(cmin, c), cmax = std::max(cmax, c), rmin = std::min(rmin, r), rmax = std::max(rmax, r);
    }
    const int64_t si = static_cast<int64_t>(s), w = static_cast<int64_t>(width);
    KeptWindow kw;
    kw.x0 = static_cast<uint64_t>(std::max<int64_t>(trunc_i64(lat.xs[cmin]) - si, 0));
    kw.x1 = static_cast<uint64_t>(std::min(std::max<int64_t>(trunc_i64(lat.xs[cmax]) + si, 0), w));
    kw.y0 = static_cast<uint64_t>(std::max<int64_t>(trunc_i64(lat.ys[rmin]) - si, static_cast<int64_t>(y0)));
    kw.y1 =
        static_cast<uint64_t>(std::min(std::max<int64_t>(trunc_i64(lat.ys[rmax]) + si, 0), static_cast<int64_t>(y1)));
    out.push_back({candidates[k], kw});
  }
  return out;
}

// One photo's contribution to the rows of its range within a block.
struct RowContext {
  const ProjGrid* proj = nullptr;
  const DecodedImage* image = nullptr;
  uint64_t x_lo = 0, x_hi = 0;
  float full_w = 0, full_h = 0;  // the photo's full size
  float covered_rows = 0;        // photo rows holding decoded data (covered_photo_rows)
  float feather = 1;
  int feather_int = -1;         // the exponent when it is a whole number up to 64, else -1
  std::array<float, 3> gain{};  // per channel, divided by 65535
  bool cubic = true;
};

// base^n by repeated squaring: a whole exponent (the default is 20) costs a few multiplies
// instead of a power function, which was a sixth of a render's time.
float whole_power(float base, int n) {
  float result = 1.0f;
  for (; n > 0; n >>= 1, base *= base)
    if (n & 1) result *= base;
  return result;
}

// Adds the photo's weighted samples to one accumulator row (width x 4 floats: r w, g w, b w,
// w), over columns x_begin to x_end - 1 of its range (node rows node_x, node_y). Pixels outside
// the frame itself add nothing; inside it the weight is at least 1e-20, so a pixel seen by one
// photo shows exactly that photo.
void accumulate_span(const RowContext& c, const std::vector<float>& node_x, const std::vector<float>& node_y,
                     uint64_t x_begin, uint64_t x_end, float* acc) {
  const float step = static_cast<float>(c.proj->step);
  const uint64_t cols = c.proj->cols;
  const float sx = static_cast<float>(c.image->scale_x), sy = static_cast<float>(c.image->scale_y);
  std::array<float, 4> s{};
  for (uint64_t x = x_begin; x < x_end; ++x) {
    const float col = interpolate_nodes(node_x.data(), cols, step, x - c.x_lo);
    const float row = interpolate_nodes(node_y.data(), cols, step, x - c.x_lo);
    const float nx = 2.0f * col / (c.full_w - 1.0f) - 1.0f, ny = 2.0f * row / (c.full_h - 1.0f) - 1.0f;
    if (!(std::fabs(nx) <= 1.0f && std::fabs(ny) <= 1.0f) || !(row < c.covered_rows)) continue;
    float base = std::clamp((1.0f - nx * nx) * (1.0f - ny * ny), 0.0f, 1.0f);
    if (c.feather != 1.0f) base = c.feather_int >= 0 ? whole_power(base, c.feather_int) : std::pow(base, c.feather);
    const float w = std::max(base, 1e-20f);
    warp_sample(c.image->image, sx * (col + 0.5f) - 0.5f, sy * (row + 0.5f) - 0.5f, c.cubic, s);
    float* a = acc + 4 * x;
    a[0] += s[0] * c.gain[0] * w;
    a[1] += s[1] * c.gain[1] * w;
    a[2] += s[2] * c.gain[2] * w;
    a[3] += w;
  }
}

void feather_accumulate_row(const RowContext& c, uint64_t r, float* acc) {
  thread_local std::vector<float> node_x, node_y;
  c.proj->row(r, node_x, node_y);
  accumulate_span(c, node_x, node_y, c.x_lo, c.x_hi, acc);
}

// A photo's part of a block: output columns x_lo to x_hi - 1 and rows y_lo to y_hi - 1.
struct PhotoRange {
  size_t index = 0;
  uint64_t x_lo = 0, x_hi = 0, y_lo = 0, y_hi = 0;
};

// What a photo is accumulated from: its projection grid over its range and its decoded image.
struct PreparedPhoto {
  ProjGrid proj;
  std::shared_ptr<const DecodedImage> image;
};

// The row context of a photo's range with its projection grid and decoded image.
RowContext row_context(const RenderJob& job, const PhotoRange& pr, const PreparedPhoto& pp, float feather) {
  const ImageMeta& meta = job.photos.images[pr.index];
  RowContext ctx;
  ctx.proj = &pp.proj;
  ctx.image = pp.image.get();
  ctx.x_lo = pr.x_lo;
  ctx.x_hi = pr.x_hi;
  ctx.full_w = static_cast<float>(meta.width);
  ctx.full_h = static_cast<float>(meta.height);
  ctx.covered_rows = covered_photo_rows(*pp.image);
  ctx.feather = feather;
  if (feather >= 0.0f && feather <= 64.0f && feather == std::floor(feather)) ctx.feather_int = static_cast<int>(feather);
  for (int c = 0; c < 3; ++c) ctx.gain[c] = static_cast<float>(job.gains[pr.index][c]) / 65535.0f;
  ctx.cubic = job.options.interp_cubic;
  return ctx;
}

// Adds the photo's weighted samples to the accumulator rows of its range (the block's rows
// start at y0), rows spread over the workers; each row is written by one thread.
void accumulate_photo(const RenderJob& job, const PhotoRange& pr, const PreparedPhoto& pp, float feather, uint64_t y0,
                      uint64_t width, size_t workers, std::vector<float>& acc) {
  const RowContext ctx = row_context(job, pr, pp, feather);
  const uint64_t n_rows = pr.y_hi - pr.y_lo;
  const size_t threads = std::min<size_t>(std::max<uint64_t>(n_rows, 1), workers);
  const std::span<float> part(acc.data() + (pr.y_lo - y0) * width * 4, n_rows * width * 4);
  par_chunks(part, width * 4, threads,
             [&](size_t r, std::span<float> acc_row) { feather_accumulate_row(ctx, r, acc_row.data()); });
}

// Clipped samples in the feather blend, by the rules of clip_rules.h. A photo's weight falls
// steeply from its frame centre, so over a bright field the photo whose centre is nearest
// outweighs the others by orders of magnitude; exposed brighter than they are, it draws the
// field as its clipped samples times its gain, a flat grey. Where a block's kept photos may give
// clipped samples, what every photo of the block shows there is noted first. A clipped sample
// that the unclipped photos measure at least about as bright gives way to them (its weight times
// 2^(CLIP_WEIGHT_LOG2 m), m the clip level given way, averaged over the square of
// GIVE_WAY_RADIUS_M around it); where only clipped photos see the place, a white is lifted
// towards their brightest bounds. Photos the culling left out of the block, or whose kept window
// ends short of the place, join the blend after the kept photos at the places where a kept photo
// gave a clipped sample. Everywhere else the sums are those of the plain road, to the bit.

// The notes over the block's area where clipped samples may be.
struct ClipNotes {
  uint64_t x0 = 0, y0 = 0, width = 0, height = 0;  // the area, output pixels
  std::vector<uint8_t> seen;                       // note_sample's, per pixel
  std::vector<float> colour;                       // note_sample's, 3 per pixel
  std::vector<uint8_t> clipped;                    // a kept photo added a clipped sample here
  bool holds(uint64_t x, uint64_t y) const { return x >= x0 && x < x0 + width && y >= y0 && y < y0 + height; }
  size_t at(uint64_t x, uint64_t y) const { return (y - y0) * width + (x - x0); }
};

// The photo's sample at output column x of a row of its range whose node positions are node_x
// and node_y, with the operations of feather_accumulate_row: its gained colour, its feather
// weight and its clip levels. False where the photo adds nothing.
bool feather_sample(const RowContext& c, const std::vector<float>& node_x, const std::vector<float>& node_y, uint64_t x,
                    float* colour, float& weight, float* level) {
  const float step = static_cast<float>(c.proj->step);
  const float col = interpolate_nodes(node_x.data(), c.proj->cols, step, x - c.x_lo);
  const float row = interpolate_nodes(node_y.data(), c.proj->cols, step, x - c.x_lo);
  const float nx = 2.0f * col / (c.full_w - 1.0f) - 1.0f, ny = 2.0f * row / (c.full_h - 1.0f) - 1.0f;
  if (!(std::fabs(nx) <= 1.0f && std::fabs(ny) <= 1.0f) || !(row < c.covered_rows)) return false;
  float base = std::clamp((1.0f - nx * nx) * (1.0f - ny * ny), 0.0f, 1.0f);
  if (c.feather != 1.0f) base = c.feather_int >= 0 ? whole_power(base, c.feather_int) : std::pow(base, c.feather);
  weight = std::max(base, 1e-20f);
  const float sx = static_cast<float>(c.image->scale_x), sy = static_cast<float>(c.image->scale_y);
  const float px = sx * (col + 0.5f) - 0.5f, py = sy * (row + 0.5f) - 0.5f;
  std::array<float, 4> s{};
  warp_sample(c.image->image, px, py, c.cubic, s);
  for (int k = 0; k < 3; ++k) colour[k] = s[k] * c.gain[k];
  clip_levels(s.data(), c.image->image, px, py, level);
  return true;
}

// Calls f(x, y, colour, weight, level) for the photo's samples at the marked pixels of `reach`
// within its range and the notes' area that `wanted` (x, y) takes, rows spread over the workers.
template <typename W, typename F>
void each_marked_sample(const RowContext& c, const PhotoRange& pr, const ClipReach& reach, const ClipNotes& notes,
                        size_t workers, W&& wanted, F&& f) {
  const uint64_t x_lo = std::max(pr.x_lo, notes.x0), x_hi = std::min(pr.x_hi, notes.x0 + notes.width);
  const uint64_t y_lo = std::max(pr.y_lo, notes.y0), y_hi = std::min(pr.y_hi, notes.y0 + notes.height);
  if (x_lo >= x_hi || y_lo >= y_hi) return;
  par_rows(y_hi - y_lo, CLIP_REACH_TILE, workers, [&](size_t first, size_t last) {
    std::vector<float> nx, ny;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (size_t r = first; r < last; ++r) {
      const uint64_t y = y_lo + r;
      marked_spans(reach, x_lo, x_hi, y, y + 1, spans);
      if (spans.empty()) continue;
      c.proj->row(y - pr.y_lo, nx, ny);
      for (const auto& [b, e] : spans)
        for (uint64_t x = b; x < e; ++x) {
          float colour[3], w = 0.0f, level[3];
          if (wanted(x, y) && feather_sample(c, nx, ny, x, colour, w, level)) f(x, y, colour, w, level);
        }
    }
  });
}

// How much of its weight each clipped sample of a kept photo keeps: 2^(CLIP_WEIGHT_LOG2 m)
// where it gives way, m the mean of the levels given way over the square of `radius` pixels
// around it within the photo's range; 1 elsewhere.
struct GiveWay {
  PhotoRange range;
  uint64_t x0 = 0, y0 = 0, width = 0, height = 0;  // the part of the range the levels cover
  uint64_t radius = 1;
  std::vector<float> level;   // the level given way, per pixel of the part
  std::vector<double> sums;   // level summed from the part's top-left corner, (height + 1) x (width + 1)
  bool any = false;

  float factor(uint64_t x, uint64_t y) const {
    if (!any || x < x0 || y < y0 || x >= x0 + width || y >= y0 + height) return 1.0f;
    if (level[(y - y0) * width + (x - x0)] == 0.0f) return 1.0f;
    // The square within the range; the levels outside the part are 0.
    const uint64_t sx0 = std::max(x > radius ? x - radius : 0, range.x_lo), sx1 = std::min(x + radius + 1, range.x_hi);
    const uint64_t sy0 = std::max(y > radius ? y - radius : 0, range.y_lo), sy1 = std::min(y + radius + 1, range.y_hi);
    const uint64_t ax0 = std::clamp(sx0, x0, x0 + width) - x0, ax1 = std::clamp(sx1, x0, x0 + width) - x0;
    const uint64_t ay0 = std::clamp(sy0, y0, y0 + height) - y0, ay1 = std::clamp(sy1, y0, y0 + height) - y0;
    const uint64_t s = width + 1;
    const double sum = sums[ay1 * s + ax1] - sums[ay0 * s + ax1] - sums[ay1 * s + ax0] + sums[ay0 * s + ax0];
    const double mean = sum / static_cast<double>((sx1 - sx0) * (sy1 - sy0));
    return std::exp2(CLIP_WEIGHT_LOG2 * static_cast<float>(mean));
  }
};

GiveWay give_way(const RowContext& c, const PhotoRange& pr, const ClipReach& reach, const ClipNotes& notes,
                 uint64_t radius, size_t workers) {
  GiveWay g;
  g.range = pr;
  g.radius = radius;
  const uint64_t ax0 = std::max(pr.x_lo, notes.x0), ax1 = std::min(pr.x_hi, notes.x0 + notes.width);
  const uint64_t ay0 = std::max(pr.y_lo, notes.y0), ay1 = std::min(pr.y_hi, notes.y0 + notes.height);
  if (ax0 >= ax1 || ay0 >= ay1) return g;
  // The samples that give way, row by row (each row is one thread's), then the levels over
  // their box widened by the radius, which holds every square that averages one of them.
  std::vector<std::vector<std::pair<uint64_t, float>>> rows(ay1 - ay0);
  const auto any_pixel = [](uint64_t, uint64_t) { return true; };
  each_marked_sample(c, pr, reach, notes, workers, any_pixel, [&](uint64_t x, uint64_t y, const float* colour, float,
                                                                 const float* level) {
    const float most = std::max(std::max(level[0], level[1]), level[2]);
    const size_t i = notes.at(x, y);
    if (most == 0.0f || notes.seen[i] != SEEN_UNCLIPPED || !clip_agrees(level, notes.colour.data() + 3 * i, colour)) return;
    rows[y - ay0].emplace_back(x, most);
  });
  uint64_t bx0 = UINT64_MAX, bx1 = 0, by0 = UINT64_MAX, by1 = 0;
  for (uint64_t r = 0; r < rows.size(); ++r)
    for (const auto& [x, level] : rows[r])
      bx0 = std::min(bx0, x), bx1 = std::max(bx1, x + 1), by0 = std::min(by0, ay0 + r), by1 = std::max(by1, ay0 + r + 1);
  if (bx0 >= bx1) return g;
  g.any = true;
  g.x0 = std::max(bx0 > radius ? bx0 - radius : 0, pr.x_lo), g.y0 = std::max(by0 > radius ? by0 - radius : 0, pr.y_lo);
  g.width = std::min(bx1 + radius, pr.x_hi) - g.x0, g.height = std::min(by1 + radius, pr.y_hi) - g.y0;
  g.level.assign(g.width * g.height, 0.0f);
  for (uint64_t r = 0; r < rows.size(); ++r)
    for (const auto& [x, level] : rows[r]) g.level[(ay0 + r - g.y0) * g.width + (x - g.x0)] = level;
  const uint64_t s = g.width + 1;
  g.sums.assign((g.height + 1) * s, 0.0);
  for (uint64_t y = 0; y < g.height; ++y) {
    double row = 0.0;
    for (uint64_t x = 0; x < g.width; ++x) {
      row += g.level[y * g.width + x];
      g.sums[(y + 1) * s + x + 1] = g.sums[y * s + x + 1] + row;
    }
  }
  return g;
}

// Adds a kept photo's samples over columns x_begin to x_end - 1 of output row y, by the rules
// for clipped samples, marking in the notes where it adds a clipped one.
void accumulate_noted(const RowContext& c, const std::vector<float>& node_x, const std::vector<float>& node_y,
                      uint64_t x_begin, uint64_t x_end, uint64_t y, float* acc, ClipNotes& notes, const GiveWay& give) {
  for (uint64_t x = x_begin; x < x_end; ++x) {
    float colour[3], w = 0.0f, level[3];
    if (!feather_sample(c, node_x, node_y, x, colour, w, level)) continue;
    if (std::max(std::max(level[0], level[1]), level[2]) > 0.0f && notes.holds(x, y)) {
      const size_t i = notes.at(x, y);
      notes.clipped[i] = 1;
      if (notes.seen[i] == SEEN_UNCLIPPED) w *= give.factor(x, y);
      if (notes.seen[i] == SEEN_CLIPPED) lift_white(level, notes.colour.data() + 3 * i, colour);
    }
    float* a = acc + 4 * x;
    a[0] += colour[0] * w;
    a[1] += colour[1] * w;
    a[2] += colour[2] * w;
    a[3] += w;
  }
}

// feather_accumulate_row for a kept photo of a block with notes: in the marked tiles its clipped
// samples give way or are lifted (accumulate_noted).
void accumulate_row_noted(const RowContext& c, uint64_t y_lo, uint64_t r, float* acc, const ClipReach& reach,
                          ClipNotes& notes, const GiveWay& give) {
  thread_local std::vector<float> node_x, node_y;
  thread_local std::vector<std::pair<uint64_t, uint64_t>> spans;
  c.proj->row(r, node_x, node_y);
  const uint64_t y = y_lo + r;
  // Only the marked tiles hold clipped samples: between them the row is the plain road's.
  marked_spans(reach, std::max(c.x_lo, notes.x0), std::min(c.x_hi, notes.x0 + notes.width), y, y + 1, spans);
  uint64_t done = c.x_lo;
  for (const auto& [b, e] : spans) {
    accumulate_span(c, node_x, node_y, done, b, acc);
    accumulate_noted(c, node_x, node_y, b, e, y, acc, notes, give);
    done = e;
  }
  accumulate_span(c, node_x, node_y, done, c.x_hi, acc);
}


// Adds the samples of a photo over `range` (within the notes' area) at the places of the notes
// where a kept photo gave a clipped sample and the photo was not accumulated as a kept photo (over
// `k`), by the same rules (a sample that gives way
// keeps 2^(CLIP_WEIGHT_LOG2 t) of its weight, t its own largest level).
void accumulate_helper(const RowContext& c, const PhotoRange& range, const std::optional<PhotoRange>& k,
                       const ClipReach& reach, const ClipNotes& notes, uint64_t y0, uint64_t width, size_t workers,
                       std::vector<float>& acc) {
  const auto wanted = [&](uint64_t x, uint64_t y) {
    return notes.clipped[notes.at(x, y)] && !(k && x >= k->x_lo && x < k->x_hi && y >= k->y_lo && y < k->y_hi);
  };
  each_marked_sample(c, range, reach, notes, workers, wanted, [&](uint64_t x, uint64_t y, const float* sample, float w,
                                                                  const float* level) {
    const size_t i = notes.at(x, y);
    float colour[3] = {sample[0], sample[1], sample[2]};
    const float most = std::max(std::max(level[0], level[1]), level[2]);
    if (most > 0.0f && notes.seen[i] == SEEN_UNCLIPPED && clip_agrees(level, notes.colour.data() + 3 * i, colour))
      w *= std::exp2(CLIP_WEIGHT_LOG2 * most);
    if (most > 0.0f && notes.seen[i] == SEEN_CLIPPED) lift_white(level, notes.colour.data() + 3 * i, colour);
    float* a = acc.data() + 4 * ((y - y0) * width + x);
    a[0] += colour[0] * w;
    a[1] += colour[1] * w;
    a[2] += colour[2] * w;
    a[3] += w;
  });
}

}  // namespace

std::expected<void, std::string> render_mosaic(const RenderJob& job, const BandSink& sink) {
  if (!job.options.quiet) log_str("render: CPU");
  check_render_job(job);
  const RenderOptions& cfg = job.options;
  if (job.seam_map && cfg.blend == BlendMode::Multiband) return render_multiband(job, sink);

  const std::vector<double> scales = source_load_scales(job);
  const std::vector<double> natives = native_gsds(job.photos.images, job.photos.positions, surface_reference_height(*job.surface));
  if (scales.size() < job.photos.images.size()) internal_error("fewer positions than photos");
  const auto start = Clock::now();
  const OutputGrid& grid = *job.grid;
  const uint64_t width = grid.width, height = grid.height, block_rows = cfg.block_rows;
  const uint64_t blocks = (height + block_rows - 1) / block_rows;
  const size_t workers = std::max<uint64_t>(cfg.workers, 1);
  const float feather = static_cast<float>(cfg.feather);

  // One accumulator, band and mask serve every block: mapping fresh pages for each block costs
  // more than the clearing. The accumulator is cleared as the band is read out of it, and
  // every pixel of the band and mask is written then.
  const uint64_t max_rows = std::min(block_rows, height);
  std::vector<float> acc = make_zeroed<float>(max_rows * width * 4);
  ImageF32 band(width, max_rows, 3);
  std::vector<uint8_t> mask(max_rows * width, 0);
  const size_t rows_per_item = std::max<size_t>((size_t{1} << 18) / std::max<uint64_t>(width, 1), 1);
  std::vector<uint8_t> released;
  std::vector<std::optional<ClipMap>> clip_maps(job.photos.images.size());
  const uint64_t give_way_radius = std::max<uint64_t>(to_count(std::round(GIVE_WAY_RADIUS_M / grid.gsd)), 1);
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t y0 = b * block_rows, rows = std::min(block_rows, height - y0), y1 = y0 + rows;
    acc.resize(rows * width * 4);
    band.data.resize(rows * width * 3);
    band.height = rows;
    mask.resize(rows * width);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < job.photos.images.size(); ++i) {
      const PixelWindow& w = grid.windows[i];
      if (w.y0 < y1 && w.x0 < w.x1 && w.y1 > y0) candidates.push_back(i);
    }
    // The clip notes may ask any candidate of the block. The pages dropped go back before the
    // block's decodes take fresh ones.
    if (b == 0 && release_unused_sources(job, scales, candidates)) platform::release_free_heap();
    const std::vector<BlockPhoto> list = cull_block(job, candidates, y0, y1, feather, natives);

    // The photos' ranges within the block; photos whose range is empty take no part.
    std::vector<PhotoRange> ranges;
    for (const BlockPhoto& bp : list) {
      const PixelWindow& w = grid.windows[bp.index];
      PhotoRange pr{bp.index, w.x0, w.x1, std::max(w.y0, y0), std::min(w.y1, y1)};
      if (bp.kept) {
        pr.x_lo = std::max(pr.x_lo, bp.kept->x0), pr.x_hi = std::min(pr.x_hi, bp.kept->x1);
        pr.y_lo = std::max(pr.y_lo, bp.kept->y0), pr.y_hi = std::min(pr.y_hi, bp.kept->y1);
      }
      if (pr.y_lo < pr.y_hi && pr.x_lo < pr.x_hi) ranges.push_back(pr);
    }
    std::vector<size_t> block_photos;
    for (const PhotoRange& pr : ranges) block_photos.push_back(pr.index);
    prefetch_source_images(job, scales, block_photos, workers);
    const auto proj_grid = [&](const PhotoRange& pr) {
      const uint64_t step = projection_step(cfg.grid_step, grid.windows[pr.index]);
      return build_proj_grid(job.photos.images[pr.index], job.photos.rotations[pr.index], job.photos.positions[pr.index],
                             *job.surface, grid, step, pr.x_lo, pr.x_hi, pr.y_lo, pr.y_hi);
    };
    std::vector<ProjGrid> grids = par_map(ranges.size(), workers, [&](size_t k) { return proj_grid(ranges[k]); });
    // Photos are prepared in batches, one photo per worker (a decode that misses the cache runs
    // mostly on one thread); `each` then takes them one after another with all workers.
    const auto prepare_batches = [&](std::span<const PhotoRange> photos, std::span<ProjGrid> list_grids,
                                     const auto& each) -> std::expected<void, std::string> {
      for (size_t first = 0; first < photos.size(); first += workers) {
        // A block of a large mosaic takes long; a stop request need not wait for its log line.
        check_cancel();
        const size_t count = std::min(workers, photos.size() - first);
        auto prepared = par_map(count, workers, [&](size_t k) -> std::expected<PreparedPhoto, std::string> {
          const PhotoRange& pr = photos[first + k];
          PreparedPhoto pp{std::move(list_grids[first + k]), nullptr};
          auto image = fetch_source_image(job, pr.index, scales[pr.index]);
          if (!image) return std::unexpected(std::move(image.error()));
          pp.image = std::move(*image);
          return pp;
        });
        for (auto& p : prepared)
          if (!p) return std::unexpected(std::move(p.error()));
        for (size_t k = 0; k < count; ++k) {
          each(first + k, *prepared[k]);
          prepared[k]->image.reset();
        }
      }
      return {};
    };

    // Where the kept photos may give clipped samples (clip maps made once a render).
    std::vector<size_t> missing;
    for (const PhotoRange& pr : ranges)
      if (!clip_maps[pr.index]) missing.push_back(pr.index);
    auto maps = par_map(missing.size(), workers, [&](size_t k) -> std::expected<ClipMap, std::string> {
      auto image = fetch_source_image(job, missing[k], scales[missing[k]]);
      if (!image) return std::unexpected(std::move(image.error()));
      return clip_map(**image);
    });
    for (size_t k = 0; k < missing.size(); ++k) {
      if (!maps[k]) return std::unexpected(std::move(maps[k].error()));
      clip_maps[missing[k]] = std::move(*maps[k]);
    }
    ClipReach reach = clip_reach(0, y0, width, rows);
    for (size_t k = 0; k < ranges.size(); ++k) {
      const PhotoRange& pr = ranges[k];
      mark_clip_reach(*clip_maps[pr.index], grids[k], pr.x_lo, pr.x_hi, pr.y_lo, pr.y_hi, reach);
    }

    if (!any_marked(reach)) {
      auto done = prepare_batches(ranges, grids, [&](size_t k, const PreparedPhoto& pp) {
        accumulate_photo(job, ranges[k], pp, feather, y0, width, workers, acc);
      });
      if (!done) return done;
    } else {
      // The notes over the box of the marked tiles, from every candidate that reaches them.
      ClipNotes notes;
      {
        uint64_t tx0 = UINT64_MAX, tx1 = 0, ty0 = UINT64_MAX, ty1 = 0;
        for (uint64_t ty = 0; ty < reach.tiles_y; ++ty)
          for (uint64_t tx = 0; tx < reach.tiles_x; ++tx)
            if (reach.marked[ty * reach.tiles_x + tx])
              tx0 = std::min(tx0, tx), tx1 = std::max(tx1, tx), ty0 = std::min(ty0, ty), ty1 = std::max(ty1, ty);
        notes.x0 = tx0 * CLIP_REACH_TILE, notes.y0 = y0 + ty0 * CLIP_REACH_TILE;
        notes.width = std::min(width, (tx1 + 1) * CLIP_REACH_TILE) - notes.x0;
        notes.height = std::min(y1, y0 + (ty1 + 1) * CLIP_REACH_TILE) - notes.y0;
        notes.seen.assign(notes.width * notes.height, 0);
        notes.colour.resize(notes.width * notes.height * 3);
        notes.clipped.assign(notes.width * notes.height, 0);
      }
      std::vector<PhotoRange> helper_ranges;
      std::vector<std::optional<PhotoRange>> helper_kept;
      std::vector<std::pair<uint64_t, uint64_t>> spans;
      for (size_t i : candidates) {
        const PixelWindow& w = grid.windows[i];
        const PhotoRange pr{i, std::max(w.x0, notes.x0), std::min(w.x1, notes.x0 + notes.width),
                            std::max({w.y0, y0, notes.y0}), std::min({w.y1, y1, notes.y0 + notes.height})};
        if (pr.x_lo >= pr.x_hi || pr.y_lo >= pr.y_hi) continue;
        marked_spans(reach, pr.x_lo, pr.x_hi, pr.y_lo, pr.y_hi, spans);
        if (spans.empty()) continue;
        helper_ranges.push_back(pr);
        auto kept = std::ranges::find(ranges, i, &PhotoRange::index);
        helper_kept.push_back(kept == ranges.end() ? std::nullopt : std::optional<PhotoRange>(*kept));
      }
      std::vector<ProjGrid> helper_grids =
          par_map(helper_ranges.size(), workers, [&](size_t k) { return proj_grid(helper_ranges[k]); });
      std::vector<ProjGrid> later_grids = helper_grids;  // the note pass moves its own away
      auto noted = prepare_batches(helper_ranges, helper_grids, [&](size_t k, const PreparedPhoto& pp) {
        const RowContext c = row_context(job, helper_ranges[k], pp, feather);
        each_marked_sample(c, helper_ranges[k], reach, notes, workers, [](uint64_t, uint64_t) { return true; },
                           [&](uint64_t x, uint64_t y, const float* colour, float, const float* level) {
                             const size_t i = notes.at(x, y);
                             note_sample(level, colour, notes.seen[i], notes.colour.data() + 3 * i);
                           });
      });
      if (!noted) return noted;
      auto done = prepare_batches(ranges, grids, [&](size_t k, const PreparedPhoto& pp) {
        const PhotoRange& pr = ranges[k];
        const RowContext c = row_context(job, pr, pp, feather);
        const GiveWay give = give_way(c, pr, reach, notes, give_way_radius, workers);
        const std::span<float> part(acc.data() + (pr.y_lo - y0) * width * 4, (pr.y_hi - pr.y_lo) * width * 4);
        par_chunks(part, width * 4, std::min<size_t>(pr.y_hi - pr.y_lo, workers), [&](size_t r, std::span<float> row) {
          accumulate_row_noted(c, pr.y_lo, r, row.data(), reach, notes, give);
        });
      });
      if (!done) return done;
      auto helped = prepare_batches(helper_ranges, later_grids, [&](size_t k, const PreparedPhoto& pp) {
        const RowContext c = row_context(job, helper_ranges[k], pp, feather);
        accumulate_helper(c, helper_ranges[k], helper_kept[k], reach, notes, y0, width, workers, acc);
      });
      if (!helped) return helped;
    }

    // Read the band out and clear the accumulator for the next block.
    par_rows(rows, rows_per_item, workers, [&](size_t r0, size_t r1) {
      for (size_t p = r0 * width; p < r1 * width; ++p) {
        float* a = acc.data() + 4 * p;
        float* out = band.data.data() + 3 * p;
        if (!(a[3] > 0.0f)) {
          out[0] = out[1] = out[2] = 0.0f;
          mask[p] = 0;
        } else {
          const float d = std::max(a[3], 1e-23f);
          for (int c = 0; c < 3; ++c) out[c] = a[c] / d;
          mask[p] = 1;
        }
        a[0] = a[1] = a[2] = a[3] = 0.0f;
      }
    });
    if (!job.options.quiet) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      logf("  block row {}/{}  ({} images)  {:.0}s elapsed, ~{:.0}s left", b + 1, blocks, list.size(), elapsed,
           static_cast<double>(blocks - b - 1) * elapsed / static_cast<double>(b + 1));
    }
    if (auto r = sink(y0, band, mask); !r) return r;
    release_finished_sources(job, scales, y1, released);
    for (size_t i = 0; i < clip_maps.size(); ++i)
      if (released[i]) clip_maps[i].reset();
  }
  return {};
}

std::vector<size_t> first_block_photos(const RenderJob& job) {
  check_render_job(job);
  const OutputGrid& grid = *job.grid;
  uint64_t rows = std::min(job.options.block_rows, grid.height);
  if (job.seam_map && job.options.blend == BlendMode::Multiband)
    rows += multiband_plan(std::min(job.options.blend_bands, MAX_BLEND_BANDS), job.seam_map->cell, grid.gsd).apron;
  std::vector<size_t> out;
  for (size_t i = 0; i < job.photos.images.size(); ++i) {
    const PixelWindow& w = grid.windows[i];
    if (w.x0 < w.x1 && w.y0 < w.y1 && w.y0 < rows) out.push_back(i);
  }
  return out;
}

}  // namespace tsl
