// The JSON reader and writer on large documents of the shapes the program reads back, with the
// reader's peak memory as a multiple of the text:
//   report  the indented build report of a large flight: a shot object per photo (names, pose,
//           3 x 3 rotation, gains, time), the tie-pair triples and the per-photo tie counts;
//   ties    the compact tie dump: one object per photo pair with four lists of [x, y] pixel
//           positions (single-precision values, so their shortest text runs to 17 digits);
//   deep    compact records nested 500 levels deep (within the reader's limit), objects and
//           arrays in turn, a short string and a number at each level;
//   flat    one long list of one-digit numbers, the most values a text can hold per byte.
// The argument is the text size in MB (10^6 bytes). Times are processor time of the thread, so
// that a loaded machine shows the work and not the wait.
//
//   cmake --build build --target json_bench
//   ./build/json_bench --benchmark_filter='parse/(report|ties|deep)/48'
//   /usr/bin/time -v ./build/json_bench --benchmark_filter='parse/ties/250/'   (whole process)
//
// Counters: "peak_x" is the resident peak the step added, over the text it read or wrote (the
// text read not counted; freed memory is handed back and the peak reset before the step);
// "MB_per_s" is text per processor second.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <string>

#include "util/json.h"
#include "util/text.h"

namespace {

// A size line of /proc/self/status ("VmHWM:", "VmRSS:") in bytes, 0 where /proc is missing.
double status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      double kb = 0;
      status >> kb;
      return kb * 1024.0;
    }
    std::getline(status, word);
  }
  return 0.0;
}

// Hands freed memory back to the system and starts a new peak for VmHWM (Linux 4.0 and
// later), so that the next step starts on fresh pages, as a process reading one document does,
// and its own growth is what the peak shows.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The shortest text of a single-precision value, as the tie dump holds its positions.
std::string f32_text(double x) { return tsl::json_number_text(static_cast<double>(static_cast<float>(x))); }

std::string report_text(size_t bytes) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  tsl::JsonValue shots = tsl::JsonValue::empty_array(), triples = tsl::JsonValue::empty_array(),
                 per_photo = tsl::JsonValue::empty_array();
  // One photo writes about 585 bytes of shot, tie triple and tie count.
  const size_t photos = std::max<size_t>(1, bytes / 585);
  for (size_t k = 0; k < photos; ++k) {
    tsl::JsonValue o = tsl::JsonValue::empty_object();
    const std::string name = tsl::format("DJI_{}.JPG", 1000 + k);
    o.set_string("file", name);
    o.set_string("path", "/data/flight/100MEDIA/" + name);
    o.set_f64("E", 699000 + 1500 * (unit(rng) + 1));
    o.set_f64("N", 5710000 + 1500 * (unit(rng) + 1));
    o.set_f64("h", 120 + 2 * unit(rng));
    tsl::JsonArray rows;
    for (int r = 0; r < 3; ++r)
      rows.push_back(tsl::JsonValue::from_f64s({std::round(unit(rng) * 1e9) / 1e9, std::round(unit(rng) * 1e9) / 1e9,
                                                std::round(unit(rng) * 1e9) / 1e9}));
    o.set("R", tsl::JsonValue(std::move(rows)));
    o.set_f64s("gain", {std::round(1e4 + 2e3 * unit(rng)) / 1e4, std::round(1e4 + 2e3 * unit(rng)) / 1e4,
                        std::round(1e4 + 2e3 * unit(rng)) / 1e4});
    o.set_f64("pos_corr", 1.5 * (unit(rng) + 1));
    o.set_f64("rot_corr", 0.5 * (unit(rng) + 1));
    o.set_string("time", tsl::format("2024:05:17 10:{}:{}", 10 + k / 60 % 50, 10 + k % 50));
    shots.push(std::move(o));
    triples.push(tsl::JsonValue::from_f64s({static_cast<double>(k), static_cast<double>(k + 1),
                                            static_cast<double>(20 + rng() % 380)}));
    per_photo.push(static_cast<double>(100 + rng() % 800));
  }
  tsl::JsonValue adjustment = tsl::JsonValue::empty_object();
  adjustment.set("ties_per_image", std::move(per_photo));
  adjustment.set_strings("unconnected", {});
  tsl::JsonValue r = tsl::JsonValue::empty_object();
  r.set_str("version", "0.9.0");
  r.set_u64("images", photos);
  r.set_str("output", "/data/flight/ortho.tif");
  r.set_i32("epsg", 32630);
  r.set_f64("gsd_m", 0.0312);
  r.set("adjustment", std::move(adjustment));
  r.set("tie_pairs", std::move(triples));
  r.set("shots", std::move(shots));
  r.set_f64("seconds", 5321.4);
  return tsl::json_to_string_pretty(r);
}

