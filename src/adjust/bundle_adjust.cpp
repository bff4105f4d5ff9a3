#include "adjust/bundle_adjust.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "adjust/jacobian.h"
#include "adjust/residual_model.h"
#include "adjust/solver.h"
#include "geo/camera.h"
#include "linalg/cholesky.h"
#include "linalg/stats.h"
#include "logx.h"
#include "platform/thread.h"
#include "util/par.h"
#include "util/error.h"
#include "util/text.h"

namespace tsl {
namespace {

// Prior sigmas of the lens terms k1, k2, dx, dy, p1, p2 about zero: generous for the radial
// terms, a hundredth of the focal length for the principal point, small tangential terms.
constexpr double LENS_PRIOR_SIGMA[6] = {0.1, 0.1, 0.01, 0.01, 0.002, 0.002};
// Rounds of the re-solve after a folding lens was reset: the solution is already close.
constexpr size_t RESOLVE_ROUNDS = 2;

// A sigma of zero, below zero or NaN would make its prior infinite and the whole solve NaN;
// such a setting asks for a fixed value, which a tiny sigma gives.
constexpr double MIN_SIGMA_M = 1e-6;
constexpr double MIN_SIGMA_RAD = 1e-5;
// Floor of the flying height that scales the tie-height prior, as for the tie sigma.
constexpr double MIN_FLYING_HEIGHT_M = 0.5;
// Stack of the thread that solves the block without a lens: the solver keeps its buffers on
// the heap.
constexpr size_t SOLVE_STACK_BYTES = size_t{2} << 20;

double at_least(double sigma, double floor) { return sigma > floor ? sigma : floor; }

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

const CameraModel& lens_of(const ImageMeta& m) {
  if (!m.lens) internal_error("adjustment photo without a camera model: lens");
  return *m.lens;
}

std::string key_prefix(const std::string& key) { return key.substr(0, key.find('|')); }

struct Groups {
  std::vector<std::string> keys;  // sorted byte-wise, unique
  std::vector<size_t> of_photo;
};

Groups camera_groups(std::span<const ImageMeta> images) {
  Groups g;
  std::vector<std::string> per_photo;
  for (const ImageMeta& m : images) per_photo.push_back(camera_key(m));
  g.keys = per_photo;
  std::sort(g.keys.begin(), g.keys.end());
  g.keys.erase(std::unique(g.keys.begin(), g.keys.end()), g.keys.end());
  for (const std::string& k : per_photo)
    g.of_photo.push_back(static_cast<size_t>(std::lower_bound(g.keys.begin(), g.keys.end(), k) - g.keys.begin()));
  return g;
}

AdjustProblem make_problem(const PlacedPhotos& photos, std::span<const PairMatch> ties, const AdjustOptions& options,
                           const Groups& groups) {
  const auto& [images, rotations0, positions0] = photos;
  const bool selfcal_on = options.selfcal;
  const size_t n = images.size();
  if (rotations0.size() != n || positions0.size() != n) internal_error("adjustment poses do not match the photos");
  AdjustProblem p;
  p.photo_count = n;
  p.photo_group = groups.of_photo;
  p.group_count = groups.keys.size();
  p.terms_per_group = options.selfcal_full ? 6 : 2;
  p.selfcal = selfcal_on;
  p.first_height = 6 * n + 1 + (selfcal_on ? p.group_count * p.terms_per_group : 0);
  p.rotations0.assign(rotations0.begin(), rotations0.end());
  p.positions0.assign(positions0.begin(), positions0.end());
  std::vector<double> scale(n);
  for (size_t k = 0; k < n; ++k) {
    const CameraModel& lens = lens_of(images[k]);
    const double long_side = static_cast<double>(std::max(images[k].width, images[k].height));
    scale[k] = std::min(static_cast<double>(options.match_px) / long_side, 1.0);
    p.focal.push_back(lens.fx);
  }
  for (const PairMatch& m : ties) {
    if (m.i >= n || m.j >= n) internal_error("tie pair names a photo out of range");
    if (m.n > m.a.size() || m.n > m.b.size()) internal_error("tie pair count exceeds its tie lists");
    const CameraModel& la = lens_of(images[m.i]);
    const CameraModel& lb = lens_of(images[m.j]);
    for (size_t g = 0; g < m.n; ++g) {
      p.tie_photo_a.push_back(m.i);
      p.tie_photo_b.push_back(m.j);
      p.obs_a.push_back(la.unproject(m.a[g].x, m.a[g].y));
      p.obs_b.push_back(lb.unproject(m.b[g].x, m.b[g].y));
      p.tie_scale.push_back(0.75 * (1.0 / scale[m.i] + 1.0 / scale[m.j]));
    }
  }
  const double tilt = at_least(options.sigma_tilt * std::numbers::pi / 180.0, MIN_SIGMA_RAD);
  p.pose_sigma = {at_least(options.sigma_gps, MIN_SIGMA_M),
                  at_least(options.sigma_gps, MIN_SIGMA_M),
                  at_least(options.sigma_alt, MIN_SIGMA_M),
                  tilt,
                  tilt,
                  at_least(options.sigma_ang * std::numbers::pi / 180.0, MIN_SIGMA_RAD)};
  p.sigma_ground = at_least(options.sigma_ground, MIN_SIGMA_M);
  p.sigma_relief = at_least(options.sigma_relief, MIN_SIGMA_M);
  if (selfcal_on) {
    const size_t lens = p.group_count * p.terms_per_group;
    p.lens_prior_mean.assign(lens, 0.0);
    for (size_t l = 0; l < lens; ++l) p.lens_prior_sigma.push_back(LENS_PRIOR_SIGMA[l % p.terms_per_group]);
  }
  return p;
}

std::string terms_text(std::span<const double> t, double fx) {
  std::string s = tsl::format("k1 {:+.4} k2 {:+.4}", t[0], t[1]);
  if (t.size() == 6)
    s += tsl::format(" | principal point {:+.1},{:+.1} px | tangential {:+.5},{:+.5}", t[2] * fx, t[3] * fx, t[4],
                     t[5]);
  return s;
}

std::vector<size_t> first_photos(const Groups& groups, size_t photo_count) {
  std::vector<size_t> first(groups.keys.size(), photo_count);
  for (size_t k = photo_count; k-- > 0;) first[groups.of_photo[k]] = k;
  return first;
}

// The groups whose solved terms fold the frame: the lens would no longer be monotonic out to
// the frame's corners (a NaN radius passes). Logs one warning per such group.
std::vector<uint8_t> folding_groups(std::span<const ImageMeta> images, const Groups& groups, size_t terms_per_group,
                                    std::span<const double> lens_terms) {
  const std::vector<size_t> first = first_photos(groups, images.size());
  std::vector<uint8_t> folds(groups.keys.size(), 0);
  for (size_t g = 0; g < groups.keys.size(); ++g) {
    if (first[g] == images.size()) continue;
    CameraModel lens = *images[first[g]].lens;
    lens.selfcal.assign(lens_terms.begin() + static_cast<std::ptrdiff_t>(g * terms_per_group),
                        lens_terms.begin() + static_cast<std::ptrdiff_t>((g + 1) * terms_per_group));
    const double limit = lens.monotonic_radius();
    const double needed =
        1.05 * std::hypot(static_cast<double>(lens.width), static_cast<double>(lens.height)) / (2.0 * lens.fx);
    if (limit < needed) {
      logf("  warning: lens self-calibration for {} is not monotonic inside the frame - disabled",
           key_prefix(groups.keys[g]));
      folds[g] = 1;
    }
  }
  return folds;
}

// The problem with every lens held at `terms` (G x T values, group-major): the observations
// carry the terms and the lens columns are gone, so nothing can pull the lens off them.
AdjustProblem with_lens_held(const AdjustProblem& p, std::span<const double> terms) {
  AdjustProblem q = p;
  const size_t t = p.terms_per_group;
  auto held = [&](size_t photo, Vec2 o) {
    const size_t g = p.photo_group[photo];
    return selfcal_distort(o.x, o.y, terms.subspan(g * t, t));
  };
  for (size_t k = 0; k < q.obs_a.size(); ++k) {
    q.obs_a[k] = held(p.tie_photo_a[k], p.obs_a[k]);
    q.obs_b[k] = held(p.tie_photo_b[k], p.obs_b[k]);
  }
  q.selfcal = false;
  q.first_height = 6 * p.photo_count + 1;
  q.lens_prior_mean.clear();
  q.lens_prior_sigma.clear();
  return q;
}

// Solves the stage again with the lens held at `terms`, from `stage`, and returns the vector
// in the full layout (poses and ground, the held terms, the tie heights).
RoundsResult resolve_with_lens_held(const AdjustProblem& problem, std::span<const double> terms, RoundsResult stage,
                                    uint64_t iterations, std::string_view name) {
  const AdjustProblem held = with_lens_held(problem, terms);
  const size_t base = held.first_height;
  const auto lens_begin = stage.params.begin() + static_cast<std::ptrdiff_t>(base);
  const auto lens_end = stage.params.begin() + static_cast<std::ptrdiff_t>(problem.first_height);
  stage.params.erase(lens_begin, lens_end);
  stage = robust_rounds(held, std::move(stage.params), std::move(stage.mask), iterations, RESOLVE_ROUNDS, name);
  stage.params.insert(stage.params.begin() + static_cast<std::ptrdiff_t>(base), terms.begin(), terms.end());
  return stage;
}

// Each photo's terms, those of its group (zeros for a disabled group); logs one line per
// group.
std::vector<std::vector<double>> selfcal_per_photo(std::span<const ImageMeta> images, const Groups& groups,
                                                   size_t terms_per_group, std::span<const uint8_t> disabled,
                                                   std::vector<double> lens_terms) {
  const size_t t = terms_per_group;
  const std::vector<size_t> first = first_photos(groups, images.size());
  std::vector<std::vector<double>> per_photo(images.size());
  for (size_t g = 0; g < groups.keys.size(); ++g) {
    std::span<double> terms(lens_terms.data() + g * t, t);
    if (disabled[g]) std::fill(terms.begin(), terms.end(), 0.0);
    for (size_t k = 0; k < images.size(); ++k)
      if (groups.of_photo[k] == g) per_photo[k].assign(terms.begin(), terms.end());
  }
  for (size_t g = 0; g < groups.keys.size(); ++g) {
    const double fx = first[g] < images.size() ? images[first[g]].lens->fx : 0.0;
    logf("  self-calibration {}: {}", key_prefix(groups.keys[g]),
         terms_text(std::span<const double>(lens_terms.data() + g * t, t), fx));
  }
  return per_photo;
}

// Horizontal ray slope (east and north per metre of height) below which two observations
// are too near parallel to place their tie in height.
constexpr double MIN_TIE_PARALLAX = 0.01;
// Recorded baselines shorter than this many GNSS sigmas place no tie in height.
constexpr double MIN_BASELINE_SIGMAS = 2.0;

// Where the metadata poses (no self-calibration) put every tie height, as a height above the
// mean of the ties' heights. A tie is placed at the height where its two observations' ground
// points come closest, unless its recorded baseline is within the GNSS error, its rays are
// near parallel or that height stands outside one flying height `flying` of `ground` or within
// half a metre of either camera; a shared height takes the mean of its placed ties, and zero
// (the ground) when none was placed. Taken about their mean, the heights leave the ground
// height where the old prior put it, at the mean of the tie heights.
std::vector<double> metadata_relief(const AdjustProblem& problem, double ground, double flying) {
  const PoseState poses = camera_poses(problem, std::vector<double>(problem.first_height, 0.0));
  const size_t ties = problem.tie_photo_a.size();
  std::vector<double> centre(ties, 0.0);
  std::vector<uint8_t> placed(ties, 0);
  // A pair's recorded baseline is known only to its GNSS error; photos taken at one station
  // on two days have little more than that error between them, and their heights would be
  // whatever the error makes of them.
  const double min_baseline = MIN_BASELINE_SIGMAS * problem.pose_sigma[0];
  for (size_t t = 0; t < ties; ++t) {
    const size_t a = problem.tie_photo_a[t], b = problem.tie_photo_b[t];
    const Vec3 &pa = problem.positions0[a], &pb = problem.positions0[b];
    if (!(std::hypot(pa[0] - pb[0], pa[1] - pb[1]) >= min_baseline)) continue;
    const Vec2 oa = problem.obs_a[t], ob = problem.obs_b[t];
    const GroundHit a0 = project_observation(problem, poses, a, oa.x, oa.y, 0.0, false);
    const GroundHit a1 = project_observation(problem, poses, a, oa.x, oa.y, 1.0, false);
    const GroundHit b0 = project_observation(problem, poses, b, ob.x, ob.y, 0.0, false);
    const GroundHit b1 = project_observation(problem, poses, b, ob.x, ob.y, 1.0, false);
    // The gap at height h is g0 + h * dg; it is shortest at h = -(g0 . dg) / |dg|^2.
    const double g0e = a0.east - b0.east, g0n = a0.north - b0.north;
    const double dge = (a1.east - a0.east) - (b1.east - b0.east), dgn = (a1.north - a0.north) - (b1.north - b0.north);
    const double slope2 = dge * dge + dgn * dgn;
    if (!(slope2 > MIN_TIE_PARALLAX * MIN_TIE_PARALLAX)) continue;
    const double h = -(g0e * dge + g0n * dgn) / slope2;
    const double below = std::min(poses.positions[a][2], poses.positions[b][2]) - MIN_FLYING_HEIGHT_M;
    if (std::isfinite(h) && h < below && std::fabs(h - ground) <= flying) {
      centre[t] = h;
      placed[t] = 1;
    }
  }
  double sum = 0.0;
  size_t count = 0;
  for (size_t t = 0; t < ties; ++t)
    if (placed[t]) {
      sum += centre[t];
      ++count;
    }
  const double mean_height = count > 0 ? sum / static_cast<double>(count) : 0.0;
  const size_t heights = height_count(problem);
  std::vector<double> per_height(heights, 0.0), placed_ties(heights, 0.0);
  for (size_t t = 0; t < ties; ++t)
    if (placed[t]) {
      per_height[height_of_tie(problem, t)] += centre[t] - mean_height;
      placed_ties[height_of_tie(problem, t)] += 1.0;
    }
  for (size_t j = 0; j < heights; ++j) per_height[j] /= std::max(placed_ties[j], 1.0);
  return per_height;
}

// `metres`, per tie height its height above the ground of the block `params`, as the relief
// prior holds its centres: each as a share of the reference height, converted at the height
// of its tie's cameras above that ground (floored as the prior floors it).
std::vector<double> centres_as_shares(const AdjustProblem& problem, std::span<const double> params,
                                      std::vector<double> metres) {
  const double ground = params[6 * problem.photo_count];
  for (size_t j = 0; j < metres.size(); ++j) {
    const size_t t = tie_of_height(problem, j);
    const size_t a = problem.tie_photo_a[t], b = problem.tie_photo_b[t];
    const double e = 0.5 * (problem.positions0[a][2] + params[6 * a + 2] + problem.positions0[b][2] +
                            params[6 * b + 2]) -
                     ground;
    metres[j] *= problem.relief_ref_height / (e > MIN_FLYING_HEIGHT_M ? e : MIN_FLYING_HEIGHT_M);
  }
  return metres;
}

// What makes a solved block absurd rather than merely poor, and the bounds that say so. The
// cameras keep at least this share of their recorded height above the solved ground: the
// ground rising to the cameras is a block collapsed onto itself.
constexpr double MIN_HEIGHT_SHARE = 0.2;
// The solved block's horizontal extent stays within this factor of the recorded one.
constexpr double MAX_SCALE_FACTOR = 1.5;
// The recorded block must span this many GNSS sigmas for its scale to be known at all.
constexpr double MIN_BLOCK_SIGMAS = 5.0;
// A photo moved beyond this many sigmas of a prior, and by more than the floor, strays from
// its metadata. The floors are wide: a prior set near zero makes any rounding many sigmas,
// and a lens the solve gets wrong moves photos by metres and tens of degrees on its own.
constexpr double STRAY_SIGMAS = 10.0;
constexpr double STRAY_MIN_M = 25.0;
constexpr double STRAY_MIN_DEG = 30.0;

double median_of(std::vector<double> v) { return v.empty() ? 0.0 : median(v); }

// RMS horizontal distance of the positions from their centroid.
double horizontal_spread(std::span<const Vec3> positions) {
  if (positions.empty()) return 0.0;
  double me = 0.0, mn = 0.0;
  for (const Vec3& p : positions) {
    me += p[0];
    mn += p[1];
  }
  me /= static_cast<double>(positions.size());
  mn /= static_cast<double>(positions.size());
  double s = 0.0;
  for (const Vec3& p : positions) s += (p[0] - me) * (p[0] - me) + (p[1] - mn) * (p[1] - mn);
  return std::sqrt(s / static_cast<double>(positions.size()));
}

// What makes the solution `params` of `problem` absurd, or nothing: a value that is not
// finite, the ground within a small share of the flying height of the cameras (or above
// them), a block scaled far from the recorded one, or most photos moved many sigmas beyond
// their priors. Ties that all agree on a wrong geometry (one position for every photo, ties
// at one point, photos of identical pixels) solve to such blocks without any tie disagreeing.
std::optional<std::string> collapse_reason(const AdjustProblem& problem, std::span<const double> params) {
  for (double v : params)
    if (!std::isfinite(v)) return std::string("the solution is not finite");
  const size_t n = problem.photo_count;
  const PoseState poses = camera_poses(problem, params);
  std::vector<double> recorded(n), solved(n);
  for (size_t p = 0; p < n; ++p) {
    recorded[p] = problem.positions0[p][2];
    solved[p] = poses.positions[p][2] - poses.ground;
  }
  const double flying = median_of(recorded), above = median_of(solved);
  if (flying > 0.0 && above < MIN_HEIGHT_SHARE * flying)
    return format("ground at {:+.2} m, {:.2} m below cameras flying {:.2} m above take-off", poses.ground, above,
                  flying);
  const double spread0 = horizontal_spread(problem.positions0), spread = horizontal_spread(poses.positions);
  if (spread0 > MIN_BLOCK_SIGMAS * problem.pose_sigma[0] &&
      !(spread <= MAX_SCALE_FACTOR * spread0 && spread >= spread0 / MAX_SCALE_FACTOR))
    return format("block scaled {:.3}x against the GNSS positions", spread / spread0);
  size_t stray = 0;
  double worst_m = 0.0, worst_deg = 0.0;
  for (size_t p = 0; p < n; ++p) {
    bool off = false;
    for (size_t k = 0; k < 6; ++k) {
      const double c = std::fabs(params[6 * p + k]);
      const double floor = k < 3 ? STRAY_MIN_M : STRAY_MIN_DEG * std::numbers::pi / 180.0;
      off = off || c > std::max(STRAY_SIGMAS * problem.pose_sigma[k], floor);
    }
    stray += off;
    const double* c = params.data() + 6 * p;
    worst_m = std::max(worst_m, std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]));
    worst_deg = std::max(worst_deg, 180.0 / std::numbers::pi * std::sqrt(c[3] * c[3] + c[4] * c[4] + c[5] * c[5]));
  }
  if (2 * stray > n)
    return format("{} of {} photos moved beyond {:.0} sigmas of their priors (up to {:.1} m, {:.1}°)", stray, n,
                  STRAY_SIGMAS, worst_m, worst_deg);
  return std::nullopt;
}

