/*
 * Tests detect_processed, which decides from an ImageMeta (path, software), raw XMP text and XMP
 * attributes whether an image counts as already processed, and processed_mode_from_text, which
 * maps option text to a ProcessedMode. In Auto mode any single source can mark an image processed,
 * while No and Yes fix the answer regardless of the sources.
 */
#include "meta/processed_detect.h"

#include <gtest/gtest.h>

namespace tsl {
namespace {

TEST(DetectProcessed, AutoModeSources) {
  // Each case fills only path and software of an ImageMeta and checks the result under Auto mode,
  // so one source at a time decides the answer.
  struct Case {
    const char* name;
    const char* path;
    const char* software;
    const char* xmp;
    XmpAttrs attrs;
    bool want;
  } cases[] = {
      {"plain drone photo", "DJI_0001.JPG", "v01.23.4920", "<x:xmpmeta/>", {}, false},
      {"EXIF software names a developer", "a.dng", "Adobe Lightroom Classic 13.1", "", {}, true},
      {"CreatorTool attribute, any letter case", "a.dng", "", "xmp:CreatorTool=\"DxO PUREraw 3\"", {}, true},
      {"CreatorTool element", "a.tif", "", "<xmp:CreatorTool>Capture One 23</xmp:CreatorTool>", {}, true},
      {"CreatorTool with space before the value is ignored", "a.tif", "", "CreatorTool =\"darktable\"", {}, false},
      {"second CreatorTool counts", "a.tif", "", "CreatorTool=\"x\" CreatorTool=\"RawTherapee\"", {}, true},
      {"stem contains dxo in any case", "/f/IMG_1-DxO_DeepPRIME.dng", "", "", {}, true},
      {"folder named dxo does not count", "/dxo/IMG_1.dng", "", "", {}, false},
      {"our own frames", "frame.jpg", "", "", {{"TessalyProcessed", "1"}}, true},
      {"only exactly 1", "frame.jpg", "", "", {{"TessalyProcessed", "1.0"}}, false},
      {"Unicode lower-casing (Kelvin sign in darKtable)", "a.tif", "dar\xE2\x84\xAAtable", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageMeta m;
    m.path = c.path;
    m.software = c.software;
    EXPECT_EQ(detect_processed(m, c.xmp, c.attrs, ProcessedMode::Auto), c.want);
  }
}

// Every "CreatorTool=" inside the value of the one before it started a value running to the
// packet's end: 200 KB of them took 3.3 GB and three minutes, a 1 MB photo head would take
// about 80 GB. The name at the end is still found.
TEST(DetectProcessed, CreatorToolsInsideAnotherValueAreReadOnce) {
  std::string xmp = "<x:xmpmeta ";
  for (int k = 0; k < 100000; ++k) xmp += "CreatorTool=";
  xmp += "Lightroom</x:xmpmeta>";
  ImageMeta m;
  m.path = "a.tif";
  EXPECT_TRUE(detect_processed(m, xmp, {}, ProcessedMode::Auto));
  // Dropping the last 21 characters removes "Lightroom</x:xmpmeta>" (9 plus 12), so only the empty
  // CreatorTool values remain and the answer flips to false.
  EXPECT_FALSE(detect_processed(m, xmp.substr(0, xmp.size() - 21) + "</x:xmpmeta>", {}, ProcessedMode::Auto));
}

TEST(DetectProcessed, ModesNoAndYesDecideAlone) {
  ImageMeta dxo;
  dxo.path = "IMG_1-DxO.dng";
  dxo.software = "DxO PureRAW";
  const XmpAttrs flag = {{"TessalyProcessed", "1"}};
  // Path, software and the TessalyProcessed flag would each mark this image in Auto, yet No still
  // gives false.
  EXPECT_FALSE(detect_processed(dxo, "", flag, ProcessedMode::No));
  ImageMeta plain;
  plain.path = "DJI_0001.JPG";
  // A plain photo with no marking source gives true under Yes.
  EXPECT_TRUE(detect_processed(plain, "", {}, ProcessedMode::Yes));
}

TEST(ProcessedMode, FromOptionText) {
  EXPECT_EQ(processed_mode_from_text("no"), ProcessedMode::No);
  EXPECT_EQ(processed_mode_from_text("yes"), ProcessedMode::Yes);
  EXPECT_EQ(processed_mode_from_text("auto"), ProcessedMode::Auto);
  // Matching is case-sensitive: "Yes" is not read as Yes and yields Auto.
  EXPECT_EQ(processed_mode_from_text("Yes"), ProcessedMode::Auto);
}

}  // namespace
}  // namespace tsl
