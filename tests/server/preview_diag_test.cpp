// The pieces of the preview and diagnostics endpoints that the loopback tests cannot reach
// cheaply: the request values, the report name of a build, the per-page sequence marks, the
// band assembly of a preview, the seam file reader, and an archive whose report is replaced
// while it is made.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/parse_args.h"
#include "diag/diagnostics.h"
#include "logx.h"
#include "server/body_values.h"
#include "server/diag_endpoint.h"
#include "server/http.h"
#include "server/preview.h"
#include "pipeline/last_run.h"
#include "render/terrain_files.h"
#include "support/test_util.h"
#include "util/error.h"
#include "util/npy.h"
#include "util/text.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

JsonValue body_with(std::string_view key, JsonValue value) {
  JsonValue body = JsonValue::empty_object();
  body.set(key, std::move(value));
  return body;
}

TEST(DiagnosticsEndpoint, RequestValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    JsonValue value;
    uint64_t max_px;
  };
  const std::vector<Case> cases = {
      {JsonValue("800"), 800},   {JsonValue(" 800 "), 800}, {JsonValue("abc"), 2048}, {JsonValue(), 2048},
      {JsonValue(1200.9), 1200}, {JsonValue(true), 64},     {JsonValue(-5.0), 64},    {JsonValue("-5"), 64},
      {JsonValue(nan), 64},      {JsonValue(1e30), UINT64_MAX}, {JsonValue::empty_array(), 2048},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnostics_max_px(body_with("max_px", c.value)), c.max_px) << json_reply_text(c.value);
  EXPECT_EQ(diagnostics_max_px(JsonValue::empty_object()), 2048u);

  EXPECT_TRUE(diagnostics_images(JsonValue::empty_object()));
  EXPECT_FALSE(diagnostics_images(body_with("images", JsonValue(0.0))));
  EXPECT_FALSE(diagnostics_images(body_with("images", JsonValue(false))));
  EXPECT_TRUE(diagnostics_images(body_with("images", JsonValue(nan))));
  EXPECT_TRUE(diagnostics_images(body_with("images", JsonValue(2.0))));
  EXPECT_TRUE(diagnostics_images(body_with("images", JsonValue("0"))));
}

TEST(DiagnosticsEndpoint, ReportNameReplacesOnlyTheFinalSuffix) {
  EXPECT_EQ(report_path_of_output("/data/run.tif_files/ortho.tif"), "/data/run.tif_files/ortho_report.json");
  EXPECT_EQ(report_path_of_output("/data/a.tif/b.tif"), "/data/a.tif/b_report.json");
  EXPECT_EQ(report_path_of_output("out.tif.tif"), "out.tif_report.json");
  EXPECT_EQ(report_path_of_output("ortho"), "ortho_report.json");
}