// The planar stage and, when allowed, the relief stage of `problem` from `x`; the relief
// stage sets up the problem's tie heights and their priors.
struct Solved {
  RoundsResult stage;
  std::vector<double> planar;  // the vector after the planar stage
};

Solved solve_stages(AdjustProblem& problem, std::vector<double> x, size_t planar_rounds, const AdjustOptions& options) {
  const size_t n = problem.photo_count;
  const size_t p0 = problem.first_height;
  const size_t tie_count = problem.tie_photo_a.size();
  RoundsResult stage = robust_rounds(problem, std::move(x), std::vector<uint8_t>(tie_count, 1), options.iterations,
                                     planar_rounds, "planar");
  Solved solved;
  solved.planar = stage.params;
  if (options.relief) {
    // The lens keeps its own prior here rather than being pinned at the planar estimate: on
    // hilly ground the planar stage explains part of the relief with lens terms (a principal
    // point shift paid for by moving legs of alternating heading by metres), and only the tie
    // heights can give that back.
    const PoseState planar = camera_poses(problem, stage.params);
    // The height prior holds sigma_relief at the planar flying height and scales with the
    // block from there, its centres too, so that the block can pay it neither by shrinking to
    // flatten the relief nor by scaling until the relief matches centres fixed in metres.
    std::vector<double> above(n);
    for (size_t p = 0; p < n; ++p) above[p] = planar.positions[p][2] - planar.ground;
    problem.relief_ref_height = std::max(median(above), MIN_FLYING_HEIGHT_M);
    // A height prior centred on the planar ground pulls every tie of hilly ground towards flat,
    // and the block gives way where its pose priors are cheapest: it tilts and domes by tenths
    // of a degree even under exact metadata. The prior is centred instead where the metadata
    // poses put each tie; those heights carry the metadata lens's errors, so the last round
    // centres it on the heights the rounds before it solved, and the prior only steadies
    // heights the ties leave weak.
    share_track_heights(problem);
    const size_t heights = height_count(problem);
    stage.params.resize(p0 + heights, planar.ground);
    problem.relief_centre =
        centres_as_shares(problem, stage.params, metadata_relief(problem, planar.ground, problem.relief_ref_height));
    const size_t rounds = std::max<size_t>(options.rounds > 0 ? options.rounds - 1 : 0, 2);
    stage = robust_rounds(problem, std::move(stage.params), std::move(stage.mask), options.iterations, rounds - 1,
                          "relief");
    const double ground = stage.params[6 * n];
    std::vector<double> above_ground(heights);
    for (size_t j = 0; j < heights; ++j) above_ground[j] = stage.params[p0 + j] - ground;
    problem.relief_centre = centres_as_shares(problem, stage.params, std::move(above_ground));
    const size_t run = stage.rounds_run;
    stage = robust_rounds(problem, std::move(stage.params), std::move(stage.mask), options.iterations, 1, "relief",
                          run + 1);
  }
  solved.stage = std::move(stage);
  return solved;
}

