#include "pipeline/reuse_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/camera_fixtures.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "util/npy.h"
#include "util/text.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

constexpr Mat3 NADIR = {1, 0, 0, 0, -1, 0, 0, 0, -1};
// Nadir turned 90 degrees about the vertical: image right points south.
constexpr Mat3 TURNED = {0, -1, 0, -1, 0, 0, 0, 0, -1};

// Three photos of one camera (key "FC300S|4000x3000|3.6") in zone 33 north, origin
// (500000, 5400000), metadata poses nadir 100 m up at east 0, 40 and 80.
ImageSet three_photos() {
  ImageSet set;
  set.zone = 33;
  set.origin_e = 500000;
  set.origin_n = 5400000;
  for (int k = 0; k < 3; ++k) {
    ImageMeta m;
    m.path = format("/flight/DJI_000{}.JPG", k + 1);
    m.model = "FC300S";
    m.width = 4000;
    m.height = 3000;
    m.focal_mm = 3.6;
    m.lens = test::pinhole_4000x3000();
    set.images.push_back(m);
    set.rotations.push_back(NADIR);
    set.positions.push_back({40.0 * k, 0.0, 100.0});
  }
  return set;
}

std::string json_quoted(const fs::path& path) { return json_to_string(JsonValue(path.string())); }

struct Loaded {
  std::expected<ReusedSolution, std::string> result;
  std::vector<std::string> lines;
};

Loaded load(const test::TempDir& dir, const std::string& report, ImageSet& set, bool dsm = true) {
  test::write_file_text(dir / "old_report.json", report);
  test::LogCapture log;
  auto r = load_reuse_report(dir / "old_report.json", dsm, set);
  return {std::move(r), log.lines()};
}

const char* const SHOT_2 =
    R"({"file": "DJI_0002.JPG", "E": 500041.5, "N": 5400002, "h": 99.5,
        "R": [[0, -1, 0], [-1, 0, 0], [0, 0, -1]], "gain": [1.1, 0.9, 1.05]})";

TEST(ReuseReport, PosesAndGainsByFileName) {
  test::TempDir dir;
  ImageSet set = three_photos();
  // Photo 3 has no shot; photo 1's first shot lacks "R" and is passed over; of two shots with
  // "R" the first wins; a gain of 4 values is ignored.
  const std::string report = format(
      R"({{"epsg": 32633, "ground_z": "-2.5", "adjustment": {{"rms": 0.3}}, "tie_pairs": [[0, 1, 50]],
          "shots": [7, {{"file": "DJI_0001.JPG", "E": 1}},
                    {{"file": "DJI_0001.JPG", "E": 499999, "N": 5399999, "h": 101, "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]],
                      "gain": [1, 2, 3, 4]}},
                    {{"file": "DJI_0001.JPG", "E": 0, "N": 0, "h": 0, "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]]}},
                    {}]}})",
      SHOT_2);
  Loaded got = load(dir, report, set);
  ASSERT_TRUE(got.result.has_value()) << got.result.error();
  const ReusedSolution& s = *got.result;
  EXPECT_EQ(s.positions[0], (Vec3{-1, -1, 101}));
  EXPECT_EQ(s.gains[0], (Gain{1, 1, 1}));
  EXPECT_EQ(s.rotations[1], TURNED);
  EXPECT_EQ(s.positions[1], (Vec3{41.5, 2, 99.5}));
  EXPECT_EQ(s.gains[1], (Gain{1.1, 0.9, 1.05}));
  EXPECT_EQ(s.rotations[2], NADIR);
  EXPECT_EQ(s.positions[2], (Vec3{80, 0, 100}));
  EXPECT_EQ(s.gains[2], (Gain{1, 1, 1}));
  EXPECT_EQ(s.ground_z, -2.5);
  EXPECT_FALSE(s.surface.z.has_value());
  EXPECT_EQ(s.surface.z0, -2.5);
  EXPECT_EQ(json_to_string(s.adjustment), R"({"rms": 0.3})");
  // Shots 0 and 1 (the number 7 and the shot without "R") gave no photo its pose.
  EXPECT_EQ(json_to_string(s.tie_pairs), "[]");
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{
                "  warning: DJI_0001.JPG in the report has no usable gain (three numbers above 0) - gain 1 used",
                "[2-5/6] reusing solved poses + gains from old_report.json (2/3 images)"}));
}

