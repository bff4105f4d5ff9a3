#include "adjust/bundle_adjust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "adjust/synthetic_flight.h"
#include "linalg/stats.h"
#include "logx.h"
#include "util/par.h"

namespace tsl {
namespace {


size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Ground points of a grid of pixels of every photo, seen through poses on the plane z.
std::vector<Vec2> footprint_points(const test::Flight& f, const std::vector<Mat3>& rot, const std::vector<Vec3>& pos,
                                   double z, std::span<const double> terms) {
  std::vector<Vec2> pts;
  for (size_t p = 0; p < f.images.size(); ++p) {
    const CameraModel& lens = *f.images[p].lens;
    for (double u = 0; u <= 1.0; u += 0.25)
      for (double v = 0; v <= 1.0; v += 0.25) {
        const Vec2 o = lens.unproject(u * static_cast<double>(lens.width - 1), v * static_cast<double>(lens.height - 1));
        const Vec2 m = selfcal_distort(o.x, o.y, terms);
        const Mat3& r = rot[p];
        const double de = r[0] * m.x + r[3] * m.y + r[6];
        const double dn = r[1] * m.x + r[4] * m.y + r[7];
        const double dz = r[2] * m.x + r[5] * m.y + r[8];
        const double lambda = (z - pos[p][2]) / dz;
        pts.push_back({pos[p][0] + lambda * de, pos[p][1] + lambda * dn});
      }
  }
  return pts;
}

// RMS distance between two point sets after removing their mean offset.
double rms_after_shift(const std::vector<Vec2>& a, const std::vector<Vec2>& b) {
  double me = 0, mn = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    me += a[k].x - b[k].x;
    mn += a[k].y - b[k].y;
  }
  me /= static_cast<double>(a.size());
  mn /= static_cast<double>(a.size());
  double s = 0;
  for (size_t k = 0; k < a.size(); ++k)
    s += std::pow(a[k].x - b[k].x - me, 2) + std::pow(a[k].y - b[k].y - mn, 2);
  return std::sqrt(s / static_cast<double>(a.size()));
}

test::FlightSpec noisy_flight() {
  test::FlightSpec spec;
  spec.legs = 3;
  spec.photos_per_leg = 6;
  spec.ties_per_pair = 50;
  spec.true_selfcal = {-0.05, 0.02};
  return spec;
}

AdjustOptions radial_options() {
  AdjustOptions o;
  o.selfcal_full = false;
  o.relief = false;
  o.sigma_gps = 1.5;
  o.sigma_alt = 2.5;
  return o;
}

// The adjustment of the flight's photos from their metadata poses, its lens terms written
// into the photos as a build writes them.
AdjustResult adjust(test::Flight& f, std::span<const PairMatch> ties, const AdjustOptions& options,
                    const std::optional<std::vector<double>>& warm_start = std::nullopt) {
  AdjustResult result = bundle_adjust({f.images, f.meta_rotations, f.meta_positions}, ties, options, warm_start);
  apply_selfcal(f.images, result);
  return result;
}

AdjustOptions with_selfcal(AdjustOptions o, bool selfcal) {
  o.selfcal = selfcal;
  return o;
}

// RMS of the tie points' heights against the generator's ground, about their mean offset
// (the frame's global height offset).
double relief_rms_about_mean(const test::FlightSpec& spec, const std::vector<Vec3>& points) {
  double mean_diff = 0;
  for (const Vec3& q : points) mean_diff += q[2] - test::ground_height(spec, q[0], q[1]);
  mean_diff /= static_cast<double>(points.size());
  double rms = 0;
  for (const Vec3& q : points) rms += std::pow(q[2] - test::ground_height(spec, q[0], q[1]) - mean_diff, 2);
  return std::sqrt(rms / static_cast<double>(points.size()));
}

TEST(BundleAdjust, RefinedPosesPlaceTheGroundWithinHalfAPixel) {
  const test::FlightSpec spec = noisy_flight();
  test::Flight f = test::make_flight(spec);
  const AdjustOptions options = with_selfcal(radial_options(), true);
  AdjustResult res;
  const auto lines = test::capture_log([&] { res = adjust(f, f.ties, options); });
  const double gsd = spec.altitude_m / spec.fx;
  const auto truth = footprint_points(f, f.true_rotations, f.true_positions, 0.0, spec.true_selfcal);
  const auto meta = footprint_points(f, f.meta_rotations, f.meta_positions, 0.0, std::vector<double>{});
  const auto refined = footprint_points(f, res.rotations, res.positions, res.ground, f.images[0].lens->selfcal);
  const double before = rms_after_shift(meta, truth);
  const double after = rms_after_shift(refined, truth);
  EXPECT_GT(before, 0.3) << "the metadata alone should be far off";
  std::string log_text;
  for (const std::string& l : lines) log_text += l + "\n";
  EXPECT_LT(after, 0.5 * gsd) << "before " << before << " m\n" << log_text;
  // Self-calibration finds the radial terms well inside the prior's 0.1.
  ASSERT_EQ(f.images[0].lens->selfcal.size(), 2u);
  EXPECT_NEAR(f.images[0].lens->selfcal[0], spec.true_selfcal[0], 0.02);
  EXPECT_NEAR(f.images[0].lens->selfcal[1], spec.true_selfcal[1], 0.03);
  for (const ImageMeta& m : f.images) EXPECT_EQ(m.lens->selfcal, f.images[0].lens->selfcal);
  // The round lines show the RMS falling; the closing lines follow in order.
  ASSERT_GE(count_prefix(lines, "  BA planar round "), 1u);
  EXPECT_EQ(count_prefix(lines, "  BA relief round "), 0u);  // the surface is a plane
  EXPECT_FALSE(res.relief_points.has_value());
  EXPECT_EQ(lines[lines.size() - 2].rfind("  self-calibration SIM1: k1 -0.0", 0), 0u) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back().rfind("  mean ground ", 0), 0u);
  ASSERT_TRUE(res.planar_params.has_value());
  EXPECT_EQ(res.planar_params->size(), 6 * f.images.size() + 1 + 2);
  EXPECT_GT(res.stats["tie_points"].as_f64(), 0.0);
  EXPECT_LT(res.stats["tie_rms_m"].as_f64(), 2 * gsd);
}

