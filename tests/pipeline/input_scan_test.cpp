#include "pipeline/input_scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_util.h"

namespace tsl {
namespace {

namespace fs = std::filesystem;

// The check before a build reads folders only up to their first photo; it must say "photos"
// exactly when the full listing finds some that exist, which is the oracle here. A missing
// photo path is listed for the reader to report among other photos, but alone it is nothing
// to read (a mistyped name, a wildcard no shell expanded).
TEST(NamesAnyPhoto, AgreesWithTheFullListing) {
  test::TempDir dir;
  auto make = [&](const std::string& rel) {
    const fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    test::write_file_text(p, "");
  };
  make("flight/zz.txt");
  make("flight/DJI_0001.JPG");
  make("others/notes.txt");
  make("others/._DJI_0001.JPG");  // a resource-fork companion is no photo
  make("others/sub/DJI_0002.JPG");  // sub-folders are not entered
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "dirs/folder.jpg");  // a folder named like a photo is none
  struct Case {
    const char* name;
    std::vector<fs::path> inputs;
  } cases[] = {
      {"no inputs", {}},
      {"folder with a photo", {dir / "flight"}},
      {"folder without one", {dir / "others"}},
      {"empty folder", {dir / "empty"}},
      {"folder named like a photo inside", {dir / "dirs"}},
      {"missing photo path", {dir / "gone.jpg"}},
      {"wildcard", {dir / "flight/*.JPG"}},
      {"missing photo beside a photo", {dir / "gone.jpg", dir / "flight/DJI_0001.JPG"}},
      {"missing folder", {dir / "gone"}},
      {"text file", {dir / "others/notes.txt"}},
      {"photo in a later input", {dir / "empty", dir / "others", dir / "flight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<fs::path> listed = scan_inputs(c.inputs);
    EXPECT_EQ(names_any_photo(c.inputs), std::any_of(listed.begin(), listed.end(), [](const fs::path& p) { return fs::exists(p); }));
  }
}

}  // namespace
}  // namespace tsl
