#include "pipeline/collect_images.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string_view>
#include <unordered_map>
#include <optional>

#include "geo/utm.h"
#include "linalg/stats.h"
#include "logx.h"
#include "meta/file_kind.h"
#include "meta/intrinsics.h"
#include "meta/meta_reader.h"
#include "pipeline/build_report.h"
#include "pipeline/file_pairing.h"
#include "pipeline/input_scan.h"
#include "pipeline/output_files.h"
#include "pipeline/placement.h"
#include "pipeline/pose_from_originals.h"
#include "util/path.h"
#include "util/files.h"
#include "util/lower_case.h"
#include "util/par.h"

namespace tsl {

namespace fs = std::filesystem;

namespace {

// Photos lower than this above the take-off point are take-off or landing shots.
constexpr double MIN_REL_ALT_M = 2.0;
constexpr double FULL_TURN_DEG = 360.0;
// Fields of view across the long side that survey cameras have, from long telephoto to
// fisheye, degrees.
constexpr double MIN_FOV_DEG = 1.0;
constexpr double MAX_FOV_DEG = 170.0;

using Skipped = std::vector<std::pair<std::string, std::string>>;

std::string name_of(const fs::path& p) { return file_name_string(p.native()); }

// A value of a skip line with one decimal, or in exponent form when a damaged record makes it
// so large that its digits would fill the line (a pitch of 1e300 has 301).
std::string value_text(double v) { return std::fabs(v) < 1e15 ? format("{:.1}", v) : format("{:?}", v); }

// Logs "  skip {name}: {reason}"; a reason that already starts with the name (the lens
// derivation's message) does not repeat it.
void log_skip(const std::string& name, std::string_view reason) {
  if (!name.empty() && reason.size() > name.size() + 2 && reason.starts_with(name) &&
      reason.substr(name.size(), 2) == ": ")
    reason.remove_prefix(name.size() + 2);
  logf("  skip {}: {}", name, reason);
}

// The --exclude names that leave out no file to be read: a path in place of a file name, a
// misspelt name, or the JPG of a shot whose DNG is read. Without a word the person would
// take the photo for left out.
std::vector<std::string> unused_excludes(const Config& config, const Skipped& excluded) {
  std::vector<std::string> unused;
  for (const std::string& name : config.exclude) {
    const std::string lowered = lower_unicode(name);
    auto matches = [&](const auto& e) { return lower_unicode(e.first) == lowered; };
    if (std::none_of(excluded.begin(), excluded.end(), matches)) unused.push_back(name);
  }
  return unused;
}

// The files of earlier builds written among the photos under another output name than this
// build's: for each report "{stem}_report.json" in a folder the inputs list photos of, every
// file a build into "{stem}.tif", "{stem}.tiff" or "{stem}" writes. Read as photos, the mosaic
// and terrain raster were skipped as unreadable and a preview was paired with its neutral
// twin as a processed file and its original.
std::vector<fs::path> earlier_build_files(std::span<const fs::path> inputs) {
  std::vector<fs::path> folders;
  for (const fs::path& p : scan_inputs(inputs)) {
    const fs::path folder = p.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  std::vector<fs::path> files;
  for (const fs::path& folder : folders)
    for (const std::string& stem : report_stems_in(folder))
      for (const char* ext : {".tif", ".tiff", ""})
        for (fs::path& f : build_output_paths(folder / (stem + ext))) files.push_back(std::move(f));
  return files;
}

// What the person may have meant by an exclude that matched nothing: a path where the file's
// name goes, the name without its extension, or the other half of a JPG and DNG pair, of
// which only one file is read (excluding the JPG one sees leaves the shot in).
std::string exclude_hint(const std::string& name, std::span<const fs::path> read_list) {
  if (name.find_first_of("/\\") != std::string::npos) return " (it takes a file name, not a path)";
  const std::string lowered = lower_unicode(name);
  for (const fs::path& p : read_list)
    if (lower_unicode(file_name_string(p.stem().native())) == lowered)
      return format(" (it takes the whole file name: {})", name_of(p));
  const std::string lowered_stem = lower_unicode(file_name_string(fs::path(name).stem().native()));
  for (const fs::path& p : read_list)
    if (lower_unicode(file_name_string(p.stem().native())) == lowered_stem)
      return format(" (its shot is read from {}: exclude that name)", name_of(p));
  return {};
}

// Most photos an exclude name is shown to leave out in a warning.
constexpr size_t EXCLUDED_PATHS_SHOWN = 4;

// A warning for each exclude name that leaves out files of more than one folder: a name is
// taken out of every input folder, and two flights numbered from DJI_0001 alike each lose a
// photo where the person may have meant one. The warning names them by path.
std::vector<std::string> exclusions_in_several_folders(const Config& config, std::span<const fs::path> read_list) {
  std::vector<std::string> lines;
  for (const std::string& name : config.exclude) {
    const std::string lowered = lower_unicode(name);
    std::vector<fs::path> hit;
    for (const fs::path& p : read_list)
      if (lower_unicode(name_of(p)) == lowered) hit.push_back(p);
    if (std::all_of(hit.begin(), hit.end(), [&](const fs::path& p) { return p.parent_path() == hit[0].parent_path(); }))
      continue;
    std::string paths;
    for (size_t k = 0; k < hit.size() && k < EXCLUDED_PATHS_SHOWN; ++k) paths += (k == 0 ? "" : ", ") + hit[k].string();
    if (hit.size() > EXCLUDED_PATHS_SHOWN) paths += ", ...";
    lines.push_back(format("  warning: --exclude {} leaves out {} photos of that name: {}", name, hit.size(), paths));
  }
  return lines;
}

// Inputs that give no photo while others do (a misspelt folder, an empty one, a memory card's
// DCIM whose photos lie a level down, a text file): the listing drops them without a word, and
// the build went on with part of the flight. A missing photo is left to the reader's skip line.
void warn_inputs_without_photos(const Config& config) {
  for (const std::string& input : config.input) {
    const fs::path p(input);
    const std::span<const fs::path> one(&p, 1);
    std::error_code ec;
    if (names_any_photo(one) || (is_image_file(p) && !fs::exists(fs::symlink_status(p, ec)))) continue;
    const std::string reason = no_images_reason(one);
    if (!reason.empty()) logf("  warning: {} - nothing is read from it", reason);
  }
}

// Developed files whose originals lie in another input folder: files pair only within their
// folder, so those originals are read as photos of their own, beside the developed files or
// in their place when those lack the pose. One line per developed folder and originals' folder.
std::vector<std::string> originals_in_other_folders(std::span<const fs::path> read_list) {
  std::unordered_map<std::string, std::vector<const fs::path*>> by_stem;
  for (const fs::path& p : read_list) by_stem[normalised_stem(p)].push_back(&p);
  struct Hit {
    fs::path developed, originals;
    size_t count = 0;
    std::string example;
  };
  std::vector<Hit> hits;
  for (const fs::path& p : read_list) {
    const std::string stem = normalised_stem(p);
    const fs::path folder = p.parent_path();
    const fs::path* original = nullptr;
    for (size_t cut = 1; cut < stem.size() && original == nullptr; ++cut) {
      const std::string_view shorter = std::string_view(stem).substr(0, cut);
      if (!key_continues(stem, shorter)) continue;
      const auto it = by_stem.find(std::string(shorter));
      if (it == by_stem.end()) continue;
      for (const fs::path* o : it->second)
        if (o->parent_path() != folder) original = o;
    }
    if (original == nullptr) continue;
    auto hit = std::find_if(hits.begin(), hits.end(), [&](const Hit& h) {
      return h.developed == folder && h.originals == original->parent_path();
    });
    if (hit == hits.end()) hit = hits.insert(hits.end(), Hit{folder, original->parent_path(), 0, name_of(*original)});
    ++hit->count;
  }
  std::vector<std::string> lines;
  for (const Hit& h : hits)
    lines.push_back(format("  warning: {} photo{} of {} {} their originals in {}, read as photos too (e.g. {}); to "
                           "borrow only their poses give that folder with --meta-from",
                           h.count, h.count == 1 ? "" : "s", h.developed.string(), h.count == 1 ? "has" : "have",
                           h.originals.string(), h.example));
  return lines;
}

// The pairing of the inputs with the excluded files taken out of the read list and named in
// `skipped`; the pairs stay as the pairing made them. `unused` receives the exclude names
// that matched no file of the read list, `spread` the warnings of names that left out files
// in several folders.
PairedInputs pair_without_excluded(const Config& config, Skipped& skipped, std::vector<std::string>& unused,
                                   std::vector<std::string>& spread) {
  const std::vector<fs::path> inputs(config.input.begin(), config.input.end());
  std::vector<fs::path> own = build_output_paths(plan_output_path(config.output).path);
  for (fs::path& f : earlier_build_files(inputs)) own.push_back(std::move(f));
  PairedInputs paired = pair_inputs(inputs, config.prefer, config.use_originals, own);
  auto excluded = find_excluded(paired.read_list, config.exclude);
  unused = unused_excludes(config, excluded);
  spread = exclusions_in_several_folders(config, paired.read_list);
  std::erase_if(paired.read_list, [&](const fs::path& p) {
    const std::string name = name_of(p);
    return std::any_of(excluded.begin(), excluded.end(), [&](const auto& e) { return e.first == name; });
  });
  skipped.insert(skipped.end(), excluded.begin(), excluded.end());
  return paired;
}

// Entries of the input folders named like photos that the listing left out (folders, broken
// links, FIFOs): each gets a skip line with what opening it says, rather than vanishing.
void name_odd_entries(const Config& config, Skipped& skipped) {
  const std::vector<fs::path> inputs(config.input.begin(), config.input.end());
  for (const fs::path& p : odd_photo_entries(inputs)) {
    auto opened = read_file_head(p, 0);
    const std::string reason = opened ? std::string("not a regular file") : opened.error();
    log_skip(name_of(p), reason);
    skipped.emplace_back(name_of(p), "unreadable");
  }
}

// Reads every file in parallel; failures are logged by the worker that met them (in the
// order the reads finish) and named in `skipped` in read-list order.
std::vector<ImageMeta> read_records(const std::vector<fs::path>& read_list, const Config& config, ProcessedMode mode,
                                    Skipped& skipped) {
  auto read_meta_job = [&](size_t i) -> std::optional<ImageMeta> {
    auto meta = read_image_meta(read_list[i], config.focal_px, mode);
    if (meta) return std::move(*meta);
    log_skip(name_of(read_list[i]), meta.error());
    return std::nullopt;
  };
  auto results = par_map(read_list.size(), config.workers, read_meta_job);
  std::vector<ImageMeta> records;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i] && results[i]->width > 1 && results[i]->height > 1) {
      records.push_back(std::move(*results[i]));
      continue;
    }
    // A frame of no pixels (a JPEG header of width 0, a DNG without a raw image) reads, but
    // its photo can never be drawn: the render would fail the whole build on it. One pixel
    // high or wide, the frame has no extent between its pixel centres: it draws nothing, and
    // a flight of such photos finished with an empty mosaic.
    if (results[i])
      log_skip(name_of(read_list[i]), format("image of {} x {} pixels", results[i]->width, results[i]->height));
    skipped.emplace_back(name_of(read_list[i]), "unreadable");
  }
  return records;
}

