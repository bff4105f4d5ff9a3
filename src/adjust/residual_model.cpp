/*
 * Evaluates the adjustment's ground-space model. camera_poses turns a parameter vector into
 * rotations, positions, lens terms and a ground height. project_observation cuts one observation's
 * ray with the horizontal plane at a height and can also return its derivatives. tie_sigma and
 * relief_prior put tie gaps and tie heights into sigma units. tie_residuals runs tie_gap over the
 * active ties in parallel blocks, and residual_vector appends the pose, ground, lens and relief
 * priors in a fixed order. share_track_heights fills tie_height and height_tie, which
 * height_of_tie and tie_of_height read.
 */
#include "adjust/residual_model.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "adjust/threads.h"
#include "geo/camera.h"
#include "util/error.h"
#include "util/par.h"

namespace tsl {
namespace {

// Ties per parallel item of the residual pass: large enough that the item overhead vanishes,
// small enough that a few thousand ties still spread over the workers.
constexpr size_t TIES_PER_ITEM = 2048;

// Below this camera height above a tie the ground sampling distance stops shrinking, so the
// sigma stays positive for cameras at or under the tie.
constexpr double MIN_HEIGHT_ABOVE_TIE_M = 0.5;

// A ray this close to horizontal is cut as if it dropped 1e-6 per unit: a far but finite
// ground point instead of a division by zero.
constexpr double MIN_RAY_DZ = 1e-6;

// The lens terms of the photo's camera group are a slice of T values starting at group * T. For
// example, group 2 with T = 6 reads lens_terms[12..17].
std::span<const double> group_terms(const AdjustProblem& problem, const PoseState& poses, size_t photo) {
  const size_t t = problem.terms_per_group;
  return std::span<const double>(poses.lens_terms).subspan(problem.photo_group[photo] * t, t);
}

// Derivative of selfcal_distort at (x, y) by each of its six terms: (d x', d y').
std::array<Vec2, 6> selfcal_term_derivatives(double x, double y) {
  // Entry k is the derivative by term k; with T = 2 callers read only the first two entries.
  const double r2 = x * x + y * y;
  return {{{x * r2, y * r2}, {x * r2 * r2, y * r2 * r2}, {1.0, 0.0}, {0.0, 1.0}, {2 * x * y, r2 + 2 * y * y},
           {r2 + 2 * x * x, 2 * x * y}}};
}

TieGap tie_gap(const AdjustProblem& problem, const PoseState& poses, std::span<const double> params, size_t t) {
  // In the relief stage a tie is cut at its own height parameter, which may be shared with its
  // track; otherwise it is cut at the common ground height stored at 6n.
  const double h = poses.has_heights ? params[problem.first_height + height_of_tie(problem, t)] : poses.ground;
  const GroundHit a = project_observation(problem, poses, problem.tie_photo_a[t], problem.obs_a[t].x,
                                          problem.obs_a[t].y, h, false);
  const GroundHit b = project_observation(problem, poses, problem.tie_photo_b[t], problem.obs_b[t].x,
                                          problem.obs_b[t].y, h, false);
  // The sigma is taken at the same height both rays were cut at.
  return {a.east, a.north, b.east, b.north, h, tie_sigma(problem, poses.positions, t, h).sigma};
}

// Union-find root of tie t, with path halving.
uint32_t track_root(std::vector<uint32_t>& parent, uint32_t t) {
  while (parent[t] != t) t = parent[t] = parent[parent[t]];
  return t;
}

}  // namespace

// Only bytes equal to 1 count, matching the mask[t] == 1 tests elsewhere; other nonzero values are
// inactive.
size_t active_count(std::span<const uint8_t> mask) {
  return static_cast<size_t>(std::count(mask.begin(), mask.end(), uint8_t{1}));
}

Mat3 rotation_increment(double w0, double w1, double w2) {
  // Rodrigues form I + a[w]x + b[w]x^2 with a = sin θ / θ and b = (1 - cos θ) / θ².
  const double theta = std::sqrt(w0 * w0 + w1 * w1 + w2 * w2);
  double a = 1.0;
  double b = 0.5;
  // Below 1e-9 the ratios would be 0/0, so their limits 1 and 1/2 are used instead; the error is
  // of order θ², which is below double rounding there.
  if (theta >= 1e-9) {
    a = std::sin(theta) / theta;
    b = (1.0 - std::cos(theta)) / (theta * theta);
  }
  return {1 - b * (w1 * w1 + w2 * w2), b * w0 * w1 - a * w2,       b * w0 * w2 + a * w1,
          b * w0 * w1 + a * w2,       1 - b * (w0 * w0 + w2 * w2), b * w1 * w2 - a * w0,
          b * w0 * w2 - a * w1,       b * w1 * w2 + a * w0,       1 - b * (w0 * w0 + w1 * w1)};
}

PoseState camera_poses(const AdjustProblem& problem, std::span<const double> params) {
  const size_t n = problem.photo_count;
  // The parameters must reach P0, and the metadata must hold n rotations and n positions.
  if (params.size() < problem.first_height || problem.rotations0.size() != n || problem.positions0.size() != n)
    internal_error("adjustment parameter vector shorter than its problem");
  PoseState s;
  s.rotations.resize(n);
  s.positions.resize(n);
  for (size_t p = 0; p < n; ++p) {
    // Rotation corrections sit at 6p+3 .. 6p+5, and position corrections at 6p .. 6p+2.
    const Mat3 rd = rotation_increment(params[6 * p + 3], params[6 * p + 4], params[6 * p + 5]);
    const Mat3& r0 = problem.rotations0[p];
    Mat3& r = s.rotations[p];
    // Row-major product r = rd · r0, so the increment acts on the camera side of the metadata
    // rotation.
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j)
        r[3 * i + j] = rd[3 * i] * r0[j] + rd[3 * i + 1] * r0[3 + j] + rd[3 * i + 2] * r0[6 + j];
    for (size_t k = 0; k < 3; ++k) s.positions[p][k] = problem.positions0[p][k] + params[6 * p + k];
  }
  const size_t lens = problem.group_count * problem.terms_per_group;
  // Without self-calibration the lens terms are zeros of the full G * T length, so group_terms can
  // still slice them.
  if (problem.selfcal)
    s.lens_terms.assign(params.begin() + 6 * n + 1, params.begin() + 6 * n + 1 + lens);
  else
    s.lens_terms.assign(lens, 0.0);
  s.ground = params[6 * n];
  // The vector carries tie heights exactly when it is longer than P0.
  s.has_heights = params.size() > problem.first_height;
  return s;
}

