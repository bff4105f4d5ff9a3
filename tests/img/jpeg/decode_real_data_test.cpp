// Real files from ../shared/data: conformance sets with PNG references, hostile inputs, and
// the drone photographs the program exists for.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "img/jpeg/decode.h"
#include "img/jpeg/jpeg_fixture.h"
#include "support/test_util.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into memory and returns the decoder's result unchanged, so a failure
// carries the decoder's own message; a denominator of 1 means full size.
std::expected<ImageU8, std::string> decode_file(const fs::path& path, unsigned denominator = 1) {
  return decode_jpeg(test::read_file_bytes(path), denominator);
}

// Reads PNG references as RGB through Debian's python3 and PIL, all in one process; an empty
// image for a file that could not be read.
std::vector<ImageU8> pngs_as_rgb(const std::vector<fs::path>& pngs) {
  test::TempDir dir;
  // Arguments alternate source and destination (PNG i, then i.ppm), which the script pairs again
  // with argv[1::2] and argv[2::2].
  std::string args;
  for (size_t i = 0; i < pngs.size(); ++i)
    args += " " + test::shell_quote(pngs[i].string()) + " " + test::shell_quote((dir / (std::to_string(i) + ".ppm")).string());
  // One interpreter start converts every file; the command's exit status is not checked, so a
  // failed conversion only shows up when its PPM is read.
  test::run_command(test::python3() + " -c " +
                    test::shell_quote("import sys; from PIL import Image\n"
                                      "for s, d in zip(sys.argv[1::2], sys.argv[2::2]): Image.open(s).convert('RGB').save(d)") +
                    args);
  std::vector<ImageU8> out;
  // Output index i matches input index i, which lets callers look up references by the position
  // they were listed in.
  for (size_t i = 0; i < pngs.size(); ++i) out.push_back(test::read_pnm(dir / (std::to_string(i) + ".ppm")));
  return out;
}

// Also at the reduced sizes, where a progressive frame keeps only the frequency rows the
// transform reads and whether the others are non-zero.
TEST(DecodeRealData, GoSetProgressiveEqualsBaseline) {
  TSL_REQUIRE_SHARED_DATA();
  const fs::path dir = test::shared_data_dir() / "jpeg-go-stdlib";
  const char* stems[] = {"video-001", "video-001.q50.410", "video-001.q50.411", "video-001.q50.420",
                         "video-001.q50.422", "video-001.q50.440", "video-001.q50.444", "video-005.gray.q50",
                         "video-005.gray.q50.2x2", "video-001.separate.dc.progression"};
  for (const char* stem : stems) {
    // Each scale runs both encodings, so a difference that appears only at one reduced size is
    // caught at that size.
    for (unsigned d : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(stem) + " at 1/" + std::to_string(d));
      const auto base = decode_file(dir / (std::string(stem) + ".jpeg"), d);
      const auto prog = decode_file(dir / (std::string(stem) + ".progressive.jpeg"), d);
      ASSERT_TRUE(base.has_value()) << base.error();
      ASSERT_TRUE(prog.has_value()) << prog.error();
      // Sizes round up: at 1/4, (150 + 3) / 4 = 38 wide and (103 + 3) / 4 = 26 high.
      EXPECT_EQ(base->width, (150u + d - 1) / d);
      EXPECT_EQ(base->height, (103u + d - 1) / d);
      // Exact byte equality rather than a tolerance: both encodings must reconstruct identically
      // at every scale.
      EXPECT_EQ(base->data, prog->data);
    }
  }
}

// The Go references were made by another IDCT and plain upsampling for the 4:1:x files, so
// they are compared loosely; the CMYK file is refused.
TEST(DecodeRealData, GoSetMatchesItsPngReferences) {
  TSL_REQUIRE_SHARED_DATA();
  TSL_REQUIRE_PYTHON("PIL");
  const fs::path dir = test::shared_data_dir() / "jpeg-go-stdlib";
  struct Case {
    const char* stem;
    int max_diff;
    double mean_diff;
  };
  // Per-file bounds on the largest and the mean absolute channel difference; the RGB-coded file
  // gets the widest bounds (100 and 5.0).
  const Case cases[] = {{"video-001", 8, 1.0},
                        {"video-001.221212", 40, 1.5},
                        {"video-001.progressive.truncated", 8, 1.0},
                        {"video-001.rgb", 100, 5.0},
                        {"video-005.gray", 8, 1.0}};
  std::vector<fs::path> pngs;
  for (const auto& c : cases) pngs.push_back(dir / (std::string(c.stem) + ".png"));
  // refs[i] lines up with cases[i] because the paths were pushed in case order.
  const auto refs = pngs_as_rgb(pngs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.stem);
    const auto ours = decode_file(dir / (std::string(c.stem) + ".jpeg"));
    ASSERT_TRUE(ours.has_value()) << ours.error();
    const auto diff = test::pixel_diff(*ours, refs[i]);
    // A shape mismatch stops this case before the difference figures are read.
    ASSERT_TRUE(diff.same_shape);
    EXPECT_LE(diff.max_abs, c.max_diff);
    EXPECT_LT(diff.mean_abs, c.mean_diff);
  }
  // The refusal is checked by its exact message, not just by failure.
  const auto cmyk = decode_file(dir / "video-001.cmyk.jpeg");
  ASSERT_FALSE(cmyk.has_value());
  EXPECT_EQ(cmyk.error(), "CMYK/YCCK JPEG not supported");
}

