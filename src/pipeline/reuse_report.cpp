#include "pipeline/reuse_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logx.h"
#include "pipeline/build_report.h"
#include "pipeline/output_files.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace tsl {

namespace fs = std::filesystem;

namespace {

// A hand-edited or rounded rotation is still accepted; a matrix of zeros or a scaled one is not.
constexpr double ROTATION_TOLERANCE = 1e-3;
// A reused position or terrain node this far from the current flight's origin belongs to no
// flight of this image set: a report's numbers past it are damaged, not solved.
constexpr double MAX_OFFSET_M = 100000.0;
// The adjustment moves a photo by metres from where its GPS put it (its prior is a few metres);
// a shot this far from its photo's recorded position is another flight's photo of the same
// file name (drones number every flight from DJI_0001).
constexpr double MAX_POSE_SHIFT_M = 100.0;

bool has_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return false;
  for (const JsonMember& m : object.as_object())
    if (m.first == key) return true;
  return false;
}

// Toward zero, saturating at the 32-bit range; NaN gives 0.
int32_t to_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}


bool is_rotation(const Mat3& r) {
  for (double v : r)
    if (!std::isfinite(v)) return false;
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) {
      const double dot = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
      if (std::abs(dot - (i == j ? 1.0 : 0.0)) > ROTATION_TOLERANCE) return false;
    }
  const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                     r[2] * (r[3] * r[7] - r[4] * r[6]);
  return det > 0.0;
}

// The shot's rotation and position in the current frame, or nothing when either is missing
// or unusable: zeros in their place would render the photo nowhere or stretch the mosaic to
// the origin.
std::optional<std::pair<Mat3, Vec3>> shot_pose(const JsonValue& shot, double origin_e, double origin_n) {
  Mat3 r{};
  const JsonValue& rows = shot["R"];
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) {
      std::optional<double> v = json_number(rows.at(i).at(j));
      if (!v) return std::nullopt;
      r[3 * i + j] = *v;
    }
  if (!is_rotation(r)) return std::nullopt;
  std::optional<double> e = json_number(shot["E"]), n = json_number(shot["N"]), h = json_number(shot["h"]);
  if (!e || !n || !h) return std::nullopt;
  const Vec3 p = {*e - origin_e, *n - origin_n, *h};
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return std::nullopt;
  return std::pair{r, p};
}

// A shot's correction ("pos_corr" or "rot_corr"): a length, so a finite number >= 0, else 0.
double shot_correction(const JsonValue& value) {
  const std::optional<double> v = json_number(value);
  return v && std::isfinite(*v) && *v >= 0.0 ? *v : 0.0;
}

std::optional<Gain> shot_gain(const JsonValue& shot) {
  const std::vector<double> g = shot["gain"].to_f64_vec();
  if (g.size() != 3) return std::nullopt;
  for (double v : g)
    if (!std::isfinite(v) || !(v > 0.0)) return std::nullopt;
  return Gain{g[0], g[1], g[2]};
}

// The self-calibration terms a lens can have: 100 times the adjustment's prior sigma of each
// (radial k1, k2: 0.1; principal point shift: 0.01; tangential: 0.002). A solved lens lies
// far inside; a damaged report's terms beyond them would throw its photos kilometres wide.
constexpr double SELFCAL_TERM_LIMIT[6] = {10.0, 10.0, 1.0, 1.0, 0.2, 0.2};

// Why finite terms of a usable count cannot be a lens's, or nothing.
std::optional<std::string> selfcal_beyond_limit(const std::vector<double>& terms) {
  for (size_t i = 0; i < terms.size(); ++i)
    if (std::fabs(terms[i]) > SELFCAL_TERM_LIMIT[i])
      return format("term {} of {} is {:?}, beyond {}", i + 1, terms.size(), terms[i], SELFCAL_TERM_LIMIT[i]);
  return std::nullopt;
}

bool usable_selfcal(const std::vector<double>& terms) {
  if (terms.size() != 0 && terms.size() != 2 && terms.size() != 6) return false;
  for (double t : terms)
    if (!std::isfinite(t)) return false;
  return true;
}

