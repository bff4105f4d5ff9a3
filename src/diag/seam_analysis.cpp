/*
 * Measures how well overlapping photos line up on the ground and draws the result as a heat map.
 * analyse_seams reads poses and the ground surface from a report, sizes an analysis grid from the
 * output's extent and the photos' sample resolution, samples every photo onto it in parallel, and
 * pairs photos whose valid windows overlap enough. pair_alignment_stats runs optical flow both
 * ways on each pair's window and keeps per-cell errors only where the ground is textured and the
 * two flows agree. The pairs' errors, averaged per cell over the photos' grey, colour the heat
 * map, and their medians fill the JSON summary.
 */
#include "diag/seam_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "flow/fb_error.h"
#include "flow/optical_flow.h"
#include "grid/output_grid.h"
#include "img/ops/filter.h"
#include "img/ops/morph.h"
#include "linalg/stats.h"
#include "pipeline/reuse_report.h"
#include "util/path.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {

namespace {

// Upper bound on analysis grid cells; the cell size grows until the output's area fits within it.
constexpr double MAX_CELLS = 25'000'000.0;
constexpr double MIN_CELL_M = 0.05;
// A pair with fewer measured cells than this gives no statistics.
constexpr size_t MIN_MEASURED = 500;
// Shared valid cells as a fraction of the smaller photo's valid cells; below this, two photos are
// not paired.
constexpr double MIN_OVERLAP = 0.15;

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// NaN and infinities become null: a summary without values says so.
JsonValue finite_or_null(double x) { return std::isfinite(x) ? JsonValue(x) : JsonValue(nullptr); }

// Saturating, truncating conversion of a non-negative cell count.
uint64_t cells_of(double x) {
  // NaN and non-positive counts give 0; values from 1.8e19 on, near the uint64 limit, saturate
  // instead of overflowing the cast.
  if (!(x > 0.0)) return 0;
  if (x >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// At least one thread, and no more than there are items.
size_t sample_threads(size_t budget, size_t items) { return std::min(std::max<size_t>(budget, 1), std::max<size_t>(items, 1)); }

}  // namespace

// Reads a report number leniently: booleans as 1 or 0 and strings as trimmed decimals (" 2.5 "
// gives 2.5). Anything else, or an unparsable string, gives d.
double report_number(const JsonValue& value, double d) {
  if (value.is_number()) return value.as_f64();
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  if (value.is_string()) {
    const auto parsed = parse_decimal(trim_unicode(value.as_string()));
    return parsed ? *parsed : d;
  }
  return d;
}

std::expected<AnalysisGrid, std::string> analysis_grid(const JsonValue& report, double origin_e, double origin_n,
                                                       double finest_cell) {
  const std::vector<double> origin = report.index("origin_utm").to_f64_vec();
  const std::vector<double> size = report.index("size_px").to_f64_vec();
  if (origin.size() < 2) return std::unexpected("report has no origin_utm [E, N] - cannot place the seam grid");
  if (size.size() < 2) return std::unexpected("report has no size_px [width, height] - cannot place the seam grid");
  const double gsd = report_number(report.index("gsd_m"), 0.05);
  AnalysisGrid g;
  g.left_e = origin[0] - origin_e;
  g.top_n = origin[1] - origin_n;
  const double w = size[0] * gsd, h = size[1] * gsd;
  // The cell size keeps the output's area within MAX_CELLS cells. For 20000 x 15000 px at gsd 0.02
  // m, the area is 400 x 300 m and sqrt(120000 / 25e6) = 0.069 m, giving 5773 x 4330 cells. A NaN
  // area makes max return NaN, which the next line replaces.
  g.cell = std::max(std::sqrt(w * h / MAX_CELLS), MIN_CELL_M);
  if (!std::isfinite(g.cell)) g.cell = MIN_CELL_M;
  // Cells finer than the output's pixels measure nothing the mosaic shows, at several times
  // the time and memory.
  if (std::isfinite(gsd) && gsd > g.cell) g.cell = gsd;
  // Nor finer than the photos' samples: such cells only interpolate between the samples'
  // pixels, and the flow of every pair grows with their number.
  if (std::isfinite(finest_cell) && finest_cell > g.cell) g.cell = finest_cell;
  // Cell counts truncate, so the grid may stop short of the output's far edge by less than a cell.
  g.nx = cells_of(w / g.cell);
  g.ny = cells_of(h / g.cell);
  return g;
}

double sample_ground_pixel(std::span<const ShotPose> poses, std::span<const ImageMeta> photos, double ground) {
  std::vector<double> sizes;
  for (size_t p = 0; p < std::min(poses.size(), photos.size()); ++p)
    if (poses[p].present && photos[p].lens) sizes.push_back((poses[p].h - ground) / photos[p].lens->fx / DIAG_SAMPLE_SCALE);
  return median(sizes);
}

std::vector<ShotPose> shot_poses(std::span<const ImageMeta> photos, const JsonValue& report, double origin_e,
                                 double origin_n) {
  // Photos without a matching shot keep present false. Missing rotation entries read as 0, and
  // positions are shifted to the local origin while h is kept.
  std::vector<ShotPose> poses(photos.size());
  const JsonValue& shots = report.index("shots");
  if (!shots.is_array()) return poses;
  for (size_t p = 0; p < photos.size(); ++p) {
    const JsonValue* found = find_shot(shots, photos[p].path);
    if (found == nullptr) continue;
    const JsonValue& shot = *found;
    ShotPose& pose = poses[p];
    pose.present = true;
    const JsonValue& rot = shot.index("R");
    for (size_t m = 0; m < 3; ++m) {
      const JsonValue& row = rot.is_array() && m < rot.size() ? rot.at(m) : json_null();
      for (size_t k = 0; k < 3; ++k)
        pose.rotation[3 * m + k] = report_number(row.is_array() && k < row.size() ? row.at(k) : json_null(), 0.0);
    }
    pose.e = report_number(shot.index("E"), 0.0) - origin_e;
    pose.n = report_number(shot.index("N"), 0.0) - origin_n;
    pose.h = report_number(shot.index("h"), 0.0);
  }
  return poses;
}

std::string pair_kind(double heading_i, double heading_j, double de, double dn) {
  constexpr double pi = std::numbers::pi;
  // Folds the heading difference into 0..pi. A difference past the first threshold is replaced by
  // pi minus it, so passes flown in opposite directions compare as near parallel.
  double d = std::fmod(heading_i - heading_j + pi, 2.0 * pi);
  if (d < 0.0) d += 2.0 * pi;
  d = std::abs(d - pi);
  if (d > 2.6179938779914944) d = pi - d;
  // Offset of photo j across photo i's direction of travel (sin h, cos h) in east and north:
  // heading 0 with de 3 and dn 20 gives 3 m. Same line needs a small angle and under 4 m across.
  const double across = std::abs(std::cos(heading_i) * de - std::sin(heading_i) * dn);
  return d < 0.3490658503988659 && across < 4.0 ? "same line" : "cross line";
}

std::optional<PairStats> pair_alignment_stats(const PairContext& context, size_t index) {
  const SeamPair& pair = context.pairs[index];
  const SeamSample& si = *context.samples[pair.i];
  const SeamSample& sj = *context.samples[pair.j];
  // Pair coordinates are grid cells; each k maps into both samples' windows, which contain the
  // pair window since it is their intersection.
  const size_t W = pair.x1 - pair.x0, H = pair.y1 - pair.y0, n = W * H;
  ImageF32 a(W, H, 1), b(W, H, 1);
  std::vector<uint8_t> mask(n, 0);
  std::vector<float> rad(n, 0.0f);
  size_t mask_cells = 0;
  for (size_t r = 0; r < H; ++r) {
    for (size_t c = 0; c < W; ++c) {
      const size_t k = r * W + c;
      const size_t ki = (pair.y0 + r - si.y0) * si.width + (pair.x0 + c - si.x0);
      const size_t kj = (pair.y0 + r - sj.y0) * sj.width + (pair.x0 + c - sj.x0);
      a.data[k] = si.grey[ki];
      b.data[k] = sj.grey[kj];
      mask[k] = si.valid[ki] && sj.valid[kj] ? 1 : 0;
      mask_cells += mask[k];
      rad[k] = std::max(si.radial[ki], sj.radial[kj]);
    }
  }
  // A photo's unseen cells are black: its frame edge would be the strongest edge of the window
  // and mislead the flow about the ground beside it. They take the common area's median grey.
  {
    std::vector<double> common;
    common.reserve(mask_cells * 2);
    for (size_t k = 0; k < n; ++k)
      if (mask[k]) common.push_back(a.data[k]), common.push_back(b.data[k]);
    const float fill = common.empty() ? 0.0f : static_cast<float>(median(common));
    for (size_t r = 0; r < H; ++r)
      for (size_t c = 0; c < W; ++c) {
        const size_t k = r * W + c;
        if (!si.valid[(pair.y0 + r - si.y0) * si.width + (pair.x0 + c - si.x0)]) a.data[k] = fill;
        if (!sj.valid[(pair.y0 + r - sj.y0) * sj.width + (pair.x0 + c - sj.x0)]) b.data[k] = fill;
      }
  }
  // Computing the flow both ways lets the forward-backward error reject cells where the two
  // directions disagree.
  const FlowField ab = optical_flow(a, b, context.flow);
  const FlowField ba = optical_flow(b, a, context.flow);
  const std::vector<float> fb = flow_fb_error(ab, ba, W, H);
  ImageF32 lap = laplacian(a, 3);
  for (float& x : lap.data) x = std::abs(x);
  const ImageF32 texture = box_blur(lap, 9);
  std::vector<uint8_t> keep(n, 0);
  // A cell is measured only where both photos see it, the blurred absolute Laplacian of a exceeds
  // 4 and the forward-backward error is under 0.5; morph_mask then shapes this mask with size 9.
  for (size_t k = 0; k < n; ++k) keep[k] = mask[k] == 1 && texture.data[k] > 4.0f && fb[k] < 0.5f ? 1 : 0;
  const std::vector<uint8_t> measured = morph_mask(keep, W, H, 9, false);
  const size_t count = static_cast<size_t>(std::count(measured.begin(), measured.end(), uint8_t{1}));
  if (count < MIN_MEASURED) return std::nullopt;

  // The misalignment is read only where it is measured.
  const double cm = context.cell * 100.0;
  std::vector<double> all, centre, edge, dx, dy;
  all.reserve(count), dx.reserve(count), dy.reserve(count);
  PairStats stats;
  // measured is a bitset over the window. errors holds the measured cells' errors in row-major
  // order, and row_first[r] is the index in errors of row r's first one, with a final entry (H + 1
  // in all), so the heat map can walk rows without rescanning.
  stats.measured.assign((n + 63) / 64, 0);
  stats.errors.reserve(count);
  stats.row_first.reserve(H + 1);
  for (size_t k = 0; k < n; ++k) {
    if (k % W == 0) stats.row_first.push_back(stats.errors.size());
    if (!measured[k]) continue;
    // Flow is in cells, so its length times the cell size in cm gives the error: (0.6, 0.8) cells
    // at 0.05 m is 5 cm.
    const float err = static_cast<float>(std::hypot(ab.u[k], ab.v[k]) * cm);
    stats.measured[k / 64] |= uint64_t{1} << (k % 64);
    stats.errors.push_back(err);
    all.push_back(err);
    // Centre and edge split on the larger radial value of the two photos, at 0.7 of the way to the
    // frame.
    if (rad[k] <= 0.7f) centre.push_back(err);
    else if (rad[k] > 0.7f) edge.push_back(err);
    dx.push_back(ab.u[k] * cm);
    dy.push_back(ab.v[k] * cm);
  }
  stats.row_first.push_back(stats.errors.size());
  stats.object = JsonValue::empty_object();
  JsonValue& o = stats.object;
  o.set_string("a", file_name_string(context.photos[pair.i].path.string()));
  o.set_string("b", file_name_string(context.photos[pair.j].path.string()));
  o.set_string("kind", pair.kind);
  o.set_f64("overlap", round3(pair.overlap));
  o.set_f64("valid_frac", round3(static_cast<double>(count) / static_cast<double>(std::max<size_t>(mask_cells, 1))));
  o.set_f64("median_cm", median(all));
  o.set_f64("p90_cm", percentile(all, 90.0));
  o.set("centre_cm", centre.empty() ? JsonValue(nullptr) : JsonValue(median(centre)));
  o.set("edge_cm", edge.empty() ? JsonValue(nullptr) : JsonValue(median(edge)));
  o.set_f64("flow_dx_cm", median(dx));
  o.set_f64("flow_dy_cm", median(dy));
  stats.x0 = pair.x0, stats.x1 = pair.x1, stats.y0 = pair.y0, stats.y1 = pair.y1;
  return stats;
}

double median_cm_of_kind(const JsonArray& pairs, std::string_view kind) {
  std::vector<double> values;
  for (const JsonValue& p : pairs) {
    const JsonValue& k = p.index("kind");
    if (!k.is_string() || k.as_string() != kind) continue;
    const JsonValue& m = p.index("median_cm");
    values.push_back(m.is_number() ? m.as_f64() : std::nan(""));
  }
  return median(values);
}

std::array<uint8_t, 3> heat_colour(float t) {
  static constexpr double C[3][6] = {
      {0.13572138, 4.6153926, -42.66032258, 132.13108234, -152.94239396, 59.28637943},
      {0.09140261, 2.19418839, 4.84296658, -14.18503333, 4.27729857, 2.82956604},
      {0.1066733, 12.64194608, -60.58204836, 110.36276771, -89.90310912, 27.34824973},
  };
  const double x = t;
  std::array<uint8_t, 3> q{};
  for (int ch = 0; ch < 3; ++ch) {
    const double* c = C[ch];
    // Each channel is a fifth-degree polynomial in t, evaluated by Horner's rule, clamped to 0..1
    // and truncated to 0..255; the heat map passes t already clamped to 0..1.
    const double p = std::clamp(c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * (c[4] + x * c[5])))), 0.0, 1.0);
    q[ch] = static_cast<uint8_t>(std::clamp(p * 255.0, 0.0, 255.0));
  }
  return q;
}