// Regression: a shot with a missing or malformed rotation or position was taken as zeros,
// which lost the photo (a zero rotation) or stretched the output box to the UTM origin.
TEST(ReuseReport, ShotsWithoutAUsablePoseKeepTheMetadataPose) {
  const std::string good_r = "[[0, -1, 0], [-1, 0, 0], [0, 0, -1]]";
  struct Case {
    std::string name, shot;
  };
  const Case cases[] = {
      {"zero rotation", R"("R": [[0, 0, 0], [0, 0, 0], [0, 0, 0]], "E": 500000, "N": 5400000, "h": 90)"},
      {"rotation not an array", R"("R": 5, "E": 500000, "N": 5400000, "h": 90)"},
      {"rotation row too short", R"("R": [[0, -1], [-1, 0, 0], [0, 0, -1]], "E": 500000, "N": 5400000, "h": 90)"},
      {"NaN in the rotation", R"("R": [[0, -1, 0], [-1, NaN, 0], [0, 0, -1]], "E": 500000, "N": 5400000, "h": 90)"},
      {"text in the rotation", R"("R": [[0, -1, 0], [-1, "x", 0], [0, 0, -1]], "E": 500000, "N": 5400000, "h": 90)"},
      {"scaled rotation", R"("R": [[0, -2, 0], [-2, 0, 0], [0, 0, -2]], "E": 500000, "N": 5400000, "h": 90)"},
      {"mirror, not a rotation", R"("R": [[0, 1, 0], [-1, 0, 0], [0, 0, -1]], "E": 500000, "N": 5400000, "h": 90)"},
      {"missing E", R"("R": )" + good_r + R"(, "N": 5400000, "h": 90)"},
      {"missing h", R"("R": )" + good_r + R"(, "E": 500000, "N": 5400000)"},
      {"infinite N", R"("R": )" + good_r + R"(, "E": 500000, "N": Infinity, "h": 90)"},
      {"null E", R"("R": )" + good_r + R"(, "E": null, "N": 5400000, "h": 90)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ImageSet set = three_photos();
    const std::string report = format(
        R"({{"epsg": 32633, "shots": [{{"file": "DJI_0001.JPG", {}, "gain": [2, 2, 2]}}, {}]}})", c.shot, SHOT_2);
    Loaded got = load(dir, report, set);
    ASSERT_TRUE(got.result.has_value()) << got.result.error();
    EXPECT_EQ(got.result->rotations[0], NADIR);
    EXPECT_EQ(got.result->positions[0], (Vec3{0, 0, 100}));
    EXPECT_EQ(got.result->gains[0], (Gain{1, 1, 1}));
    EXPECT_EQ(got.result->rotations[1], TURNED);
    EXPECT_EQ(got.lines, (std::vector<std::string>{
                             "  warning: DJI_0001.JPG in the report has no usable pose - metadata pose used",
                             "[2-5/6] reusing solved poses + gains from old_report.json (1/3 images)"}));
  }
}

// Regression: a camera at or under the ground plane sees it behind itself, and the render put
// a mirrored footprint there: a report with a ground_z of 9000 m over photos taken 100 m up
// rendered a 14 km mosaic "successfully". The plane must lie below every camera.
TEST(ReuseReport, GroundPlaneAboveACameraIsAnError) {
  struct Case {
    std::string name, report, error;  // error: "" when the report is usable
  };
  auto with_h = [](const std::string& h) {
    return R"({"file": "DJI_0002.JPG", "E": 500041.5, "N": 5400002, "h": )" + h +
           R"(, "R": [[0, -1, 0], [-1, 0, 0], [0, 0, -1]]})";
  };
  const Case cases[] = {
      {"ground under every camera", format(R"({{"epsg": 32633, "ground_z": 4, "shots": [{}]}})", with_h("99.5")), ""},
      {"ground above the metadata poses",
       R"({"epsg": 32633, "ground_z": 9000, "shots": []})",
       "ground_z 9000.0 lies above the camera of DJI_0001.JPG (h 100.0)"},
      {"reused camera under the ground", format(R"({{"epsg": 32633, "ground_z": 4, "shots": [{}]}})", with_h("-50")),
       "ground_z 4.0 lies above the camera of DJI_0002.JPG (h -50.0)"},
      {"reused camera at the ground", format(R"({{"epsg": 32633, "ground_z": 4, "shots": [{}]}})", with_h("4")),
       "ground_z 4.0 lies above the camera of DJI_0002.JPG (h 4.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ImageSet set = three_photos();
    Loaded got = load(dir, c.report, set, false);
    if (c.error.empty()) {
      EXPECT_TRUE(got.result.has_value()) << got.result.error();
    } else {
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(got.result.error(), format("bad report {}: {}", (dir / "old_report.json").string(), c.error));
    }
  }
}

// Regression: drones number every flight's photos from DJI_0001, so a report of another flight
// in the same UTM zone matched every photo by name and rendered this flight's photos where
// the other one was flown, kilometres away, without a word.
TEST(ReuseReport, ShotOfAnotherFlightKeepsTheMetadataPose) {
  struct Case {
    std::string name;
    double east, north;  // of DJI_0001.JPG's shot; its photo was taken at 500000, 5400000
    bool used;
  };
  {
    SCOPED_TRACE("every shot of another flight");
    test::TempDir dir;
    ImageSet set = three_photos();
    Loaded got = load(dir, R"({"epsg": 32633, "shots": [{"file": "DJI_0001.JPG", "E": 500000, "N": 5402200, "h": 90,
                                 "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]]}]})",
                      set);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(),
              "--reuse report is from another flight: its shots of these photos lie 2200 m or more from where they "
              "were taken");
  }
  const Case cases[] = {
      {"solved 99 m away", 500070, 5400070, true},
      {"2.2 km away", 500000, 5402200, false},
      {"101 m away", 500101, 5400000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ImageSet set = three_photos();
    const std::string report = format(
        R"({{"epsg": 32633, "shots": [{{"file": "DJI_0001.JPG", "E": {}, "N": {}, "h": 90,
              "R": [[0, -1, 0], [-1, 0, 0], [0, 0, -1]], "gain": [2, 2, 2]}}, {}]}})",
        c.east, c.north, SHOT_2);
    Loaded got = load(dir, report, set);
    ASSERT_TRUE(got.result.has_value()) << got.result.error();
    if (c.used) {
      EXPECT_EQ(got.result->positions[0], (Vec3{c.east - 500000, c.north - 5400000, 90}));
      EXPECT_EQ(got.lines.back(), "[2-5/6] reusing solved poses + gains from old_report.json (2/3 images)");
    } else {
      EXPECT_EQ(got.result->rotations[0], NADIR);
      EXPECT_EQ(got.result->positions[0], (Vec3{0, 0, 100}));
      EXPECT_EQ(got.result->gains[0], (Gain{1, 1, 1}));
      const double shift = std::hypot(c.east - 500000, c.north - 5400000);
      EXPECT_EQ(got.lines, (std::vector<std::string>{
                               format("  warning: DJI_0001.JPG in the report lies {:.0} m from where the photo was "
                                      "taken - metadata pose used",
                                      shift),
                               "[2-5/6] reusing solved poses + gains from old_report.json (1/3 images)"}));
    }
    EXPECT_EQ(got.result->rotations[1], TURNED);
  }
}

