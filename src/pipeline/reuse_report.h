#pragma once
// Reuse of an earlier build's solution: the poses, gains, lens self-calibration, ground height
// and terrain model that its report holds, laid over the current image set photo by photo
// (matched by file name), so that the mosaic renders again without solving again.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gains/gains.h"
#include "geo/vec.h"
#include "pipeline/collect_images.h"
#include "surface/surface.h"
#include "util/json.h"

namespace tsl {

struct ReusedSolution {
  std::vector<Mat3> rotations;  // world-to-camera, one per photo of the current set
  std::vector<Vec3> positions;  // relative to the current set's UTM origin
  std::vector<Gain> gains;
  // The adjustment's corrections of each photo as the report gives them (m and degrees): the
  // poses taken over are those corrections applied to the metadata poses. 0 for a photo that
  // keeps its metadata pose, and for a shot whose value is not a finite number >= 0.
  std::vector<double> pos_corr;
  std::vector<double> rot_corr;
  Surface surface;              // the report's terrain model, or a plane at ground_z
  // The report's "adjustment" and "tie_pairs" (Null when absent), as they were when every
  // photo took the shot of its own index; for another image set "ties_per_image" and the
  // pairs' indices are this set's photos, pairs of photos that took no shot left out.
  JsonValue adjustment;
  JsonValue tie_pairs;
  double ground_z = 0.0;
};

// The report shot of the photo at `path`: the first shot with a rotation ("R") whose "path" is the
// photo's path, else of those whose "file" is its file name one taken at `time` (the photo's
// capture time; empty matches none) before others, then the one whose "path" shares the most
// trailing folders with the photo's, the first among equals. Photos of one name from two folders (two flights numbered
// from DJI_0001 alike) would otherwise both take the first one's pose, also after the project
// moved to another place.
const JsonValue* find_shot(const JsonValue& shots, const std::filesystem::path& path, std::string_view time = {});

// Reads the report at `path` and returns the solution for `images`. A photo takes the pose,
// gains and pose corrections of the first shot with a rotation whose "path" is the photo's
// path, else of the first one of its file name; a shot whose rotation is not a finite rotation
// matrix or whose position is not finite is not used (its photo keeps the
// metadata pose and gain 1, with a warning line), and a gain triple is used only when all
// three are finite and positive. A shot more than 100 m across from its photo's metadata
// position is another flight's photo of the same name: not used, with a warning line; when
// no shot is used and some were of another flight, the report is another flight's: error
// "--reuse report is from another flight: its shots of these photos lie {} m or more from
// where they were taken". Self-calibration terms replace those of every photo of the
// named camera when they are 0, 2 or 6 finite numbers within 100 times the adjustment's prior
// of each (10 for k1 and k2, 1 for the principal point, 0.2 for the tangential terms). The terrain model is loaded only when
// `dsm_wanted` and the file exists; a relative "surface_file" is looked for beside the report
// first, then from the working folder; one found nowhere gives a plane with a warning. Logs
// "[2-5/6] reusing solved poses + gains from {} ({}/{} images)" and "  reusing DSM {}".
// Numbers no flight can have end the reuse: a shot more than 100 km from the current origin or
// more than MAX_REL_ALT_M high, a ground_z beyond MAX_REL_ALT_M, a terrain grid far away or
// with a height beyond MAX_REL_ALT_M or one that is not a number, a ground plane (no terrain
// model) not below every camera: "bad report {path}: ground_z {:.1} lies above the camera of {}
// (h {:.1})".
// Errors: "cannot read {path}: {reason}" (also for a report larger than DOCUMENT_FILE_LIMIT or
// not a regular file), "bad report {path}: {reason}", "--reuse report is from a different UTM
// zone", "cannot read terrain {path}: {reason}" with the terrain reader's message.
std::expected<ReusedSolution, std::string> load_reuse_report(const std::filesystem::path& path, bool dsm_wanted,
                                                             ImageSet& images);

}  // namespace tsl