// Why a photo's focal length is not a survey camera's: a field of view across the long side
// below MIN_FOV_DEG (a focal length of a million pixels maps the frame onto a speck of
// ground and the mosaic onto billions of pixels) or above MAX_FOV_DEG. Nothing when the
// size is unknown.
std::optional<std::string> field_of_view_reason(const ImageMeta& m) {
  const double long_side = static_cast<double>(std::max(m.width, m.height));
  if (!m.lens || long_side <= 0.0) return std::nullopt;
  const double fov = 2.0 * std::atan(long_side / (2.0 * m.lens->fx)) * 180.0 / std::numbers::pi;
  if (std::isfinite(fov) && fov >= MIN_FOV_DEG && fov <= MAX_FOV_DEG) return std::nullopt;
  return format("focal length {} px gives a field of view of {:.3}° (outside {:.0}..{:.0}°)", value_text(m.lens->fx),
                fov, MIN_FOV_DEG, MAX_FOV_DEG);
}

// Derives the camera model of records that have none yet (their focal values may have come
// from an original since they were read); drops those without a focal length. A recorded
// distortion the model passed over is warned about unless --no-lens drops it anyway.
void complete_lenses(std::vector<ImageMeta>& records, std::optional<double> focal_px, bool no_lens, Skipped& skipped) {
  std::vector<ImageMeta> kept;
  for (ImageMeta& m : records) {
    if (!m.lens) {
      auto cam = lens_from_meta(m, focal_px);
      if (!cam) {
        log_skip(name_of(m.path), cam.error());
        skipped.emplace_back(name_of(m.path), "no focal length");
        continue;
      }
      m.lens = std::move(*cam);
    }
    if (auto reason = field_of_view_reason(m)) {
      log_skip(name_of(m.path), *reason);
      skipped.emplace_back(name_of(m.path), "focal length out of range");
      continue;
    }
    if (!no_lens) {
      if (auto refused = refused_distortion(m, focal_px)) logf("  warning: {}: {}", name_of(m.path), *refused);
    }
    kept.push_back(std::move(m));
  }
  records = std::move(kept);
}