// The robust cost (the solver's loss) of the ties active in `mask` at `params`: what the ties
// alone say of a solution, its priors left out.
double tie_cost(const AdjustProblem& problem, std::span<const double> params, std::span<const uint8_t> mask) {
  double cost = 0.0;
  for (const TieGap& g : tie_residuals(problem, params, mask))
    cost += pseudo_huber((g.east_a - g.east_b) / g.sigma) + pseudo_huber((g.north_a - g.north_b) / g.sigma);
  return cost;
}

// solve_stages of `problem` with its lens held at zero, from `x` (the lens terms are dropped
// and put back as zeros in both vectors), without log lines: the block a build without
// self-calibration would solve.
Solved solve_without_lens(const AdjustProblem& problem, std::vector<double> x, size_t planar_rounds,
                          const AdjustOptions& options) {
  const size_t first_lens = 6 * problem.photo_count + 1;
  const size_t lens = problem.first_height - first_lens;
  AdjustProblem held = with_lens_held(problem, std::vector<double>(lens, 0.0));
  const auto at = [&](std::vector<double>& v) { return v.begin() + static_cast<std::ptrdiff_t>(first_lens); };
  x.erase(at(x), at(x) + static_cast<std::ptrdiff_t>(lens));
  Solved solved;
  {
    LogMuteScope quiet;
    solved = solve_stages(held, std::move(x), planar_rounds, options);
  }
  solved.stage.params.insert(at(solved.stage.params), lens, 0.0);
  solved.planar.insert(at(solved.planar), lens, 0.0);
  return solved;
}

