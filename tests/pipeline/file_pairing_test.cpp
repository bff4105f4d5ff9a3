#include "pipeline/file_pairing.h"

#include <gtest/gtest.h>

#include "pipeline/input_scan.h"
#include "pipeline/output_files.h"
#include "support/test_util.h"
#include "util/path.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

TEST(DjiNameKey, CaptureKeyInTheStem) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"DJI_20240315103012_0001_D.JPG", "dji_20240315103012_0001"},
      {"DJI_20240315103012_0001_D-DxO_DeepPRIME.dng", "dji_20240315103012_0001"},
      {"DJI_20240315_0001.jpg", "dji_20240315_0001"},          // 8 digits suffice
      {"DJI_20240315103012_00012.jpg", "dji_20240315103012_0001"},  // what follows does not matter
      {"edited DJI_20240315103012_0001.tif", "dji_20240315103012_0001"},
      {"DJI_0001.JPG", std::nullopt},                             // 4 digits
      {"DJI_202403151030123_0001.JPG", std::nullopt},             // 15 digits
      {"DJI_2024031_0001.JPG", std::nullopt},                     // 7 digits
      {"DJI_20240315103012_001.JPG", std::nullopt},               // 3 digits after "_"
      {"DJI_20240315103012-0001.JPG", std::nullopt},
      {"DJI_20240315103012_0001.jpg.DNG", "dji_20240315103012_0001"},  // stem keeps the inner extension
      {"dji", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dji_name_key(c.name), c.want);
  }
}

TEST(KeyContinues, SeparatorRuleAndMinimumLength) {
  struct Case {
    const char* longer;
    const char* shorter;
    bool want;
  } cases[] = {
      {"img_1234-enhanced-nr", "img_1234", true},
      {"img_1234_edit", "img_1234", true},
      {"img_1234(1)", "img_1234", true},
      {"img_1234.v2", "img_1234", true},
      {"photo10", "photo1", false},  // a digit continues the number: another shot
      {"photo1a", "photo1", false},
      {"xphoto1-edit", "photo1", false},  // not at the start
      {"dsc1-edit", "dsc1", false},       // too short to be trusted
      {"photo1", "photo1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.longer) + " / " + c.shorter);
    EXPECT_EQ(key_continues(c.longer, c.shorter), c.want);
  }
}

// Creates empty files (and folders) under a temporary root and pairs them.
class PairingTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path make(const std::string& rel) {
    fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    test::write_file_text(p, "");
    return p;
  }
  std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(file_name_string(p.native()));
    return out;
  }
  PairedInputs pair(const std::string& prefer = "dng", bool use_originals = false) {
    const fs::path in[] = {dir.path()};
    return pair_inputs(in, prefer, use_originals);
  }
};

using Names = std::vector<std::string>;

TEST_F(PairingTest, JpgAndDngOfOneShotFollowPrefer) {
  make("DJI_20240315103012_0001_D.JPG");
  make("DJI_20240315103012_0001_D.DNG");
  EXPECT_EQ(names(pair("dng").read_list), Names{"DJI_20240315103012_0001_D.DNG"});
  EXPECT_EQ(names(pair("jpg").read_list), Names{"DJI_20240315103012_0001_D.JPG"});
  EXPECT_TRUE(pair().pairs.empty());
}

// Regression: a multi-sensor drone names each camera's photo of one capture after the same
// key; only the first name (the thermal "_T") was read and the wide photos vanished without a
// word. Formats of one name still give one file.
TEST_F(PairingTest, CamerasOfOneCaptureAreAllRead) {
  make("DJI_20240315103012_0001_T.JPG");
  make("DJI_20240315103012_0001_W.JPG");
  make("DJI_20240315103012_0001_W.DNG");
  make("DJI_20240315103012_0001_Z.JPG");
  auto r = pair("dng");
  EXPECT_EQ(names(r.read_list), (Names{"DJI_20240315103012_0001_T.JPG", "DJI_20240315103012_0001_W.DNG",
                                       "DJI_20240315103012_0001_Z.JPG"}));
  EXPECT_TRUE(r.pairs.empty());
  EXPECT_EQ(names(pair("jpg").read_list), (Names{"DJI_20240315103012_0001_T.JPG", "DJI_20240315103012_0001_W.JPG",
                                                  "DJI_20240315103012_0001_Z.JPG"}));
  // A name without a camera letter is another format of the first name's photo.
  make("DJI_20240315103013_0002.DNG");
  make("DJI_20240315103013_0002_D.JPG");
  EXPECT_EQ(names(pair("dng").read_list).back(), "DJI_20240315103013_0002.DNG");
  EXPECT_EQ(names(pair("dng").read_list).size(), 4u);
}

