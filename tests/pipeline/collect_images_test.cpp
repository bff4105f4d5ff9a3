#include "pipeline/collect_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

#include "logx.h"
#include "support/fixture_cache.h"
#include "support/test_util.h"
#include "util/text.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;
using Skips = std::vector<std::pair<std::string, std::string>>;

struct StageRun {
  std::expected<ImageSet, std::string> result;
  Lines lines;
};

// Runs the stage with its log lines captured (the parallel readers inherit the capture).
StageRun run_stage(const Config& config) {
  auto capture = std::make_shared<CaptureList>();
  const LogContext before = log_context();
  set_log_capture(capture);
  auto result = collect_images(config);
  set_log_context(before);
  return {std::move(result), capture->lines};
}

// Flight folders assembled per test from the photos of tests/pipeline/stage_fixtures.py.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::cached_fixture_dir("tests/pipeline/stage_fixtures.py");
    if (pool.empty()) GTEST_SKIP() << "needs cjpeg, exiftool and python3-tifffile";
  }
  // Copies photo `from` (a fixture name without extension) to `to` under the test's folder.
  fs::path put(const std::string& from, const std::string& to) {
    const fs::path target = dir / to;
    fs::create_directories(target.parent_path());
    fs::copy_file(pool / (from + ".jpg"), target, fs::copy_options::overwrite_existing);
    return target;
  }
  Config config_for(std::vector<std::string> inputs) {
    Config c;
    c.input = std::move(inputs);
    c.workers = 4;
    return c;
  }
  Config config() { return config_for({dir.path().string()}); }

  fs::path pool;
  test::TempDir dir;
};

// The message names the input that gave nothing: a misspelt path, an empty folder and a folder
// of other files ask for different fixes, and a bare "no images found" named none of them.
TEST_F(StageTest, NothingToReadFailsBeforeAnyLineNamingTheInput) {
  test::write_file_text(dir / "notes.txt", "");
  put("line_0", "DJI_0001.JPG");
  fs::create_directories(dir / "none");
  fs::create_directories(dir / "docs");
  test::write_file_text(dir / "docs" / "readme.txt", "");
  const std::string missing = (dir / "nothere").string();
  const std::string missing_png = (dir / "x.png").string();
  const std::string none = (dir / "none").string();
  const std::string docs = (dir / "docs").string();
  const std::string notes = (dir / "notes.txt").string();
  // A memory card's DCIM folder: the photos sit one level down.
  fs::create_directories(dir / "DCIM" / "MISC");
  for (const char* sub : {"101MEDIA", "100MEDIA"}) put("line_0", std::string("DCIM/") + sub + "/DJI_0001.JPG");
  const std::string dcim = (dir / "DCIM").string();
  Config all_excluded = config();
  all_excluded.exclude = {"dji_0001.jpg"};
  struct Case {
    const char* name;
    Config config;
    std::string error;
  } cases[] = {
      {"missing folder", config_for({missing}), "no images found: folder not found: " + missing},
      // Regression: a missing photo of another kind was called a folder.
      {"missing file", config_for({missing_png}), "no images found: file not found: " + missing_png},
      {"empty folder", config_for({none}), "no images found: folder is empty: " + none},
      {"folder of other files", config_for({docs}), "no images found: no photos (JPEG, DNG, TIFF) in " + docs},
      // Regression: the folder above the photos was refused without a word about them.
      {"folder above the photos", config_for({dcim}),
       "no images found: no photos (JPEG, DNG, TIFF) in " + dcim + " (sub-folders are not searched; photos in 100MEDIA, 101MEDIA)"},
      {"no image extension", config_for({notes}), "no images found: not a photo (JPEG, DNG, TIFF): " + notes},
      {"first input that explains it", config_for({none, missing}), "no images found: folder is empty: " + none},
      {"all excluded", all_excluded, "no images found: --exclude leaves no photo to read (1 excluded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_stage(c.config);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_TRUE(run.lines.empty());
  }
}

TEST_F(StageTest, UnreadableAndExcludedFilesAreNamed) {
  for (int k = 0; k < 5; ++k) put(format("line_{}", k), format("DJI_000{}.JPG", k));
  test::write_file_text(dir / "DJI_0009.JPG", "not a jpeg");
  Config c = config();
  c.exclude = {"DJI_0004.jpg"};
  auto run = run_stage(c);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->images.size(), 4u);
  EXPECT_EQ(run.result->skipped, (Skips{{"DJI_0004.JPG", "excluded"}, {"DJI_0009.JPG", "unreadable"}}));
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 5 files");
  EXPECT_EQ(run.lines[1], "  skip DJI_0009.JPG: cannot read JPEG size");
}

