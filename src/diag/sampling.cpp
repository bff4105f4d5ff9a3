/*
 * Projects one photo onto a window of the analysis grid. The photo's ground footprint bounds the
 * window. Grid nodes every NODE_STEP cells are projected into the photo and upsampled to every
 * cell, and the half-size decode is sampled there. Each cell gets a rounded grey value, a validity
 * flag and a radial distance from the photo centre.
 */
#include "diag/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geo/footprint.h"
#include "grid/proj_grid.h"
#include "img/ops/grid.h"
#include "img/ops/luma.h"
#include "img/ops/sample.h"
#include "imageio/load_image.h"
#include "imageio/srgb.h"

namespace tsl {

namespace {

constexpr uint64_t NODE_STEP = 8;

}  // namespace

std::optional<SeamSample> diag_sample_image(const SamplingContext& context, size_t index) {
  const ShotPose& pose = context.poses[index];
  const ImageMeta& photo = context.photos[index];
  if (!pose.present || !photo.lens || context.surface == nullptr) return std::nullopt;
  const CameraModel& camera = *photo.lens;
  const AnalysisGrid& g = context.grid;
  const Surface& surface = *context.surface;

  const Polygon outline = footprint(camera, pose.rotation, {pose.e, pose.n, pose.h}, ground_heights(surface), 8);
  double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
  double min_y = min_x, max_y = -min_x;
  for (const Vec2& p : outline) {
    // Converts metres to fractional cell coordinates; y counts down from top_n since rows run from
    // the north. Non-finite outline points are skipped.
    const double cx = (p.x - g.left_e) / g.cell, cy = (g.top_n - p.y) / g.cell;
    if (std::isfinite(cx)) min_x = std::min(min_x, cx), max_x = std::max(max_x, cx);
    if (std::isfinite(cy)) min_y = std::min(min_y, cy), max_y = std::max(max_y, cy);
  }
  if (!std::isfinite(min_x) || !std::isfinite(min_y)) return std::nullopt;
  // Window bounds in floating point first: a footprint far off the grid must not wrap.
  const double fx0 = std::max(std::floor(min_x), 0.0);
  const double fy0 = std::max(std::floor(min_y), 0.0);
  // ceil + 1 keeps the cell holding the farthest point: min_x -3.2 and max_x 20.4 on a 100-cell
  // grid give columns 0 up to 22 exclusive. The test below needs at least 9 cells each way and
  // also fails on NaN.
  const double fx1 = std::min(static_cast<double>(g.nx), std::ceil(max_x) + 1.0);
  const double fy1 = std::min(static_cast<double>(g.ny), std::ceil(max_y) + 1.0);
  if (!(fx0 + 8.0 < fx1) || !(fy0 + 8.0 < fy1)) return std::nullopt;

  SeamSample s;
  s.x0 = static_cast<uint64_t>(fx0);
  s.y0 = static_cast<uint64_t>(fy0);
  s.width = static_cast<uint64_t>(fx1) - s.x0;
  s.height = static_cast<uint64_t>(fy1) - s.y0;

  const OutputGrid lattice{.windows = {}, .left_e = g.left_e, .top_n = g.top_n, .gsd = g.cell};
  const ProjGrid nodes = build_proj_grid(photo, pose.rotation, {pose.e, pose.n, pose.h}, surface, lattice, NODE_STEP,
                                         s.x0, s.x0 + s.width, s.y0, s.y0 + s.height);
  const std::vector<float> xs = upsample_grid(nodes.xs, nodes.rows, nodes.cols, s.height, s.width, NODE_STEP);
  const std::vector<float> ys = upsample_grid(nodes.ys, nodes.rows, nodes.cols, s.height, s.width, NODE_STEP);

  auto decoded = load_image(photo, DIAG_SAMPLE_SCALE);
  if (!decoded) return std::nullopt;
  const float sx = static_cast<float>(decoded->scale_x), sy = static_cast<float>(decoded->scale_y);
  const float w = static_cast<float>(photo.width), h = static_cast<float>(photo.height);

  const size_t n = s.width * s.height;
  s.grey.assign(n, 0.0f);
  s.valid.assign(n, 0);
  s.radial.assign(n, 9.0f);
  std::array<float, 4> px{};
  for (size_t k = 0; k < n; ++k) {
    const float x = xs[k], y = ys[k];
    // Cells projecting within 2 px of the left or top edge, or 3 px of the right or bottom edge,
    // stay invalid; a NaN coordinate fails every comparison too.
    if (!(2.0f < x && x < w - 3.0f && 2.0f < y && y < h - 3.0f)) continue;
    // Full-size pixel coordinates are mapped to the decode through pixel centres: x = 100 with sx
    // = 0.5 reads at 49.75.
    sample_u16(decoded->image, (x + 0.5f) * sx - 0.5f, (y + 0.5f) * sy - 0.5f, false, BorderMode::Zero, px);
    float rgb[3];
    for (int c = 0; c < 3; ++c) rgb[c] = srgb_encode(px[c] / 65535.0f);
    s.grey[k] = std::round(luma(rgb[0], rgb[1], rgb[2]) * 255.0f);
    s.valid[k] = 1;
    // Normalised distance from the centre along each axis, the larger one taken: 0 at the centre
    // and 1 on the frame. An x at three quarters of the width gives rx 0.5.
    const float rx = std::abs(x - w / 2.0f) / (w / 2.0f), ry = std::abs(y - h / 2.0f) / (h / 2.0f);
    s.radial[k] = std::fmax(rx, ry);  // fmax ignores a NaN term
  }
  return s;
}

}  // namespace tsl
