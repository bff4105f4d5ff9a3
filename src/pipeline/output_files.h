#pragma once
// Where a build's files go and how they get there. Every file of a build but the world file is
// named by the output's stem plus a fixed suffix, so that one build's files sit side by side.
// Each file is written under a partial sibling name, and all of them are renamed into place
// together when the build is done: a failed or cancelled build leaves the previous build's
// files as they were, never a half-written file under a final name, and every file a finished
// build names in its report is that build's own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/files.h"
#include "util/path.h"

namespace tsl {

// The side files' names after the output's stem (the report's is REPORT_SUFFIX); the previews'
// two companions are also the preview's stem plus "_neutral.jpg" and "_mask.png".
inline constexpr const char* SURFACE_SUFFIX = "_surface.npz";
inline constexpr const char* DSM_SUFFIX = "_dsm.tif";
inline constexpr const char* SEAMS_SUFFIX = "_seams.npz";
inline constexpr const char* PREVIEW_SUFFIX = "_preview.jpg";
inline constexpr const char* PREVIEW_NEUTRAL_SUFFIX = "_preview_neutral.jpg";
inline constexpr const char* PREVIEW_MASK_SUFFIX = "_preview_mask.png";
inline constexpr const char* DIAGNOSTICS_SUFFIX = "_diagnostics.zip";

// The output path a configured one settles to, without touching the disk: when the path lies
// inside an existing file (a photo picked by mistake as the output folder), the output moves
// to a folder "tessaly" beside that file, named "{folder}_ortho.tif" after the folder holding
// it ("ortho" when there is none); `inside` then names that file.
struct SettledOutput {
  std::filesystem::path path;
  std::filesystem::path inside;  // empty unless redirected
};
SettledOutput plan_output_path(const std::filesystem::path& configured);

// Settles the output path before anything is written (see plan_output_path), logs a redirect,
// and creates the final path's folder with its missing parents. Error: "cannot create folder
// {folder}: {system's text}".
std::expected<std::filesystem::path, std::string> settle_output_path(const std::filesystem::path& configured);

// What a build holds of its output from its output check on: the partial file of every file
// it will write, created and held, so that a second build that would write any of them, into
// the same output or into one named like a side file ("-o out/o_dsm.tif" beside "out/o.tif"),
// from this process or another, is refused at its own check ("held by another running build or
// export") instead of after its long stages, when it would meet, or replace, the first build's files.
// While the claim lives, reserve_output of one of those files takes the held file over; the
// commit drops the claimed files the build did not write, but the diagnostics archive, which
// is written after it; a claim dropped earlier removes its files. The caller keeps the claim
// for the whole build.
struct ClaimedFiles {
  std::vector<std::unique_ptr<PendingFile>> files;  // null once taken over; changed under a process-wide lock
};
// The folders the output check created, deepest first. Each is removed when the record goes if
// it is still empty: a build that failed or was stopped leaves no empty folder of its own making,
// while a folder that holds anything (a finished build's files) stays.
struct CreatedFolders {
  std::vector<std::filesystem::path> folders;
  CreatedFolders() = default;
  CreatedFolders(const CreatedFolders&) = delete;
  CreatedFolders& operator=(const CreatedFolders&) = delete;
  ~CreatedFolders();
};
struct OutputClaim {
  std::shared_ptr<CreatedFolders> folders;  // before `held`, so it goes after the partial files
  std::shared_ptr<ClaimedFiles> held;
};

// Checked before the first stage that takes time, so that a build that could never write its result
// fails at once: the settled output and each side file the build may write (the previews only with
// `previews`, the diagnostics archive only with `diagnostics`) must not be a folder, device, FIFO
// or socket (it would be replaced by a regular file), and each of their partial names must take a
// new file, which is found out by creating the output's folder and each partial file, which the
// returned claim holds. An output without a file name ("", "out/") is refused too, and so is one
// named like its own world file ("x.tfw"), with an extension other than .tif or .tiff (any
// letter case; none is allowed, but then an existing file there must be empty or a TIFF), or
// like a partial file (the program takes those for its own leftovers), and a read-only file
// the build will replace (the mosaic, world file, report, and previews and diagnostics when
// asked for). Errors name the path at fault: "output {path} is
// {kind}, not a file", "output {path} is also the name of its side file {side}", "output {path} is
// named like a partial file", "cannot write {path}: Permission denied (os error 13)",
// "output name {name} is {n} bytes, too long for its side files: at most {m}" (a side file's
// partial name would pass the 255 a file name may have), reserve_partial's ("cannot create
// {partial}: held by another running build or export"). The folders the check created go with
// the claim when they are still empty then (see CreatedFolders).
std::expected<OutputClaim, std::string> check_output_target(const std::filesystem::path& configured, bool previews,
                                                            bool diagnostics);

// Checked with the output target: no file a build into the settled output writes (the mosaic,
// its world file, its side files) may be one of the photos the inputs name (`inputs` as the
// user gave them, files and folders, as scan_inputs lists them), under any spelling or link:
// the commit would replace the photo. An earlier build's file listed among the photos (a
// mosaic written into the flight folder) carries no camera and, when a TIFF, a GeoTIFF
// placement; it may be replaced. Error:
// "output {file} would replace the input {photo}".
std::expected<void, std::string> check_inputs_kept(const std::filesystem::path& configured,
                                                   std::span<const std::filesystem::path> inputs);

// The files of one build in the order they are committed; each partial file is removed when
// the record goes unless it was committed.
struct BuildOutputs {
  std::vector<std::unique_ptr<PendingFile>> files;
};

// The partial file for `final_path`, taken over from the live OutputClaim that holds it, else
// reserved afresh. Error: reserve_partial's.
std::expected<std::unique_ptr<PendingFile>, std::string> reserve_output(const std::filesystem::path& final_path);

// Reserves the partial file for `final_path` (see reserve_output) among the build's files and
// returns its path, to be written by the caller. Error: reserve_partial's.
std::expected<std::filesystem::path, std::string> add_output(BuildOutputs& outputs,
                                                             const std::filesystem::path& final_path);

// Every file a build into `output` may write: the output itself, its world file, and the side
// files named by its stem (report, terrain, seams, previews, diagnostics archive).
std::vector<std::filesystem::path> build_output_paths(const std::filesystem::path& output);

// The stems of the build reports in `folder` ("o" for "o_report.json"), in the order of their
// names; none when the folder cannot be listed. An empty folder path lists the working folder.
std::vector<std::string> report_stems_in(const std::filesystem::path& folder);

// Renames every partial file into place, in order. Before the first rename every final name is
// checked to be free or a writable regular file (or a link), so that a folder or a read-only file
// in the way fails the commit before any earlier file was replaced. A file of
// build_output_paths(output) that this build did not write stays as it is: an earlier build's
// terrain model, seams or previews are the user's until a build writes its own. Leftover partial
// files of those names that no running build holds are removed, and so are those this build's
// claim still holds (files it did not write), but the diagnostics archive's, which is written
// after the commit. Returns the files of an earlier build that stay beside the new result, in
// build_output_paths order. Errors: "cannot write {final}: {system's text}"
// ("Permission denied (os error 13)" for a read-only file).
std::expected<std::vector<std::filesystem::path>, std::string> commit_outputs(BuildOutputs& outputs,
                                                                              const std::filesystem::path& output);

}  // namespace tsl
