/*
 * Holds a JSON tree in JsonValue, a variant of null, bool, double and boxed string, array and
 * object payloads. Typed getters report a wrong kind, lenient getters fall back, and setters edit
 * objects and arrays in place. A recursive reader builds the tree from text, gathering each open
 * container's children in one shared Scratch and moving them out when the container closes. It
 * accepts NaN, Infinity and -Infinity as numbers, bounds nesting by JSON_MAX_DEPTH and reports
 * errors as text. The writer turns a tree back into compact or indented text and writes those same
 * words for non-finite numbers, so its output reads back.
 */
#include "util/json.h"

#include <cmath>
#include <cstdio>

#include "util/error.h"
#include "util/text.h"

namespace tsl {

namespace {

// Indexes by the Kind's numeric value, so this table's order must follow the order in which Kind
// is declared.
const char* kind_name(JsonValue::Kind k) {
  static constexpr const char* NAMES[] = {"null", "bool", "number", "string", "array", "object"};
  return NAMES[static_cast<size_t>(k)];
}

template <typename T>
const T& checked(const JsonValue& v, JsonValue::Kind want) {
  // A mismatch goes to internal_error naming both kinds, e.g. "json value is null, not string".
  if (v.kind() != want) internal_error(format("json value is {}, not {}", kind_name(v.kind()), kind_name(want)));
  return std::get<T>(v.data);
}

// The payload of a String, Array or Object, or null for any other kind.
template <typename T>
const T* payload(const JsonValue& v) {
  // Strings, arrays and objects sit behind a unique_ptr in the variant; get_if yields null when
  // the value holds another alternative.
  const std::unique_ptr<T>* p = std::get_if<std::unique_ptr<T>>(&v.data);
  return p ? p->get() : nullptr;
}

template <typename T>
T* payload(JsonValue& v) {
  std::unique_ptr<T>* p = std::get_if<std::unique_ptr<T>>(&v.data);
  return p ? p->get() : nullptr;
}

}  // namespace

// --- value ---------------------------------------------------------------------------------

std::optional<double> json_number(const JsonValue& value) {
  // A Bool counts as 1 or 0, and a String is trimmed and handed to parse_decimal, so " 2.5 " can
  // count as a number. Null, Array and Object give nothing, which json_number_or_zero turns into
  // 0.
  switch (value.kind()) {
    case JsonValue::Kind::Number: return value.as_f64();
    case JsonValue::Kind::Bool: return value.as_bool() ? 1.0 : 0.0;
    case JsonValue::Kind::String: return parse_decimal(trim_unicode(value.as_string()));
    default: return std::nullopt;
  }
}

double json_number_or_zero(const JsonValue& value) { return json_number(value).value_or(0.0); }

// One shared Null, so index and at can return a reference for a missing member or element without
// allocating.
const JsonValue& json_null() {
  static const JsonValue null_value;
  return null_value;
}

JsonValue JsonValue::from_strings(std::vector<std::string> items) {
  JsonArray a;
  a.reserve(items.size());
  for (auto& s : items) a.emplace_back(std::move(s));
  return JsonValue(std::move(a));
}

JsonValue JsonValue::from_f64s(std::vector<double> items) {
  JsonArray a;
  a.reserve(items.size());
  for (double x : items) a.emplace_back(x);
  return JsonValue(std::move(a));
}

// The boxed payloads are deep-copied, since a unique_ptr cannot be shared. A Null source leaves
// the default monostate.
JsonValue::JsonValue(const JsonValue& other) {
  switch (other.kind()) {
    case Kind::Null: break;
    case Kind::Bool: data = std::get<bool>(other.data); break;
    case Kind::Number: data = std::get<double>(other.data); break;
    case Kind::String: data = std::make_unique<std::string>(*payload<std::string>(other)); break;
    case Kind::Array: data = std::make_unique<JsonArray>(*payload<JsonArray>(other)); break;
    case Kind::Object: data = std::make_unique<JsonObject>(*payload<JsonObject>(other)); break;
  }
}

// The copy is made before anything is released: `other` may live inside this value.
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *this = JsonValue(other);
  return *this;
}

