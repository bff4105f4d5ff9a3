#include "pipeline/output_files.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include "img/tiff/geotiff_writer.h"
#include "img/tiff/tiff_file.h"
#include "meta/file_kind.h"
#include "logx.h"
#include "meta/meta_reader.h"
#include "meta/tiff_directories.h"
#include "pipeline/build_report.h"
#include "pipeline/input_scan.h"
#include "util/files.h"
#include "util/lower_case.h"
#include "util/text.h"

namespace tsl {

namespace fs = std::filesystem;

// The longest file name the file systems we write to take, in the system's own units: 255
// bytes, or on Windows 255 UTF-16 units.
constexpr size_t MAX_FILE_NAME_UNITS = 255;
constexpr const char* NAME_UNITS = std::is_same_v<fs::path::value_type, char> ? "bytes" : "characters";

namespace {

// The side files of a build, after the output's stem, in the order they are listed.
constexpr const char* OUTPUT_SUFFIXES[] = {
    REPORT_SUFFIX,  SURFACE_SUFFIX,         DSM_SUFFIX,          SEAMS_SUFFIX,
    PREVIEW_SUFFIX, PREVIEW_NEUTRAL_SUFFIX, PREVIEW_MASK_SUFFIX, DIAGNOSTICS_SUFFIX,
};

// What a path that is not a regular file is, for messages; empty for a regular file or none.
std::string kind_of_non_file(const fs::file_status& st) {
  switch (st.type()) {
    case fs::file_type::regular:
    case fs::file_type::not_found:
    case fs::file_type::none:
      return {};
    case fs::file_type::directory:
      return "a folder";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::character:
    case fs::file_type::block:
      return "a device";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// A file whose write permission is off everywhere (read-only on Windows) was made so to keep
// it: a build fails on it, as opening it for writing would, instead of renaming over it.
bool is_read_only_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  constexpr fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  return !ec && fs::is_regular_file(st) && (st.permissions() & writable) == fs::perms::none;
}

std::string read_only_error(const fs::path& path) {
  return format("cannot write {}: {}", path.string(), os_error_text(std::make_error_code(std::errc::permission_denied)));
}

// A regular file with content that does not begin like a TIFF or BigTIFF of either byte order.
bool is_file_of_other_kind(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto head = read_file_head(path, 4);
  if (!head || head->empty()) return false;
  static constexpr uint8_t TIFF_HEADS[4][4] = {{'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
  for (const auto& tiff : TIFF_HEADS)
    if (head->size() == 4 && std::equal(head->begin(), head->end(), tiff)) return false;
  return true;
}

// GeoTIFF's ModelPixelScale, ModelTiepoint and ModelTransformation tags: one of them places
// every mosaic and terrain raster, ours or another program's.
constexpr uint16_t GEO_PLACEMENT_TAGS[] = {33550, 33922, 34264};

// Whether the TIFF's first directory carries a GeoTIFF placement. Only the directories are
// read, wherever they lie, never the image data.
bool is_georeferenced_tiff(const fs::path& path) {
  const auto dirs = read_tiff_directories(path);
  if (!dirs) return false;
  const auto tiff = parse_tiff(*dirs);
  if (!tiff || tiff->ifds.empty()) return false;
  return std::any_of(std::begin(GEO_PLACEMENT_TAGS), std::end(GEO_PLACEMENT_TAGS),
                     [&](uint16_t tag) { return find_entry(tiff->ifds[0], tag) != nullptr; });
}

// A mosaic, terrain raster or preview of an earlier build written among the photos is listed
// with them but carries no camera: it is there to be replaced. So is a file larger than any
// photo the reader takes (a large mosaic). A TIFF must also be georeferenced: a processed
// photo stripped of its camera metadata borrows its pose from its original and is a photo.
// Anything else that cannot be read is taken for a photo.
bool is_earlier_output(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > PHOTO_FILE_LIMIT) return true;
  auto meta = read_image_meta(path, std::nullopt, ProcessedMode::No);
  const bool no_camera =
      meta && meta->make.empty() && meta->model.empty() && !std::isfinite(meta->lat) && !std::isfinite(meta->lon);
  return no_camera && (photo_kind(path) != PhotoKind::Tiff || is_georeferenced_tiff(path));
}

// The live claims of this process, looked up by reserve_output. A claim holds the only
// reference to its record, so an expired entry is a claim that went.
struct ClaimRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<ClaimedFiles>> claims;
};

ClaimRegistry& claim_registry() {
  static ClaimRegistry r;
  return r;
}

// The held partial file of a live claim on `final_path`, taken out of the claim; null when no
// live claim holds it.
std::unique_ptr<PendingFile> take_claimed(const fs::path& final_path) {
  ClaimRegistry& r = claim_registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.claims, [](const std::weak_ptr<ClaimedFiles>& c) { return c.expired(); });
  for (const auto& weak : r.claims)
    if (std::shared_ptr<ClaimedFiles> claim = weak.lock())
      for (std::unique_ptr<PendingFile>& file : claim->files)
        if (file && file->final_path == final_path) return std::move(file);
  return nullptr;
}

// Holds the partial file of each of `paths`, the mosaic's first: a running build into the
// same output holds that one, and its own message names the output.
std::expected<OutputClaim, std::string> claim_outputs(std::span<const fs::path> paths) {
  OutputClaim claim{nullptr, std::make_shared<ClaimedFiles>()};
  for (const fs::path& path : paths) {
    auto file = std::make_unique<PendingFile>(path);
    if (auto r = reserve_partial(*file); !r) return std::unexpected(r.error());
    claim.held->files.push_back(std::move(file));
  }
  ClaimRegistry& r = claim_registry();
  std::lock_guard lock(r.mutex);
  r.claims.push_back(claim.held);
  return claim;
}

// Creates the folder of `path` with its missing parents; `created`, when given, learns the
// folders that did not exist before, deepest first.
std::expected<void, std::string> create_folder_of(const fs::path& path, std::vector<fs::path>* created = nullptr) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path cur = parent; !cur.empty() && !fs::exists(fs::symlink_status(cur, ec)); cur = cur.parent_path()) {
    missing.push_back(cur);
    if (cur.parent_path() == cur) break;
  }
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(format("cannot create folder {}: {}", parent.string(), os_error_text(ec)));
  if (created != nullptr) *created = std::move(missing);
  return {};
}

}  // namespace