// Regression: an input that gives no photo beside one that does (the second folder misspelt,
// an empty copy, a card's DCIM with its photos a level down, a text file) was dropped without
// a word, and the build went on with part of the flight. Each is named; a missing photo is
// named by the reader's skip line alone.
TEST_F(StageTest, InputWithoutPhotosBesideOthersIsNamed) {
  put("line_0", "a/DJI_0001.JPG");
  put("line_1", "a/DJI_0002.JPG");
  put("line_2", "card/100MEDIA/DJI_0003.JPG");
  fs::create_directories(dir / "empty");
  test::write_file_text(dir / "notes.txt", "");
  const std::string a = (dir / "a").string(), gone = (dir / "b").string(), empty = (dir / "empty").string(),
                    card = (dir / "card").string(), notes = (dir / "notes.txt").string(),
                    missing = (dir / "DJI_0009.JPG").string();
  auto run = run_stage(config_for({a, gone, empty, card, notes, missing}));
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->images.size(), 2u);
  ASSERT_GE(run.lines.size(), 6u);
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 3 files");
  EXPECT_EQ(run.lines[1], "  warning: folder not found: " + gone + " - nothing is read from it");
  EXPECT_EQ(run.lines[2], "  warning: folder is empty: " + empty + " - nothing is read from it");
  EXPECT_EQ(run.lines[3], "  warning: no photos (JPEG, DNG, TIFF) in " + card +
                              " (sub-folders are not searched; photos in 100MEDIA) - nothing is read from it");
  EXPECT_EQ(run.lines[4], "  warning: not a photo (JPEG, DNG, TIFF): " + notes + " - nothing is read from it");
  EXPECT_EQ(run.lines[5].find("  skip DJI_0009.JPG: "), 0u) << run.lines[5];
}

// Regression: two flights in two folders, each numbered from DJI_0001, share their file names;
// an exclude name left out the photo of that name in both folders without a word, and the
// person who meant one of them lost two. Each such name is warned of with the paths it hit.
TEST_F(StageTest, ExcludeNameInSeveralFoldersNamesThePhotosItLeavesOut) {
  for (int k = 0; k < 3; ++k) {
    put(format("line_{}", k), format("a/DJI_000{}.JPG", k));
    put(format("line_{}", k), format("b/DJI_000{}.JPG", k));
  }
  Config c = config_for({(dir / "a").string(), (dir / "b").string()});
  c.exclude = {"dji_0001.jpg", "DJI_0002.JPG"};
  auto run = run_stage(c);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->images.size(), 2u);
  EXPECT_EQ(run.result->skipped, (Skips{{"DJI_0001.JPG", "excluded"},
                                        {"DJI_0002.JPG", "excluded"},
                                        {"DJI_0001.JPG", "excluded"},
                                        {"DJI_0002.JPG", "excluded"}}));
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 2 files");
  const auto hit = [&](const char* name) {
    return format("{}, {}", (dir / "a" / name).string(), (dir / "b" / name).string());
  };
  EXPECT_EQ(run.lines[1], "  warning: --exclude dji_0001.jpg leaves out 2 photos of that name: " + hit("DJI_0001.JPG"));
  EXPECT_EQ(run.lines[2], "  warning: --exclude DJI_0002.JPG leaves out 2 photos of that name: " + hit("DJI_0002.JPG"));
  // One folder: the name leaves out one photo, as asked, and no warning.
  Config one = config_for({(dir / "a").string()});
  one.exclude = {"DJI_0001.JPG"};
  auto single = run_stage(one);
  ASSERT_TRUE(single.result.has_value()) << single.result.error();
  for (const std::string& line : single.lines) EXPECT_EQ(line.find("warning"), std::string::npos) << line;
}

// Regression: an exclude given as a path, or misspelt, left the photo in the build without a
// word, so the person took it for left out.
TEST_F(StageTest, ExcludeThatMatchesNoFileIsNamed) {
  for (int k = 0; k < 3; ++k) put(format("line_{}", k), format("DJI_000{}.JPG", k));
  Config c = config();
  const std::string as_path = (dir / "DJI_0001.JPG").string();
  c.exclude = {"dji_0002.JPG", as_path, "DJI_0007.JPG", "dji_0000"};
  auto run = run_stage(c);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->images.size(), 2u);
  EXPECT_EQ(run.result->skipped, (Skips{{"DJI_0002.JPG", "excluded"}}));
  ASSERT_GE(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 2 files");
  const std::string none = " matches no file to be read";
  EXPECT_EQ(run.lines[1], "  warning: --exclude " + as_path + none + " (it takes a file name, not a path)");
  // Regression: a misspelt name, or one without its extension, was told it was a path.
  EXPECT_EQ(run.lines[2], "  warning: --exclude DJI_0007.JPG" + none);
  EXPECT_EQ(run.lines[3], "  warning: --exclude dji_0000" + none + " (it takes the whole file name: DJI_0000.JPG)");
}

// Regression: beside its DNG, a JPG named in an exclude is never read, so the shot stayed in
// the build under a warning that matched no file, though the named file lies in the folder.
// The warning names the file the shot is read from.
TEST_F(StageTest, ExcludeOfTheUnreadHalfOfAPairNamesTheFileRead) {
  put("line_0", "DJI_0001.JPG");
  put("line_1", "DJI_0002.JPG");
  put("line_1", "DJI_0002.DNG");  // the pair's raw half, read by default; its content is not needed here
  Config c = config();
  c.exclude = {"DJI_0002.JPG"};
  auto run = run_stage(c);
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 2 files");
  EXPECT_EQ(run.lines[1],
            "  warning: --exclude DJI_0002.JPG matches no file to be read (its shot is read from DJI_0002.DNG: "
            "exclude that name)");
}