TEST(DecodeRealData, FlowerEncodingsDecodeLikeDjpeg) {
  TSL_REQUIRE_SHARED_DATA();
  TSL_REQUIRE_TOOL("djpeg");
  const fs::path dir = test::shared_data_dir() / "jpeg-libjxl-flower";
  // Keyed by file name so the pairing below does not depend on the order the directory is listed
  // in.
  std::map<std::string, ImageU8> decoded;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".jpg") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    auto ours = decode_file(entry.path());
    ASSERT_TRUE(ours.has_value()) << ours.error();
    // The reference comes from djpeg with its floating-point IDCT.
    const auto ref = test::djpeg(entry.path(), "-dct float");
    const auto diff = test::pixel_diff(*ours, ref);
    ASSERT_TRUE(diff.same_shape);
    EXPECT_LE(diff.max_abs, 8);
    EXPECT_LT(diff.mean_abs, 0.5);
    decoded[name] = std::move(*ours);
  }
  // Files the set describes as the same pixels in another arrangement.
  const std::pair<const char*, const char*> same[] = {
      {"flower.png.im_q85_420.jpg", "flower.png.im_q85_420_progr.jpg"},
      {"flower.png.im_q85_444.jpg", "flower.png.im_q85_444_1x2.jpg"},
      {"flower_small.q85_420_non_interleaved.jpg", "flower_small.q85_420_partially_interleaved.jpg"},
      {"flower_small.q85_444_non_interleaved.jpg", "flower_small.q85_444_partially_interleaved.jpg"},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(a);
    // Both names must have been decoded above; asserting first stops operator[] from inserting
    // empty images and comparing those.
    ASSERT_TRUE(decoded.count(a) && decoded.count(b));
    EXPECT_EQ(decoded[a].data, decoded[b].data);
    // Full size is compared from the map; each reduced scale is decoded again here from the files.
    for (unsigned d : {2u, 4u, 8u}) {
      SCOPED_TRACE("at 1/" + std::to_string(d));
      const auto da = decode_file(dir / a, d), db = decode_file(dir / b, d);
      ASSERT_TRUE(da.has_value() && db.has_value());
      EXPECT_EQ(da->data, db->data);
    }
  }
}

TEST(DecodeRealData, ImageRsReferencesAndRefusals) {
  TSL_REQUIRE_SHARED_DATA();
  TSL_REQUIRE_PYTHON("PIL");
  const fs::path dir = test::shared_data_dir() / "jpeg-image-rs-reftest" / "reftest" / "images";
  // Files whose reference was made another way: the 2x2-sampled gray pair's PNGs disagree with
  // djpeg too, and at chroma widths of 2 or less libjpeg replicates instead of interpolating.
  const std::map<std::string, std::string> refused = {
      {"ycck.jpg", "CMYK/YCCK JPEG not supported"},
      {"mozilla/jpg-cmyk-1.jpg", "CMYK/YCCK JPEG not supported"},
      {"mozilla/jpg-cmyk-2.jpg", "CMYK/YCCK JPEG not supported"},
      {"mjpeg.jpg", "missing DC table"},
      {"mozilla/jpg-size-6x6.jpg", "not a JPEG"},
  };
  const char* other_reference[] = {"grayscale_16x24_sampling2x2.jpg", "grayscale_24x16_sampling2x2.jpg",
                                   "mozilla/jpg-size-2x2.jpg", "mozilla/jpg-size-3x3.jpg", "mozilla/jpg-size-4x4.jpg"};
  std::vector<std::pair<std::string, ImageU8>> to_compare;
  std::vector<fs::path> pngs;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Lossless files are left to the next test, which expects them to be refused.
    if (entry.path().extension() != ".jpg" || entry.path().string().find("lossless") != std::string::npos) continue;
    // generic_string uses forward slashes, so keys such as "mozilla/jpg-cmyk-1.jpg" match whatever
    // the platform's separator.
    const std::string rel = fs::relative(entry.path(), dir).generic_string();
    SCOPED_TRACE(rel);
    auto ours = decode_file(entry.path());
    // A listed file must fail with exactly its message and is never compared.
    if (auto it = refused.find(rel); it != refused.end()) {
      ASSERT_FALSE(ours.has_value());
      EXPECT_EQ(ours.error(), it->second);
      continue;
    }
    // Every other file must decode, even when it is skipped below for having no usable reference.
    ASSERT_TRUE(ours.has_value()) << ours.error();
    const fs::path png = fs::path(entry.path()).replace_extension(".png");
    if (!fs::exists(png) || std::find(std::begin(other_reference), std::end(other_reference), rel) != std::end(other_reference))
      continue;
    to_compare.emplace_back(rel, std::move(*ours));
    pngs.push_back(png);
  }
  // refs line up with to_compare because each entry and its PNG path were pushed together.
  const auto refs = pngs_as_rgb(pngs);
  size_t compared = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(to_compare[i].first);
    const auto diff = test::pixel_diff(to_compare[i].second, refs[i]);
    ASSERT_TRUE(diff.same_shape);
    EXPECT_LE(diff.max_abs, 8);
    EXPECT_LT(diff.mean_abs, 2.5);
    ++compared;
  }
  // A floor on comparisons keeps the test from passing when most files are skipped or the
  // directory is nearly empty.
  EXPECT_GE(compared, 25u);
}