TEST(BodyValues, LooseNumbers) {
  EXPECT_EQ(body_number(JsonValue(3.5)), 3.5);
  EXPECT_EQ(body_number(JsonValue(true)), 1.0);
  EXPECT_EQ(body_number(JsonValue(" 7 ")), 7.0);
  EXPECT_FALSE(body_number(JsonValue("seven")));
  EXPECT_FALSE(body_number(JsonValue()));
  EXPECT_EQ(saturate_i64(-2.9), -2);
  EXPECT_EQ(saturate_i64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturate_i64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturate_i64(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturate_u64(-3.0), 0u);
  EXPECT_EQ(saturate_u64(7.9), 7u);
  EXPECT_EQ(saturate_u64(1e30), std::numeric_limits<uint64_t>::max());
}

TEST(PreviewSeq, MarksArePerPageAndBounded) {
  EXPECT_EQ(raise_preview_seq("unit-a", 9), 9);
  EXPECT_EQ(raise_preview_seq("unit-a", 4), 9);  // never lowered
  EXPECT_EQ(raise_preview_seq("unit-b", 1), 1);  // a reloaded page starts afresh
  EXPECT_EQ(preview_seq_mark("unit-a"), 9);
  // Many pages later the first one is forgotten, and counts from 0 again.
  for (size_t k = 0; k < PREVIEW_MAX_CLIENTS; ++k) raise_preview_seq("unit-many-" + std::to_string(k), 3);
  EXPECT_EQ(preview_seq_mark("unit-a"), 0);
}

ImageF32 band_of(uint64_t width, uint64_t rows, float value) {
  ImageF32 band(width, rows, 3);
  for (float& v : band.data) v = value;
  return band;
}

TEST(PreviewAssembler, PlacesEveryBandOrRefuses) {
  {
    PreviewAssembler picture(2, 3);
    const std::vector<uint8_t> none = picture.rgba();
    EXPECT_EQ(none, std::vector<uint8_t>(2 * 3 * 4, 0));  // nothing rendered: transparent
  }
  {
    PreviewAssembler picture(2, 3);
    const std::vector<uint8_t> covered = {1, 0, 1, 1};
    ASSERT_TRUE(picture.add(0, band_of(2, 2, 1.0f), covered));
    ASSERT_TRUE(picture.add(2, band_of(2, 1, 0.0f), std::vector<uint8_t>{0, 1}));
    const std::vector<uint8_t> rgba = picture.rgba();
    ASSERT_EQ(rgba.size(), 24u);
    EXPECT_EQ(rgba[3], 255);
    EXPECT_EQ(rgba[7], 0);   // uncovered
    EXPECT_GT(rgba[0], 200);  // first band, full scale
    EXPECT_EQ(rgba[16], 0);  // second band, black
    EXPECT_EQ(rgba[23], 255);
  }
  {
    PreviewAssembler picture(2, 3);
    const std::vector<uint8_t> mask(4, 1);
    EXPECT_THROW((void)picture.add(1, band_of(2, 2, 0.5f), mask), InternalError);  // a gap above
    EXPECT_THROW((void)picture.add(0, band_of(3, 1, 0.5f), std::vector<uint8_t>(3, 1)), InternalError);
    EXPECT_THROW((void)picture.add(0, band_of(2, 4, 0.5f), std::vector<uint8_t>(8, 1)), InternalError);
    ASSERT_TRUE(picture.add(0, band_of(2, 2, 0.5f), mask));
    EXPECT_THROW((void)picture.add(0, band_of(2, 1, 0.5f), std::vector<uint8_t>(2, 1)), InternalError);  // again
    EXPECT_THROW((void)picture.rgba(), InternalError);  // one row never came
  }
}

TEST(PreviewSeams, SeamFileMapsNamesToThePhotos) {
  test::TempDir dir;
  std::vector<ImageMeta> photos(3);
  photos[0].path = "/x/b.jpg";
  photos[1].path = "/y/a.jpg";
  photos[2].path = "/y/c.jpg";
  const auto path = dir.path() / "s_seams.npz";
  // Stored names a, b, gone: labels 0 -> photo 1, 1 -> photo 0, 2 -> none, 7 -> none.
  const std::vector<NamedArray> arrays = {
      {"label", NpyArray{std::vector<int16_t>{0, 1, 2, -1, 7, 0}, {2, 3}}},
      {"E0", NpyArray{std::vector<double>{500100.0}, {}}},
      {"N0", NpyArray{std::vector<double>{5200050.0}, {}}},
      {"gs", NpyArray{std::vector<double>{0.5}, {}}},
      {"files", NpyArray{std::vector<std::string>{"a.jpg", "b.jpg", "gone.jpg"}, {3}}},
  };
  ASSERT_TRUE(write_npz(path, arrays));
  auto map = read_seam_map(path, photos, 500000.0, 5200000.0);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->nx, 3u);
  EXPECT_EQ(map->ny, 2u);
  EXPECT_EQ(map->labels, (std::vector<int32_t>{1, 0, -1, -1, -1, 1}));
  EXPECT_EQ(map->names, (std::vector<std::string>{"b.jpg", "a.jpg", "c.jpg"}));
  EXPECT_EQ(map->left_e, 100.0);
  EXPECT_EQ(map->top_n, 50.0);
  EXPECT_EQ(map->cell, 0.5);

  ASSERT_TRUE(write_npz(path, std::vector<NamedArray>{{"files", arrays[4].second}}));
  EXPECT_EQ(read_seam_map(path, photos, 0, 0).error(), "seam label missing");
  ASSERT_TRUE(write_npz(path, std::vector<NamedArray>{{"label", NpyArray{std::vector<int16_t>{0, 1}, {2}}}}));
  EXPECT_EQ(read_seam_map(path, photos, 0, 0).error(), "bad seam label");
  // Regression: text labels gave a map of 2 x 1 cells without a single label.
  ASSERT_TRUE(write_npz(path, std::vector<NamedArray>{{"label", NpyArray{std::vector<std::string>{"a", "b"}, {2, 1}}}}));
  EXPECT_EQ(read_seam_map(path, photos, 0, 0).error(), "bad seam label");
}