// Regression: a raw developer's folder and the drone's folder given both as inputs never pair
// (files pair within their folder), so the build read the originals as photos beside the
// developed files, or in their place when those lacked the pose, and said nothing of it.
TEST_F(StageTest, DevelopedFilesWithTheirOriginalsInAnotherInputFolderAreNamed) {
  for (int k = 1; k <= 2; ++k) {
    put(format("line_{}", k), format("drone/DJI_000{}.JPG", k));
    put(format("line_{}", k), format("dev/DJI_000{}-Enhanced-NR.jpg", k));
  }
  put("line_0", "dev/DJI_0009-Enhanced-NR.jpg");  // its original is in neither folder
  Config c = config_for({(dir / "dev").string(), (dir / "drone").string()});
  auto run = run_stage(c);
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 5 files");
  EXPECT_EQ(run.lines[1], "  warning: 2 photos of " + (dir / "dev").string() + " have their originals in " +
                              (dir / "drone").string() + ", read as photos too (e.g. DJI_0001.JPG); to borrow "
                              "only their poses give that folder with --meta-from");
  // Given as --meta-from the originals lend their poses and are not read.
  Config lend = config_for({(dir / "dev").string()});
  lend.meta_from = {(dir / "drone").string()};
  auto lent = run_stage(lend);
  for (const std::string& line : lent.lines) EXPECT_EQ(line.find("warning"), std::string::npos) << line;
}

// Regression: a misspelt --meta-from folder lent nothing without a word.
TEST_F(StageTest, MetaFromThatIsNoFolderIsNamed) {
  put("line_0", "DJI_0001.JPG");
  Config c = config();
  c.meta_from = {dir.path().string(), (dir / "originals").string(), (dir / "DJI_0001.JPG").string()};
  auto run = run_stage(c);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_GE(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[1], "  warning: --meta-from " + (dir / "originals").string() + " is not a folder");
  EXPECT_EQ(run.lines[2], "  warning: --meta-from " + (dir / "DJI_0001.JPG").string() + " is not a folder");
  EXPECT_EQ(run.lines[3].find("warning"), std::string::npos) << run.lines[3];
}

TEST_F(StageTest, FiltersDecideTheReason) {
  struct Case {
    const char* photo;
    const char* reason;  // empty: usable
  } cases[] = {
      {"rel_2_00", ""},
      {"rel_1_99", "no/low relative altitude"},
      {"abs_only", ""},  // 200 m above sea level over ground at 120 m
      {"no_gps", "no GPS"},
      {"no_pose", "no GPS"},  // neither GPS nor angles: the first check fails
      // Regression: a position of exactly 0, 0 (no fix) placed the photo in the Gulf of Guinea.
      {"gps_zero", "no GPS"},
      {"no_gimbal", "no gimbal angles"},
      {"tilted_64_9", "tilted -65°"},
      {"tilted_65_0", ""},
      // Regression: a gimbal pitched past nadir used to pass any tilt limit.
      {"past_nadir_120", "tilted -120°"},
  };
  for (const auto& c : cases) put(c.photo, std::string(c.photo) + ".jpg");
  Config cfg = config();
  cfg.ground_amsl = 120.0;
  auto run = run_stage(cfg);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  Skips want_skips;
  Lines want_lines;
  std::vector<std::string> usable;
  for (const auto& c : cases) {
    const std::string name = std::string(c.photo) + ".jpg";
    if (*c.reason == '\0') {
      usable.push_back(name);
    } else {
      want_skips.emplace_back(name, c.reason);
      want_lines.push_back(format("  skip {}: {}", name, c.reason));
    }
  }
  // Both lists follow the read list, which is in path order.
  std::sort(want_skips.begin(), want_skips.end());
  std::sort(want_lines.begin(), want_lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(7) < b.substr(7);
  });
  std::sort(usable.begin(), usable.end());
  EXPECT_EQ(run.result->skipped, want_skips);
  std::vector<std::string> got_usable;
  for (const ImageMeta& m : run.result->images) got_usable.push_back(m.path.filename().string());
  EXPECT_EQ(got_usable, usable);
  Lines skip_lines;
  for (const auto& l : run.lines)
    if (l.starts_with("  skip ")) skip_lines.push_back(l);
  EXPECT_EQ(skip_lines, want_lines);
  for (const ImageMeta& m : run.result->images) {
    if (m.path.filename() == "abs_only.jpg") {
      EXPECT_EQ(m.rel_alt, 80.0);
    }
  }
}

// Regression: a gimbal pitch of 1e300 was printed with 300 digits as a tilt, and a yaw or roll
// far beyond a turn placed the photo at whatever angle its sine and cosine happened to give.
// A frame header of width 0 passed the stage and failed the whole build at the render.
TEST_F(StageTest, DamagedSizeAndAnglesAreSkippedWithTheirValue) {
  struct Case {
    const char* photo;
    const char* reason;  // empty: usable
    const char* line;
  } cases[] = {
      {"pitch_1e300", "gimbal angles out of range", "gimbal pitch 1e300° out of range"},
      {"yaw_1e300", "gimbal angles out of range", "gimbal yaw 1e300° out of range"},
      {"roll_minus_1e12", "gimbal angles out of range", "gimbal roll -1000000000000.0° out of range"},
      {"yaw_359", "", ""},  // within a turn: taken as it stands
      {"width_0", "unreadable", "image of 0 x 48 pixels"},
  };
  for (const auto& c : cases) put(c.photo, std::string(c.photo) + ".jpg");
  Config cfg = config();
  cfg.all_cameras = true;  // the photo of width 0 would otherwise be a camera of its own
  auto run = run_stage(cfg);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  Skips want_skips;
  Lines want_lines;
  for (const auto& c : cases) {
    if (*c.reason == '\0') continue;
    want_skips.emplace_back(std::string(c.photo) + ".jpg", c.reason);
    want_lines.push_back(format("  skip {}.jpg: {}", c.photo, c.line));
  }
  // The unreadable one is named at the read, before the filters.
  std::rotate(want_skips.begin(), want_skips.end() - 1, want_skips.end());
  std::rotate(want_lines.begin(), want_lines.end() - 1, want_lines.end());
  Lines skip_lines;
  for (const auto& l : run.lines)
    if (l.starts_with("  skip ")) skip_lines.push_back(l);
  // The filters' skips follow the read list, which is in path order.
  std::sort(want_skips.begin() + 1, want_skips.end());
  std::sort(skip_lines.begin() + 1, skip_lines.end());
  std::sort(want_lines.begin() + 1, want_lines.end());
  EXPECT_EQ(run.result->skipped, want_skips);
  EXPECT_EQ(skip_lines, want_lines);
  ASSERT_EQ(run.result->images.size(), 1u);
  EXPECT_EQ(run.result->images[0].gimbal_yaw, 359.0);
}

