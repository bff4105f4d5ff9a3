#include "server/body_values.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "config/options.h"
#include "meta/file_kind.h"
#include "util/text.h"

namespace tsl {

namespace fs = std::filesystem;

namespace {

// The settings' output text: the member when it is a non-empty String; the option's default
// when it is missing, null or empty (the argument list leaves it out then); nothing otherwise.
std::optional<std::string> output_text(const JsonValue& settings) {
  const JsonValue& output = settings["output"];
  if (output.is_string() && !output.as_string().empty()) return output.as_string();
  if (!output.is_null() && !output.is_string()) return std::nullopt;
  return find_option_by_key("output")->default_value().as_string();
}

// The folder of the first input: the input itself unless it names a photo file.
std::optional<fs::path> first_input_folder(const JsonValue& settings) {
  const JsonValue& input = settings["input"];
  const JsonValue* first = input.is_string() ? &input : nullptr;
  if (input.is_array())
    for (const JsonValue& e : input.as_array())
      if (e.is_string()) {
        first = &e;
        break;
      }
  if (first == nullptr || first->as_string().empty()) return std::nullopt;
  const fs::path path(first->as_string());
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(path, ec) || !is_image_file(path)) return path;
  return path.parent_path();
}

// A non-empty relative path as the full path it names from the studio's working folder.
void make_absolute(JsonValue& path) {
  if (!path.is_string() || path.as_string().empty() || fs::path(path.as_string()).is_absolute()) return;
  std::error_code ec;
  const fs::path full = fs::absolute(fs::path(path.as_string()), ec);
  if (!ec) path = JsonValue(full.string());
}

}  // namespace

JsonValue settings_with_paths_placed(const JsonValue& settings) {
  JsonValue placed = settings.clone();
  if (!settings.is_object()) return placed;
  // A relative input still means the working folder, as on the command line, but the page
  // never shows that folder: the full path makes the argument list, the log, an error and the
  // report name what was read.
  JsonValue input = settings["input"].clone();
  if (input.is_array())
    for (JsonValue& e : input.as_array()) make_absolute(e);
  else
    make_absolute(input);
  if (!input.is_null()) placed.set("input", std::move(input));
  const std::optional<std::string> output = output_text(placed);
  if (!output || fs::path(*output).is_absolute()) return placed;
  const std::optional<fs::path> folder = first_input_folder(placed);
  if (!folder) return placed;
  placed.set_string("output", (*folder / *output).lexically_normal().string());
  return placed;
}

std::optional<double> body_number(const JsonValue& value) {
  if (value.is_number()) return value.as_f64();
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  if (value.is_string()) return parse_decimal(trim_unicode(value.as_string()));
  return std::nullopt;
}

int64_t saturate_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

uint64_t saturate_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace tsl