// Whether the lens of `with_lens` leaves the ties fitting worse than `without` (the block
// solved with no lens) does, by the robust tie cost over the ties both kept; logs one
// warning per camera group when it does.
bool lens_fits_worse(const AdjustProblem& problem, const Groups& groups, const Solved& with_lens,
                     const Solved& without) {
  std::vector<uint8_t> both(with_lens.stage.mask.size());
  for (size_t t = 0; t < both.size(); ++t) both[t] = with_lens.stage.mask[t] && without.stage.mask[t];
  const double cost_with = tie_cost(problem, with_lens.stage.params, both);
  const double cost_without = tie_cost(problem, without.stage.params, both);
  if (!(cost_with > cost_without)) return false;
  for (const std::string& key : groups.keys)
    logf("  warning: lens self-calibration for {} fits the ties worse than none (tie cost {:.1} against {:.1}) - "
         "disabled",
         key_prefix(key), cost_with, cost_without);
  return true;
}

// Runs `first` on the calling thread and, at the same time, `second` (when given) on a
// thread of its own under the same thread budget; in turn when the budget is one thread or
// the caller is a loop's worker (nested work never adds threads). Both keep the whole budget:
// the two solves are rarely the same length, and each leaves cores idle in its serial parts,
// which the other fills. The solver's sums do not depend on its thread count, so neither
// result does either. A fault in either is raised here once both have ended, the calling
// thread's first.
void both_at_once(const std::function<void()>& first, const std::function<void()>& second) {
  const size_t budget = cpu_budget();
  if (!second || budget < 2 || in_par_worker()) {
    first();
    if (second) second();
    return;
  }
  const LogContext context = log_context();
  std::exception_ptr second_fault;
  {
    platform::Thread other(SOLVE_STACK_BYTES, [&] {
      set_log_context(context);
      BudgetCap cap(budget);
      try {
        second();
      } catch (...) {
        second_fault = std::current_exception();
      }
    });
    try {
      first();
    } catch (...) {
      other.join();
      throw;
    }
  }
  if (second_fault) std::rethrow_exception(second_fault);
}

