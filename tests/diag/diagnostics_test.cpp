/*
 * Tests the helpers that build a diagnostics archive beside a report, and writing the archive from
 * start to end. The small helpers derive the archive and stem paths, format report numbers, seam
 * summaries and log lines as text, order photos, and name one archive member per frame.
 * write_report writes a report JSON into a temporary folder, with an optional parsed configuration
 * and extra members. The archive tests pass that report to write_diagnostics and check the result,
 * the files left in the folder and, where unzip is installed, the member list.
 */
#include "diag/diagnostics.h"

#include <gtest/gtest.h>

#include "config/parse_args.h"
#include "support/test_util.h"

namespace tsl {
namespace {

TEST(DiagnosticsPaths, ArchiveBesideTheReportNeverOverIt) {
  struct Case {
    const char* report;
    const char* zip;
    const char* stem;
  };
  // Only a "_report.json" ending is swapped for "_diagnostics.zip". Any other name loses its
  // extension and gains the suffix, so "out/result.json" gives the stem "out/result" and the
  // archive "out/result_diagnostics.zip".
  const Case cases[] = {
      {"out/ortho_report.json", "out/ortho_diagnostics.zip", "out/ortho"},
      {"ortho_report.json", "ortho_diagnostics.zip", "ortho"},
      {"out/result.json", "out/result_diagnostics.zip", "out/result"},  // would otherwise replace the report
      {"out/report", "out/report_diagnostics.zip", "out/report"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagnostics_zip_path(c.report), std::filesystem::path(c.zip)) << c.report;
    EXPECT_EQ(diagnostics_stem(c.report), c.stem) << c.report;
  }
}

TEST(DiagnosticsText, NumberTextHasOneDecimalOrNan) {
  JsonValue o = JsonValue::empty_object();
  o.set_f64("num", 3.14159);
  o.set_bool("yes", true);
  o.set_str("text", " 2.56 ");
  o.set_str("word", "x");
  o.set("null", nullptr);
  o.set_f64s("list", {1.0});
  // Values are rounded to one decimal: 3.14159 gives "3.1", and true reads as 1.0. Text is trimmed
  // and parsed, so " 2.56 " gives "2.6". A word, null, an array or a missing key gives "nan".
  const std::pair<const char*, const char*> cases[] = {{"num", "3.1"},  {"yes", "1.0"},  {"text", "2.6"},
                                                       {"word", "nan"}, {"null", "nan"}, {"list", "nan"},
                                                       {"missing", "nan"}};
  for (const auto& [key, text] : cases) EXPECT_EQ(json_number_text(o, key), text) << key;
}

// Regression: a build of one photo closed with "seams median nan cm (same line nan, cross line
// nan, frame edges nan)".
TEST(DiagnosticsText, SeamSummarySaysWhatWasMeasured) {
  struct Case {
    const char* name;
    const char* summary;
    const char* text;
  };
  // A pair count of zero, or no count at all, reads as "no overlap". A count with a null median
  // names the count. A null median of one kind reads "none" while the others keep one decimal.
  const Case cases[] = {
      {"one photo", R"({"pairs": 0, "grid_cm": 17.4, "median_cm": null, "sequence_median_cm": null,
                       "side_median_cm": null, "edge_median_cm": null})",
       "no seams: no two photos overlap"},
      {"pairs without a valid sample", R"({"pairs": 3, "median_cm": null})", "no seam measured over 3 overlapping pairs"},
      {"one strip", R"({"pairs": 4, "median_cm": 2.46, "sequence_median_cm": 2.46, "side_median_cm": null,
                       "edge_median_cm": 3.0})",
       "seams median 2.5 cm (same line 2.5, cross line none, frame edges 3.0)"},
      {"empty summary", "{}", "no seams: no two photos overlap"},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output, because the expected texts alone do not show which
    // case failed.
    SCOPED_TRACE(c.name);
    auto summary = json_parse(c.summary);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(seam_summary_text(*summary), c.text);
  }
}