TEST(BundleAdjust, ReliefStageGivesTiePointsOnTheTerrain) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "ties of shared features" : "ties of their own");
    test::FlightSpec spec = noisy_flight();
    spec.relief = true;
    spec.true_selfcal.clear();  // the lens stays fixed here, so it must be right
    spec.shared_features = shared;
    test::Flight f = test::make_flight(spec);
    AdjustOptions options = radial_options();
    options.relief = true;
    options.rounds = 1;
    AdjustResult res;
    const auto lines = test::capture_log([&] { res = adjust(f, f.ties, options); });
    EXPECT_EQ(count_prefix(lines, "  BA planar round "), 1u);
    EXPECT_GE(count_prefix(lines, "  BA relief round "), 1u);
    EXPECT_LE(count_prefix(lines, "  BA relief round "), 2u);
    EXPECT_EQ(count_prefix(lines, "  self-calibration"), 0u);
    ASSERT_TRUE(res.relief_points.has_value());
    EXPECT_EQ(static_cast<double>(res.relief_points->size()), res.stats["tie_points"].as_f64());
    // The points follow the hills up to the frame's global height offset.
    const double rms = relief_rms_about_mean(spec, *res.relief_points);
    EXPECT_LT(rms, 0.5);  // the hills span 8 m
    for (const ImageMeta& m : f.images) EXPECT_EQ(m.lens->selfcal, std::vector<double>(2, 0.0));
  }
}

// Scale of `b` against `a` (b = s R a + t, best fit in the plane).
double similarity_scale(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
  double ae = 0, an = 0, be = 0, bn = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    ae += a[k][0], an += a[k][1], be += b[k][0], bn += b[k][1];
  }
  const double count = static_cast<double>(a.size());
  ae /= count, an /= count, be /= count, bn /= count;
  double c = 0, s = 0, q = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    const double x = a[k][0] - ae, y = a[k][1] - an, u = b[k][0] - be, v = b[k][1] - bn;
    c += x * u + y * v;
    s += x * v - y * u;
    q += x * x + y * y;
  }
  return std::hypot(c, s) / q;
}

TEST(BundleAdjust, ReliefStageKeepsTheBlockScale) {
  // Regression: with free tie heights the ties fix the block only up to scale, and a height
  // prior in plain metres bought a flatter relief by shrinking the block against the GNSS
  // priors: a hilly flight came out 0.7 % small even from exact metadata and ties.
  test::FlightSpec spec;
  spec.legs = 5;
  spec.photos_per_leg = 8;
  spec.altitude_m = 80;
  spec.width = 1600;
  spec.height = 1200;
  spec.fx = 1400;
  spec.along_m = 17;
  spec.across_m = 32;
  spec.relief = true;
  spec.gps_noise_m = 0.0;
  spec.alt_noise_m = 0.0;
  spec.pixel_noise = 0.0;
  spec.true_selfcal = {-0.03, 0.01};
  test::Flight f = test::make_flight(spec);
  // GNSS sigma 3 m, tie-height sigma 20 m, full self-calibration
  const AdjustOptions options = with_selfcal(AdjustOptions{}, true);
  AdjustResult res;
  test::capture_log([&] { res = adjust(f, f.ties, options); });
  ASSERT_TRUE(res.relief_points.has_value());
  EXPECT_NEAR(similarity_scale(f.true_positions, res.positions), 1.0, 1e-3);
}

