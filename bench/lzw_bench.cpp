// TIFF LZW strips decoded by lzw_decode against libtiff in one process. libtiff writes the
// file (RGB, 8 bits, 4000 x 1024 of a drone photograph, no predictor tag) and decodes it with
// TIFFReadEncodedStrip; lzw_decode gets the same strips raw. Two strip heights: 1 row (12 KB
// strips, where per-strip costs show) and 64 rows (768 KB); and the photo as it is or
// differenced per channel the way a predictor stores it (longer strings). Without the shared
// photo a synthetic texture stands in; without libtiff there is nothing to decode (the run
// says so).
//
//   cmake --build build --target bench
//   taskset -c 7 ./build/lzw_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//   taskset -c 7 ./build/lzw_bench --benchmark_filter=vs_libtiff   (paired runs, "ratio")
//
// Throughput counters are in decoded bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "img/jpeg/decode.h"
#include "img/tiff/tiff_codecs.h"
#include "paired_rounds.h"

#if TSL_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t WIDTH = 4000, HEIGHT = 1024;

// RGB rows of the photo (or of a texture), differenced per channel when asked.
Bytes image_rows(bool differenced) {
  const std::filesystem::path jpg =
      std::filesystem::path(TSL_SOURCE_DIR) / ".." / "shared" / "data" / "dji-phantom3-brighton-beach" / "DJI_0018.JPG";
  Bytes rgb(size_t{WIDTH} * HEIGHT * 3);
  std::ifstream in(jpg, std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), {}};
  auto img = tsl::decode_jpeg(file, 1);
  if (img && img->width >= WIDTH && img->height >= HEIGHT && img->channels == 3) {
    for (size_t y = 0; y < HEIGHT; ++y)
      std::copy_n(img->data.begin() + static_cast<std::ptrdiff_t>(y * img->width * 3), WIDTH * 3, rgb.begin() + static_cast<std::ptrdiff_t>(y * WIDTH * 3));
  } else {
    std::fprintf(stderr, "lzw_bench: no shared photo, a synthetic texture stands in\n");
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 4.0);
    for (size_t i = 0; i < rgb.size(); ++i) {
      const size_t x = i / 3 % WIDTH, y = i / 3 / WIDTH;
      const double v = 110 + 50 * std::sin(static_cast<double>(x) * 0.013) * std::cos(static_cast<double>(y) * 0.011) + noise(rng);
      rgb[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  if (differenced)
    for (size_t y = 0; y < HEIGHT; ++y)
      for (size_t x = WIDTH * 3; x-- > 3;) {
        uint8_t* row = rgb.data() + y * WIDTH * 3;
        row[x] = static_cast<uint8_t>(row[x] - row[x - 3]);
      }
  return rgb;
}

#if TSL_HAVE_LIBTIFF
struct LzwFile {
  std::filesystem::path path;
  std::vector<Bytes> raw_strips;
  size_t strip_bytes = 0;
};

// Writes the image as an LZW TIFF with `rows` rows per strip and reads its strips back raw.
LzwFile write_lzw_tiff(uint32_t rows, bool differenced) {
  LzwFile f;
  f.path = std::filesystem::temp_directory_path() /
           ("tsl_lzw_bench_" + std::to_string(rows) + (differenced ? "d" : "") + ".tif");
  const Bytes rgb = image_rows(differenced);
  TIFF* out = TIFFOpen(f.path.c_str(), "w");
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, WIDTH);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, HEIGHT);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
  for (uint32_t y = 0; y < HEIGHT; ++y) TIFFWriteScanline(out, const_cast<uint8_t*>(rgb.data() + size_t{y} * WIDTH * 3), y, 0);
  TIFFClose(out);

  TIFF* in = TIFFOpen(f.path.c_str(), "r");
  f.strip_bytes = static_cast<size_t>(TIFFStripSize(in));
  const uint64_t* counts = nullptr;
  TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
    Bytes raw(counts[s]);
    TIFFReadRawStrip(in, s, raw.data(), static_cast<tmsize_t>(raw.size()));
    f.raw_strips.push_back(std::move(raw));
  }
  TIFFClose(in);
  return f;
}

const LzwFile& lzw_file(int64_t rows, int64_t differenced) {
  static const LzwFile files[2][2] = {{write_lzw_tiff(1, false), write_lzw_tiff(1, true)},
                                      {write_lzw_tiff(64, false), write_lzw_tiff(64, true)}};
  return files[rows == 64][differenced != 0];
}

