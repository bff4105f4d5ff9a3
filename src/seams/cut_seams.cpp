#include "seams/cut_seams.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "grid/output_grid.h"
#include "img/ops/buffer.h"
#include "img/ops/chamfer.h"
#include "img/ops/components.h"
#include "img/ops/filter.h"
#include "img/ops/grid.h"
#include "img/ops/least_cost_path.h"
#include "img/ops/luma.h"
#include "img/ops/morph.h"
#include "img/ops/sample.h"
#include "imageio/load_image.h"
#include "linalg/stats.h"
#include "logx.h"
#include "util/count.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {
namespace {

constexpr size_t MIN_CELLS = 20;  // fewer allowed cells give no usable path

// Bits of a cut window's edge masks.
constexpr uint8_t SIDE_A = 1;  // only photo a's cells outside the allowed ones
constexpr uint8_t SIDE_B = 2;  // likewise for photo b
constexpr uint8_t EDGE = 4;    // other photos' cells and the window's border

void add_boundary(std::map<std::pair<int32_t, int32_t>, SeamBoundary>& boundaries, int32_t p, int32_t q, uint64_t x,
                  uint64_t y) {
  if (p < 0 || q < 0 || p == q) return;
  const auto key = std::make_pair(std::min(p, q), std::max(p, q));
  auto [it, fresh] = boundaries.try_emplace(key);
  SeamBoundary& b = it->second;
  if (fresh) b = {key.first, key.second, x, x, y, y, 0};
  b.min_x = std::min(b.min_x, x), b.max_x = std::max(b.max_x, x);
  b.min_y = std::min(b.min_y, y), b.max_y = std::max(b.max_y, y);
  ++b.count;
}

// Buffers of one boundary's pass, kept from boundary to boundary: the windows run to millions
// of cells, and faulting fresh pages in for every buffer of every window cost more than the
// work done in them.
struct CutScratch {
  std::vector<int32_t> orig, work;
  std::vector<uint8_t> in_a, in_b, seeds, near, both, allowed;
  std::vector<uint8_t> flags, sides;  // edge mask bits and their 3 x 3 dilation
  std::vector<int64_t> chamfer;
  std::vector<float> dist;
  SeamPatch pa, pb;
  ImageF32 luma_a, luma_b, diff;
  std::vector<float> blurred;
  std::vector<double> cost;
  std::vector<size_t> order, first;  // allowed cells by component, and where each one starts
  std::vector<CellRect> boxes;       // each component's bounding box
  std::vector<uint8_t> ends, on_path, rest, part_a, part_b;
  Components comps, groups, parts;  // allowed cells, a component's end groups, its parts
  std::vector<size_t> stack;        // the labelling's fill
  std::vector<uint8_t> eroded, horizontal;
  std::vector<size_t> starts, goals;
  PathScratch path;
  CutWindow win;                // the boundary's window
  std::vector<uint8_t> needed;  // cells whose colours the pass reads
};

void window_labels(const std::vector<int32_t>& labels, uint64_t nx, uint64_t x0, uint64_t x1, uint64_t y0,
                   uint64_t y1, std::vector<int32_t>& out) {
  const size_t w = x1 - x0;
  resize_for_overwrite(out, w * (y1 - y0));
  for (uint64_t y = y0; y < y1; ++y)
    std::copy(labels.begin() + static_cast<ptrdiff_t>(y * nx + x0),
              labels.begin() + static_cast<ptrdiff_t>(y * nx + x1), out.begin() + static_cast<ptrdiff_t>((y - y0) * w));
}

// The photos to decode ahead on idle workers, in the order the boundaries taken in `order`
// first read them, while they fill at most half of the cache.
std::vector<size_t> photos_ahead(const CutInputs& in, std::span<const SeamBoundary> boundaries,
                                 std::span<const size_t> order) {
  const size_t n = std::min(in.scene.photos.images.size(), in.scales.size());
  std::vector<uint8_t> seen(n, 0);
  std::vector<size_t> photos;
  double bytes = 0.0;
  for (size_t j : order) {
    const SeamBoundary& bd = boundaries[j];
    if (bd.count < 4) continue;
    for (const int32_t p : {bd.a, bd.b}) {
      const size_t k = static_cast<size_t>(p);
      if (k >= n || seen[k]) continue;
      seen[k] = 1;
      const ImageMeta& m = in.scene.photos.images[k];
      const double s = in.scales[k];
      // 3 channels of 2 bytes at the decoded size.
      bytes += 6.0 * std::ceil(static_cast<double>(m.width) * s) * std::ceil(static_cast<double>(m.height) * s);
      if (!(bytes <= 0.5 * in.cache->budget)) return photos;
      photos.push_back(k);
    }
  }
  return photos;
}

// One photo's patch of a window being rendered: what its rows read.
struct PatchJob {
  SeamNodeGrid nodes;             // the photo's pixel positions, interpolated per row as patch_rows goes
  uint64_t step = SEAM_GRID_STEP;  // the nodes' spacing in cells
  std::vector<GridAxisPos> cols;  // per window column
  std::shared_ptr<const DecodedImage> decoded;
  std::span<const uint8_t> needed;
  float fw = 0, fh = 0, sx = 0, sy = 0, covered_rows = 0;
  std::array<float, 3> gain{};
  size_t w = 0;
  SeamPatch* out = nullptr;
};

// Readies the photo's patch over the window [x0, x1) x [y0, y1) into `patch`, reusing its
// storage: its projection nodes, its decoded image and the patch sized. The positions between
// nodes are interpolated by patch_rows on the workers: as whole grids they cost more than the
// patch itself, on one thread per photo. Error: the loader's message.
std::expected<PatchJob, std::string> setup_patch(const CutInputs& in, const SeamMap& map, size_t photo, uint64_t x0,
                                                 uint64_t x1, uint64_t y0, uint64_t y1,
                                                 std::span<const uint8_t> needed, SeamPatch& patch) {
  if (photo >= in.scales.size() || photo >= in.gains.size())
    internal_error(format("seam photo {} with {} scales and {} gains", photo, in.scales.size(), in.gains.size()));
  const size_t w = x1 - x0, h = y1 - y0, n = w * h;
  if (!needed.empty() && needed.size() != n)
    internal_error(format("seam window mask of {} bytes for {}x{} cells", needed.size(), w, h));
  PatchJob job;
  job.step = seam_lattice_step(w, h);
  job.nodes = seam_proj_nodes(in.scene, map.left_e, map.top_n, map.cell, job.step, photo, x0, x1, y0, y1);
  job.cols.resize(w);
  for (size_t x = 0; x < w; ++x) job.cols[x] = grid_axis_pos(x, job.nodes.cols, job.step);
  const ImageMeta& meta = in.scene.photos.images[photo];
  auto decoded = in.cache->get(meta, in.scales[photo]);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  job.decoded = std::move(*decoded);
  job.needed = needed;
  job.fw = static_cast<float>(meta.width), job.fh = static_cast<float>(meta.height);
  job.sx = static_cast<float>(job.decoded->scale_x), job.sy = static_cast<float>(job.decoded->scale_y);
  job.covered_rows = covered_photo_rows(*job.decoded);
  for (int c = 0; c < 3; ++c) job.gain[c] = static_cast<float>(in.gains[photo][c]);
  job.w = w;
  // Not cleared here: patch_rows writes every cell, in parallel, zero where it is not needed.
  patch.rgb.width = w, patch.rgb.height = h, patch.rgb.channels = 3;
  resize_for_overwrite(patch.rgb.data, 3 * n);
  resize_for_overwrite(patch.valid, n);
  job.out = &patch;
  return job;
}

// Rows [first, last) of a patch. Each cell depends on its own projection only, so rows may
// run in any order and on any thread. The positions are seam_proj_grid's, to the bit.
void patch_rows(const PatchJob& job, size_t first, size_t last) {
  const ImageU16& src = job.decoded->image;
  SeamPatch& patch = *job.out;
  std::array<float, 4> s{};
  for (size_t y = first; y < last; ++y) {
    const GridAxisPos r = grid_axis_pos(y, job.nodes.rows, job.step);
    const float* top_x = job.nodes.x.data() + r.node * job.nodes.cols;
    const float* top_y = job.nodes.y.data() + r.node * job.nodes.cols;
    const float* bottom_x = top_x + job.nodes.cols;
    const float* bottom_y = top_y + job.nodes.cols;
    for (size_t x = 0, i = y * job.w; x < job.w; ++x, ++i) {
      if (!job.needed.empty() && !job.needed[i]) {
        patch.valid[i] = 0;
        patch.rgb.data[3 * i] = patch.rgb.data[3 * i + 1] = patch.rgb.data[3 * i + 2] = 0.0f;
        continue;
      }
      const float px = grid_lerp(top_x, bottom_x, job.cols[x].node, job.cols[x].frac, r.frac);
      const float py = grid_lerp(top_y, bottom_y, job.cols[x].node, job.cols[x].frac, r.frac);
      patch.valid[i] = px > 1.0f && py > 1.0f && px < job.fw - 2.0f && py < job.fh - 2.0f && py < job.covered_rows;
      const float sx = (px + 0.5f) * job.sx - 0.5f, sy = (py + 0.5f) * job.sy - 0.5f;
      if (std::fabs(sx) < 1e6f && std::fabs(sy) < 1e6f) {
        sample_u16(src, sx, sy, false, BorderMode::Clamp, s);
      } else {
        s = {0, 0, 0, 0};
      }
      for (int c = 0; c < 3; ++c)
        patch.rgb.data[3 * i + c] = std::pow(std::clamp(s[c] / 65535.0f * job.gain[c], 0.0f, 1.0f), 0.45454544f);
    }
  }
}

// Rows of a patch handed to a worker at a time.
constexpr size_t PATCH_ROWS = 16;

// The photo's patch over the window into `patch`, reusing its storage (render_seam_window).
std::expected<void, std::string> render_patch(const CutInputs& in, const SeamMap& map, size_t photo, uint64_t x0,
                                              uint64_t x1, uint64_t y0, uint64_t y1, std::span<const uint8_t> needed,
                                              SeamPatch& patch) {
  auto job = setup_patch(in, map, photo, x0, x1, y0, y1, needed, patch);
  if (!job) return std::unexpected(std::move(job.error()));
  par_rows(y1 - y0, PATCH_ROWS, cpu_budget(), [&](size_t first, size_t last) { patch_rows(*job, first, last); });
  return {};
}

// 3 x 3 maximum at (x, y) inside the window; NaN values take no part.
float max3_at(const std::vector<float>& v, size_t w, size_t h, size_t x, size_t y) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t yy = y > 0 ? y - 1 : 0; yy <= std::min(y + 1, h - 1); ++yy)
    for (size_t xx = x > 0 ? x - 1 : 0; xx <= std::min(x + 1, w - 1); ++xx) {
      const float c = v[yy * w + xx];
      if (c > m) m = c;
    }
  return m;
}

