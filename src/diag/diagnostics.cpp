/*
 * Builds a diagnostics archive from a finished report. The report is read and parsed, the photo
 * set is rebuilt from its stored configuration, the report's self-calibration terms are applied,
 * and the photos are sorted into capture order before the seam analysis runs. The report,
 * configuration, log and seam JSON go into a zip written under a partial name, followed by the
 * heat map, any side files the report names and, on request, one frame per photo. The zip is
 * committed only if the report text is unchanged. The smaller helpers derive the archive names and
 * the closing summary line.
 */
#include "diag/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "config/config.h"
#include "diag/frame.h"
#include "diag/seam_analysis.h"
#include "img/jpeg/encode.h"
#include "img/ops/resample.h"
#include "logx.h"
#include "meta/meta_reader.h"
#include "pipeline/build_report.h"
#include "pipeline/collect_images.h"
#include "pipeline/output_files.h"
#include "util/par.h"
#include "util/lower_case.h"
#include "util/text.h"
#include "util/zipf.h"

namespace tsl {

namespace {


std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  // The search resumes past the inserted text, so a `to` that contains `from` is not matched
  // again: replacing "a" with "aa" in "a" gives "aa" and stops.
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  // The span views the string's own storage, so it is valid only while that string lives and is
  // unchanged.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string pretty(const JsonValue& value) {
  std::string out;
  json_write(value, out, true);
  return out;
}

// The heat map as it goes into the archive: scaled down by area averaging when a side is
// beyond what a JPEG can hold comfortably.
ImageU8 heat_map_for_jpeg(const ImageU8& heat) {
  const size_t side = std::max(heat.width, heat.height);
  if (side <= DIAG_HEAT_MAX_PX) return heat;
  // Example: a 20000 x 10000 map gives f = 0.8192 and a 16384 x 8192 result; the max with 1 keeps
  // a very thin map at least one pixel wide.
  const double f = static_cast<double>(DIAG_HEAT_MAX_PX) / static_cast<double>(side);
  const auto w = std::max<size_t>(1, static_cast<size_t>(std::floor(static_cast<double>(heat.width) * f)));
  const auto h = std::max<size_t>(1, static_cast<size_t>(std::floor(static_cast<double>(heat.height) * f)));
  // The bytes are widened to floats because `resize` takes an ImageF32; the 3-channel layout is
  // reused for the result.
  ImageF32 wide(heat.width, heat.height, 3);
  for (size_t i = 0; i < heat.data.size(); ++i) wide.data[i] = heat.data[i];
  const ImageF32 small = resize(wide, w, h);
  ImageU8 out(w, h, 3);
  for (size_t i = 0; i < out.data.size(); ++i)
    out.data[i] = static_cast<uint8_t>(std::clamp(std::round(small.data[i]), 0.0f, 255.0f));
  return out;
}

}  // namespace

std::filesystem::path diagnostics_zip_path(const std::filesystem::path& report_path) {
  const std::string name = file_name_string(report_path.native());
  std::string zip_name;
  // Every occurrence of the suffix is replaced. An empty file name leaves `zip_name` empty, which
  // `write_diagnostics` rejects.
  if (name.find(REPORT_SUFFIX) != std::string::npos) zip_name = replace_all(name, REPORT_SUFFIX, DIAGNOSTICS_SUFFIX);
  else if (!name.empty()) zip_name = file_stem_string(report_path.native()) + std::string(DIAGNOSTICS_SUFFIX);
  return report_path.parent_path() / zip_name;
}

std::string diagnostics_stem(const std::filesystem::path& report_path) {
  // The stem keeps the report's directory, so side files are looked up beside the report.
  const std::string whole = sanitize_utf8(report_path.string());
  if (file_name_string(report_path.native()).find(REPORT_SUFFIX) != std::string::npos) return replace_all(whole, REPORT_SUFFIX, "");
  return (report_path.parent_path() / file_stem_string(report_path.native())).string();
}