void report(benchmark::State& state, const LzwFile& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size_t{WIDTH} * HEIGHT * 3));
  size_t packed = 0;
  for (const Bytes& s : f.raw_strips) packed += s.size();
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(packed) / (double{WIDTH} * HEIGHT * 3);
}

void BM_tsl_lzw_decode(benchmark::State& state) {
  const LzwFile& f = lzw_file(state.range(0), state.range(1));
  Bytes storage;
  for (auto _ : state)
    for (const Bytes& raw : f.raw_strips) {
      auto out = tsl::lzw_decode(raw, f.strip_bytes, storage);
      if (!out || out->size() != f.strip_bytes) state.SkipWithError("lzw_decode failed");
      benchmark::DoNotOptimize(out->data());
    }
  report(state, f);
}
BENCHMARK(BM_tsl_lzw_decode)->ArgsProduct({{1, 64}, {0, 1}})->ArgNames({"rows", "diff"})->Unit(benchmark::kMillisecond);

void BM_libtiff_read_encoded_strip(benchmark::State& state) {
  const LzwFile& f = lzw_file(state.range(0), state.range(1));
  TIFF* in = TIFFOpen(f.path.c_str(), "r");
  Bytes out(f.strip_bytes);
  for (auto _ : state)
    for (uint32_t s = 0; s < f.raw_strips.size(); ++s) {
      if (TIFFReadEncodedStrip(in, s, out.data(), static_cast<tmsize_t>(out.size())) < 0)
        state.SkipWithError("TIFFReadEncodedStrip failed");
      benchmark::DoNotOptimize(out.data());
    }
  TIFFClose(in);
  report(state, f);
}
BENCHMARK(BM_libtiff_read_encoded_strip)->ArgsProduct({{1, 64}, {0, 1}})->ArgNames({"rows", "diff"})->Unit(benchmark::kMillisecond);

// Ours and libtiff on the same strips in one case, run by run in turn (the first of a pair
// alternates), so that both see the same load; "ratio" is the median of our runs over the
// median of libtiff's, below 1 when ours is faster. The time shown is ours.
void BM_vs_libtiff(benchmark::State& state) {
  const LzwFile& f = lzw_file(state.range(0), state.range(1));
  TIFF* in = TIFFOpen(f.path.c_str(), "r");
  Bytes storage, peer_out(f.strip_bytes);
  auto ours = [&] {
    for (const Bytes& raw : f.raw_strips) {
      auto out = tsl::lzw_decode(raw, f.strip_bytes, storage);
      if (!out || out->size() != f.strip_bytes) state.SkipWithError("lzw_decode failed");
      benchmark::DoNotOptimize(out->data());
    }
  };
  auto peer = [&] {
    for (uint32_t s = 0; s < f.raw_strips.size(); ++s)
      if (TIFFReadEncodedStrip(in, s, peer_out.data(), static_cast<tmsize_t>(peer_out.size())) < 0)
        state.SkipWithError("TIFFReadEncodedStrip failed");
    benchmark::DoNotOptimize(peer_out.data());
  };
  // Both give the same bytes, strip by strip, before either is timed.
  for (uint32_t s = 0; s < f.raw_strips.size(); ++s) {
    auto out = tsl::lzw_decode(f.raw_strips[s], f.strip_bytes, storage);
    if (TIFFReadEncodedStrip(in, s, peer_out.data(), static_cast<tmsize_t>(peer_out.size())) < 0 || !out ||
        !std::equal(out->begin(), out->end(), peer_out.begin(), peer_out.end())) {
      state.SkipWithError("lzw_decode and libtiff differ");
      break;
    }
  }
  const double ratio = tsl_bench::paired_rounds(state, ours, peer);
  TIFFClose(in);
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_vs_libtiff)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->ArgNames({"rows", "diff"})
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// The files are written before any case runs, so no case's first iteration times them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if TSL_HAVE_LIBTIFF
  lzw_file(1, 0);
#else
  std::fprintf(stderr, "lzw_bench: built without libtiff (libtiff-dev), which writes the LZW files: no cases\n");
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#if TSL_HAVE_LIBTIFF
  for (int64_t rows : {1, 64})
    for (int64_t differenced : {0, 1}) std::filesystem::remove(lzw_file(rows, differenced).path);
#endif
  return 0;
}