TEST(BundleAdjust, ReliefStageOfOneStripKeepsThePhotoSpacing) {
  // Regression: with one free height per tie, a tie's height traded with its pair's base
  // length; when every baseline runs along one line nothing but the GNSS priors held the
  // photos' spacing, so they went back to their noisy recorded places along the strip (0.5 to
  // 1.2 m off) and the terrain bent by metres to match. Ties that see one ground point in one
  // photo share their height, which carries the scale from pair to pair.
  struct Case {
    const char* name;
    size_t photos;
    uint64_t seed;
  };
  for (const Case c : {Case{"ten photos", 10, 1}, Case{"three photos", 3, 1}}) {
    SCOPED_TRACE(c.name);
    test::FlightSpec spec;
    spec.legs = 1;
    spec.photos_per_leg = c.photos;
    spec.altitude_m = 80;
    spec.relief = true;
    spec.gps_noise_m = 0.8;  // a standard receiver's scatter from photo to photo
    spec.alt_noise_m = 0.1;
    spec.shared_features = true;
    spec.ties_per_pair = 60;
    spec.seed = c.seed;
    test::Flight f = test::make_flight(spec);
    AdjustResult res;
    test::capture_log([&] { res = adjust(f, f.ties, AdjustOptions{}); });
    ASSERT_TRUE(res.relief_points.has_value());
    // Spacing along the strip: the photos' north after the best scale and shift onto the
    // truth's (the strip's scale comes from the GNSS positions alone), against the truth.
    auto worst_along = [&](const std::vector<Vec3>& pos) {
      double mt = 0, mp = 0;
      for (size_t p = 0; p < c.photos; ++p) {
        mt += f.true_positions[p][1] / static_cast<double>(c.photos);
        mp += pos[p][1] / static_cast<double>(c.photos);
      }
      double stp = 0, stt = 0;
      for (size_t p = 0; p < c.photos; ++p) {
        stp += (f.true_positions[p][1] - mt) * (pos[p][1] - mp);
        stt += (f.true_positions[p][1] - mt) * (f.true_positions[p][1] - mt);
      }
      double worst = 0;
      for (size_t p = 0; p < c.photos; ++p)
        worst = std::max(worst, std::fabs((pos[p][1] - mp) * stt / stp - (f.true_positions[p][1] - mt)));
      return worst;
    };
    const double worst_m = worst_along(res.positions), worst_recorded_m = worst_along(f.meta_positions);
    // The tie heights against the hills, about their mean offset.
    const double rms = relief_rms_about_mean(spec, *res.relief_points);
    // One height per tie: 1.17 and 0.81 m along the strip, tie heights 3.2 and 4.5 m RMS off
    // the hills; shared: 0.05 and 0.02 m, 0.15 and 0.18 m.
    EXPECT_GT(worst_recorded_m, 0.5) << "the recorded spacing should be far off";
    EXPECT_LT(worst_m, 0.2) << "recorded " << worst_recorded_m << " m";
    EXPECT_LT(rms, 0.4);  // the hills span 8 m
  }
}

TEST(BundleAdjust, ReliefStageHoldsExactMetadataOverSlopingHills) {
  // Regression: the tie-height prior was centred on one ground plane, so it pulled the ties
  // of sloping, hilly ground towards flat and the block tilted and domed to let it: from
  // exact positions, attitudes and lens the cameras came out tilted by tenths of a degree.
  struct Case {
    const char* name;
    bool selfcal;
    double pixel_noise;
  };
  for (const Case c : {Case{"fixed lens", false, 0.0}, Case{"full self-calibration", true, 0.0},
                       Case{"self-calibration, noisy ties", true, 0.3}}) {
    SCOPED_TRACE(c.name);
    test::FlightSpec spec;
    spec.legs = 4;
    spec.photos_per_leg = 8;
    spec.relief = true;
    spec.gps_bias_m = 0.0;
    spec.alt_bias_m = 0.0;
    spec.gps_noise_m = 0.0;
    spec.alt_noise_m = 0.0;
    spec.attitude_sigma_deg = 0.0;
    spec.pixel_noise = c.pixel_noise;
    test::Flight f = test::make_flight(spec);
    AdjustResult res;
    test::capture_log([&] { res = adjust(f, f.ties, with_selfcal(AdjustOptions{}, c.selfcal)); });
    ASSERT_TRUE(res.relief_points.has_value());
    double worst_deg = 0.0, worst_height = 0.0;
    for (size_t p = 0; p < f.images.size(); ++p) {
      worst_deg = std::max(worst_deg, res.rot_corr[p]);
      worst_height = std::max(worst_height, std::fabs(res.positions[p][2] - f.true_positions[p][2]));
    }
    // Centred on the ground: 0.21 deg and 0.26-0.28 m in every case; now 0 without tie noise,
    // 0.08 deg and 0.03 m with it.
    EXPECT_LT(worst_deg, 0.12);
    EXPECT_LT(worst_height, 0.12);
  }
}

// Angle between two world-to-camera rotations, degrees.
double rotation_gap_deg(const Mat3& a, const Mat3& b) {
  double trace = 0.0;
  for (size_t i = 0; i < 3; ++i)
    for (size_t k = 0; k < 3; ++k) trace += a[3 * i + k] * b[3 * i + k];
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

TEST(BundleAdjust, ReliefStageTurnsTheBlockBackFromASlopeLaidFlat) {
  // The planar stage cuts every tie with one level plane, and the ties of a steep slope fit it
  // once the whole block is turned until the slope lies flat: every camera tilts by about the
  // slope's angle (17 degrees on these 30 % slopes). The turn is rigid, so the ties still
  // agree; the tie heights of the relief stage must take the slope back from it.
  struct Case {
    const char* name;
    bool terrain_follow;
  };
  for (const Case c : {Case{"30 % slope, terrain follow", true}, Case{"30 % slope, level flight", false}}) {
    SCOPED_TRACE(c.name);
    test::FlightSpec spec;
    spec.legs = 4;
    spec.photos_per_leg = 6;
    spec.slope = 0.3;
    spec.terrain_follow = c.terrain_follow;
    test::Flight f = test::make_flight(spec);
    AdjustOptions options = radial_options();
    options.relief = true;
    AdjustResult res;
    test::capture_log([&] { res = adjust(f, f.ties, options); });
    ASSERT_TRUE(res.planar_params.has_value());
    double planar_deg = 0.0, worst_deg = 0.0, worst_m = 0.0;
    for (size_t p = 0; p < f.images.size(); ++p) {
      const double* w = res.planar_params->data() + 6 * p + 3;
      planar_deg = std::max(planar_deg, std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) * 180.0 / std::numbers::pi);
      worst_deg = std::max(worst_deg, rotation_gap_deg(res.rotations[p], f.true_rotations[p]));
      for (size_t k = 0; k < 3; ++k)
        worst_m = std::max(worst_m, std::fabs(res.positions[p][k] - f.true_positions[p][k]));
    }
    EXPECT_GT(planar_deg, 10.0) << "the planar stage no longer lays the slope flat: this test has lost its start";
    // 0.22 and 0.33 degrees, 1.9 m; the metadata rotations are up to 1.57 degrees off, its
    // positions 1.5-2.5 m (its bias).
    EXPECT_LT(worst_deg, 0.5);
    EXPECT_LT(worst_m, 3.0);
  }
}