void apply_selfcal(const JsonValue& selfcal, ImageSet& set) {
  if (!selfcal.is_object()) return;
  for (const JsonMember& m : selfcal.as_object()) {
    const std::vector<double> terms = m.second.to_f64_vec();
    if (!usable_selfcal(terms)) {
      logf("  warning: self-calibration of {} in the report ignored ({} terms, or not all numbers)", m.first,
           terms.size());
      continue;
    }
    if (auto why = selfcal_beyond_limit(terms)) {
      logf("  warning: self-calibration of {} in the report ignored ({})", m.first, *why);
      continue;
    }
    for (ImageMeta& meta : set.images)
      if (meta.lens && camera_key(meta) == m.first) meta.lens->selfcal = terms;
  }
}

// What makes a loaded terrain model unusable for this flight, or nothing.
std::optional<std::string> terrain_problem(const Surface& s) {
  if (!s.z) return std::nullopt;
  const double east_extent = s.cell * static_cast<double>(s.nx - 1);
  const double north_extent = s.cell * static_cast<double>(s.ny - 1);
  if (!(std::fabs(s.e0) <= MAX_OFFSET_M && std::fabs(s.n0) <= MAX_OFFSET_M && east_extent <= 2 * MAX_OFFSET_M &&
        north_extent <= 2 * MAX_OFFSET_M))
    return std::string("grid lies far from this flight");
  // A NaN node would leave every footprint over it without ground, far from this file.
  for (float z : *s.z) {
    if (std::isnan(z)) return std::string("height not a number");
    if (std::fabs(z) > MAX_REL_ALT_M) return format("height beyond {} m", MAX_REL_ALT_M);
  }
  return std::nullopt;
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The terrain archive the report names. Its path was written as that build's output was
// given, relative to the folder that build ran in or absolute, and the archive was written
// beside the report: it is looked for beside the report first, so that a reuse from another
// folder, or of a result folder moved or renamed since, neither loses the terrain model nor
// picks up another flight's archive that happens to sit at the named path.
std::optional<fs::path> find_terrain_file(const fs::path& named, const fs::path& report_path) {
  if (!named.filename().empty()) {
    const fs::path beside = report_path.parent_path() / named.filename();
    if (is_existing_file(beside)) return beside;
  }
  if (is_existing_file(named)) return named;
  return std::nullopt;
}

// The refusal of a file that is no build report (the mosaic or another side file given in its
// place), naming the report beside it when there is one.
std::string not_a_report(const fs::path& path) {
  std::string text = format("--reuse {} is not a build report", path.string());
  // "o.tif", "o_dsm.tif", "o_preview.jpg" and the like sit beside "o_report.json".
  std::string stem = path.stem().string();
  for (const char* suffix : {SURFACE_SUFFIX, DSM_SUFFIX, SEAMS_SUFFIX, PREVIEW_SUFFIX, PREVIEW_NEUTRAL_SUFFIX,
                             PREVIEW_MASK_SUFFIX, DIAGNOSTICS_SUFFIX}) {
    const std::string tail = fs::path(suffix).stem().string();
    if (stem.size() > tail.size() && stem.ends_with(tail)) {
      stem.resize(stem.size() - tail.size());
      break;
    }
  }
  const fs::path beside = path.parent_path() / (stem + REPORT_SUFFIX);
  if (beside != path && is_existing_file(beside)) return text + format("; its build's report is {}", beside.string());
  return text + " (the _report.json file an earlier build wrote)";
}

// The photo index that took each report shot's pose, by shot index; none for a shot no photo took.
using PhotoOfShot = std::vector<std::optional<size_t>>;

// Shot i is photo i throughout: the image set is the one the report was written for.
bool same_photos(const PhotoOfShot& photo_of_shot, size_t photos) {
  if (photo_of_shot.size() != photos) return false;
  for (size_t s = 0; s < photo_of_shot.size(); ++s)
    if (photo_of_shot[s] != s) return false;
  return true;
}

std::optional<size_t> photo_of(const PhotoOfShot& photo_of_shot, const JsonValue& index) {
  const std::optional<double> v = json_number(index);
  if (!v || !(*v >= 0.0) || *v >= static_cast<double>(photo_of_shot.size()) || *v != std::floor(*v)) return std::nullopt;
  return photo_of_shot[static_cast<size_t>(*v)];
}

// The report's [[i, j, n], ...] with its shot indices turned into this set's photo indices,
// the lower first; a pair with a photo that is not in this set (or kept its metadata pose)
// is dropped. Another image set (photos added, removed, renamed) numbers its photos anew, and
// the earlier indices would join other photos.
JsonValue tie_pairs_of_photos(const JsonValue& tie_pairs, const PhotoOfShot& photo_of_shot) {
  if (!tie_pairs.is_array()) return tie_pairs;
  JsonValue out = JsonValue::empty_array();
  for (const JsonValue& pair : tie_pairs.as_array()) {
    if (!pair.is_array() || pair.as_array().size() < 2) continue;
    const JsonArray& p = pair.as_array();
    const std::optional<size_t> a = photo_of(photo_of_shot, p[0]);
    const std::optional<size_t> b = photo_of(photo_of_shot, p[1]);
    if (!a || !b) continue;
    JsonArray q = p;
    q[0] = JsonValue(static_cast<double>(std::min(*a, *b)));
    q[1] = JsonValue(static_cast<double>(std::max(*a, *b)));
    out.push(JsonValue(std::move(q)));
  }
  return out;
}

// The adjustment statistics with "ties_per_image" given per photo of this set: a photo
// without a shot it took had no ties in that adjustment.
JsonValue adjustment_of_photos(const JsonValue& adjustment, const PhotoOfShot& photo_of_shot, size_t photos) {
  if (!adjustment.is_object() || !has_member(adjustment, "ties_per_image")) return adjustment;
  const JsonValue& ties = adjustment["ties_per_image"];
  if (!ties.is_array()) return adjustment;
  std::vector<double> per_photo(photos, 0.0);
  for (size_t s = 0; s < photo_of_shot.size() && s < ties.as_array().size(); ++s)
    if (photo_of_shot[s]) per_photo[*photo_of_shot[s]] = json_number(ties.as_array()[s]).value_or(0.0);
  JsonValue out = adjustment;
  out.set_f64s("ties_per_image", std::move(per_photo));
  return out;
}

// How many trailing components two paths share: the file name, then its folder and so on.
size_t shared_tail(const fs::path& a, const fs::path& b) {
  std::vector<fs::path> ta(a.begin(), a.end());
  std::vector<fs::path> tb(b.begin(), b.end());
  size_t n = 0;
  while (n < ta.size() && n < tb.size() && ta[ta.size() - 1 - n] == tb[tb.size() - 1 - n]) ++n;
  return n;
}

}  // namespace

