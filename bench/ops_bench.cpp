// Image operations against OpenCV, alternated run by run: each iteration times our operation,
// then asks a Python child (same cores: it inherits the affinity) to time the same operation
// in cv2 (Debian's python3-opencv) on data of the same kind and size. The reported time is
// ours; the counters give both medians and their ratio (below 1: ours is faster), which on a
// shared machine is the steadier figure.
//
//   cmake --build build --target bench && taskset -c 7 ./build/ops_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "img/ops/feature_image.h"
#include "img/ops/filter.h"
#include "img/ops/resample.h"
#include "peer_child.h"
#include "util/par.h"

namespace {

using namespace tsl;

// A 20-megapixel 3-channel photo (5472 x 3648, the usual 1-inch drone sensor) with 16-bit
// values held as floats, as the loaders hand photos to the operations.
constexpr size_t PHOTO_W = 5472, PHOTO_H = 3648;
constexpr size_t CLAHE_W = 2000, CLAHE_H = 1500;

const ImageF32& photo() {
  static const ImageF32 img = [] {
    ImageF32 p(PHOTO_W, PHOTO_H, 3);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> dist(0, 65535);
    for (float& v : p.data) v = static_cast<float>(dist(rng));
    return p;
  }();
  return img;
}

// The first octave of the feature stage's scale space: a 2000 x 1500 feature image upsampled
// 2x, one channel of values 0..255, blurred layer after layer with the increments that take
// each layer's blur to the next (sigma 1.6 x 2^(i/3) in all), edges mirrored.
constexpr size_t OCTAVE_W = 4000, OCTAVE_H = 3000;
constexpr double OCTAVE_SIGMAS[] = {1.2262734984654078, 1.5450077936447955, 1.9465878414647133, 2.4525469969308156,
                                    3.0900155872895909};

const ImageF32& octave_base() {
  static const ImageF32 img = [] {
    ImageF32 p(OCTAVE_W, OCTAVE_H, 1);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> dist(0, 255);
    for (float& v : p.data) v = static_cast<float>(dist(rng));
    return p;
  }();
  return img;
}

const ImageU8& grey() {
  static const ImageU8 img = [] {
    ImageU8 g(CLAHE_W, CLAHE_H, 1);
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 12.0f);
    for (size_t y = 0; y < CLAHE_H; ++y)
      for (size_t x = 0; x < CLAHE_W; ++x)
        g.data[y * CLAHE_W + x] =
            static_cast<uint8_t>(std::clamp(60.0f + 120.0f * x / CLAHE_W + 40.0f * y / CLAHE_H + noise(rng), 0.0f, 255.0f));
    return g;
  }();
  return img;
}

// The cv2 side: the child builds the same kind of data once per operation, then times one
// call per request.
const char* CV2_SCRIPT = R"(
import time
import numpy as np, cv2
rng = np.random.default_rng(1)
x = np.linspace(60, 180, 2000, dtype=np.float32)[None, :] + np.linspace(0, 40, 1500, dtype=np.float32)[:, None]
grey = np.clip(x + rng.normal(0, 12, (1500, 2000)), 0, 255).astype(np.uint8)
photo = rng.integers(0, 65536, (3648, 5472, 3), dtype=np.uint16).astype(np.float32)
clahe = cv2.createCLAHE(2.0, (8, 8))
octave = rng.integers(0, 256, (3000, 4000), dtype=np.uint8).astype(np.float32)
octave_k = [cv2.getGaussianKernel(int(round(8 * s + 1)) | 1, s) for s in
            (1.2262734984654078, 1.5450077936447955, 1.9465878414647133, 2.4525469969308156, 3.0900155872895909)]
octave_layers = [np.empty_like(octave) for _ in octave_k]
def octave_chain():
    cv2.setNumThreads(1)
    src = octave
    for k, dst in zip(octave_k, octave_layers):
        cv2.sepFilter2D(src, cv2.CV_32F, k, k, dst=dst, borderType=cv2.BORDER_REFLECT_101)
        src = dst