// The payload is taken out of `other` first, so a value may be assigned one of its own children.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  auto taken = std::exchange(other.data, std::monostate{});
  data = std::move(taken);
  return *this;
}

bool JsonValue::as_bool() const { return checked<bool>(*this, Kind::Bool); }
double JsonValue::as_f64() const { return checked<double>(*this, Kind::Number); }
const std::string& JsonValue::as_string() const {
  return *checked<std::unique_ptr<std::string>>(*this, Kind::String);
}
const JsonArray& JsonValue::as_array() const { return *checked<std::unique_ptr<JsonArray>>(*this, Kind::Array); }
JsonArray& JsonValue::as_array() { return *checked<std::unique_ptr<JsonArray>>(*this, Kind::Array); }
const JsonObject& JsonValue::as_object() const { return *checked<std::unique_ptr<JsonObject>>(*this, Kind::Object); }
JsonObject& JsonValue::as_object() { return *checked<std::unique_ptr<JsonObject>>(*this, Kind::Object); }

// No conversion takes place: a Number 1 or a String "true" gives the fallback. f64_or and str_or
// work the same way.
bool JsonValue::bool_or(bool fallback) const {
  const bool* b = std::get_if<bool>(&data);
  return b ? *b : fallback;
}

double JsonValue::f64_or(double fallback) const {
  const double* x = std::get_if<double>(&data);
  return x ? *x : fallback;
}

std::string_view JsonValue::str_or(std::string_view fallback) const {
  const std::string* s = payload<std::string>(*this);
  return s ? std::string_view(*s) : fallback;
}

// A linear search that returns the first member with that key. A non-object gives the shared Null.
const JsonValue& JsonValue::index(std::string_view key) const {
  if (const JsonObject* o = payload<JsonObject>(*this))
    for (const auto& [k, v] : *o)
      if (k == key) return v;
  return json_null();
}

const JsonValue& JsonValue::at(size_t i) const {
  if (const JsonArray* a = payload<JsonArray>(*this))
    if (i < a->size()) return (*a)[i];
  return json_null();
}

size_t JsonValue::size() const {
  if (const JsonArray* a = payload<JsonArray>(*this)) return a->size();
  if (const JsonObject* o = payload<JsonObject>(*this)) return o->size();
  return 0;
}

// An existing key is overwritten where it stands, so member order is kept; a new key is appended.
// On a non-object the call does nothing, as push does on a non-array.
void JsonValue::set(std::string_view key, JsonValue value) {
  JsonObject* o = payload<JsonObject>(*this);
  if (!o) return;
  for (auto& [k, v] : *o) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  o->emplace_back(std::string(key), std::move(value));
}

void JsonValue::set_array(std::string_view key, std::vector<JsonValue> items) { set(key, JsonValue(std::move(items))); }
void JsonValue::set_strings(std::string_view key, std::vector<std::string> items) {
  set(key, from_strings(std::move(items)));
}
void JsonValue::set_f64s(std::string_view key, std::vector<double> items) { set(key, from_f64s(std::move(items))); }
void JsonValue::set_opt_string(std::string_view key, std::optional<std::string> text) {
  set(key, text ? JsonValue(std::move(*text)) : JsonValue());
}
void JsonValue::set_string(std::string_view key, std::string text) { set(key, JsonValue(std::move(text))); }
void JsonValue::set_str(std::string_view key, std::string_view text) { set(key, JsonValue(text)); }
void JsonValue::set_bool(std::string_view key, bool b) { set(key, JsonValue(b)); }
void JsonValue::set_f64(std::string_view key, double x) { set(key, JsonValue(x)); }
// Stored as a double, so counts above 2^53 are rounded.
void JsonValue::set_u64(std::string_view key, uint64_t n) { set(key, JsonValue(static_cast<double>(n))); }
void JsonValue::set_i32(std::string_view key, int32_t n) { set(key, JsonValue(static_cast<double>(n))); }

