#include "meta/tiff_directories.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "img/dng/tiff_builder.h"
#include "img/tiff/tiff_file.h"
#include "meta/meta_reader.h"
#include "support/test_util.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

bool gathered_pointer_tag(uint16_t tag) { return tag == 330 || tag == 34665 || tag == 34853; }

// Every directory, entry and value alike, except the offsets a pointer entry holds (the copy
// has its own).
void expect_same_gathered_ifd(const Ifd& whole, const Ifd& gathered, const std::string& where) {
  ASSERT_EQ(whole.entries.size(), gathered.entries.size()) << where;
  for (size_t k = 0; k < whole.entries.size(); ++k) {
    const TiffEntry& a = whole.entries[k];
    const TiffEntry& b = gathered.entries[k];
    EXPECT_EQ(a.tag, b.tag) << where << " entry " << k;
    EXPECT_EQ(a.field_type, b.field_type) << where << " entry " << k;
    EXPECT_EQ(a.count, b.count) << where << " entry " << k;
    if (!gathered_pointer_tag(a.tag)) {
      EXPECT_EQ(a.value, b.value) << where << " entry " << k << " tag " << a.tag;
    }
  }
  ASSERT_EQ(whole.sub_ifds.size(), gathered.sub_ifds.size()) << where;
  for (size_t i = 0; i < whole.sub_ifds.size(); ++i)
    expect_same_gathered_ifd(whole.sub_ifds[i], gathered.sub_ifds[i], where + "/sub" + std::to_string(i));
  ASSERT_EQ(whole.exif == nullptr, gathered.exif == nullptr) << where;
  if (whole.exif) expect_same_gathered_ifd(*whole.exif, *gathered.exif, where + "/exif");
  ASSERT_EQ(whole.gps == nullptr, gathered.gps == nullptr) << where;
  if (whole.gps) expect_same_gathered_ifd(*whole.gps, *gathered.gps, where + "/gps");
}

// The oracle is the parse of the whole file: the compact copy must parse to the same
// structure, or fail with the same message.
void expect_gathered_like_whole(const fs::path& path) {
  SCOPED_TRACE(path.string());
  const std::vector<uint8_t> bytes = test::read_file_bytes(path);
  auto whole = parse_tiff(bytes);
  uint64_t budget_bytes = 0;
  auto copy = read_tiff_directories(path, budget_bytes);
  if (!whole) {
    ASSERT_FALSE(copy.has_value() && parse_tiff(*copy, budget_bytes).has_value());
    EXPECT_EQ(copy ? parse_tiff(*copy, budget_bytes).error() : copy.error(), whole.error());
    return;
  }
  ASSERT_TRUE(copy.has_value()) << copy.error();
  auto gathered = parse_tiff(*copy, budget_bytes);
  ASSERT_TRUE(gathered.has_value()) << gathered.error();
  EXPECT_EQ(gathered->little_endian, whole->little_endian);
  EXPECT_EQ(gathered->bigtiff, whole->bigtiff);
  ASSERT_EQ(gathered->ifds.size(), whole->ifds.size());
  for (size_t i = 0; i < whole->ifds.size(); ++i)
    expect_same_gathered_ifd(whole->ifds[i], gathered->ifds[i], std::to_string(i));
}

TEST(TiffDirectories, SameStructureAsTheWholeFileOverTheCorpora) {
  TSL_REQUIRE_SHARED_DATA();
  size_t files = 0;
  for (const char* corpus : {"tiff-go-ximage", "tiff-image-rs", "dng-tinydng"}) {
    for (const auto& e : fs::recursive_directory_iterator(test::shared_data_dir() / corpus)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".tif" && ext != ".tiff" && ext != ".dng")) continue;
      expect_gathered_like_whole(e.path());
      ++files;
    }
  }
  EXPECT_GT(files, 100u);  // fuzzed and valid files, classic and BigTIFF, both byte orders
}

