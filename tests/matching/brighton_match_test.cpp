// Pair matching on the real Brighton flight against an OpenCV pipeline on the same features
// (brute-force matcher with the 0.8 ratio test, then a MAGSAC fundamental matrix). Feature
// extraction of 18 photos takes about a minute, so the test runs with TSL_SLOW_TESTS.
//
// The middle line of the flight (DJI_0024 to DJI_0029) records a gimbal yaw near -135 degrees,
// but its pictures move as if the camera faced +45 like the other lines: the drone flew that
// line backwards. Pose-predicted matching cannot find pairs whose metadata points the wrong
// way; the stage's heading check must turn exactly those six photos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "config/parse_args.h"
#include "drivers/feature_stage.h"
#include "drivers/matching_stage.h"
#include "drivers/stage_options.h"
#include "support/py_oracle.h"
#include "pipeline/collect_images.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "linalg/stats.h"
#include "util/text.h"

namespace tsl {
namespace {

// The default matching stage on the Brighton flight, from its metadata to its ties.
struct BrightonRun {
  test::TempDir cache;
  Config config;
  ImageSet set;
  StageOptions options;
  std::vector<PhotoPair> pairs;
  std::vector<FeatureSet> features;
  std::vector<PairMatch> ties;
  std::vector<size_t> turned;
};

void run_brighton_matching(BrightonRun& r) {
  const std::vector<std::string> words = {(test::shared_data_dir() / "dji-phantom3-brighton-beach").string(),
                                          "--cache-dir", r.cache.path().string()};
  auto map = parse_args(words);
  ASSERT_TRUE(map);
  r.config = Config::from_options(*map);
  auto set = collect_images(r.config);
  ASSERT_TRUE(set) << set.error();
  r.set = std::move(*set);
  r.options = stage_options(r.config, Environment{}, r.set.images.size());
  const PlacedPhotos photos{r.set.images, r.set.rotations, r.set.positions};
  r.pairs = select_pairs(photos, r.options.match.neighbors);
  auto features = extract_all_features(r.set.images, r.options.sift);
  ASSERT_TRUE(features) << features.error();
  r.features = std::move(*features);
  auto ties = run_matching_stage(r.pairs, r.features, photos, r.options.match, &r.turned);
  ASSERT_TRUE(ties);
  r.ties = std::move(*ties);
}

TEST(BrightonMatching, InliersAgreeWithOpenCv) {
  TSL_REQUIRE_SHARED_DATA();
  if (!std::getenv("TSL_SLOW_TESTS")) GTEST_SKIP() << "set TSL_SLOW_TESTS=1 to run";
  TSL_REQUIRE_PYTHON("numpy cv2");
  test::LogCapture log;
  BrightonRun run;
  ASSERT_NO_FATAL_FAILURE(run_brighton_matching(run));
  const Config& config = run.config;
  const ImageSet* set = &run.set;
  const std::vector<PhotoPair>& pairs = run.pairs;
  const std::vector<PairMatch>* ties = &run.ties;
  const StageOptions& options = run.options;
  const PlacedPhotos photos{set->images, set->rotations, set->positions};
  const std::vector<FeatureSet>* features = &run.features;
  const std::vector<size_t>& turned = run.turned;
  std::vector<std::string> turned_names;
  for (size_t p : turned) turned_names.push_back(set->images[p].path.filename().string());
  EXPECT_EQ(turned_names, (std::vector<std::string>{"DJI_0024.JPG", "DJI_0025.JPG", "DJI_0026.JPG", "DJI_0027.JPG",
                                                    "DJI_0028.JPG", "DJI_0029.JPG"}));
  EXPECT_GE(ties->size(), 20u);  // 7 of 93 before the check
  // One worker gives the very same ties as all of them.
  MatchOptions one = options.match;
  one.workers = 1;
  std::vector<size_t> turned_one;
  auto ties_one = run_matching_stage(pairs, *features, photos, one, &turned_one);
  ASSERT_TRUE(ties_one);
  EXPECT_EQ(turned_one, turned);
  ASSERT_EQ(ties_one->size(), ties->size());
  for (size_t k = 0; k < ties->size(); ++k) {
    const PairMatch &x = (*ties)[k], &y = (*ties_one)[k];
    EXPECT_EQ(x.i, y.i);
    EXPECT_EQ(x.j, y.j);
    ASSERT_EQ(x.a_all.size(), y.a_all.size());
    ASSERT_EQ(x.a.size(), y.a.size());
    for (size_t t = 0; t < x.a.size(); ++t) {
      EXPECT_EQ(x.a[t].x, y.a[t].x);
      EXPECT_EQ(x.b[t].y, y.b[t].y);
    }
    EXPECT_EQ(x.log_ratio, y.log_ratio);
  }

  test::PyOracle py;
  for (size_t p = 0; p < features->size(); ++p) {
    const FeatureSet& f = (*features)[p];
    std::vector<double> kp, desc(f.desc.begin(), f.desc.end());
    for (const Vec2& v : f.kp) kp.insert(kp.end(), {v.x, v.y});
    py.put(format("kp{}", p), kp);
    py.put(format("desc{}", p), desc);
  }
  std::vector<double> pair_list;
  for (const auto& [i, j] : pairs) pair_list.insert(pair_list.end(), {double(i), double(j)});
  py.put("pairs", pair_list);
  std::vector<const PairMatch*> ours(pairs.size(), nullptr);
  for (const PairMatch& m : *ties)
    for (size_t k = 0; k < pairs.size(); ++k)
      if (pairs[k].first == m.i && pairs[k].second == m.j) {
        ours[k] = &m;
        std::vector<double> a, b;
        for (size_t t = 0; t < m.a_all.size(); ++t) {
          a.insert(a.end(), {m.a_all[t].x, m.a_all[t].y});
          b.insert(b.end(), {m.b_all[t].x, m.b_all[t].y});
        }
        py.put(format("oa{}", k), a);
        py.put(format("ob{}", k), b);
      }
  // Per pair: OpenCV's inlier count, and the median Sampson error (full-resolution pixels) of
  // our inliers under OpenCV's fundamental matrix (NaN when either side has none).
  const std::string err = py.run(R"(
import cv2
pairs = load('pairs').reshape(-1, 2).astype(int)
bf = cv2.BFMatcher(cv2.NORM_L2)
out = []
for k, (i, j) in enumerate(pairs):
    ki, kj = load('kp%d' % i).reshape(-1, 2), load('kp%d' % j).reshape(-1, 2)
    di = load('desc%d' % i).reshape(-1, 128).astype(np.float32)
    dj = load('desc%d' % j).reshape(-1, 128).astype(np.float32)
    good = [m for m, s in bf.knnMatch(di, dj, k=2) if m.distance < 0.8 * s.distance]
    count, med = 0, np.nan
    if len(good) >= 8:
        a = np.float64([ki[m.queryIdx] for m in good]); b = np.float64([kj[m.trainIdx] for m in good])
        F, mask = cv2.findFundamentalMat(a, b, cv2.USAC_MAGSAC, 1.0, 0.999, 10000)
        if F is not None and F.shape == (3, 3):
            count = int(mask.sum())
            try:
                oa, ob = load('oa%d' % k).reshape(-1, 2), load('ob%d' % k).reshape(-1, 2)
                x = np.c_[oa, np.ones(len(oa))]; y = np.c_[ob, np.ones(len(ob))]
                fx = x @ F.T; fty = y @ F
                e = np.sum(y * fx, axis=1)
                med = np.median(np.abs(e) / np.sqrt(fx[:, 0]**2 + fx[:, 1]**2 + fty[:, 0]**2 + fty[:, 1]**2))
            except FileNotFoundError:
                pass
    out += [count, med]
save('result', np.array(out, dtype=float))
)");
  ASSERT_TRUE(err.empty()) << err;
  const std::vector<double> result = py.get("result");
  ASSERT_EQ(result.size(), 2 * pairs.size());
  std::printf("pair      photos                      ours  opencv  median Sampson of ours (px)\n");
  for (size_t k = 0; k < pairs.size(); ++k) {
    const size_t cv = static_cast<size_t>(result[2 * k]);
    const double med = result[2 * k + 1];
    const size_t n = ours[k] ? ours[k]->a_all.size() : 0;
    std::printf("%2zu-%-2zu  %s %s  %5zu  %6zu  %.3f\n", pairs[k].first, pairs[k].second,
                set->images[pairs[k].first].path.filename().string().c_str(),
                set->images[pairs[k].second].path.filename().string().c_str(), n, cv, med);
    // Below min_inliers OpenCV's count is what MAGSAC fits to chance matches, and matching
    // declares no pair by design.
    if (cv < config.min_inliers) continue;
    SCOPED_TRACE(format("pair {}-{}", pairs[k].first, pairs[k].second));
    EXPECT_GE(double(n), 0.8 * double(cv));
    if (ours[k]) {
      EXPECT_LT(med, 1.0);
    }
  }
}

// Every photo tied, and the pairs an OpenCV pipeline of its own verifies (SIFT 4000 on the
// photos' grey at our working size, the 0.8 ratio test, a MAGSAC fundamental matrix at 1 px)
// at least nine in ten times verified here too, our inliers within a pixel of its epipolar
// geometry. At full size its 4000 keypoints are spent on fine detail and it verifies only 5
// candidate pairs; at the working size 43. Keypoints on a tile-equalised image covered 24 of
// those 43 and left the forest line (DJI_0018 to DJI_0023) without ties.
TEST(BrightonMatching, EveryPhotoTiedAndOpenCvPairsCovered) {
  TSL_REQUIRE_SHARED_DATA();
  if (!std::getenv("TSL_SLOW_TESTS")) GTEST_SKIP() << "set TSL_SLOW_TESTS=1 to run";
  TSL_REQUIRE_PYTHON("numpy cv2");
  test::LogCapture log;
  BrightonRun run;
  ASSERT_NO_FATAL_FAILURE(run_brighton_matching(run));
  const Config& config = run.config;
  const ImageSet* set = &run.set;
  const std::vector<PhotoPair>& pairs = run.pairs;
  const std::vector<PairMatch>* ties = &run.ties;
  std::vector<size_t> per_photo(set->images.size(), 0);
  for (const PairMatch& m : *ties) ++per_photo[m.i], ++per_photo[m.j];
  for (size_t p = 0; p < per_photo.size(); ++p) EXPECT_GT(per_photo[p], 0u) << set->images[p].path;

  test::PyOracle py;
  std::vector<double> pair_list;
  for (const auto& [i, j] : pairs) pair_list.insert(pair_list.end(), {double(i), double(j)});
  py.put("pairs", pair_list);
  std::string names;
  for (const ImageMeta& m : set->images) names += m.path.string() + "\n";
  py.put("names", std::vector<double>(names.begin(), names.end()));
  py.put("match_px", std::vector<double>{double(config.match_px)});
  std::vector<const PairMatch*> ours(pairs.size(), nullptr);
  for (const PairMatch& m : *ties)
    for (size_t k = 0; k < pairs.size(); ++k)
      if (pairs[k].first == m.i && pairs[k].second == m.j) {
        ours[k] = &m;
        std::vector<double> a, b;
        for (size_t t = 0; t < m.a_all.size(); ++t) {
          a.insert(a.end(), {m.a_all[t].x, m.a_all[t].y});
          b.insert(b.end(), {m.b_all[t].x, m.b_all[t].y});
        }
        py.put(format("oa{}", k), a);
        py.put(format("ob{}", k), b);
      }
  // OpenCV's keypoints go back to full-resolution pixels (centres at integers) as ours are.
  const std::string err = py.run(R"(
import cv2
names = bytes(load('names').astype(np.uint8)).decode().split('\n')[:-1]
side = load('match_px')[0]
sift = cv2.SIFT_create(4000)
feats = []
for n in names:
    g = cv2.imread(n, cv2.IMREAD_GRAYSCALE)
    s = min(side / max(g.shape), 1.0)
    if s < 1.0:
        g = cv2.resize(g, (round(g.shape[1] * s), round(g.shape[0] * s)), interpolation=cv2.INTER_AREA)
    k, d = sift.detectAndCompute(g, None)
    feats.append(((np.float64([p.pt for p in k]) + 0.5) / s - 0.5, d))
bf = cv2.BFMatcher(cv2.NORM_L2)
out = []
for k, (i, j) in enumerate(load('pairs').reshape(-1, 2).astype(int)):
    (ki, di), (kj, dj) = feats[i], feats[j]
    good = [m for m, s in bf.knnMatch(di, dj, k=2) if m.distance < 0.8 * s.distance]
    count, med, med_all = 0, np.nan, np.nan
    if len(good) >= 8:
        a = ki[[m.queryIdx for m in good]]; b = kj[[m.trainIdx for m in good]]
        F, mask = cv2.findFundamentalMat(a, b, cv2.USAC_MAGSAC, 1.0, 0.999, 10000)
        if F is not None and F.shape == (3, 3):
            count = int(mask.sum())
            try:
                oa, ob = load('oa%d' % k).reshape(-1, 2), load('ob%d' % k).reshape(-1, 2)
                x = np.c_[oa, np.ones(len(oa))]; y = np.c_[ob, np.ones(len(ob))]
                fx = x @ F.T; fty = y @ F
                e = np.abs(np.sum(y * fx, axis=1)) / np.sqrt(fx[:, 0]**2 + fx[:, 1]**2 + fty[:, 0]**2 + fty[:, 1]**2)
                med_all = np.median(e)
                # OpenCV's matrix holds only where its own inliers lie: fitted to a strip along
                # one edge it tilts the epipolar lines elsewhere by pixels. Only our ties inside
                # the hull of its inliers, in both photos, are judged by it.
                inl = mask.ravel() > 0
                ha = cv2.convexHull(a[inl].astype(np.float32)); hb = cv2.convexHull(b[inl].astype(np.float32))
                within = np.array([cv2.pointPolygonTest(ha, (float(p[0]), float(p[1])), False) >= 0 and
                                   cv2.pointPolygonTest(hb, (float(q[0]), float(q[1])), False) >= 0
                                   for p, q in zip(oa, ob)], bool)
                if within.sum() >= 8:
                    med = np.median(e[within])
            except FileNotFoundError:
                pass
    out += [count, med, med_all]
save('result', np.array(out, dtype=float))
)");
  ASSERT_TRUE(err.empty()) << err;
  const std::vector<double> result = py.get("result");
  ASSERT_EQ(result.size(), 3 * pairs.size());
  size_t verified = 0, covered = 0;
  std::vector<double> sampson;
  std::printf("pair    ours  opencv  median Sampson of ours (px): inside OpenCV's inliers, all\n");
  for (size_t k = 0; k < pairs.size(); ++k) {
    const size_t cv = static_cast<size_t>(result[3 * k]);
    std::printf("%2zu-%-2zu  %5zu  %6zu  %.3f  %.3f\n", pairs[k].first, pairs[k].second,
                ours[k] ? ours[k]->a_all.size() : 0, cv, result[3 * k + 1], result[3 * k + 2]);
    // Below min_inliers MAGSAC fits chance matches as well.
    if (cv < config.min_inliers) continue;
    ++verified;
    if (!ours[k]) continue;
    ++covered;
    // NaN: fewer than 8 of our ties lie where OpenCV's matrix has support.
    if (!std::isnan(result[3 * k + 1])) sampson.push_back(result[3 * k + 1]);
  }
  std::printf("OpenCV verifies %zu pairs, we tie %zu of them and %zu pairs in all; %zu judged by Sampson\n", verified,
              covered, ties->size(), sampson.size());
  EXPECT_GE(10 * covered, 9 * verified);
  EXPECT_GE(2 * sampson.size(), covered);
  // MAGSAC also fits a chance model now and then where the overlap is weak: its 41 inliers of
  // DJI_0030-DJI_0032 lie 276 px (median) off the epipolar lines of an independent
  // reconstruction (COLMAP), ours 0.66 px, so that pair scores 1.4 px here. One pair in ten
  // may miss the pixel; the median of all must not.
  ASSERT_FALSE(sampson.empty());
  std::printf("median Sampson over the judged pairs %.3f px\n", median(sampson));
  const size_t within = static_cast<size_t>(std::count_if(sampson.begin(), sampson.end(), [](double e) { return e < 1.0; }));
  EXPECT_GE(10 * within, 9 * sampson.size());
  EXPECT_LT(median(sampson), 1.0);
}

}  // namespace
}  // namespace tsl