void JsonValue::push(JsonValue value) {
  if (JsonArray* a = payload<JsonArray>(*this)) a->push_back(std::move(value));
}

std::vector<double> JsonValue::to_f64_vec() const {
  std::vector<double> out;
  const JsonArray* a = payload<JsonArray>(*this);
  if (!a) return out;
  out.reserve(a->size());
  // Elements that json_number cannot read become NaN, so the output keeps one entry per element. A
  // non-array gives an empty vector.
  for (const JsonValue& e : *a) out.push_back(json_number(e).value_or(std::nan("")));
  return out;
}

bool JsonValue::eq(const JsonValue& other) const {
  // Numbers compare with ==, so a NaN never equals itself. Object members compare pairwise in
  // order, so the same members in a different order are unequal.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return std::get<bool>(data) == std::get<bool>(other.data);
    case Kind::Number:
      return std::get<double>(data) == std::get<double>(other.data);
    case Kind::String:
      return *payload<std::string>(*this) == *payload<std::string>(other);
    case Kind::Array: {
      const auto& a = *payload<JsonArray>(*this);
      const auto& b = *payload<JsonArray>(other);
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].eq(b[i])) return false;
      return true;
    }
    case Kind::Object: {
      const auto& a = *payload<JsonObject>(*this);
      const auto& b = *payload<JsonObject>(other);
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || !a[i].second.eq(b[i].second)) return false;
      return true;
    }
  }
  return false;
}

// --- reader --------------------------------------------------------------------------------