// Regression: photos of one name from two folders (two flights numbered from DJI_0001 alike)
// all took the seams of the first photo of that name, so the previews of a result loaded from
// its report (after a reset or a restart) drew the first folder's photo where the second's
// belongs. The n-th stored name is the n-th photo of that name.
TEST(PreviewSeams, PhotosOfOneNameFromTwoFoldersKeepTheirOwnSeams) {
  test::TempDir dir;
  std::vector<ImageMeta> photos(4);
  photos[0].path = "/a/DJI_0001.JPG";
  photos[1].path = "/a/DJI_0002.JPG";
  photos[2].path = "/b/DJI_0001.JPG";
  photos[3].path = "/b/DJI_0002.JPG";
  SeamMap written;
  written.nx = 5;
  written.ny = 1;
  written.labels = {0, 1, 2, 3, 4};
  // The fifth stored photo names a third DJI_0001.JPG that the scene no longer has.
  written.names = {"DJI_0001.JPG", "DJI_0002.JPG", "DJI_0001.JPG", "DJI_0002.JPG", "DJI_0001.JPG"};
  const auto path = dir.path() / "s_seams.npz";
  ASSERT_TRUE(write_seam_file(path, written, 0, 0));
  auto map = read_seam_map(path, photos, 0, 0);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->labels, (std::vector<int32_t>{0, 1, 2, 3, -1}));
}

// Regression: a flight of more than 32767 photos failed to write its seam file after the
// render. Its labels are now stored in 32 bits, and the preview reads them back to the right
// photos, in whichever order the scene lists them.
TEST(PreviewSeams, SeamFileOfMoreThanSixteenBitLabelsReadsBack) {
  test::TempDir dir;
  const size_t n = 40000;
  SeamMap written;
  written.nx = 3;
  written.ny = 2;
  written.labels = {0, 32767, -1, 39999, 1, 32766};
  for (size_t i = 0; i < n; ++i) written.names.push_back(format("P{}.JPG", i));
  written.cell = 0.5;
  const auto path = dir.path() / "s_seams.npz";
  ASSERT_TRUE(write_seam_file(path, written, 0, 0));
  // The scene lists the photos in reverse.
  std::vector<ImageMeta> photos(n);
  for (size_t i = 0; i < n; ++i) photos[i].path = fs::path("/f") / written.names[n - 1 - i];
  auto map = read_seam_map(path, photos, 0, 0);
  ASSERT_TRUE(map) << map.error();
  std::vector<int32_t> want;
  for (const int32_t l : written.labels) want.push_back(l < 0 ? -1 : static_cast<int32_t>(n - 1) - l);
  EXPECT_EQ(map->labels, want);
}

// Regression: the seam file named by any report was read without a size limit, so an archive
// whose members claim gigabytes (a zip bomb, or a mistaken file) was inflated into memory.
// Its members' sizes are checked before anything is inflated.
TEST(PreviewSeams, SeamFileBeyondTheLimitIsRefused) {
  test::TempDir dir;
  const auto path = dir.path() / "s_seams.npz";
  ASSERT_TRUE(write_npz(path, std::vector<NamedArray>{{"label", NpyArray{std::vector<int16_t>{0, 1}, {1, 2}}}}));
  std::vector<uint8_t> bytes = test::read_file_bytes(path);
  // The uncompressed size of the member in the local header (offset 22) and in the central
  // directory entry (offset 24) claims 300 MB.
  const uint32_t claimed = 300'000'000;
  auto put32 = [&](size_t at) {
    for (size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(claimed >> (8 * k));
  };
  put32(22);
  bool patched = false;
  for (size_t k = 0; k + 4 <= bytes.size(); ++k)
    if (bytes[k] == 'P' && bytes[k + 1] == 'K' && bytes[k + 2] == 1 && bytes[k + 3] == 2) {
      put32(k + 24);
      patched = true;
    }
  ASSERT_TRUE(patched);
  test::write_file_bytes(path, bytes);
  auto map = read_seam_map(path, std::vector<ImageMeta>(2), 0, 0);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error(), "zip content larger than 250000000 bytes");
}