// A pair needs this many ties to place its cameras, and the heading this many pairs.
constexpr size_t MIN_HEADING_TIES = 5;
constexpr size_t MIN_HEADING_PAIRS = 3;
// Below this a common heading offset is left to the priors whatever their sigma.
constexpr double MIN_HEADING_BOUND_DEG = 1.0;

// The turn about the vertical, radians counter-clockwise, that the ties put between the
// photos' recorded headings and the block the GNSS positions lay out, or nothing when too
// few pairs tell. Two photos of one ground point give the vector between their cameras as
// the images see it, through the recorded rotations; a compass off by the same angle on
// every photo turns each such vector by that angle against the one between the recorded
// positions, whatever the heights and scale. Each pair's angle counts by its squared base
// length (the weighting of a least-squares turn), its median over the pairs keeps a
// mismatched pair out.
std::optional<double> heading_offset(const AdjustProblem& problem, std::span<const PairMatch> ties) {
  const PoseState poses = camera_poses(problem, std::vector<double>(problem.first_height, 0.0));
  std::vector<std::pair<double, double>> angle_weight;
  std::vector<double> de, dn;
  size_t t = 0;
  for (const PairMatch& m : ties) {
    const size_t first = t;
    t += m.n;
    if (m.n < MIN_HEADING_TIES || m.i == m.j) continue;
    const Vec3& ca = poses.positions[m.i];
    const Vec3& cb = poses.positions[m.j];
    de.clear();
    dn.clear();
    for (size_t k = first; k < t; ++k) {
      const GroundHit a = project_observation(problem, poses, m.i, problem.obs_a[k].x, problem.obs_a[k].y, 0.0, false);
      const GroundHit b = project_observation(problem, poses, m.j, problem.obs_b[k].x, problem.obs_b[k].y, 0.0, false);
      if (!(a.lambda > 0.0 && b.lambda > 0.0)) continue;  // a ray that does not come down to the ground
      // One ground point: ca + ua = cb + ub, so the images put camera a at ub - ua from b.
      de.push_back((b.east - cb[0]) - (a.east - ca[0]));
      dn.push_back((b.north - cb[1]) - (a.north - ca[1]));
    }
    if (de.size() < MIN_HEADING_TIES) continue;
    const double ie = median(de), in = median(dn);
    const double ge = ca[0] - cb[0], gn = ca[1] - cb[1];
    const double w = ge * ge + gn * gn, wi = ie * ie + in * in;
    // Ties that put the cameras much nearer or farther apart than the GNSS does (a wrong
    // match, photos of one place) say nothing of the heading.
    if (!(w > 0.0) || !(wi >= w / (MAX_SCALE_FACTOR * MAX_SCALE_FACTOR) && wi <= w * MAX_SCALE_FACTOR * MAX_SCALE_FACTOR))
      continue;
    angle_weight.emplace_back(std::atan2(ge * in - gn * ie, ge * ie + gn * in), w);
  }
  if (angle_weight.size() < MIN_HEADING_PAIRS) return std::nullopt;
  std::sort(angle_weight.begin(), angle_weight.end());
  double total = 0.0;
  for (const auto& [a, w] : angle_weight) total += w;
  double run = 0.0;
  for (const auto& [a, w] : angle_weight) {
    run += w;
    if (run >= 0.5 * total) return a;
  }
  return angle_weight.back().first;
}

// `r` turned about the vertical by `angle` radians (counter-clockwise seen from above) on the
// world side: every viewing ray turns by -angle.
Mat3 turned_about_vertical(const Mat3& r, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  Mat3 out = r;
  for (size_t i = 0; i < 3; ++i) {
    out[3 * i] = r[3 * i] * c + r[3 * i + 1] * s;
    out[3 * i + 1] = -r[3 * i] * s + r[3 * i + 1] * c;
  }
  return out;
}

// The angle of the rotation from `from` to `to`, radians.
double rotation_angle(const Mat3& from, const Mat3& to) {
  Mat3 d{};  // to * from^T
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      d[3 * i + j] = to[3 * i] * from[3 * j] + to[3 * i + 1] * from[3 * j + 1] + to[3 * i + 2] * from[3 * j + 2];
  const double sx = d[7] - d[5], sy = d[2] - d[6], sz = d[3] - d[1];
  return std::atan2(0.5 * std::sqrt(sx * sx + sy * sy + sz * sz), 0.5 * (d[0] + d[4] + d[8] - 1.0));
}

Mat3 multiplied(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  return out;
}

// The rotation vector w with rotation_increment(w) == r (angles below pi).
Vec3 rotation_vector(const Mat3& r) {
  const double sx = r[7] - r[5], sy = r[2] - r[6], sz = r[3] - r[1];
  const double s = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
  const double theta = std::atan2(s, 0.5 * (r[0] + r[4] + r[8] - 1.0));
  const double k = s > 1e-12 ? theta / (2.0 * s) : 0.5;
  return {sx * k, sy * k, sz * k};
}

// Held solves of the planar stage that let the attitudes settle against the ties, at most;
// each takes the common tilt the one before left in the priors, most of it in the first.
constexpr size_t MAX_SETTLE_SOLVES = 3;
// Below this a common tilt offset is left to the priors whatever their sigma.
constexpr double MIN_TILT_BOUND_DEG = 1.0;
// A settle solve that finds less common tilt than this ends the settling.
constexpr double SETTLED_DEG = 0.05;
// The least share of a tilt unknown's spread over the photos that its fit must keep apart from
// the other unknowns for a camera tilt to be told from a world one.
constexpr double MIN_TILT_SEPARATION = 0.1;
// A common tilt is turned out of the priors only when it stands this many of its standard
// errors clear of zero.
constexpr double MIN_TILT_SIGNIFICANCE = 3.0;

