// The JSON reader on arbitrary text: an error or a value, never a crash, and every value it
// reads writes out (compact and indented) as text that reads back to the same text. The
// element-by-element reader gives the same error, or the same elements of a list.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = tsl::json_parse(text);
  tsl::JsonArray elements;
  const auto streamed = tsl::json_parse_elements(text, [&](tsl::JsonValue&& v) { elements.push_back(std::move(v)); });
  if (streamed.has_value() != value.has_value()) std::abort();
  if (!value) {
    if (streamed.error() != value.error()) std::abort();
    return 0;
  }
  const std::string compact = tsl::json_to_string(*value);
  // Compared as text, where NaN equals itself.
  if (tsl::json_to_string(value->is_array() ? tsl::JsonValue(std::move(elements)) : *streamed) != compact) std::abort();
  const auto again = tsl::json_parse(compact);
  if (!again || tsl::json_to_string(*again) != compact) std::abort();
  const auto pretty = tsl::json_parse(tsl::json_to_string_pretty(*value));
  if (!pretty || tsl::json_to_string(*pretty) != compact) std::abort();
  return 0;
}