TEST(DecodeRealData, LosslessFilesAreRefusedButProbed) {
  TSL_REQUIRE_SHARED_DATA();
  const fs::path dir = test::shared_data_dir() / "jpeg-image-rs-reftest" / "reftest" / "images" / "lossless";
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".jpg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto bytes = test::read_file_bytes(entry.path());
    const auto img = decode_jpeg(bytes);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error(), "unsupported JPEG process (lossless/arithmetic)");
    // The header probe still succeeds on frames the decoder refuses, and reports a non-zero width.
    const auto info = probe_jpeg(bytes);
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->width, 0u);
    ++seen;
  }
  EXPECT_GE(seen, 10u);
}

// Malformed and hostile files: each decodes or returns a message, at every scale.
TEST(DecodeRealData, CrashInputsFailCleanly) {
  TSL_REQUIRE_SHARED_DATA();
  const fs::path dir = test::shared_data_dir() / "jpeg-image-rs-reftest" / "crashtest";
  size_t files = 0, failed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories and the set's .md notes are not inputs.
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto bytes = test::read_file_bytes(entry.path());
    // Full size and 1/8, the two extremes of the scaling paths.
    for (unsigned d : {1u, 8u}) {
      const auto img = decode_jpeg(bytes, d);
      if (!img) {
        EXPECT_FALSE(img.error().empty());
        // Only full-size failures are counted, so a file refused at both scales counts once.
        failed += d == 1;
        continue;
      }
      // Any success must be exactly three bytes per pixel, whatever the component count.
      EXPECT_EQ(img->data.size(), img->width * img->height * 3);
    }
    ++files;
  }
  EXPECT_GE(files, 100u);
  // At least one refusal shows the error path was reached, not only successful decodes.
  EXPECT_GT(failed, 0u);
}

// The 18 drone photographs: 4:2:2 with restart intervals and a second JPEG after the first.
TEST(DecodeRealData, DronePhotosDecode) {
  TSL_REQUIRE_SHARED_DATA();
  const fs::path dir = test::shared_data_dir() / "dji-phantom3-brighton-beach";
  size_t photos = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".JPG") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto bytes = test::read_file_bytes(entry.path());
    // The header alone must report the full 4000 x 2250 three-component frame.
    const auto info = probe_jpeg(bytes);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, 4000u);
    EXPECT_EQ(info->height, 2250u);
    EXPECT_EQ(info->components, 3u);
    const auto small = decode_jpeg(bytes, 8);
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(small->width, 500u);
    // 2250 / 8 = 281.25 rounds up to 282, while 4000 / 8 is exactly 500.
    EXPECT_EQ(small->height, 282u);
    ++photos;
  }
  // Exactly 18, so a missing or extra photo in the directory fails the test.
  EXPECT_EQ(photos, 18u);
}

TEST(DecodeRealData, DronePhotoMatchesDjpegAtFullSize) {
  TSL_REQUIRE_SHARED_DATA();
  TSL_REQUIRE_TOOL("djpeg");
  const fs::path path = test::shared_data_dir() / "dji-phantom3-brighton-beach" / "DJI_0018.JPG";
  const auto ours = decode_file(path);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  const auto diff = test::pixel_diff(*ours, test::djpeg(path, "-dct float"));
  ASSERT_TRUE(diff.same_shape);
  // A tighter largest difference (4) than the flower set's 8, with the same mean bound.
  EXPECT_LE(diff.max_abs, 4);
  EXPECT_LT(diff.mean_abs, 0.5);
}

}  // namespace
}  // namespace tsl