// The mean tilt correction of the `n` photos of `x` about the image's right and down axes.
std::array<double, 2> mean_tilt(std::span<const double> x, size_t n) {
  std::array<double, 2> tilt{0.0, 0.0};
  for (size_t p = 0; p < n; ++p)
    for (size_t k = 0; k < 2; ++k) tilt[k] += x[6 * p + 3 + k] / static_cast<double>(n);
  return tilt;
}

// A tilt common to every photo's correction, about the image's right and down axes (radians),
// its standard error from the scatter of the photos about the fit (NaN when nothing is left
// over to scatter), and whether a tilt common in the world frame was fitted with it.
struct CommonTilt {
  std::array<double, 2> tilt{0.0, 0.0};
  double sigma = std::numeric_limits<double>::quiet_NaN();
  bool world = false;
};

// The fit w_p = c + A_p g of the tilt corrections w_p of the photos of `x`, with A_p the
// world's east and north axes in photo p's camera frame: a tilt c common in the camera frame,
// and with `world` one g common in the world frame too. Nothing when the photos' facings
// cannot tell the two apart.
std::optional<CommonTilt> fitted_tilt(const AdjustProblem& problem, std::span<const double> x, bool world) {
  const size_t n = problem.photo_count;
  const size_t m = world ? 4 : 2;
  const auto rows = [&](size_t p) {
    const Mat3& r = problem.rotations0[p];
    return std::array<std::array<double, 4>, 2>{{{1.0, 0.0, r[0], r[1]}, {0.0, 1.0, r[3], r[4]}}};
  };
  std::array<double, 16> a{};
  std::array<double, 4> b{};
  for (size_t p = 0; p < n; ++p)
    for (size_t k = 0; k < 2; ++k)
      for (size_t i = 0; i < m; ++i) {
        b[i] += rows(p)[k][i] * x[6 * p + 3 + k];
        for (size_t j = 0; j < m; ++j) a[m * i + j] += rows(p)[k][i] * rows(p)[k][j];
      }
  std::array<double, 16> factor = a;
  if (!cholesky_factor(std::span(factor).first(m * m), m)) return std::nullopt;
  // Each unknown keeps this share of its spread over the photos apart from the ones before it.
  for (size_t i = 0; i < m; ++i)
    if (!(factor[(m + 1) * i] * factor[(m + 1) * i] > MIN_TILT_SEPARATION * a[(m + 1) * i])) return std::nullopt;
  const std::vector<double> u = cholesky_solve(factor, m, std::span(b).first(m));
  CommonTilt out;
  out.tilt = world ? std::array{u[0], u[1]} : mean_tilt(x, n);  // the same fit, summed as before
  out.world = world;
  if (2 * n > m) {
    double rss = 0.0;
    for (size_t p = 0; p < n; ++p)
      for (size_t k = 0; k < 2; ++k) {
        double fit = 0.0;
        for (size_t i = 0; i < m; ++i) fit += rows(p)[k][i] * u[i];
        rss += (x[6 * p + 3 + k] - fit) * (x[6 * p + 3 + k] - fit);
      }
    double spread = 0.0;  // the trace of the inverse's block of c
    for (size_t k = 0; k < 2; ++k) {
      std::array<double, 4> e{};
      e[k] = 1.0;
      spread += cholesky_solve(factor, m, std::span(e).first(m))[k];
    }
    out.sigma = std::sqrt(rss / static_cast<double>(2 * n - m) * spread);
  }
  return out;
}

// Whether the ties tell a common tilt from the scatter of the photos' own tilts about it.
bool tilt_told(const CommonTilt& t) {
  return !(MIN_TILT_SIGNIFICANCE * t.sigma >= std::hypot(t.tilt[0], t.tilt[1]));
}

// The tilt common to the photos of `x` in the camera frame: their mean correction, which is
// what a gimbal off by one angle leaves. Ground that slopes under the planar ground model
// tilts every photo alike in the world frame instead (a level camera over a slope sees much
// what a tilted one sees over level ground) and by line more than by photo, which scatters
// the photos about the mean and, where lines flown one way outnumber those flown the other,
// shifts it. When the scatter hides the mean, a world tilt is fitted with it. `world` keeps
// the choice a first fit made.
CommonTilt common_tilt(const AdjustProblem& problem, std::span<const double> x, std::optional<bool> world) {
  const std::optional<CommonTilt> plain = fitted_tilt(problem, x, false);
  if (world) {
    const std::optional<CommonTilt> fit = *world ? fitted_tilt(problem, x, true) : std::nullopt;
    return fit ? *fit : plain.value_or(CommonTilt{});
  }
  if (plain && tilt_told(*plain)) return *plain;
  if (const std::optional<CommonTilt> fit = fitted_tilt(problem, x, true); fit && tilt_told(*fit)) return *fit;
  return plain.value_or(CommonTilt{});
}

// The planar stage of `problem` from `x` with every lens held at its terms in `x`, without
// log lines, and the tilt common to its photos: what the ties make of the attitudes before a
// lens can bend every photo alike.
std::pair<std::vector<double>, CommonTilt> settled_attitudes(const AdjustProblem& problem, std::vector<double> x,
                                                             size_t rounds, const AdjustOptions& options,
                                                             std::optional<bool> world) {
  const size_t n = problem.photo_count;
  const auto first_lens = static_cast<std::ptrdiff_t>(6 * n + 1);
  const auto lens_end = static_cast<std::ptrdiff_t>(problem.first_height);
  const std::vector<double> terms(x.begin() + first_lens, x.begin() + lens_end);
  x.erase(x.begin() + first_lens, x.begin() + lens_end);
  RoundsResult held;
  {
    LogMuteScope quiet;
    held = robust_rounds(problem.selfcal ? with_lens_held(problem, terms) : problem, std::move(x),
                         std::vector<uint8_t>(problem.tie_photo_a.size(), 1), options.iterations, rounds, "planar");
  }
  held.params.insert(held.params.begin() + first_lens, terms.begin(), terms.end());
  const CommonTilt tilt = common_tilt(problem, held.params, world);
  return {std::move(held.params), tilt};
}

// Below this length of the mean of the photos' image-right directions (horizontal unit
// vectors) the photos face enough ways for a common tilt to show in the ties.
constexpr double MAX_COMMON_FACING = 0.5;

