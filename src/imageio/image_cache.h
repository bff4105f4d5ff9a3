#pragma once
// The decoded-photo memory cache of one build: decoded photos shared by every thread that asks
// for them, under a byte budget with least-recently-used eviction. An entry is one photo
// loaded at one scale, whichever stage asks for it: the seam pass, the render and the dense
// stage often load a photo at the same scale (full size), and then decode it once and hold
// one copy between them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "imageio/load_image.h"
#include "meta/image_meta.h"

namespace tsl {

// Loads a photo at a fraction of its full size (load_image; tests hand in their own).
using ImageLoader = std::function<std::expected<DecodedImage, std::string>(const ImageMeta& photo, double scale)>;

// The cache's byte budget for a build: the stated cap (`--cache-gb`) lowered to a quarter of the
// memory free when the build starts. The rest stays with the stages that run while the cache is
// full: the dense flow jobs take up to half of it, the ties, the terrain model and the render's
// blocks the remainder. Unknown free memory (0) leaves the cap.
double image_cache_budget(double cap_bytes, uint64_t available_bytes);

// The entry key of `photo` loaded at `scale`: its path and the scale's shortest exact text, so
// that two loads share an entry only when they are the same load.
std::string image_cache_key(const ImageMeta& photo, double scale);

struct ImageCache {
  struct Entry {
    std::shared_ptr<const DecodedImage> image;
    uint64_t last_use = 0;
  };

  double budget = 0.0;  // bytes; the images' samples only (2 bytes each)
  ImageLoader loader;

  std::mutex mutex;  // guards everything below; never held while a photo is decoded
  std::unordered_map<std::string, Entry> entries;  // by image_cache_key
  uint64_t tick = 0;
  uint64_t used_bytes = 0;
  std::unordered_set<std::string> warned;  // paths of damaged photos already named in a warning

  explicit ImageCache(double budget_bytes, ImageLoader load = load_image);

  // The photo decoded at `scale`, from the cache or loaded (outside the lock) and inserted.
  // Insertion evicts the least recently used entries while the budget is exceeded, never the
  // new one; hits never evict. When two threads load the same photo at the same scale, the
  // first insertion stays and the second thread gets its own, uncached copy. A load error is
  // returned unchanged and leaves the entries as they were. The first load of a damaged photo
  // (data cut short or corrupt) logs one warning line with how much of it decoded.
  std::expected<std::shared_ptr<const DecodedImage>, std::string> get(const ImageMeta& photo, double scale);
  // Drops every entry whose key is not in `keep` (images still held elsewhere live on with
  // their holders): a stage that will load the photos at other scales frees the memory of the
  // decodes no later stage asks for.
  void retain(const std::unordered_set<std::string>& keep);
  // Drops the entry of `photo` at `scale`, if any.
  void drop(const ImageMeta& photo, double scale);

  // Logs the damage warning unless this photo was named already.
  void warn_damaged(const ImageMeta& photo, const DecodedImage& image);
};

}  // namespace tsl