// Regression: photos one pixel high (or wide) passed the stage, and the build finished "done"
// with an empty mosaic: such a frame has no extent between its pixel centres to draw from.
TEST_F(StageTest, FramesOnePixelAcrossAreSkipped) {
  for (const char* photo : {"width_1", "height_1", "yaw_359"}) put(photo, std::string(photo) + ".jpg");
  Config cfg = config();
  cfg.all_cameras = true;  // the damaged sizes would otherwise be cameras of their own
  auto run = run_stage(cfg);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  Skips skips = run.result->skipped;
  std::sort(skips.begin(), skips.end());
  EXPECT_EQ(skips, (Skips{{"height_1.jpg", "unreadable"}, {"width_1.jpg", "unreadable"}}));
  Lines skip_lines;
  for (const auto& l : run.lines)
    if (l.starts_with("  skip ")) skip_lines.push_back(l);
  std::sort(skip_lines.begin(), skip_lines.end());
  EXPECT_EQ(skip_lines, (Lines{"  skip height_1.jpg: image of 64 x 1 pixels", "  skip width_1.jpg: image of 1 x 48 pixels"}));
  ASSERT_EQ(run.result->images.size(), 1u);
}

// Regression: a DewarpData k1 of 1e300 made a lens folding over a hair from the centre; the
// photo counted as usable and added nothing to the mosaic, without a word.
TEST_F(StageTest, DewarpDataOfNoLensIsWarnedAboutAndPassedOver) {
  put("dewarp_k1_1e300", "a.jpg");
  put("dewarp", "b.jpg");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_EQ(run.result->images.size(), 2u);
  EXPECT_EQ(run.result->images[0].lens->kind, LensKind::None);
  EXPECT_EQ(run.result->images[1].lens->kind, LensKind::Brown);
  EXPECT_EQ(run.lines[1], "  warning: a.jpg: DewarpData ignored (it folds the image over before the corners)");
  EXPECT_FALSE(run.lines[2].starts_with("  warning")) << run.lines[2];

  Config no_lens = config();
  no_lens.no_lens = true;  // the distortion is dropped anyway: nothing to warn about
  run = run_stage(no_lens);
  ASSERT_TRUE(run.result.has_value());
  for (const auto& l : run.lines) EXPECT_FALSE(l.starts_with("  warning")) << l;
}

// Regression: --focal-px was passed over without a word for a photo with DewarpData, whose
// calibrated focal length belongs with its distortion; with --no-lens the distortion is gone
// and the override applies, where it used to be passed over too.
TEST_F(StageTest, FocalOverrideBesideDewarpDataIsNamedOrApplied) {
  put("dewarp", "a.jpg");  // DewarpData fx 2100, fy 2101, centre offsets 1.5, -2.5
  put("line_0", "b.jpg");  // focal length from EXIF only
  const std::string warning =
      "  warning: --focal-px 1000 not applied to 1 of 2 photos: their DewarpData calibration sets the focal length "
      "with its distortion (a.jpg: 2100.0 px; --no-lens to use --focal-px without it)";
  struct Case {
    const char* name;
    std::optional<double> focal_px;
    bool no_lens;
    double a_fx, a_cx;  // photo a's model; the 64 x 48 frame's centre is 31.5, 23.5
    bool warned;
  } cases[] = {
      {"override kept from the calibrated photo", 1000.0, false, 2100.0, 33.0, true},
      {"no-lens lets the override apply", 1000.0, true, 1000.0, 31.5, false},
      {"no override, nothing to say", std::nullopt, false, 2100.0, 33.0, false},
      {"no-lens without override keeps the calibrated focal length", std::nullopt, true, 2100.0, 33.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    cfg.focal_px = c.focal_px;
    cfg.no_lens = c.no_lens;
    auto run = run_stage(cfg);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    ASSERT_EQ(run.result->images.size(), 2u);
    const CameraModel& a = *run.result->images[0].lens;
    EXPECT_EQ(a.fx, c.a_fx);
    EXPECT_EQ(a.cx, c.a_cx);
    if (c.focal_px) {
      EXPECT_EQ(run.result->images[1].lens->fx, *c.focal_px);
    }
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), warning), c.warned ? 1 : 0);
    for (const auto& l : run.lines) {
      EXPECT_TRUE(l == warning || !l.starts_with("  warning")) << l;
    }
  }
}