ops = {
    'resize_area_quarter': lambda: cv2.resize(photo, (5472 // 4, 3648 // 4), interpolation=cv2.INTER_AREA),
    'resize_area_fraction': lambda: cv2.resize(photo, (2000, 1333), interpolation=cv2.INTER_AREA),
    'gaussian_blur_sigma2': lambda: cv2.GaussianBlur(photo, (17, 17), 2.0, borderType=cv2.BORDER_REPLICATE),
    'clahe': lambda: clahe.apply(grey),
    'octave_blur_chain_one_thread': octave_chain,
}
kept = {}
def into(name, f):
    kept[name] = f()
    return lambda: f(kept[name])
ops['resize_area_quarter_kept'] = into('q', lambda dst=None: cv2.resize(photo, (5472 // 4, 3648 // 4), dst=dst, interpolation=cv2.INTER_AREA))
ops['gaussian_blur_sigma2_kept'] = into('g', lambda dst=None: cv2.GaussianBlur(photo, (17, 17), 2.0, dst=dst, borderType=cv2.BORDER_REPLICATE))
def handle(w):
    f = ops[w[0]]
    t = time.perf_counter(); f(); return time.perf_counter() - t
)";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename Op>
void vs_cv2(benchmark::State& state, const std::string& name, Op&& op) {
  tsl_bench::PeerChild cv2(CV2_SCRIPT);
  // One call each first: both sides then run with their pages and tables in place.
  benchmark::DoNotOptimize(op());
  const bool have_cv2 = cv2.request(name).has_value();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(op());
    ours.push_back(seconds_since(t0));
    state.SetIterationTime(ours.back());
    if (have_cv2)
      if (auto t = cv2.request(name)) theirs.push_back(*t);
  }
  state.counters["ours_ms"] = tsl_bench::median(ours) * 1e3;
  if (theirs.empty()) return state.SkipWithError("python3-opencv is not available");
  state.counters["cv2_ms"] = tsl_bench::median(theirs) * 1e3;
  state.counters["ratio"] = tsl_bench::median(ours) / tsl_bench::median(theirs);
}

void BM_resize_area_quarter(benchmark::State& state) {
  const ImageF32& src = photo();
  vs_cv2(state, "resize_area_quarter", [&] { return resize(src, PHOTO_W / 4, PHOTO_H / 4).data.data(); });
}

void BM_resize_area_fraction(benchmark::State& state) {
  const ImageF32& src = photo();
  vs_cv2(state, "resize_area_fraction", [&] { return resize(src, 2000, 1333).data.data(); });
}

void BM_gaussian_blur_sigma2(benchmark::State& state) {
  const ImageF32& src = photo();
  vs_cv2(state, "gaussian_blur_sigma2", [&] { return gaussian_blur(src, 2.0).data.data(); });
}

// The same operations into an output kept from call to call (as the loaders' scratch images
// are): the arithmetic without mapping fresh pages.
void BM_resize_area_quarter_kept(benchmark::State& state) {
  const ImageF32& src = photo();
  ImageF32 out;
  vs_cv2(state, "resize_area_quarter_kept", [&] {
    resize(src, PHOTO_W / 4, PHOTO_H / 4, out);
    return out.data.data();
  });
}

void BM_gaussian_blur_sigma2_kept(benchmark::State& state) {
  const ImageF32& src = photo();
  ImageF32 out;
  vs_cv2(state, "gaussian_blur_sigma2_kept", [&] {
    gaussian_blur(src, 2.0, out);
    return out.data.data();
  });
}

// The scale space's first octave as the feature stage builds it on one thread: five blurs, each
// layer from the one before, into layers kept from call to call.
void BM_octave_blur_chain_one_thread(benchmark::State& state) {
  const ImageF32& base = octave_base();
  std::vector<std::vector<float>> kernels;
  for (double sigma : OCTAVE_SIGMAS)
    kernels.push_back(gaussian_kernel(sigma, static_cast<uint64_t>(std::round(8.0 * sigma + 1.0)) | 1u));
  std::vector<ImageF32> layers(kernels.size());
  const BudgetCap one(1);
  vs_cv2(state, "octave_blur_chain_one_thread", [&] {
    const ImageF32* src = &base;
    for (size_t i = 0; i < kernels.size(); ++i) {
      convolve_separable(*src, kernels[i], kernels[i], BorderMode::Mirror, layers[i]);
      src = &layers[i];
    }
    return layers.back().data.data();
  });
}

void BM_clahe(benchmark::State& state) {
  const ImageU8& g = grey();
  vs_cv2(state, "clahe", [&] { return equalize_clahe(g).data.data(); });
}

}  // namespace

#define TSL_VS_CV2(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15)

TSL_VS_CV2(BM_resize_area_quarter);
TSL_VS_CV2(BM_resize_area_fraction);
TSL_VS_CV2(BM_gaussian_blur_sigma2);
TSL_VS_CV2(BM_resize_area_quarter_kept);
TSL_VS_CV2(BM_gaussian_blur_sigma2_kept);
TSL_VS_CV2(BM_octave_blur_chain_one_thread);
TSL_VS_CV2(BM_clahe);

BENCHMARK_MAIN();