namespace {

using ParseResult = std::expected<JsonValue, std::string>;

// The elements of every open Array and the entries of every open Object, innermost last. A
// container's items gather here and move into a list of exactly their number when it closes,
// so each list is allocated once and the tree keeps no spare capacity (grown in place, a short
// list keeps up to twice its size).
struct Scratch {
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};

// A scratch list holding at least this many items (1 MB of values), all of it one container's
// and at least half its capacity, becomes that container as it is: a copy would double the
// peak of a document that is one long list, and capacity never touched is never resident.
constexpr size_t TAKE_WHOLE_ITEMS = size_t{1} << 16;

// The items from `first` on, moved out of `list` into a list of their own.
template <typename T>
std::vector<T> take_items(std::vector<T>& list, size_t first) {
  const size_t count = list.size() - first;
  // Example: a top-level array of 100,000 items in a scratch list of capacity 131,072 has first 0,
  // at least 65,536 items, and 200,000 >= 131,072. The whole vector is handed over and the scratch
  // list starts empty again.
  if (first == 0 && count >= TAKE_WHOLE_ITEMS && count * 2 >= list.capacity()) return std::exchange(list, {});
  const auto begin = list.begin() + static_cast<std::ptrdiff_t>(first);
  std::vector<T> taken(std::make_move_iterator(begin), std::make_move_iterator(list.end()));
  // The taken range must be erased: the enclosing container goes on pushing its own items after
  // the ones it already had.
  list.erase(begin, list.end());
  return taken;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

ParseResult parse_value(std::string_view text, size_t& pos, size_t depth, Scratch& scratch);

// A bare word: only the word itself is compared, so "nullx" reads Null and stops at the x.
ParseResult take_word(size_t& pos, size_t length, JsonValue value) {
  pos += length;
  return value;
}

ParseResult parse_number(std::string_view text, size_t& pos) {
  // The span is the longest run of bytes that can appear in a number. parse_decimal decides
  // whether it is one, and pos moves only on success.
  size_t end = pos;
  while (end < text.size() && is_number_byte(text[end])) ++end;
  std::optional<double> x = parse_decimal(text.substr(pos, end - pos));
  if (!x) return std::unexpected(format("bad token at {}", pos));
  pos = end;
  return JsonValue(*x);
}

// A string after its opening quote. Text without escapes is copied in one piece.
std::expected<std::string, std::string> parse_string(std::string_view text, size_t& pos) {
  // Scans to the first quote or backslash. With no escapes the string is one substring copy and
  // the loop below sees just the closing quote.
  size_t plain = pos;
  while (plain < text.size() && text[plain] != '"' && text[plain] != '\\') ++plain;
  if (plain >= text.size()) {
    pos = plain;
    return std::unexpected("unterminated string");
  }
  std::string buf(text.substr(pos, plain - pos));
  pos = plain;
  for (;;) {
    if (pos >= text.size()) return std::unexpected("unterminated string");
    char c = text[pos++];
    if (c == '"') break;
    if (c != '\\') {
      buf.push_back(c);
      continue;
    }
    if (pos >= text.size()) return std::unexpected("unterminated string");
    char e = text[pos++];
    switch (e) {
      case 'b': buf.push_back('\b'); break;
      case 'f': buf.push_back('\f'); break;
      case 'n': buf.push_back('\n'); break;
      case 'r': buf.push_back('\r'); break;
      case 't': buf.push_back('\t'); break;
      case 'u': {
        auto unit = json_parse_hex4(text, pos);
        if (!unit) return std::unexpected(unit.error());
        char32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF && text.size() - pos >= 6 && text[pos] == '\\' && text[pos + 1] == 'u') {
          pos += 2;
          auto low = json_parse_hex4(text, pos);
          if (!low) return std::unexpected(low.error());
          // The second unit is taken whatever it is; only its low ten bits count.
          cp = 0x10000 + (cp - 0xD800) * 1024 + (*low % 1024);
        }
        // A surrogate left unpaired becomes U+FFFD, since UTF-8 cannot encode it.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(buf, cp);
        break;
      }
      default:
        buf.push_back(e);
        break;
    }
  }
  // Bytes outside escapes are copied raw, so the result is checked as a whole before it is
  // accepted.
  if (auto bad = utf8_error(buf)) return std::unexpected(*bad);
  if (buf.capacity() > buf.size()) buf.shrink_to_fit();
  return buf;
}

ParseResult parse_array(std::string_view text, size_t& pos, size_t depth, Scratch& scratch) {
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
    return JsonValue::empty_array();
  }
  // The invariant is that scratch.items holds only the items of open arrays, innermost last. This
  // array's items start at `first` and are removed when it closes. On an error they are left in
  // place and dropped with the Scratch of the failed parse.
  const size_t first = scratch.items.size();
  for (;;) {
    // Elements are one level deeper. The limit itself is checked in parse_value when an element
    // opens a bracket.
    auto v = parse_value(text, pos, depth + 1, scratch);
    if (!v) return v;
    scratch.items.push_back(std::move(*v));
    skip_space(text, pos);
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
    } else if (pos < text.size() && text[pos] == ']') {
      ++pos;
      return JsonValue(take_items(scratch.items, first));
    } else {
      return std::unexpected("expected ',' or ']'");
    }
  }
}

// A key is read as any value would be, so that "{1:2}" fails as a key and "{[" at the depth
// limit as nesting; only a String is taken.
std::expected<std::string, std::string> parse_key(std::string_view text, size_t& pos, size_t depth,
                                                  Scratch& scratch) {
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == '"') return parse_string(text, ++pos);
  auto key = parse_value(text, pos, depth, scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::unexpected("object key must be a string");
}