GroundHit project_observation(const AdjustProblem& problem, const PoseState& poses, size_t photo, double x, double y,
                              double height, bool with_derivatives) {
  double xs = x;
  double ys = y;
  // The self-calibration distortion is applied to the observation before the ray is built.
  if (problem.selfcal) {
    const Vec2 d = selfcal_distort(x, y, group_terms(problem, poses, photo));
    xs = d.x;
    ys = d.y;
  }
  const Mat3& r = poses.rotations[photo];
  const Vec3& c = poses.positions[photo];
  // r is world-to-camera, so the world ray is rᵀ(xs, ys, 1): the columns of r taken as rows.
  const double de = r[0] * xs + r[3] * ys + r[6];
  const double dn = r[1] * xs + r[4] * ys + r[7];
  double dz = r[2] * xs + r[5] * ys + r[8];
  // Small z steps of either sign become -1e-6. For example, 5e-7 is replaced by -1e-6.
  if (std::abs(dz) < MIN_RAY_DZ) dz = -MIN_RAY_DZ;
  // For example, a camera at 100 m, a height of 0 and dz = -1 give lambda = 100, so the point is c
  // + 100 · d.
  const double lambda = (height - c[2]) / dz;
  GroundHit hit;
  hit.east = c[0] + lambda * de;
  hit.north = c[1] + lambda * dn;
  hit.lambda = lambda;
  if (!with_derivatives) return hit;

  const double se = de / dz;
  const double sn = dn / dz;
  // Moving the camera east or north moves the point one to one. Raising it by 1 changes lambda by
  // -1/dz, which shifts the point by -se and -sn.
  hit.d_position[0] = {1.0, 0.0, -se};
  hit.d_position[1] = {0.0, 1.0, -sn};
  hit.d_height = {se, sn};
  // A change u of the ray moves the ground point by lambda (u - (d / dz) u_z).
  auto add_ray_change = [&](double ux, double uy, double uz, double& east, double& north) {
    const double ue = r[0] * ux + r[3] * uy + r[6] * uz;
    const double un = r[1] * ux + r[4] * uy + r[7] * uz;
    const double uzw = r[2] * ux + r[5] * uy + r[8] * uz;
    east = lambda * (ue - se * uzw);
    north = lambda * (un - sn * uzw);
  };
  // m x e_j for m = (x', y', 1).
  const double cross[3][3] = {{0.0, 1.0, -ys}, {-1.0, 0.0, xs}, {ys, -xs, 0.0}};
  // Column j of d_rotation is the ground-point change for a small rotation about camera axis j.
  for (size_t j = 0; j < 3; ++j)
    add_ray_change(cross[j][0], cross[j][1], cross[j][2], hit.d_rotation[0][j], hit.d_rotation[1][j]);
  if (problem.selfcal) {
    // Lens derivatives are taken at the undistorted point (x, y). They change only the image-plane
    // part of the ray, so uz = 0.
    const std::array<Vec2, 6> dv = selfcal_term_derivatives(x, y);
    for (size_t k = 0; k < problem.terms_per_group && k < 6; ++k)
      add_ray_change(dv[k].x, dv[k].y, 0.0, hit.d_lens[0][k], hit.d_lens[1][k]);
  }
  return hit;
}