// --focal-px gives way to a drone's DewarpData calibration, whose distortion coefficients hold
// only with the focal length calibrated with them; a line says so, since the person asked for
// another focal length and would otherwise take it for applied.
void warn_focal_override_unused(const std::vector<ImageMeta>& records, std::optional<double> focal_px) {
  if (!focal_px) return;
  size_t calibrated = 0;
  const ImageMeta* example = nullptr;
  for (const ImageMeta& m : records) {
    if (!m.lens || m.lens->kind != LensKind::Brown || m.lens->fx == *focal_px) continue;
    ++calibrated;
    if (example == nullptr) example = &m;
  }
  if (example == nullptr) return;
  logf("  warning: --focal-px {} not applied to {} of {} photos: their DewarpData calibration sets the focal length "
       "with its distortion ({}: {:.1} px; --no-lens to use --focal-px without it)",
       *focal_px, calibrated, records.size(), name_of(example->path), example->lens->fx);
}

// With --no-lens a DewarpData focal length no longer comes with its distortion, so a --focal-px
// the person gave takes its place, at the image centre as for any photo it overrides.
void apply_lens_switches(std::vector<ImageMeta>& records, bool no_lens, bool no_vignette,
                         std::optional<double> focal_px) {
  if (!no_lens && !no_vignette) return;
  for (ImageMeta& m : records) {
    std::erase_if(m.lens_ops, [&](const LensOp& op) {
      const bool warp = std::holds_alternative<WarpOp>(op);
      return (no_lens && warp) || (no_vignette && !warp);
    });
    if (no_lens && m.lens) {
      if (focal_px && m.lens->kind == LensKind::Brown) {
        m.lens->fx = m.lens->fy = *focal_px;
        m.lens->cx = (static_cast<double>(m.width) - 1.0) / 2.0;
        m.lens->cy = (static_cast<double>(m.height) - 1.0) / 2.0;
      }
      m.lens->kind = LensKind::None;
      std::fill(m.lens->coeffs.begin(), m.lens->coeffs.end(), 0.0);
    }
  }
}

