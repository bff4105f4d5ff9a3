#include "config/unused_options.h"

#include <gtest/gtest.h>

#include "config/parse_args.h"

namespace tsl {
namespace {

std::vector<std::string> warnings_for(std::vector<std::string> words) {
  words.insert(words.begin(), "flight");
  auto map = parse_args(words);
  EXPECT_TRUE(map.has_value()) << (map ? "" : map.error());
  return unused_option_warnings(Config::from_options(map.value_or(JsonValue::empty_object())));
}

// Regression: options the chosen mode never reads were taken without a word, so a person
// tuning --dense-ties with --dense off, or --seam-band with --blend feather, saw no change
// and no reason.
TEST(UnusedOptions, EachModeNamesTheOptionsItLeavesUnread) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    Lines want;
  } cases[] = {
      {"defaults", {}, {}},
      {"used options", {"--dense-ties", "120", "--seam-band", "0.2", "--dsm-cell", "0.5"}, {}},
      {"typed default", {"--dense", "off", "--dense-ties", "80"}, {}},
      {"dense off", {"--dense", "off", "--dense-ties", "120"},
       {"  warning: --dense-ties has no effect with --dense off"}},
      {"plane", {"--surface", "plane", "--dense-ties", "120", "--dsm-cell", "0.5", "--sigma-relief", "5"},
       {"  warning: --dense-ties, --dsm-cell, --sigma-relief have no effect with --surface plane"}},
      {"feather", {"--blend", "feather", "--seam-band", "0.2", "--blend-bands", "6", "--seams", "nadir"},
       {"  warning: --seams, --seam-band, --blend-bands have no effect with --blend feather"}},
      // A multi-band render without seams (one photo) feathers.
      {"multiband", {"--feather", "8"}, {}},
      {"nadir seams", {"--seams", "nadir", "--seam-band", "0.2", "--seam-mpix", "4"},
       {"  warning: --seam-band has no effect with --seams nadir"}},
      {"no refine", {"--no-refine", "--features", "8000", "--match-px", "1000", "--dense", "off"},
       {"  warning: --features has no effect with --no-refine"}},
      // Named once, under the first mode that leaves it unread.
      {"plane and dense off", {"--surface", "plane", "--dense", "off", "--dense-ties", "120"},
       {"  warning: --dense-ties has no effect with --surface plane"}},
      // The studio's re-render sends its settings with the reuse: only the modes name them.
      {"reuse", {"--reuse", "r.json", "--features", "8000", "--dense", "off", "--dense-ties", "120"},
       {"  warning: --dense-ties has no effect with --dense off"}},
      {"selfcal off", {"--selfcal", "off", "--selfcal-model", "radial"},
       {"  warning: --selfcal-model has no effect with --selfcal off"}},
      {"no preview", {"--no-preview", "--preview-px", "1024"},
       {"  warning: --preview-px has no effect with --no-preview"}},
      // The studio's presets name nothing: a warning on every build of a preset is noise.
      {"quick look preset",
       {"--no-refine", "--gsd", "8", "--interp", "linear", "--preview-px", "2048", "--feather", "8", "--dense", "off",
        "--seams", "nadir"},
       {}},
      {"max quality preset",
       {"--match-px", "3200", "--neighbors", "14", "--max-ties", "150", "--min-inliers", "30", "--ba-iters", "140",
        "--ba-rounds", "4", "--selfcal", "on", "--interp", "cubic", "--feather", "28", "--bits", "16", "--preview-px",
        "8192", "--grid-step", "8", "--surface", "dsm", "--features", "8000", "--dense", "on", "--dense-ties", "160",
        "--blend", "multiband", "--blend-bands", "5"},
       {}},
      {"dxo", {"--dxo", "--processed", "no"}, {"  warning: --processed has no effect with --dxo"}},
      {"sizes not above 0", {"--gsd", "-1", "--dsm-cell", "0"},
       {"  warning: --gsd -1 is not above 0: the native resolution is used",
        "  warning: --dsm-cell 0 is not above 0: the cell is chosen automatically"}},
      {"plane with a cell of 0", {"--surface", "plane", "--dsm-cell", "0"},
       {"  warning: --dsm-cell has no effect with --surface plane"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(warnings_for(c.words), c.want);
  }
}

// Regression: counts below their least value were raised, and a render block height cut to
// whole tile rows, without a word, so "--preview-px 10" gave a 64-pixel preview unexplained.
TEST(UnusedOptions, CountsTheConfigurationChangesAreNamed) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::vector<std::string> words;
    Lines want;
  } cases[] = {
      {{"--preview-px", "10"}, {"  warning: --preview-px 10 is raised to 64, its least value"}},
      {{"--preview-px", "64", "--block-rows", "512", "--workers", "3"}, {}},
      {{"--block-rows", "1500"}, {"  warning: --block-rows 1500 is taken as 1024 (whole tile rows of 512)"}},
      {{"--block-rows", "100"}, {"  warning: --block-rows 100 is taken as 512 (whole tile rows of 512)"}},
      {{"--workers", "0", "--grid-step", "1"},
       {"  warning: --workers 0 is raised to 1, its least value", "  warning: --grid-step 1 is raised to 2, its least value"}},
      {{"--min-inliers", "-5"}, {"  warning: --min-inliers -5 is raised to 4, its least value"}},
      // Named once: an option the mode does not read is not named again for its value.
      {{"--no-preview", "--preview-px", "10"}, {"  warning: --preview-px has no effect with --no-preview"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words[1]);
    EXPECT_EQ(warnings_for(c.words), c.want);
  }
  // The studio's settings may carry fractions, which the command line refuses.
  auto map = parse_args(std::vector<std::string>{"flight"});
  ASSERT_TRUE(map.has_value());
  map->set("features", JsonValue(4000.5));
  map->set("blend_bands", JsonValue(2.7));
  EXPECT_EQ(unused_option_warnings(Config::from_options(*map)),
            (Lines{"  warning: --features 4000.5 is taken as 4000", "  warning: --blend-bands 2.7 is taken as 2"}));
}

TEST(UnusedOptions, AMapWithoutMembersNamesNothing) {
  Config c;
  c.blend = BlendMode::Feather;
  c.dense_on = false;
  c.reuse = "r.json";
  EXPECT_TRUE(unused_option_warnings(c).empty());
}

}  // namespace
}  // namespace tsl
