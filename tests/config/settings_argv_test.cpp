/*
 * Tests settings_to_argv, which turns a settings object into command words for parse_args. The
 * cases show inputs written first, then the other members in object order. Values equal to their
 * defaults are dropped, false, 0 and null flags are dropped, and truthy flags are written without
 * a value. Inputs that start with '-' get a "./" prefix. Other tests feed the words back through
 * parse_args and check json_loose_eq, which treats true and false as 1 and 0.
 */
#include "config/settings_argv.h"

#include <gtest/gtest.h>

#include <cmath>

#include "config/options.h"
#include "config/parse_args.h"

namespace tsl {
namespace {

// The words for a settings object given as JSON text, joined by single spaces.
std::string words_of(std::string_view settings_json) {
  // A parse failure counts as a test failure, and a default JsonValue is passed on instead.
  auto s = json_parse(settings_json);
  EXPECT_TRUE(s.has_value()) << settings_json;
  std::string out;
  for (const std::string& w : settings_to_argv(s.value_or(JsonValue()))) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(SettingsToArgv, Table) {
  struct Case {
    std::string settings;
    std::string words;
  };
  // The worker default is built at run time, so that a row can show a value equal to the default
  // being dropped.
  const std::string workers_default = std::to_string(server_worker_count());
  // Worked rows: max_tilt 25, ba_rounds 3.0 and ev -0.0 are dropped as defaults. ev 1e-7 is
  // written in plain decimal, NaN as "NaN" and -Infinity as "-inf". The non-empty string "false"
  // still sets dxo, and selfcal true becomes "True". A repeated input keeps only the first list,
  // while a repeated ev writes both. An object value is written as its JSON text.
  const Case cases[] = {
      {R"({"input": ["a.jpg", "b.jpg"], "output": "out.tif", "max_tilt": 25, "dxo": true, "wb": [1.1, 1, 0.9],
           "exclude": ["c.jpg", "d.jpg"], "ev": 0.5})",
       "a.jpg b.jpg --output out.tif --dxo --wb 1.1 1 0.9 --exclude c.jpg --exclude d.jpg --ev 0.5"},
      {R"({"ev": 0.5, "dxo": true, "input": ["a.jpg"], "output": "out.tif"})", "a.jpg --ev 0.5 --dxo --output out.tif"},
      {R"({"input": ["a"], "dxo": false})", "a"},
      {R"({"input": ["a"], "dxo": 0})", "a"},
      {R"({"input": ["a"], "dxo": null})", "a"},
      {R"({"input": ["a"], "dxo": 1})", "a --dxo"},
      {R"({"input": ["a"], "dxo": "false"})", "a --dxo"},
      {R"({"input": ["a"], "ba_rounds": 3.0})", "a"},
      {R"({"input": ["a"], "ba_rounds": 4})", "a --ba-rounds 4"},
      {R"({"input": ["a"], "ev": 1e-7})", "a --ev 0.0000001"},
      {R"({"input": ["a"], "ev": 1e15})", "a --ev 1000000000000000"},
      {R"({"input": ["a"], "ev": -0.0})", "a"},
      {R"({"input": ["a"], "ev": NaN})", "a --ev NaN"},
      {R"({"input": ["a"], "ev": -Infinity})", "a --ev -inf"},
      {R"({"input": ["a"], "wb": [1, true, 1]})", "a"},
      {R"({"input": ["a"], "bounds": [0, 0, 100, 100]})", "a --bounds 0 0 100 100"},
      {R"({"input": ["a"], "bounds": "x"})", "a --bounds"},
      {R"({"input": ["a"], "workers": )" + workers_default + "}", "a"},
      {R"({"input": ["a"], "workers": 999})", "a --workers 999"},
      {R"({"input": ["a"], "selfcal": true})", "a --selfcal True"},
      {R"({"input": ["a"], "output": "", "reuse": null, "foo": 1, "input": ["b"]})", "a"},
      // Regression: a lone String was dropped, and the build failed for want of an input.
      {R"({"input": "a.jpg", "ev": 1})", "a.jpg --ev 1"},
      {R"({"input": "-a.jpg"})", "./-a.jpg"},
      {R"({"input": ""})", ""},
      {R"({"input": 5})", ""},
      {R"({"input": ["a", 5, "b"]})", "a b"},
      {R"({"input": ["-o", "--x", "-", "a-b"], "output": "o.tif"})", "./-o ./--x ./- a-b --output o.tif"},
      {R"({"input": ["a"], "meta_from": "dir"})", "a --meta-from dir"},
      {R"({"input": ["a"], "exclude": "x.jpg"})", "a --exclude x.jpg"},
      {R"({"input": ["a"], "meta_from": ["d1", null]})", "a --meta-from d1 --meta-from null"},
      {R"({"input": ["a"], "output": {"k": [1]}})", "a --output {\"k\": [1]}"},
      {R"({"input": ["a"], "ev": 1, "ev": 2})", "a --ev 1 --ev 2"},
      {R"([1, 2])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(words_of(c.settings), c.words);
  }
}

// selfcal true becomes "True", which the parser's choices refuse, so that error shows up only at
// parse time.
TEST(SettingsToArgv, WordsGoThroughTheParser) {
  auto settings = json_parse(R"({"input": ["a"], "selfcal": true})");
  ASSERT_TRUE(settings.has_value());
  auto m = parse_args(settings_to_argv(*settings));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "argument --selfcal: invalid choice: 'True' (choose from auto, on, off)");