// Each cell's bits ORed over its three neighbours in the row (within the window).
void or3_row(const uint8_t* src, size_t w, uint8_t* dst) {
  for (size_t x = 0; x < w; ++x)
    dst[x] = static_cast<uint8_t>((x > 0 ? src[x - 1] : 0) | src[x] | (x + 1 < w ? src[x + 1] : 0));
}

// The cells of each component of `comps` in ascending index (a counting sort) and each
// component's bounding box.
void group_components(const Components& comps, size_t w, CutScratch& s) {
  s.first.assign(comps.count + 1, 0);
  for (int32_t l : comps.labels)
    if (l > 0) ++s.first[static_cast<size_t>(l) + 1];
  for (size_t c = 1; c <= comps.count; ++c) s.first[c] += s.first[c - 1];
  s.order.resize(s.first[comps.count]);
  std::vector<size_t> next(s.first.begin(), s.first.end() - 1);
  std::vector<size_t> lo_x(comps.count, SIZE_MAX), hi_x(comps.count, 0), lo_y(comps.count, SIZE_MAX),
      hi_y(comps.count, 0);
  for (size_t i = 0; i < comps.labels.size(); ++i) {
    const int32_t l = comps.labels[i];
    if (l <= 0) continue;
    const size_t c = static_cast<size_t>(l), x = i % w, y = i / w;
    s.order[next[c]++] = i;
    lo_x[c] = std::min(lo_x[c], x), hi_x[c] = std::max(hi_x[c], x);
    lo_y[c] = std::min(lo_y[c], y), hi_y[c] = std::max(hi_y[c], y);
  }
  s.boxes.assign(comps.count, CellRect{});
  for (size_t c = 1; c < comps.count; ++c)
    if (lo_x[c] <= hi_x[c]) s.boxes[c] = {lo_x[c], lo_y[c], hi_x[c] - lo_x[c] + 1, hi_y[c] - lo_y[c] + 1};
}