TieSigma tie_sigma(const AdjustProblem& problem, std::span<const Vec3> positions, size_t tie, double height) {
  const size_t a = problem.tie_photo_a[tie];
  const size_t b = problem.tie_photo_b[tie];
  // Heights of both cameras above the tie's cutting plane.
  const double e_a = positions[a][2] - height;
  const double e_b = positions[b][2] - height;
  const double k = 0.5 * problem.tie_scale[tie];
  TieSigma s;
  // For example, scale 1, both cameras 100 m above the tie and focal 4000 give 0.5 · (0.025 +
  // 0.025) = 0.025 m.
  s.sigma = k * (std::max(e_a, MIN_HEIGHT_ABOVE_TIE_M) / problem.focal[a] +
                 std::max(e_b, MIN_HEIGHT_ABOVE_TIE_M) / problem.focal[b]);
  // Where the floor applies, sigma does not depend on that camera's height, so the derivative is
  // 0.
  s.d_a = e_a > MIN_HEIGHT_ABOVE_TIE_M ? k / problem.focal[a] : 0.0;
  s.d_b = e_b > MIN_HEIGHT_ABOVE_TIE_M ? k / problem.focal[b] : 0.0;
  return s;
}

ReliefPrior relief_prior(const AdjustProblem& problem, std::span<const double> params, size_t height) {
  const size_t n = problem.photo_count;
  const double ground = params[6 * n];
  // An empty centre list centres every prior on the ground height.
  const double centre = problem.relief_centre.empty() ? 0.0 : problem.relief_centre[height];
  const double u = params[problem.first_height + height] - ground - centre;
  ReliefPrior r;
  // The negated test also sends a NaN reference height to the plain-metre prior.
  if (!(problem.relief_ref_height > 0.0)) {
    r.value = u / problem.sigma_relief;
    r.d_height = 1.0 / problem.sigma_relief;
    r.d_ground = -r.d_height;
    return r;
  }
  const size_t tie = tie_of_height(problem, height);
  const size_t a = problem.tie_photo_a[tie];
  const size_t b = problem.tie_photo_b[tie];
  // Camera heights are read from the parameters directly: metadata height plus the correction at
  // 6p+2.
  const double za = problem.positions0[a][2] + params[6 * a + 2];
  const double zb = problem.positions0[b][2] + params[6 * b + 2];
  const double e = 0.5 * (za + zb) - ground;
  const double k = problem.relief_ref_height / problem.sigma_relief;
  // The centre is a share of the reference height, so it scales with the block as the tie
  // heights do: in metres it would pull the block's scale towards whatever scale the centres
  // were measured at. value = k ((height - ground) / e - centre / ref).
  const double lifted = e > MIN_HEIGHT_ABOVE_TIE_M ? e : MIN_HEIGHT_ABOVE_TIE_M;
  // For example, with ref 100 and sigma 20, k = 5. Then e = 100, height - ground = 30 and centre =
  // 10 give rel = 0.3 and value = 5 · (0.3 - 0.1) = 1.0.
  const double rel = (u + centre) / lifted;
  r.d_height = k / lifted;
  r.value = k * (rel - centre / problem.relief_ref_height);
  // At or under the floor, e is a constant, so the camera derivatives stay 0 and only the ground
  // enters through u.
  if (!(e > MIN_HEIGHT_ABOVE_TIE_M)) {
    r.d_ground = -r.d_height;
    return r;
  }
  // d(rel) / d ground = (rel - 1) / e; by a camera height -0.5 rel / e.
  r.d_ground = k * (rel - 1.0) / e;
  r.d_a = -0.5 * k * rel / e;
  r.d_b = r.d_a;
  return r;
}