TEST(BundleAdjust, ReliefStageUndoesLensTermsThatAbsorbedTheHills) {
  // Regression: on hilly ground the planar stage explains part of the relief with a principal
  // point shift, paid for by moving whole legs (their headings alternate). Pinning the lens at
  // that estimate in the relief stage kept legs metres off; the relief stage must free it.
  test::FlightSpec spec = noisy_flight();
  spec.relief = true;
  spec.true_selfcal.clear();
  spec.attitude_sigma_deg = 0.0;
  spec.gps_noise_m = 0.0;
  {
    test::Flight f = test::make_flight(spec);
    const AdjustOptions options = with_selfcal(AdjustOptions{}, true);  // full model, default sigmas, relief stage
    AdjustResult res;
    test::capture_log([&] { res = adjust(f, f.ties, options); });
    double mean[3] = {0, 0, 0};
    for (size_t p = 0; p < f.images.size(); ++p)
      for (size_t k = 0; k < 3; ++k) mean[k] += (res.positions[p][k] - f.true_positions[p][k]) / f.images.size();
    double rms = 0;
    for (size_t p = 0; p < f.images.size(); ++p)
      for (size_t k = 0; k < 2; ++k) rms += std::pow(res.positions[p][k] - f.true_positions[p][k] - mean[k], 2);
    rms = std::sqrt(rms / static_cast<double>(f.images.size()));
    EXPECT_LT(rms, 0.7);  // 1.1 m with the lens pinned
    ASSERT_EQ(f.images[0].lens->selfcal.size(), 6u);
    EXPECT_LT(std::abs(f.images[0].lens->selfcal[2]) * spec.fx, 5.0);  // 12 px with the lens pinned
  }
}

// Median over every tie of the ground gap between its two rays, through the given poses and
// the lens terms the photos carry, cut at height z.
double median_tie_gap(const test::Flight& f, const std::vector<Mat3>& rot, const std::vector<Vec3>& pos, double z) {
  auto ground = [&](size_t p, Vec2 px) {
    const CameraModel& lens = *f.images[p].lens;
    const Vec2 o = lens.unproject(px.x, px.y);
    const Vec2 m = selfcal_distort(o.x, o.y, lens.selfcal);
    const Mat3& r = rot[p];
    const double de = r[0] * m.x + r[3] * m.y + r[6];
    const double dn = r[1] * m.x + r[4] * m.y + r[7];
    const double dz = r[2] * m.x + r[5] * m.y + r[8];
    const double lambda = (z - pos[p][2]) / dz;
    return Vec2{pos[p][0] + lambda * de, pos[p][1] + lambda * dn};
  };
  std::vector<double> gaps;
  for (const PairMatch& m : f.ties)
    for (size_t k = 0; k < m.n; ++k) {
      const Vec2 a = ground(m.i, m.a[k]), b = ground(m.j, m.b[k]);
      gaps.push_back(std::hypot(a.x - b.x, a.y - b.y));
    }
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return gaps[gaps.size() / 2];
}

// A flight of `spec` adjusted with self-calibration (its log lines kept) and a copy adjusted
// without, both under `options`.
struct WithAndWithoutLens {
  test::Flight f;
  test::Flight fixed;
  AdjustResult with_lens;
  AdjustResult without;
  std::vector<std::string> lines;
};

WithAndWithoutLens adjust_with_and_without_lens(const test::FlightSpec& spec, const AdjustOptions& options) {
  WithAndWithoutLens r{test::make_flight(spec), test::make_flight(spec), {}, {}, {}};
  r.lines = test::capture_log([&] { r.with_lens = adjust(r.f, r.f.ties, with_selfcal(options, true)); });
  test::capture_log([&] { r.without = adjust(r.fixed, r.fixed.ties, with_selfcal(options, false)); });
  return r;
}