CreatedFolders::~CreatedFolders() {
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // Removes only an empty folder; one that holds anything, and every folder above it, stays.
    if (!fs::remove(folder, ec)) break;
  }
}

SettledOutput plan_output_path(const fs::path& configured) {
  SettledOutput out{configured, {}};
  fs::path cur = configured.parent_path();
  std::error_code ec;
  fs::file_status st = fs::status(cur, ec);
  while (!cur.empty() && !fs::exists(st)) {
    fs::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) break;
    cur = std::move(parent);
    st = fs::status(cur, ec);
  }
  if (!cur.empty() && fs::exists(st) && !fs::is_directory(st)) {
    const fs::path folder = cur.parent_path();
    std::string name = file_name_string(folder.native());
    if (name.empty()) name = "ortho";
    out.path = folder / "tessaly" / (name + "_ortho.tif");
    out.inside = cur;
  }
  return out;
}

std::expected<fs::path, std::string> settle_output_path(const fs::path& configured) {
  const SettledOutput settled = plan_output_path(configured);
  if (!settled.inside.empty())
    logf("  output folder pointed inside the file {} -> writing to {}", file_name_string(settled.inside.native()),
         settled.path.string());
  if (auto r = create_folder_of(settled.path); !r) return std::unexpected(r.error());
  return settled.path;
}