  // A lone string input becomes a one-element list, while an empty list gives no input words, and
  // the parser then reports the missing input.
  auto lone = json_parse(R"({"input": "a.jpg"})");
  ASSERT_TRUE(lone.has_value());
  auto m2 = parse_args(settings_to_argv(*lone));
  ASSERT_TRUE(m2.has_value()) << m2.error();
  EXPECT_EQ(json_to_string(m2->index("input")), R"(["a.jpg"])");
  auto missing = json_parse(R"({"input": []})");
  ASSERT_TRUE(missing.has_value());
  auto m4 = parse_args(settings_to_argv(*missing));
  ASSERT_FALSE(m4.has_value());
  EXPECT_EQ(m4.error(), "the following arguments are required: input");

  // An input named like an option stays the input; the output stays the output.
  auto dashed = json_parse(R"({"input": ["-o"], "output": "/tmp/x/o.tif"})");
  ASSERT_TRUE(dashed.has_value());
  auto m3 = parse_args(settings_to_argv(*dashed));
  ASSERT_TRUE(m3.has_value()) << m3.error();
  EXPECT_EQ(json_to_string(m3->index("input")), R"(["./-o"])");
  EXPECT_EQ(m3->index("output").as_string(), "/tmp/x/o.tif");

  // A full round trip: the parser's map turned back into words parses to the same map.
  auto original = parse_args(std::vector<std::string>{"a.jpg", "--ev", "0.3", "--wb", "1", "2", "3", "--exclude",
                                                      "x", "--bits", "16", "--no-gains", "--gsd", "2.5"});
  ASSERT_TRUE(original.has_value());
  auto again = parse_args(settings_to_argv(*original));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(json_to_string(*again), json_to_string(*original));
}

// true equals 1.0 and false equals 0.0, but not 2.0. NaN never equals itself. Arrays must match in
// length and compare element by element in the same loose way, while objects compare strictly.
TEST(JsonLooseEq, BoolsEqualOneAndZero) {
  struct Case {
    JsonValue a, b;
    bool equal;
  };
  const Case cases[] = {
      {true, 1.0, true},       {0.0, false, true},         {true, 2.0, false},
      {3.0, 3.0, true},        {std::nan(""), std::nan(""), false},
      {"1", 1.0, false},       {JsonArray{1, true}, JsonArray{1.0, 1.0}, true},
      {JsonArray{1}, JsonArray{1, 1}, false},
      {JsonObject{{"a", true}}, JsonObject{{"a", 1}}, false},  // Objects compare strictly
  };
  // The loop goes by index so that a failure names the row.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json_loose_eq(cases[i].a, cases[i].b), cases[i].equal);
  }
}

}  // namespace
}  // namespace tsl