TEST(BundleAdjust, LensResetForFoldingPoseTheCamerasForTheZeroLens) {
  // Regression: a lens estimate that folds the frame used to be reset to zero after the poses
  // had been solved with it, so the photos were rendered through a lens their poses did not
  // fit. A true k1 of -0.4 reaches rays out to a radius of 0.61 only, short of the 0.79 the
  // frame's corners need, so its estimate is reset. Through the zero lens the old poses left
  // a median tie gap of 3.5 m against about 2 m for a solve that never had the lens.
  test::FlightSpec spec = noisy_flight();
  spec.photos_per_leg = 4;
  spec.true_selfcal = {-0.4, 0.0};
  for (const bool relief : {false, true}) {
    SCOPED_TRACE(relief ? "relief stage last" : "planar stage last");
    AdjustOptions options = radial_options();
    options.relief = relief;
    const WithAndWithoutLens r = adjust_with_and_without_lens(spec, options);
    const test::Flight& f = r.f;
    const test::Flight& unused_lens = r.fixed;
    const AdjustResult& reset = r.with_lens;
    const AdjustResult& never = r.without;
    const std::vector<std::string>& lines = r.lines;
    EXPECT_EQ(count_prefix(lines, "  warning: lens self-calibration for SIM1 is not monotonic inside the frame"), 1u);
    EXPECT_EQ(reset.collapse, "");
    EXPECT_EQ(count_prefix(lines, "  self-calibration SIM1: k1 +0.0000 k2 +0.0000"), 1u);
    for (const ImageMeta& m : f.images) EXPECT_EQ(m.lens->selfcal, std::vector<double>(2, 0.0));
    const double reset_gap = median_tie_gap(f, reset.rotations, reset.positions, reset.ground);
    const double never_gap = median_tie_gap(unused_lens, never.rotations, never.positions, never.ground);
    // With the relief stage last the gaps are cut at the ground plane though the solve fitted
    // each tie at its own height, through a lens this wrong a loose measure: 1.21 against the
    // 1.75 of the fault.
    EXPECT_LT(reset_gap, (relief ? 1.3 : 1.2) * never_gap) << "reset " << reset_gap << " m, never " << never_gap << " m";
    EXPECT_EQ(reset.relief_points.has_value(), relief);
    if (reset.relief_points) {
      EXPECT_EQ(static_cast<double>(reset.relief_points->size()), reset.stats["tie_points"].as_f64());
    }
    ASSERT_TRUE(reset.planar_params.has_value());
    EXPECT_EQ(reset.planar_params->size(), 6 * f.images.size() + 1 + 2);
  }
}

TEST(BundleAdjust, LensThatFitsTheTiesWorseThanNoneIsDisabled) {
  // Regression: with every photo tilted 10 degrees off the nadir its gimbal records, the tilt
  // prior holds part of the tilt against the ties, and the lens terms took up the rest: the
  // tilts fell back towards the record while the ties fitted worse, and the ground lay 2.98 m
  // RMS off against 2.42 m for a solve without the lens. The common tilt now settles before the
  // lens is freed, except where the tilt prior is too firm to let it: there the lens still
  // serves the priors alone and is refused. A lens the ties ask for (the second case) fits
  // them better and stays.
  struct Case {
    const char* name;
    std::vector<double> true_selfcal;
    bool kept;
    double sigma_tilt_deg;
  };
  for (const Case& c : {Case{"true lens none, tilt prior firm", {}, false, 0.05},
                        Case{"true barrel lens", {-0.05, 0.02}, true, 0.5}}) {
    SCOPED_TRACE(c.name);
    test::FlightSpec spec = noisy_flight();
    spec.pitch_error_deg = 10.0;
    spec.true_selfcal = c.true_selfcal;
    AdjustOptions options = radial_options();
    options.relief = true;
    options.sigma_tilt = c.sigma_tilt_deg;
    const WithAndWithoutLens r = adjust_with_and_without_lens(spec, options);
    const auto ground = [&](const test::Flight& f, const AdjustResult& res) {
      return footprint_points(f, res.rotations, res.positions, res.ground, f.images[0].lens->selfcal);
    };
    const auto truth = footprint_points(r.f, r.f.true_rotations, r.f.true_positions, 0.0, spec.true_selfcal);
    const double err = rms_after_shift(ground(r.f, r.with_lens), truth);
    const double err_without = rms_after_shift(ground(r.fixed, r.without), truth);
    const size_t warned = count_prefix(r.lines, "  warning: lens self-calibration for SIM1 fits the ties worse than none");
    std::string log_text;
    for (const std::string& l : r.lines) log_text += l + "\n";
    if (c.kept) {
      EXPECT_EQ(warned, 0u) << log_text;
      EXPECT_NEAR(r.f.images[0].lens->selfcal[0], spec.true_selfcal[0], 0.02);
      EXPECT_LT(err, err_without);
    } else {
      EXPECT_EQ(warned, 1u) << log_text;
      EXPECT_EQ(count_prefix(r.lines, "  self-calibration SIM1: k1 +0.0000 k2 +0.0000"), 1u);
      for (const ImageMeta& m : r.f.images) EXPECT_EQ(m.lens->selfcal, std::vector<double>(2, 0.0));
      // The block solved without the lens, as a build without self-calibration solves it.
      EXPECT_EQ(r.with_lens.positions, r.without.positions);
      EXPECT_EQ(r.with_lens.rotations, r.without.rotations);
      ASSERT_TRUE(r.with_lens.planar_params.has_value());
      EXPECT_EQ(r.with_lens.planar_params->size(), 6 * r.f.images.size() + 1 + 2);
    }
    std::printf("%s: ground %.3f m RMS after shift, %.3f m without self-calibration\n", c.name, err, err_without);
  }
}

// The largest angle between the solved and the true rotations, degrees.
// A build's options for the flight: the lens free, the relief stage on.
AdjustOptions lens_and_relief_options() {
  AdjustOptions options = with_selfcal(radial_options(), true);
  options.relief = true;
  return options;
}

// The adjustment of the flight with its log lines, and those lines as one text.
struct LoggedAdjust {
  AdjustResult result;
  std::vector<std::string> lines;
  std::string text;
};