// Regression: a photo replaced by another one of the same name (a leg flown again and copied
// over the first) took the replaced photo's pose and gain without a word. A shot whose capture
// time differs from the photo's is another photo's; a missing time on either side proves
// nothing.
TEST(ReuseReport, ShotOfAReplacedPhotoKeepsTheMetadataPose) {
  struct Case {
    std::string name;
    std::string shot_time;  // JSON value of the shot's "time", empty: no member
    std::string photo_time;
    bool used;
  };
  const Case cases[] = {
      {"same time", R"("2024:05:14 10:30:00")", "2024:05:14 10:30:00", true},
      {"another time", R"("2024:05:14 10:30:00")", "2024:06:01 09:12:44", false},
      {"photo without a time", R"("2024:05:14 10:30:00")", "", true},
      {"shot without a time", "", "2024:06:01 09:12:44", true},
      {"shot with an empty time", R"("")", "2024:06:01 09:12:44", true},
      {"shot time not a text", "7", "2024:06:01 09:12:44", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ImageSet set = three_photos();
    set.images[0].time = c.photo_time;
    const std::string time_member = c.shot_time.empty() ? "" : format(R"("time": {},)", c.shot_time);
    const std::string report = format(
        R"({{"epsg": 32633, "shots": [{{"file": "DJI_0001.JPG", {} "E": 500003, "N": 5400004, "h": 90,
              "R": [[0, -1, 0], [-1, 0, 0], [0, 0, -1]], "gain": [2, 2, 2]}}, {}]}})",
        time_member, SHOT_2);
    Loaded got = load(dir, report, set);
    ASSERT_TRUE(got.result.has_value()) << got.result.error();
    if (c.used) {
      EXPECT_EQ(got.result->positions[0], (Vec3{3, 4, 90}));
      EXPECT_EQ(got.result->gains[0], (Gain{2, 2, 2}));
      EXPECT_EQ(got.lines, std::vector<std::string>{"[2-5/6] reusing solved poses + gains from old_report.json (2/3 images)"});
    } else {
      EXPECT_EQ(got.result->rotations[0], NADIR);
      EXPECT_EQ(got.result->positions[0], (Vec3{0, 0, 100}));
      EXPECT_EQ(got.result->gains[0], (Gain{1, 1, 1}));
      EXPECT_EQ(got.lines, (std::vector<std::string>{
                               "  warning: DJI_0001.JPG was taken at 2024:06:01 09:12:44, its shot in the report at "
                               "2024:05:14 10:30:00 - metadata pose used",
                               "[2-5/6] reusing solved poses + gains from old_report.json (1/3 images)"}));
    }
  }
}