// One allowed component of a boundary: the cut along its least-cost path, when the path
// separates the two photos' sides. Works on the component's bounding box only.
void cut_component(const SeamBoundary& bd, const Components& comps, size_t c, size_t w, CutScratch& s,
                   uint64_t& reassigned) {
  const std::span<const size_t> cc(s.order.data() + s.first[c], s.first[c + 1] - s.first[c]);
  if (cc.size() < MIN_CELLS) return;
  const auto touches = [&](uint8_t bit) {
    return std::any_of(cc.begin(), cc.end(), [&](size_t i) { return (s.sides[i] & bit) != 0; });
  };
  if (!touches(SIDE_A) || !touches(SIDE_B)) return;
  const CellRect r = s.boxes[c];
  const auto local = [&](size_t i) { return (i / w - r.y0) * r.w + (i % w - r.x0); };
  // Ends: where the component meets both sides, or the window's other labels and border.
  resize_zeroed(s.ends, r.w * r.h);
  for (size_t i : cc) {
    const uint8_t f = s.sides[i];
    s.ends[local(i)] = ((f & SIDE_A) && (f & SIDE_B)) || (f & EDGE);
  }
  label_components_into(s.ends, r.w, r.h, true, s.groups, s.stack);
  const Components& groups = s.groups;
  if (groups.count != 3) return;
  s.starts.clear(), s.goals.clear();
  for (size_t i : cc) {
    const int32_t g = groups.labels[local(i)];
    if (g == 1) s.starts.push_back(i);
    if (g == 2) s.goals.push_back(i);
  }
  const std::vector<size_t> path =
      least_cost_path_in_rect(comps.labels, static_cast<int32_t>(c), s.starts, s.goals, s.cost, w, r, s.path);
  if (path.empty()) return;
  // The end groups count as part of the path: their cells touch both sides by definition, so
  // one left in a part would make every cut that ends at a frame edge look unseparated.
  resize_zeroed(s.on_path, r.w * r.h);
  resize_zeroed(s.rest, r.w * r.h);
  for (size_t i : path) s.on_path[local(i)] = 1;
  for (size_t i : s.starts) s.on_path[local(i)] = 1;
  for (size_t i : s.goals) s.on_path[local(i)] = 1;
  for (size_t i : cc) s.rest[local(i)] = !s.on_path[local(i)];
  label_components_into(s.rest, r.w, r.h, false, s.parts, s.stack);
  const Components& parts = s.parts;
  s.part_a.assign(parts.count, 0);
  s.part_b.assign(parts.count, 0);
  for (size_t i : cc) {
    const int32_t p = parts.labels[local(i)];
    if (p <= 0) continue;
    s.part_a[static_cast<size_t>(p)] |= (s.sides[i] & SIDE_A) != 0;
    s.part_b[static_cast<size_t>(p)] |= (s.sides[i] & SIDE_B) != 0;
  }
  for (size_t p = 1; p < parts.count; ++p)
    if (s.part_a[p] && s.part_b[p]) return;
  for (size_t i : cc) {
    const size_t li = local(i);
    const int32_t p = parts.labels[li];
    int32_t label = s.work[i];
    if (s.on_path[li])
      label = s.orig[i];
    else if (p > 0 && s.part_a[static_cast<size_t>(p)])
      label = bd.a;
    else if (p > 0 && s.part_b[static_cast<size_t>(p)])
      label = bd.b;
    if (label != s.work[i]) {
      ++reassigned;
      s.work[i] = label;
    }
  }
}