LoggedAdjust logged_adjust(test::Flight& f, const AdjustOptions& options) {
  LoggedAdjust out;
  out.lines = test::capture_log([&] { out.result = adjust(f, f.ties, options); });
  for (const std::string& l : out.lines) out.text += l + "\n";
  return out;
}

double worst_rotation_error_deg(const test::Flight& f, const std::vector<Mat3>& rotations) {
  double worst = 0.0;
  for (size_t p = 0; p < rotations.size(); ++p) {
    const Mat3& a = rotations[p];
    const Mat3& b = f.true_rotations[p];
    double trace = 0.0;
    for (size_t k = 0; k < 9; ++k) trace += a[k] * b[k];
    worst = std::max(worst, std::acos(std::clamp(0.5 * (trace - 1.0), -1.0, 1.0)) * 180.0 / std::numbers::pi);
  }
  return worst;
}

// Regression: a gimbal that records nadir while the camera looks 10 degrees forward, with a
// barrel lens nothing records. Each photo's tilt prior held about 3.5 degrees of the pitch
// back against the ties, and the self-calibrated lens, which bends every photo alike, took up
// the tilt they held: the lens kept, its corners several pixels off, the block scaled by
// percents. The block is now solved first with the lens held, the common tilt it settles to is
// taken out of the tilt priors (logged once), and the lens is freed from there. A pitch below
// the bound (a degree) stays with the priors; a strip flown one way cannot tell a common tilt
// from a shift of the whole block, so it is left alone.
TEST(BundleAdjust, GimbalPitchOffOnEveryPhotoSettlesBeforeTheLensIsFreed) {
  struct Case {
    const char* name;
    double pitch_error_deg;
    size_t legs;
    bool turned;
  };
  for (const Case c : {Case{"10 degrees, lines back and forth", 10.0, 3, true},
                       Case{"-6 degrees, lines back and forth", -6.0, 3, true},
                       Case{"0.6 degrees, below the bound", 0.6, 3, false},
                       Case{"10 degrees, one strip flown one way", 10.0, 1, false}}) {
    SCOPED_TRACE(c.name);
    test::FlightSpec spec = noisy_flight();  // barrel lens -0.05, 0.02
    spec.legs = c.legs;
    spec.pitch_error_deg = c.pitch_error_deg;
    test::Flight f = test::make_flight(spec);
    const AdjustOptions options = lens_and_relief_options();
    const auto [res, lines, log_text] = logged_adjust(f, options);
    ASSERT_EQ(count_prefix(lines, "  recorded tilt "), c.turned ? 1u : 0u) << log_text;
    if (!c.turned) continue;
    EXPECT_EQ(count_prefix(lines, "  warning: lens self-calibration"), 0u) << log_text;
    // Before: the worst rotation 7.1 and 3.5 degrees off, k1 -0.067 against -0.05 (10 degrees).
    EXPECT_LT(worst_rotation_error_deg(f, res.rotations), 1.0) << log_text;
    EXPECT_NEAR(f.images[0].lens->selfcal[0], spec.true_selfcal[0], 0.01) << log_text;
    // The corrections name the whole turn from the recorded attitude.
    EXPECT_NEAR(median(res.rot_corr), std::fabs(c.pitch_error_deg), 1.5);
    // A second adjustment warm-started from the first's planar vector takes the settled tilt
    // from it, against the recorded attitudes, without solving for it again.
    AdjustResult second;
    const auto second_lines = test::capture_log([&] { second = adjust(f, f.ties, options, res.planar_params); });
    EXPECT_EQ(count_prefix(second_lines, "  recorded tilt "), 1u);
    EXPECT_LT(worst_rotation_error_deg(f, second.rotations), 1.0);
    EXPECT_NEAR(f.images[0].lens->selfcal[0], spec.true_selfcal[0], 0.01);
  }
}

// Regression: steep ground flown terrain-following, lines at heights tens of metres apart, no
// tilt error at all. The planar stage bends the photos' tilts to the slope, by line more than by
// photo, and with more lines flown one way than the other their mean read as a common tilt of
// about 2 degrees: every prior was turned by 2.5 and the block tilted (cameras 0.17 -> 1.04 m off
// on the simulated flight). A real tilt on the same ground is still settled.
TEST(BundleAdjust, SlopedGroundIsNotTakenForACommonTilt) {
  struct Case {
    const char* name;
    double slope;
    double pitch_error_deg;
    bool turned;
  };
  for (const Case c : {Case{"40 % slope, no tilt error", 0.4, 0.0, false},
                       Case{"25 % slope, no tilt error", 0.25, 0.0, false},
                       Case{"40 % slope, pitch 8 degrees off", 0.4, 8.0, true}}) {
    SCOPED_TRACE(c.name);
    test::FlightSpec spec = noisy_flight();
    spec.legs = 5;  // three lines flown north, two south
    spec.photos_per_leg = 4;
    spec.altitude_m = 80.0;
    spec.slope = c.slope;
    spec.terrain_follow = true;
    spec.pitch_error_deg = c.pitch_error_deg;
    test::Flight f = test::make_flight(spec);
    const auto [res, lines, log_text] = logged_adjust(f, lens_and_relief_options());
    EXPECT_EQ(count_prefix(lines, "  recorded tilt "), c.turned ? 1u : 0u) << log_text;
    EXPECT_LT(worst_rotation_error_deg(f, res.rotations), 1.5) << log_text;
  }
}