// Written straight as text: the tree of a 250 MB dump would itself cost gigabytes here.
std::string ties_text(size_t bytes) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> x(0.0, 4000.0), y(0.0, 3000.0);
  std::string out = "[";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ", ";
    out += tsl::format("{{\"i\": {}, \"j\": {}", i, i + 1 + rng() % 9);
    const size_t n = 30 + rng() % 171;
    for (const char* key : {"a", "b", "a_all", "b_all"}) {
      out += tsl::format(", \"{}\": [", key);
      const size_t count = key[1] == '_' ? 2 * n : n;
      for (size_t k = 0; k < count; ++k) out += (k > 0 ? ", [" : "[") + f32_text(x(rng)) + ", " + f32_text(y(rng)) + "]";
      out += "]";
    }
    out += "}";
  }
  return out + "]";
}

std::string deep_text(size_t bytes) {
  std::mt19937_64 rng(3);
  std::string out = "[";
  while (out.size() < bytes) {
    if (out.size() > 1) out += ", ";
    for (int level = 499; level >= 0; --level)
      out += level % 2 ? tsl::format("{{\"name\": \"n{}\", \"v\": {}, \"next\": ", level, rng() % 10000)
                       : tsl::format("[\"e{}\", ", level);
    out += tsl::json_number_text(static_cast<double>(rng() % 10000) / 100.0);
    for (int level = 0; level < 500; ++level) out += level % 2 ? "}" : "]";
  }
  return out + "]";
}

std::string flat_text(size_t bytes) {
  std::string out = "[0";
  while (out.size() < bytes) out += ",7";
  return out + "]";
}

std::string document(const std::string& shape, size_t bytes) {
  if (shape == "report") return report_text(bytes);
  if (shape == "ties") return ties_text(bytes);
  if (shape == "deep") return deep_text(bytes);
  return flat_text(bytes);
}

// `warm`: one untimed read first, so that the timed one finds its memory in the heap and the
// time is the reader's own work, without the page faults of fresh memory (the peak is then
// not measured).
void BM_parse(benchmark::State& state, const std::string& shape, bool warm) {
  const std::string text = document(shape, static_cast<size_t>(state.range(0)) * 1'000'000);
  if (warm) benchmark::DoNotOptimize(tsl::json_parse(text));
  double seconds = 0.0, peak = 0.0;
  for (auto _ : state) {
    if (!warm) reset_peak();
    const double before = status_bytes("VmRSS:");
    const double t0 = thread_seconds();
    auto v = tsl::json_parse(text);
    seconds += thread_seconds() - t0;
    peak = std::max(peak, status_bytes("VmHWM:") - before);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  if (!warm) state.counters["peak_x"] = peak / static_cast<double>(text.size());
  state.counters["MB_per_s"] = mb * static_cast<double>(state.iterations()) / seconds;
}

// The writer, compact and indented, on the tree the reader made.
void BM_write(benchmark::State& state, const std::string& shape, bool pretty) {
  const std::string text = document(shape, static_cast<size_t>(state.range(0)) * 1'000'000);
  const tsl::JsonValue v = *tsl::json_parse(text);
  double seconds = 0.0, peak = 0.0, written = 0.0;
  for (auto _ : state) {
    reset_peak();
    const double before = status_bytes("VmRSS:");
    const double t0 = thread_seconds();
    std::string out = pretty ? tsl::json_to_string_pretty(v) : tsl::json_to_string(v);
    seconds += thread_seconds() - t0;
    peak = std::max(peak, status_bytes("VmHWM:") - before);
    written = static_cast<double>(out.size());
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_x"] = peak / written;
  state.counters["MB_per_s"] = written / 1e6 * static_cast<double>(state.iterations()) / seconds;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(48)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK_CAPTURE(BM_parse, report, std::string("report"), false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_parse, ties, std::string("ties"), false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_parse, deep, std::string("deep"), false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_parse, flat, std::string("flat"), false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_parse, report_warm, std::string("report"), true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_parse, ties_warm, std::string("ties"), true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_parse, deep_warm, std::string("deep"), true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_write, report_pretty, std::string("report"), true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_write, ties_compact, std::string("ties"), false)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