TEST(TiffDirectories, SameStructureForBuiltFilesWithSubIfdsAndExif) {
  test::TempDir dir;
  test::TestIfd raw = test::cfa_ifd(8, 6, 16, {std::vector<uint8_t>(96, 7)}, 6);
  test::TestIfd preview;
  preview.entries = {test::longs(254, {1}), test::shorts(256, {4}), test::shorts(257, {3}),
                     test::bytes_entry(271, 2, {'D', 'J', 'I', 0}),
                     test::bytes_entry(272, 2, {'F', 'C', '6', '3', '1', '0', 0})};
  preview.pieces = {std::vector<uint8_t>(36, 1)};
  preview.sub_ifds = {raw};
  for (bool big_endian : {false, true}) {
    const fs::path path = dir / (big_endian ? "mm.dng" : "ii.dng");
    test::write_file_bytes(path, test::build_tiff({preview, preview}, big_endian));
    expect_gathered_like_whole(path);
  }
}

// Writes `head` at the start of a sparse file and `tail` at `tail_at`.
void write_sparse_tiff(const fs::path& path, const std::vector<uint8_t>& head, uint64_t tail_at,
                       const std::vector<uint8_t>& tail) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.seekp(static_cast<std::streamoff>(tail_at));
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
}

void put_le16(std::vector<uint8_t>& b, uint64_t v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); }
void put_le32(std::vector<uint8_t>& b, uint64_t v) { put_le16(b, v & 0xFFFF), put_le16(b, v >> 16); }

// A little-endian directory at file offset `at`: (tag, type, count, inline value or offset).
std::vector<uint8_t> le_directory(std::vector<std::array<uint64_t, 4>> entries) {
  std::vector<uint8_t> b;
  put_le16(b, entries.size());
  for (const auto& [tag, type, count, value] : entries)
    put_le16(b, tag), put_le16(b, type), put_le32(b, count), put_le32(b, value);
  put_le32(b, 0);
  return b;
}

// Regression: a mosaic of 1.5 GB (our own output, or a GeoTIFF from elsewhere) in the input
// folder was read whole to learn it is no photo: seconds and its size in memory, or, past
// 1 GB, refused as too large. Its directory lies after the image data, as libtiff and our
// GeoTIFF writer put it; the file is sparse, so the test writes only its two ends.
TEST(TiffDirectories, DirectoriesAfterTheImageDataOfALargeFileAreReadAlone) {
  test::TempDir dir;
  constexpr uint64_t IFD_AT = uint64_t{3} << 29;  // 1.5 GiB
  std::vector<uint8_t> header = {'I', 'I', 42, 0};
  put_le32(header, IFD_AT);
  // ImageWidth, ImageLength, Model "FC300S" after the directory, an Exif directory after that
  // with FocalLength 361/100, and an entry of 100 MB past the copy's budget.
  const uint64_t model_at = IFD_AT + 2 + 5 * 12 + 4, exif_at = model_at + 8, rational_at = exif_at + 2 + 12 + 4;
  std::vector<uint8_t> tail = le_directory({{256, 4, 1, 20000},
                                            {257, 4, 1, 15000},
                                            {272, 2, 7, model_at},
                                            {34665, 4, 1, exif_at},
                                            {50000, 7, 100000000, 8}});
  for (char ch : std::string("FC300S\0\0", 8)) tail.push_back(static_cast<uint8_t>(ch));
  const std::vector<uint8_t> exif = le_directory({{37386, 5, 1, rational_at}});
  tail.insert(tail.end(), exif.begin(), exif.end());
  put_le32(tail, 361), put_le32(tail, 100);
  write_sparse_tiff(dir / "mosaic.tif", header, IFD_AT, tail);

  auto copy = read_tiff_directories(dir / "mosaic.tif");
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_LT(copy->size(), 1000u);
  auto meta = read_image_meta(dir / "mosaic.tif", std::nullopt, ProcessedMode::Auto);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->width, 20000u);
  EXPECT_EQ(meta->height, 15000u);
  EXPECT_EQ(meta->model, "FC300S");
  EXPECT_DOUBLE_EQ(meta->focal_mm, 3.61);

  // A DNG whose raw directory lies that far in: its size comes from it as before.
  const std::vector<uint8_t> raw =
      le_directory({{254, 4, 1, 0}, {256, 4, 1, 5472}, {257, 4, 1, 3648}, {262, 3, 1, 32803}});
  std::vector<uint8_t> dng_tail =
      le_directory({{254, 4, 1, 1}, {256, 4, 1, 256}, {330, 4, 1, IFD_AT + 2 + 3 * 12 + 4}});
  dng_tail.insert(dng_tail.end(), raw.begin(), raw.end());
  write_sparse_tiff(dir / "far.dng", header, IFD_AT, dng_tail);
  auto dng = read_image_meta(dir / "far.dng", std::nullopt, ProcessedMode::Auto);
  ASSERT_TRUE(dng.has_value()) << dng.error();
  EXPECT_EQ(dng->width, 5472u);
  EXPECT_EQ(dng->height, 3648u);
}

