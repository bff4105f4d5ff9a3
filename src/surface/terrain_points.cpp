// Triangulating the verified correspondences of the tie pairs into points.
#include <algorithm>
#include <cmath>
#include <limits>

#include "img/image.h"
#include "surface/terrain.h"
#include "surface/terrain_detail.h"
#include "util/error.h"
#include "util/par.h"

namespace tsl {

namespace terrain_detail {

namespace {

// 1 - cos^2(2 degrees): rays closer to parallel than this give no usable point.
constexpr double PARALLEL_LIMIT = 0.001217974870087876;

// Correspondences triangulated as one work item: a few milliseconds of work, so that the
// items of a few pairs spread over the workers and thread starts are lost in it.
constexpr size_t TRIANGULATE_PIECE = 4096;

Vec3 ray(const CameraModel& cam, const Mat3& r, const Vec2& pixel) {
  const Vec2 ideal = cam.unproject(pixel.x, pixel.y);
  const Vec2 n = selfcal_distort(ideal.x, ideal.y, cam.selfcal);
  // R^T (x, y, 1): the camera's direction in world coordinates.
  Vec3 d = {r[0] * n.x + r[3] * n.y + r[6], r[1] * n.x + r[4] * n.y + r[7], r[2] * n.x + r[5] * n.y + r[8]};
  const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (double& c : d) c /= len;
  return d;
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

const CameraModel& lens_of(const ImageMeta& photo) {
  if (!photo.lens) internal_error("lens");
  return *photo.lens;
}

}  // namespace terrain_detail

using namespace terrain_detail;

std::vector<Vec3> triangulate_ties(const PlacedPhotos& photos, std::span<const PairMatch> ties) {
  const auto& [images, rotations, positions] = photos;
  // Every correspondence gets a slot at its place in pair and correspondence order; a
  // rejected one is marked and squeezed out afterwards, so the list keeps that order
  // whatever the threads.
  struct Piece {
    size_t pair, first, last, slot;
  };
  std::vector<Piece> pieces;
  size_t total = 0;
  for (size_t k = 0; k < ties.size(); ++k) {
    const PairMatch& pair = ties[k];
    if (pair.i >= images.size() || pair.j >= images.size()) internal_error("tie pair names a photo outside the set");
    if (pair.b_all.size() < pair.a_all.size()) internal_error("tie pair has fewer b than a points");
    if (pair.a_all.size() < 5) continue;
    lens_of(images[pair.i]);
    lens_of(images[pair.j]);
    for (size_t q = 0; q < pair.a_all.size(); q += TRIANGULATE_PIECE)
      pieces.push_back({k, q, std::min(q + TRIANGULATE_PIECE, pair.a_all.size()), total + q});
    total += pair.a_all.size();
  }
  constexpr double REJECTED = std::numeric_limits<double>::quiet_NaN();
  std::vector<Vec3> points = make_zeroed<Vec3>(total);
  par_rows(pieces.size(), 1, cpu_budget(), [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) {
      const Piece& piece = pieces[k];
      const PairMatch& pair = ties[piece.pair];
      const CameraModel& ci = *images[pair.i].lens;
      const CameraModel& cj = *images[pair.j].lens;
      const Vec3& pi = positions[pair.i];
      const Vec3& pj = positions[pair.j];
      const Vec3 w0 = {pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]};
      Vec3* out = points.data() + piece.slot;
      for (size_t q = piece.first; q < piece.last; ++q) {
        Vec3& point = out[q - piece.first];
        point = {REJECTED, REJECTED, REJECTED};
        const Vec3 di = ray(ci, rotations[pair.i], pair.a_all[q]);
        const Vec3 dj = ray(cj, rotations[pair.j], pair.b_all[q]);
        const double b = dot(di, dj);
        const double denom = 1.0 - b * b;
        if (!(denom > PARALLEL_LIMIT)) continue;
        const double d = dot(di, w0), e = dot(dj, w0);
        const double ti = (b * e - d) / denom;
        const double tj = (e - b * d) / denom;
        if (!(ti > 0.0 && tj > 0.0)) continue;
        const Vec3 xi = {pi[0] + ti * di[0], pi[1] + ti * di[1], pi[2] + ti * di[2]};
        const Vec3 xj = {pj[0] + tj * dj[0], pj[1] + tj * dj[1], pj[2] + tj * dj[2]};
        const double gap = std::sqrt((xi[0] - xj[0]) * (xi[0] - xj[0]) + (xi[1] - xj[1]) * (xi[1] - xj[1]) +
                                     (xi[2] - xj[2]) * (xi[2] - xj[2]));
        if (!(gap < 2.5 * ((ti + tj) / 2.0) / ci.fx)) continue;
        point = {(xi[0] + xj[0]) / 2.0, (xi[1] + xj[1]) / 2.0, (xi[2] + xj[2]) / 2.0};
      }
    }
  });
  // A kept point is finite (the gap test fails on NaN), so NaN marks exactly the rejected.
  std::erase_if(points, [](const Vec3& p) { return std::isnan(p[0]); });
  return points;
}

}  // namespace tsl
