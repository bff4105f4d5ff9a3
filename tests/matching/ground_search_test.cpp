#include "matching/ground_search.h"

#include <gtest/gtest.h>

namespace tsl {
namespace {

TEST(GroundSearch, PhotosOutsideTheLargestMatchedGroupAreListed) {
  struct Case {
    const char* name;
    size_t photos;
    std::vector<PhotoPair> matched;
    std::vector<size_t> outside;
  };
  const std::vector<Case> cases = {
      // Nothing matched: every photo is outside.
      {"none matched", 3, {}, {0, 1, 2}},
      // A chain of three, an island of two and a photo alone.
      {"island", 6, {{0, 1}, {1, 2}, {3, 4}}, {3, 4, 5}},
      // The larger group is the block wherever it lies.
      {"block at the end", 5, {{0, 1}, {2, 3}, {3, 4}}, {0, 1}},
      // Of equal groups the one holding the lowest photo number is the block.
      {"equal groups", 4, {{2, 3}, {0, 1}}, {2, 3}},
      {"all joined", 3, {{0, 2}, {1, 2}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(photos_outside_block(c.photos, c.matched), c.outside);
  }
}

}  // namespace
}  // namespace tsl