TEST_F(PairingTest, DeveloperOutputIsReadAndPairedWithOriginals) {
  make("DJI_20240315103012_0001_D.JPG");
  make("DJI_20240315103012_0001_D.DNG");
  make("DJI_20240315103012_0001_D-DxO_DeepPRIME.dng");
  auto r = pair("jpg");
  EXPECT_EQ(names(r.read_list), Names{"DJI_20240315103012_0001_D-DxO_DeepPRIME.dng"});
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(file_name_string(r.pairs[0].processed.native()), "DJI_20240315103012_0001_D-DxO_DeepPRIME.dng");
  EXPECT_EQ(names(r.pairs[0].originals), (Names{"DJI_20240315103012_0001_D.DNG", "DJI_20240315103012_0001_D.JPG"}));
  EXPECT_EQ(names(pair("dng", true).read_list),
            (Names{"DJI_20240315103012_0001_D-DxO_DeepPRIME.dng", "DJI_20240315103012_0001_D.DNG"}));
}

TEST_F(PairingTest, NameThatExtendsAnotherPastASeparatorMerges) {
  make("IMG_1234.JPG");
  make("IMG_1234-Enhanced-NR.dng");
  auto r = pair();
  EXPECT_EQ(names(r.read_list), Names{"IMG_1234-Enhanced-NR.dng"});
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(names(r.pairs[0].originals), Names{"IMG_1234.JPG"});
}

TEST_F(PairingTest, ShortKeysStayApart) {
  make("DSC1.jpg");
  make("DSC1-edit.jpg");
  auto r = pair();
  EXPECT_EQ(names(r.read_list), (Names{"DSC1-edit.jpg", "DSC1.jpg"}));
  EXPECT_TRUE(r.pairs.empty());
}

// Regression: a key inside another used to merge photo1 and photo10 into one shot, dropping
// photo1 and letting photo10 borrow its pose.
TEST_F(PairingTest, NumberedShotsAreNeverMerged) {
  make("photo1.jpg");
  make("photo10.jpg");
  make("photo11.jpg");
  auto r = pair("dng", true);
  EXPECT_EQ(names(r.read_list), (Names{"photo1.jpg", "photo10.jpg", "photo11.jpg"}));
  EXPECT_TRUE(r.pairs.empty());
}

TEST_F(PairingTest, SameNamesInTwoFoldersNeverShareAGroup) {
  make("a/IMG_1234.JPG");
  make("b/IMG_1234-Edit.tif");
  const fs::path in[] = {dir / "a", dir / "b"};
  auto r = pair_inputs(in, "dng", false);
  EXPECT_EQ(r.read_list.size(), 2u);
  EXPECT_TRUE(r.pairs.empty());
}