TEST(DiagnosticsText, ReportLogLinesKeepOnlyTexts) {
  auto r = json_parse(R"({"log": ["a", 1, null, "b"]})");
  ASSERT_TRUE(r);
  // Entries that are not strings are dropped. A missing "log", or a "log" that is not an array,
  // gives no lines rather than an error.
  EXPECT_EQ(report_log_lines(*r), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(report_log_lines(JsonValue::empty_object()).empty());
  EXPECT_TRUE(report_log_lines(*json_parse(R"({"log": "a"})")).empty());
}

TEST(DiagnosticsOrder, CaptureTimeThenFileName) {
  auto photo = [](const char* time, const char* name) {
    ImageMeta m;
    m.time = time;
    m.path = std::string("/x/") + name;
    return m;
  };
  // Photos are ordered by their time text first, so the earlier shot comes first even when its
  // file name sorts later.
  EXPECT_TRUE(capture_order_cmp(photo("2024:01:01 10:00:00", "b.jpg"), photo("2024:01:01 10:00:01", "a.jpg")));
  EXPECT_TRUE(capture_order_cmp(photo("2024:01:01 10:00:00", "a.jpg"), photo("2024:01:01 10:00:00", "b.jpg")));
  EXPECT_TRUE(capture_order_cmp(photo("", "z.jpg"), photo("2024", "a.jpg")));  // shorter text first
  // Equal photos must compare false, because a sort comparator has to be a strict weak ordering.
  EXPECT_FALSE(capture_order_cmp(photo("t", "a.jpg"), photo("t", "a.jpg")));
}

TEST(DiagnosticsZip, FramesOfSameNamedPhotosEachKeepAMember) {
  // Two flights numbered alike in two folders (and a stem that differs in case only): every
  // frame needs its own member, or unpacking the archive loses one.
  std::vector<ImageMeta> photos(6);
  // Stems collide regardless of case, and every member gets the extension ".jpg". The third
  // DJI_0001 becomes "_3". The file "DJI_0001_2" then collides with the generated "DJI_0001_2" and
  // becomes "DJI_0001_2_2".
  const char* paths[] = {"/a/DJI_0001.JPG", "/b/DJI_0001.JPG", "/c/dji_0001.dng",
                         "/a/DJI_0001_2.JPG", "/a/DJI_0002.JPG", "/b/DJI_0002.JPG"};
  for (size_t i = 0; i < photos.size(); ++i) photos[i].path = paths[i];
  EXPECT_EQ(frame_member_names(photos),
            (std::vector<std::string>{"images/DJI_0001.jpg", "images/DJI_0001_2.jpg", "images/dji_0001_3.jpg",
                                      "images/DJI_0001_2_2.jpg", "images/DJI_0002.jpg", "images/DJI_0002_2.jpg"}));
}

// A report of the sample flight's photos; `extra` members are set on it.
std::filesystem::path write_report(const test::TempDir& dir, const std::string& name, bool with_config,
                                   const std::vector<std::pair<std::string, JsonValue>>& extra = {}) {
  JsonValue r = JsonValue::empty_object();
  r.set_str("version", "test");
  if (with_config) {
    // The cache folder lies inside the temporary folder, so parsing the sample flight's options
    // writes nothing outside it.
    const std::vector<std::string> words = {(test::source_dir() / "samples/flight").string(), "--cache-dir",
                                            (dir / "cache").string()};
    auto options = parse_args(words);
    EXPECT_TRUE(options);
    r.set("config", std::move(*options));
  } else {
    r.set("config", nullptr);
  }
  // Extra members are set after "config", so a test can add placement members such as origin_utm
  // or override earlier ones.
  for (const auto& [k, v] : extra) r.set(k, v);
  const std::filesystem::path path = dir / name;
  std::string text;
  json_write(r, text, true);
  test::write_file_text(path, text);
  return path;
}

TEST(DiagnosticsZip, ReportWithoutConfigurationWritesNothing) {
  test::TempDir dir;
  const auto report = write_report(dir, "x_report.json", false);
  auto r = write_diagnostics(report, std::nullopt, 2048, true, true, FlowOptions{});
  ASSERT_FALSE(r);
  // The message tells the user to rebuild, because the archive cannot be made without the stored
  // configuration.
  EXPECT_EQ(r.error(), "report has no stored configuration (made with an older version) - rebuild once");
  // The failure is reported before any archive file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "x_diagnostics.zip"));
}

TEST(DiagnosticsZip, FailedRunLeavesTheEarlierArchiveAndNoPartialFile) {
  test::TempDir dir;
  // No origin_utm / size_px: the seam grid cannot be placed.
  const auto report = write_report(dir, "x_report.json", true);
  test::write_file_text(dir / "x_diagnostics.zip", "earlier archive");
  // The failure comes from placing the seam grid, after the configuration check has passed.
  auto r = write_diagnostics(report, std::nullopt, 64, false, true, FlowOptions{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("origin_utm"), std::string::npos) << r.error();
  EXPECT_EQ(test::read_file_text(dir / "x_diagnostics.zip"), "earlier archive");
  // No file with "partial" in its name may remain in the folder after the failed run.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
}

TEST(DiagnosticsZip, ArchiveOfAReportWithoutShotsHoldsTheFixedMembers) {
  test::TempDir dir;
  const auto report = write_report(dir, "result.json", true,
                                   {{"origin_utm", JsonValue::from_f64s({446700, 5205480})},
                                    {"size_px", JsonValue::from_f64s({100, 80})},
                                    {"gsd_m", 0.5}});
  // A side file is packed only if it is a regular file, so a folder with the preview's name is
  // skipped.
  std::filesystem::create_directory(dir / "result_preview.jpg");  // a folder named like a file is left out
  // Regression: the DSM of an earlier build beside the report was packed as this build's.
  test::write_file_text(dir / "result_dsm.tif", "an earlier build's terrain");
  test::write_file_text(dir / "result_preview_mask.png", "an earlier build's mask");
  auto r = write_diagnostics(report, std::vector<std::string>{"one", "two"}, 64, false, true, FlowOptions{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->zip_path, dir / "result_diagnostics.zip");
  EXPECT_EQ(test::read_file_text(report).substr(0, 1), "{");  // the report is untouched
  // The report has no shots, so no pairs are measured and the median stays null.
  EXPECT_EQ(r->summary["pairs"].as_f64(), 0.0);
  EXPECT_TRUE(r->summary["median_cm"].is_null());
  // The member checks run only where unzip is installed. Without it, the test still checks the
  // returned paths and summary.
  if (test::have_tool("unzip")) {
    const auto list = test::run_command("unzip -Z1 " + test::shell_quote(r->zip_path.string()));
    // These are the fixed members, in the order they are written.
    EXPECT_EQ(list.out, "report.json\nconfig.json\nlog.txt\nseams.json\nseams.jpg\n");
    const auto log = test::run_command("unzip -p " + test::shell_quote(r->zip_path.string()) + " log.txt");
    // The log lines are joined with newlines, with no newline after the last one.
    EXPECT_EQ(log.out, "one\ntwo");
  }
}

// The DSM and the previews are packed when the report names the terrain archive and the
// preview.
TEST(DiagnosticsZip, SideFilesTheReportNamesArePacked) {
  // The whole test is the member listing, so it is skipped when unzip is missing.
  if (!test::have_tool("unzip")) GTEST_SKIP() << "unzip not installed";
  test::TempDir dir;
  const auto report = write_report(dir, "result_report.json", true,
                                   {{"origin_utm", JsonValue::from_f64s({446700, 5205480})},
                                    {"size_px", JsonValue::from_f64s({100, 80})},
                                    {"gsd_m", 0.5},
                                    {"surface_file", (dir / "result_surface.npz").string()},
                                    {"preview", (dir / "result_preview.jpg").string()}});
  for (const char* name : {"result_dsm.tif", "result_preview.jpg", "result_preview_mask.png"})
    test::write_file_text(dir / name, name);
  auto r = write_diagnostics(report, std::vector<std::string>{"one"}, 64, false, true, FlowOptions{});
  ASSERT_TRUE(r) << r.error();
  const auto list = test::run_command("unzip -Z1 " + test::shell_quote(r->zip_path.string()));
  // Naming surface_file brings in the DSM beside the report, and naming the preview brings in the
  // preview and its mask. They follow the fixed members.
  EXPECT_EQ(list.out, "report.json\nconfig.json\nlog.txt\nseams.json\nseams.jpg\ndsm.tif\npreview.jpg\npreview_mask.png\n");
}

}  // namespace
}  // namespace tsl