// Whether a tilt common to every photo in the camera frame is something the ties can tell
// from a shift of the whole block: it moves each photo's ground along its own heading, so
// photos flown in opposite or crossing directions pull apart by it; a strip flown one way
// moves as a whole, which the GNSS bias explains as well.
bool common_tilt_observable(const AdjustProblem& problem) {
  double e = 0.0, n = 0.0;
  size_t count = 0;
  for (const Mat3& r : problem.rotations0) {
    const double h = std::hypot(r[0], r[1]);  // the image's right axis, east and north
    if (!(h > 0.5)) continue;
    e += r[0] / h;
    n += r[1] / h;
    ++count;
  }
  return count >= 2 && std::hypot(e, n) < MAX_COMMON_FACING * static_cast<double>(count);
}

// Turns every photo's attitude prior by `tilt` (radians about the image's right and down
// axes, on the camera side) and takes it out of the corrections in `x`, so that the poses `x`
// stands for stay where they were.
void turn_tilt_priors(AdjustProblem& problem, std::vector<double>& x, std::array<double, 2> tilt) {
  const Mat3 turn = rotation_increment(tilt[0], tilt[1], 0.0);
  const Mat3 back = rotation_increment(-tilt[0], -tilt[1], 0.0);
  for (size_t p = 0; p < problem.photo_count; ++p) {
    problem.rotations0[p] = multiplied(turn, problem.rotations0[p]);
    double* w = x.data() + 6 * p + 3;
    const Vec3 v = rotation_vector(multiplied(rotation_increment(w[0], w[1], w[2]), back));
    for (size_t k = 0; k < 3; ++k) w[k] = v[k];
  }
}

double mean(std::span<const double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// The metadata poses with zero corrections, nothing else.
AdjustResult metadata_result(const PlacedPhotos& photos) {
  const auto& [images, rotations0, positions0] = photos;
  AdjustResult result;
  result.rotations.assign(rotations0.begin(), rotations0.end());
  result.positions.assign(positions0.begin(), positions0.end());
  result.pos_corr.assign(images.size(), 0.0);
  result.rot_corr.assign(images.size(), 0.0);
  return result;
}

}  // namespace