// Why a filter drops a record: the reason named in `skipped`, and the skip line's text when
// that says more (the value at fault).
struct Refusal {
  std::string reason;
  std::string detail;
};

// The first gimbal angle beyond a full turn, as "gimbal yaw 1e300°": no gimbal reports one,
// and an angle that large is a damaged record whose sine and cosine mean nothing. Within a
// turn every angle is taken as it stands (some drones write yaw as 0..360).
std::optional<std::string> angle_out_of_range(const ImageMeta& m) {
  const std::pair<const char*, double> angles[] = {
      {"yaw", m.gimbal_yaw}, {"pitch", m.gimbal_pitch}, {"roll", m.gimbal_roll}};
  for (const auto& [name, deg] : angles)
    if (std::fabs(deg) > FULL_TURN_DEG) return format("gimbal {} {}° out of range", name, value_text(deg));
  return std::nullopt;
}

// The first filter a record fails, or nothing. A tilt is measured from nadir on both sides:
// a gimbal pitched past straight down (-120) is as tilted as one at -60.
std::optional<Refusal> filter_reason(const ImageMeta& m, double max_tilt) {
  auto plain = [](std::string reason) { return Refusal{reason, reason}; };
  if (!std::isfinite(m.lat) || !std::isfinite(m.lon)) return plain("no GPS");
  // Cameras write a position of exactly 0, 0 when the receiver had no fix; taken at its word
  // it puts the mosaic in the Gulf of Guinea, or stretches it there from the other photos.
  if (m.lat == 0.0 && m.lon == 0.0) return plain("no GPS");
  if (std::fabs(m.lat) > 90.0 || std::fabs(m.lon) > 180.0) return plain("GPS position out of range");
  if (!std::isfinite(m.rel_alt) || m.rel_alt < MIN_REL_ALT_M) return plain("no/low relative altitude");
  if (m.rel_alt > MAX_REL_ALT_M || std::isinf(m.abs_alt) || std::fabs(m.abs_alt) > MAX_ABS_ALT_M)
    return plain("altitude out of range");
  if (!std::isfinite(m.gimbal_pitch) || !std::isfinite(m.gimbal_yaw)) return plain("no gimbal angles");
  if (auto detail = angle_out_of_range(m)) return Refusal{"gimbal angles out of range", *detail};
  if (std::fabs(m.gimbal_pitch + 90.0) > max_tilt) return plain(format("tilted {:.0}°", m.gimbal_pitch));
  return std::nullopt;
}