// The copy of a file whose pointers name one directory over and over parses as the file:
// its parse spends the file's budget, not the copy's. Regression: the copy's own, smaller
// budget ran out on the repeats, so directories reached after them came up empty: a chain
// looping 64 times through a 2 kB value lost it from the 20th visit on, and a large photo whose
// SubIFDs name one directory 200 times lost its Exif directory (focal length) to them.
TEST(TiffDirectories, RepeatedDirectoriesSpendTheFilesBudget) {
  test::TempDir dir;
  constexpr uint64_t IFD_AT = 8, VALUE = 2048;
  std::vector<uint8_t> loop = {'I', 'I', 42, 0};
  put_le32(loop, IFD_AT);
  const std::vector<uint8_t> ifd = le_directory({{40000, 7, VALUE, IFD_AT + 18}});
  loop.insert(loop.end(), ifd.begin(), ifd.end());
  loop[loop.size() - 4] = IFD_AT;  // next: this one again
  loop.resize(12000, 3);           // the value, then image data
  test::write_file_bytes(dir / "loop.tif", loop);
  expect_gathered_like_whole(dir / "loop.tif");

  // 8 MB, its directories at the end: IFD0 with 200 SubIFDs naming one directory of a 2 kB
  // value, then its Exif directory.
  constexpr uint64_t END = 8 << 20, SUBS = 200;
  const uint64_t subs_at = END + 2 + 4 * 12 + 4, sub_at = subs_at + 4 * SUBS, value_at = sub_at + 18;
  const uint64_t exif_at = value_at + VALUE, rational_at = exif_at + 18;
  std::vector<uint8_t> header = {'I', 'I', 42, 0};
  put_le32(header, END);
  std::vector<uint8_t> tail =
      le_directory({{256, 4, 1, 4000}, {257, 4, 1, 3000}, {330, 4, SUBS, subs_at}, {34665, 4, 1, exif_at}});
  for (uint64_t i = 0; i < SUBS; ++i) put_le32(tail, sub_at);
  const std::vector<uint8_t> sub = le_directory({{40000, 7, VALUE, value_at}});
  tail.insert(tail.end(), sub.begin(), sub.end());
  tail.resize(tail.size() + VALUE, 5);
  const std::vector<uint8_t> exif = le_directory({{37386, 5, 1, rational_at}});
  tail.insert(tail.end(), exif.begin(), exif.end());
  put_le32(tail, 361), put_le32(tail, 100);
  write_sparse_tiff(dir / "photo.tif", header, END, tail);
  auto meta = read_image_meta(dir / "photo.tif", std::nullopt, ProcessedMode::Auto);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->width, 4000u);
  EXPECT_DOUBLE_EQ(meta->focal_mm, 3.61);
  expect_gathered_like_whole(dir / "photo.tif");
}