const JsonValue* find_shot(const JsonValue& shots, const fs::path& path, std::string_view time) {
  if (!shots.is_array()) return nullptr;
  const std::string name = file_name_string(path.native());
  // As the report wrote it: UTF-8, with U+FFFD for the bytes of a name that is not.
  const std::string whole_path = sanitize_utf8(path.string());
  // Of the shots of this name, the one taken at the photo's time, then the one whose folders
  // end like the photo's: a project moved elsewhere keeps its flights' folder names.
  const JsonValue* by_name = nullptr;
  std::pair<bool, size_t> best{false, 0};
  for (const JsonValue& s : shots.as_array()) {
    if (!s.is_object() || !has_member(s, "R")) continue;
    const JsonValue& whole = s["path"];
    if (whole.is_string() && whole.as_string() == whole_path) return &s;
    const JsonValue& file = s["file"];
    if (!file.is_string() || file.as_string() != name) continue;
    const JsonValue& shot_time = s["time"];
    const bool same_time = !time.empty() && shot_time.is_string() && shot_time.as_string() == time;
    const std::pair<bool, size_t> score{same_time,
                                        whole.is_string() ? shared_tail(fs::path(whole.as_string()), whole_path) : 0};
    if (by_name == nullptr || score > best) {
      by_name = &s;
      best = score;
    }
  }
  return by_name;
}

