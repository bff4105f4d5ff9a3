/*
 * Finds and deletes disk-cache files. evict_cache_files lists every file under the two kind
 * folders with walk_files. It then deletes store temporaries older than a day and keeps only the
 * names is_cache_file accepts. Last, it deletes the oldest files by modification time until the
 * summed size is at or below the limit. is_cache_temp builds the entry name from a temporary's key
 * and asks is_cache_file, so a temporary is only recognised where an entry of that key would live.
 * A file-system error skips a file or ends a folder's listing; it never stops the pass.
 */
#include "cache/eviction.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace tsl {

namespace fs = std::filesystem;

namespace {

// Also where a temporary's ".{process}" suffix begins in its name.
constexpr size_t KEY_DIGITS = 24;
constexpr const char* KINDS[] = {"features", "decoded"};
// A store writes its temporary file in well under a minute; one a day old belongs to a process
// that died while storing (killed, crashed, power lost).
constexpr std::chrono::hours LEFTOVER_TEMP_AGE{24};

// Only lower-case hex passes, so a 24-character upper-case name is never counted.
bool is_key(const std::string& s) {
  return s.size() == KEY_DIGITS &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the path is a store's temporary file: "{key}.{process}.ThreadId{thread}.tmp" beside
// where the entry of that key lives.
bool is_cache_temp(const fs::path& path) {
  const std::string name = path.filename().string();
  constexpr std::string_view TAIL = ".tmp", THREAD = ".ThreadId";
  if (name.size() < KEY_DIGITS + 1 || !name.ends_with(TAIL)) return false;
  const std::string key = name.substr(0, KEY_DIGITS);
  // For "0123456789abcdef01234567.42.ThreadId7.tmp" rest is ".42.ThreadId7": thread is 3, the
  // process digits are "42" and the thread digits "7".
  const std::string_view rest = std::string_view(name).substr(KEY_DIGITS, name.size() - KEY_DIGITS - TAIL.size());
  const size_t thread = rest.find(THREAD);
  if (rest.empty() || rest[0] != '.' || thread == std::string_view::npos) return false;
  if (!is_digits(rest.substr(1, thread - 1)) || !is_digits(rest.substr(thread + THREAD.size()))) return false;
  fs::path entry = path;
  // The key is checked only here, through is_cache_file, together with its folder and kind.
  entry.replace_filename(key + ".tslc");
  return is_cache_file(entry);
}

}  // namespace

void walk_files(const fs::path& folder, std::vector<FileEntry>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // An error while advancing ends this folder's listing, but the files already appended stay in
  // the list.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      walk_files(entry.path(), list);
      continue;
    }
    FileEntry file;
    file.path = entry.path();
    // A FIFO, device or socket is still listed but with size 0, so it weighs nothing toward the
    // limit.
    if (fs::is_regular_file(status)) {
      const uintmax_t size = entry.file_size(ec);
      file.size = ec ? 0 : static_cast<uint64_t>(size);
    }
    const fs::file_time_type modified = entry.last_write_time(ec);
    // On error the time is 0, and this value is what the oldest-first sort compares.
    file.modified = ec ? 0 : static_cast<int64_t>(modified.time_since_epoch().count());
    list.push_back(std::move(file));
  }
}

bool is_cache_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() != ".tslc") return false;
  // Strips the five characters of ".tslc".
  const std::string key = name.substr(0, name.size() - 5);
  if (!is_key(key)) return false;
  const fs::path folder = path.parent_path();
  if (folder.filename() != key.substr(0, 2)) return false;
  const fs::path kind = folder.parent_path().filename();
  return std::any_of(std::begin(KINDS), std::end(KINDS), [&](const char* k) { return kind == k; });
}

void evict_cache_files(const fs::path& cache_dir, double limit_gb) {
  std::vector<FileEntry> files;
  // Only the two kind folders are walked, never the rest of cache_dir.
  for (const char* kind : KINDS) walk_files(cache_dir / kind, files);
  // A temporary file left by a store that never finished counts toward no limit and would
  // otherwise stay for good.
  const auto leftover_before = static_cast<int64_t>(
      (fs::file_time_type::clock::now() - LEFTOVER_TEMP_AGE).time_since_epoch().count());
  // Removed temporaries stay in the list; the filter below drops them because they are not entry
  // files.
  for (const FileEntry& f : files)
    if (f.modified < leftover_before && is_cache_temp(f.path)) {
      std::error_code ec;
      fs::remove(f.path, ec);
    }
  std::erase_if(files, [](const FileEntry& f) { return !is_cache_file(f.path); });
  uint64_t total = 0;
  for (const FileEntry& f : files) total += f.size;
  // Stable, so files with equal times keep their listing order.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.modified < b.modified; });
  const double limit = limit_gb * 1e9;
  for (const FileEntry& f : files) {
    // Example: a limit of 20 gives 2e10 bytes; at a total of 2.05e10 with 3e8-byte files, two are
    // deleted. A limit of 0 or below deletes every entry.
    if (static_cast<double>(total) <= limit) break;
    std::error_code ec;
    // A file that fails to delete keeps its size in the total, so later, newer files may go
    // instead.
    if (fs::remove(f.path, ec) && !ec) total -= f.size;
  }
}

}  // namespace tsl