// Photos without a relative altitude, counted so that a refusal can say what would place
// them: a ground height when they have a GPS altitude and gimbal angles, nothing when the
// drone's XMP is missing altogether (no relative altitude and no gimbal angles either).
struct MissingAltitude {
  size_t rescuable = 0;
  size_t without_xmp = 0;
  size_t read_without = 0;  // photos read without a relative altitude, before the ground height fills it
};

// Fills a missing relative altitude from the ground height when one is given, then drops
// the records that fail a filter.
MissingAltitude drop_unusable(std::vector<ImageMeta>& records, const Config& config, Skipped& skipped) {
  MissingAltitude missing;
  std::vector<ImageMeta> kept;
  for (ImageMeta& m : records) {
    if (std::isnan(m.rel_alt)) ++missing.read_without;
    if (std::isnan(m.rel_alt) && config.ground_amsl && std::isfinite(m.abs_alt))
      m.rel_alt = m.abs_alt - *config.ground_amsl;
    if (auto refusal = filter_reason(m, config.max_tilt)) {
      if (std::isnan(m.rel_alt) && refusal->reason == "no/low relative altitude") {
        if (std::isfinite(m.abs_alt) && std::isfinite(m.gimbal_pitch) && std::isfinite(m.gimbal_yaw))
          ++missing.rescuable;
        else if (std::isnan(m.gimbal_pitch) && std::isnan(m.gimbal_yaw))
          ++missing.without_xmp;
      }
      log_skip(name_of(m.path), refusal->detail);
      skipped.emplace_back(name_of(m.path), std::move(refusal->reason));
      continue;
    }
    kept.push_back(std::move(m));
  }
  records = std::move(kept);
  return missing;
}

// The words a refusal adds about photos without a relative altitude, or nothing.
std::string missing_altitude_hint(const MissingAltitude& missing) {
  if (missing.rescuable > 0)
    return "; --ground-amsl, the ground's height above sea level, places them by their GPS altitude";
  if (missing.without_xmp > 0) return "; the photos carry no drone XMP (relative altitude, gimbal angles)";
  return {};
}

// The records' positions in metres on a local tangent plane around their median position,
// which is exact enough at the scale of the distance tests below.
std::vector<Vec2> tangent_positions(const std::vector<ImageMeta>& records) {
  constexpr double M_PER_DEG = 111320.0;
  std::vector<double> lats, lons;
  for (const ImageMeta& m : records) lats.push_back(m.lat), lons.push_back(m.lon);
  const double lat_c = median(lats), lon_c = median_longitude(lons);
  const double kx = M_PER_DEG * std::cos(lat_c * std::numbers::pi / 180.0);
  std::vector<Vec2> xy;
  for (const ImageMeta& m : records) {
    double dlon = m.lon - lon_c;
    if (dlon > 180.0) dlon -= 360.0;
    if (dlon < -180.0) dlon += 360.0;
    xy.push_back({dlon * kx, (m.lat - lat_c) * M_PER_DEG});
  }
  return xy;
}