// Regression: room for an entry's value was made before its offset was checked, so each entry
// claiming 60 MB outside the file zeroed 60 MB; a 5 MB file of 20,000 such entries took 35 s
// to be called unreadable, and one full of them hours. Such values are dropped as the parser
// drops them, and the copy never holds room for them.
TEST(TiffDirectories, ValuesClaimedOutsideTheFileTakeNoRoom) {
  test::TempDir dir;
  constexpr uint16_t ENTRIES = 50;
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0, ENTRIES, 0};
  for (uint16_t k = 0; k < ENTRIES; ++k) {
    const uint16_t tag = static_cast<uint16_t>(40000 + k);
    const uint8_t entry[12] = {
        static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),  // a private tag
        1, 0,                                                         // BYTE
        0x00, 0x87, 0x93, 0x03,                                       // 60,000,000 of them
        0x00, 0xff, 0xff, 0xff};                                      // at 4 GB - 256: outside
    bytes.insert(bytes.end(), entry, entry + 12);
  }
  bytes.insert(bytes.end(), {0, 0, 0, 0});  // no next directory
  test::write_file_bytes(dir / "claims.tif", bytes);
  auto copy = read_tiff_directories(dir / "claims.tif");
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_LT(copy->capacity(), size_t{1} << 20);
  auto gathered = parse_tiff(*copy);
  ASSERT_TRUE(gathered.has_value()) << gathered.error();
  ASSERT_EQ(gathered->ifds.size(), 1u);
  EXPECT_TRUE(gathered->ifds[0].entries.empty());
  expect_gathered_like_whole(dir / "claims.tif");
}

// Regression: every time a pointer named a directory, it was read and copied again, so one
// directory of 2000 entries that names itself through its SubIFDs (100 times), Exif, GPS and
// next links was copied thousands of times: 24 kB gave a 64 MB copy and took 9 s to gather.
// Each directory is now copied once and named by its copy, loops included.
TEST(TiffDirectories, LoopingPointersCopyEachDirectoryOnce) {
  test::TempDir dir;
  constexpr uint64_t IFD_AT = 8, SUBS = 100, FILLERS = 2000;
  const uint64_t subs_at = IFD_AT + 2 + (5 + FILLERS) * 12 + 4;
  std::vector<std::array<uint64_t, 4>> entries = {{256, 4, 1, 100},            // ImageWidth
                                                  {257, 4, 1, 100},            // ImageLength
                                                  {330, 4, SUBS, subs_at},     // SubIFDs, each this one
                                                  {34665, 4, 1, IFD_AT},       // Exif: this one
                                                  {34853, 4, 1, IFD_AT}};      // GPS: this one
  for (uint64_t k = 0; k < FILLERS; ++k) entries.push_back({40000 + k, 7, 4, k});  // private, inline
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0};
  put_le32(bytes, IFD_AT);
  const std::vector<uint8_t> ifd = le_directory(entries);
  bytes.insert(bytes.end(), ifd.begin(), ifd.end());
  bytes[bytes.size() - 4] = IFD_AT;  // next: this one again
  for (uint64_t i = 0; i < SUBS; ++i) put_le32(bytes, IFD_AT);
  test::write_file_bytes(dir / "loops.tif", bytes);

  auto copy = read_tiff_directories(dir / "loops.tif");
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_LT(copy->size(), 2 * bytes.size());
  auto gathered = parse_tiff(*copy);
  ASSERT_TRUE(gathered.has_value()) << gathered.error();
  EXPECT_EQ(gathered->ifds.size(), TIFF_MAX_CHAIN);
  expect_gathered_like_whole(dir / "loops.tif");
}

// Regression: entries that share one value had it copied each, up to the fixed 64 MB: 61 kB
// of 5000 entries naming one kilobyte gave a 5 MB copy. The parser keeps at most eight times
// the file and 64 KiB of values, and the copy now holds no more than that and its entries.
TEST(TiffDirectories, EntriesSharingOneValueCopyInProportionToTheFile) {
  test::TempDir dir;
  constexpr uint64_t ENTRIES = 2000, VALUE_BYTES = 1000;
  const uint64_t value_at = 8 + 2 + ENTRIES * 12 + 4;
  std::vector<std::array<uint64_t, 4>> entries;
  for (uint64_t k = 0; k < ENTRIES; ++k) entries.push_back({40000 + k, 7, VALUE_BYTES, value_at});  // all one value
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0};
  put_le32(bytes, 8);
  const std::vector<uint8_t> ifd = le_directory(entries);
  bytes.insert(bytes.end(), ifd.begin(), ifd.end());
  bytes.resize(bytes.size() + VALUE_BYTES, 7);
  test::write_file_bytes(dir / "shared.tif", bytes);

  auto copy = read_tiff_directories(dir / "shared.tif");
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_LE(copy->size(), 12 * bytes.size() + (64 << 10));
  // Both parses stop at the file's budget: the copy keeps every value the parse of the file
  // keeps, and no more.
  expect_gathered_like_whole(dir / "shared.tif");
}

