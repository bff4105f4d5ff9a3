// The terrain model of a generated block of nadir photos: rows x columns stations 1600 x 1200
// px with Brown distortion, every pair of neighbouring stations tied at ground points of a
// hilly scene (about 60 % overlap along a leg, 30 % across), on 1 and on 4 threads.
//
// Argument: the number of stations (photos); the ties come to about 115 000 per photo, as a
// default build's sparse and dense ties do. The triangulation is timed on its own
// (BM_Triangulate) and within the whole model (BM_TerrainModel).
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>

#include "surface/terrain.h"
#include "util/par.h"

namespace {

using namespace tsl;

double scene(double e, double n) { return 4.0 * std::sin(e / 37.0) * std::cos(n / 53.0) + 0.01 * e; }

struct Block {
  std::vector<ImageMeta> images;
  std::vector<Mat3> rotations;
  std::vector<Vec3> positions;
  std::vector<PairMatch> ties;

  PlacedPhotos photos() const { return {images, rotations, positions}; }
};

Block make_block(size_t photos) {
  CameraModel cam;
  cam.width = 1600, cam.height = 1200;
  cam.fx = cam.fy = 1400;
  cam.cx = 803, cam.cy = 597;
  cam.kind = LensKind::Brown;
  cam.coeffs = {-0.08, 0.02, 0.0005, -0.0003, 0.0};
  const double height = 70.0, foot_w = 1600.0 * height / 1400.0, foot_h = 1200.0 * height / 1400.0;
  const size_t cols = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(photos) * 1.5)));
  Block b;
  for (size_t k = 0; k < photos; ++k) {
    const size_t r = k / cols, c = k % cols;
    ImageMeta m;
    m.width = cam.width, m.height = cam.height, m.lens = cam;
    b.images.push_back(m);
    b.rotations.push_back({1, 0, 0, 0, -1, 0, 0, 0, -1});
    b.positions.push_back({0.4 * foot_w * static_cast<double>(c), 0.7 * foot_h * static_cast<double>(r), height});
  }
  const auto pixel = [&](size_t i, const Vec3& p) {
    const Vec3& c = b.positions[i];
    return cam.project((p[0] - c[0]) / (c[2] - p[2]), -(p[1] - c[1]) / (c[2] - p[2]), cam.selfcal);
  };
  const auto inside = [](const Vec2& px) { return px.x >= 0 && px.y >= 0 && px.x < 1600 && px.y < 1200; };
  // Neighbours within 1.5 stations each way; ground points on a lattice fine enough for the
  // tie count.
  const double spacing = 0.33;
  for (size_t i = 0; i < photos; ++i) {
    for (size_t j = i + 1; j < photos; ++j) {
      const long dr = static_cast<long>(j / cols) - static_cast<long>(i / cols);
      const long dc = static_cast<long>(j % cols) - static_cast<long>(i % cols);
      if (dr > 1 || std::labs(dc) > 1) continue;
      PairMatch pm;
      pm.i = i, pm.j = j;
      const Vec3 &ci = b.positions[i], &cj = b.positions[j];
      const double e0 = std::max(ci[0], cj[0]) - foot_w / 2, e1 = std::min(ci[0], cj[0]) + foot_w / 2;
      const double n0 = std::max(ci[1], cj[1]) - foot_h / 2, n1 = std::min(ci[1], cj[1]) + foot_h / 2;
      for (double e = e0; e < e1; e += spacing) {
        for (double n = n0; n < n1; n += spacing) {
          const Vec3 p = {e, n, scene(e, n)};
          const Vec2 a = pixel(i, p), bb = pixel(j, p);
          if (!inside(a) || !inside(bb)) continue;
          pm.a_all.push_back(a);
          pm.b_all.push_back(bb);
        }
      }
      if (pm.a_all.size() >= 5) b.ties.push_back(std::move(pm));
    }
  }
  return b;
}

const Block& block(size_t photos) {
  static std::map<size_t, Block> blocks;
  auto it = blocks.find(photos);
  if (it == blocks.end()) it = blocks.emplace(photos, make_block(photos)).first;
  return it->second;
}

size_t tie_count(const Block& b) {
  size_t n = 0;
  for (const PairMatch& p : b.ties) n += p.a_all.size();
  return n;
}

void BM_Triangulate(benchmark::State& state) {
  const Block& b = block(static_cast<size_t>(state.range(0)));
  const BudgetCap cap(static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(triangulate_ties(b.photos(), b.ties));
  state.counters["ties"] = static_cast<double>(tie_count(b));
}

void BM_TerrainModel(benchmark::State& state) {
  const Block& b = block(static_cast<size_t>(state.range(0)));
  const BudgetCap cap(static_cast<size_t>(state.range(1)));
  DsmOptions options;
  options.verbose = false;
  for (auto _ : state) benchmark::DoNotOptimize(build_dsm_surface(b.photos(), 0.0, std::nullopt, b.ties, options));
  state.counters["ties"] = static_cast<double>(tie_count(b));
}

BENCHMARK(BM_Triangulate)->ArgsProduct({{25, 100}, {1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TerrainModel)->ArgsProduct({{25, 100}, {1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