// Regression: two folders of one site, each numbered from DJI_0001, give photos of the same
// name; the second folder's photo took the first one's pose from the report.
TEST(ReuseReport, SameNameFromTwoFoldersTakesItsOwnShot) {
  test::TempDir dir;
  ImageSet set = three_photos();
  set.images[2].path = "/flight2/DJI_0001.JPG";
  const std::string report = R"({"epsg": 32633, "shots": [
      {"file": "DJI_0001.JPG", "path": "/flight/DJI_0001.JPG", "E": 500001, "N": 5400000, "h": 99,
       "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]]},
      {"file": "DJI_0001.JPG", "path": "/flight2/DJI_0001.JPG", "E": 500081, "N": 5400000, "h": 98,
       "R": [[0, -1, 0], [-1, 0, 0], [0, 0, -1]]}]})";
  Loaded got = load(dir, report, set);
  ASSERT_TRUE(got.result.has_value()) << got.result.error();
  EXPECT_EQ(got.result->positions[0], (Vec3{1, 0, 99}));
  EXPECT_EQ(got.result->rotations[0], NADIR);
  EXPECT_EQ(got.result->positions[2], (Vec3{81, 0, 98}));
  EXPECT_EQ(got.result->rotations[2], TURNED);
  // Paths that match no shot (a reuse from another folder) fall back to the file name.
  ImageSet moved = three_photos();
  moved.images[0].path = "/elsewhere/DJI_0001.JPG";
  Loaded by_name = load(dir, report, moved);
  ASSERT_TRUE(by_name.result.has_value());
  EXPECT_EQ(by_name.result->positions[0], (Vec3{1, 0, 99}));
  // Regression: the whole project moved (copied to another disk) matches by name only, and
  // the second folder's photo took the first one's shot, refused for its capture time or
  // rendered at the other photo's place. The folder names it keeps tell the shots apart, and
  // so does the capture time where the folders were renamed too.
  const std::string timed_report = R"({"epsg": 32633, "shots": [
      {"file": "DJI_0001.JPG", "path": "/flight/DJI_0001.JPG", "E": 500001, "N": 5400000, "h": 99,
       "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]], "time": "2024:05:14 10:30:00"},
      {"file": "DJI_0001.JPG", "path": "/flight2/DJI_0001.JPG", "E": 500081, "N": 5400000, "h": 98,
       "R": [[0, -1, 0], [-1, 0, 0], [0, 0, -1]], "time": "2024:05:14 11:02:00"}]})";
  struct Moved {
    const char* name;
    const char* first;  // paths of photos 1 and 3, both named DJI_0001.JPG
    const char* third;
    const char* first_time;  // capture times, empty: none recorded
    const char* third_time;
  };
  const Moved moves[] = {
      {"folder names kept", "/backup/flight/DJI_0001.JPG", "/backup/flight2/DJI_0001.JPG", "", ""},
      {"folders renamed", "/morning/DJI_0001.JPG", "/late morning/DJI_0001.JPG", "2024:05:14 10:30:00",
       "2024:05:14 11:02:00"},
  };
  for (const Moved& m : moves) {
    SCOPED_TRACE(m.name);
    ImageSet moved_both = three_photos();
    moved_both.images[0].path = m.first;
    moved_both.images[0].time = m.first_time;
    moved_both.images[2].path = m.third;
    moved_both.images[2].time = m.third_time;
    Loaded got_moved = load(dir, timed_report, moved_both);
    ASSERT_TRUE(got_moved.result.has_value()) << got_moved.result.error();
    EXPECT_EQ(got_moved.result->positions[0], (Vec3{1, 0, 99}));
    EXPECT_EQ(got_moved.result->positions[2], (Vec3{81, 0, 98}));
    EXPECT_EQ(got_moved.lines.back(), "[2-5/6] reusing solved poses + gains from old_report.json (2/3 images)");
  }
  // Folder names that are not UTF-8 (Latin-1 "\xE9") are written into the report with U+FFFD
  // in their place; the photo still finds its own shot by path, not the first of its name.
  ImageSet latin = three_photos();
  latin.images[0].path = "/caf\xE9 1/DJI_0001.JPG";
  latin.images[2].path = "/caf\xE9 2/DJI_0001.JPG";
  const std::string latin_report = R"({"epsg": 32633, "shots": [
      {"file": "DJI_0001.JPG", "path": "/caf\ufffd 1/DJI_0001.JPG", "E": 500001, "N": 5400000, "h": 99,
       "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]]},
      {"file": "DJI_0001.JPG", "path": "/caf\ufffd 2/DJI_0001.JPG", "E": 500081, "N": 5400000, "h": 98,
       "R": [[0, -1, 0], [-1, 0, 0], [0, 0, -1]]}]})";
  Loaded by_latin_path = load(dir, latin_report, latin);
  ASSERT_TRUE(by_latin_path.result.has_value()) << by_latin_path.result.error();
  EXPECT_EQ(by_latin_path.result->positions[0], (Vec3{1, 0, 99}));
  EXPECT_EQ(by_latin_path.result->positions[2], (Vec3{81, 0, 98}));
}