// Regression: every SubIFDs entry had its directories copied, though the parser follows only
// the first; what later ones named spent the budget (42 kB once gave a 744 kB copy that then
// lacked values the file's parse keeps).
TEST(TiffDirectories, OnlyTheFirstPointerEntryOfATagIsFollowed) {
  test::TempDir dir;
  constexpr uint64_t IFD_AT = 8, BIG = 20000;
  const uint64_t first_sub = IFD_AT + 2 + 3 * 12 + 4, second_sub = first_sub + 2 + 12 + 4;
  const uint64_t big_at = second_sub + 2 + 12 + 4;
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0};
  put_le32(bytes, IFD_AT);
  for (const auto& d : {le_directory({{256, 4, 1, 100}, {330, 4, 1, first_sub}, {330, 4, 1, second_sub}}),
                        le_directory({{256, 4, 1, 50}}),                 // the SubIFD the parser reads
                        le_directory({{40000, 7, BIG, big_at}})})        // named by the second entry only
    bytes.insert(bytes.end(), d.begin(), d.end());
  bytes.resize(big_at + BIG, 1);
  test::write_file_bytes(dir / "two_subifds.tif", bytes);

  auto copy = read_tiff_directories(dir / "two_subifds.tif");
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_LT(copy->size(), 1000u);
  expect_gathered_like_whole(dir / "two_subifds.tif");
}

// The copy spends its budget in the parser's order: a directory's own values before the
// directories its pointers name. Regression: a pointer's directories were copied where its
// entry stood, so an Exif directory of 2000 entries sharing one 1 kB value spent the copy's
// budget before the value of the entry after the Exif pointer, which the file's parse keeps.
TEST(TiffDirectories, ADirectorysValuesAreCopiedBeforeWhatItPointsTo) {
  test::TempDir dir;
  constexpr uint64_t IFD_AT = 8, VALUE = 1000, EXIF_ENTRIES = 2000;
  const uint64_t own_at = IFD_AT + 2 + 2 * 12 + 4, exif_at = own_at + VALUE;
  const uint64_t shared_at = exif_at + 2 + EXIF_ENTRIES * 12 + 4;
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0};
  put_le32(bytes, IFD_AT);
  const std::vector<uint8_t> ifd0 = le_directory({{34665, 4, 1, exif_at}, {40001, 7, VALUE, own_at}});
  bytes.insert(bytes.end(), ifd0.begin(), ifd0.end());
  bytes.resize(bytes.size() + VALUE, 0x11);
  std::vector<std::array<uint64_t, 4>> shared;
  for (uint64_t k = 0; k < EXIF_ENTRIES; ++k) shared.push_back({40000 + k, 7, VALUE, shared_at});
  const std::vector<uint8_t> exif = le_directory(shared);
  bytes.insert(bytes.end(), exif.begin(), exif.end());
  bytes.resize(bytes.size() + VALUE, 0x22);
  test::write_file_bytes(dir / "exif_first.tif", bytes);
  expect_gathered_like_whole(dir / "exif_first.tif");
}

TEST(TiffDirectories, Failures) {
  test::TempDir dir;
  test::write_file_bytes(dir / "short.tif", {'I', 'I', 42});
  test::write_file_bytes(dir / "junk.tif", {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'});
  // The first directory's entry count lies past the end.
  test::write_file_bytes(dir / "cut.tif", {'I', 'I', 42, 0, 9, 0, 0, 0, 0, 1});
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"missing.tif", "No such file or directory (os error 2)"},
      {"short.tif", "not a TIFF"},
      {"junk.tif", "not a TIFF"},
      {"cut.tif", "truncated IFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = read_tiff_directories(dir / c.name);
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error(), c.want);
  }
}

}  // namespace
}  // namespace tsl
