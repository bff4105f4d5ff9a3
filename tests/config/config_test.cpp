/*
 * Tests that Config::from_options turns an option map (a JSON object) into typed fields, and that
 * check_option_values then accepts or refuses the result. Missing, null, wrongly typed or
 * unreadable members fall back to a default, and counts are held within bounds. Choice texts are
 * matched exactly, and optional values stay unset when zero or unreadable. The map itself is kept
 * unchanged in options. The last test runs the full path: command words go through parse_args,
 * then from_options, then check_option_values.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "config/options.h"
#include "config/parse_args.h"

namespace tsl {
namespace {

// Wraps the member text in braces and parses it. A parse failure counts as a test failure, and an
// empty object is returned so the case still runs, against the defaults.
JsonValue map_with(std::string_view json_members) {
  auto v = json_parse("{" + std::string(json_members) + "}");
  EXPECT_TRUE(v.has_value()) << json_members;
  return v.value_or(JsonValue::empty_object());
}

// A lone input word must give every default listed here, so this test pins the defaults along the
// whole path from words to Config.
TEST(Config, FromParsedSingleInput) {
  auto m = parse_args(std::vector<std::string>{"a.jpg"});
  ASSERT_TRUE(m.has_value());
  Config c = Config::from_options(*m);
  EXPECT_EQ(c.input, std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(c.output, "ortho.tif");
  EXPECT_EQ(c.match_px, 2000u);
  EXPECT_EQ(c.features, 4000u);
  EXPECT_EQ(c.neighbors, 10u);
  EXPECT_EQ(c.max_ties, 60u);
  EXPECT_EQ(c.min_inliers, 25u);
  EXPECT_EQ(c.dense_ties, 80u);
  EXPECT_EQ(c.ba_iters, 60u);
  EXPECT_EQ(c.ba_rounds, 3u);
  EXPECT_EQ(c.preview_px, 4096u);
  EXPECT_EQ(c.block_rows, 1024u);
  EXPECT_EQ(c.grid_step, 16u);
  EXPECT_EQ(c.blend_bands, 4u);
  EXPECT_EQ(c.wb, (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(c.selfcal, "auto");
  EXPECT_FALSE(c.selfcal_on);
  EXPECT_TRUE(c.selfcal_full && c.dense_on && c.surface_dsm && c.blend == BlendMode::Multiband && c.seams_cut && c.interp_cubic);
  EXPECT_FALSE(c.focal_px || c.ground_amsl || c.dsm_cell || c.gsd || c.bits || c.bounds || c.reuse || c.cache_dir);
  // The worker default depends on the machine, so it is compared with server_worker_count()
  // instead of a fixed number.
  EXPECT_EQ(c.workers, server_worker_count());
  EXPECT_TRUE(c.options.eq(*m));
}

// The record's own defaults must agree with what the table gives, so a Config built by hand
// in a test behaves like one made from an empty map.
TEST(Config, EmptyOrNonObjectMapsGiveTheTableDefaults) {
  // An object with no members, a number and an array: the last two are not objects, so every
  // lookup misses and all three must give the same defaults.
  for (const JsonValue& map : {JsonValue::empty_object(), JsonValue(5.0), JsonValue::empty_array()}) {
    SCOPED_TRACE(json_to_string(map));
    Config c = Config::from_options(map);
    Config record;
    // from_options fills workers from server_worker_count(), so the hand-built record gets that
    // value set by hand before the fields are compared.
    record.workers = server_worker_count();
    record.options = map;
    // options must hold the map exactly as given, even when it is not an object; the comparison is
    // done on the printed text.
    EXPECT_EQ(json_to_string(c.options), json_to_string(map));
    EXPECT_TRUE(c.input.empty());
    // Compare field by field through a map-free copy.
    c.options = record.options;
    EXPECT_EQ(c.output, record.output);
    EXPECT_EQ(c.prefer, record.prefer);
    EXPECT_EQ(c.processed, record.processed);
    EXPECT_EQ(c.max_tilt, record.max_tilt);
    EXPECT_EQ(c.match_px, record.match_px);
    EXPECT_EQ(c.features, record.features);
    EXPECT_EQ(c.neighbors, record.neighbors);
    EXPECT_EQ(c.max_ties, record.max_ties);
    EXPECT_EQ(c.min_inliers, record.min_inliers);
    EXPECT_EQ(c.selfcal, record.selfcal);
    EXPECT_EQ(c.selfcal_on, record.selfcal_on);
    EXPECT_EQ(c.selfcal_full, record.selfcal_full);
    EXPECT_EQ(c.sigma_gps, record.sigma_gps);
    EXPECT_EQ(c.sigma_alt, record.sigma_alt);
    EXPECT_EQ(c.sigma_ang, record.sigma_ang);
    EXPECT_EQ(c.sigma_tilt, record.sigma_tilt);
    EXPECT_EQ(c.sigma_ground, record.sigma_ground);
    EXPECT_EQ(c.dense_on, record.dense_on);
    EXPECT_EQ(c.dense_ties, record.dense_ties);
    EXPECT_EQ(c.surface_dsm, record.surface_dsm);
    EXPECT_EQ(c.sigma_relief, record.sigma_relief);
    EXPECT_EQ(c.ba_iters, record.ba_iters);
    EXPECT_EQ(c.ba_rounds, record.ba_rounds);
    EXPECT_EQ(c.max_mpix, record.max_mpix);
    EXPECT_EQ(c.ev, record.ev);
    EXPECT_EQ(c.blend, record.blend);
    EXPECT_EQ(c.seams_cut, record.seams_cut);
    EXPECT_EQ(c.seam_band, record.seam_band);
    EXPECT_EQ(c.blend_bands, record.blend_bands);
    EXPECT_EQ(c.seam_mpix, record.seam_mpix);
    EXPECT_EQ(c.feather, record.feather);
    EXPECT_EQ(c.interp_cubic, record.interp_cubic);
    EXPECT_EQ(c.preview_px, record.preview_px);
    EXPECT_EQ(c.wb, record.wb);
    EXPECT_EQ(c.saturation, record.saturation);
    EXPECT_EQ(c.contrast, record.contrast);
    EXPECT_EQ(c.workers, record.workers);
    EXPECT_EQ(c.cache_gb, record.cache_gb);
    EXPECT_EQ(c.disk_cache_gb, record.disk_cache_gb);
    EXPECT_EQ(c.block_rows, record.block_rows);
    EXPECT_EQ(c.grid_step, record.grid_step);
    EXPECT_EQ(c.contrib_thr, record.contrib_thr);
    // Every plain flag defaults to false.
    EXPECT_FALSE(c.dxo || c.no_lens || c.no_vignette || c.use_originals || c.all_cameras || c.no_refine ||
                 c.no_gains || c.no_preview || c.diagnostics);
    // Every optional value is left unset.
    EXPECT_FALSE(c.focal_px || c.ground_amsl || c.dsm_cell || c.gsd || c.bits || c.bounds || c.reuse || c.cache_dir);
  }
}

// A null member counts as absent for each kind of value here: number, text, flag, list, optional
// number and the three-value wb.
TEST(Config, NullMembersFallBack) {
  Config c = Config::from_options(
      map_with(R"("max_tilt": null, "output": null, "dxo": null, "exclude": null, "gsd": null, "wb": null)"));
  EXPECT_EQ(c.max_tilt, 25.0);
  EXPECT_EQ(c.output, "ortho.tif");
  EXPECT_FALSE(c.dxo);
  EXPECT_TRUE(c.exclude.empty());
  EXPECT_FALSE(c.gsd);
  EXPECT_EQ(c.wb, (std::array<double, 3>{1, 1, 1}));
}

// A pointer to member lets one table cover several uint64_t fields. For match_px, 10, -5 and NaN
// all become 64; the text " 3000 " is trimmed and read; the unreadable "lots" keeps the default
// 2000; 1e30 saturates at UINT64_MAX.
TEST(Config, CountsAndTheirBounds) {
  struct Case {
    std::string members;
    uint64_t Config::*field;
    uint64_t want;
  };
  // More worked rows: workers true is read as 1 and raised to at least 1; blend_bands 2.7
  // truncates to 2 and negatives go to 0; block_rows 1500 gives 1024, 100 gives 512, 2048 stays as
  // it is, and an array keeps the default 1024.
  const Case cases[] = {
      {R"("match_px": 10)", &Config::match_px, 64},
      {R"("match_px": -5)", &Config::match_px, 64},
      {R"("match_px": " 3000 ")", &Config::match_px, 3000},
      {R"("match_px": "lots")", &Config::match_px, 2000},
      {R"("match_px": NaN)", &Config::match_px, 64},
      {R"("match_px": 1e30)", &Config::match_px, UINT64_MAX},
      {R"("features": 50)", &Config::features, 100},
      {R"("min_inliers": 2)", &Config::min_inliers, 4},
      {R"("grid_step": 0)", &Config::grid_step, 2},
      {R"("grid_step": 1)", &Config::grid_step, 2},
      {R"("workers": 0)", &Config::workers, 1},
      {R"("workers": true)", &Config::workers, 1},
      {R"("blend_bands": 0)", &Config::blend_bands, 0},
      {R"("blend_bands": -3)", &Config::blend_bands, 0},
      {R"("blend_bands": 2.7)", &Config::blend_bands, 2},
      {R"("block_rows": 1500)", &Config::block_rows, 1024},
      {R"("block_rows": 100)", &Config::block_rows, 512},
      {R"("block_rows": 2048)", &Config::block_rows, 2048},
      {R"("block_rows": [])", &Config::block_rows, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // .* reads whichever member the case points at.
    EXPECT_EQ(Config::from_options(map_with(c.members)).*c.field, c.want);
  }
}

// selfcal true and false become the texts "on" and "off", a number gives "auto", and other text is
// kept verbatim. selfcal_on accepts "True" as well as "true". The other choices match exactly:
// "OFF", "Plane" and "Feather" do not count as off, plane or feather. dxo is tested by truthiness,
// where a non-empty string is true, and a true dxo forces processed to "yes".
TEST(Config, TextsAndDerivedFlags) {
  auto cfg = [](std::string_view members) { return Config::from_options(map_with(members)); };
  EXPECT_EQ(cfg(R"("selfcal": true)").selfcal, "on");
  EXPECT_TRUE(cfg(R"("selfcal": true)").selfcal_on);
  EXPECT_EQ(cfg(R"("selfcal": false)").selfcal, "off");
  EXPECT_EQ(cfg(R"("selfcal": "True")").selfcal, "True");
  EXPECT_TRUE(cfg(R"("selfcal": "True")").selfcal_on);
  EXPECT_TRUE(cfg(R"("selfcal": "true")").selfcal_on);
  EXPECT_FALSE(cfg(R"("selfcal": "auto")").selfcal_on);
  EXPECT_EQ(cfg(R"("selfcal": 3)").selfcal, "auto");
  EXPECT_TRUE(cfg(R"("dense": "OFF")").dense_on);
  EXPECT_FALSE(cfg(R"("dense": "off")").dense_on);
  EXPECT_TRUE(cfg(R"("surface": "Plane")").surface_dsm);
  EXPECT_FALSE(cfg(R"("surface": "plane")").surface_dsm);
  EXPECT_EQ(cfg(R"("blend": "feather")").blend, BlendMode::Feather);
  EXPECT_EQ(cfg(R"("blend": "Feather")").blend, BlendMode::Multiband);
  EXPECT_FALSE(cfg(R"("seams": "nadir")").seams_cut);
  EXPECT_FALSE(cfg(R"("interp": "linear")").interp_cubic);
  EXPECT_FALSE(cfg(R"("selfcal_model": "radial")").selfcal_full);
  EXPECT_EQ(cfg(R"("dxo": true, "processed": "no")").processed, "yes");
  EXPECT_EQ(cfg(R"("dxo": 1)").processed, "yes");
  EXPECT_EQ(cfg(R"("dxo": "no")").processed, "yes");  // a non-empty String is true
  EXPECT_EQ(cfg(R"("dxo": 0, "processed": "no")").processed, "no");
  EXPECT_EQ(cfg(R"("output": 5)").output, "ortho.tif");
  // exclude keeps only the string elements of its list, and a lone string given for meta_from does
  // not become a list.
  EXPECT_EQ(cfg(R"("exclude": ["a", 1, "b"])").exclude, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cfg(R"("meta_from": "dir")").meta_from.empty());
}

// Zero, "0" and unreadable text leave focal_px unset, and text such as " 3000.5 " is trimmed. gsd
// stays unset at 0 and at -1, while a negative ground_amsl is kept. bits is truncated and floored
// at 0 but counts as set.
TEST(Config, OptionalValues) {
  auto cfg = [](std::string_view members) { return Config::from_options(map_with(members)); };
  EXPECT_FALSE(cfg(R"("focal_px": 0)").focal_px);
  EXPECT_FALSE(cfg(R"("focal_px": "0")").focal_px);
  EXPECT_FALSE(cfg(R"("focal_px": "wide")").focal_px);
  EXPECT_EQ(cfg(R"("focal_px": " 3000.5 ")").focal_px, 3000.5);
  EXPECT_EQ(cfg(R"("ground_amsl": -12)").ground_amsl, -12.0);
  EXPECT_FALSE(cfg(R"("gsd": 0)").gsd);
  EXPECT_FALSE(cfg(R"("gsd": -1)").gsd);
  EXPECT_EQ(cfg(R"("dsm_cell": 0.5)").dsm_cell, 0.5);
  EXPECT_EQ(cfg(R"("bits": 16)").bits, 16u);
  EXPECT_EQ(cfg(R"("bits": -3)").bits, 0u);
  EXPECT_EQ(cfg(R"("bits": 12.9)").bits, 12u);
  EXPECT_FALSE(cfg(R"("bits": [8])").bits);
  // bounds needs an array of exactly four elements, and an unreadable element inside it becomes
  // NaN. wb needs exactly three values, with "1.5" parsed as text and true read as 1.
  EXPECT_FALSE(cfg(R"("bounds": [1, 2, 3])").bounds);
  EXPECT_FALSE(cfg(R"("bounds": "1 2 3 4")").bounds);
  auto b = cfg(R"("bounds": [1, "x", 3, 4])").bounds;
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0], 1.0);
  EXPECT_TRUE(std::isnan((*b)[1]));
  EXPECT_EQ(cfg(R"("wb": [1, 2])").wb, (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(cfg(R"("wb": [2, "1.5", true])").wb, (std::array<double, 3>{2, 1.5, 1}));
  // reuse and cache_dir stay unset for an empty string or a value that is not a string.
  EXPECT_FALSE(cfg(R"("reuse": "")").reuse);
  EXPECT_FALSE(cfg(R"("reuse": 5)").reuse);
  EXPECT_EQ(cfg(R"("reuse": "r.json")").reuse, "r.json");
  EXPECT_FALSE(cfg(R"("cache_dir": "")").cache_dir);
}

// Unknown members and their order survive in options; indexing a member that is absent yields
// null.
TEST(Config, KeepsTheMapUnchanged) {
  JsonValue m = map_with(R"("output": "x.tif", "extra": [1])");
  Config c = Config::from_options(m);
  EXPECT_EQ(json_to_string(c.options), R"({"output": "x.tif", "extra": [1]})");
  EXPECT_TRUE(c.options["matcher"].is_null());
}

// Regression: NaN and other impossible values were taken and built into a wrong result with exit
// code 0: --sigma-gps nan dropped every tie point, --feather nan left the mosaic empty,
// --saturation nan and --ev nan painted it black, --wb nan 1 1 took the red out.
TEST(CheckOptionValues, RefusesValuesThatOnlyGiveAWrongResult) {
  // Each row holds the words that follow the input, paired with the exact error text expected, or
  // an empty text if the values must be accepted.
  struct Case {
    std::vector<std::string> words;  // after the input
    const char* error;               // empty: accepted
  };
  // Infinity counts as a value for some options: for max_tilt it means no limit, and sigma_gps
  // also takes inf. A NaN is always reported as "NaN", whatever spelling was given. wb values of 0
  // pass because each multiplier only has to be at least 0.
  const Case cases[] = {
      {{}, ""},
      {{"--max-tilt", "inf", "--sigma-gps", "inf", "--cache-gb", "-1", "--saturation", "-1"}, ""},
      {{"--gsd", "nan", "--focal-px", "nan", "--bounds", "nan", "0", "100", "100"}, ""},  // their readers' meanings
      {{"--wb", "0", "0", "0", "--ev", "1000", "--contrast", "-1"}, ""},
      {{"--contrast", "1"}, ""},
      {{"--contrast", "5"}, "--contrast 5 is outside -1..1"},
      {{"--contrast", "-2"}, "--contrast -2 is outside -1..1"},  // gave an inverted mosaic
      {{"--max-tilt", "nan"}, "--max-tilt NaN is not a number"},
      {{"--max-tilt", "-5"}, "--max-tilt -5 is below 0: it is the largest tilt from nadir in degrees"},  // skipped every photo
      {{"--max-tilt", "0", "--max-tilt", "inf"}, ""},  // nadir shots alone; no tilt limit
      {{"--focal-px", "-3000", "--no-lens"}, "--focal-px -3000 is below 0: it is the focal length in pixels"},
      {{"--focal-px", "-inf"}, "--focal-px -inf is below 0: it is the focal length in pixels"},
      {{"--focal-px", "0", "--focal-px", "3000"}, ""},  // unset; a focal length
      {{"--sigma-gps", "NaN"}, "--sigma-gps NaN is not a number"},
      {{"--sigma-relief", "nan"}, "--sigma-relief NaN is not a number"},
      {{"--ground-amsl", "inf"}, "--ground-amsl inf is not a finite number"},
      {{"--ev", "nan"}, "--ev NaN is not a number"},
      {{"--ev", "-inf"}, "--ev -inf is not a finite number"},
      {{"--feather", "nan"}, "--feather NaN is not a number"},
      {{"--saturation", "inf"}, "--saturation inf is not a finite number"},
      {{"--contrast", "nan"}, "--contrast NaN is not a number"},
      {{"--contrib-thr", "nan"}, "--contrib-thr NaN is not a number"},
      {{"--wb", "nan", "1", "1"}, "--wb NaN 1 1: each multiplier must be a finite number of at least 0"},
      {{"--wb", "1", "-0.5", "1"}, "--wb 1 -0.5 1: each multiplier must be a finite number of at least 0"},
      {{"--wb", "1", "1", "inf"}, "--wb 1 1 inf: each multiplier must be a finite number of at least 0"},
  };
  // Each case puts the required input word first so that parse_args succeeds. The trace names the
  // first option word, or "defaults" when there are none.
  for (const Case& c : cases) {
    std::vector<std::string> words = {"a.jpg"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(words.size() > 1 ? words[1] : "defaults");
    auto map = parse_args(words);
    ASSERT_TRUE(map) << map.error();
    // The check runs on the Config built from the parsed map, not on the words themselves.
    const auto checked = check_option_values(Config::from_options(*map));
    // An empty error text, detected by its first character, marks a case that must be accepted.
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tsl