// Regression: the report's tie pairs and ties per image number the earlier build's photos. A
// reuse over another image set (a photo renamed or left out, one added) copied them as they
// were, so that the report joined other photos than the tied ones and the studio drew its
// tie graph between them.
TEST(ReuseReport, TiePairsNameThisSetsPhotos) {
  // The earlier build: DJI_0001..3 at east 0, 40 and 80, photo 1 tied to 2 and 3, 2 to 3.
  const std::string report = R"({"epsg": 32633,
      "adjustment": {"tie_points": 120, "ties_per_image": [90, 80, 70], "unconnected": []},
      "tie_pairs": [[0, 1, 50], [0, 2, 40], [1, 2, 30]],
      "shots": [
        {"file": "DJI_0001.JPG", "path": "/flight/DJI_0001.JPG", "E": 500000, "N": 5400000, "h": 100,
         "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]], "time": "2024:05:14 10:30:00"},
        {"file": "DJI_0002.JPG", "path": "/flight/DJI_0002.JPG", "E": 500040, "N": 5400000, "h": 100,
         "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]]},
        {"file": "DJI_0003.JPG", "path": "/flight/DJI_0003.JPG", "E": 500080, "N": 5400000, "h": 100,
         "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]]}]})";
  struct Case {
    std::string name;
    std::vector<std::string> paths;  // this build's photos, in set order
    std::string photo_1_time;        // capture time of /flight/DJI_0001.JPG when it is in the set
    std::string tie_pairs;
    std::string ties_per_image;
  };
  const Case cases[] = {
      {"the same photos", {"/flight/DJI_0001.JPG", "/flight/DJI_0002.JPG", "/flight/DJI_0003.JPG"}, "",
       "[[0, 1, 50], [0, 2, 40], [1, 2, 30]]", "[90, 80, 70]"},
      {"the first photo renamed", {"/flight/DJI_0002.JPG", "/flight/DJI_0003.JPG", "/flight/X_0001.JPG"}, "",
       "[[0, 1, 30]]", "[80, 70, 0]"},
      {"the photos in reverse order", {"/flight/DJI_0003.JPG", "/flight/DJI_0002.JPG", "/flight/DJI_0001.JPG"}, "",
       "[[1, 2, 50], [0, 2, 40], [0, 1, 30]]", "[70, 80, 90]"},
      {"one photo left out", {"/flight/DJI_0001.JPG", "/flight/DJI_0003.JPG"}, "", "[[0, 1, 40]]", "[90, 70]"},
      // A replaced photo of the same name keeps its metadata pose: its old ties are not its own.
      {"the first photo replaced",
       {"/flight/DJI_0001.JPG", "/flight/DJI_0002.JPG", "/flight/DJI_0003.JPG"},
       "2024:06:01 09:12:44",
       "[[1, 2, 30]]",
       "[0, 80, 70]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ImageSet set = three_photos();
    set.images.resize(c.paths.size());
    set.rotations.resize(c.paths.size());
    set.positions.resize(c.paths.size());
    for (size_t k = 0; k < c.paths.size(); ++k) {
      set.images[k].path = c.paths[k];
      // Each photo where its metadata put it: the report's shots lie within metres of it.
      const char digit = c.paths[k][c.paths[k].size() - 5];
      set.positions[k] = {40.0 * (digit - '1'), 0.0, 100.0};
      if (c.paths[k] == "/flight/DJI_0001.JPG") set.images[k].time = c.photo_1_time;
    }
    Loaded got = load(dir, report, set);
    ASSERT_TRUE(got.result.has_value()) << got.result.error();
    EXPECT_EQ(json_to_string(got.result->tie_pairs), c.tie_pairs);
    EXPECT_EQ(json_to_string(got.result->adjustment["ties_per_image"]), c.ties_per_image);
    EXPECT_EQ(json_to_string(got.result->adjustment["tie_points"]), "120");
  }
}

// Regression: an unusable gain (infinite, negative) fell back to 1 without a word.
TEST(ReuseReport, GainsOnlyWhenThreeFinitePositiveValues) {
  const std::pair<std::string, Gain> cases[] = {
      {"[1.5, \"0.5\", true]", {1.5, 0.5, 1}}, {"[1, 2]", {1, 1, 1}},    {"[1, 2, 3, 4]", {1, 1, 1}},
      {"[1, NaN, 1]", {1, 1, 1}},                {"[1, 0, 1]", {1, 1, 1}}, {"\"1, 1, 1\"", {1, 1, 1}},
      {"[1, 1e999, 1]", {1, 1, 1}},              {"[1, -2, 1]", {1, 1, 1}},
  };
  const std::string warning =
      "  warning: DJI_0003.JPG in the report has no usable gain (three numbers above 0) - gain 1 used";
  for (const auto& [gain, want] : cases) {
    SCOPED_TRACE(gain);
    test::TempDir dir;
    ImageSet set = three_photos();
    Loaded got = load(dir,
                      format(R"({{"epsg": 32633, "shots": [{{"file": "DJI_0003.JPG", "E": 500000, "N": 5400000,
                                 "h": 1, "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]], "gain": {}}}]}})",
                             gain),
                      set);
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->gains[2], want);
    const bool warned = std::find(got.lines.begin(), got.lines.end(), warning) != got.lines.end();
    EXPECT_EQ(warned, want == (Gain{1, 1, 1}));
  }
}

// Regression: a reused build reported 0 for every photo's corrections, so its report and the
// studio's charts said that no photo had moved from its metadata pose, while the poses taken
// over were the earlier adjustment's. A photo that keeps its metadata pose has none.
TEST(ReuseReport, CorrectionsComeWithThePoses) {
  struct Case {
    const char* name;
    std::string corr;  // the shot's members after "gain"
    double pos, rot;
  };
  const Case cases[] = {
      {"numbers", R"("pos_corr": 0.953, "rot_corr": 1.316)", 0.953, 1.316},
      {"texts as written by hand", R"("pos_corr": " 2.5", "rot_corr": "0.5")", 2.5, 0.5},
      {"absent (an older report)", "", 0, 0},
      {"not lengths", R"("pos_corr": -1, "rot_corr": NaN)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ImageSet set = three_photos();
    const std::string sep = c.corr.empty() ? "" : ", ";
    // Photo 2 takes the shot; photo 3's shot lies 200 m away (another flight's), so it keeps
    // its metadata pose, and its corrections, though given, are not its own.
    Loaded got = load(dir,
                      format(R"({{"epsg": 32633, "shots": [
                                 {{"file": "DJI_0002.JPG", "E": 500041, "N": 5400000, "h": 100,
                                  "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]], "gain": [1, 1, 1]{}{}}},
                                 {{"file": "DJI_0003.JPG", "E": 500280, "N": 5400000, "h": 100,
                                  "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]], "pos_corr": 7, "rot_corr": 7}}]}})",
                             sep, c.corr),
                      set);
    ASSERT_TRUE(got.result.has_value()) << got.result.error();
    EXPECT_EQ(got.result->pos_corr, (std::vector<double>{0, c.pos, 0}));
    EXPECT_EQ(got.result->rot_corr, (std::vector<double>{0, c.rot, 0}));
  }
}

// Regression: the zone refusal named neither the report nor the zones, and a report without
// a usable code was refused as one of a different zone.
TEST(ReuseReport, ZoneCheck) {
  struct Case {
    std::string epsg;
    bool south;
    std::string error;  // empty: accepted; "bad": no usable code
  };
  const Case cases[] = {
      {"32633", false, ""},     {"\"32633\"", false, ""}, {"\" 32633.9 \"", false, ""},
      {"32733", false, "(EPSG:32733; these photos EPSG:32633)"},
      {"32733", true, ""},      {"32633", true, "(EPSG:32633; these photos EPSG:32733)"},
      {"\"x\"", false, "bad"}, {"null", false, "bad"},   {"[32633]", false, "bad"},
      {"NaN", false, "bad"},    {"1e300", false, "bad"},   {"-1", false, "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epsg);
    test::TempDir dir;
    ImageSet set = three_photos();
    set.south = c.south;
    Loaded got = load(dir, format(R"({{"epsg": {}}})", c.epsg), set);
    const std::string report = (dir / "old_report.json").string();
    if (c.error.empty()) {
      EXPECT_TRUE(got.result.has_value()) << got.result.error();
    } else if (c.error == "bad") {
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(got.result.error(), "bad report " + report + ": no usable epsg");
    } else {
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(got.result.error(), "--reuse report " + report + " is from a different UTM zone " + c.error);
    }
  }
  test::TempDir dir;
  ImageSet set = three_photos();
  EXPECT_EQ(load(dir, R"({"shots": []})", set).result.error(),
            "bad report " + (dir / "old_report.json").string() + ": no usable epsg");
}

// Regression: a report none of whose shots matched the photos (renamed since) was reused
// without a word beyond "0/3 images", and the mosaic came out at the metadata placement.
TEST(ReuseReport, NoMatchingShotIsNamed) {
  const std::string warning =
      "  warning: no photo has a usable shot in the report (shots are found by file name): metadata poses used";
  test::TempDir dir;
  ImageSet set = three_photos();
  Loaded none = load(dir, R"({"epsg": 32633, "shots": [{"file": "IMG_1.JPG", "E": 500000, "N": 5400000, "h": 100,
                                                        "R": [[1, 0, 0], [0, -1, 0], [0, 0, -1]]}]})", set);
  ASSERT_TRUE(none.result.has_value()) << none.result.error();
  EXPECT_EQ(std::count(none.lines.begin(), none.lines.end(), warning), 1);
  ImageSet again = three_photos();
  Loaded some = load(dir, format(R"({{"epsg": 32633, "shots": [{}]}})", SHOT_2), again);
  ASSERT_TRUE(some.result.has_value()) << some.result.error();
  EXPECT_EQ(std::count(some.lines.begin(), some.lines.end(), warning), 0);
}

// Regression: the mosaic given in place of its report ("--reuse o.tif") was refused with
// "stream did not contain valid UTF-8", and a JSON file of another kind as a report from a
// different UTM zone. Either is named as no build report, with the report beside it if any.
TEST(ReuseReport, FileThatIsNoReport) {
  test::TempDir dir;
  ImageSet set = three_photos();
  test::write_file_text(dir / "o_report.json", R"({"epsg": 32633, "shots": []})");
  const std::string hint = "; its build's report is " + (dir / "o_report.json").string();
  const std::string plain = " (the _report.json file an earlier build wrote)";
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string tail;
  };
  const Case cases[] = {
      {"o.tif", {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFE}, hint},
      {"o_preview.jpg", {0xFF, 0xD8, 0xFF, 0xE0}, hint},
      {"o_dsm.tif", {'I', 'I', 42, 0}, hint},
      {"o_surface.npz", {'P', 'K', 3, 4}, hint},
      {"other.tif", {'I', 'I', 42, 0, 0x80}, plain},
      {"matches.json", {'[', ']'}, plain},
      {"config.json", {'{', '"', 'a', '"', ':', '1', '}'}, plain},
      {"o.tfw", {'0', '.', '1', '\n'}, hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file_bytes(dir / c.name, c.bytes);
    auto got = load_reuse_report(dir / c.name, true, set);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "--reuse " + (dir / c.name).string() + " is not a build report" + c.tail);
  }
  // The result folder given for its report: the reports in it are named.
  fs::create_directory(dir / "empty");
  EXPECT_EQ(load_reuse_report(dir.path(), true, set).error(),
            "--reuse " + dir.path().string() + " is a folder, not a build report; it holds o_report.json");
  EXPECT_EQ(load_reuse_report(dir / "empty", true, set).error(),
            "--reuse " + (dir / "empty").string() + " is a folder, not a build report");
  // A mosaic larger than any report is named as what it is, not as too large to read.
  {
    std::ofstream big(dir / "big.tif", std::ios::binary);
    big << "II*";
    big.seekp(static_cast<std::streamoff>(DOCUMENT_FILE_LIMIT) + 10);
    big << '\0';
  }
  auto got = load_reuse_report(dir / "big.tif", true, set);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "--reuse " + (dir / "big.tif").string() + " is not a build report (the _report.json file an earlier build wrote)");
}

// A report edited and saved by an editor that begins UTF-8 files with a byte-order mark
// (old Windows Notepad) was refused as no build report.
TEST(ReuseReport, ByteOrderMarkBeforeTheReport) {
  test::TempDir dir;
  ImageSet set = three_photos();
  Loaded got = load(dir, "\xEF\xBB\xBF" + format(R"( {{"epsg": 32633, "shots": [{}]}})", SHOT_2), set);
  ASSERT_TRUE(got.result.has_value()) << got.result.error();
  EXPECT_EQ(got.result->positions[1], (Vec3{41.5, 2, 99.5}));
}

TEST(ReuseReport, FileErrors) {
  test::TempDir dir;
  ImageSet set = three_photos();
  const fs::path missing = dir / "gone_report.json";
  EXPECT_EQ(load_reuse_report(missing, true, set).error(),
            "cannot read " + missing.string() + ": No such file or directory (os error 2)");
  test::write_file_text(dir / "cut_report.json", "{\"epsg\": 32633, ");
  EXPECT_EQ(load_reuse_report(dir / "cut_report.json", true, set).error(),
            "bad report " + (dir / "cut_report.json").string() + ": unexpected end");
  test::write_file_bytes(dir / "bin_report.json", {'{', 0xC3, '}'});
  EXPECT_EQ(load_reuse_report(dir / "bin_report.json", true, set).error(),
            "--reuse " + (dir / "bin_report.json").string() + " is not a build report" +
                " (the _report.json file an earlier build wrote)");
}

// Self-calibration terms replace those of the named camera's photos; a member for another
// camera changes nothing, and terms a camera model cannot hold are ignored with a warning
// (a list of 4 used to reach the lens model and abort the render).
TEST(ReuseReport, SelfCalibrationTerms) {
  test::TempDir dir;
  ImageSet set = three_photos();
  set.images[2].model = "OTHER";
  Loaded got = load(dir, R"({"epsg": 32633, "selfcal": {
      "FC300S|4000x3000|3.6": [0.01, -0.02],
      "FC300S|4000x3000|3.6": [0.01, -0.02, 0.001, 0.002, 0, 0],
      "X7|6000x4000|16.0": [0.5, 0.5],
      "OTHER|4000x3000|3.6": [0.1, 0.2, 0.3, 0.4]}})",
                    set);
  ASSERT_TRUE(got.result.has_value());
  const std::vector<double> six = {0.01, -0.02, 0.001, 0.002, 0, 0};
  EXPECT_EQ(set.images[0].lens->selfcal, six);
  EXPECT_EQ(set.images[1].lens->selfcal, six);
  EXPECT_EQ(set.images[2].lens->selfcal, (std::vector<double>{0, 0}));
  EXPECT_EQ(got.lines.front(),
            "  warning: self-calibration of OTHER|4000x3000|3.6 in the report ignored (4 terms, or not all numbers)");

  ImageSet again = three_photos();
  Loaded nan = load(dir, R"({"epsg": 32633, "selfcal": {"FC300S|4000x3000|3.6": [0.01, NaN]}})", again);
  ASSERT_TRUE(nan.result.has_value());
  EXPECT_EQ(again.images[0].lens->selfcal, (std::vector<double>{0, 0}));

  // Regression: terms of 1e300 (or of 50) passed as finite, and the render of photos 70 m up
  // spread them over a 2000-megapixel mosaic 22000 km across, reported as a success. Each term
  // is bounded at 100 times the adjustment's prior for it.
  const std::pair<std::string, std::string> beyond[] = {
      {"[1e300, 1e300, 1e300, 1e300, 1e300, 1e300]", "term 1 of 6 is 1e300, beyond 10"},
      {"[0.01, -11]", "term 2 of 2 is -11.0, beyond 10"},
      {"[0.01, 0.02, 0.001, 1.5, 0, 0]", "term 4 of 6 is 1.5, beyond 1"},
      {"[0.01, 0.02, 0.001, 0.002, 0, 0.5]", "term 6 of 6 is 0.5, beyond 0.2"},
  };
  for (const auto& [terms, why] : beyond) {
    SCOPED_TRACE(terms);
    ImageSet wild = three_photos();
    Loaded got_wild = load(dir, R"({"epsg": 32633, "selfcal": {"FC300S|4000x3000|3.6": )" + terms + "}}", wild);
    ASSERT_TRUE(got_wild.result.has_value());
    EXPECT_EQ(wild.images[0].lens->selfcal, (std::vector<double>{0, 0}));
    EXPECT_EQ(got_wild.lines.front(), "  warning: self-calibration of FC300S|4000x3000|3.6 in the report ignored (" + why + ")");
  }
}

TEST(ReuseReport, TerrainModel) {
  test::TempDir dir;
  // A 3 x 2 grid whose north-west node lies 10 m east and 20 m north of the origin.
  const std::vector<NamedArray> arrays = {
      {"z0", {std::vector<double>{1.5}, {}}},
      {"E0", {std::vector<double>{500010}, {}}},
      {"N0", {std::vector<double>{5400020}, {}}},
      {"cell", {std::vector<double>{2}, {}}},
      {"Z", {std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3}}},
  };
  ASSERT_TRUE(write_npz(dir / "old_surface.npz", arrays).has_value());
  const std::string with_file =
      format(R"({{"epsg": 32633, "ground_z": 4, "surface_file": {}}})", json_quoted(dir / "old_surface.npz"));
  {
    ImageSet set = three_photos();
    Loaded got = load(dir, with_file, set);
    ASSERT_TRUE(got.result.has_value()) << got.result.error();
    ASSERT_TRUE(got.result->surface.z.has_value());
    EXPECT_EQ(got.result->surface.e0, 10);
    EXPECT_EQ(got.result->surface.n0, 20);
    EXPECT_EQ(got.result->surface.nx, 3u);
    EXPECT_EQ(got.lines.back(), "  reusing DSM old_surface.npz");
  }
  {
    SCOPED_TRACE("a plane surface wanted: the file is not opened");
    ImageSet set = three_photos();
    Loaded got = load(dir, with_file, set, false);
    ASSERT_TRUE(got.result.has_value());
    EXPECT_FALSE(got.result->surface.z.has_value());
    EXPECT_EQ(got.result->surface.z0, 4);
  }
  for (const std::string& file : {(dir / "vanished.npz").string(), dir.path().string()}) {
    SCOPED_TRACE(file);
    ImageSet set = three_photos();
    Loaded got = load(dir, format(R"({{"epsg": 32633, "ground_z": 4, "surface_file": {}}})", json_quoted(file)), set);
    ASSERT_TRUE(got.result.has_value());
    EXPECT_FALSE(got.result->surface.z.has_value());
    EXPECT_EQ(got.result->surface.z0, 4);
  }
  {
    SCOPED_TRACE("a damaged terrain file is an error");
    test::write_file_text(dir / "broken.npz", "not a zip");
    ImageSet set = three_photos();
    Loaded got = load(dir, format(R"({{"epsg": 32633, "surface_file": {}}})", json_quoted(dir / "broken.npz")), set);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_FALSE(got.result.error().empty());
  }
  {
    // Regression: a NaN node passed the height check and ended the render with "no photo
    // footprint reaches the ground", which named neither the terrain file nor its fault.
    SCOPED_TRACE("a terrain height that is not a number is an error naming the file");
    std::vector<NamedArray> holed = arrays;
    std::get<std::vector<float>>(holed[4].second.data)[2] = std::nanf("");
    ASSERT_TRUE(write_npz(dir / "holed.npz", holed).has_value());
    ImageSet set = three_photos();
    Loaded got = load(dir, format(R"({{"epsg": 32633, "surface_file": {}}})", json_quoted(dir / "holed.npz")), set);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(), format("cannot read terrain {}: height not a number", (dir / "holed.npz").string()));
  }
  {
    SCOPED_TRACE("a ground height that is not finite falls back to 0");
    ImageSet set = three_photos();
    Loaded got = load(dir, R"({"epsg": 32633, "ground_z": NaN})", set);
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(got.result->ground_z, 0);
    EXPECT_TRUE(got.result->adjustment.is_null());
    EXPECT_TRUE(got.result->tie_pairs.is_null());
  }
}