// Regression: a photo named by two spellings ("./", relative and absolute, a link) was read
// twice and stood in the build as two photos at one place.
TEST_F(PairingTest, FileNamedTwiceIsReadOnce) {
  fs::path f = make("IMG_0001.jpg");
  make("IMG_0002.jpg");
  fs::create_symlink(f, dir / "link.jpg");
  const fs::path relative = fs::relative(f);
  struct Case {
    std::string name;
    std::vector<fs::path> inputs;
  };
  const Case cases[] = {
      {"file and its folder", {f, dir.path()}},
      {"through ./", {f, dir.path(), dir.path() / "." / "IMG_0001.jpg"}},
      {"relative and absolute", {relative, dir.path()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pair_inputs(c.inputs, "dng", false);
    EXPECT_EQ(names(r.read_list), (Names{"IMG_0001.jpg", "IMG_0002.jpg"}));
  }
  // The folder lists the link as well: it is the same photo, read once under its first name.
  const fs::path folder[] = {dir.path()};
  EXPECT_EQ(names(pair_inputs(folder, "dng", false).read_list), (Names{"IMG_0001.jpg", "IMG_0002.jpg"}));
}

TEST_F(PairingTest, OldStyleDroneNamesUseTheStem) {
  make("DJI_0001.JPG");
  make("DJI_0001.DNG");
  make("DJI_0002.JPG");
  EXPECT_EQ(names(pair().read_list), (Names{"DJI_0001.DNG", "DJI_0002.JPG"}));
}

TEST_F(PairingTest, FolderListingIsFlatSortedAndFiltered) {
  make("b.jpg");
  make("B.JPEG");
  make("a.tiff");
  make("clip.mp4");
  make("side.xmp");
  make("sub/c.jpg");
  fs::create_directories(dir / "folder.jpg");  // a folder with an image extension is no file
  EXPECT_EQ(names(scan_inputs(std::vector<fs::path>{dir.path()})), (Names{"B.JPEG", "a.tiff", "b.jpg"}));
}

// Regression: a flight copied from a Mac onto a memory card carries "._" companions. As
// names extending the photos' they were paired as the photos' processed versions and read in
// their place, so every photo was lost ("no usable images").
TEST_F(PairingTest, ResourceForkCompanionsAreNoPhotos) {
  for (const char* name : {"DJI_20240315103012_0001_D.JPG", "DJI_0002.JPG"}) {
    make(name);
    make(std::string("._") + name);
  }
  auto r = pair();
  EXPECT_EQ(names(r.read_list), (Names{"DJI_0002.JPG", "DJI_20240315103012_0001_D.JPG"}));
  EXPECT_TRUE(r.pairs.empty());
}

// Regression: a build writing into the photos' folder read its own partial files, still being
// written, as photos ("skip ortho.tessaly.partial.tif: not a TIFF").
TEST_F(PairingTest, PartialFilesOfABuildAreNoPhotos) {
  make("DJI_0001.JPG");
  make(file_name_string(partial_path(dir / "ortho.tif").native()));
  make(file_name_string(partial_path(dir / "ortho_dsm.tif").native()));
  make(file_name_string(partial_path(dir / "ortho_preview.jpg").native()));
  auto r = pair();
  EXPECT_EQ(names(r.read_list), Names{"DJI_0001.JPG"});
  EXPECT_TRUE(r.pairs.empty());
}

// Regression: a second build into "-o photos/DJI_0001_ortho.tif" paired its earlier mosaic
// with DJI_0001.JPG as the photo's processed version and read it in the photo's place; the
// photo was lost from the build, with exit code 0.
TEST_F(PairingTest, TheBuildsOwnFilesAreNoPhotos) {
  make("DJI_0001.JPG");
  make("DJI_0002.JPG");
  const fs::path output = dir / "DJI_0001_ortho.tif";
  for (const char* name : {"DJI_0001_ortho.tif", "DJI_0001_ortho_preview.jpg", "DJI_0001_ortho_dsm.tif"}) make(name);
  const fs::path in[] = {dir.path()};
  const std::vector<fs::path> own = build_output_paths(output);
  auto r = pair_inputs(in, "dng", false, own);
  EXPECT_EQ(names(r.read_list), (Names{"DJI_0001.JPG", "DJI_0002.JPG"}));
  EXPECT_TRUE(r.pairs.empty());
  // Spelt another way, the output is still the build's own.
  const std::vector<fs::path> spelt = build_output_paths(dir / "." / "DJI_0001_ortho.tif");
  EXPECT_EQ(names(pair_inputs(in, "dng", false, spelt).read_list), (Names{"DJI_0001.JPG", "DJI_0002.JPG"}));
}

TEST_F(PairingTest, MissingFilesKeptOnlyWithImageExtension) {
  const fs::path in[] = {dir / "x.jpg", dir / "x.txt", dir / "nowhere"};
  EXPECT_EQ(names(scan_inputs(in)), Names{"x.jpg"});
}

TEST(CopyBaseStem, FileManagerSuffixes) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"DJI_0005 (1).JPG", "DJI_0005"},
      {"DJI_0005(12).JPG", "DJI_0005"},
      {"DJI_0005 - Copy.JPG", "DJI_0005"},
      {"DJI_0005 - Copy (2).JPG", "DJI_0005"},
      {"DJI_0005 - Copy - Copy.JPG", "DJI_0005"},  // a copy of a copy
      {"DJI_0005 copy.JPG", "DJI_0005"},
      {"DJI_0005 copy 3.JPG", "DJI_0005"},
      {"DJI_0005 (copy).JPG", "DJI_0005"},
      {"DJI_0005 (another copy).JPG", "DJI_0005"},
      {"DJI_0005 (3rd copy).JPG", "DJI_0005"},
      {"DJI_20240315103012_0001_D (1).JPG", "DJI_20240315103012_0001_D"},
      {"DJI_0005.JPG", std::nullopt},
      {"IMG_1234-Enhanced-NR.dng", std::nullopt},
      {"Field (North).jpg", std::nullopt},
      {"photocopy.jpg", std::nullopt},
      {"DJI_0005 copy2.JPG", std::nullopt},
      {"(1).jpg", std::nullopt},  // nothing besides the suffix
      {"copy.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_base_stem(c.name), c.want);
  }
}