std::expected<OutputClaim, std::string> check_output_target(const fs::path& configured, bool previews,
                                                            bool diagnostics) {
  const fs::path out = plan_output_path(configured).path;
  // Without a file name the mosaic would be written as the folder itself, and its side files
  // beside it under names of a suffix alone.
  if (out.empty()) return std::unexpected(std::string("output is an empty name"));
  if (out.filename().empty() || file_name_string(out.native()).empty()) return std::unexpected(format("output {} names no file", out.string()));
  // A file of such a name is taken for a leftover of a build that died: taken over, emptied
  // and removed by the next build into the output it belongs to.
  if (is_partial_name(out.native())) return std::unexpected(format("output {} is named like a partial file", out.string()));
  // An output named like its own world file ("x.tfw") would be written twice under one name;
  // letter case is compared loosely, since on a case-insensitive disk "X.TFW" is "x.tfw".
  const std::vector<fs::path> all = build_output_paths(out);
  for (size_t i = 1; i < all.size(); ++i)
    if (lower_unicode(all[i].string()) == lower_unicode(out.string()))
      return std::unexpected(format("output {} is also the name of its side file {}", out.string(), all[i].string()));
  // The mosaic is always a GeoTIFF: "x.png" would get one under a name that promises another
  // format, which viewers then fail to open. A name without an extension stays allowed.
  const std::string ext = lower_unicode(out.extension().string());
  // "-o .tif" is an extension without a name: the mosaic would be a hidden file (".tif") and
  // its side files hidden beside it (".tif_report.json").
  const std::string name = lower_unicode(file_name_string(out.native()));
  if (name == ".tif" || name == ".tiff")
    return std::unexpected(format("output {} has no name before its extension (e.g. ortho.tif)", out.string()));
  if (!ext.empty() && ext != ".tif" && ext != ".tiff")
    return std::unexpected(format("output {} must end in .tif or .tiff (the mosaic is a GeoTIFF)", out.string()));
  // Under a name without an extension the file there may be anything of the person's ("-o
  // notes"); only an earlier mosaic, a TIFF, is replaced.
  if (ext.empty() && is_file_of_other_kind(out))
    return std::unexpected(format("output {} is an existing file that is no TIFF; it would be replaced", out.string()));
  std::vector<fs::path> unwritten;
  if (!previews)
    for (const char* suffix : {PREVIEW_SUFFIX, PREVIEW_NEUTRAL_SUFFIX, PREVIEW_MASK_SUFFIX})
      unwritten.push_back(sibling_path(out, suffix));
  if (!diagnostics) unwritten.push_back(sibling_path(out, DIAGNOSTICS_SUFFIX));
  std::vector<fs::path> written;
  // A folder named like a side file would fail the commit only after the long stages.
  for (const fs::path& path : all) {
    if (std::find(unwritten.begin(), unwritten.end(), path) != unwritten.end()) continue;
    written.push_back(path);
    std::error_code ec;
    if (const std::string kind = kind_of_non_file(fs::status(path, ec)); !kind.empty())
      return std::unexpected(format("output {} is {}, not a file", path.string(), kind));
    // The terrain and seam files are written only by some builds; a read-only one stops the
    // build at its commit, when it is known to be replaced.
    const bool sometimes = path != out && (path == sibling_path(out, SURFACE_SUFFIX) ||
                                           path == sibling_path(out, DSM_SUFFIX) || path == sibling_path(out, SEAMS_SUFFIX));
    if (!sometimes && is_read_only_file(path)) return std::unexpected(read_only_error(path));
  }
  // The side files' partial names add a suffix and the partial mark to the output's stem: a
  // name that fits alone fails where the longest of them is created, under a name never given.
  const size_t name_units = out.filename().native().size();
  size_t longest = 0;
  for (const fs::path& path : written) longest = std::max(longest, partial_path(path).filename().native().size());
  if (longest > MAX_FILE_NAME_UNITS)
    return std::unexpected(format("output name {} is {} {}, too long for its side files: at most {}",
                                  file_name_string(out.native()), name_units, NAME_UNITS,
                                  name_units - (longest - MAX_FILE_NAME_UNITS)));
  auto folders = std::make_shared<CreatedFolders>();
  if (auto r = create_folder_of(out, &folders->folders); !r) return std::unexpected(r.error());
  // A partial name met only at the end of the build (a folder there, a file that cannot be
  // opened, another build's file) is met here instead.
  auto claim = claim_outputs(written);
  if (!claim) return std::unexpected(claim.error());
  claim->folders = std::move(folders);
  return claim;
}

