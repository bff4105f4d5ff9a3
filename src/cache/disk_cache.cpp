/*
 * Keeps a disk cache of encoded records, one file per kind and key, each ending in a seal of
 * CRC-32 and tag so that a short or damaged file reads as a miss. A global state guarded by one
 * mutex holds the directory, the size limit and whether the cache is on; configure_disk_cache sets
 * it and zeroes the hit and miss counters. A load checks the seal, parses the record and sets the
 * file's write time to now. A store writes a temporary file named per process and thread, renames
 * it over the target, then starts an eviction pass against the limit at most once every 30
 * seconds.
 */
#include "cache/disk_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <span>
#include <vector>

#include "cache/eviction.h"
#include "config/environment.h"
#include "platform/system.h"
#include "util/deflate.h"
#include "util/error.h"
#include "util/files.h"
#include "util/text.h"

namespace tsl {

namespace fs = std::filesystem;

namespace {

struct CacheState {
  std::optional<fs::path> dir;
  double limit_gb = 20.0;
  bool enabled = true;
  // Starting at 0, it lets the first store after start-up claim a pass at once.
  double last_eviction = 0.0;  // Unix seconds at which the last pass began
};

constexpr double EVICTION_INTERVAL_S = 30.0;
// A key is 24 lowercase hex digits; its first two name the subdirectory.
constexpr size_t KEY_DIGITS = 24;
// Ends every sealed file; the digit is the seal's version.
constexpr uint8_t SEAL_TAG[4] = {'T', 'S', 'L', '1'};

std::mutex g_mutex;
CacheState g_state;
std::atomic<uint64_t> g_hits{0};
std::atomic<uint64_t> g_misses{0};

double unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double s = std::chrono::duration<double>(since).count();
  return s > 0.0 ? s : 0.0;
}

// A positive number per thread, unique among the threads of the process.
uint64_t thread_number() {
  static std::atomic<uint64_t> next{1};
  // Set once per thread on first call; the counter starts at 1, so the number is never 0.
  thread_local const uint64_t number = next.fetch_add(1);
  return number;
}

void check_entry_name(std::string_view kind, std::string_view key) {
  const bool kind_ok = kind == "features" || kind == "decoded";
  // Uppercase hex digits are rejected as well.
  const bool key_ok = key.size() == KEY_DIGITS && std::all_of(key.begin(), key.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  if (!kind_ok || !key_ok) internal_error(format("bad disk cache entry {}/{}", kind, key));
}

std::array<uint8_t, CACHE_SEAL_BYTES> seal_of(std::span<const uint8_t> record) {
  const uint32_t crc = crc32_bytes(record);
  std::array<uint8_t, CACHE_SEAL_BYTES> seal{};
  // Bytes 0 to 3 hold the CRC, least significant first, and bytes 4 to 7 the tag.
  for (size_t i = 0; i < 4; ++i) seal[i] = static_cast<uint8_t>(crc >> (8 * i));
  std::copy(std::begin(SEAL_TAG), std::end(SEAL_TAG), seal.begin() + 4);
  return seal;
}

// The record bytes of a sealed file, or nothing when the seal is absent or does not match.
std::optional<std::span<const uint8_t>> unsealed(std::span<const uint8_t> file) {
  if (file.size() < CACHE_SEAL_BYTES) return std::nullopt;
  const std::span<const uint8_t> record = file.first(file.size() - CACHE_SEAL_BYTES);
  const auto seal = seal_of(record);
  // Both a wrong CRC and a wrong tag make the file unreadable.
  if (!std::equal(seal.begin(), seal.end(), file.begin() + static_cast<ptrdiff_t>(record.size()))) return std::nullopt;
  return record;
}

// The record and its seal, written apart so that a record of a whole photo is not copied.
bool write_sealed(const fs::path& path, const std::vector<uint8_t>& record) {
  const auto seal = seal_of(record);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  out.write(reinterpret_cast<const char*>(seal.data()), static_cast<std::streamsize>(seal.size()));
  out.close();
  // close flushes the stream, so fail() also reports errors from the final write.
  return !out.fail();
}

// Claims the eviction pass when the last one began at least 30 seconds ago; returns the
// limit to apply.
std::optional<double> claim_eviction_pass() {
  std::lock_guard lock(g_mutex);
  // The test and the update share one lock, so among concurrent stores only one wins each
  // 30-second window.
  if (unix_seconds() - g_state.last_eviction < EVICTION_INTERVAL_S) return std::nullopt;
  g_state.last_eviction = unix_seconds();
  return g_state.limit_gb;
}

}  // namespace

void configure_disk_cache(const std::optional<std::string>& cache_dir, double disk_cache_gb) {
  std::lock_guard lock(g_mutex);
  // An empty directory string counts as none and gives the default directory.
  g_state.dir = cache_dir && !cache_dir->empty() ? fs::path(*cache_dir) : default_cache_dir();
  g_state.limit_gb = disk_cache_gb;
  // A limit of zero or less turns off both loads and stores.
  g_state.enabled = disk_cache_gb > 0.0;
  g_hits = 0;
  g_misses = 0;
}

fs::path current_cache_dir() {
  std::lock_guard lock(g_mutex);
  return g_state.dir ? *g_state.dir : default_cache_dir();
}

bool cache_enabled() {
  std::lock_guard lock(g_mutex);
  return g_state.enabled;
}

fs::path cache_entry_path(std::string_view kind, std::string_view key) {
  check_entry_name(kind, key);
  return current_cache_dir() / kind / key.substr(0, 2) / (std::string(key) + ".tslc");
}

std::optional<CacheRecord> cache_load(std::string_view kind, std::string_view key, uint64_t max_bytes) {
  if (!cache_enabled()) return std::nullopt;
  const fs::path path = cache_entry_path(kind, key);
  // The bound saturates instead of overflowing; for max_bytes 100 it is 100 plus the seal bytes.
  const uint64_t file_bound = max_bytes > UINT64_MAX - CACHE_SEAL_BYTES ? UINT64_MAX : max_bytes + CACHE_SEAL_BYTES;
  const auto bytes = read_whole_file(path, file_bound);
  std::optional<CacheRecord> record;
  if (bytes) {
    if (const auto sealed = unsealed(*bytes)) record = parse_cache_record(*sealed);
  }
  if (!record) {
    ++g_misses;
    return std::nullopt;
  }
  std::error_code ec;
  // A failure to update the time is ignored and the hit is still counted.
  fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
  ++g_hits;
  return record;
}

// Lets a caller turn a counted hit whose record it could not use into a miss; the two counters are
// updated separately.
void cache_hit_unusable() {
  --g_hits;
  ++g_misses;
}

void cache_store(std::string_view kind, std::string_view key, const CacheRecord& record) {
  if (!cache_enabled()) return;
  const fs::path target = cache_entry_path(kind, key);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::path temporary = target;
  // For example a target key.tslc becomes key.1234.ThreadId3.tmp, so concurrent writers never
  // share a temporary file.
  temporary.replace_extension(format("{}.ThreadId{}.tmp", platform::process_id(), thread_number()));
  if (write_sealed(temporary, encode_cache_record(record))) {
    // The rename replaces any existing entry; if it fails, the temporary is removed.
    fs::rename(temporary, target, ec);
    if (ec) fs::remove(temporary, ec);
  } else {
    // A partial temporary file would never be evicted: remove it.
    fs::remove(temporary, ec);
  }
  // The pass runs after the mutex is released, in the thread that stored.
  if (const std::optional<double> limit = claim_eviction_pass()) evict_cache_files(current_cache_dir(), *limit);
}

// The same bytes that write_sealed puts in a file, built in one buffer.
std::vector<uint8_t> sealed_cache_bytes(const CacheRecord& record) {
  std::vector<uint8_t> bytes = encode_cache_record(record);
  const auto seal = seal_of(bytes);
  bytes.insert(bytes.end(), seal.begin(), seal.end());
  return bytes;
}

CacheStats cache_stats() {
  std::lock_guard lock(g_mutex);
  return {g_hits.load(), g_misses.load(), g_state.enabled, g_state.limit_gb};
}

CacheDirInfo cache_dir_info() {
  const fs::path dir = current_cache_dir();
  std::vector<FileEntry> files;
  walk_files(dir, files);
  uint64_t total = 0;
  for (const FileEntry& f : files) total += f.size;
  // Gigabytes are rounded to two decimals: 1,234,567,890 bytes give 1.23.
  return {dir.string(), static_cast<uint64_t>(files.size()), std::round(static_cast<double>(total) / 1e9 * 100.0) / 100.0};
}

}  // namespace tsl