std::expected<ReusedSolution, std::string> load_reuse_report(const fs::path& path, bool dsm_wanted, ImageSet& set) {
  // A report is UTF-8 text, an object at the top: an image or an archive is neither, and its
  // first bytes tell so before a mosaic of gigabytes would be read (or refused as too large).
  // The result folder given for the report in it.
  if (std::error_code ec; fs::is_directory(path, ec)) {
    const std::vector<std::string> stems = report_stems_in(path);
    std::string text = format("--reuse {} is a folder, not a build report", path.string());
    for (size_t k = 0; k < stems.size() && k < 3; ++k) text += (k == 0 ? "; it holds " : ", ") + stems[k] + REPORT_SUFFIX;
    return std::unexpected(text + (stems.size() > 3 ? ", ..." : ""));
  }
  auto head = read_file_head(path, 256);
  if (!head) return std::unexpected(format("cannot read {}: {}", path.string(), head.error()));
  const std::string_view start =
      without_byte_order_mark(std::string_view(reinterpret_cast<const char*>(head->data()), head->size()));
  if (const size_t first = start.find_first_not_of(" \t\r\n"); first != std::string_view::npos && start[first] != '{')
    return std::unexpected(not_a_report(path));
  auto bytes = read_whole_file(path, DOCUMENT_FILE_LIMIT);
  if (!bytes) return std::unexpected(format("cannot read {}: {}", path.string(), bytes.error()));
  const std::string text(bytes->begin(), bytes->end());
  bytes = {};
  if (utf8_error(text)) return std::unexpected(not_a_report(path));
  auto doc = json_parse(without_byte_order_mark(text));
  if (!doc) return std::unexpected(format("bad report {}: {}", path.string(), doc.error()));
  const JsonValue& report = *doc;
  if (!has_member(report, "epsg") && !has_member(report, "shots")) return std::unexpected(not_a_report(path));

  const int32_t want_epsg = (set.south ? 32700 : 32600) + set.zone;
  const std::optional<double> epsg = json_number(report["epsg"]);
  // UTM codes are 326zz and 327zz; anything far outside names no zone at all.
  if (!epsg || !(*epsg >= 0.0 && *epsg < 1e6))
    return std::unexpected(format("bad report {}: no usable epsg", path.string()));
  if (to_i32(*epsg) != want_epsg)
    return std::unexpected(format("--reuse report {} is from a different UTM zone (EPSG:{}; these photos EPSG:{})",
                                  path.string(), to_i32(*epsg), want_epsg));

  ReusedSolution out;
  out.rotations = set.rotations;
  out.positions = set.positions;
  out.gains.assign(set.images.size(), Gain{1.0, 1.0, 1.0});
  out.pos_corr.assign(set.images.size(), 0.0);
  out.rot_corr.assign(set.images.size(), 0.0);
  size_t matched = 0;
  const JsonValue& shots = report["shots"];
  PhotoOfShot photo_of_shot(shots.is_array() ? shots.as_array().size() : 0);
  std::vector<std::pair<std::string, double>> far;  // shots of another flight: name, metres away
  std::vector<std::string> no_gain;  // shots whose "gain" is there but unusable
  for (size_t k = 0; k < set.images.size(); ++k) {
    const std::string name = file_name_string(set.images[k].path.native());
    const JsonValue* shot = find_shot(shots, set.images[k].path, set.images[k].time);
    if (shot == nullptr) continue;
    // A photo replaced by another under the same name (a re-flown leg copied over the old
    // one) would take the old photo's pose; the capture time tells them apart.
    const JsonValue& shot_time = (*shot)["time"];
    const std::string& time = set.images[k].time;
    if (shot_time.is_string() && !shot_time.as_string().empty() && !time.empty() && shot_time.as_string() != time) {
      logf("  warning: {} was taken at {}, its shot in the report at {} - metadata pose used", name, time,
           shot_time.as_string());
      continue;
    }
    auto pose = shot_pose(*shot, set.origin_e, set.origin_n);
    if (!pose) {
      logf("  warning: {} in the report has no usable pose - metadata pose used", name);
      continue;
    }
    const Vec3& p = pose->second;
    if (std::fabs(p[0]) > MAX_OFFSET_M || std::fabs(p[1]) > MAX_OFFSET_M || std::fabs(p[2]) > MAX_REL_ALT_M)
      return std::unexpected(format("bad report {}: position of {} out of range (E {:?}, N {:?}, h {:?})", path.string(),
                                    name, p[0] + set.origin_e, p[1] + set.origin_n, p[2]));
    const double shift = std::hypot(p[0] - set.positions[k][0], p[1] - set.positions[k][1]);
    if (shift > MAX_POSE_SHIFT_M) {
      far.emplace_back(name, shift);
      continue;
    }
    out.rotations[k] = pose->first;
    out.positions[k] = pose->second;
    if (auto g = shot_gain(*shot))
      out.gains[k] = *g;
    else if (has_member(*shot, "gain"))
      no_gain.push_back(name);
    out.pos_corr[k] = shot_correction((*shot)["pos_corr"]);
    out.rot_corr[k] = shot_correction((*shot)["rot_corr"]);
    photo_of_shot[static_cast<size_t>(shot - shots.as_array().data())] = k;
    ++matched;
  }
  if (matched == 0 && !far.empty()) {
    double nearest = far.front().second;
    for (const auto& f : far) nearest = std::min(nearest, f.second);
    return std::unexpected(format("--reuse report is from another flight: its shots of these photos lie {:.0} m or "
                                  "more from where they were taken",
                                  nearest));
  }
  for (const auto& [name, shift] : far)
    logf("  warning: {} in the report lies {:.0} m from where the photo was taken - metadata pose used", name, shift);
  // A damaged gain (infinite, 0 or below) is replaced by 1: the photo comes out at another
  // brightness than in the earlier mosaic, which the person should hear about.
  if (!no_gain.empty()) {
    std::string names = no_gain.front();
    for (size_t i = 1; i < std::min<size_t>(no_gain.size(), 3); ++i) names += ", " + no_gain[i];
    if (no_gain.size() > 3) names += format(" and {} more", no_gain.size() - 3);
    logf("  warning: {} in the report {} no usable gain (three numbers above 0) - gain 1 used", names,
         no_gain.size() == 1 ? "has" : "have");
  }
  apply_selfcal(report["selfcal"], set);
  logf("[2-5/6] reusing solved poses + gains from {} ({}/{} images)", file_name_string(path.native()), matched,
       set.images.size());
  // Photos renamed since, or another flight's report: the mosaic comes out at the metadata
  // placement, which the person asked the reuse to improve on.
  if (matched == 0 && !set.images.empty())
    log_str("  warning: no photo has a usable shot in the report (shots are found by file name): metadata poses used");

  // A NaN height would put the plane nowhere; such a report falls back to the take-off height.
  out.ground_z = json_number_or_zero(report["ground_z"]);
  if (!std::isfinite(out.ground_z)) out.ground_z = 0.0;
  if (std::fabs(out.ground_z) > MAX_REL_ALT_M)
    return std::unexpected(format("bad report {}: ground_z {:?} out of range", path.string(), out.ground_z));
  const JsonValue& surface_file = report["surface_file"];
  std::optional<fs::path> terrain;
  if (dsm_wanted && surface_file.is_string() && !surface_file.as_string().empty()) {
    terrain = find_terrain_file(surface_file.as_string(), path);
    // The plane smears whatever relief the terrain model held; the person should know.
    if (!terrain)
      logf("  warning: terrain model {} not found - rendering on a plane at the ground height",
           surface_file.as_string());
  }
  if (terrain) {
    auto surface = load_surface(*terrain, set.origin_e, set.origin_n);
    if (surface) {
      if (auto problem = terrain_problem(*surface)) surface = std::unexpected(*problem);
    }
    if (!surface) return std::unexpected(format("cannot read terrain {}: {}", terrain->string(), surface.error()));
    logf("  reusing DSM {}", file_name_string(terrain->native()));
    out.surface = std::move(*surface);
  } else {
    // A camera at or under the plane sees it behind itself: its footprint would be mirrored
    // there. No flight is flown under its own ground.
    for (size_t k = 0; k < out.positions.size(); ++k)
      if (!(out.positions[k][2] > out.ground_z))
        return std::unexpected(format("bad report {}: ground_z {:.1} lies above the camera of {} (h {:.1})", path.string(),
                                      out.ground_z, file_name_string(set.images[k].path.native()),
                                      out.positions[k][2]));
    out.surface = Surface::plane(out.ground_z);
  }
  if (same_photos(photo_of_shot, set.images.size())) {
    out.adjustment = report["adjustment"];
    out.tie_pairs = report["tie_pairs"];
  } else {
    out.adjustment = adjustment_of_photos(report["adjustment"], photo_of_shot, set.images.size());
    out.tie_pairs = tie_pairs_of_photos(report["tie_pairs"], photo_of_shot);
  }
  return out;
}

}  // namespace tsl
