#include "matching/heading_check.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "matching/ratio_match.h"
#include "matching/xorshift.h"

namespace tsl {
namespace {

// A turn must raise a photo's agreeing correspondences by half and by at least this many: on
// the strongest keypoints a reversed photo's overlaps agree about twice as well turned, and
// chance agreement stays within a few correspondences either way.
constexpr size_t TURN_MIN_GAIN = 8;
// A pair agreeing on fewer correspondences than this counts as agreeing on none: one or two
// chance matches land within the gate under either heading, and summed over the ten or more
// overlaps of a photo whose strongest keypoints agree with none of its neighbours' (one taken
// in a turn, yawed across the lines) they alone passed TURN_MIN_GAIN.
constexpr size_t PAIR_MIN_AGREEMENT = 4;

// The largest number of one pair's correspondences that land within the gate under the
// context's rotations with offsets from their predictions that agree to within a tenth of the
// gate: true matches move together, chance matches do not.
size_t gated(const MatchContext& ctx, const HeadingEvidence& e) {
  std::vector<Vec2> offsets;
  for (size_t q = 0; q < e.a.size(); ++q) {
    const std::optional<Vec2> uv = predict_in_other(ctx, e.i, e.j, e.a[q]);
    if (gate_match(ctx, e.j, uv, e.b[q])) offsets.push_back({e.b[q].x - uv->x, e.b[q].y - uv->y});
  }
  const size_t agreed = agreed_offset(offsets, gate_radius(ctx, e.j) * AGREEMENT_FRACTION).count;
  return agreed >= PAIR_MIN_AGREEMENT ? agreed : 0;
}

// Whether the keypoints are in position order (x, then y ascending in the working image), as
// extraction leaves them when it found no more than it keeps: it ranks them by response only
// when it has to choose.
bool in_position_order(const FeatureSet& f) {
  const std::vector<Vec2>& at = f.kp_m.size() == f.kp.size() ? f.kp_m : f.kp;
  return std::is_sorted(at.begin(), at.end(), [](Vec2 a, Vec2 b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
}

// The keypoints the check matches: the first HEADING_KEYPOINTS of a list ranked by response;
// of a list in position order, whose first ones are a strip along the left edge that few
// overlaps see, as many spread evenly over it.
std::vector<uint32_t> heading_keypoints(const FeatureSet& f) {
  const size_t n = f.kp.size();
  std::vector<uint32_t> out(std::min(n, HEADING_KEYPOINTS));
  if (n <= HEADING_KEYPOINTS || !in_position_order(f)) {
    std::iota(out.begin(), out.end(), uint32_t{0});
    return out;
  }
  for (size_t q = 0; q < out.size(); ++q) out[q] = static_cast<uint32_t>(q * n / HEADING_KEYPOINTS);
  return out;
}

// A pair's turn is fitted to this many correspondences at least: fewer, and a few chance
// matches may agree on any turn.
constexpr size_t TURN_FIT_MIN = 8;
// Similarities drawn per pair: with a third of the correspondences true, 200 draws miss every
// all-true sample with a chance of (1 - 1/9)^200, below 1e-10.
constexpr size_t TURN_FIT_SAMPLES = 200;
// A correspondence fits a pair's similarity within this, in normalised image units (2 % of the
// focal length): room for the parallax of several metres of relief between nadir photos some
// 20 m apart from 80 m up, which no similarity holds.
constexpr double TURN_FIT_TOLERANCE = 0.02;
// A sample whose two points lie closer than this (normalised) fixes the turn poorly.
constexpr double TURN_FIT_MIN_SPAN = 0.05;
// Photos of one flight see the ground at scales within this factor of each other.
constexpr double TURN_FIT_MAX_SCALE = 2.0;

constexpr double TWO_PI = 6.283185307179586;

double wrap_angle(double a) { return std::remainder(a, TWO_PI); }

// The turn about the viewing axis in a near-nadir relative rotation m: in normalised image
// coordinates, x_j = R(turn) x_i for m = R_j R_i^T.
double view_turn(const Mat3& m) { return std::atan2(m[3] - m[1], m[0] + m[4]); }

// a * b^T.
Mat3 times_transpose(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c) out[3 * r + c] = a[3 * r] * b[3 * c] + a[3 * r + 1] * b[3 * c + 1] + a[3 * r + 2] * b[3 * c + 2];
  return out;
}

// The image-to-image turn of one pair, from its correspondences alone, and how many fit it.
struct PairTurn {
  bool ok = false;
  double turn_rad = 0.0;  // b = s R(turn) a + t in normalised coordinates
  double weight = 0.0;    // correspondences that fit
};

// Fits b = s R(turn) a + t to the pair's correspondences in lens-ideal normalised coordinates:
// the best of TURN_FIT_SAMPLES two-point similarities, then the least-squares turn of its
// inliers. Seeded from the pair's photo indices.
PairTurn fit_pair_turn(const MatchContext& ctx, const HeadingEvidence& e) {
  const std::optional<CameraModel>& lens_i = ctx.photos.images[e.i].lens;
  const std::optional<CameraModel>& lens_j = ctx.photos.images[e.j].lens;
  if (!lens_i || !lens_j) return {};
  std::vector<Vec2> a, b;
  for (size_t q = 0; q < e.a.size() && q < e.b.size(); ++q) {
    const Vec2 na = lens_i->unproject(e.a[q].x, e.a[q].y), nb = lens_j->unproject(e.b[q].x, e.b[q].y);
    if (!std::isfinite(na.x) || !std::isfinite(na.y) || !std::isfinite(nb.x) || !std::isfinite(nb.y)) continue;
    a.push_back(na);
    b.push_back(nb);
  }
  const size_t n = a.size();
  if (n < TURN_FIT_MIN) return {};
  const auto fits = [&](size_t k, double c, double s, Vec2 t) {
    const double x = c * a[k].x - s * a[k].y + t.x - b[k].x, y = s * a[k].x + c * a[k].y + t.y - b[k].y;
    return x * x + y * y < TURN_FIT_TOLERANCE * TURN_FIT_TOLERANCE;
  };
  uint64_t state = (static_cast<uint64_t>(e.i) * 100003u + static_cast<uint64_t>(e.j)) ^ 0x2545F4914F6CDD1DULL;
  size_t best = 0;
  double best_c = 0.0, best_s = 0.0;
  Vec2 best_t;
  for (size_t draw = 0; draw < TURN_FIT_SAMPLES; ++draw) {
    const size_t p = xorshift64(state) % n, q = xorshift64(state) % n;
    const Vec2 da = {a[q].x - a[p].x, a[q].y - a[p].y}, db = {b[q].x - b[p].x, b[q].y - b[p].y};
    const double la = std::hypot(da.x, da.y), lb = std::hypot(db.x, db.y);
    if (p == q || la < TURN_FIT_MIN_SPAN || lb < TURN_FIT_MIN_SPAN) continue;
    if (lb > la * TURN_FIT_MAX_SCALE || la > lb * TURN_FIT_MAX_SCALE) continue;
    // s R(turn) carries da onto db: its cosine and sine parts, scale included.
    const double c = (da.x * db.x + da.y * db.y) / (la * la), s = (da.x * db.y - da.y * db.x) / (la * la);
    const Vec2 t = {b[p].x - (c * a[p].x - s * a[p].y), b[p].y - (s * a[p].x + c * a[p].y)};
    size_t count = 0;
    for (size_t k = 0; k < n; ++k) count += fits(k, c, s, t) ? 1 : 0;
    if (count > best) best = count, best_c = c, best_s = s, best_t = t;
  }
  if (best < TURN_FIT_MIN) return {};
  // Least squares over the inliers: the turn that best carries their centred points.
  Vec2 ma, mb;
  std::vector<size_t> in;
  for (size_t k = 0; k < n; ++k)
    if (fits(k, best_c, best_s, best_t)) {
      in.push_back(k);
      ma.x += a[k].x, ma.y += a[k].y, mb.x += b[k].x, mb.y += b[k].y;
    }
  const double m = static_cast<double>(in.size());
  ma = {ma.x / m, ma.y / m};
  mb = {mb.x / m, mb.y / m};
  double dot = 0.0, cross = 0.0;
  for (size_t k : in) {
    const Vec2 pa = {a[k].x - ma.x, a[k].y - ma.y}, pb = {b[k].x - mb.x, b[k].y - mb.y};
    dot += pa.x * pb.x + pa.y * pb.y;
    cross += pa.x * pb.y - pa.y * pb.x;
  }
  return {true, std::atan2(cross, dot), m};
}

}  // namespace

Mat3 turned_by(const Mat3& r, double angle_rad) {
  const double c = std::cos(angle_rad), s = std::sin(angle_rad);
  return {c * r[0] - s * r[3], c * r[1] - s * r[4], c * r[2] - s * r[5],
          s * r[0] + c * r[3], s * r[1] + c * r[4], s * r[2] + c * r[5],
          r[6],                r[7],                r[8]};
}

std::vector<HeadingCorrection> find_heading_corrections(const MatchContext& ctx,
                                                        std::span<const HeadingEvidence> evidence) {
  const size_t n = ctx.photos.images.size();
  std::vector<Mat3> rotations(ctx.photos.rotations.begin(), ctx.photos.rotations.end());
  if (rotations.size() != n) return {};
  std::vector<PairTurn> fitted(evidence.size());
  std::vector<std::vector<size_t>> of(n);
  for (size_t k = 0; k < evidence.size(); ++k) {
    const HeadingEvidence& e = evidence[k];
    if (e.i >= n || e.j >= n || e.i == e.j) continue;
    fitted[k] = fit_pair_turn(ctx, e);
    if (!fitted[k].ok) continue;
    of[e.i].push_back(k);
    of[e.j].push_back(k);
  }
  // Each pair votes for the turn of photo p that would make its rotations agree with its
  // images: for x_j = R(turn) x_i, turning photo i by c lowers the rotations' turn by c, turning
  // photo j by c raises it.
  struct Vote {
    double turn = 0.0, weight = 0.0;
  };
  struct Verdict {
    double turn = 0.0, agreeing = 0.0;
    bool ok = false;
  };
  const auto verdict = [&](size_t p) {
    std::vector<Vote> votes;
    for (size_t k : of[p]) {
      const HeadingEvidence& e = evidence[k];
      const double off = wrap_angle(fitted[k].turn_rad - view_turn(times_transpose(rotations[e.j], rotations[e.i])));
      votes.push_back({e.i == p ? -off : off, fitted[k].weight});
    }
    // Correspondences that agree with the heading as it stands.
    double staying = 0.0;
    for (const Vote& o : votes)
      if (std::abs(o.turn) <= HEADING_AGREEMENT_RAD) staying += o.weight;
    Verdict v;
    for (const Vote& centre : votes) {
      double agreeing = 0.0, sum = 0.0;
      size_t count = 0;
      for (const Vote& o : votes) {
        const double d = wrap_angle(o.turn - centre.turn);
        if (std::abs(d) > HEADING_AGREEMENT_RAD) continue;
        agreeing += o.weight;
        sum += o.weight * d;
        ++count;
      }
      if (count < 2 || 2 * agreeing <= 3 * staying || agreeing < staying + TURN_MIN_GAIN || agreeing <= v.agreeing)
        continue;
      v = {wrap_angle(centre.turn + sum / agreeing), agreeing, true};
    }
    return v;
  };
  std::vector<uint8_t> done(n, 0);
  std::vector<HeadingCorrection> out;
  for (;;) {
    size_t best = n;
    Verdict chosen;
    for (size_t p = 0; p < n; ++p) {
      if (done[p]) continue;
      const Verdict v = verdict(p);
      if (!v.ok || std::abs(v.turn) < HEADING_MIN_TURN_RAD) continue;
      if (best == n || v.agreeing > chosen.agreeing) best = p, chosen = v;
    }
    if (best == n) break;
    rotations[best] = turned_by(rotations[best], chosen.turn);
    done[best] = 1;
    out.push_back({best, chosen.turn});
  }
  std::sort(out.begin(), out.end(), [](const HeadingCorrection& x, const HeadingCorrection& y) { return x.photo < y.photo; });
  return out;
}

Mat3 turned_half(const Mat3& r) { return {-r[0], -r[1], -r[2], -r[3], -r[4], -r[5], r[6], r[7], r[8]}; }

HeadingEvidence strong_keypoint_matches(const MatchContext& ctx, size_t k) {
  const auto [i, j] = ctx.pairs[k];
  HeadingEvidence e{i, j, {}, {}};
  const FeatureSet& fi = ctx.features[i];
  const FeatureSet& fj = ctx.features[j];
  if (feature_set_fault(fi) || feature_set_fault(fj)) return e;
  for (const DescMatch& m : ratio_match(fi.desc, heading_keypoints(fi), fj.desc, heading_keypoints(fj))) {
    if (!std::isfinite(fi.kp[m.i].x) || !std::isfinite(fi.kp[m.i].y)) continue;
    e.a.push_back(fi.kp[m.i]);
    e.b.push_back(fj.kp[m.j]);
  }
  return e;
}

std::vector<size_t> find_turned_photos(const MatchContext& base, std::span<const HeadingEvidence> evidence) {
  const size_t n = base.photos.images.size();
  std::vector<Mat3> rotations(base.photos.rotations.begin(), base.photos.rotations.end());
  MatchContext ctx = base;
  ctx.photos.rotations = rotations;
  std::vector<std::vector<size_t>> of(n);
  for (size_t k = 0; k < evidence.size(); ++k) {
    if (evidence[k].i >= n || evidence[k].j >= n || evidence[k].i == evidence[k].j) continue;
    of[evidence[k].i].push_back(k);
    of[evidence[k].j].push_back(k);
  }
  std::vector<size_t> now(evidence.size(), 0);
  for (size_t k = 0; k < evidence.size(); ++k)
    if (evidence[k].i < n && evidence[k].j < n && evidence[k].i != evidence[k].j) now[k] = gated(ctx, evidence[k]);
  // Gated correspondences over a photo's pairs as they stand and with the photo turned.
  struct Weigh {
    size_t as_is = 0, turned = 0;
  };
  const auto weigh = [&](size_t p) {
    Weigh w;
    rotations[p] = turned_half(rotations[p]);
    for (size_t k : of[p]) {
      w.as_is += now[k];
      w.turned += gated(ctx, evidence[k]);
    }
    rotations[p] = turned_half(rotations[p]);
    return w;
  };
  std::vector<Weigh> weights(n);
  for (size_t p = 0; p < n; ++p) weights[p] = weigh(p);
  std::vector<uint8_t> is_turned(n, 0);
  std::vector<size_t> turned;
  for (;;) {
    size_t best = n, best_gain = 0;
    for (size_t p = 0; p < n; ++p) {
      const Weigh& w = weights[p];
      if (is_turned[p] || 2 * w.turned <= 3 * w.as_is || w.turned < w.as_is + TURN_MIN_GAIN) continue;
      if (best == n || w.turned - w.as_is > best_gain) best = p, best_gain = w.turned - w.as_is;
    }
    if (best == n) break;
    rotations[best] = turned_half(rotations[best]);
    is_turned[best] = 1;
    turned.push_back(best);
    for (size_t k : of[best]) now[k] = gated(ctx, evidence[k]);
    for (size_t k : of[best]) {
      const size_t other = evidence[k].i == best ? evidence[k].j : evidence[k].i;
      if (!is_turned[other]) weights[other] = weigh(other);
    }
  }
  std::sort(turned.begin(), turned.end());
  return turned;
}

std::vector<HeadingEvidence> tie_evidence(std::span<const PairMatch> pairs) {
  std::vector<HeadingEvidence> out;
  out.reserve(pairs.size());
  for (const PairMatch& m : pairs) out.push_back({m.i, m.j, m.a_all, m.b_all});
  return out;
}

}  // namespace tsl