// The first part of a boundary's pass: its window's labels, the seeds, the band distance and
// the cells whose colours the pass reads (s.needed). False when the boundary has too few seeds
// to be cut.
bool prepare_boundary(const SeamMap& map, const SeamBoundary& bd, uint64_t band, CutScratch& s) {
  s.win = cut_window(bd, band, map);
  const uint64_t x0 = s.win.x0, x1 = s.win.x1, y0 = s.win.y0, y1 = s.win.y1;
  const size_t w = x1 - x0, h = y1 - y0, n = w * h;
  window_labels(map.labels, map.nx, x0, x1, y0, y1, s.orig);
  resize_for_overwrite(s.in_a, n), resize_for_overwrite(s.in_b, n);
  resize_zeroed(s.seeds, n);
  for (size_t i = 0; i < n; ++i) s.in_a[i] = s.orig[i] == bd.a, s.in_b[i] = s.orig[i] == bd.b;
  const auto pair_seed = [&](size_t p, size_t q) {
    if ((s.in_a[p] && s.in_b[q]) || (s.in_b[p] && s.in_a[q])) s.seeds[p] = s.seeds[q] = 1;
  };
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      if (x + 1 < w) pair_seed(y * w + x, y * w + x + 1);
      if (y + 1 < h) pair_seed(y * w + x, (y + 1) * w + x);
    }
  if (std::count(s.seeds.begin(), s.seeds.end(), 1) < 4) return false;
  chamfer_distance_into(s.seeds, w, h, s.chamfer, s.dist);

  // Only cells within 3 of the band feed the masks and costs of allowed cells (erosion 1,
  // Laplacian 1, blur 1, maximum 1), so colours elsewhere are never read.
  const float band_f = static_cast<float>(band);
  resize_for_overwrite(s.near, n);
  for (size_t i = 0; i < n; ++i) s.near[i] = s.dist[i] <= band_f;
  morph_mask_into(s.near, w, h, 7, true, s.needed, s.horizontal);
  // The cell stages' buffers, filled band by band.
  for (std::vector<uint8_t>* v : {&s.both, &s.eroded, &s.allowed, &s.flags, &s.sides}) resize_for_overwrite(*v, n);
  for (ImageF32* image : {&s.luma_a, &s.luma_b, &s.diff}) shape_for_overwrite(*image, w, h, 1);
  resize_for_overwrite(s.blurred, n);
  resize_for_overwrite(s.cost, n);
  return true;
}

// Rows of a window handed to a worker at a time in the cut's cell stages.
constexpr size_t CELL_ROWS = 64;

// The cut's per-cell stages, once both photos' patches are in s.pa and s.pb. Each stage reads
// only what earlier stages wrote, neighbours included, so the row bands of one stage may run in
// any order and on any thread once the stage before is through; prepare_boundary sized the
// buffers. Stage 0: the cells both patches cover, and both patches' luma.
void cell_stage_0(CutScratch& s, size_t first, size_t last) {
  const size_t w = s.win.x1 - s.win.x0;
  for (size_t i = first * w; i < last * w; ++i) {
    const float* ra = s.pa.rgb.data.data() + 3 * i;
    const float* rb = s.pb.rgb.data.data() + 3 * i;
    s.both[i] = s.pa.valid[i] && s.pb.valid[i];
    s.luma_a.data[i] = luma(ra[0], ra[1], ra[2]);
    s.luma_b.data[i] = luma(rb[0], rb[1], rb[2]);
  }
}

// Stage 1: the allowed cells (returns how many in the band), and the matching cost before
// smoothing: colour difference plus structure (Laplacian) difference.
size_t cell_stage_1(CutScratch& s, uint64_t band, size_t first, size_t last) {
  const size_t w = s.win.x1 - s.win.x0, h = s.win.y1 - s.win.y0;
  const float band_f = static_cast<float>(band);
  std::vector<uint8_t> horizontal;
  morph_mask_rows(s.both, w, h, 3, false, first, last, s.eroded, horizontal);
  size_t allowed = 0;
  for (size_t i = first * w; i < last * w; ++i) {
    s.allowed[i] = s.dist[i] <= band_f && (s.in_a[i] || s.in_b[i]) && s.eroded[i];
    allowed += s.allowed[i];
  }
  std::vector<float> lap_a(w), lap_b(w);
  for (size_t y = first; y < last; ++y) {
    laplacian_row(s.luma_a, 1, y, lap_a.data());
    laplacian_row(s.luma_b, 1, y, lap_b.data());
    for (size_t x = 0, i = y * w; x < w; ++x, ++i) {
      const float* ra = s.pa.rgb.data.data() + 3 * i;
      const float* rb = s.pb.rgb.data.data() + 3 * i;
      s.diff.data[i] = (std::fabs(ra[0] - rb[0]) + std::fabs(ra[1] - rb[1]) + std::fabs(ra[2] - rb[2])) / 3.0f +
                       0.5f * std::fabs(lap_a[x] - lap_b[x]);
    }
  }
  return allowed;
}

// Stage 2: the cost smoothed by a 3 x 3 box, and the bits of the three edge masks: only a,
// only b, and outer (other labels and the window's border).
void cell_stage_2(CutScratch& s, size_t first, size_t last) {
  const size_t w = s.win.x1 - s.win.x0, h = s.win.y1 - s.win.y0;
  static constexpr float BOX[3] = {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f};
  RowCache cache;
  ConvolveRows blur(s.diff, BOX, BOX, BorderMode::Mirror, cache);
  for (size_t y = first; y < last; ++y) blur.row(y, s.blurred.data() + y * w);
  for (size_t y = first; y < last; ++y)
    for (size_t x = 0, i = y * w; x < w; ++x, ++i) {
      const bool outer = (!s.in_a[i] && !s.in_b[i]) || x == 0 || y == 0 || x + 1 == w || y + 1 == h;
      s.flags[i] = static_cast<uint8_t>((s.in_a[i] && !s.allowed[i] ? SIDE_A : 0) |
                                        (s.in_b[i] && !s.allowed[i] ? SIDE_B : 0) | (outer ? EDGE : 0));
    }
}

