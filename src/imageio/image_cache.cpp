/*
 * Keeps decoded photos in one mutex-guarded map keyed by path and scale, with a tick advanced per
 * call for least-recently-used eviction. get serves hits under the lock, decodes misses outside
 * it, then inserts and evicts; retain and drop keep used_bytes in step, counting two bytes per
 * sample as get does.
 */
#include "imageio/image_cache.h"

#include <algorithm>
#include <utility>

#include "logx.h"
#include "util/path.h"
#include "util/text.h"

namespace tsl {

double image_cache_budget(double cap_bytes, uint64_t available_bytes) {
  if (available_bytes == 0) return cap_bytes;
  // A cap of 8e9 bytes with 16e9 free gives min(8e9, 4e9) = 4e9.
  return std::min(cap_bytes, 0.25 * static_cast<double>(available_bytes));
}

std::string image_cache_key(const ImageMeta& photo, double scale) {
  return photo.path.string() + '|' + shortest_positional(scale);
}

ImageCache::ImageCache(double budget_bytes, ImageLoader load) : budget(budget_bytes), loader(std::move(load)) {}

void ImageCache::warn_damaged(const ImageMeta& photo, const DecodedImage& image) {
  {
    std::lock_guard lock(mutex);
    // insert reports false for a path already warned, so each path logs once; the lock covers only
    // the set, not the logging.
    if (!warned.insert(photo.path.native()).second) return;
  }
  const uint64_t h = image.image.height;
  // valid_rows is clamped to the height, and a zero-height image reports 0% instead of dividing by
  // zero.
  const uint64_t valid = std::min<uint64_t>(image.valid_rows, h);
  logf("  warning: {}: image data ends early or is corrupt; {} of {} rows decoded ({:.0}%), the rest is not used",
       file_name_string(photo.path.native()), valid, h, h == 0 ? 0.0 : 100.0 * static_cast<double>(valid) / static_cast<double>(h));
}

void ImageCache::retain(const std::unordered_set<std::string>& keep) {
  std::lock_guard lock(mutex);
  for (auto it = entries.begin(); it != entries.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    used_bytes -= static_cast<uint64_t>(it->second.image->image.data.size()) * 2;
    it = entries.erase(it);
  }
}

void ImageCache::drop(const ImageMeta& photo, double scale) {
  std::lock_guard lock(mutex);
  auto it = entries.find(image_cache_key(photo, scale));
  if (it == entries.end()) return;
  used_bytes -= static_cast<uint64_t>(it->second.image->image.data.size()) * 2;
  entries.erase(it);
}

std::expected<std::shared_ptr<const DecodedImage>, std::string> ImageCache::get(const ImageMeta& photo,
                                                                                double scale) {
  const std::string key = image_cache_key(photo, scale);
  {
    std::lock_guard lock(mutex);
    // Every lookup advances the tick, so a hit marks its entry as the most recently used.
    const uint64_t t = ++tick;
    if (auto it = entries.find(key); it != entries.end()) {
      it->second.last_use = t;
      return it->second.image;
    }
  }
  auto loaded = loader(photo, scale);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto image = std::make_shared<const DecodedImage>(std::move(*loaded));
  if (image->damaged) warn_damaged(photo, *image);

  std::lock_guard lock(mutex);
  // Another thread inserted this key while this one decoded: its entry stays, and this copy is
  // returned uncached.
  if (entries.contains(key)) return image;
  const uint64_t bytes = static_cast<uint64_t>(image->image.data.size()) * 2;
  entries.emplace(key, Entry{image, ++tick});
  used_bytes += bytes;
  // The new entry has the largest tick, so it is never the oldest while another remains; size > 1
  // keeps a lone image even when it alone exceeds the budget. Each eviction scans every entry.
  while (static_cast<double>(used_bytes) > budget && entries.size() > 1) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    used_bytes -= static_cast<uint64_t>(oldest->second.image->image.data.size()) * 2;
    entries.erase(oldest);
  }
  return image;
}

}  // namespace tsl