// Drops the photos lying far outside the rest of the flight (a damaged position that would
// stretch the mosaic over kilometres of nothing).
void drop_far_photos(std::vector<ImageMeta>& records, Skipped& skipped) {
  if (records.size() < 3) return;
  const std::vector<Vec2> xy = tangent_positions(records);
  std::vector<double> from_centre, spacing;
  for (size_t i = 0; i < xy.size(); ++i) {
    from_centre.push_back(std::hypot(xy[i].x, xy[i].y));
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < xy.size(); ++j)
      if (j != i) nearest = std::min(nearest, std::hypot(xy[i].x - xy[j].x, xy[i].y - xy[j].y));
    spacing.push_back(nearest);
  }
  const double limit = std::max(FAR_PHOTO_FACTOR * std::max(median(from_centre), median(spacing)), FAR_PHOTO_MIN_M);
  std::vector<ImageMeta> kept;
  for (size_t i = 0; i < records.size(); ++i) {
    if (from_centre[i] > limit) {
      const std::string name = name_of(records[i].path);
      logf("  skip {}: far from the rest of the flight ({:.1} km from its centre)", name, from_centre[i] / 1000.0);
      skipped.emplace_back(name, "far from the rest of the flight");
      continue;
    }
    kept.push_back(std::move(records[i]));
  }
  records = std::move(kept);
}

// Drops the photos taken far above the rest of the flight: a damaged relative altitude of
// 9000 m among shots at 40 m is still a height some aircraft reach, but its footprint
// stretched the mosaic over 19 km and 2000 MP for three photos. Needs a majority to tell the
// flight's height, as drop_far_photos does.
void drop_high_photos(std::vector<ImageMeta>& records, Skipped& skipped) {
  if (records.size() < 3) return;
  std::vector<double> heights;
  for (const ImageMeta& m : records) heights.push_back(m.rel_alt);
  const double flight_m = median(heights);
  std::vector<ImageMeta> kept;
  for (ImageMeta& m : records) {
    if (m.rel_alt > FAR_PHOTO_FACTOR * flight_m) {
      const std::string name = name_of(m.path);
      logf("  skip {}: {:.1} m above the take-off point, far above the rest of the flight ({:.1} m)", name, m.rel_alt,
           flight_m);
      skipped.emplace_back(name, "far from the rest of the flight");
      continue;
    }
    kept.push_back(std::move(m));
  }
  records = std::move(kept);
}

// The group of each record: records reach each other through steps of at most `link_m`
// (single linkage); groups are numbered in the order of their first record.
std::vector<size_t> linked_groups(const std::vector<Vec2>& xy, double link_m) {
  constexpr size_t NONE = SIZE_MAX;
  std::vector<size_t> group(xy.size(), NONE);
  size_t groups = 0;
  for (size_t seed = 0; seed < xy.size(); ++seed) {
    if (group[seed] != NONE) continue;
    std::vector<size_t> todo{seed};
    group[seed] = groups;
    while (!todo.empty()) {
      const size_t i = todo.back();
      todo.pop_back();
      for (size_t j = 0; j < xy.size(); ++j) {
        if (group[j] != NONE || std::hypot(xy[i].x - xy[j].x, xy[i].y - xy[j].y) > link_m) continue;
        group[j] = groups;
        todo.push_back(j);
      }
    }
    ++groups;
  }
  return group;
}