// Stage 3: the path cost of allowed cells (the search reads no other), widened so that a path
// keeps clear of disagreeing cells, and the edge mask bits dilated by 3 x 3.
void cell_stage_3(CutScratch& s, uint64_t band, size_t first, size_t last) {
  const size_t w = s.win.x1 - s.win.x0, h = s.win.y1 - s.win.y0;
  for (size_t y = first; y < last; ++y)
    for (size_t x = 0, i = y * w; x < w; ++x, ++i) {
      if (!s.allowed[i]) {
        s.cost[i] = 0.0;
        continue;
      }
      s.cost[i] = (static_cast<double>(max3_at(s.blurred, w, h, x, y)) + 0.01) +
                  (static_cast<double>(s.dist[i]) * 0.02) / static_cast<double>(band);
    }
  std::vector<uint8_t> rows(3 * w);  // rows y - 1, y, y + 1 dilated along the row
  for (size_t y = first; y < last; ++y) {
    const size_t up = y > 0 ? y - 1 : y, down = y + 1 < h ? y + 1 : y;
    or3_row(s.flags.data() + up * w, w, rows.data());
    or3_row(s.flags.data() + y * w, w, rows.data() + w);
    or3_row(s.flags.data() + down * w, w, rows.data() + 2 * w);
    uint8_t* dst = s.sides.data() + y * w;
    for (size_t x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>(rows[x] | rows[w + x] | rows[2 * w + x]);
  }
}

constexpr size_t CELL_STAGES = 4;

// Stage `stage` over window rows [first, last); returns stage 1's count of allowed cells.
size_t cell_stage(CutScratch& s, uint64_t band, size_t stage, size_t first, size_t last) {
  switch (stage) {
    case 0:
      cell_stage_0(s, first, last);
      break;
    case 1:
      return cell_stage_1(s, band, first, last);
    case 2:
      cell_stage_2(s, first, last);
      break;
    default:
      cell_stage_3(s, band, first, last);
      break;
  }
  return 0;
}

// The last part of a boundary's pass, after the cell stages: the cut itself. Changes `labels`
// of the map within the window only, counts changed cells.
void finish_boundary(SeamMap& map, const SeamBoundary& bd, CutScratch& s, uint64_t& reassigned) {
  const uint64_t x0 = s.win.x0, x1 = s.win.x1, y0 = s.win.y0, y1 = s.win.y1;
  const size_t w = x1 - x0, h = y1 - y0, n = w * h;
  resize_for_overwrite(s.work, n);
  std::copy(s.orig.begin(), s.orig.end(), s.work.begin());
  label_components_into(s.allowed, w, h, false, s.comps, s.stack);
  const Components& comps = s.comps;
  group_components(comps, w, s);
  for (size_t c = 1; c < comps.count; ++c) cut_component(bd, comps, c, w, s, reassigned);
  for (uint64_t y = y0; y < y1; ++y)
    std::copy(s.work.begin() + static_cast<ptrdiff_t>((y - y0) * w),
              s.work.begin() + static_cast<ptrdiff_t>((y - y0 + 1) * w),
              map.labels.begin() + static_cast<ptrdiff_t>(y * map.nx + x0));
}

// Where a boundary stands in the pass.
enum class Stage : uint8_t { Waiting, Preparing, Prepared, SettingUp, Rows, RowsDone, Finishing, Done };

// One boundary's state in cut_scheduled, guarded by the pass's mutex.
struct BoundaryRun {
  Stage stage = Stage::Waiting;
  size_t waiting = 0;  // earlier boundaries it waits for that are not done yet
  std::vector<size_t> next;  // later boundaries that wait for it
  std::unique_ptr<CutScratch> scratch;
  std::vector<PatchJob> jobs;  // photo a's patch, then b's
  size_t phase = 0;            // 0: the patches' rows, then 1 + the cell stage
  size_t rows_a = 0, rows_total = 0, rows_taken = 0, rows_done = 0;  // of the phase, in runs of rows
  size_t allowed = 0;          // allowed cells counted by the cell stages
};

// A task of the pass: a boundary's preparation, the setup of its patches, one run of rows of
// its patches (PATCH_ROWS) or of a cell stage (CELL_ROWS), its cut, or the decoding of a photo
// ahead of the boundaries that read it.
struct CutTask {
  enum Kind : uint8_t { None, Prepare, Setup, Rows, Finish, Decode } kind = None;
  size_t boundary = 0, rows = 0;  // for Decode, `rows` is the photo
  size_t phase = 0;               // of Rows: as BoundaryRun::phase
};

// The pass as tasks on up to `workers` threads. A boundary starts once every earlier boundary
// whose window meets its own is done, so it sees the labels of running the list one by one,
// and the boundaries that run side by side touch disjoint cells. Its patch rows and cell stages
// are shared out over the workers in runs of rows; its preparation, patch setup and cut run on
// one. Boundaries go in cut_priority's order, and at most `scratches` hold scratch at a time:
// as many as workers up to two, then one per two workers. A fresh scratch's pages cost more to
// map than most boundaries' work in them, and one boundary's rows keep every worker busy.
// Workers with no boundary work decode photos ahead (as far as photos_ahead goes, a few unread
// at a time); a boundary is prepared meanwhile, its photos not yet decoded are decoded then on
// any workers, and its patch setup waits for them rather than decoding a second copy. A failed
// decode is left for the boundary's own load to report. A photo's decode is dropped from the
// cache once its last boundary is done.
// Error: the loading message of the first failing boundary in list order (photo a before b).
std::expected<uint64_t, std::string> cut_scheduled(const CutInputs& in, SeamMap& map,
                                                   std::span<const SeamBoundary> boundaries, uint64_t band,
                                                   size_t workers) {
  const std::vector<std::vector<size_t>> after = cut_after(boundaries, band, map);
  const size_t nb = boundaries.size();
  std::vector<BoundaryRun> run(nb);
  size_t open = 0;
  for (size_t k = 0; k < nb; ++k) {
    if (boundaries[k].count < 4) {
      run[k].stage = Stage::Done;
      continue;
    }
    ++open;
    run[k].waiting = after[k].size();
    for (size_t j : after[k]) run[j].next.push_back(k);
  }
  const std::vector<size_t> order = cut_priority(boundaries, after, map);
  const std::vector<size_t> ahead = photos_ahead(in, boundaries, order);
  const size_t photos = in.scene.photos.images.size();
  // Photos decoded: 0 not yet, 1 being decoded, 2 done. Those past the list are decoded once a
  // boundary that reads them is prepared.
  std::vector<uint8_t> decoded(photos, 0);
  size_t next_decode = 0;
  // Decodes made ahead that no boundary has set up with yet, at most `workers`: enough to
  // keep the boundaries fed, where decoding as far as the list went held most of the flight
  // long before its boundaries came.
  std::vector<uint8_t> unread(photos, 0);
  size_t unread_count = 0;
  const auto mark_read = [&](size_t p) {
    if (p < photos && unread[p]) unread[p] = 0, --unread_count;
  };
  // Boundaries still to run per photo: a photo's decode leaves the cache with its last one.
  std::vector<size_t> remaining(photos, 0);
  for (size_t k = 0; k < nb; ++k)
    if (run[k].stage != Stage::Done)
      for (const int32_t p : {boundaries[k].a, boundaries[k].b})
        if (static_cast<size_t>(p) < photos) ++remaining[static_cast<size_t>(p)];
  const auto release = [&](size_t p) {
    mark_read(p);
    if (p < in.scales.size() && !(p < in.keep.size() && in.keep[p])) in.cache->drop(in.scene.photos.images[p], in.scales[p]);
  };
  const auto photos_ready = [&](const SeamBoundary& bd) {
    const auto ready = [&](int32_t p) {
      return static_cast<size_t>(p) >= decoded.size() || decoded[static_cast<size_t>(p)] == 2;
    };
    return ready(bd.a) && ready(bd.b);
  };
  const size_t scratches = std::min(workers, std::max<size_t>(2, workers / 2));
  std::vector<std::unique_ptr<CutScratch>> spare;
  size_t scratch_made = 0, running = 0, first_open = 0;
  size_t failed = SIZE_MAX;  // the lowest boundary whose load failed; no later one starts
  std::string error;
  uint64_t reassigned = 0;
  bool stopped = false;  // cancelled, or a task failed: no more tasks are taken
  std::mutex mutex;
  std::condition_variable changed;

  // Under the lock: the boundary is through; its scratch goes back and its followers may start.
  const auto done = [&](size_t k) {
    BoundaryRun& r = run[k];
    r.stage = Stage::Done;
    r.jobs.clear();
    spare.push_back(std::move(r.scratch));
    for (size_t j : r.next) --run[j].waiting;
    for (const int32_t p : {boundaries[k].a, boundaries[k].b})
      if (static_cast<size_t>(p) < photos && --remaining[static_cast<size_t>(p)] == 0) release(static_cast<size_t>(p));
  };
  // Under the lock: the next task, earliest boundary in the order first.
  const auto take = [&]() -> CutTask {
    // Boundaries wait for others later in the order too, so the first open one may not be ready.
    while (first_open < nb && run[order[first_open]].stage == Stage::Done) ++first_open;
    for (size_t o = first_open; o < nb; ++o) {
      const size_t k = order[o];
      BoundaryRun& r = run[k];
      if (r.stage == Stage::Rows && r.rows_taken < r.rows_total) return {CutTask::Rows, k, r.rows_taken++, r.phase};
      if (r.stage == Stage::RowsDone) {
        r.stage = Stage::Finishing;
        return {CutTask::Finish, k, 0};
      }
      if (r.stage == Stage::Prepared && k > failed) {
        done(k);
        continue;
      }
      // A prepared boundary's photos not yet decoded are decoded as tasks of their own, past
      // the cap on those decoded ahead: its setup decoded them one after the other on one
      // worker while the others idled, and held up the boundaries waiting for it.
      if (r.stage == Stage::Prepared)
        for (const int32_t p : {boundaries[k].a, boundaries[k].b})
          if (static_cast<size_t>(p) < photos && decoded[static_cast<size_t>(p)] == 0) {
            decoded[static_cast<size_t>(p)] = 1;
            return {CutTask::Decode, 0, static_cast<size_t>(p)};
          }
      if (r.stage == Stage::Prepared && photos_ready(boundaries[k])) {
        r.stage = Stage::SettingUp;
        for (const int32_t p : {boundaries[k].a, boundaries[k].b}) mark_read(static_cast<size_t>(p));
        return {CutTask::Setup, k, 0};
      }
      if (r.stage == Stage::Waiting && r.waiting == 0 && k < failed && (!spare.empty() || scratch_made < scratches)) {
        if (!spare.empty()) {
          r.scratch = std::move(spare.back());
          spare.pop_back();
        } else {
          r.scratch = std::make_unique<CutScratch>();
          ++scratch_made;
        }
        r.stage = Stage::Preparing;
        return {CutTask::Prepare, k, 0};
      }
    }
    while (next_decode < ahead.size() && (decoded[ahead[next_decode]] != 0 || remaining[ahead[next_decode]] == 0))
      ++next_decode;
    if (next_decode < ahead.size() && unread_count < workers) {
      unread[ahead[next_decode]] = 1, ++unread_count;
      decoded[ahead[next_decode]] = 1;
      return {CutTask::Decode, 0, ahead[next_decode]};
    }
    return {};
  };
  // Outside the lock: the task's work. Returns what to record under the lock.
  const auto work = [&](const CutTask& t) -> std::function<void()> {
    if (t.kind == CutTask::Decode) {
      (void)in.cache->get(in.scene.photos.images[t.rows], in.scales[t.rows]);
      return [&, p = t.rows] {
        decoded[p] = 2;
        // Its boundaries may all have ended without reading it (too few seeds or allowed cells).
        if (remaining[p] == 0) release(p);
      };
    }
    const SeamBoundary& bd = boundaries[t.boundary];
    BoundaryRun& r = run[t.boundary];
    CutScratch& s = *r.scratch;
    switch (t.kind) {
      case CutTask::Prepare: {
        if (!prepare_boundary(map, bd, band, s)) return [&, k = t.boundary] { done(k); };
        return [&, k = t.boundary] { run[k].stage = Stage::Prepared; };
      }
      case CutTask::Setup: {
        std::vector<PatchJob> jobs;
        for (const auto& [photo, patch] : {std::pair{bd.a, &s.pa}, std::pair{bd.b, &s.pb}}) {
          auto job = setup_patch(in, map, static_cast<size_t>(photo), s.win.x0, s.win.x1, s.win.y0, s.win.y1,
                                 s.needed, *patch);
          if (!job)
            return [&, k = t.boundary, e = std::move(job.error())]() mutable {
              if (k < failed) failed = k, error = std::move(e);
              done(k);
            };
          jobs.push_back(std::move(*job));
        }
        const size_t runs = (s.win.y1 - s.win.y0 + PATCH_ROWS - 1) / PATCH_ROWS;
        return [&, k = t.boundary, runs, jobs = std::move(jobs)]() mutable {
          run[k].jobs = std::move(jobs);
          run[k].phase = 0, run[k].allowed = 0;
          run[k].rows_a = runs, run[k].rows_total = 2 * runs;
          run[k].stage = Stage::Rows;
        };
      }
      case CutTask::Rows: {
        const size_t h = s.win.y1 - s.win.y0;
        size_t allowed = 0;
        if (t.phase == 0) {
          const size_t side = t.rows < r.rows_a ? 0 : 1, first = (t.rows - side * r.rows_a) * PATCH_ROWS;
          patch_rows(r.jobs[side], first, std::min(h, first + PATCH_ROWS));
        } else {
          const size_t first = t.rows * CELL_ROWS;
          allowed = cell_stage(s, band, t.phase - 1, first, std::min(h, first + CELL_ROWS));
        }
        return [&, k = t.boundary, h, allowed] {
          BoundaryRun& b = run[k];
          b.allowed += allowed;
          if (++b.rows_done < b.rows_total) return;
          if (b.phase == 0) b.jobs.clear();  // lets go of the decodes before the cut
          // Too few allowed cells give no usable path: the boundary stays as it is.
          if (b.phase == 2 && b.allowed < MIN_CELLS) return done(k);
          if (b.phase == CELL_STAGES) {
            b.stage = Stage::RowsDone;
            return;
          }
          ++b.phase;
          b.rows_total = (h + CELL_ROWS - 1) / CELL_ROWS, b.rows_taken = 0, b.rows_done = 0;
        };
      }
      case CutTask::Finish: {
        uint64_t c = 0;
        finish_boundary(map, bd, s, c);
        return [&, c, k = t.boundary] {
          reassigned += c;
          done(k);
        };
      }
      case CutTask::None:
      case CutTask::Decode:
        break;
    }
    return [] {};
  };
  const auto body = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopped) return;
      if (par_detail::worker_should_stop()) {
        stopped = true;
        changed.notify_all();
        return;
      }
      const CutTask t = take();
      if (t.kind == CutTask::None) {
        if (running == 0) {
          changed.notify_all();
          return;
        }
        changed.wait(lock);
        continue;
      }
      ++running;
      lock.unlock();
      std::function<void()> record;
      try {
        record = work(t);
      } catch (...) {
        // The others must not wait for this task; the fault reaches the starting thread.
        lock.lock();
        --running;
        stopped = true;
        changed.notify_all();
        throw;
      }
      lock.lock();
      record();
      --running;
      changed.notify_all();
    }
  };
  const size_t threads = std::min(workers, std::max(open, ahead.size()));
  if (threads < 2 || in_par_worker())
    body();
  else
    par_detail::run_workers(threads, log_context(), body);
  check_cancel();
  if (stopped) raise_cancelled();
  if (failed != SIZE_MAX) return std::unexpected(std::move(error));
  return reassigned;
}

}  // namespace

