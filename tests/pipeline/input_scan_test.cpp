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

// Words the parser keeps as inputs although they begin with "-" ("-o=x.tif", "-ox.tif", "-5")
// are option words the person mistyped, unless something of that name is there.
TEST(OptionLikeInput, NamesTheFirstDashWordThatNamesNothing) {
  test::TempDir dir;
  test::write_file_text(dir / "-x.jpg", "");
  fs::create_directories(dir / "-flight");
  struct Case {
    const char* name;
    std::vector<fs::path> inputs;
    std::string expected;
  } cases[] = {
      {"plain inputs", {dir / "flight", "a.jpg"}, ""},
      {"-o with =", {dir / "flight", "-o=x.tif"}, "-o=x.tif"},
      {"-o run together", {"-ox.tif"}, "-ox.tif"},
      {"a stray number", {dir / "flight", "-5", "-o=x.tif"}, "-5"},
      {"a lone dash", {"-"}, ""},
      {"a file named with a dash", {dir / "-x.jpg"}, ""},
      {"a folder named with a dash", {dir / "-flight"}, ""},
  };
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(option_like_input(c.inputs), c.expected);
  }
  // Relative to the working folder, as the person typed them.
  EXPECT_EQ(option_like_input(std::vector<fs::path>{"-x.jpg", "-flight"}), "");
  fs::current_path(before);
}

}  // namespace
}  // namespace tsl
