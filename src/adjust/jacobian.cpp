/*
 * Builds the sparse analytic Jacobian of the adjustment's residuals and checks it against central
 * differences. JacobianStream is built once per parameter vector: it derives the poses and each
 * photo's rotation Jacobian, lists the active ties and groups them by tie height, after which
 * tie_rows and prior_row compute any row on their own, so threads can share one stream.
 * jacobian_rows fills the tie rows in parallel blocks and then the prior rows serially, in
 * residual_vector's order: east and north per active tie, then pose, ground, lens and tie-height
 * priors. The check draws a fixed pseudo-random vector, perturbs each base column and the first
 * few height columns both ways, and reports columns whose relative error exceeds a threshold.
 */
#include "adjust/jacobian.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include "util/text.h"

#include "adjust/threads.h"
#include "util/error.h"
#include "util/par.h"

namespace tsl {
namespace {

constexpr double CHECK_STEP = 1e-6;
// A column whose relative error is above this gets its own report line.
constexpr double CHECK_REPORT_ABOVE = 1e-3;
// Each checked column costs two full residual evaluations, so only the first five tie-height
// columns are checked.
constexpr size_t CHECK_HEIGHT_COLUMNS = 5;
// Ties per parallel item: one tie (two rows of about 30 entries) is too little work to pay
// for claiming it, and a thousand still spread evenly over 8 threads at a few hundred photos.
constexpr size_t TIES_PER_ITEM = 1024;

// The left Jacobian of exp([w]x): exp([w + dw]x) = exp([J dw]x) exp([w]x) to first order, so
// the derivative by w_j is the small-rotation derivative along column j of J. Below 1e-4 rad
// the series keeps the coefficients free of cancellation.
Mat3 left_jacobian(double w0, double w1, double w2) {
  // At w = 0 the series gives b = 1/2 and c = 1/6, but [w]x is zero, so J is the identity.
  const double t2 = w0 * w0 + w1 * w1 + w2 * w2;
  const double t = std::sqrt(t2);
  double b;
  double c;
  if (t < 1e-4) {
    b = 0.5 - t2 / 24.0;
    c = 1.0 / 6.0 - t2 / 120.0;
  } else {
    b = (1.0 - std::cos(t)) / t2;
    c = (t - std::sin(t)) / (t2 * t);
  }
  // [w]x and [w]x^2 = w w^T - |w|^2 I.
  const double k[9] = {0.0, -w2, w1, w2, 0.0, -w0, -w1, w0, 0.0};
  const double w[3] = {w0, w1, w2};
  Mat3 j{};
  for (size_t r = 0; r < 3; ++r)
    for (size_t s = 0; s < 3; ++s)
      j[3 * r + s] = (r == s ? 1.0 : 0.0) + b * k[3 * r + s] + c * (w[r] * w[s] - (r == s ? t2 : 0.0));
  return j;
}

// The read-only inputs every tie's rows need; it borrows them from the JacobianStream and holds no
// state of its own.
struct TieContext {
  const AdjustProblem& problem;
  const PoseState& poses;
  std::span<const double> params;
  std::span<const Mat3> rot_jac;  // left Jacobian per photo
  std::span<const size_t> active;
};

// Appends photo p's columns of one gap component with `factor` (+1/s for photo a, -1/s for b).
void add_photo(const TieContext& c, std::vector<JacEntry>& e, size_t p, const GroundHit& hit, size_t g,
               double factor) {
  const AdjustProblem& pr = c.problem;
  const Mat3& jl = c.rot_jac[p];
  for (size_t j = 0; j < 3; ++j) {
    // Columns 6p to 6p+2 are the photo's position, 6p+3 to 6p+5 its rotation vector.
    e.push_back({static_cast<uint32_t>(6 * p + j), hit.d_position[g][j] * factor});
    // Chain rule through exp([w]x): the derivative by w_j is the small-rotation derivative dotted
    // with column j of the left Jacobian.
    const double dr =
        jl[j] * hit.d_rotation[g][0] + jl[3 + j] * hit.d_rotation[g][1] + jl[6 + j] * hit.d_rotation[g][2];
    e.push_back({static_cast<uint32_t>(6 * p + 3 + j), dr * factor});
  }
  if (!pr.selfcal) return;
  // Lens columns are shared by every photo of a camera group and follow the 6n pose columns and
  // the ground column 6n.
  const size_t base = 6 * pr.photo_count + 1 + pr.photo_group[p] * pr.terms_per_group;
  for (size_t k = 0; k < pr.terms_per_group; ++k)
    e.push_back({static_cast<uint32_t>(base + k), hit.d_lens[g][k] * factor});
}

// Fills `row` (its entry list keeps its capacity) with the east (g = 0) or north (g = 1) row.
void tie_jacobian_row(const TieContext& c, size_t t, const GroundHit& ha, const GroundHit& hb, const TieSigma& s,
                      size_t g, JacobianRow& row) {
  const AdjustProblem& pr = c.problem;
  const size_t a = pr.tie_photo_a[t];
  const size_t b = pr.tie_photo_b[t];
  const double gap = g == 0 ? ha.east - hb.east : ha.north - hb.north;
  // The residual is the gap over sigma, and sigma depends on each photo's height column 6p + 2
  // through d_a and d_b, so those columns get -gap * d / sigma^2; add_photo adds a second entry to
  // the same column, which consumers sum.
  const double s2 = s.sigma * s.sigma;
  row.entries.clear();
  // Two sigma entries, 2 x 6 pose entries and one ground entry make 15; each photo adds its
  // group's lens terms.
  row.entries.reserve(15 + 2 * (pr.selfcal ? pr.terms_per_group : 0));
  row.entries.push_back({static_cast<uint32_t>(6 * a + 2), -gap * s.d_a / s2});
  row.entries.push_back({static_cast<uint32_t>(6 * b + 2), -gap * s.d_b / s2});
  add_photo(c, row.entries, a, ha, g, 1.0 / s.sigma);
  add_photo(c, row.entries, b, hb, g, -1.0 / s.sigma);
  // v is the derivative by the height the tie is projected at, through sigma and through both
  // ground hits.
  const double v = gap * (s.d_a + s.d_b) / s2 + (ha.d_height[g] - hb.d_height[g]) / s.sigma;
  row.has_height = c.poses.has_heights;
  row.height_index = c.poses.has_heights ? height_of_tie(pr, t) : 0;
  row.height_deriv = c.poses.has_heights ? v : 0.0;
  // Without tie heights every tie is projected at the single ground height, so v goes to the
  // ground column 6n instead.
  if (!c.poses.has_heights) row.entries.push_back({static_cast<uint32_t>(6 * pr.photo_count), v});
}

// The east and north rows of the k-th active tie.
void tie_jacobian(const TieContext& c, size_t k, JacobianRow& east, JacobianRow& north) {
  const AdjustProblem& pr = c.problem;
  const size_t t = c.active[k];
  // The tie is intersected at its own solved height when heights are in the vector, else at the
  // common ground.
  const double h = c.poses.has_heights ? c.params[pr.first_height + height_of_tie(pr, t)] : c.poses.ground;
  const TieSigma s = tie_sigma(pr, c.poses.positions, t, h);
  const GroundHit ha = project_observation(pr, c.poses, pr.tie_photo_a[t], pr.obs_a[t].x, pr.obs_a[t].y, h, true);
  const GroundHit hb = project_observation(pr, c.poses, pr.tie_photo_b[t], pr.obs_b[t].x, pr.obs_b[t].y, h, true);
  tie_jacobian_row(c, t, ha, hb, s, 0, east);
  tie_jacobian_row(c, t, ha, hb, s, 1, north);
}

// A prior row has one entry and no height dependence; clearing first lets a reused row keep its
// capacity.
void set_prior_row(JacobianRow& row, size_t col, double value) {
  row.entries.clear();
  row.entries.push_back({static_cast<uint32_t>(col), value});
  row.has_height = false;
  row.height_index = 0;
  row.height_deriv = 0.0;
}

uint64_t xorshift_next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace

JacobianStream::JacobianStream(const AdjustProblem& problem, std::span<const double> params,
                               std::span<const uint8_t> mask)
    : problem_(problem), params_(params), poses_(camera_poses(problem, params)) {
  const size_t n = problem.photo_count;
  rot_jac_.resize(n);
  // Each photo's rotation vector sits at 6p+3 to 6p+5.
  for (size_t p = 0; p < n; ++p) rot_jac_[p] = left_jacobian(params[6 * p + 3], params[6 * p + 4], params[6 * p + 5]);
  for (size_t t = 0; t < mask.size(); ++t)
    if (mask[t] == 1) active_.push_back(t);
  const size_t lens = problem.selfcal ? problem.group_count * problem.terms_per_group : 0;
  heights_ = poses_.has_heights ? params.size() - problem.first_height : 0;
  // Counting sort of the active ties by height, stable, so each height lists its ties in order.
  height_first_.assign(heights_ + 1, 0);
  for (size_t t : active_)
    if (const size_t j = height_of_tie(problem, t); j < heights_) ++height_first_[j + 1];
  for (size_t j = 0; j < heights_; ++j) height_first_[j + 1] += height_first_[j];
  height_ties_.resize(height_first_[heights_]);
  std::vector<size_t> fill(height_first_.begin(), height_first_.end() - 1);
  for (size_t k = 0; k < active_.size(); ++k)
    if (const size_t j = height_of_tie(problem, active_[k]); j < heights_)
      height_ties_[fill[j]++] = static_cast<uint32_t>(k);
  // One prior row per pose term, one for the ground, one per lens term of every group and one per
  // tie height; 2 photos, no lens and 3 heights give 12 + 1 + 3 = 16.
  prior_count_ = 6 * n + 1 + lens + heights_;
}

void JacobianStream::tie_rows(size_t k, JacobianRow& east, JacobianRow& north) const {
  tie_jacobian(TieContext{problem_, poses_, params_, rot_jac_, active_}, k, east, north);
}

void JacobianStream::prior_row(size_t i, JacobianRow& row) const {
  const AdjustProblem& problem = problem_;
  const size_t n = problem.photo_count;
  // k counts from the first prior row; a pose prior takes its sigma by the term's place among its
  // photo's six.
  size_t k = i - 2 * active_.size();
  if (k < 6 * n) return set_prior_row(row, k, 1.0 / problem.pose_sigma[k % 6]);
  if (k == 6 * n) return set_prior_row(row, 6 * n, 1.0 / problem.sigma_ground);
  k -= 6 * n + 1;
  // The lens count is recovered from prior_count_ rather than stored.
  const size_t lens = prior_count_ - heights_ - 6 * n - 1;
  if (k < lens) return set_prior_row(row, 6 * n + 1 + k, 1.0 / problem.lens_prior_sigma[k]);
  const size_t j = k - lens;
  const ReliefPrior prior = relief_prior(problem, params_, j);
  // The relief prior links height j to the ground column, and with a reference height also to both
  // photos' height columns.
  set_prior_row(row, 6 * n, prior.d_ground);
  if (problem.relief_ref_height > 0.0) {
    const size_t t = tie_of_height(problem, j);
    row.entries.push_back({static_cast<uint32_t>(6 * problem.tie_photo_a[t] + 2), prior.d_a});
    row.entries.push_back({static_cast<uint32_t>(6 * problem.tie_photo_b[t] + 2), prior.d_b});
  }
  row.has_height = true;
  row.height_index = j;
  row.height_deriv = prior.d_height;
}

void jacobian_rows(const AdjustProblem& problem, std::span<const double> params, std::span<const uint8_t> mask,
                   std::vector<JacobianRow>& rows) {
  const JacobianStream stream(problem, params, mask);
  const size_t ties = stream.active_ties();
  // resize keeps existing rows, so their entry lists keep their capacity from the last call.
  rows.resize(stream.row_count());
  const size_t items = (ties + TIES_PER_ITEM - 1) / TIES_PER_ITEM;
  // Each item writes only rows 2i and 2i + 1 of its own ties, so blocks never share a row; 2500
  // ties make 3 items, the last holding ties 2048 to 2499.
  par_map(items, adjust_threads(ties), [&](size_t k) {
    const size_t end = std::min(ties, (k + 1) * TIES_PER_ITEM);
    for (size_t i = k * TIES_PER_ITEM; i < end; ++i) stream.tie_rows(i, rows[2 * i], rows[2 * i + 1]);
    return 0;
  });
  // Prior rows follow all 2 x ties tie rows and are built on this thread.
  for (size_t i = 2 * ties; i < rows.size(); ++i) stream.prior_row(i, rows[i]);
}

std::vector<JacobianRow> jacobian_parallel(const AdjustProblem& problem, std::span<const double> params,
                                           std::span<const uint8_t> mask) {
  std::vector<JacobianRow> rows;
  jacobian_rows(problem, params, mask, rows);
  return rows;
}

std::vector<double> jacobian_check_vector(const AdjustProblem& problem) {
  const size_t n = problem.photo_count;
  const size_t ties = height_count(problem);
  std::vector<double> x(problem.first_height + ties, 0.0);
  uint64_t state = 12345;
  // The top 53 bits scaled by 2^-53 give a double in [0, 1); the fixed seed gives the same vector
  // on every run.
  auto draw = [&] { return static_cast<double>(xorshift_next(state) >> 11) * 0x1p-53; };
  for (size_t p = 0; p < n; ++p) {
    // Positions fall in [-1, 1) m, rotation components in [-0.01, 0.01) rad, lens terms in
    // [-0.005, 0.005) and tie heights in [-2.5, -1.5) m.
    for (size_t k = 0; k < 3; ++k) x[6 * p + k] = (draw() - 0.5) * 2.0;
    for (size_t k = 3; k < 6; ++k) x[6 * p + k] = (draw() - 0.5) * 0.02;
  }
  x[6 * n] = -2.0;
  for (size_t l = 6 * n + 1; l < problem.first_height; ++l) x[l] = (draw() - 0.5) * 0.01;
  for (size_t t = 0; t < ties; ++t) x[problem.first_height + t] = draw() - 0.5 - 2.0;
  return x;
}

JacobianCheck compare_jacobian(const AdjustProblem& problem, std::span<const double> params,
                               std::span<const JacobianRow> rows) {
  // Every tie is active, so the residuals line up with rows built from an all-active mask.
  const std::vector<uint8_t> mask(problem.tie_photo_a.size(), 1);
  const std::vector<double> r0 = residual_vector(problem, params, mask);
  if (r0.size() != rows.size())
    internal_error(tsl::format("Jacobian has {} rows for {} residuals", rows.size(), r0.size()));
  const size_t p0 = problem.first_height;
  std::vector<size_t> columns;
  for (size_t c = 0; c < p0; ++c) columns.push_back(c);
  const size_t heights = std::min(params.size() - p0, CHECK_HEIGHT_COLUMNS);
  for (size_t j = 0; j < heights; ++j) columns.push_back(p0 + j);

  JacobianCheck check;
  std::vector<double> x(params.begin(), params.end());
  for (size_t c : columns) {
    const double keep = x[c];
    x[c] = keep + CHECK_STEP;
    const std::vector<double> rp = residual_vector(problem, x, mask);
    x[c] = keep - CHECK_STEP;
    const std::vector<double> rm = residual_vector(problem, x, mask);
    // Restoring the value before the next column keeps each difference a change of one column
    // alone.
    x[c] = keep;
    // mag starts at 1e-9, so rel stays finite when every numeric derivative of the column is zero.
    JacobianCheck::Column col{c, 0.0, 0.0, 1e-9};
    for (size_t i = 0; i < rows.size(); ++i) {
      const double numeric = (rp[i] - rm[i]) / (2 * CHECK_STEP);
      double analytic = 0.0;
      for (const JacEntry& e : rows[i].entries)
        if (e.col == c) analytic += e.value;
      if (rows[i].has_height && p0 + rows[i].height_index == c) analytic += rows[i].height_deriv;
      const double diff = std::abs(analytic - numeric);
      // NaN differences and derivatives are skipped so they cannot take over the maxima.
      if (!std::isnan(diff)) col.abs = std::max(col.abs, diff);
      if (!std::isnan(numeric)) col.mag = std::max(col.mag, std::abs(numeric));
    }
    col.rel = rows.empty() ? 0.0 : col.abs / col.mag;
    // The strict comparison keeps the first of equally bad columns; worst_col stays 0 when every
    // rel is 0.
    if (col.rel > check.worst_rel) {
      check.worst_rel = col.rel;
      check.worst_col = c;
    }
    check.columns.push_back(col);
  }
  return check;
}

std::string jacobian_check_text(const JacobianCheck& check, size_t first_height) {
  std::string text;
  for (const JacobianCheck::Column& c : check.columns)
    if (c.rel > CHECK_REPORT_ABOVE)
      text += tsl::format("JACCHECK col {} rel err {:.3} (abs {:.3}, mag {:.3})\n", c.col, c.rel, c.abs, c.mag);
  text += tsl::format("JACCHECK worst rel err {:.3} at col {} (np0 {})\n", check.worst_rel, check.worst_col,
                      first_height);
  return text;
}

void jacobian_check(const AdjustProblem& problem) {
  const std::vector<double> x = jacobian_check_vector(problem);
  const std::vector<uint8_t> mask(problem.tie_photo_a.size(), 1);
  const std::vector<JacobianRow> rows = jacobian_parallel(problem, x, mask);
  const std::string text = jacobian_check_text(compare_jacobian(problem, x, rows), problem.first_height);
  std::fputs(text.c_str(), stderr);
}

}  // namespace tsl