// Photos that fall apart into places with more than FAR_PHOTO_FACTOR flight heights (at least
// FAR_PHOTO_MIN_M) of unphotographed ground between them make no one mosaic: two photos one
// of which lies 50 km off (no majority shows which is misplaced, so drop_far_photos keeps
// both), or two flights in one folder, gave a raster of thousands of megapixels empty but for
// a few specks. The place with the most photos is kept, on a tie the place of the first photo
// in read order, as the camera choice does; the others are skipped with their distance.
void keep_one_place(std::vector<ImageMeta>& records, Skipped& skipped) {
  if (records.size() < 2) return;
  const std::vector<Vec2> xy = tangent_positions(records);
  std::vector<double> heights;
  for (const ImageMeta& m : records) heights.push_back(m.rel_alt);
  const std::vector<size_t> group = linked_groups(xy, std::max(FAR_PHOTO_MIN_M, FAR_PHOTO_FACTOR * median(heights)));
  std::vector<size_t> sizes(*std::max_element(group.begin(), group.end()) + 1, 0);
  for (size_t g : group) ++sizes[g];
  if (sizes.size() == 1) return;
  const size_t kept_group = static_cast<size_t>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
  if (std::count(sizes.begin(), sizes.end(), sizes[kept_group]) > 1) {
    const size_t first = static_cast<size_t>(std::find(group.begin(), group.end(), kept_group) - group.begin());
    logf("  warning: the photos lie in {} places far apart and no one place holds the most; the place of {} is kept "
         "(--exclude to choose)",
         sizes.size(), name_of(records[first].path));
  }
  std::vector<ImageMeta> kept;
  for (size_t i = 0; i < records.size(); ++i) {
    if (group[i] == kept_group) {
      kept.push_back(std::move(records[i]));
      continue;
    }
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < records.size(); ++j)
      if (group[j] == kept_group) nearest = std::min(nearest, std::hypot(xy[i].x - xy[j].x, xy[i].y - xy[j].y));
    const std::string name = name_of(records[i].path);
    logf("  skip {}: far from the rest of the flight ({:.1} km from the photos kept, nothing between)", name,
         nearest / 1000.0);
    skipped.emplace_back(name, "far from the rest of the flight");
  }
  records = std::move(kept);
}

// Keeps the records of the most frequent camera (the first one on a tie).
void keep_dominant_camera(std::vector<ImageMeta>& records, Skipped& skipped) {
  std::vector<std::pair<std::string, size_t>> counts;
  std::vector<std::string> keys;
  for (const ImageMeta& m : records) {
    keys.push_back(camera_key(m));
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == keys.back(); });
    if (it == counts.end())
      counts.emplace_back(keys.back(), 1);
    else
      ++it->second;
  }
  if (counts.size() < 2) return;
  size_t best = 0;
  for (size_t k = 1; k < counts.size(); ++k)
    if (counts[k].second > counts[best].second) best = k;
  std::string line = "  cameras found: {";
  for (size_t k = 0; k < counts.size(); ++k)
    line += format("{}'{}': {}", k == 0 ? "" : ", ", counts[k].first, counts[k].second);
  line += format("}} -> using '{}' (--all-cameras to mix)", counts[best].first);
  log(std::move(line));
  std::vector<ImageMeta> kept;
  for (size_t i = 0; i < records.size(); ++i) {
    if (keys[i] == counts[best].first)
      kept.push_back(std::move(records[i]));
    else
      skipped.emplace_back(name_of(records[i].path), "other camera " + keys[i]);
  }
  records = std::move(kept);
}

std::string vignette_label(const ImageMeta& m) {
  auto has = [&](auto kind) {
    return std::any_of(m.lens_ops.begin(), m.lens_ops.end(),
                       [](const LensOp& op) { return std::holds_alternative<decltype(kind)>(op); });
  };
  if (has(GainOp{})) return "GainMap";
  if (has(VignOp{})) return "radial";
  return "none";
}

// "no usable images: 15 skipped (12 no GPS, 3 unreadable)": the commonest reasons first, so
// the person sees what to fix.
std::string no_usable_text(const std::vector<std::pair<std::string, std::string>>& skipped) {
  if (skipped.empty()) return "no usable images";
  std::vector<std::pair<std::string, size_t>> reasons;
  for (const auto& [name, reason] : skipped) {
    auto it = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == reason; });
    if (it == reasons.end())
      reasons.emplace_back(reason, 1);
    else
      ++it->second;
  }
  std::stable_sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = format("no usable images: {} skipped (", skipped.size());
  for (size_t k = 0; k < reasons.size() && k < 3; ++k)
    text += format("{}{} {}", k == 0 ? "" : ", ", reasons[k].second, reasons[k].first);
  return text + (reasons.size() > 3 ? ", ...)" : ")");
}