std::expected<void, std::string> check_inputs_kept(const fs::path& configured, std::span<const fs::path> inputs) {
  // Only an output file that exists can be an existing photo; on a first build there is none.
  std::vector<fs::path> existing;
  for (const fs::path& path : build_output_paths(plan_output_path(configured).path)) {
    std::error_code ec;
    if (fs::exists(fs::status(path, ec))) existing.push_back(path);
  }
  if (existing.empty()) return {};
  for (const fs::path& photo : scan_inputs(inputs))
    for (const fs::path& out : existing) {
      std::error_code ec;
      if (fs::equivalent(out, photo, ec) && !is_earlier_output(photo))
        return std::unexpected(format("output {} would replace the input {}", out.string(), photo.string()));
    }
  return {};
}

std::expected<std::unique_ptr<PendingFile>, std::string> reserve_output(const fs::path& final_path) {
  if (auto file = take_claimed(final_path)) return file;
  auto file = std::make_unique<PendingFile>(final_path);
  if (auto r = reserve_partial(*file); !r) return std::unexpected(r.error());
  return file;
}

std::expected<fs::path, std::string> add_output(BuildOutputs& outputs, const fs::path& final_path) {
  auto file = reserve_output(final_path);
  if (!file) return std::unexpected(file.error());
  outputs.files.push_back(std::move(*file));
  return outputs.files.back()->partial;
}

std::vector<fs::path> build_output_paths(const fs::path& output) {
  std::vector<fs::path> paths = {output, world_file_path(output)};
  for (const char* suffix : OUTPUT_SUFFIXES) paths.push_back(sibling_path(output, suffix));
  return paths;
}

std::vector<std::string> report_stems_in(const fs::path& folder) {
  std::vector<std::string> names;
  const std::string_view suffix = REPORT_SUFFIX;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = file_name_string(it->path().native());
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.push_back(std::move(name));
  }
  // In the order of the reports' whole names, as a listing shows them.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name.resize(name.size() - suffix.size());
  return names;
}

std::expected<std::vector<fs::path>, std::string> commit_outputs(BuildOutputs& outputs, const fs::path& output) {
  for (const auto& file : outputs.files) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file->final_path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st) && !fs::is_symlink(st)) {
      const std::error_code why = fs::is_directory(st) ? std::make_error_code(std::errc::is_a_directory)
                                                        : std::make_error_code(std::errc::file_exists);
      return std::unexpected(format("cannot write {}: {}", file->final_path.string(), os_error_text(why)));
    }
    if (is_read_only_file(file->final_path)) return std::unexpected(read_only_error(file->final_path));
  }
  for (const auto& file : outputs.files)
    if (auto r = commit(*file); !r)
      return std::unexpected(format("cannot write {}: {}", file->final_path.string(), r.error()));
  std::vector<fs::path> earlier;
  const fs::path archive = sibling_path(output, DIAGNOSTICS_SUFFIX);
  for (const fs::path& path : build_output_paths(output)) {
    if (path != archive) take_claimed(path);
    remove_leftover_partial(path);
    const bool written = std::any_of(outputs.files.begin(), outputs.files.end(),
                                     [&](const auto& file) { return file->final_path == path; });
    std::error_code ec;
    if (!written && fs::is_regular_file(fs::status(path, ec))) earlier.push_back(path);
  }
  return earlier;
}

}  // namespace tsl