// Regression: two photos, one of them 50 km off, gave a 2000 MP mosaic empty but for two
// specks (with three or more the far one is dropped as an outlier; with two neither was).
// The place with the most photos is kept, on a tie that of the first photo in read order.
TEST_F(StageTest, PhotosFarApartKeepOnePlace) {
  put("line_0", "a.jpg");
  put("far_50km", "b.jpg");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_EQ(run.result->images.size(), 1u);
  EXPECT_EQ(run.result->images[0].path.filename(), "a.jpg");
  EXPECT_EQ(run.result->skipped, (Skips{{"b.jpg", "far from the rest of the flight"}}));
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[1],
            "  warning: the photos lie in 2 places far apart and no one place holds the most; the place of a.jpg is kept "
            "(--exclude to choose)");
  EXPECT_EQ(run.lines[2], "  skip b.jpg: far from the rest of the flight (50.1 km from the photos kept, nothing between)");
  // Two here, two there (two flights in one folder): still one place, the first photo's.
  put("line_1", "a2.jpg");
  put("far_50km", "b2.jpg");
  run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->skipped,
            (Skips{{"b.jpg", "far from the rest of the flight"}, {"b2.jpg", "far from the rest of the flight"}}));
  // Three there outvote two here, without a warning.
  put("far_50km", "b3.jpg");
  run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->images.size(), 3u);
  EXPECT_EQ(run.result->skipped,
            (Skips{{"a.jpg", "far from the rest of the flight"}, {"a2.jpg", "far from the rest of the flight"}}));
  for (const auto& l : run.lines) EXPECT_FALSE(l.starts_with("  warning")) << l;
  // Neighbouring shots of one line are one place.
  for (const char* far : {"b.jpg", "b2.jpg", "b3.jpg"}) std::filesystem::remove(dir / far);
  put("line_5", "c.jpg");
  run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->images.size(), 3u);
  EXPECT_TRUE(run.result->skipped.empty());
}

// Regression: a flight over the antimeridian was measured about a centre at longitude 0, so
// that its two sides lay 40,000 km apart: one side was skipped as far from the other, and the
// zone of the rest came from the median longitude 0.
TEST_F(StageTest, FlightOverTheAntimeridianIsOnePlace) {
  for (int k = 0; k < 4; ++k) put(format("dateline_{}", k), format("d{}.jpg", k));
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->images.size(), 4u);
  EXPECT_TRUE(run.result->skipped.empty());
  EXPECT_EQ(run.result->zone, 60);
  for (const Vec3& p : run.result->positions) EXPECT_LT(std::hypot(p[0], p[1]), 100.0);
}

// Regression: a relative altitude of 9000 m among shots at 40 m stretched the mosaic over
// 19 km (2000 MP, capped) for three photos.
TEST_F(StageTest, PhotoFarAboveTheFlightIsDropped) {
  put("line_0", "a.jpg");
  put("line_1", "b.jpg");
  put("rel_9000", "c.jpg");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.result->images.size(), 2u);
  EXPECT_EQ(run.result->skipped, (Skips{{"c.jpg", "far from the rest of the flight"}}));
  EXPECT_EQ(run.lines[1], "  skip c.jpg: 9000.0 m above the take-off point, far above the rest of the flight (40.1 m)");
}

TEST_F(StageTest, EverythingFilteredIsNoUsableImages) {
  put("no_gps", "a.jpg");
  put("rel_1_99", "b.jpg");
  auto run = run_stage(config());
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "no usable images: 2 skipped (1 no GPS, 1 no/low relative altitude)");
  EXPECT_EQ(run.lines,
            (Lines{"[1/6] metadata: 2 files", "  skip a.jpg: no GPS", "  skip b.jpg: no/low relative altitude"}));
}

// Regression: photos without a relative altitude were refused with a count alone; the person
// could not tell that a ground height places them, or that their drone metadata is gone.
TEST_F(StageTest, RefusalForMissingRelativeAltitudeSaysWhatPlacesThePhotos) {
  struct Case {
    const char* photo;
    const char* error;
  } cases[] = {
      {"abs_only", "no usable images: 1 skipped (1 no/low relative altitude); --ground-amsl, the ground's height "
                   "above sea level, places them by their GPS altitude"},
      {"no_xmp", "no usable images: 1 skipped (1 no/low relative altitude); the photos carry no drone XMP "
                 "(relative altitude, gimbal angles)"},
      {"rel_1_99", "no usable images: 1 skipped (1 no/low relative altitude)"},  // too low: nothing helps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photo);
    put(c.photo, "a.jpg");
    auto run = run_stage(config());
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), c.error);
  }
}

// Regression: a ground height given for a flight whose photos all carry their relative
// altitude changed nothing and said nothing.
TEST_F(StageTest, GroundHeightWithoutEffectIsNamed) {
  const std::string warning = "  warning: --ground-amsl has no effect: every photo has its relative altitude";
  struct Case {
    std::vector<const char*> photos;
    std::optional<double> ground;
    bool warned;
  } cases[] = {
      {{"rel_2_00"}, 120.0, true},
      {{"rel_2_00", "rel_1_99"}, 120.0, true},  // one too low, but both have theirs
      {{"rel_2_00", "abs_only"}, 120.0, false},
      {{"rel_2_00"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photos.size() * 10 + c.warned);
    test::TempDir flight;
    for (const char* photo : c.photos)
      fs::copy_file(pool / (std::string(photo) + ".jpg"), flight / (std::string(photo) + ".jpg"));
    Config cfg = config_for({flight.path().string()});
    cfg.ground_amsl = c.ground;
    auto run = run_stage(cfg);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), warning), c.warned ? 1 : 0);
  }
}