TEST(BundleAdjust, NoTiePairsKeepsTheMetadataPoses) {
  test::Flight f = test::make_flight(noisy_flight());
  AdjustResult res;
  const auto lines = test::capture_log([&] {
    res = adjust(f, {}, with_selfcal(radial_options(), true));
  });
  EXPECT_EQ(lines, std::vector<std::string>{"  no tie points - keeping metadata poses"});
  EXPECT_EQ(res.rotations, f.meta_rotations);
  EXPECT_EQ(res.positions, f.meta_positions);
  EXPECT_EQ(res.pos_corr, std::vector<double>(f.images.size(), 0.0));
  EXPECT_FALSE(res.planar_params.has_value());
  EXPECT_TRUE(res.stats.is_object());
  EXPECT_EQ(res.stats.as_object().size(), 0u);
  EXPECT_EQ(res.ground, 0.0);
  EXPECT_EQ(f.images[0].lens->selfcal, std::vector<double>(2, 0.0));
}

TEST(BundleAdjust, PairsWithoutTiesRunOnPriorsAlone) {
  test::Flight f = test::make_flight(noisy_flight());
  for (PairMatch& m : f.ties) m.n = 0;
  AdjustResult res;
  test::capture_log([&] {
    res = adjust(f, f.ties, radial_options());
  });
  EXPECT_EQ(res.pos_corr, std::vector<double>(f.images.size(), 0.0));
  EXPECT_EQ(res.rot_corr, std::vector<double>(f.images.size(), 0.0));
  EXPECT_EQ(res.stats["tie_points"].as_f64(), 0.0);
  EXPECT_EQ(res.stats["tie_rms_m"].as_f64(), 0.0);
  EXPECT_TRUE(std::isnan(res.stats["tie_median_m"].as_f64()));
}

TEST(BundleAdjust, ZeroOrNaNSigmasHoldTheMetadataInsteadOfGivingNaN) {
  // A sigma of 0 would make its prior infinite and every pose NaN; it asks for a fixed value.
  test::Flight f = test::make_flight(noisy_flight());
  AdjustOptions options = radial_options();
  options.sigma_gps = 0.0;
  options.sigma_alt = std::numeric_limits<double>::quiet_NaN();
  options.sigma_ang = -1.0;
  options.sigma_tilt = 0.0;
  options.sigma_ground = 0.0;
  AdjustResult res;
  test::capture_log([&] { res = adjust(f, f.ties, options); });
  for (size_t p = 0; p < f.images.size(); ++p) {
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(res.positions[p][k], f.meta_positions[p][k], 1e-3);
    // Rotations stay finite under priors of a hundred thousandth of a radian.
    for (size_t k = 0; k < 9; ++k) EXPECT_TRUE(std::isfinite(res.rotations[p][k]));
  }
  EXPECT_TRUE(std::isfinite(res.ground));
  EXPECT_TRUE(std::isfinite(res.stats["tie_rms_m"].as_f64()));
}