std::vector<SeamBoundary> seam_boundaries(const SeamMap& map, uint64_t workers) {
  using Found = std::map<std::pair<int32_t, int32_t>, SeamBoundary>;
  // Bands of rows gathered side by side and merged: a boundary's bounds and count do not
  // depend on the order its edges are met in.
  const uint64_t bands = std::min<uint64_t>(std::max<uint64_t>(workers, 1) * 4, std::max<uint64_t>(map.ny, 1));
  const uint64_t rows = (map.ny + bands - 1) / bands;
  std::vector<Found> parts = par_map(bands, workers, [&](size_t k) {
    Found found;
    for (uint64_t y = k * rows; y < std::min(map.ny, (k + 1) * rows); ++y) {
      const int32_t* row = map.labels.data() + y * map.nx;
      for (uint64_t x = 0; x < map.nx; ++x) {
        const int32_t p = row[x];
        if (x + 1 < map.nx && row[x + 1] != p) add_boundary(found, p, row[x + 1], x, y);
        if (y + 1 < map.ny && row[x + map.nx] != p) add_boundary(found, p, row[x + map.nx], x, y);
      }
    }
    return found;
  });
  Found found;
  for (const Found& part : parts)
    for (const auto& [key, b] : part) {
      auto [it, fresh] = found.try_emplace(key, b);
      if (fresh) continue;
      SeamBoundary& into = it->second;
      into.min_x = std::min(into.min_x, b.min_x), into.max_x = std::max(into.max_x, b.max_x);
      into.min_y = std::min(into.min_y, b.min_y), into.max_y = std::max(into.max_y, b.max_y);
      into.count += b.count;
    }
  std::vector<SeamBoundary> list;
  for (auto& [key, b] : found) list.push_back(b);
  std::stable_sort(list.begin(), list.end(),
                   [](const SeamBoundary& l, const SeamBoundary& r) { return l.count > r.count; });
  return list;
}

