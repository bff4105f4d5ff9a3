#include "config/unused_options.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "config/options.h"
#include "util/text.h"

namespace tsl {
namespace {

// Everything the feature matching and the adjustments read and no later stage does. A reuse
// skips them too, but names none: the studio's re-render sends every setting with it.
// `match_px` is left out because the seam grid reads it too, and `dense` because its only
// other value, "off", asks for what this mode does anyway (the "Quick look" preset sets it).
constexpr std::string_view REFINE_KEYS[] = {
    "no_refine",    "matcher",      "features",  "neighbors", "max_ties",  "min_inliers",
    "selfcal",      "selfcal_model", "sigma_gps", "sigma_alt", "sigma_ang", "sigma_tilt",
    "sigma_ground", "sigma_relief", "dense_ties", "dsm_cell",  "ba_iters",  "ba_jac",
    "ba_rounds"};

struct Mode {
  bool active = false;
  std::string_view words;  // "--dense off"
  std::vector<std::string_view> keys;
  std::string_view own_key = {};  // the option that sets the mode, never named under it
};

// A missing member reads as Null, and no option here is set by a Null.
bool given(const Config& config, std::string_view key) {
  const JsonValue& value = config.options[key];
  const OptionSpec* row = find_option_by_key(key);
  return row != nullptr && !value.is_null() && !value.eq(row->default_value());
}

}  // namespace

std::vector<std::string> unused_option_warnings(const Config& config) {
  const std::vector<std::string_view> refine(std::begin(REFINE_KEYS), std::end(REFINE_KEYS));
  const Mode modes[] = {
      {config.no_refine, "--no-refine", refine, "no_refine"},
      {!config.surface_dsm, "--surface plane", {"dense_ties", "dsm_cell", "sigma_relief"}},
      {!config.dense_on, "--dense off", {"dense_ties"}},
      {config.selfcal == "off" || config.selfcal == "false" || config.selfcal == "False", "--selfcal off",
       {"selfcal_model"}},
      {config.blend == BlendMode::Feather, "--blend feather", {"seams", "seam_band", "seam_mpix", "blend_bands"}},
      {!config.seams_cut, "--seams nadir", {"seam_band"}},
      {config.no_preview, "--no-preview", {"preview_px"}},
      {config.dxo, "--dxo", {"processed"}},
  };
  std::vector<std::string_view> named;
  std::vector<std::string> lines;
  for (const Mode& mode : modes) {
    if (!mode.active) continue;
    std::string flags;
    size_t count = 0;
    for (std::string_view key : mode.keys) {
      if (key == mode.own_key || !given(config, key) || std::find(named.begin(), named.end(), key) != named.end()) continue;
      named.push_back(key);
      flags += format("{}{}", count++ == 0 ? "" : ", ", find_option_by_key(key)->flag);
    }
    if (count > 0)
      lines.push_back(format("  warning: {} {} no effect with {}", flags, count == 1 ? "has" : "have", mode.words));
  }
  // Sizes the configuration keeps only when above 0: any other value leaves the automatic
  // choice in place.
  const std::pair<std::string_view, std::string_view> sizes[] = {{"gsd", "the native resolution is used"},
                                                                 {"dsm_cell", "the cell is chosen automatically"}};
  for (const auto& [key, instead] : sizes) {
    const JsonValue& value = config.options[key];
    if (value.is_number() && !(value.as_f64() > 0.0) && std::find(named.begin(), named.end(), key) == named.end())
      lines.push_back(format("  warning: {} {} is not above 0: {}", find_option_by_key(key)->flag, value.as_f64(), instead));
  }
  // Counts the configuration raises to their least value, cuts to a whole number, or (the
  // render block) to whole tile rows: the build runs with the value it says.
  const std::pair<std::string_view, uint64_t> counts[] = {
      {"match_px", config.match_px},       {"features", config.features},     {"neighbors", config.neighbors},
      {"max_ties", config.max_ties},       {"min_inliers", config.min_inliers}, {"dense_ties", config.dense_ties},
      {"ba_iters", config.ba_iters},       {"ba_rounds", config.ba_rounds},   {"blend_bands", config.blend_bands},
      {"preview_px", config.preview_px},   {"workers", config.workers},       {"block_rows", config.block_rows},
      {"grid_step", config.grid_step}};
  for (const auto& [key, used] : counts) {
    const JsonValue& value = config.options[key];
    if (!value.is_number() || std::find(named.begin(), named.end(), key) != named.end()) continue;
    const double given_value = value.as_f64();
    if (given_value == static_cast<double>(used)) continue;
    const std::string_view flag = find_option_by_key(key)->flag;
    if (key == "block_rows")
      lines.push_back(format("  warning: {} {} is taken as {} (whole tile rows of 512)", flag, given_value, used));
    else if (!(given_value >= static_cast<double>(used)))
      lines.push_back(format("  warning: {} {} is raised to {}, its least value", flag, given_value, used));
    else
      lines.push_back(format("  warning: {} {} is taken as {}", flag, given_value, used));
  }
  return lines;
}

}  // namespace tsl
