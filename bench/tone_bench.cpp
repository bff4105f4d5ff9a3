// The finish applied to every output pixel: the table-driven samples of the mosaic
// (tone_sample_pixel) and the preview bytes (tone_map_pixels) against the plain per-pixel
// curve (tone_map_pixel, three powers a pixel, then rounded), which gives the same values.
// The pixels are the shared drone photograph taken to linear light, as the mosaic holds it;
// without it a synthetic texture stands in (the run says so).
//
//   cmake --build build --target bench
//   taskset -c 5 ./build/tone_bench
//
// Each case alternates ours and the plain curve within every iteration, timed by the
// process's CPU clock, and reports the ratio of their medians (below 1 when ours is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "img/jpeg/decode.h"
#include "imageio/srgb.h"
#include "render/tone.h"

namespace {

using namespace tsl;

constexpr size_t PIXELS = 1 << 21;

// Linear RGB (1 = full scale) of the photo's first PIXELS pixels.
const std::vector<float>& linear_pixels() {
  static const std::vector<float> px = [] {
    const std::filesystem::path jpg =
        std::filesystem::path(TSL_SOURCE_DIR) / ".." / "shared" / "data" / "dji-phantom3-brighton-beach" / "DJI_0018.JPG";
    std::ifstream in(jpg, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    auto img = decode_jpeg(file, 1);
    std::vector<float> out(3 * PIXELS);
    const auto& lin = srgb_to_linear_8();
    if (img && img->channels == 3 && img->data.size() >= out.size()) {
      for (size_t k = 0; k < out.size(); ++k) out[k] = lin[img->data[k]] / 65535.0f;
    } else {
      std::fprintf(stderr, "tone_bench: no shared photo, a synthetic texture stands in\n");
      std::mt19937 rng(1);
      std::normal_distribution<float> noise(0.0f, 0.02f);
      for (size_t k = 0; k < out.size(); ++k)
        out[k] = std::clamp(0.3f + 0.25f * std::sin(static_cast<float>(k % 3001) * 0.01f) + noise(rng), 0.0f, 1.0f);
    }
    return out;
  }();
  return px;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// range(0): 0 the mosaic's 8-bit samples, 1 the preview bytes; range(1): contrast x 10.
void BM_tone_vs_plain(benchmark::State& state) {
  const bool preview = state.range(0) == 1;
  ToneSettings tone;
  tone.contrast = static_cast<double>(state.range(1)) / 10.0;
  const ToneCurve curve = tone_curve(tone);
  const ToneSampler sampler = tone_sampler(curve, 255.0);
  const std::vector<float>& px = linear_pixels();
  std::vector<uint16_t> samples(3 * PIXELS);
  std::vector<uint8_t> bytes(3 * PIXELS);
  auto ours = [&] {
    if (preview) {
      tone_map_pixels(px.data(), PIXELS, curve, bytes);
    } else {
      for (size_t p = 0; p < PIXELS; ++p) {
        const auto s = tone_sample_pixel(px[3 * p], px[3 * p + 1], px[3 * p + 2], sampler);
        std::copy(s.begin(), s.end(), samples.begin() + static_cast<ptrdiff_t>(3 * p));
      }
    }
    benchmark::DoNotOptimize(samples.data());
    benchmark::DoNotOptimize(bytes.data());
  };
  auto plain = [&] {
    for (size_t p = 0; p < PIXELS; ++p) {
      const auto v = tone_map_pixel(px[3 * p], px[3 * p + 1], px[3 * p + 2], curve);
      for (size_t c = 0; c < 3; ++c) {
        if (preview)
          bytes[3 * p + c] = static_cast<uint8_t>(std::clamp(std::round(v[c] * 255.0f), 0.0f, 255.0f));
        else
          samples[3 * p + c] = static_cast<uint16_t>(std::clamp(std::round(static_cast<double>(v[c]) * 255.0), 0.0, 65535.0));
      }
    }
    benchmark::DoNotOptimize(samples.data());
    benchmark::DoNotOptimize(bytes.data());
  };
  std::vector<double> a, b;
  for (auto _ : state) {
    const bool ours_first = a.size() % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const double t0 = cpu_seconds();
      (k == 0) == ours_first ? ours() : plain();
      ((k == 0) == ours_first ? a : b).push_back(cpu_seconds() - t0);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PIXELS));
  state.counters["ours_ms"] = 1e3 * median(a);
  state.counters["plain_ms"] = 1e3 * median(b);
  state.counters["ratio"] = median(b) > 0 ? median(a) / median(b) : 0.0;
  state.SetLabel(preview ? "preview bytes" : "mosaic samples");
}
BENCHMARK(BM_tone_vs_plain)->ArgsProduct({{0, 1}, {0, 5}})->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace

// The pixels are made before any case runs, so no case's first iteration times the decode.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  linear_pixels();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