// "no images found" with what the person can fix: the input that gave nothing, or the exclusion.
std::string no_images_text(const Config& config, const Skipped& excluded) {
  const std::vector<fs::path> inputs(config.input.begin(), config.input.end());
  std::string reason = no_images_reason(inputs);
  if (reason.empty() && !excluded.empty()) reason = format("--exclude leaves no photo to read ({} excluded)", excluded.size());
  if (reason.empty()) {
    // Every file named like a photo was an earlier build's output.
    std::string names;
    const std::vector<fs::path> listed = scan_inputs(inputs);
    for (size_t k = 0; k < listed.size() && k < 3; ++k) names += (k == 0 ? "" : ", ") + name_of(listed[k]);
    if (!listed.empty())
      reason = format("only files of earlier builds ({}{})", names, listed.size() > 3 ? ", ..." : "");
  }
  return reason.empty() ? std::string("no images found") : "no images found: " + reason;
}

}  // namespace

std::expected<ImageSet, std::string> collect_images(const Config& config) {
  const ProcessedMode mode = processed_mode_from_text(config.processed);
  ImageSet set;
  std::vector<std::string> unused;
  std::vector<std::string> spread;
  const PairedInputs paired = pair_without_excluded(config, set.skipped, unused, spread);
  if (paired.read_list.empty()) return std::unexpected(no_images_text(config, set.skipped));
  logf("[1/6] metadata: {} files{}", paired.read_list.size(),
       paired.pairs.empty() ? std::string()
                            : format(" ({} processed, originals used for metadata)", paired.pairs.size()));
  for (const std::string& name : unused)
    logf("  warning: --exclude {} matches no file to be read{}", name, exclude_hint(name, paired.read_list));
  for (const std::string& line : spread) log(line);
  for (const std::string& line : originals_in_other_folders(paired.read_list)) log(line);
  for (const CopyOf& c : paired.copies)
    logf("  warning: {} is a copy of {} (the same bytes); read once", name_of(c.copy), name_of(c.of));
  warn_inputs_without_photos(config);
  // A misspelt folder of originals lends nothing, and its photos are then skipped for a
  // missing pose without a word about the folder.
  for (const std::string& folder : config.meta_from) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(folder), ec))
      logf("  warning: --meta-from {} is not a folder", folder);
  }

  name_odd_entries(config, set.skipped);
  std::vector<ImageMeta> records = read_records(paired.read_list, config, mode, set.skipped);
  pose_from_originals(records, paired.pairs, mode, config.meta_from);
  complete_lenses(records, config.focal_px, config.no_lens, set.skipped);
  if (!config.no_lens) warn_focal_override_unused(records, config.focal_px);
  apply_lens_switches(records, config.no_lens, config.no_vignette, config.focal_px);
  const auto processed = std::count_if(records.begin(), records.end(), [](const ImageMeta& m) { return m.processed; });
  if (processed > 0)
    logf("  {} pre-processed image(s) (e.g. DxO): metadata lens/vignette corrections disabled", processed);
  const bool any_read = !records.empty();
  const MissingAltitude missing = drop_unusable(records, config, set.skipped);
  // The ground height only stands in for a missing relative altitude; with the drone's own on
  // every photo, a value given to correct the heights would otherwise pass unnoticed.
  if (config.ground_amsl && any_read && missing.read_without == 0)
    log_str("  warning: --ground-amsl has no effect: every photo has its relative altitude");
  drop_far_photos(records, set.skipped);
  drop_high_photos(records, set.skipped);
  keep_one_place(records, set.skipped);
  if (!config.all_cameras && !records.empty()) keep_dominant_camera(records, set.skipped);
  if (records.empty()) return std::unexpected(no_usable_text(set.skipped) + missing_altitude_hint(missing));

  set.dng_count = static_cast<uint64_t>(
      std::count_if(records.begin(), records.end(), [](const ImageMeta& m) { return m.is_dng; }));
  const ImageMeta& first = records.front();
  set.vignette = vignette_label(first);
  logf("  {} usable ({} DNG) | {} {} {}x{} f={:.0}px lens={} vignette={}{}", records.size(), set.dng_count, first.make,
       first.model, first.width, first.height, first.lens->fx, lens_kind_name(first.lens->kind), set.vignette,
       first.processed ? " [pre-processed]" : "");

  Placement placed = place_images(records);
  set.images = std::move(records);
  set.rotations = std::move(placed.rotations);
  set.positions = std::move(placed.positions);
  set.origin_e = placed.frame.origin_e;
  set.origin_n = placed.frame.origin_n;
  set.zone = placed.frame.zone;
  set.south = placed.frame.south;
  return set;
}

}  // namespace tsl
