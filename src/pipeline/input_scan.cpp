#include "pipeline/input_scan.h"

#include <algorithm>
#include <system_error>

#include "meta/file_kind.h"
#include "util/files.h"
#include "util/path.h"
#include "util/text.h"

namespace tsl {

namespace fs = std::filesystem;

namespace {

// "._DJI_0001.JPG": the resource-fork companion that macOS writes beside every file it copies
// to a drive without its own metadata (exFAT and FAT memory cards, network shares). It holds
// no image, and as a name that extends the photo's it would be paired as the photo's processed
// version and read in its place.
bool is_resource_fork_companion(const fs::path& path) { return file_name_string(path.native()).starts_with("._"); }

// Whether a folder entry is one that list_image_files gives.
bool is_listed_photo(const fs::directory_entry& entry) {
  std::error_code kind_ec;
  return entry.is_regular_file(kind_ec) && is_image_file(entry.path()) && !is_resource_fork_companion(entry.path());
}

}  // namespace

std::vector<fs::path> list_image_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (is_listed_photo(*it)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

bool names_any_photo(std::span<const fs::path> inputs) {
  for (const fs::path& p : inputs) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) {
      // A photo named but missing (a typo, a wildcard no shell expanded) is nothing to read.
      if (is_image_file(p) && fs::exists(fs::symlink_status(p, ec))) return true;
      continue;
    }
    fs::directory_iterator it(p, ec), end;
    for (; !ec && it != end; it.increment(ec))
      if (is_listed_photo(*it)) return true;
  }
  return false;
}

std::string option_like_input(std::span<const fs::path> inputs) {
  for (const fs::path& p : inputs) {
    const std::string word = p.string();
    std::error_code ec;
    if (word.size() > 1 && word[0] == '-' && !fs::exists(fs::symlink_status(p, ec))) return word;
  }
  return {};
}

std::vector<fs::path> scan_inputs(std::span<const fs::path> inputs) {
  std::vector<fs::path> files;
  for (const fs::path& p : inputs) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      auto listed = list_image_files(p);
      files.insert(files.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    } else if (is_image_file(p)) {
      files.push_back(p);
    }
  }
  return files;
}

std::string no_images_reason(std::span<const fs::path> inputs) {
  for (const fs::path& p : inputs) {
    const std::string shown = p.string();
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // A missing "x.png" is no folder; a missing photo is named here only when nothing else is
    // there to read (beside other photos the reader reports it).
    if (!fs::exists(st)) {
      // The Windows console passes "*.JPG" on as it was typed.
      const bool wildcard = shown.find_first_of("*?") != std::string::npos;
      return format("{} not found: {}{}", p.has_extension() ? "file" : "folder", shown,
                    wildcard ? " (wildcards are not expanded: give the folder)" : "");
    }
    if (!fs::is_directory(st)) {
      if (!is_image_file(p)) return format("not a photo (JPEG, DNG, TIFF): {}", shown);
      continue;
    }
    if (!list_image_files(p).empty()) continue;
    fs::directory_iterator it(p, ec);
    if (ec) return format("cannot list folder {}: {}", shown, os_error_text(ec));
    if (it == fs::directory_iterator()) return format("folder is empty: {}", shown);
    // A memory card's DCIM folder holds its photos one level down (DCIM/100MEDIA).
    std::vector<std::string> holding;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      const fs::path sub = it->path();
      if (it->is_directory(kind_ec) && names_any_photo(std::span(&sub, 1))) holding.push_back(file_name_string(sub.native()));
    }
    std::sort(holding.begin(), holding.end());
    std::string names;
    for (size_t k = 0; k < holding.size() && k < 3; ++k) names += (k == 0 ? "" : ", ") + holding[k];
    if (holding.size() > 3) names += ", ...";
    if (!holding.empty()) return format("no photos (JPEG, DNG, TIFF) in {} (sub-folders are not searched; photos in {})", shown, names);
    return format("no photos (JPEG, DNG, TIFF) in {}", shown);
  }
  return {};
}

std::vector<fs::path> odd_photo_entries(std::span<const fs::path> inputs) {
  std::vector<fs::path> odd;
  for (const fs::path& p : inputs) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) continue;
    std::vector<fs::path> found;
    fs::directory_iterator it(p, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (!it->is_regular_file(kind_ec) && is_image_file(it->path())) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    odd.insert(odd.end(), found.begin(), found.end());
  }
  return odd;
}

bool same_path(const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }

std::string path_identity(const fs::path& path) {
  std::string id;
  for (const fs::path& part : path) {
    id += part.native();
    id += '\0';
  }
  return id;
}

}  // namespace tsl