CutWindow cut_window(const SeamBoundary& bd, uint64_t band, const SeamMap& map) {
  const auto sub = [](uint64_t v, uint64_t d) { return v > d ? v - d : 0; };
  return {sub(bd.min_x, band + 3), std::min(bd.max_x + band + 5, map.nx), sub(bd.min_y, band + 3),
          std::min(bd.max_y + band + 5, map.ny)};
}

std::vector<std::vector<size_t>> cut_after(std::span<const SeamBoundary> boundaries, uint64_t band,
                                           const SeamMap& map) {
  std::vector<std::vector<size_t>> after(boundaries.size());
  std::vector<CutWindow> windows(boundaries.size());
  for (size_t k = 0; k < boundaries.size(); ++k) {
    if (boundaries[k].count < 4) continue;
    windows[k] = cut_window(boundaries[k], band, map);
    const CutWindow& a = windows[k];
    for (size_t j = 0; j < k; ++j) {
      if (boundaries[j].count < 4) continue;
      const CutWindow& b = windows[j];
      if (a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1) after[k].push_back(j);
    }
  }
  return after;
}

std::vector<size_t> cut_priority(std::span<const SeamBoundary> boundaries,
                                 std::span<const std::vector<size_t>> after, const SeamMap& map) {
  const size_t nb = boundaries.size();
  // By the sweep alone, the boundaries that the front's chains wait for came only in their own
  // turn, and fewer boundaries ran side by side; taken all over the map (the list's order),
  // every photo was read early and last read near the end, and the pass held the whole flight.
  // The order changes nothing in the labels: a boundary still starts only after those it waits for.
  const bool down = map.ny >= map.nx;
  std::vector<uint64_t> key(nb);
  std::vector<size_t> order(nb);
  for (size_t k = 0; k < nb; ++k) {
    const SeamBoundary& bd = boundaries[k];
    key[k] = down ? bd.min_y + bd.max_y : bd.min_x + bd.max_x;
    order[k] = k;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t l, size_t r) { return key[l] < key[r]; });
  std::vector<size_t> sweep(nb), chain(nb, 0);
  for (size_t o = 0; o < nb; ++o) sweep[order[o]] = o;
  std::vector<size_t> first = sweep;
  // A boundary waits only for earlier ones in the list, so going back through the list
  // settles each boundary before those it waits for.
  for (size_t k = nb; k-- > 0;)
    for (size_t j : after[k]) {
      first[j] = std::min(first[j], first[k]);
      chain[j] = std::max(chain[j], chain[k] + 1);
    }
  std::sort(order.begin(), order.end(), [&](size_t l, size_t r) {
    return std::tuple(first[l], chain[r], sweep[l]) < std::tuple(first[r], chain[l], sweep[r]);
  });
  return order;
}