std::vector<TieGap> tie_residuals(const AdjustProblem& problem, std::span<const double> params,
                                  std::span<const uint8_t> mask) {
  // The poses are built once and shared read-only by all workers.
  const PoseState poses = camera_poses(problem, params);
  std::vector<size_t> active;
  active.reserve(mask.size());
  for (size_t t = 0; t < mask.size(); ++t)
    if (mask[t] == 1) active.push_back(t);
  // For example, 5000 active ties make 3 items of 2048, 2048 and 904 ties.
  const size_t items = (active.size() + TIES_PER_ITEM - 1) / TIES_PER_ITEM;
  auto blocks = par_map(items, adjust_threads(items), [&](size_t k) {
    std::vector<TieGap> out;
    const size_t end = std::min(active.size(), (k + 1) * TIES_PER_ITEM);
    for (size_t i = k * TIES_PER_ITEM; i < end; ++i) out.push_back(tie_gap(problem, poses, params, active[i]));
    return out;
  });
  std::vector<TieGap> gaps;
  gaps.reserve(active.size());
  // The blocks are joined in the order returned; callers such as robust_rounds pair gap i with the
  // i-th active tie of the mask.
  for (auto& block : blocks) gaps.insert(gaps.end(), block.begin(), block.end());
  return gaps;
}

std::vector<double> residual_vector(const AdjustProblem& problem, std::span<const double> params,
                                    std::span<const uint8_t> mask) {
  const std::vector<TieGap> gaps = tie_residuals(problem, params, mask);
  const size_t n = problem.photo_count;
  const size_t lens = problem.selfcal ? problem.group_count * problem.terms_per_group : 0;
  // Zero outside the relief stage, where the vector ends at P0.
  const size_t heights = params.size() - problem.first_height;
  std::vector<double> r;
  r.reserve(2 * gaps.size() + 6 * n + 1 + lens + heights);
  // Tie rows come first. The solver treats exactly the first 2 · active_count rows with the robust
  // loss.
  for (const TieGap& g : gaps) {
    r.push_back((g.east_a - g.east_b) / g.sigma);
    r.push_back((g.north_a - g.north_b) / g.sigma);
  }
  for (size_t p = 0; p < n; ++p)
    for (size_t k = 0; k < 6; ++k) r.push_back(params[6 * p + k] / problem.pose_sigma[k]);
  r.push_back(params[6 * n] / problem.sigma_ground);
  for (size_t l = 0; l < lens; ++l)
    r.push_back((params[6 * n + 1 + l] - problem.lens_prior_mean[l]) / problem.lens_prior_sigma[l]);
  // Every tie height gets a prior row, whether or not its ties are active.
  for (size_t j = 0; j < heights; ++j) r.push_back(relief_prior(problem, params, j).value);
  return r;
}