// Regression: the files of an earlier build written among the photos under another output
// name were read as photos by the next build into that folder: the mosaic skipped as
// unreadable, and a preview paired with its neutral twin as a processed file. Beside their
// report they are left out, even where one reads as a photo; without it they are photos.
TEST_F(StageTest, EarlierBuildsFilesBesideThePhotosAreNotRead) {
  put("rel_2_00", "DJI_0001.jpg");
  put("rel_2_00", "DJI_0002.jpg");
  put("rel_2_00", "old_preview.jpg");
  put("line_0", "old_preview_neutral.jpg");  // other bytes: the same bytes would be a copy
  test::write_file_text(dir / "old.tif", "not a photo");
  test::write_file_text(dir / "old_dsm.tif", "not a photo");
  put("rel_2_00", "mine.jpg");
  {
    auto run = run_stage(config());
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(run.lines.front(), "[1/6] metadata: 6 files (1 processed, originals used for metadata)");
  }
  test::write_file_text(dir / "old_report.json", "{}");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(run.lines.front(), "[1/6] metadata: 3 files");
  EXPECT_TRUE(run.result->skipped.empty());
  std::vector<std::string> names;
  for (const ImageMeta& m : run.result->images) names.push_back(m.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"DJI_0001.jpg", "DJI_0002.jpg", "mine.jpg"}));
  // Nothing else: the refusal says what the folder holds.
  for (const char* photo : {"DJI_0001.jpg", "DJI_0002.jpg", "mine.jpg"}) fs::remove(dir / photo);
  run = run_stage(config());
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "no images found: only files of earlier builds (old.tif, old_dsm.tif, old_preview.jpg, ...)");
}

TEST_F(StageTest, MissingFocalLengthSkipsOrTakesTheOverride) {
  put("line_0", "a.jpg");
  put("no_focal", "b.jpg");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->skipped, (Skips{{"b.jpg", "no focal length"}}));
  // The lens message starts with the file name; the skip line names it once.
  EXPECT_EQ(run.lines[1], "  skip b.jpg: cannot determine focal length (use --focal-px)");

  Config c = config();
  c.focal_px = 1800.0;
  run = run_stage(c);
  ASSERT_TRUE(run.result.has_value());
  // Usable now, but without an EXIF focal length it is a camera of its own.
  EXPECT_EQ(run.result->skipped, (Skips{{"b.jpg", "other camera FC300S|64x48|nan"}}));
}

// A focal length that no survey camera has (here forced by the override on a 64 px wide
// photo) would map the frame onto a speck of ground, or beyond the horizon.
TEST_F(StageTest, FieldOfViewOutsideSurveyCamerasIsSkipped) {
  put("line_0", "a.jpg");
  struct Case {
    double focal_px;
    const char* line;  // empty: usable
  } cases[] = {
      {1e6, "  skip a.jpg: focal length 1000000.0 px gives a field of view of 0.004° (outside 1..170°)"},
      // Regression: printed with all 301 digits.
      {1e300, "  skip a.jpg: focal length 1e300 px gives a field of view of 0.000° (outside 1..170°)"},
      {3670.0, "  skip a.jpg: focal length 3670.0 px gives a field of view of 0.999° (outside 1..170°)"},
      {3600.0, ""},
      {3.0, ""},  // 169.3°
      {2.5, "  skip a.jpg: focal length 2.5 px gives a field of view of 171.066° (outside 1..170°)"},
  };
  for (const Case& c : cases) {
    Config cfg = config();
    cfg.focal_px = c.focal_px;
    auto run = run_stage(cfg);
    if (*c.line == '\0') {
      ASSERT_TRUE(run.result.has_value()) << c.focal_px << ": " << run.result.error();
      EXPECT_TRUE(run.result->skipped.empty()) << c.focal_px;
      continue;
    }
    ASSERT_FALSE(run.result.has_value()) << c.focal_px;
    EXPECT_EQ(run.result.error(), "no usable images: 1 skipped (1 focal length out of range)");
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1], c.line);
  }
}

TEST_F(StageTest, DominantCameraWins) {
  put("line_0", "a1.jpg");
  put("other_camera", "a2.jpg");
  put("line_1", "b1.jpg");
  put("other_camera", "b2.jpg");
  put("other_camera", "c1.jpg");
  put("line_2", "c2.jpg");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value());
  // Three each: the camera of the first photo in read order wins the tie.
  EXPECT_EQ(run.result->images.size(), 3u);
  EXPECT_EQ(run.lines[1],
            "  cameras found: {'FC300S|64x48|3.6': 3, 'FC6310|64x48|8.8': 3} -> using 'FC300S|64x48|3.6' "
            "(--all-cameras to mix)");
  EXPECT_EQ(run.result->skipped, (Skips{{"a2.jpg", "other camera FC6310|64x48|8.8"},
                                        {"b2.jpg", "other camera FC6310|64x48|8.8"},
                                        {"c1.jpg", "other camera FC6310|64x48|8.8"}}));
  put("other_camera", "d.jpg");  // now the other camera has more photos
  run = run_stage(config());
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->images[0].model, "FC6310");

  Config all = config();
  all.all_cameras = true;
  run = run_stage(all);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->images.size(), 7u);
  for (const auto& l : run.lines) EXPECT_FALSE(l.starts_with("  cameras found"));
}