uint64_t seam_band_cells(std::span<const ImageMeta> images, std::span<const double> natives, double cell,
                         double seam_band) {
  const size_t m = std::min(images.size(), natives.size());
  std::vector<double> s(m);
  for (size_t i = 0; i < m; ++i) s[i] = static_cast<double>(std::min(images[i].width, images[i].height)) * natives[i];
  return std::max<uint64_t>(to_count(std::round(median(s) / cell * seam_band)), 3);
}

std::expected<SeamPatch, std::string> render_seam_window(const CutInputs& in, const SeamMap& map, size_t photo,
                                                         uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1,
                                                         std::span<const uint8_t> needed) {
  SeamPatch patch;
  if (auto r = render_patch(in, map, photo, x0, x1, y0, y1, needed, patch); !r) return std::unexpected(r.error());
  return patch;
}

std::expected<void, std::string> cut_seams(const CutInputs& in, SeamMap& map) {
  const uint64_t band = seam_band_cells(in.scene.photos.images, in.natives, map.cell, in.seam_band);
  const std::vector<SeamBoundary> boundaries = seam_boundaries(map, std::max<uint64_t>(in.workers, 1));
  auto reassigned = cut_scheduled(in, map, boundaries, band, std::max<uint64_t>(in.workers, 1));
  if (!reassigned) return std::unexpected(std::move(reassigned.error()));
  logf("  seams: {} cell boundaries optimised on {}x{} grid @ {:.1} cm, band +-{:.1} m, {:.0} m2 reassigned",
       boundaries.size(), map.nx, map.ny, map.cell * 100.0, static_cast<double>(band) * map.cell,
       static_cast<double>(*reassigned) * map.cell * map.cell);
  return {};
}

}  // namespace tsl
