#include "pipeline/output_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "img/jpeg/encode.h"
#include "img/tiff/dsm_tiff.h"
#include "img/tiff/geotiff_writer.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

// The names in a folder, sorted.
std::vector<std::string> output_folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFiles, SiblingAndPartialNames) {
  struct Case {
    std::string path, suffix, sibling, partial;
  };
  const Case cases[] = {
      {"/out/ortho.tif", "_report.json", "/out/ortho_report.json", "/out/ortho.tessaly.partial.tif"},
      {"mosaic", "_seams.npz", "mosaic_seams.npz", "mosaic.tessaly.partial"},
      {"/out/a.b.tif", "_dsm.tif", "/out/a.b_dsm.tif", "/out/a.b.tessaly.partial.tif"},
      {"/out/", "_report.json", "/out/_report.json", "/out/.tessaly.partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sibling_path(c.path, c.suffix).string(), c.sibling);
    EXPECT_EQ(partial_path(c.path).string(), c.partial);
  }
}

// The chosen output folder is settled before anything is written: kept when its nearest
// existing ancestor is a folder (the missing ones are made), moved beside a file it points
// into.
TEST(OutputFiles, SettleOutputPath) {
  test::TempDir dir;
  test::write_file_text(dir / "DJI_0001.JPG", "x");
  struct Case {
    std::string name;
    fs::path configured, want;
    bool redirected;
  };
  const Case cases[] = {
      {"existing folder", dir.path() / "ortho.tif", dir.path() / "ortho.tif", false},
      {"missing folders are made", dir.path() / "a" / "b" / "ortho.tif", dir.path() / "a" / "b" / "ortho.tif", false},
      {"inside a photo", dir.path() / "DJI_0001.JPG" / "ortho.tif",
       dir.path() / "tessaly" / (dir.path().filename().string() + "_ortho.tif"), true},
      {"deep inside a photo", dir.path() / "DJI_0001.JPG" / "x" / "ortho.tif",
       dir.path() / "tessaly" / (dir.path().filename().string() + "_ortho.tif"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto got = settle_output_path(c.configured);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(fs::is_directory(got->parent_path()));
    if (c.redirected) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{"  output folder pointed inside the file DJI_0001.JPG -> writing to " +
                                                      c.want.string()});
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// Relative paths: a bare name needs no folder; a file without a parent folder sends the output
// to "tessaly/ortho_ortho.tif".
TEST(OutputFiles, SettleRelativeOutputPath) {
  test::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  test::write_file_text(dir / "x.jpg", "x");
  test::LogCapture log;
  auto bare = settle_output_path("ortho.tif");
  auto inside = settle_output_path("x.jpg/ortho.tif");
  fs::current_path(before);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->string(), "ortho.tif");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->string(), "tessaly/ortho_ortho.tif");
  EXPECT_TRUE(fs::is_directory(dir / "tessaly"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"  output folder pointed inside the file x.jpg -> writing to tessaly/ortho_ortho.tif"});
}

TEST(OutputFiles, SettleFailsNamingTheFolder) {
  if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "needs /proc";
  auto r = settle_output_path("/proc/tessaly-test/ortho.tif");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot create folder /proc/tessaly-test: No such file or directory (os error 2)");
}

// A file replaces its predecessor only when it is whole; a failed write or an abandoned
// pending file leaves the previous file and no partial one.
TEST(OutputFiles, AtomicWrites) {
  test::TempDir dir;
  const fs::path path = dir / "ortho_report.json";
  ASSERT_TRUE(write_file_atomic(path, std::string_view("first")).has_value());
  ASSERT_TRUE(write_file_atomic(path, std::string_view("second")).has_value());
  EXPECT_EQ(test::read_file_text(path), "second");
  EXPECT_FALSE(fs::exists(partial_path(path)));

  // The final name taken by a folder: the rename fails, the partial file goes away.
  fs::create_directory(dir / "taken.json");
  test::write_file_text(dir / "taken.json" / "keep", "k");
  auto r = write_file_atomic(dir / "taken.json", std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(partial_path(dir / "taken.json")));
  EXPECT_EQ(test::read_file_text(dir / "taken.json" / "keep"), "k");

  {
    PendingFile pending(path);
    ASSERT_TRUE(reserve_partial(pending).has_value());
    test::write_file_text(pending.partial, "half");
  }
  EXPECT_FALSE(fs::exists(partial_path(path)));
  EXPECT_EQ(test::read_file_text(path), "second");
}

// Regression: a dropped pending file removed whatever had its partial name, even a folder it
// had not made. Only a regular file at the partial name is taken (as a leftover of a build
// that died); a folder or link there is left as it is and refused.
TEST(OutputFiles, PartialNameTakenByAnotherEntryIsLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& at);
  };
  const Case cases[] = {
      {"empty folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"link to a file", [](const fs::path& at) {
         test::write_file_text(at.string() + ".target", "target");
         fs::create_symlink(at.string() + ".target", at);
       }},
      {"dangling link", [](const fs::path& at) { fs::create_symlink(at.string() + ".nowhere", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path path = dir / "ortho.tif";
    const fs::path partial = partial_path(path);
    c.make(partial);
    const fs::file_status before = fs::symlink_status(partial);
    {
      PendingFile pending(path);
      auto r = reserve_partial(pending);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "cannot create " + partial.string() + ": File exists (os error 17)");
    }
    EXPECT_EQ(fs::symlink_status(partial).type(), before.type());
    auto w = write_file_atomic(path, std::string_view("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(fs::symlink_status(partial).type(), before.type());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

// Files of one build replace the previous build's together or not at all; a folder in the
// way of one of them fails the commit before any other file was replaced.
TEST(OutputFiles, CommitReplacesAllFilesOrNone) {
  test::TempDir dir;
  const fs::path a = dir / "o.tif", b = dir / "o_seams.npz", c = dir / "o_report.json";
  for (const fs::path& p : {a, b}) test::write_file_text(p, "old " + p.filename().string());
  fs::create_directories(c / "inside");
  {
    BuildOutputs outputs;
    for (const fs::path& p : {a, b, c}) {
      auto partial = add_output(outputs, p);
      ASSERT_TRUE(partial.has_value()) << partial.error();
      test::write_file_text(*partial, "new");
    }
    auto r = commit_outputs(outputs, a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot write " + c.string() + ": Is a directory (os error 21)");
  }
  EXPECT_EQ(test::read_file_text(a), "old o.tif");
  EXPECT_EQ(test::read_file_text(b), "old o_seams.npz");
  for (const fs::path& p : {a, b, c}) EXPECT_FALSE(fs::exists(partial_path(p))) << p;

  fs::remove_all(c);
  BuildOutputs outputs;
  for (const fs::path& p : {a, b, c}) {
    auto partial = add_output(outputs, p);
    ASSERT_TRUE(partial.has_value()) << partial.error();
    test::write_file_text(*partial, "new");
  }
  ASSERT_TRUE(commit_outputs(outputs, a).has_value());
  for (const fs::path& p : {a, b, c}) {
    EXPECT_EQ(test::read_file_text(p), "new") << p;
    EXPECT_FALSE(fs::exists(partial_path(p))) << p;
  }
}

// Regression: the commit deleted every file of the output's name that the new build did not
// write, so a re-render on a plane (a --reuse with --surface plane) destroyed the terrain model
// of the build it reused. Those files are the user's: the commit keeps them and names them,
// and removes only leftover partial files that no running build holds.
// Regression: a user's own file named like a partial file of ours ("o.partial.tif", a copy
// or another tool's) was taken over while writing and removed at the commit; only names
// that carry the program's mark are ours.
TEST(OutputFiles, CommitKeepsTheEarlierFilesItDidNotReplace) {
  test::TempDir dir;
  const fs::path out = dir / "o.tif";
  const std::vector<std::string> written = {"o.tif", "o.tfw", "o_report.json"};
  // In the order build_output_paths lists them.
  const std::vector<std::string> earlier = {"o_surface.npz", "o_dsm.tif", "o_seams.npz", "o_preview.jpg",
                                            "o_preview_neutral.jpg"};
  const std::vector<std::string> leftovers = {"o_seams.tessaly.partial.npz", "o.tessaly.partial.tif"};
  const std::vector<std::string> others = {"other.tif", "other_dsm.tif", "o_notes.txt", "o.partial.tif",
                                           "o_seams.partial.npz", "o_report.partial.json", "o.partial.tfw"};
  for (const auto& names : {written, earlier, leftovers, others})
    for (const std::string& name : names) test::write_file_text(dir / name, "old " + name);
  fs::create_directory(dir / "o_preview_mask.png");
  // A link to a file counts as that file.
  fs::create_symlink(dir / "other.tif", dir / "o_diagnostics.zip");
  // A second build into the same output, still writing its DSM.
  PendingFile running(dir / "o_dsm.tif");
  ASSERT_TRUE(reserve_partial(running).has_value());
  test::write_file_text(running.partial, "being written");

  BuildOutputs outputs;
  for (const std::string& name : written) {
    auto partial = add_output(outputs, dir / name);
    ASSERT_TRUE(partial.has_value()) << partial.error();
    test::write_file_text(*partial, "new");
  }
  auto kept = commit_outputs(outputs, out);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  std::vector<std::string> kept_names;
  for (const fs::path& p : *kept) kept_names.push_back(p.filename().string());
  std::vector<std::string> want = earlier;
  want.push_back("o_diagnostics.zip");
  EXPECT_EQ(kept_names, want);
  for (const std::string& name : written) EXPECT_EQ(test::read_file_text(dir / name), "new") << name;
  for (const auto& names : {earlier, others})
    for (const std::string& name : names) EXPECT_EQ(test::read_file_text(dir / name), "old " + name) << name;
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  EXPECT_EQ(test::read_file_text(running.partial), "being written");
  EXPECT_TRUE(fs::is_directory(dir / "o_preview_mask.png"));
  EXPECT_TRUE(fs::is_symlink(dir / "o_diagnostics.zip"));
}

// An output that is not a regular file would be replaced by one; a folder that takes no new
// file would fail only after the long stages. Both are found before any stage runs, and the
// check leaves nothing behind but the output's folder.
TEST(OutputFiles, CheckOutputTarget) {
  test::TempDir dir;
  fs::create_directory(dir / "folder.tif");
  const bool have_fifo = test::run_command("mkfifo " + test::shell_quote((dir / "pipe.tif").string())).exit_code == 0;
  fs::create_directory(dir / "stale");
  test::write_file_text(dir / "stale" / "ortho.tessaly.partial.tif", "left by a killed build");
  // Regression: a folder named like a side file failed the build only at its commit, after
  // the long stages.
  fs::create_directories(dir / "side" / "o_report.json");
  fs::create_directories(dir / "side" / "p_preview.jpg");
  fs::create_directory(dir / "kept");
  test::write_file_text(dir / "kept" / "notes", "a person's notes");
  // Replaced as before: an earlier mosaic, and an empty file.
  test::write_file_text(dir / "kept" / "mosaic", std::string("II*\0", 4) + "rest of an earlier mosaic");
  test::write_file_text(dir / "kept" / "blank", "");
  for (const char* name : {"mosaic", "blank"}) {
    SCOPED_TRACE(name);
    auto r = check_output_target(dir / "kept" / name, true, false);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  struct Case {
    std::string name;
    fs::path output;
    std::string error;  // empty: accepted
    bool previews = true;
  };
  std::vector<Case> cases = {
      {"new file in a new folder", dir / "a" / "b" / "ortho.tif", ""},
      {"folder", dir / "folder.tif", "output " + (dir / "folder.tif").string() + " is a folder, not a file"},
      // Regression: the side files were renamed into place as "_seams.npz" before the mosaic's
      // rename failed.
      {"no file name", "", "output is an empty name"},  // was "output  names no file"
      {"folder name only", dir.path() / "x" / "", "output " + (dir.path() / "x" / "").string() + " names no file"},
      // Left by a build that was killed: taken over and removed, never in the way.
      {"leftover partial file", dir / "stale" / "ortho.tif", ""},
      {"folder named like the report", dir / "side" / "o.tif",
       "output " + (dir / "side" / "o_report.json").string() + " is a folder, not a file"},
      {"folder named like the preview", dir / "side" / "p.tif",
       "output " + (dir / "side" / "p_preview.jpg").string() + " is a folder, not a file"},
      {"folder named like the preview, no previews written", dir / "side" / "p.tif", "", false},
      // Regression: the world file's partial name was taken by the mosaic's, and the build
      // failed after its render with "held by another running build".
      {"named like its world file", dir / "w" / "x.tfw",
       "output " + (dir / "w" / "x.tfw").string() + " is also the name of its side file " +
           (dir / "w" / "x.tfw").string()},
      {"named like its world file in capitals", dir / "w" / "X.TFW",
       "output " + (dir / "w" / "X.TFW").string() + " is also the name of its side file " +
           (dir / "w" / "X.tfw").string()},
      // Regression: "-o x.png" wrote a GeoTIFF under the name of a PNG, which viewers refused.
      {"named like another format", dir / "e" / "x.png",
       "output " + (dir / "e" / "x.png").string() + " must end in .tif or .tiff (the mosaic is a GeoTIFF)"},
      {"named like a JPEG", dir / "e" / "x.tif.jpg",
       "output " + (dir / "e" / "x.tif.jpg").string() + " must end in .tif or .tiff (the mosaic is a GeoTIFF)"},
      // Regression: "-o .tif" wrote a hidden mosaic and hidden side files.
      {"extension alone", dir / "e" / ".tif",
       "output " + (dir / "e" / ".tif").string() + " has no name before its extension (e.g. ortho.tif)"},
      {"extension alone in capitals", dir / "e" / ".TIFF",
       "output " + (dir / "e" / ".TIFF").string() + " has no name before its extension (e.g. ortho.tif)"},
      {"hidden name", dir / "e" / ".mosaic.tif", ""},
      {"TIFF in capitals", dir / "e" / "X.TIFF", ""},
      {"no extension", dir / "e" / "mosaic", ""},
      // Regression: "-o notes" replaced the person's file of that name with the mosaic.
      {"no extension, a file of another kind there", dir / "kept" / "notes",
       "output " + (dir / "kept" / "notes").string() + " is an existing file that is no TIFF; it would be replaced"},
  };
  if (have_fifo)
    cases.push_back({"FIFO", dir / "pipe.tif", "output " + (dir / "pipe.tif").string() + " is a FIFO, not a file"});
  if (fs::exists("/dev/null")) cases.push_back({"device", "/dev/null", "output /dev/null is a device, not a file"});
  if (fs::is_directory("/proc/self"))
    cases.push_back({"folder that takes no file", "/proc/self/ortho.tif", "cannot create /proc/self/ortho.tessaly.partial.tif: "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool folder_was_there = fs::is_directory(c.output.parent_path());
    {
      auto r = check_output_target(c.output, c.previews, false);
      if (!c.error.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error();
      // Only the claim's partial files are left while the claim lives: one for each file the
      // build may write.
      if (c.previews) {
        std::vector<std::string> held;
        for (const fs::path& path : build_output_paths(c.output))
          if (!path.filename().string().ends_with("_diagnostics.zip")) held.push_back(partial_path(path).filename().string());
        std::sort(held.begin(), held.end());
        EXPECT_EQ(output_folder_names(c.output.parent_path()), held);
      }
    }
    // The claim made the folder and took it again when it went empty.
    EXPECT_EQ(fs::is_directory(c.output.parent_path()), folder_was_there);
    if (c.previews && folder_was_there) {
      EXPECT_TRUE(fs::is_empty(c.output.parent_path()));
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder.tif"));
  EXPECT_FALSE(fs::exists(dir / "stale" / "ortho.tessaly.partial.tif"));
  // A user's file named like a partial one but without the program's mark is not ours: the
  // probe went through it as a leftover and emptied it.
  fs::create_directory(dir / "users");
  test::write_file_text(dir / "users" / "ortho.partial.tif", "the user's own");
  EXPECT_TRUE(check_output_target(dir / "users" / "ortho.tif", true, false).has_value());
  EXPECT_EQ(test::read_file_text(dir / "users" / "ortho.partial.tif"), "the user's own");
  if (have_fifo) {
    EXPECT_EQ(fs::status(dir / "pipe.tif").type(), fs::file_type::fifo);
  }
  if (fs::exists("/dev/null")) {
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
  }
}

// Regression: a read-only mosaic (made so to keep it) was renamed over by the next build, where
// opening it for writing would have failed. A read-only file the build always writes stops it
// before the first stage; one it writes only sometimes (terrain, seams) stops the commit
// before any file is replaced; one it does not write stays as it is.
TEST(OutputFiles, ReadOnlyFilesAreNotReplaced) {
  test::TempDir dir;
  auto read_only = [&](const std::string& name) {
    test::write_file_text(dir / name, "kept " + name);
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  const std::string denied = ": Permission denied (os error 13)";
  struct Case {
    std::string name, file, output;  // `file` is made read-only, then `output` checked
    bool previews;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"mosaic", "a.tif", "a.tif", true, "cannot write " + (dir / "a.tif").string() + denied},
      {"world file", "b.tfw", "b.tif", true, "cannot write " + (dir / "b.tfw").string() + denied},
      {"report", "c_report.json", "c.tif", true, "cannot write " + (dir / "c_report.json").string() + denied},
      {"preview", "d_preview.jpg", "d.tif", true, "cannot write " + (dir / "d_preview.jpg").string() + denied},
      {"preview, no previews written", "e_preview.jpg", "e.tif", false, ""},
      {"terrain raster, maybe not written", "f_dsm.tif", "f.tif", true, ""},
      {"mosaic named like a terrain raster", "g_dsm.tif", "g_dsm.tif", true,
       "cannot write " + (dir / "g_dsm.tif").string() + denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_only(c.file);
    auto r = check_output_target(dir / c.output, c.previews, false);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(test::read_file_text(dir / c.file), "kept " + c.file);
  }

  // At the commit: the read-only seam file fails it before the mosaic is replaced.
  test::write_file_text(dir / "h.tif", "old");
  read_only("h_seams.npz");
  BuildOutputs outputs;
  for (const char* name : {"h_seams.npz", "h.tif"}) {
    auto partial = add_output(outputs, dir / name);
    ASSERT_TRUE(partial.has_value()) << partial.error();
    test::write_file_text(*partial, "new");
  }
  auto r = commit_outputs(outputs, dir / "h.tif");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot write " + (dir / "h_seams.npz").string() + denied);
  EXPECT_EQ(test::read_file_text(dir / "h.tif"), "old");
  EXPECT_EQ(test::read_file_text(dir / "h_seams.npz"), "kept h_seams.npz");
}

// Regression: a second build into an output met the first one only when both wrote the same
// partial file, at the end of its long stages (the seams or the mosaic), after the first had
// perhaps already replaced the files. The check's claim holds the mosaic's partial file until
// the build takes it over as its mosaic, so a second check of that output fails at once, in
// this process (another thread) as in another; and the claim leaves nothing when it goes.
TEST(OutputFiles, ClaimRefusesASecondBuildIntoTheSameOutput) {
  test::TempDir dir;
  const fs::path out = dir / "out" / "o.tif";
  const std::string held = "cannot create " + partial_path(out).string() + ": held by another running build or export";
  {
    auto first = check_output_target(out, true, true);
    ASSERT_TRUE(first.has_value()) << first.error();
    std::expected<OutputClaim, std::string> second;
    std::thread([&] { second = check_output_target(dir / "out" / "." / "o.tif", true, false); }).join();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "cannot create " + partial_path(dir / "out" / "." / "o.tif").string() +
                                  ": held by another running build or export");
    // Another output in the same folder is free.
    EXPECT_TRUE(check_output_target(dir / "out" / "p.tif", true, true).has_value());
    EXPECT_EQ(check_output_target(out, false, false).error(), held);
  }
  // The folder the first check made went with its claim, empty.
  EXPECT_FALSE(fs::exists(dir / "out"));
  fs::create_directory(dir / "out");

  // The build takes the held file as its mosaic's partial file; the claim still refuses a
  // second build until the commit.
  test::write_file_text(out, "earlier");
  auto claim = check_output_target(out, false, false);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  BuildOutputs outputs;
  auto partial = add_output(outputs, out);
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_EQ(*partial, partial_path(out));
  test::write_file_text(*partial, "new");
  EXPECT_EQ(check_output_target(out, false, false).error(), held);
  ASSERT_TRUE(commit_outputs(outputs, out).has_value());
  EXPECT_EQ(test::read_file_text(out), "new");
  EXPECT_EQ(output_folder_names(dir / "out"), std::vector<std::string>{"o.tif"});
  EXPECT_TRUE(check_output_target(out, false, false).has_value());
}

// Regression: the claim held only the mosaic's partial file, so a second build whose output
// was named like one of the first build's side files ("-o out/o_dsm.tif" while a build into
// "out/o.tif" ran) passed its check, and the first build's terrain raster and the second
// one's mosaic were written to the same name. Every file the running build may write is
// held; those it does not write (previews, diagnostics) are free.
TEST(OutputFiles, ClaimRefusesAnOutputNamedLikeARunningBuildsSideFile) {
  struct Case {
    std::string name, second;  // the second build's output, beside the first's "o.tif"
    bool previews, diagnostics;  // what the first build writes
    bool refused;
  };
  const Case cases[] = {
      {"terrain raster", "o_dsm.tif", false, false, true},
      {"terrain archive", "o_surface.npz", false, false, true},
      {"seams", "o_seams.npz", false, false, true},
      {"report", "o_report.json", false, false, true},
      {"preview", "o_preview.jpg", true, false, true},
      {"preview, none written", "o_preview.jpg", false, false, false},
      {"diagnostics archive", "o_diagnostics.zip", false, true, true},
      {"diagnostics archive, none written", "o_diagnostics.zip", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto first = check_output_target(dir / "o.tif", c.previews, c.diagnostics);
    ASSERT_TRUE(first.has_value()) << first.error();
    std::expected<OutputClaim, std::string> second;
    std::thread([&] { second = check_output_target(dir / c.second, false, false); }).join();
    if (!c.second.ends_with(".tif")) {
      // Only the terrain raster is a GeoTIFF; the other names are refused before any claim.
      ASSERT_FALSE(second.has_value());
      EXPECT_TRUE(second.error().ends_with(" must end in .tif or .tiff (the mosaic is a GeoTIFF)")) << second.error();
    } else if (c.refused) {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error(),
                "cannot create " + partial_path(dir / c.second).string() + ": held by another running build or export");
    } else {
      EXPECT_TRUE(second.has_value()) << second.error();
    }
  }
  // The other way round: the running build's mosaic is the second build's terrain raster.
  test::TempDir dir;
  auto first = check_output_target(dir / "o_dsm.tif", false, false);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = check_output_target(dir / "o.tif", false, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            "cannot create " + partial_path(dir / "o_dsm.tif").string() + ": held by another running build or export");
}

// Regression: an output name that fits alone but not with the longest side file's partial
// name added ("{stem}_preview_neutral.tessaly.partial.jpg") failed with "File name too long"
// for a file the person never named. The refusal names the output and the length it may have.
TEST(OutputFiles, OutputNameTooLongForItsSideFilesIsRefused) {
  test::TempDir dir;
  struct Case {
    std::string stem;
    bool previews;
    std::string error;  // empty: taken
  };
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 110; ++i) accents += e_acute;  // 220 bytes in 110 letters
  std::vector<Case> cases = {
      {std::string(219, 'f'), true, ""},
      {std::string(220, 'f'), true, "output name " + std::string(220, 'f') + ".tif is 224 bytes, too long for its side files: at most 223"},
      {std::string(220, 'f'), false, ""},  // no preview: the report's and terrain's names are the longest
      {std::string(228, 'f'), false, "output name " + std::string(228, 'f') + ".tif is 232 bytes, too long for its side files: at most 231"},
  };
  // Bytes count where names are bytes; a system of UTF-16 names counts 110 letters.
  if (std::is_same_v<fs::path::value_type, char>)
    cases.push_back({accents, true, "output name " + accents + ".tif is 224 bytes, too long for its side files: at most 223"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem.size());
    const fs::path out = dir / "new" / (c.stem + ".tif");
    auto claim = check_output_target(out, c.previews, false);
    if (c.error.empty()) {
      EXPECT_TRUE(claim.has_value()) << claim.error();
    } else {
      ASSERT_FALSE(claim.has_value());
      EXPECT_EQ(claim.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// Regression: a build that failed or was stopped after its output check left behind the empty
// folders that check had created for its output ("-o new/sub/o.tif" made new/sub). They go
// with the claim when empty; a folder that was there before, or that holds anything, stays.
TEST(OutputFiles, ClaimRemovesTheEmptyFoldersItCreated) {
  test::TempDir dir;
  fs::create_directory(dir / "there");
  {
    auto claim = check_output_target(dir / "there" / "new" / "sub" / "o.tif", true, false);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_TRUE(fs::is_directory(dir / "there" / "new" / "sub"));
  }
  EXPECT_EQ(output_folder_names(dir / "there"), std::vector<std::string>{});
  {
    auto claim = check_output_target(dir / "new" / "sub" / "o.tif", true, false);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    // Another file put into the outer folder meanwhile keeps it.
    test::write_file_text(dir / "new" / "notes.txt", "mine");
  }
  EXPECT_EQ(output_folder_names(dir / "new"), std::vector<std::string>{"notes.txt"});
  {
    // A finished build's files keep their folder.
    auto claim = check_output_target(dir / "done" / "o.tif", false, false);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    BuildOutputs outputs;
    auto partial = add_output(outputs, dir / "done" / "o.tif");
    ASSERT_TRUE(partial.has_value()) << partial.error();
    test::write_file_text(*partial, "new");
    ASSERT_TRUE(commit_outputs(outputs, dir / "done" / "o.tif").has_value());
  }
  EXPECT_EQ(output_folder_names(dir / "done"), std::vector<std::string>{"o.tif"});
}

// The build takes each claimed file over as it writes it; the commit lets the files it did not
// write go (another build may write them now) but the diagnostics archive, written after the
// commit, which the archive's writer takes over in turn.
TEST(OutputFiles, CommitReleasesTheClaimButTheDiagnosticsArchive) {
  test::TempDir dir;
  const fs::path out = dir / "o.tif", archive = sibling_path(out, "_diagnostics.zip");
  auto claim = check_output_target(out, false, true);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  BuildOutputs outputs;
  for (const fs::path& path : {out, world_file_path(out), sibling_path(out, "_report.json")}) {
    auto partial = add_output(outputs, path);
    ASSERT_TRUE(partial.has_value()) << partial.error();
    test::write_file_text(*partial, "new");
  }
  ASSERT_TRUE(commit_outputs(outputs, out).has_value());
  EXPECT_EQ(output_folder_names(dir.path()), (std::vector<std::string>{"o.tfw", "o.tif",
                                                                       partial_path(archive).filename().string(),
                                                                       "o_report.json"}));
  // A build into the terrain raster's name may start now; one into the archive's may not.
  EXPECT_TRUE(check_output_target(dir / "o_dsm.tif", false, false).has_value());
  EXPECT_FALSE(check_output_target(archive, false, false).has_value());
  {
    auto file = reserve_output(archive);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ((*file)->partial, partial_path(archive));
    test::write_file_text((*file)->partial, "zip");
    ASSERT_TRUE(commit(**file).has_value());
  }
  EXPECT_EQ(output_folder_names(dir.path()),
            (std::vector<std::string>{"o.tfw", "o.tif", "o_diagnostics.zip", "o_report.json"}));
}

// Regression: a folder (or anything but a regular file) at the partial name of a side file
// failed the build only when that file was written, after every stage, or, for the
// diagnostics archive, after the result was committed. The check meets each partial name the
// build will write; those it will not write are free to hold anything.
TEST(OutputFiles, CheckCoversThePartialNames) {
  struct Case {
    std::string name, blocked;  // `blocked` is the side file whose partial name is a folder
    bool previews, diagnostics;
    bool refused;
  };
  const Case cases[] = {
      {"report", "o_report.json", false, false, true},
      {"world file", "o.tfw", false, false, true},
      {"seams, written by some builds", "o_seams.npz", false, false, true},
      {"terrain raster", "o_dsm.tif", false, false, true},
      {"preview", "o_preview_mask.png", true, false, true},
      {"preview, no previews written", "o_preview_mask.png", false, false, false},
      {"diagnostics", "o_diagnostics.zip", false, true, true},
      {"diagnostics, none written", "o_diagnostics.zip", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path blocker = partial_path(dir / c.blocked);
    fs::create_directories(blocker / "x");
    test::write_file_text(dir / "o.tif", "earlier");
    auto r = check_output_target(dir / "o.tif", c.previews, c.diagnostics);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "cannot create " + blocker.string() + ": File exists (os error 17)");
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    r = std::unexpected("dropped");
    EXPECT_TRUE(fs::is_directory(blocker / "x"));
    std::vector<std::string> want = {blocker.filename().string(), "o.tif"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(output_folder_names(dir.path()), want);
  }
}

// Regression: an output named like a partial file ("o.tessaly.partial.tif") was written, and
// the next build into "o.tif" took it for its own leftover: emptied it at its check and
// removed it at its commit.
TEST(OutputFiles, OutputNamedLikeAPartialFileIsRefused) {
  test::TempDir dir;
  for (const std::string name : {"o.tessaly.partial.tif", "O.Tessaly.Partial.TIF", "o_report.tessaly.partial.json"}) {
    SCOPED_TRACE(name);
    auto r = check_output_target(dir / name, true, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "output " + (dir / name).string() + " is named like a partial file");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(check_output_target(dir / "o.partial.tif", true, false).has_value());
  EXPECT_FALSE(is_partial_name("/a.tessaly.partial/o.tif"));
}

// A build whose output, world file or side file is one of its input photos would replace
// that photo when it commits; such an output is refused under every spelling that reaches
// the photo.
TEST(OutputFiles, OutputThatIsAnInputPhotoIsRefused) {
  test::TempDir dir;
  fs::create_directory(dir / "photos");
  fs::create_directory(dir / "originals");
  fs::copy_file(test::source_dir() / "samples/flight/DJI_0001.JPG", dir / "photos" / "DJI_0001.JPG");
  // Unreadable files count as photos: nothing says they are not.
  test::write_file_text(dir / "photos" / "site_preview.jpg", "x");
  test::write_file_text(dir / "originals" / "DJI_0009.DNG", "raw");
  // An earlier build's preview among the photos: a JPEG without any camera metadata.
  ImageU8 grey;
  grey.data.assign(8 * 8 * 3, 128);
  grey.width = grey.height = 8;
  grey.channels = 3;
  test::write_file_bytes(dir / "photos" / "ortho_preview.jpg", encode_jpeg(grey, 90).value());
  // An earlier mosaic too large for the metadata reader: a sparse file of 1.5 GB.
  test::write_file_text(dir / "photos" / "big.tif", "II*");
  fs::resize_file(dir / "photos" / "big.tif", 1'500'000'000);
  fs::create_symlink(dir / "photos" / "DJI_0001.JPG", dir / "link.jpg");
  // A processed photo stripped of its camera metadata, which borrows its pose from its original
  // (--meta-from): a TIFF of 1 x 1 pixels with only its width (256) and height (257), each a
  // SHORT (3) of count 1.
  const uint8_t stripped[] = {'I', 'I', 42, 0, 8, 0, 0, 0,           // header, first directory at 8
                              2,   0,                                  // two entries
                              0,   1,  3, 0, 1, 0, 0, 0, 1, 0, 0, 0,  // width 1
                              1,   1,  3, 0, 1, 0, 0, 0, 1, 0, 0, 0,  // height 1
                              0,   0,  0, 0};                          // no next directory
  test::write_file_bytes(dir / "photos" / "DJI_0002_DxO.tif", std::vector<uint8_t>(std::begin(stripped), std::end(stripped)));
  // An earlier terrain raster among the photos: georeferenced, without camera metadata.
  const float heights[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  ASSERT_TRUE(write_dsm_tiff(dir / "photos" / "ortho_dsm.tif", 2, 2, heights, dsm_georef(500000.0, 5200000.0, 1.0, 32632)));
  const std::vector<fs::path> inputs = {dir / "photos", dir / "originals"};
  struct Case {
    std::string name;
    fs::path output;
    std::string replaced;  // empty: accepted
  };
  const Case cases[] = {
      {"the photo itself", dir / "photos" / "DJI_0001.JPG", (dir / "photos" / "DJI_0001.JPG").string()},
      {"another spelling", dir / "originals" / ".." / "photos" / "DJI_0001.JPG",
       (dir / "originals" / ".." / "photos" / "DJI_0001.JPG").string()},
      {"a link to the photo", dir / "link.jpg", (dir / "link.jpg").string()},
      {"the preview's name", dir / "photos" / "site.tif", (dir / "photos" / "site_preview.jpg").string()},
      {"an original of --meta-from", dir / "originals" / "DJI_0009.DNG", (dir / "originals" / "DJI_0009.DNG").string()},
      {"a new name beside the photos", dir / "photos" / "mosaic.tif", ""},
      {"an earlier build's files among the photos", dir / "photos" / "ortho.tif", ""},
      {"an earlier mosaic larger than any photo", dir / "photos" / "big.tif", ""},
      {"a processed photo without camera metadata", dir / "photos" / "DJI_0002_DxO.tif",
       (dir / "photos" / "DJI_0002_DxO.tif").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_inputs_kept(c.output, inputs);
    if (c.replaced.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with("output " + c.replaced + " would replace the input ")) << r.error();
    }
  }
  EXPECT_EQ(test::read_file_bytes(dir / "photos" / "DJI_0001.JPG"),
            test::read_file_bytes(test::source_dir() / "samples/flight/DJI_0001.JPG"));
}

TEST(OutputFiles, ReadTextFile) {
  test::TempDir dir;
  test::write_file_text(dir / "a.json", "{\"k\": \"\xc3\xa9\"}");
  auto ok = read_text_file(dir / "a.json");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "{\"k\": \"\xc3\xa9\"}");
  test::write_file_bytes(dir / "b.json", {0xff, 0xfe});
  EXPECT_EQ(read_text_file(dir / "b.json").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file(dir / "c.json").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(read_text_file(dir.path()).has_value());
}

}  // namespace
}  // namespace tsl