// Regression: a report stores its terrain archive's path as its build's output was given,
// relative to the folder that build ran in. A reuse run from another folder rendered on a
// plane without a word, or took another flight's archive at the same relative path.
TEST(ReuseReport, TerrainFileIsFoundBesideTheReport) {
  test::TempDir dir;
  // The same 3 x 2 grid as above, its north-west node `east` m east of the origin.
  auto write_grid = [](const fs::path& path, double east) {
    fs::create_directories(path.parent_path());
    const std::vector<NamedArray> arrays = {
        {"z0", {std::vector<double>{1.5}, {}}},
        {"E0", {std::vector<double>{500000 + east}, {}}},
        {"N0", {std::vector<double>{5400020}, {}}},
        {"cell", {std::vector<double>{2}, {}}},
        {"Z", {std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3}}},
    };
    ASSERT_TRUE(write_npz(path, arrays).has_value());
  };
  // The earlier build ran in "a" with -o out/r.tif; this one runs in "b", where another
  // flight's archive sits at the same relative path.
  write_grid(dir / "a" / "out" / "r_surface.npz", 10);
  write_grid(dir / "b" / "out" / "r_surface.npz", 99);
  const fs::path report = dir / "a" / "out" / "r_report.json";
  // Restores the working folder also when an assertion leaves the test early.
  struct WorkingFolder {
    fs::path before = fs::current_path();
    ~WorkingFolder() { fs::current_path(before); }
  } restore;
  fs::current_path(dir / "b");
  struct Case {
    std::string name, surface_file;
    std::optional<double> e0;  // the grid loaded, or none for the plane
    std::string last_line;
  };
  const Case cases[] = {
      {"relative path of the earlier build", "out/r_surface.npz", 10, "  reusing DSM r_surface.npz"},
      {"the archive found nowhere", "gone/x_surface.npz", std::nullopt,
       "  warning: terrain model gone/x_surface.npz not found - rendering on a plane at the ground height"},
      // Regression: an absolute path was looked for only where it pointed, so a result folder
      // moved or renamed after its build was reused on a plane.
      {"absolute path of a moved folder", (dir / "before_move" / "r_surface.npz").string(), 10,
       "  reusing DSM r_surface.npz"},
      // The archive written with the report wins over another at the path it named.
      {"absolute path to another archive", (dir / "b" / "out" / "r_surface.npz").string(), 10,
       "  reusing DSM r_surface.npz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file_text(report, format(R"({{"epsg": 32633, "ground_z": 4, "surface_file": {}}})",
                                         json_quoted(c.surface_file)));
    ImageSet set = three_photos();
    test::LogCapture log;
    auto got = load_reuse_report(report, true, set);
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.e0) {
      ASSERT_TRUE(got->surface.z.has_value());
      EXPECT_EQ(got->surface.e0, *c.e0);
    } else {
      EXPECT_FALSE(got->surface.z.has_value());
      EXPECT_EQ(got->surface.z0, 4);
    }
    EXPECT_EQ(log.lines().back(), c.last_line);
  }
}

}  // namespace
}  // namespace tsl
