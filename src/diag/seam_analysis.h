#pragma once
// Seam misalignment analysis: every overlapping pair of photos, placed by a finished build's
// poses, lens terms and ground, is resampled onto one ground grid and measured by optical flow;
// whatever flow remains is the misalignment a seam between the two would show.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diag/sampling.h"
#include "flow/optical_flow.h"
#include "img/image.h"
#include "meta/image_meta.h"
#include "util/json.h"

namespace tsl {

struct SeamPair {
  std::string kind;  // "same line" or "cross line"
  size_t i = 0;      // photo indices, i < j
  size_t j = 0;
  double overlap = 0.0;
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // half-open cell ranges of the common window
};

struct PairStats {
  JsonValue object;
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  // Kept only where measured, as every pair's errors wait for the heat map: a float per window
  // cell held some 480 MB over a flight of 18 photos of 9 MP.
  std::vector<uint64_t> measured;  // one bit per window cell, row-major: bit k % 64 of word k / 64
  std::vector<float> errors;       // misalignment in cm of the measured cells, row-major
  std::vector<size_t> row_first;   // index in `errors` of each window row's first measured cell; rows + 1
};

struct SeamAnalysis {
  JsonValue seams;   // {"summary": ..., "pairs": [...]}
  ImageU8 heat_map;  // nx x ny RGB, one pixel per grid cell, row 0 north
};

// The grid of a report: its raster's top-left corner and extent, cells of at least 5 cm, the
// output pixel and `finest_cell` (m; ignored unless a positive number), and at most 25 million
// of them. Errors when "origin_utm" or "size_px" hold fewer than two numbers.
std::expected<AnalysisGrid, std::string> analysis_grid(const JsonValue& report, double origin_e, double origin_n,
                                                       double finest_cell = 0.0);

// The median ground size (m) of one pixel of the photos' sample decodes, at `ground` (m above
// take-off) below the stored camera heights; NaN when no photo has a pose and a camera model.
double sample_ground_pixel(std::span<const ShotPose> poses, std::span<const ImageMeta> photos, double ground);

// A report value as a number: Number as is, Bool 1/0, a String trimmed and parsed, else `d`.
double report_number(const JsonValue& value, double d);

// The poses of the photos from the report's "shots": the shot stored under the photo's path, else
// the first of its file name (find_shot); a shot without a rotation places nothing.
std::vector<ShotPose> shot_poses(std::span<const ImageMeta> photos, const JsonValue& report, double origin_e,
                                 double origin_n);

// "same line" when the two headings (radians, clockwise from north) are parallel or
// antiparallel within 20 degrees and photo j lies within 4 m of photo i's flight axis.
std::string pair_kind(double heading_i, double heading_j, double de, double dn);

struct PairContext {
  std::span<const SeamPair> pairs;
  std::span<const std::optional<SeamSample>> samples;
  std::span<const ImageMeta> photos;
  double cell = 0.05;
  FlowOptions flow;  // the optical flow's back end
};

// The measurement of one pair, or nothing when fewer than 500 cells could be measured.
std::optional<PairStats> pair_alignment_stats(const PairContext& context, size_t index);

// The median "median_cm" of the pair objects of one kind; NaN when there are none.
double median_cm_of_kind(const JsonArray& pairs, std::string_view kind);

// The heat-map colour of t in [0, 1] (30 cm at 1): a polynomial approximation of Turbo.
std::array<uint8_t, 3> heat_colour(float t);

// Where a file the report names lies: an absolute path as stored; a relative one (the report
// keeps the path as typed, relative to the build's working folder, unknown here) by its name
// in `report_dir`, where the build wrote it beside the report; as stored without a folder.
std::filesystem::path report_named_file(std::string_view stored, const std::filesystem::path& report_dir);

// Errors: those of analysis_grid. Photos in capture order with their lens terms applied. The
// report's "surface_file" is found with report_named_file.
std::expected<SeamAnalysis, std::string> analyse_seams(std::span<const ImageMeta> photos, const JsonValue& report,
                                                       double origin_e, double origin_n, uint64_t workers,
                                                       const FlowOptions& flow,
                                                       const std::filesystem::path& report_dir = {});

}  // namespace tsl