ParseResult parse_object(std::string_view text, size_t& pos, size_t depth, Scratch& scratch) {
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
    return JsonValue::empty_object();
  }
  const size_t first = scratch.members.size();
  for (;;) {
    auto key = parse_key(text, pos, depth + 1, scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    skip_space(text, pos);
    if (pos >= text.size() || text[pos] != ':') return std::unexpected("expected ':'");
    ++pos;
    auto v = parse_value(text, pos, depth + 1, scratch);
    if (!v) return v;
    // Members keep document order, and duplicate keys are all kept. index and set then act on the
    // first of them.
    scratch.members.emplace_back(std::move(*key), std::move(*v));
    skip_space(text, pos);
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
    } else if (pos < text.size() && text[pos] == '}') {
      ++pos;
      return JsonValue(take_items(scratch.members, first));
    } else {
      return std::unexpected("expected ',' or '}'");
    }
  }
}

ParseResult parse_value(std::string_view text, size_t& pos, size_t depth, Scratch& scratch) {
  skip_space(text, pos);
  if (pos >= text.size()) return std::unexpected("unexpected end");
  // Taken before pos moves past a bracket, so rest[0] still tells an array from an object.
  std::string_view rest = text.substr(pos);
  switch (text[pos]) {
    case '"': {
      auto s = parse_string(text, ++pos);
      if (!s) return std::unexpected(std::move(s.error()));
      return JsonValue(std::move(*s));
    }
    // The top value starts at depth 0 and the check comes before the bracket is consumed.
    // JSON_MAX_DEPTH nested containers therefore parse, and one more fails at that bracket's
    // position.
    case '[':
    case '{':
      // Each level is one recursion; a bound keeps hostile input from exhausting the stack.
      if (depth >= JSON_MAX_DEPTH) return std::unexpected(format("nesting deeper than {} levels at {}", JSON_MAX_DEPTH, pos));
      ++pos;
      return rest[0] == '[' ? parse_array(text, pos, depth, scratch) : parse_object(text, pos, depth, scratch);
    case 't':
      if (rest.starts_with("true")) return take_word(pos, 4, JsonValue(true));
      break;
    case 'f':
      if (rest.starts_with("false")) return take_word(pos, 5, JsonValue(false));
      break;
    case 'n':
      if (rest.starts_with("null")) return take_word(pos, 4, JsonValue());
      break;
    // NaN, Infinity and -Infinity are read because json_number_text writes them. A '-' not
    // followed by Infinity falls through to the number reader.
    case 'N':
      if (rest.starts_with("NaN")) return take_word(pos, 3, JsonValue(std::nan("")));
      break;
    case 'I':
      if (rest.starts_with("Infinity")) return take_word(pos, 8, JsonValue(HUGE_VAL));
      break;
    case '-':
      if (rest.starts_with("-Infinity")) return take_word(pos, 9, JsonValue(-HUGE_VAL));
      break;
    default:
      break;
  }
  // Any other byte, including a word that did not match above, goes to parse_number, which reports
  // a bad token when parse_decimal refuses the span.
  return parse_number(text, pos);
}

}  // namespace

std::expected<uint16_t, std::string> json_parse_hex4(std::string_view text, size_t& pos) {
  // The first test keeps text.size() - pos from wrapping when pos is past the end. Fewer than four
  // bytes left is a bad escape.
  if (pos > text.size() || text.size() - pos < 4) return std::unexpected("bad \\u escape");
  std::string_view window = text.substr(pos, 4);
  if (auto bad = utf8_error(window)) return std::unexpected(*bad);
  // Read like a standard unsigned conversion: hex digits of either case, one leading plus.
  std::string_view digits = window[0] == '+' ? window.substr(1) : window;
  uint32_t value = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::unexpected("invalid digit found in string");
    }
    // Four hex digits at most, so the value fits 16 bits, e.g. "00e9" gives 0xE9.
    value = value * 16 + d;
  }
  pos += 4;
  return static_cast<uint16_t>(value);
}

std::expected<JsonValue, std::string> json_parse_value(std::string_view text, size_t& pos) {
  Scratch scratch;
  return parse_value(text, pos, 0, scratch);
}

