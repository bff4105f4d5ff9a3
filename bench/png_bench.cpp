// The studio's live preview PNG: encode_png on RGBA at level 1 (and the coverage mask's gray
// at level 6) against libpng with zlib at the same level and the same filter (Sub on every
// row), in one process. The picture is a drone photograph inside a tilted footprint, with
// transparent black around it, the way a mosaic preview looks. Without the shared photo a
// synthetic texture stands in (the run says so); without libpng only our cases run.
//
//   cmake --build build --target bench
//   taskset -c 7 ./build/png_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// Throughput counters are in raw pixel bytes; "ratio_pct" is the file size in percent of them.
// BM_png_vs_libpng alternates the two within each iteration and reports the ratio of their
// medians directly: on a shared machine the steadier figure.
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
#include "img/png.h"

#if TSL_HAVE_LIBPNG
#include <png.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

struct Picture {
  size_t width = 0, height = 0, channels = 0;
  Bytes pixels;
};

// RGBA: the photo where a footprint turned by 20 degrees covers it, transparent black elsewhere.
const Picture& preview() {
  static const Picture p = [] {
    const std::filesystem::path jpg =
        std::filesystem::path(TSL_SOURCE_DIR) / ".." / "shared" / "data" / "dji-phantom3-brighton-beach" / "DJI_0018.JPG";
    std::ifstream in(jpg, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), {}};
    auto img = tsl::decode_jpeg(file, 1);
    Picture out;
    out.width = 4000, out.height = 2250, out.channels = 4;
    out.pixels.assign(out.width * out.height * 4, 0);
    const bool real = img && img->width == out.width && img->height == out.height && img->channels == 3;
    if (!real) std::fprintf(stderr, "png_bench: no shared photo, a synthetic texture stands in\n");
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 4.0);
    const double c = std::cos(0.35), s = std::sin(0.35);
    for (size_t y = 0; y < out.height; ++y)
      for (size_t x = 0; x < out.width; ++x) {
        const double dx = static_cast<double>(x) - 2000.0, dy = static_cast<double>(y) - 1125.0;
        if (std::abs(c * dx + s * dy) > 1700 || std::abs(-s * dx + c * dy) > 950) continue;
        uint8_t* px = out.pixels.data() + (y * out.width + x) * 4;
        for (size_t k = 0; k < 3; ++k)
          px[k] = real ? img->data[(y * out.width + x) * 3 + k]
                       : static_cast<uint8_t>(std::clamp(110 + 50 * std::sin(static_cast<double>(x) * 0.013 + static_cast<double>(k)) + noise(rng), 0.0, 255.0));
        px[3] = 255;
      }
    return out;
  }();
  return p;
}

// Gray: the footprint alone, 255 inside and 0 outside, as the coverage mask.
const Picture& mask() {
  static const Picture m = [] {
    const Picture& p = preview();
    Picture out{p.width, p.height, 1, Bytes(p.width * p.height)};
    for (size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = p.pixels[i * 4 + 3];
    return out;
  }();
  return m;
}

const Picture& picture(int64_t which) { return which == 0 ? preview() : mask(); }
unsigned level_of(int64_t which) { return which == 0 ? 1 : 6; }

void report(benchmark::State& state, const Picture& p, size_t file_bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.pixels.size()));
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(file_bytes) / static_cast<double>(p.pixels.size());
}

// Arg 0: the RGBA preview at level 1; arg 1: the gray mask at level 6.
void BM_tsl_encode_png(benchmark::State& state) {
  const Picture& p = picture(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    const Bytes png = tsl::encode_png(p.pixels, p.width, p.height, p.channels, level_of(state.range(0)));
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  report(state, p, bytes);
}
BENCHMARK(BM_tsl_encode_png)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#if TSL_HAVE_LIBPNG
void append_to(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

Bytes libpng_encode(const Picture& p, int level) {
  Bytes out;
  out.reserve(p.pixels.size() / 2);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_to, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               p.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  for (size_t y = 0; y < p.height; ++y) png_write_row(png, p.pixels.data() + y * p.width * p.channels);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void BM_libpng_write(benchmark::State& state) {
  const Picture& p = picture(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    const Bytes png = libpng_encode(p, static_cast<int>(level_of(state.range(0))));
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  report(state, p, bytes);
}
BENCHMARK(BM_libpng_write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Ours and libpng in turn within every iteration, each timed by the process's CPU clock (ours
// may map its buffer ahead on helper threads): on a busy machine the load drifts between
// separate cases, while here both see the same. Counters: the median times and their ratio,
// ours over libpng.
void BM_png_vs_libpng(benchmark::State& state) {
  const Picture& p = picture(state.range(0));
  const unsigned level = level_of(state.range(0));
  std::vector<double> ours, peer;
  for (auto _ : state) {
    const double t0 = process_cpu_ms();
    benchmark::DoNotOptimize(tsl::encode_png(p.pixels, p.width, p.height, p.channels, level).data());
    const double t1 = process_cpu_ms();
    benchmark::DoNotOptimize(libpng_encode(p, static_cast<int>(level)).data());
    const double t2 = process_cpu_ms();
    ours.push_back(t1 - t0);
    peer.push_back(t2 - t1);
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["libpng_ms"] = median(peer);
  state.counters["ratio"] = median(peer) > 0 ? median(ours) / median(peer) : 0.0;
  state.SetLabel(state.range(0) == 0 ? "RGBA level 1, ours / libpng" : "gray level 6, ours / libpng");
}
BENCHMARK(BM_png_vs_libpng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);
#endif

}  // namespace

// The pictures are made before any case runs, so no case's first iteration times the decode.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mask();
#if !TSL_HAVE_LIBPNG
  std::fprintf(stderr, "png_bench: built without libpng, only our cases run\n");
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