std::vector<std::string> report_log_lines(const JsonValue& report) {
  std::vector<std::string> lines;
  const JsonValue& log = report.index("log");
  // A missing or non-array "log" gives no lines, and non-string elements are skipped.
  if (!log.is_array()) return lines;
  for (const JsonValue& line : log.as_array())
    if (line.is_string()) lines.push_back(line.as_string());
  return lines;
}

std::string json_number_text(const JsonValue& object, std::string_view key) {
  // The NaN default turns a missing or non-numeric member into "nan".
  const double x = report_number(object.index(key), std::nan(""));
  return std::isnan(x) ? std::string("nan") : format("{:.1}", x);
}

std::string seam_summary_text(const JsonValue& summary) {
  const double pairs = report_number(summary.index("pairs"), 0.0);
  // `!(pairs > 0)` also catches a NaN count.
  if (!(pairs > 0)) return "no seams: no two photos overlap";
  // Pairs that overlap but have no median are reported as such, not as figures.
  if (std::isnan(report_number(summary.index("median_cm"), std::nan(""))))
    return format("no seam measured over {} overlapping pairs", pairs);
  auto figure = [&](std::string_view key) {
    const std::string text = json_number_text(summary, key);
    return text == "nan" ? std::string("none") : text;
  };
  return format("seams median {} cm (same line {}, cross line {}, frame edges {})", figure("median_cm"),
                figure("sequence_median_cm"), figure("side_median_cm"), figure("edge_median_cm"));
}

void log_unless_quiet(bool quiet, std::string line) {
  if (!quiet) log(std::move(line));
}

bool capture_order_cmp(const ImageMeta& a, const ImageMeta& b) {
  if (a.time != b.time) return a.time < b.time;
  // Ties on time fall back to the file name, so the order does not depend on folder order.
  return file_name_string(a.path.native()) < file_name_string(b.path.native());
}

std::vector<std::string> frame_member_names(std::span<const ImageMeta> photos) {
  std::vector<std::string> names;
  names.reserve(photos.size());
  std::unordered_set<std::string> taken;
  for (const ImageMeta& photo : photos) {
    const std::string stem = file_stem_string(photo.path.native());
    std::string name = stem;
    // Lower-cased names are what is tracked, so stems differing only in case collide. Stems "A",
    // "a", "A" give "A", "a_2" and "A_3", because "A_2" lowers to the taken "a_2".
    for (size_t k = 2; !taken.insert(lower_unicode(name)).second; ++k) name = format("{}_{}", stem, k);
    names.push_back(format("images/{}.jpg", name));
  }
  return names;
}