// Regression: the scene loaded for a report stayed in use after a later build into the same
// output replaced the report (a build from the command line while the studio is open), so the
// live preview showed the earlier result. The scene is loaded again when its report changed.
TEST(PreviewScene, ReloadedWhenTheReportIsReplaced) {
  test::TempDir dir;
  fs::create_directory(dir / "photos");
  for (const char* name : {"DJI_0001.JPG", "DJI_0002.JPG", "DJI_0003.JPG"})
    fs::copy_file(test::source_dir() / "samples/flight" / name, dir / "photos" / name);
  const fs::path out = dir / "out" / "ortho.tif";
  auto build = [&](const std::string& extra) {
    const auto r = test::run_command(test::shell_quote(test::tessaly_exe().string()) + " " +
                                     test::shell_quote((dir / "photos").string()) + " -o " +
                                     test::shell_quote(out.string()) +
                                     " --gsd 30 --disk-cache-gb 0 --no-refine --blend feather " + extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  const std::string report = (dir / "out" / "ortho_report.json").string();
  int64_t seq = 0;
  JsonValue bounds;
  auto preview = [&]() {
    JsonValue body = JsonValue::empty_object();
    body.set("report", JsonValue(report));
    // The first build's whole mosaic.
    body.set("bounds", bounds);
    body.set("max_px", JsonValue(64.0));
    body.set("client", JsonValue("reload-test"));
    body.set("seq", JsonValue(static_cast<double>(++seq)));
    auto picture = api_preview(body);
    EXPECT_TRUE(picture.has_value()) << picture.error();
    return picture && *picture ? (*picture)->png : std::string();
  };
  clear_last_run();
  clear_preview_slots();
  build("");
  auto written = json_parse(test::read_file_text(report));
  ASSERT_TRUE(written.has_value());
  const double e0 = (*written)["origin_utm"].at(0).as_f64(), n0 = (*written)["origin_utm"].at(1).as_f64();
  const double gsd = (*written)["gsd_m"].as_f64();
  const double w = (*written)["size_px"].at(0).as_f64() * gsd, h = (*written)["size_px"].at(1).as_f64() * gsd;
  bounds = JsonValue::empty_array();
  for (double v : {e0, n0 - h, e0 + w, n0}) bounds.push(JsonValue(v));
  const std::string first = preview();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(preview(), first);
  {
    // An impossible override ends in a message naming it, not in a picture of nothing.
    JsonValue body = JsonValue::empty_object();
    body.set("report", JsonValue(report));
    body.set("bounds", bounds);
    body.set("max_px", JsonValue(64.0));
    body.set("feather", JsonValue(std::numeric_limits<double>::infinity()));
    const auto picture = api_preview(body);
    ASSERT_FALSE(picture.has_value());
    EXPECT_NE(picture.error().find("feather"), std::string::npos) << picture.error();
  }
  build("--exclude DJI_0002.JPG --no-gains");
  const std::string second = preview();
  EXPECT_NE(second, first);
  clear_preview_slots();
  EXPECT_EQ(preview(), second);
  clear_preview_slots();
}

// Regression: an export while another process rebuilt the same output packed the earlier
// report with the new build's seams, terrain or previews, read later. The archive is dropped
// when the report changed under it, and an earlier archive stays.
TEST(DiagnosticsExport, ReportReplacedWhileTheArchiveIsMadeLeavesNoArchive) {
  test::TempDir dir;
  JsonValue r = JsonValue::empty_object();
  r.set_str("version", "test");
  auto options = parse_args(std::vector<std::string>{(test::source_dir() / "samples/flight").string(), "--cache-dir",
                                                     (dir / "cache").string()});
  ASSERT_TRUE(options);
  r.set("config", std::move(*options));
  // A frame without shots: the analysis measures no pair and is quick.
  r.set("origin_utm", JsonValue::from_f64s({446700, 5205480}));
  r.set("size_px", JsonValue::from_f64s({100, 80}));
  r.set("gsd_m", 0.5);
  std::string text;
  json_write(r, text, true);
  const fs::path report = dir / "o_report.json";
  test::write_file_text(report, text);
  test::write_file_text(dir / "o_diagnostics.zip", "earlier archive");

  // The other build commits once the analysis has begun.
  set_log_sink([&](std::string_view line) {
    if (line.starts_with("diagnostics: seam analysis")) test::write_file_text(report, text + " ");
  });
  auto made = write_diagnostics(report, std::nullopt, 64, false, false, FlowOptions{});
  set_log_sink(std::nullopt);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), report.string() + " was replaced by another build while the archive was made");
  EXPECT_EQ(test::read_file_text(dir / "o_diagnostics.zip"), "earlier archive");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();

  // Left alone, the same report gives its archive.
  test::write_file_text(report, text);
  made = write_diagnostics(report, std::nullopt, 64, false, true, FlowOptions{});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_NE(test::read_file_text(dir / "o_diagnostics.zip"), "earlier archive");
}

}  // namespace
}  // namespace tsl