std::filesystem::path report_named_file(std::string_view stored, const std::filesystem::path& report_dir) {
  std::filesystem::path path{std::string(stored)};
  // Only the file name of a relative stored path is kept, under the report's directory:
  // sub/ground.tif with report_dir run gives run/ground.tif. Absolute paths, and any path when
  // report_dir is empty, are used as stored.
  if (path.is_relative() && !report_dir.empty()) return report_dir / path.filename();
  return path;
}

std::expected<SeamAnalysis, std::string> analyse_seams(std::span<const ImageMeta> photos, const JsonValue& report,
                                                       double origin_e, double origin_n, uint64_t workers,
                                                       const FlowOptions& flow,
                                                       const std::filesystem::path& report_dir) {
  // Uses a flat ground at ground_z unless the surface file exists and loads. Failures keep the
  // plane without an error, and the error_code keeps the file test from throwing.
  Surface surface = Surface::plane(report_number(report.index("ground_z"), 0.0));
  if (const JsonValue& file = report.index("surface_file"); file.is_string()) {
    const std::filesystem::path path = report_named_file(file.as_string(), report_dir);
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec))
      if (auto loaded = load_surface(path.string(), origin_e, origin_n)) surface = std::move(*loaded);
  }
  // Poses are read before the grid because the grid's cell is bounded by the median sample pixel
  // size at the surface's reference height.
  const std::vector<ShotPose> poses = shot_poses(photos, report, origin_e, origin_n);
  auto grid = analysis_grid(report, origin_e, origin_n,
                            sample_ground_pixel(poses, photos, surface_reference_height(surface)));
  if (!grid) return std::unexpected(grid.error());
  const AnalysisGrid& g = *grid;

  const SamplingContext sampling{poses, photos, &surface, g};
  // At most four photos are sampled at once, each holding a half-size decode.
  const size_t sample_budget = std::min<size_t>(sample_threads(workers, photos.size()), 4);
  const std::vector<std::optional<SeamSample>> samples =
      par_map(photos.size(), sample_budget, [&](size_t i) { return diag_sample_image(sampling, i); });

  std::vector<double> heading(photos.size(), 0.0);
  std::vector<size_t> valid_count(photos.size(), 0);
  for (size_t p = 0; p < photos.size(); ++p) {
    // The heading is read from the rotation's second row; pair_kind takes its direction of travel
    // from this angle.
    if (poses[p].present) heading[p] = std::atan2(-poses[p].rotation[3], -poses[p].rotation[4]);
    if (samples[p]) valid_count[p] = static_cast<size_t>(std::count(samples[p]->valid.begin(), samples[p]->valid.end(), uint8_t{1}));
  }

  std::vector<SeamPair> pairs;
  for (size_t i = 0; i < photos.size(); ++i) {
    if (!samples[i]) continue;
    const SeamSample& a = *samples[i];
    for (size_t j = i + 1; j < photos.size(); ++j) {
      if (!samples[j]) continue;
      const SeamSample& b = *samples[j];
      SeamPair pair;
      pair.x0 = std::max(a.x0, b.x0);
      pair.x1 = std::min(a.x0 + a.width, b.x0 + b.width);
      pair.y0 = std::max(a.y0, b.y0);
      pair.y1 = std::min(a.y0 + a.height, b.y0 + b.height);
      // Windows must overlap by more than 16 cells each way. overlap then divides the commonly
      // valid cells by the smaller valid count: 3000 of min(10000, 20000) gives 0.3.
      if (!(pair.x0 + 16 < pair.x1 && pair.y0 + 16 < pair.y1)) continue;
      size_t common = 0;
      for (uint64_t y = pair.y0; y < pair.y1; ++y)
        for (uint64_t x = pair.x0; x < pair.x1; ++x)
          common += a.valid[(y - a.y0) * a.width + (x - a.x0)] & b.valid[(y - b.y0) * b.width + (x - b.x0)];
      pair.overlap = static_cast<double>(common) /
                     static_cast<double>(std::max<size_t>(std::min(valid_count[i], valid_count[j]), 1));
      if (pair.overlap < MIN_OVERLAP) continue;
      pair.kind = pair_kind(heading[i], heading[j], poses[j].e - poses[i].e, poses[j].n - poses[i].n);
      pair.i = i;
      pair.j = j;
      pairs.push_back(std::move(pair));
    }
  }

  // Largest windows first, so that the threads finish together rather than one working on
  // a large pair while the others wait; the results go back to pair order.
  const PairContext pair_context{pairs, samples, photos, g.cell, flow};
  std::vector<size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto cells_of_pair = [&](size_t k) { return (pairs[k].x1 - pairs[k].x0) * (pairs[k].y1 - pairs[k].y0); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cells_of_pair(a) > cells_of_pair(b); });
  std::vector<std::optional<PairStats>> by_size = par_map(
      pairs.size(), sample_threads(workers, pairs.size()), [&](size_t k) { return pair_alignment_stats(pair_context, order[k]); });
  std::vector<std::optional<PairStats>> stats(pairs.size());
  for (size_t k = 0; k < order.size(); ++k) stats[order[k]] = std::move(by_size[k]);
  by_size.clear();

  const size_t cells = static_cast<size_t>(g.nx) * static_cast<size_t>(g.ny);
  JsonArray pair_objects;
  for (auto& s : stats)
    if (s) pair_objects.push_back(std::move(s->object));

  // The heat map by bands of grid rows on the workers: each cell still takes the pairs'
  // errors and the samples' grey in pair and photo order.
  SeamAnalysis out;
  out.heat_map = ImageU8(g.nx, g.ny, 3);
  std::vector<float> sum(cells, 0.0f), hits(cells, 0.0f);
  std::vector<uint8_t> grey(cells, 0);
  // Bands of about 2^18 cells (262144 / nx rows, at least one). Each band writes only its own rows
  // of sum, hits, grey and the image, so workers share no cell.
  par_rows(g.ny, std::max<size_t>((size_t{1} << 18) / std::max<uint64_t>(g.nx, 1), 1), std::max<uint64_t>(workers, 1),
           [&](size_t first, size_t last) {
             for (const auto& st : stats) {
               if (!st) continue;
               const size_t W = st->x1 - st->x0;
               // row_first gives m, the position in errors of this row's first measured cell. m
               // advances with each measured cell even when its error is skipped, keeping the two
               // in step.
               for (size_t y = std::max<size_t>(first, st->y0); y < std::min<size_t>(last, st->y1); ++y)
                 for (size_t c = 0, m = st->row_first[y - st->y0]; c < W; ++c) {
                   const size_t k = (y - st->y0) * W + c;
                   if (!((st->measured[k / 64] >> (k % 64)) & 1)) continue;
                   const float e = st->errors[m++];
                   if (!(e >= 0.0f)) continue;
                   const size_t cell = y * g.nx + st->x0 + c;
                   sum[cell] += e;
                   hits[cell] += 1.0f;
                 }
             }
             for (const auto& sp : samples) {
               if (!sp) continue;
               // Later photos overwrite earlier ones, so a cell shows the grey of the last photo
               // in order that sees it.
               for (size_t y = std::max<size_t>(first, sp->y0); y < std::min<size_t>(last, sp->y0 + sp->height); ++y)
                 for (size_t c = 0; c < sp->width; ++c) {
                   const size_t k = (y - sp->y0) * sp->width + c;
                   if (sp->valid[k]) grey[y * g.nx + sp->x0 + c] = static_cast<uint8_t>(std::clamp(sp->grey[k], 0.0f, 255.0f));
                 }
             }
             for (size_t cell = first * g.nx; cell < last * g.nx; ++cell) {
               uint8_t* px = out.heat_map.data.data() + 3 * cell;
               const float gv = grey[cell];
               if (hits[cell] > 0.0f) {
                 // A mean error of 30 cm or more gives the top colour, and 15 cm gives t 0.5. The
                 // colour is blended 55% with 45% of the ground grey; unmeasured cells show the
                 // grey at a third.
                 const float t = std::clamp(sum[cell] / hits[cell] / 30.0f, 0.0f, 1.0f);
                 const auto q = heat_colour(t);
                 for (int ch = 0; ch < 3; ++ch)
                   px[ch] = static_cast<uint8_t>(std::clamp(static_cast<float>(q[ch]) * 0.55f + gv * 0.45f, 0.0f, 255.0f));
               } else {
                 for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<uint8_t>(std::clamp(gv / 3.0f, 0.0f, 255.0f));
               }
             }
           });

  JsonValue summary = JsonValue::empty_object();
  summary.set_u64("pairs", pair_objects.size());
  summary.set_f64("grid_cm", g.cell * 100.0);
  std::vector<double> medians, edges;
  for (const JsonValue& p : pair_objects) {
    // Missing values enter as NaN, and any non-finite median is written as null.
    medians.push_back(report_number(p.index("median_cm"), std::nan("")));
    const JsonValue& e = p.index("edge_cm");
    edges.push_back(e.is_number() ? e.as_f64() : std::nan(""));
  }
  summary.set("median_cm", finite_or_null(median(medians)));
  summary.set("sequence_median_cm", finite_or_null(median_cm_of_kind(pair_objects, "same line")));
  summary.set("side_median_cm", finite_or_null(median_cm_of_kind(pair_objects, "cross line")));
  summary.set("edge_median_cm", finite_or_null(median(edges)));
  out.seams = JsonValue::empty_object();
  out.seams.set("summary", std::move(summary));
  out.seams.set("pairs", JsonValue(std::move(pair_objects)));
  return out;
}

}  // namespace tsl