// Ties that all agree on an impossible geometry solve without one tie disagreeing, into a
// block folded onto itself: the ground at the cameras, or photos tens of sigmas off their
// priors. Such a solution gives way to the metadata poses, and says what it saw.
TEST(BundleAdjust, CollapsedSolutionKeepsTheMetadataPoses) {
  struct Case {
    const char* name;
    std::function<void(test::Flight&)> damage;
    const char* reason;  // part of AdjustResult::collapse; empty: the solution stands
  };
  const Case cases[] = {
      {"intact", [](test::Flight&) {}, ""},
      {"one GPS position for every photo",
       [](test::Flight& f) {
         for (Vec3& p : f.meta_positions) p = f.meta_positions[0];
       },
       "ground at +"},
      {"every tie of every pair at one pixel",
       [](test::Flight& f) {
         for (PairMatch& m : f.ties)
           for (size_t g = 0; g < m.n; ++g) m.a[g] = m.b[g] = {100.0, 100.0};
       },
       "photos moved beyond 10 sigmas of their priors"},
      {"photos of identical pixels",
       [](test::Flight& f) {
         for (PairMatch& m : f.ties)
           for (size_t g = 0; g < m.n; ++g) m.b[g] = m.a[g];
       },
       "block scaled 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Flight f = test::make_flight(noisy_flight());
    c.damage(f);
    AdjustResult res;
    test::capture_log([&] { res = adjust(f, f.ties, with_selfcal(radial_options(), true)); });
    if (*c.reason == '\0') {
      EXPECT_EQ(res.collapse, "");
      continue;
    }
    EXPECT_NE(res.collapse.find(c.reason), std::string::npos) << res.collapse;
    EXPECT_EQ(res.rotations, f.meta_rotations);
    EXPECT_EQ(res.positions, f.meta_positions);
    EXPECT_EQ(res.pos_corr, std::vector<double>(f.images.size(), 0.0));
    EXPECT_FALSE(res.planar_params.has_value());
    EXPECT_EQ(f.images[0].lens->selfcal, std::vector<double>(2, 0.0));
  }
}

// A compass off by the same angle on every photo: each photo's heading prior alone is weak,
// but all of them together outweigh the GNSS positions and turn the whole block towards the
// compass. An offset beyond twice the heading sigma (3°) is measured against the positions and
// taken out of the priors, so the block keeps the positions' heading; one between the sigma
// and twice it in part; a smaller one is left to the priors. The corrections name the turn.
TEST(BundleAdjust, CompassOffOnEveryPhotoDoesNotTurnTheBlock) {
  struct Case {
    double compass_deg;
    double share;  // of the measured offset taken out; 0: none, and no line
    double sigma_ang = 3.0;
  };
  test::FlightSpec spec = noisy_flight();
  spec.true_selfcal.clear();
  const double gsd = spec.altitude_m / spec.fx;
  for (const Case c : {Case{15.0, 1.0}, Case{-25.0, 1.0}, Case{120.0, 1.0}, Case{4.5, 0.5}, Case{2.0, 0.0},
                       Case{0.4, 0.0, 0.1}}) {
    SCOPED_TRACE(c.compass_deg);
    AdjustOptions options = radial_options();
    options.sigma_ang = c.sigma_ang;  // a compass trusted to a tenth of a degree keeps its sub-degree offset
    test::Flight f = test::make_flight(spec);
    const double a = c.compass_deg * std::numbers::pi / 180.0;
    const Mat3 turn = {std::cos(a), -std::sin(a), 0.0, std::sin(a), std::cos(a), 0.0, 0.0, 0.0, 1.0};
    for (Mat3& r : f.meta_rotations) r = test::mat_mul(r, turn);
    AdjustResult res;
    const auto lines = test::capture_log([&] { res = adjust(f, f.ties, options); });
    const bool corrected = c.share > 0.0;
    EXPECT_EQ(count_prefix(lines, "  recorded headings "), corrected ? 1u : 0u);
    if (!corrected) continue;
    for (const std::string& l : lines)
      if (l.rfind("  recorded headings ", 0) == 0) {
        double off = 0.0, taken = 0.0;
        ASSERT_EQ(std::sscanf(l.c_str(), "  recorded headings %lf° off the GNSS positions - heading priors turned by %lf",
                              &off, &taken), 2) << l;
        EXPECT_NEAR(off, c.compass_deg, 0.5) << l;
        // The share grows from none at the sigma to all at twice it.
        EXPECT_NEAR(taken, off * std::clamp((std::fabs(off) - 3.0) / 3.0, 0.0, 1.0), 0.011) << l;
        EXPECT_NEAR(taken / off, c.share, 0.3) << l;
      }
    EXPECT_NEAR(median(res.rot_corr), std::fabs(c.compass_deg), 1.0);
    if (c.share < 1.0) continue;
    const auto truth = footprint_points(f, f.true_rotations, f.true_positions, 0.0, std::vector<double>{});
    const auto refined = footprint_points(f, res.rotations, res.positions, res.ground, std::vector<double>{});
    EXPECT_LT(rms_after_shift(refined, truth), 2.0 * gsd);
  }
}

TEST(BundleAdjust, WarmStartRunsTwoPlanarRounds) {
  test::Flight f = test::make_flight(noisy_flight());
  f.ties[0].b[0].x += 90;  // an outlier in every round keeps the rounds going
  AdjustOptions options = radial_options();
  options.rounds = 5;
  std::optional<std::vector<double>> warm = std::vector<double>(3);  // wrong length: zeros instead
  const auto lines = test::capture_log([&] { adjust(f, f.ties, options, warm); });
  EXPECT_LE(count_prefix(lines, "  BA planar round "), 2u);
  EXPECT_EQ(count_prefix(lines, "  BA planar round 1: tie RMS "), 1u);
}

TEST(BundleAdjust, SameResultOnOneThreadAsOnMany) {
  // With threads to spare the block is solved with and without the lens side by side; the
  // result, the lens kept or refused, matches the one solved in turn on one thread.
  struct Case {
    const char* name;
    double pitch_error_deg;
    std::vector<double> true_selfcal;
    size_t refused;
    double sigma_tilt_deg;
  };
  for (const Case& c : {Case{"lens kept", 0.0, {-0.05, 0.02}, 0, 0.5}, Case{"lens refused", 10.0, {}, 1, 0.05}}) {
    SCOPED_TRACE(c.name);
    test::FlightSpec spec = noisy_flight();
    spec.pitch_error_deg = c.pitch_error_deg;
    spec.true_selfcal = c.true_selfcal;
    test::Flight f1 = test::make_flight(spec);
    test::Flight f2 = test::make_flight(spec);
    AdjustOptions options = with_selfcal(radial_options(), true);
    options.relief = true;
    options.sigma_tilt = c.sigma_tilt_deg;
    AdjustResult many, one;
    std::vector<std::string> many_lines, one_lines;
    {
      BudgetCap two(2);  // two threads, as on a small CI machine
      many_lines = test::capture_log([&] { many = adjust(f1, f1.ties, options); });
    }
    one_lines = test::capture_log([&] {
      // Loops started on a worker run inline: the whole adjustment on one thread.
      one = std::move(par_map(2, 2, [&](size_t k) {
        if (k == 1) return AdjustResult{};
        return adjust(f2, f2.ties, options);
      })[0]);
    });
    EXPECT_EQ(many.rotations, one.rotations);
    EXPECT_EQ(many.positions, one.positions);
    EXPECT_EQ(many.ground, one.ground);
    EXPECT_EQ(many.planar_params, one.planar_params);
    EXPECT_EQ(f1.images[0].lens->selfcal, f2.images[0].lens->selfcal);
    EXPECT_EQ(many_lines, one_lines);
    EXPECT_EQ(count_prefix(many_lines, "  warning: lens self-calibration for SIM1 fits the ties worse than none"),
              c.refused);
  }
}

}  // namespace
}  // namespace tsl