// Regression: a file manager's copy "DJI_0005 (1).JPG" beside its photo was paired with it as
// a developer's output; the photo was dropped and the copy read without the drone's lens
// calibration. Its bytes make it the same shot under any name.
TEST_F(PairingTest, CopyBesideItsPhotoIsReadOnce) {
  struct Case {
    std::string photo, copy;
  } cases[] = {
      {"DJI_0005.JPG", "DJI_0005 (1).JPG"},
      {"DJI_0005.JPG", "DJI_0005 - Copy.JPG"},
      {"DJI_0005.JPG", "DJI_0005_backup.JPG"},  // no copy's name, still the same bytes
      {"DJI_20240315103012_0001_D.JPG", "DJI_20240315103012_0001_D (1).JPG"},
      {"IMG_1234.JPG", "IMG_1234 copy 2.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    test::TempDir here;
    test::write_file_text(here / c.photo, "jpeg bytes");
    fs::copy_file(here / c.photo, here / c.copy);
    test::write_file_text(here / "Z_0099.JPG", "other jpeg");
    const fs::path in[] = {here.path()};
    for (bool use_originals : {false, true}) {
      auto r = pair_inputs(in, "dng", use_originals);
      EXPECT_EQ(names(r.read_list), (Names{c.photo, "Z_0099.JPG"}));
      EXPECT_TRUE(r.pairs.empty());
      ASSERT_EQ(r.copies.size(), 1u);
      EXPECT_EQ(r.copies[0].copy, here / c.copy);
      EXPECT_EQ(r.copies[0].of, here / c.photo);
    }
  }
}

// A copy's name over other bytes is another photo of that name (two cards' DJI_0005 put in one
// folder); a developer's output beside them still pairs with the photo whose name it extends.
TEST_F(PairingTest, CopyNameOverOtherBytesIsAnotherPhoto) {
  test::write_file_text(dir / "DJI_0005.JPG", "first card");
  test::write_file_text(dir / "DJI_0005 (1).JPG", "second card");
  auto r = pair();
  EXPECT_EQ(names(r.read_list), (Names{"DJI_0005 (1).JPG", "DJI_0005.JPG"}));
  EXPECT_TRUE(r.pairs.empty());
  EXPECT_TRUE(r.copies.empty());

  test::write_file_text(dir / "DJI_0005-DxO.dng", "developed");
  test::write_file_text(dir / "DJI_0005-DxO (1).dng", "developed");
  r = pair();
  EXPECT_EQ(names(r.read_list), (Names{"DJI_0005 (1).JPG", "DJI_0005-DxO.dng"}));
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(names(r.pairs[0].originals), Names{"DJI_0005.JPG"});
  ASSERT_EQ(r.copies.size(), 1u);
  EXPECT_EQ(file_name_string(r.copies[0].copy.native()), "DJI_0005-DxO (1).dng");
  EXPECT_EQ(file_name_string(r.copies[0].of.native()), "DJI_0005-DxO.dng");
}

TEST(FindExcluded, ComparesFileNamesInAnyCase) {
  const std::vector<fs::path> list = {"/d/DJI_0001.JPG", "/d/DJI_0002.JPG", "/dji_0001.jpg/DJI_0003.JPG"};
  const std::vector<std::string> names = {"dji_0001.jpg"};
  auto got = find_excluded(list, names);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "DJI_0001.JPG");
  EXPECT_EQ(got[0].second, "excluded");
}

TEST(MatchOriginal, DjiKeyOrExactStem) {
  struct Case {
    const char* file;
    const char* key;
    bool want;
  } cases[] = {
      {"DJI_20240315103012_0001_D.JPG", "dji_20240315103012_0001", true},
      {"DJI_20240315103012_0001.JPG", "dji_20240315103012_0001", true},
      {"DJI_20240315103012_0001_D-DxO.dng", "dji_20240315103012_0001", false},
      {"DJI_20240315103012_0001_DX.JPG", "dji_20240315103012_0001", false},
      {"IMG 1234.JPG", "img1234", true},  // spaces removed
      {"IMG_1234-NR.dng", "img_1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(match_original(c.file, c.key), c.want);
  }
}

}  // namespace
}  // namespace tsl