AdjustResult bundle_adjust(const PlacedPhotos& photos, std::span<const PairMatch> ties, const AdjustOptions& options,
                           const std::optional<std::vector<double>>& warm_start) {
  const auto& [images, rotations0, positions0] = photos;
  const bool selfcal_on = options.selfcal;
  const size_t n = images.size();
  AdjustResult result;
  if (ties.empty()) {
    log_str("  no tie points - keeping metadata poses");
    return metadata_result(photos);
  }
  const Groups groups = camera_groups(images);
  AdjustProblem problem = make_problem(photos, ties, options, groups);
  const size_t p0 = problem.first_height;
  // A compass off by the same angle on every photo: each photo's heading prior is held
  // alone, so together they outweigh the GNSS positions, and the whole block turns part of the
  // way towards the compass and shrinks with it. A common offset beyond the heading sigma (and
  // a degree) is taken out of the priors before solving, in full from twice the sigma on and in part
  // between, so that a flight near the bound does not jump between two solutions; a smaller
  // one is left to the priors, as the positions carry a small turn of their own.
  // The bound never drops below what the measurement itself scatters on flights whose
  // compass is right.
  const double bound = std::max(problem.pose_sigma[5], MIN_HEADING_BOUND_DEG * std::numbers::pi / 180.0);
  const std::optional<double> offset = heading_offset(problem, ties);
  double turn = 0.0;
  if (offset && std::fabs(*offset) > bound) turn = *offset * std::min((std::fabs(*offset) - bound) / bound, 1.0);
  const bool turned = turn != 0.0;
  if (turned) {
    constexpr double deg = 180.0 / std::numbers::pi;
    // Printed as a compass reads, clockwise.
    logf("  recorded headings {:+.2}° off the GNSS positions - heading priors turned by {:+.2}°", -*offset * deg,
         -turn * deg);
    for (Mat3& r : problem.rotations0) r = turned_about_vertical(r, turn);
  }
  if (options.jacobian_check) jacobian_check(problem);

  std::vector<double> x(p0, 0.0);
  if (warm_start && warm_start->size() == p0) x = *warm_start;
  const size_t planar_rounds = warm_start ? 2 : options.rounds;
  // A gimbal that records its tilt off by one angle on every photo: each photo's tilt prior
  // holds it back alone, together they outweigh the ties, and a lens, whose terms bend every
  // photo alike, takes up what they hold and scales the block by percents. The block is solved
  // first with the lens held, the common tilt the attitudes settle to is taken out of the tilt
  // priors (as the heading offset is: in full from twice the bound on, in part between), and
  // the lens is freed from there. A locked tilt (a sigma near zero) lets nothing settle. A warm
  // start is the planar vector of an adjustment that settled already: its corrections, given
  // against the untilted priors, carry the tilt, which the held solves then refine on this
  // call's ties.
  const double tilt_bound = std::max(problem.pose_sigma[3], MIN_TILT_BOUND_DEG * std::numbers::pi / 180.0);
  const bool settled_before = warm_start && warm_start->size() == p0;
  std::optional<Mat3> tilt_turn;  // the turn of every photo's prior, camera side
  if (common_tilt_observable(problem)) {
    constexpr double deg_to_rad = std::numbers::pi / 180.0;
    auto [settled, fit] = settled_before ? std::pair(x, common_tilt(problem, x, std::nullopt))
                                         : settled_attitudes(problem, x, planar_rounds, options, std::nullopt);
    std::array<double, 2> tilt = fit.tilt;
    const std::array<double, 2> tilt_first = tilt;
    const double off = std::hypot(tilt[0], tilt[1]);
    // Photos whose own tilts scatter more than their common part stands clear of do not settle
    // to one tilt: the ties bend them to something the planar stage cannot model (steep ground
    // flown at several heights), and turning every prior would only tilt the block.
    if (off > tilt_bound && tilt_told(fit)) {
      const double share = std::min((off - tilt_bound) / tilt_bound, 1.0);
      Mat3 total = rotation_increment(0.0, 0.0, 0.0);
      for (size_t solve = 1; solve <= MAX_SETTLE_SOLVES; ++solve) {
        for (double& t : tilt) t *= share;
        turn_tilt_priors(problem, settled, tilt);
        total = multiplied(rotation_increment(tilt[0], tilt[1], 0.0), total);
        if (share < 1.0 || solve == MAX_SETTLE_SOLVES || std::hypot(tilt[0], tilt[1]) < SETTLED_DEG * deg_to_rad)
          break;
        std::tie(settled, fit) = settled_attitudes(problem, std::move(settled), planar_rounds, options, fit.world);
        tilt = fit.tilt;
      }
      const Vec3 turned_by = rotation_vector(total);
      logf("  recorded tilt {:.2}° off the ties on every photo ({:+.2}° about the image's right axis, {:+.2}° "
           "about its down axis) - tilt priors turned by {:.2}°",
           off / deg_to_rad, tilt_first[0] / deg_to_rad, tilt_first[1] / deg_to_rad,
           std::hypot(turned_by[0], turned_by[1]) / deg_to_rad);
      x = std::move(settled);
      tilt_turn = total;
    }
  }
  const bool tilted = tilt_turn.has_value();
  const bool relief = options.relief;
  const AdjustProblem unsolved = problem;  // the relief stage sets up its tie heights in `problem`
  // Lens terms can relieve the pose priors instead of fitting the ties: a gimbal that records
  // its pitch degrees off nadir leaves every photo's tilt held back by its prior, and terms
  // that bend all photos alike let the tilts fall back towards the record, paid for by the
  // ties and by a block scaled by percents. A lens the ties ask for fits them better than
  // none; one that fits them worse stands for the priors alone, and the block solved without
  // it is kept. The two solves are independent, so they run side by side.
  Solved solved, held;
  both_at_once([&] { solved = solve_stages(problem, x, planar_rounds, options); },
               selfcal_on ? std::function<void()>([&] { held = solve_without_lens(unsolved, x, planar_rounds, options); })
                          : std::function<void()>());
  std::vector<uint8_t> disabled(groups.keys.size(), 0);
  if (selfcal_on) {
    if (lens_fits_worse(problem, groups, solved, held)) {
      std::fill(disabled.begin(), disabled.end(), uint8_t{1});
      solved = std::move(held);
    }
  }
  RoundsResult stage = std::move(solved.stage);
  result.planar_params = std::move(solved.planar);

  // A lens that folds the frame cannot be rendered through, so it is reset to zero; the poses
  // were solved with it, though, and would no longer fit the ties through the reset lens.
  // The last stage is solved again with every lens held: at zero where it folded, at its
  // estimate elsewhere.
  if (selfcal_on) {
    std::vector<double> terms = camera_poses(problem, stage.params).lens_terms;
    const std::vector<uint8_t> folds = folding_groups(images, groups, problem.terms_per_group, terms);
    if (std::find(folds.begin(), folds.end(), 1) != folds.end()) {
      const size_t t = problem.terms_per_group;
      for (size_t g = 0; g < folds.size(); ++g)
        if (folds[g]) disabled[g] = 1;
      for (size_t g = 0; g < disabled.size(); ++g)
        if (disabled[g]) std::fill(terms.begin() + static_cast<std::ptrdiff_t>(g * t),
                                   terms.begin() + static_cast<std::ptrdiff_t>((g + 1) * t), 0.0);
      stage = resolve_with_lens_held(problem, terms, std::move(stage), options.iterations, relief ? "relief" : "planar");
      if (!relief) result.planar_params = stage.params;
    }
  }

  // The planar vector warm-starts a second adjustment from the recorded attitudes, which
  // takes the settled tilt from it: its corrections are given back against the untilted priors.
  if (tilted && result.planar_params)
    for (size_t p = 0; p < n; ++p) {
      double* w = result.planar_params->data() + 6 * p + 3;
      const Vec3 v = rotation_vector(multiplied(rotation_increment(w[0], w[1], w[2]), *tilt_turn));
      for (size_t k = 0; k < 3; ++k) w[k] = v[k];
    }
  if (auto reason = collapse_reason(problem, stage.params)) {
    AdjustResult kept = metadata_result(photos);
    kept.collapse = std::move(*reason);
    return kept;
  }

  const PoseState poses = camera_poses(problem, stage.params);
  const std::vector<TieGap> gaps = tie_residuals(problem, stage.params, stage.mask);
  std::vector<double> gap(gaps.size());
  double sum2 = 0.0;
  for (size_t k = 0; k < gaps.size(); ++k) {
    gap[k] = std::hypot(gaps[k].east_a - gaps[k].east_b, gaps[k].north_a - gaps[k].north_b);
    sum2 += gap[k] * gap[k];
  }
  if (poses.has_heights) {
    std::vector<Vec3> points;
    points.reserve(gaps.size());
    for (const TieGap& g : gaps) points.push_back({(g.east_a + g.east_b) / 2, (g.north_a + g.north_b) / 2, g.height});
    result.relief_points = std::move(points);
  }
  if (selfcal_on) result.selfcal = selfcal_per_photo(images, groups, problem.terms_per_group, disabled, poses.lens_terms);

  result.rotations = poses.rotations;
  result.positions = poses.positions;
  for (size_t p = 0; p < n; ++p) {
    const double* c = stage.params.data() + 6 * p;
    result.pos_corr.push_back(round3(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2])));
    const double angle = turned || tilted ? rotation_angle(rotations0[p], poses.rotations[p])
                                : std::sqrt(c[3] * c[3] + c[4] * c[4] + c[5] * c[5]);
    result.rot_corr.push_back(round3(57.29577951308232 * angle));
  }
  result.ground = poses.ground;
  result.stats.set_f64("tie_points", static_cast<double>(gaps.size()));
  result.stats.set_f64("tie_rms_m", std::sqrt(sum2 / static_cast<double>(std::max<size_t>(gaps.size(), 1))));
  result.stats.set_f64("tie_median_m", median(gap));
  result.stats.set_f64("ground_z", poses.ground);
  logf("  mean ground {:+.2} m relative to takeoff; mean |pos corr| {:.2} m, mean |rot corr| {:.2}°", poses.ground,
       mean(result.pos_corr), mean(result.rot_corr));
  return result;
}

void apply_selfcal(std::span<ImageMeta> images, const AdjustResult& result) {
  if (result.selfcal.empty()) return;
  if (result.selfcal.size() != images.size()) internal_error("lens terms do not match the photos");
  for (size_t k = 0; k < images.size(); ++k) {
    if (!images[k].lens) internal_error("adjustment photo without a camera model: lens");
    images[k].lens->selfcal = result.selfcal[k];
  }
}

}  // namespace tsl