TEST_F(StageTest, SummaryAndPlacementLines) {
  for (int k = 0; k < 6; ++k) put(format("line_{}", k), format("DJI_00{}.JPG", 10 + k));
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value());
  const double f = 20 * std::hypot(64.0, 48.0) / std::hypot(36.0, 24.0);
  EXPECT_EQ(run.lines, (Lines{"[1/6] metadata: 6 files",
                              format("  6 usable (0 DNG) | DJI FC300S 64x48 f={:.0}px lens=none vignette=none", f),
                              "  UTM zone 15N (EPSG:32615), median rel. alt 40.1 m"}));
  const ImageSet& set = *run.result;
  EXPECT_EQ(set.zone, 15);
  EXPECT_FALSE(set.south);
  EXPECT_EQ(set.vignette, "none");
  ASSERT_EQ(set.rotations.size(), 6u);
  ASSERT_EQ(set.positions.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(set.positions[i][0], set.images[i].local_e);
    EXPECT_EQ(set.positions[i][2], 40.1);
    ASSERT_TRUE(set.images[i].lens.has_value());
  }
}

TEST_F(StageTest, ProcessedFileBorrowsThePoseOfItsOriginal) {
  put("line_3", "IMG_1234.JPG");
  put("no_pose", "IMG_1234-Enhanced-NR.jpg");
  put("line_0", "IMG_0001.JPG");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  const ImageSet& set = *run.result;
  ASSERT_EQ(set.images.size(), 2u);
  const ImageMeta& nr = set.images[1];
  EXPECT_EQ(nr.path.filename(), "IMG_1234-Enhanced-NR.jpg");
  EXPECT_EQ(nr.meta_from, "IMG_1234.JPG");
  EXPECT_TRUE(nr.processed);
  EXPECT_EQ(nr.rel_alt, 40.1);
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 2 files (1 processed, originals used for metadata)");
  EXPECT_EQ(run.lines[1], "  pose metadata taken from originals for 1 image(s)");
  EXPECT_EQ(run.lines[2], "  1 pre-processed image(s) (e.g. DxO): metadata lens/vignette corrections disabled");
}

// Regression: a name inside another (photo1 in photo10) made photo10 borrow photo1's pose.
TEST_F(StageTest, NumberedShotNeverBorrowsAnotherShotsPose) {
  put("line_0", "photo1.jpg");
  put("no_pose", "photo10.jpg");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 2 files");
  EXPECT_EQ(run.result->skipped, (Skips{{"photo10.jpg", "no GPS"}}));
}

TEST_F(StageTest, MetaFromFolderSuppliesThePose) {
  put("line_2", "originals/DJI_0042.JPG");
  put("no_pose_dxo", "developed/DJI_0042-DxO_DeepPRIME.jpg");
  Config c = config_for({(dir / "developed").string()});
  c.meta_from = {(dir / "originals").string()};
  auto run = run_stage(c);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_EQ(run.result->images.size(), 1u);
  const ImageMeta& m = run.result->images[0];
  EXPECT_EQ(m.meta_from, "DJI_0042.JPG");
  EXPECT_TRUE(m.processed);  // DxO in its software
  EXPECT_EQ(m.gimbal_pitch, -90.0);
  EXPECT_EQ(run.lines.back().substr(0, 12), "  UTM zone 1");
  EXPECT_NE(run.lines[3].find("[pre-processed]"), std::string::npos) << run.lines[3];
}

TEST_F(StageTest, PairedFileMarkedProcessedLosesTheDroneCalibration) {
  // Its own pose is complete, but a developer wrote it from the original next to it: the
  // distortion in its DewarpData is already gone from the pixels.
  put("line_0", "IMG_0007.JPG");
  put("dewarp", "IMG_0007-edit.jpg");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value());
  const ImageMeta& m = run.result->images[0];
  EXPECT_TRUE(m.processed);
  EXPECT_TRUE(m.meta_from.empty());
  ASSERT_TRUE(m.lens.has_value());
  EXPECT_EQ(m.lens->kind, LensKind::None);

  Config no_mode = config();
  no_mode.processed = "no";
  run = run_stage(no_mode);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_FALSE(run.result->images[0].processed);
  EXPECT_EQ(run.result->images[0].lens->kind, LensKind::Brown);
}