std::expected<DiagnosticsResult, std::string> write_diagnostics(const std::filesystem::path& report_path,
                                                                const std::optional<std::vector<std::string>>& log_lines,
                                                                uint64_t max_px, bool images, bool quiet,
                                                                const FlowOptions& flow) {
  auto text = read_text_file(report_path);
  if (!text) return std::unexpected(text.error());
  auto parsed = json_parse(*text);
  if (!parsed) return std::unexpected(parsed.error());
  const JsonValue& report = *parsed;
  const JsonValue& stored = report.index("config");
  // The photo set can only be rebuilt from the stored configuration, so without it there is
  // nothing to analyse.
  if (stored.is_null()) return std::unexpected("report has no stored configuration (made with an older version) - rebuild once");
  const Config config = Config::from_options(stored);

  auto set = [&] {
    // Image collection runs while `mute` lives, so its log lines stay out of this output.
    const LogMuteScope mute;
    return collect_images(config);
  }();
  if (!set) return std::unexpected(set.error());
  std::vector<ImageMeta> photos = std::move(set->images);

  // Each camera key's terms go to every photo with a lens of that key; photos without a lens keep
  // none.
  if (const JsonValue& selfcal = report.index("selfcal"); selfcal.is_object()) {
    for (const auto& [key, value] : selfcal.as_object()) {
      const std::vector<double> terms = value.to_f64_vec();
      for (ImageMeta& photo : photos)
        if (photo.lens && camera_key(photo) == key) photo.lens->selfcal = terms;
    }
  }
  // A stable sort keeps collection order for photos equal in both time and name.
  std::stable_sort(photos.begin(), photos.end(), capture_order_cmp);

  const std::filesystem::path zip_path = diagnostics_zip_path(report_path);
  const std::string stem = diagnostics_stem(report_path);
  // The archive is refused when the name would overwrite the report or is empty.
  if (zip_path == report_path || file_name_string(zip_path.native()).empty())
    return std::unexpected(format("cannot derive a diagnostics archive name from {}", report_path.string()));

  log_unless_quiet(quiet, format("diagnostics: seam analysis over {} images ...", photos.size()));
  auto analysis = analyse_seams(photos, report, set->origin_e, set->origin_n, config.workers, flow,
                                report_path.parent_path());
  if (!analysis) return std::unexpected(analysis.error());

  // Written under a partial name: a failed or cancelled run leaves no truncated archive under
  // the final name, and an earlier complete archive stays until the new one is whole. The
  // build that asked for the archive claimed that name at its start.
  auto reserved = reserve_output(zip_path);
  if (!reserved) return std::unexpected(reserved.error());
  // `pending.partial` is the temporary path the zip is written to; `commit` later moves it to
  // `zip_path`.
  PendingFile& pending = **reserved;
  auto cannot_write = [&](const std::string& error) {
    return std::unexpected(format("cannot write {}: {}", zip_path.string(), error));
  };
  auto zip = ZipWriter::create(pending.partial);
  if (!zip) return cannot_write(zip.error());
  // Every member write goes through `add`, so each failure carries the archive path.
  auto add = [&](std::string_view name, std::span<const uint8_t> data, bool deflate) -> std::expected<void, std::string> {
    if (auto r = zip->add(name, data, deflate); !r) return cannot_write(r.error());
    return {};
  };

  // Lines passed in by the caller take precedence over the report's stored log.
  const std::vector<std::string> lines = log_lines ? *log_lines : report_log_lines(report);
  std::string log_text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) log_text += '\n';
    log_text += lines[i];
  }
  // The texts are held here so that the views in the loop below stay valid while each member is
  // added.
  const std::string report_text = pretty(report), config_text = pretty(stored), seams_text = pretty(analysis->seams);
  for (auto [name, body] : {std::pair{"report.json", std::string_view(report_text)},
                            std::pair{"config.json", std::string_view(config_text)},
                            std::pair{"log.txt", std::string_view(log_text)},
                            std::pair{"seams.json", std::string_view(seams_text)}}) {
    // Text members are deflated.
    if (auto r = add(name, bytes_of(body), true); !r) return std::unexpected(r.error());
  }
  const ImageU8& heat = analysis->heat_map;
  // A heat map with no cells is logged instead of being encoded.
  if (heat.width == 0 || heat.height == 0) {
    log_unless_quiet(quiet, format("diagnostics: no seams.jpg (the seam grid has {}x{} cells)", heat.width, heat.height));
  } else {
    auto jpeg = encode_jpeg(heat_map_for_jpeg(heat), 88);
    if (!jpeg) return std::unexpected(jpeg.error());
    // The JPEG is stored without deflate, since it is already compressed.
    if (auto r = add("seams.jpg", *jpeg, false); !r) return std::unexpected(r.error());
  }
  // The heat map is released before the frames are decoded, to lower peak memory.
  analysis->heat_map = {};

  // Only files of this build: a DSM or preview beside the report may be an earlier build's,
  // left by a build that did not write one. The DSM comes with the terrain archive.
  struct SideFile {
    const char* suffix;
    const char* member;
    const char* report_key;  // the report names the file, or the one it comes with, here
  };
  for (const SideFile& side : {SideFile{DSM_SUFFIX, "dsm.tif", "surface_file"},
                               SideFile{PREVIEW_SUFFIX, "preview.jpg", "preview"},
                               SideFile{PREVIEW_MASK_SUFFIX, "preview_mask.png", "preview"}}) {
    // Files the report does not name are skipped, so leftovers of an earlier build are not packed.
    if (!report.index(side.report_key).is_string()) continue;
    const std::string_view member = side.member;
    const std::filesystem::path path = stem + side.suffix;
    std::error_code ec;
    // The error_code form returns false rather than throwing when the path cannot be checked.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // `UINT64_MAX` as the limit reads the whole file.
    auto bytes = read_file_head(path, UINT64_MAX);
    if (!bytes) return std::unexpected(bytes.error());
    // Only the GeoTIFF is deflated; the JPEG and PNG previews are already compressed.
    const bool deflate = member.ends_with(".tif");
    if (auto r = add(member, *bytes, deflate); !r) return std::unexpected(r.error());
  }

  if (images) {
    // Frames are made side by side, a batch at a time, and added in capture order. Each
    // thread holds a decode and its frame (some 80 MB for a 9 MP photo, the decoder's own
    // buffers included), so at most DIAG_FRAME_THREADS run, as the seam analysis samples.
    const std::vector<std::string> members = frame_member_names(photos);
    // Example: 3 threads give a batch of 12, so 30 photos run as 0-11, 12-23 and 24-29.
    const size_t n = photos.size(), threads = std::clamp<uint64_t>(config.workers, 1, DIAG_FRAME_THREADS),
                 batch = 4 * threads;
    for (size_t first = 0; first < n; first += batch) {
      const size_t count = std::min(batch, n - first);
      struct Frame {
        std::vector<uint8_t> jpeg;
        std::string error;  // why the photo has no frame
      };
      const std::vector<Frame> frames = par_map(count, threads, [&](size_t k) {
        auto made = diag_frame_jpeg(photos[first + k], max_px);
        return made ? Frame{std::move(*made), {}} : Frame{{}, std::move(made.error())};
      });
      for (size_t k = 0; k < count; ++k) {
        // `i` is the one-based count of photos handled, used for progress at every tenth photo and
        // the last.
        const size_t i = first + k + 1;
        const ImageMeta& photo = photos[i - 1];
        if (i % 10 == 0 || i == n) log_unless_quiet(quiet, format("diagnostics: images {}/{}", i, n));
        // A photo whose frame failed is logged and skipped; the archive is still written.
        if (!frames[k].error.empty()) {
          log_unless_quiet(quiet,
                           format("diagnostics: {} skipped ({})", file_name_string(photo.path.native()), frames[k].error));
          continue;
        }
        if (auto r = add(members[i - 1], frames[k].jpeg, false); !r)
          return std::unexpected(r.error());
      }
    }
  }
  // The zip must be finished before the report check, so that the check covers the whole write.
  if (auto r = zip->finish(); !r) return cannot_write(r.error());
  // A build into the same output, in another process, may have committed its files meanwhile:
  // its seams, terrain or previews would sit in the archive beside this report. Its report is
  // renamed into place after its other files, so a report unchanged now means that, but for
  // the instant of those renames, every file read belongs to it.
  if (auto now = read_text_file(report_path); !now || *now != *text)
    return std::unexpected(format("{} was replaced by another build while the archive was made", report_path.string()));
  // Only now does the complete archive replace any earlier one under the final name.
  if (auto r = commit(pending); !r) return cannot_write(r.error());

  DiagnosticsResult result;
  result.zip_path = zip_path;
  // The summary is cloned into the result because `analysis` is local to this call.
  result.summary = analysis->seams.index("summary").clone();
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(zip_path, ec);
  // A size that cannot be read shows as 0 MB instead of failing a finished archive.
  const double mb = ec ? 0.0 : static_cast<double>(bytes) / 1e6;
  log_unless_quiet(quiet, format("diagnostics: {} ({:.1} MB) | {}", file_name_string(zip_path.native()), mb,
                                 seam_summary_text(result.summary)));
  return result;
}

}  // namespace tsl