// Hands each element of a top-level array to `element` as soon as it is parsed, so the whole array
// is never held at once. On success it returns an empty array in its place. Text that does not
// start with '[' is parsed whole by json_parse and returned.
std::expected<JsonValue, std::string> json_parse_elements(std::string_view text,
                                                          const std::function<void(JsonValue&&)>& element) {
  size_t pos = 0;
  skip_space(text, pos);
  if (pos >= text.size() || text[pos] != '[') return json_parse(text);
  ++pos;
  Scratch scratch;
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
  } else {
    for (;;) {
      // Depth 1 counts the outer array as one open level, as json_parse would.
      auto v = parse_value(text, pos, 1, scratch);
      if (!v) return v;
      element(std::move(*v));
      skip_space(text, pos);
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
      } else if (pos < text.size() && text[pos] == ']') {
        ++pos;
        break;
      } else {
        return std::unexpected("expected ',' or ']'");
      }
    }
  }
  skip_space(text, pos);
  if (pos != text.size()) return std::unexpected(format("trailing characters at {}", pos));
  return JsonValue::empty_array();
}

std::expected<JsonValue, std::string> json_parse(std::string_view text) {
  size_t pos = 0;
  Scratch scratch;
  auto v = parse_value(text, pos, 0, scratch);
  if (!v) return v;
  skip_space(text, pos);
  // Only whitespace may follow the value, e.g. "1 2" fails with "trailing characters at 2".
  if (pos != text.size()) return std::unexpected(format("trailing characters at {}", pos));
  return v;
}

// --- writer --------------------------------------------------------------------------------

std::string json_number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  // Whole values below 1e15 in magnitude fit int64 exactly and print without a fraction, e.g. 42.0
  // gives "42". Others, such as 0.5 or 1e15, go to shortest_positional.
  if (x == std::trunc(x) && std::fabs(x) < 1e15) {
    if (x == 0.0) return "0";  // also negative zero
    return std::to_string(static_cast<int64_t>(x));
  }
  return shortest_positional(x);
}

void json_write_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  // A file name need not be UTF-8, and the reader takes only UTF-8 text: raw bytes would make
  // the document unreadable by the program that wrote it.
  std::string valid;
  if (utf8_error(text)) {
    valid = sanitize_utf8(text);
    text = valid;
  }
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(HEX[(c >> 4) & 0xF]);
          out.push_back(HEX[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void json_write(const JsonValue& value, std::string& out, bool pretty, size_t depth) {
  auto newline = [&](size_t indent) {
    if (pretty) {
      out.push_back('\n');
      out.append(indent, ' ');
    }
  };
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += std::get<bool>(value.data) ? "true" : "false";
      return;
    case JsonValue::Kind::Number:
      out += json_number_text(std::get<double>(value.data));
      return;
    case JsonValue::Kind::String:
      json_write_string(out, value.as_string());
      return;
    case JsonValue::Kind::Array: {
      const auto& a = value.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        // Compact output separates with ", " and pretty output with "," plus a newline, so [1,2]
        // is written "[1, 2]" compactly. Both modes put ": " after a key.
        if (i > 0) out += pretty ? "," : ", ";
        // Pretty output indents one space per level, e.g. [1,2] at depth 0 becomes "[", " 1,", "
        // 2", "]" on four lines.
        newline(depth + 1);
        json_write(a[i], out, pretty, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      const auto& o = value.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out += pretty ? "," : ", ";
        newline(depth + 1);
        json_write_string(out, o[i].first);
        out += ": ";
        json_write(o[i].second, out, pretty, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

std::string json_to_string(const JsonValue& value) {
  std::string out;
  json_write(value, out, false, 0);
  return out;
}

std::string json_to_string_pretty(const JsonValue& value) {
  std::string out;
  json_write(value, out, true, 0);
  return out;
}

}  // namespace tsl
