// Our reader against tifffile and libtiff (tiffdump, tiffcp) on files those tools wrote:
// every compression, layout, byte order and BigTIFF variant the decoder supports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "img/tiff/tiff_file.h"
#include "img/tiff/tiff_image.h"
#include "support/fixture_cache.h"
#include "support/test_util.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

// One directory entry as the manifest records it: tag, field type and count, with values set only
// when the manifest gave a list instead of "-".
struct ExpectedEntry {
  uint16_t tag = 0, type = 0;
  uint64_t count = 0;
  std::optional<std::vector<uint64_t>> values;  // tifffile's, for unsigned integer types
};

struct ExpectedFile {
  std::string name;
  size_t width = 0, height = 0;
  unsigned bits = 0;
  // One inner vector per directory, entries in manifest order; the test compares them position by
  // position with the parser's entries.
  std::vector<std::vector<ExpectedEntry>> ifds;
};

// Reads lines whose first word is "file", "ifd" or "entry" and ignores all others. Each "ifd"
// opens a directory under the latest file, and each "entry" appends to the latest directory. The
// manifest must therefore name a file before its first ifd, and an ifd before its first entry.
std::vector<ExpectedFile> read_manifest(const fs::path& path) {
  std::vector<ExpectedFile> files;
  std::istringstream in(test::read_file_text(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "file") {
      files.emplace_back();
      ls >> files.back().name >> files.back().width >> files.back().height >> files.back().bits;
    } else if (kind == "ifd") {
      files.back().ifds.emplace_back();
    } else if (kind == "entry") {
      ExpectedEntry e;
      std::string values;
      // The last word is "-" or a comma-separated list: "8,8,8" gives three values.
      ls >> e.tag >> e.type >> e.count >> values;
      if (values != "-") {
        e.values.emplace();
        std::istringstream vs(values);
        std::string v;
        while (std::getline(vs, v, ',')) e.values->push_back(std::stoull(v));
      }
      files.back().ifds.back().push_back(e);
    }
  }
  return files;
}

// Reads the .rgb file as 16-bit little-endian samples: bytes 0x34, 0x12 give 0x1234. The halving
// drops an odd trailing byte.
std::vector<uint16_t> read_rgb(const fs::path& path) {
  std::vector<uint8_t> raw = test::read_file_bytes(path);
  std::vector<uint16_t> out(raw.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
  return out;
}

class TiffOracle : public testing::Test {
 protected:
  // Every case runs in a process of its own: the variants are written once for all of them.
  static void SetUpTestSuite() {
    dir_ = test::cached_fixture_dir("tests/img/tiff/make_tiff_variants.py", {"tiffdump", "tiffcp"}, "numpy tifffile");
    // An empty directory leaves files_ empty, which SetUp then asserts against after its tool and
    // module checks.
    if (!dir_.empty()) files_ = read_manifest(dir_ / "manifest.txt");
  }
  void SetUp() override {
    TSL_REQUIRE_TOOL("tiffdump");
    TSL_REQUIRE_TOOL("tiffcp");
    TSL_REQUIRE_PYTHON("numpy tifffile");
    ASSERT_FALSE(files_.empty());
  }

  // Static so that every test in the suite shares the one fixture directory and manifest.
  static inline fs::path dir_;
  static inline std::vector<ExpectedFile> files_;
};

TEST_F(TiffOracle, DirectoriesAgreeWithTiffdumpAndTifffile) {
  for (const ExpectedFile& f : files_) {
    SCOPED_TRACE(f.name);
    const std::vector<uint8_t> bytes = test::read_file_bytes(dir_ / (f.name + ".tif"));
    auto file = parse_tiff(bytes);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_EQ(file->ifds.size(), f.ifds.size());
    for (size_t k = 0; k < f.ifds.size(); ++k) {
      const auto& want = f.ifds[k];
      // Entries are compared by index, so the parser must keep the order in which they appear in
      // the file.
      const auto& got = file->ifds[k].entries;
      ASSERT_EQ(got.size(), want.size()) << "directory " << k;
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "directory " << k << " tag " << want[i].tag);
        EXPECT_EQ(got[i].tag, want[i].tag);
        EXPECT_EQ(got[i].field_type, want[i].type);
        EXPECT_EQ(got[i].count, want[i].count);
        if (want[i].values) {
          // Values are decoded with the file's own byte order and compared only where tifffile
          // supplied them.
          EXPECT_EQ(tag_u64s(got[i], file->little_endian), *want[i].values);
        }
      }
    }
  }
}

TEST_F(TiffOracle, PixelsEqualTheToolsPixels) {
  for (const ExpectedFile& f : files_) {
    SCOPED_TRACE(f.name);
    auto image = read_tiff_image(test::read_file_bytes(dir_ / (f.name + ".tif")));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, f.width);
    EXPECT_EQ(image->height, f.height);
    EXPECT_EQ(image->bits_per_sample, f.bits);
    // Compared with == inside EXPECT_TRUE, so a mismatch prints "samples differ" rather than both
    // sample vectors.
    EXPECT_TRUE(image->samples == read_rgb(dir_ / (f.name + ".rgb"))) << "samples differ";
  }
}

}  // namespace
}  // namespace tsl