void share_track_heights(AdjustProblem& problem) {
  const size_t ties = problem.tie_photo_a.size();
  struct Observation {
    size_t photo;
    double x, y;
    uint32_t tie;
  };
  std::vector<Observation> obs;
  obs.reserve(2 * ties);
  // A NaN would break the sort's ordering.
  auto add = [&](size_t photo, Vec2 o, size_t t) {
    // Observations that are not finite join no track.
    if (std::isfinite(o.x) && std::isfinite(o.y)) obs.push_back({photo, o.x, o.y, static_cast<uint32_t>(t)});
  };
  for (size_t t = 0; t < ties; ++t) {
    add(problem.tie_photo_a[t], problem.obs_a[t], t);
    add(problem.tie_photo_b[t], problem.obs_b[t], t);
  }
  auto point_less = [](const Observation& l, const Observation& r) {
    return std::tie(l.photo, l.x, l.y) < std::tie(r.photo, r.x, r.y);
  };
  auto same_point = [](const Observation& l, const Observation& r) {
    return l.photo == r.photo && l.x == r.x && l.y == r.y;
  };
  // Equal points are ordered by tie number, so the result does not depend on how the sort handles
  // ties.
  std::sort(obs.begin(), obs.end(), [&](const Observation& l, const Observation& r) {
    return point_less(l, r) || (!point_less(r, l) && l.tie < r.tie);
  });
  std::vector<uint32_t> parent(ties);
  for (size_t t = 0; t < ties; ++t) parent[t] = static_cast<uint32_t>(t);
  // Neighbours with the same photo and point share a feature, so their ties are unioned.
  for (size_t k = 1; k < obs.size(); ++k)
    if (same_point(obs[k - 1], obs[k])) {
      const uint32_t a = track_root(parent, obs[k - 1].tie), b = track_root(parent, obs[k].tie);
      // Because the smaller root always wins, a track's root is its lowest tie index.
      parent[std::max(a, b)] = std::min(a, b);  // the root stays the track's first tie
    }
  // Tracks with two points in one photo: sorted by (track, photo, point), such a track shows
  // one photo twice with different points.
  std::vector<uint8_t> broken(ties, 0);
  for (Observation& o : obs) o.tie = track_root(parent, o.tie);
  std::sort(obs.begin(), obs.end(), [&](const Observation& l, const Observation& r) {
    return l.tie != r.tie ? l.tie < r.tie : point_less(l, r);
  });
  // Within a track, one photo's observations are contiguous after the sort. Two different points
  // of that photo therefore appear as some adjacent unequal pair.
  for (size_t k = 1; k < obs.size(); ++k)
    if (obs[k - 1].tie == obs[k].tie && obs[k - 1].photo == obs[k].photo && !same_point(obs[k - 1], obs[k]))
      broken[obs[k].tie] = 1;
  // Both lists are rebuilt from scratch on every call.
  problem.tie_height.assign(ties, 0);
  problem.height_tie.clear();
  // UINT32_MAX marks a key that has no height yet.
  std::vector<uint32_t> height_of_root(ties, UINT32_MAX);
  for (size_t t = 0; t < ties; ++t) {
    const uint32_t root = track_root(parent, static_cast<uint32_t>(t));
    // A tie of a broken track keys on itself and gets its own height. A root of an unbroken track
    // is always its own member, so the two kinds of key never collide.
    const uint32_t key = broken[root] ? static_cast<uint32_t>(t) : root;
    // Heights are numbered in the order their first tie appears, and that tie becomes the height's
    // height_tie. For example, if ties 0 and 2 share a point and tie 1 is alone, tie_height = {0,
    // 1, 0} and height_tie = {0, 1}.
    if (height_of_root[key] == UINT32_MAX) {
      height_of_root[key] = static_cast<uint32_t>(problem.height_tie.size());
      problem.height_tie.push_back(static_cast<uint32_t>(t));
    }
    problem.tie_height[t] = height_of_root[key];
  }
}

}  // namespace tsl