// Regression: "DJI_0005 (1).JPG", a file manager's copy beside the sample flight's photo, was
// read in its place as a developer's output, without the drone's lens calibration.
TEST_F(StageTest, CopyOfAPhotoIsReadOnceWithItsCalibration) {
  const fs::path flight = test::source_dir() / "samples/flight";
  for (const char* name : {"DJI_0004.JPG", "DJI_0005.JPG", "DJI_0006.JPG"}) fs::copy_file(flight / name, dir / name);
  fs::copy_file(flight / "DJI_0005.JPG", dir / "DJI_0005 (1).JPG");
  auto run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  const ImageSet& set = *run.result;
  ASSERT_EQ(set.images.size(), 3u);
  EXPECT_EQ(set.images[1].path.filename(), "DJI_0005.JPG");
  for (const ImageMeta& m : set.images) {
    EXPECT_FALSE(m.processed) << m.path;
    ASSERT_TRUE(m.lens.has_value());
    EXPECT_EQ(m.lens->kind, LensKind::Brown) << m.path;
  }
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 3 files");
  EXPECT_EQ(run.lines[1], "  warning: DJI_0005 (1).JPG is a copy of DJI_0005.JPG (the same bytes); read once");

  // Other bytes under the copy's name: another photo, read as itself.
  fs::remove(dir / "DJI_0005 (1).JPG");
  fs::copy_file(flight / "DJI_0007.JPG", dir / "DJI_0005 (1).JPG");
  run = run_stage(config());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_EQ(run.result->images.size(), 4u);
  for (const ImageMeta& m : run.result->images) EXPECT_FALSE(m.processed) << m.path;
  EXPECT_EQ(run.lines[0], "[1/6] metadata: 4 files");
}

TEST_F(StageTest, NoLensSwitchClearsTheDistortion) {
  put("dewarp", "a.jpg");
  Config c = config();
  c.no_lens = true;
  c.no_vignette = true;
  auto run = run_stage(c);
  ASSERT_TRUE(run.result.has_value());
  const CameraModel& lens = *run.result->images[0].lens;
  EXPECT_EQ(lens.kind, LensKind::None);
  EXPECT_EQ(lens.coeffs, std::vector<double>(5, 0.0));
  EXPECT_EQ(lens.fx, 2100.0);  // the calibrated focal length stays
  EXPECT_NE(run.lines[1].find("lens=none vignette=none"), std::string::npos) << run.lines[1];
}

TEST(CameraKey, ModelSizeAndFocal) {
  ImageMeta m;
  m.model = "FC300S";
  m.width = 4000;
  m.height = 2250;
  struct Case {
    double focal;
    const char* want;
  } cases[] = {{3.61, "FC300S|4000x2250|3.6"},    {24, "FC300S|4000x2250|24.0"},
               {4.55, "FC300S|4000x2250|4.5"},     {NAN, "FC300S|4000x2250|nan"},
               {INFINITY, "FC300S|4000x2250|inf"}, {-INFINITY, "FC300S|4000x2250|-inf"}};
  for (const auto& c : cases) {
    m.focal_mm = c.focal;
    EXPECT_EQ(camera_key(m), c.want);
  }
}

// The real flight: every photo usable, placed where PROJ puts it, in 3 lines of 6 shots.
TEST(CollectImages, RealFlightFormsThreeLines) {
  TSL_REQUIRE_SHARED_DATA();
  Config c;
  c.input = {(test::shared_data_dir() / "dji-phantom3-brighton-beach").string()};
  c.workers = 4;
  auto run = run_stage(c);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  const ImageSet& set = *run.result;
  ASSERT_EQ(set.images.size(), 18u);
  EXPECT_TRUE(set.skipped.empty());
  EXPECT_EQ(set.zone, 15);
  EXPECT_EQ(run.lines.back(), "  UTM zone 15N (EPSG:32615), median rel. alt 40.1 m");

  if (test::have_tool("cs2cs")) {
    std::string in;
    for (const ImageMeta& m : set.images)
      in += format("{} {} 0\n", shortest_positional(m.lon), shortest_positional(m.lat));
    test::TempDir tmp;
    test::write_file_text(tmp / "in.txt", in);
    auto r = test::run_command("cs2cs -f %.6f +proj=longlat +datum=WGS84 +to +proj=utm +zone=15 +datum=WGS84 " +
                               test::shell_quote((tmp / "in.txt").string()));
    std::istringstream out(r.out);
    for (size_t i = 0; i < set.images.size(); ++i) {
      double e, n, z;
      out >> e >> n >> z;
      EXPECT_NEAR(set.positions[i][0] + set.origin_e, e, 1e-3) << i;
      EXPECT_NEAR(set.positions[i][1] + set.origin_n, n, 1e-3) << i;
    }
  }

  // Photos DJI_0018..0035 in capture order: lines of 6, flown alternately NE and SW.
  for (int line = 0; line < 3; ++line) {
    const Vec3& first = set.positions[6 * line];
    const Vec3& last = set.positions[6 * line + 5];
    const double length = std::hypot(last[0] - first[0], last[1] - first[1]);
    EXPECT_NEAR(length / 5, 13.5, 1.5) << "shot spacing on line " << line;
  }
  // Line spacing: distance between line centres across the flight direction.
  Vec3 centre[3] = {};
  for (int line = 0; line < 3; ++line)
    for (int k = 0; k < 6; ++k)
      for (int a = 0; a < 2; ++a) centre[line][a] += set.positions[6 * line + k][a] / 6;
  const double dir_e = set.positions[5][0] - set.positions[0][0], dir_n = set.positions[5][1] - set.positions[0][1];
  const double len = std::hypot(dir_e, dir_n);
  for (int line = 1; line < 3; ++line) {
    const double de = centre[line][0] - centre[line - 1][0], dn = centre[line][1] - centre[line - 1][1];
    const double across = std::fabs(de * dir_n - dn * dir_e) / len;
    EXPECT_NEAR(across, 25.5, 2.0) << "between lines " << line - 1 << " and " << line;
  }
}

}  // namespace
}  // namespace tsl
