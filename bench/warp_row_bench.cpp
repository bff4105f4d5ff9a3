// The multi-band render's warp of one photo (warp_row), alone: a 4000 x 3000 photo (the shared
// flight's size) turned against the output by 0, 30 and 90 degrees, sampled cubic at the
// photo's own scale over a region of output rows, in the renderer's bands of rows and tiles of
// columns. Across a whole build the warp is the largest share of the render's processor time;
// a flight's run mixes it with everything else, so a change to the sampler is measured here.
//
//   cmake --build build --target bench
//   taskset -c 5 ./build/warp_row_bench --benchmark_repetitions=5
//
// "px_per_s" counts output pixels; "/1" cases also take the clip levels, as the renderer does
// where a photo holds bright samples (the photo here is bright over a quarter of its area).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "img/image.h"
#include "render/warp_row.h"

namespace {

using namespace tsl;

constexpr size_t PHOTO_W = 4000, PHOTO_H = 3000;
constexpr size_t REGION_W = 2048, REGION_H = 512;
constexpr size_t STEP = 16;        // output pixels between projection nodes (the default grid)
constexpr size_t BAND_ROWS = 16;   // the renderer's warp band and tile
constexpr size_t TILE_COLS = 128;

// A smooth texture with noise, its top-left quarter near full scale.
const ImageU16& photo() {
  static const ImageU16 image = [] {
    ImageU16 im(PHOTO_W, PHOTO_H, 3);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-900, 900);
    for (size_t y = 0; y < PHOTO_H; ++y)
      for (size_t x = 0; x < PHOTO_W; ++x)
        for (size_t c = 0; c < 3; ++c) {
          const double base = x < PHOTO_W / 2 && y < PHOTO_H / 2
                                  ? 63500.0
                                  : 30000.0 + 12000.0 * std::sin(0.013 * x + 2.0 * c) * std::cos(0.011 * y);
          im.data[(y * PHOTO_W + x) * 3 + c] = static_cast<uint16_t>(std::clamp(base + noise(rng), 0.0, 65535.0));
        }
    return im;
  }();
  return image;
}

void BM_WarpRegion(benchmark::State& state) {
  const double angle = static_cast<double>(state.range(0)) * M_PI / 180.0;
  const bool clip = state.range(1) != 0;
  const ImageU16& image = photo();
  const size_t cols = REGION_W / STEP + 2;
  // Node rows of the region turned about the photo's centre, one photo pixel per output pixel.
  std::vector<float> nodes_x(REGION_H * cols), nodes_y(REGION_H * cols);
  for (size_t r = 0; r < REGION_H; ++r)
    for (size_t k = 0; k < cols; ++k) {
      const double u = static_cast<double>(k * STEP) - REGION_W / 2.0, v = static_cast<double>(r) - REGION_H / 2.0;
      nodes_x[r * cols + k] = static_cast<float>(PHOTO_W / 2.0 + u * std::cos(angle) - v * std::sin(angle));
      nodes_y[r * cols + k] = static_cast<float>(PHOTO_H / 2.0 + u * std::sin(angle) + v * std::cos(angle));
    }
  WarpRow in;
  in.image = &image;
  in.cols = cols;
  in.step = static_cast<float>(STEP);
  in.frame_w = static_cast<float>(PHOTO_W), in.frame_h = static_cast<float>(PHOTO_H);
  in.covered_rows = static_cast<float>(PHOTO_H);
  in.gain = {1.1f, 0.95f, 1.02f};
  std::vector<float> warp(3 * REGION_W * BAND_ROWS), levels(3 * REGION_W * BAND_ROWS);
  std::vector<float> alpha(REGION_W * REGION_H), premult(4 * REGION_W * REGION_H);
  for (auto _ : state) {
    for (size_t first = 0; first < REGION_H; first += BAND_ROWS)
      for (size_t tx = 0; tx < REGION_W; tx += TILE_COLS)
        for (size_t r = first; r < first + BAND_ROWS; ++r) {
          in.nodes_x = nodes_x.data() + r * cols;
          in.nodes_y = nodes_y.data() + r * cols;
          const size_t b = 3 * (r - first) * REGION_W;
          warp_row(in, tx, tx + TILE_COLS, warp.data() + b, alpha.data() + r * REGION_W,
                   premult.data() + 4 * r * REGION_W, clip ? levels.data() + b : nullptr);
        }
    benchmark::DoNotOptimize(premult.data());
    benchmark::ClobberMemory();
  }
  state.counters["px_per_s"] =
      benchmark::Counter(static_cast<double>(REGION_W * REGION_H), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WarpRegion)->ArgsProduct({{0, 30, 90}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
