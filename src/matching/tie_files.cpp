#include "matching/tie_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "logx.h"
#include "matching/match_pair.h"
#include "util/count.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace tsl {
namespace {

// The largest log colour ratio two photos' samples can show: ln 65535, a full 16-bit sample
// over the smallest non-zero one. A file's ratio beyond it, or not a number, is damaged, and
// one such pair turned every gain it reached into 1e10 or 1e-10.
constexpr double MAX_LOG_RATIO = 11.09;

std::optional<std::array<double, 3>> usable_log_ratio(const JsonValue& value) {
  const std::vector<double> ratio = value.to_f64_vec();
  if (ratio.size() != 3) return std::nullopt;
  for (double r : ratio)
    if (!(std::fabs(r) <= MAX_LOG_RATIO)) return std::nullopt;
  return std::array<double, 3>{ratio[0], ratio[1], ratio[2]};
}

std::vector<Vec2> member_points(const JsonValue& pair, std::string_view key) {
  const JsonValue& v = pair[key];
  if (!v.is_array()) return {};
  return parse_xy_list(v.as_array());
}

bool all_finite(const std::vector<Vec2>& points) {
  for (const Vec2& p : points)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  return true;
}

// Ties are pixel positions in the photo's full frame; one pixel of slack keeps edge ties
// written under another centre convention.
bool all_in_frame(const std::vector<Vec2>& points, const ImageMeta& photo) {
  const double w = static_cast<double>(photo.width) + 1.0;
  const double h = static_cast<double>(photo.height) + 1.0;
  for (const Vec2& p : points)
    if (p.x < -1.0 || p.x > w || p.y < -1.0 || p.y > h) return false;
  return true;
}

// Why later stages could not use the pair, or nothing.
std::optional<std::string> unusable_reason(const PairMatch& p, std::span<const ImageMeta> photos) {
  if (p.i >= photos.size() || p.j >= photos.size())
    return format("photo index out of range (the build has {} photos)", photos.size());
  if (p.i == p.j) return std::string("pairs a photo with itself");
  if (p.a.size() != p.b.size()) return format("\"a\" has {} points but \"b\" {}", p.a.size(), p.b.size());
  if (p.a_all.size() != p.b_all.size())
    return format("\"a_all\" has {} points but \"b_all\" {}", p.a_all.size(), p.b_all.size());
  if (!all_finite(p.a) || !all_finite(p.b) || !all_finite(p.a_all) || !all_finite(p.b_all))
    return std::string("a point is not a finite number");
  if (!all_in_frame(p.a, photos[p.i]) || !all_in_frame(p.a_all, photos[p.i]))
    return format("a point lies outside {}", photos[p.i].path.filename().string());
  if (!all_in_frame(p.b, photos[p.j]) || !all_in_frame(p.b_all, photos[p.j]))
    return format("a point lies outside {}", photos[p.j].path.filename().string());
  return std::nullopt;
}

// The names of `more` that `names` lacks, appended in order.
void add_names(std::optional<std::vector<std::string>>& names, const std::optional<std::vector<std::string>>& more) {
  if (!more) return;
  if (!names) names.emplace();
  for (const std::string& name : *more)
    if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
}

struct TieDocument {
  std::vector<PairMatch> pairs;
  std::optional<std::vector<std::string>> turned;
  const char* other_kind = nullptr;  // the kind of a document that is not an Array
};

const char* kind_name(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "a Bool";
    case JsonValue::Kind::Number: return "a Number";
    case JsonValue::Kind::String: return "a String";
    case JsonValue::Kind::Array: return "an Array";
    case JsonValue::Kind::Object: return "an Object";
  }
  return "a value";
}

// A tie file read pair by pair, each handed to `keep` (which takes it or leaves it) as soon as
// it is read: the values never stand as one document, which for a list of small pairs took
// some twenty times the file (a 114 MB file 2.6 GB). A document that is not an Array holds
// no pairs.
std::expected<TieDocument, std::string> read_tie_document(const std::filesystem::path& path,
                                                          const std::function<bool(const PairMatch&)>& keep) {
  auto text = read_text_file(path, DOCUMENT_FILE_LIMIT);
  if (!text) return std::unexpected(text.error());
  TieDocument doc;
  auto parsed = json_parse_elements(*text, [&](JsonValue&& item) {
    const std::span<const JsonValue> one(&item, 1);
    add_names(doc.turned, read_turned_json(one));
    PairMatch pair = std::move(read_matches_json(one).front());
    if (keep(pair)) doc.pairs.push_back(std::move(pair));
  });
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) doc.other_kind = kind_name(*parsed);
  return doc;
}

// Dropped pairs named one by one; past them a file of millions of bad pairs (merged dumps of
// another build) flooded the log, which the studio keeps whole, with a line each.
constexpr size_t MAX_DROP_WARNINGS = 20;

// keep_usable_ties over pairs that come one at a time, in file order.
struct TieSieve {
  std::span<const ImageMeta> photos;
  // A pair named twice (merged dumps, or once as (i, j) and once as (j, i)) would count each
  // of its ties twice in the adjustment and the terrain: the first one kept stands.
  std::map<std::pair<size_t, size_t>, size_t> first_of_pair;
  size_t seen = 0;
  size_t dropped = 0;
  // The first drops' warnings, logged by finish_sieve once the file has read whole.
  std::vector<std::string> warnings;
};

bool sieve_pair(TieSieve& sieve, const PairMatch& pair) {
  const size_t k = sieve.seen++;
  std::optional<std::string> why = unusable_reason(pair, sieve.photos);
  if (!why) {
    const auto [at, added] = sieve.first_of_pair.try_emplace(std::minmax(pair.i, pair.j), k);
    if (!added) why = format("repeats pair {}", at->second);
  }
  if (!why) return true;
  if (sieve.dropped++ < MAX_DROP_WARNINGS)
    sieve.warnings.push_back(format("  warning: tie pair {} ({}, {}) dropped: {}", k, pair.i, pair.j, *why));
  return false;
}

void finish_sieve(const TieSieve& sieve) {
  for (const std::string& line : sieve.warnings) log_str(line);
  if (sieve.dropped > MAX_DROP_WARNINGS)
    logf("  warning: {} more tie pairs dropped", sieve.dropped - MAX_DROP_WARNINGS);
}

// The entries `order` picks from both lists.
void keep_entries(std::vector<Vec2>& a, std::vector<Vec2>& b, const std::vector<size_t>& order) {
  std::vector<Vec2> ka, kb;
  ka.reserve(order.size());
  kb.reserve(order.size());
  for (size_t t : order) {
    ka.push_back(a[t]);
    kb.push_back(b[t]);
  }
  a = std::move(ka);
  b = std::move(kb);
}

}  // namespace

std::vector<JsonValue> xy_list_to_json(std::span<const Vec2> points) {
  std::vector<JsonValue> out;
  out.reserve(points.size());
  for (const Vec2& p : points) out.emplace_back(JsonArray{JsonValue(p.x), JsonValue(p.y)});
  return out;
}

std::vector<Vec2> parse_xy_list(std::span<const JsonValue> items) {
  std::vector<Vec2> out;
  out.reserve(items.size());
  for (const JsonValue& e : items) out.push_back({json_number_or_zero(e.at(0)), json_number_or_zero(e.at(1))});
  return out;
}

std::vector<JsonValue> write_matches_json(std::span<const PairMatch> pairs) {
  std::vector<JsonValue> out;
  out.reserve(pairs.size());
  for (const PairMatch& p : pairs) {
    JsonValue o = JsonValue::empty_object();
    o.set_u64("i", p.i);
    o.set_u64("j", p.j);
    o.set_array("a", xy_list_to_json(p.a));
    o.set_array("b", xy_list_to_json(p.b));
    o.set_array("a_all", xy_list_to_json(p.a_all));
    o.set_array("b_all", xy_list_to_json(p.b_all));
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<PairMatch> read_matches_json(std::span<const JsonValue> items) {
  std::vector<PairMatch> out;
  out.reserve(items.size());
  for (const JsonValue& e : items) {
    PairMatch p;
    p.a = member_points(e, "a");
    p.log_ratio = usable_log_ratio(e["logratio"]);
    p.i = to_count(json_number_or_zero(e["i"]));
    p.j = to_count(json_number_or_zero(e["j"]));
    p.b = member_points(e, "b");
    p.a_all = member_points(e, "a_all");
    p.b_all = member_points(e, "b_all");
    p.n = p.a.size();
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::vector<std::string>> read_turned_json(std::span<const JsonValue> items) {
  std::optional<std::vector<std::string>> names;
  for (const JsonValue& e : items) {
    const JsonValue& t = e["turned"];
    if (!t.is_array()) continue;
    if (!names) names.emplace();
    for (const JsonValue& name : t.as_array())
      if (name.is_string() && std::find(names->begin(), names->end(), name.as_string()) == names->end())
        names->push_back(name.as_string());
  }
  return names;
}

std::expected<std::vector<PairMatch>, std::string> read_tie_file(const std::filesystem::path& path) {
  auto doc = read_tie_document(path, [](const PairMatch&) { return true; });
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->pairs);
}

std::vector<std::string> turned_photo_names(std::span<const size_t> turned, std::span<const ImageMeta> images) {
  std::map<std::string, size_t> uses;
  for (const ImageMeta& image : images) ++uses[image.path.filename().string()];
  std::vector<std::string> names;
  names.reserve(turned.size());
  for (size_t p : turned) {
    const std::filesystem::path& path = images[p].path;
    names.push_back(uses[path.filename().string()] > 1 ? sanitize_utf8(path.string()) : path.filename().string());
  }
  return names;
}

std::expected<void, std::string> write_tie_file(const std::filesystem::path& path, std::span<const PairMatch> pairs,
                                                const std::optional<std::vector<std::string>>& turned) {
  std::vector<JsonValue> items = write_matches_json(pairs);
  if (turned && !items.empty()) items.front().set_strings("turned", *turned);
  return write_file_atomic(path, json_to_string(JsonValue(std::move(items))));
}

std::vector<PairMatch> keep_usable_ties(std::vector<PairMatch> pairs, std::span<const ImageMeta> photos) {
  std::vector<PairMatch> kept;
  kept.reserve(pairs.size());
  TieSieve sieve;
  sieve.photos = photos;
  for (PairMatch& pair : pairs)
    if (sieve_pair(sieve, pair)) kept.push_back(std::move(pair));
  finish_sieve(sieve);
  return kept;
}

bool thin_injected(PairMatch& pair, const ImageMeta& photo_i, uint64_t max_ties, uint64_t max_inliers) {
  const double cell_w = static_cast<double>(photo_i.width) / THIN_CELLS;
  const double cell_h = static_cast<double>(photo_i.height) / THIN_CELLS;
  const uint64_t seed = pair_seed(pair.i, pair.j);
  bool thinned = false;
  if (pair.a.size() > max_ties) {
    keep_entries(pair.a, pair.b, thin_order(cell_w, cell_h, pair.a, max_ties, seed));
    thinned = true;
  }
  if (pair.a_all.size() > max_inliers) {
    keep_entries(pair.a_all, pair.b_all, thin_order(cell_w, cell_h, pair.a_all, max_inliers, seed));
    thinned = true;
  }
  pair.n = pair.a.size();
  return thinned;
}

std::expected<InjectedTies, std::string> inject_tie_file(const std::filesystem::path& path,
                                                         std::span<const ImageMeta> images, uint64_t max_ties,
                                                         uint64_t max_inliers) {
  // Unusable pairs are dropped as they are read, so a file of them costs no more than its text.
  TieSieve sieve;
  sieve.photos = images;
  auto doc = read_tie_document(path, [&](const PairMatch& pair) { return sieve_pair(sieve, pair); });
  if (!doc) return std::unexpected(format("cannot read tie file {}: {}", path.string(), doc.error()));
  finish_sieve(sieve);
  // Such a file injects nothing, and the build goes on without ties: say so, as the count
  // alone looks like a file that held only unusable pairs.
  if (doc->other_kind != nullptr)
    logf("  warning: tie file {} is {}, not a list of tie pairs", path.string(), doc->other_kind);
  InjectedTies out;
  const std::optional<std::vector<std::string>> turned = std::move(doc->turned);
  out.pairs = std::move(doc->pairs);
  size_t thinned = 0;
  for (PairMatch& p : out.pairs) thinned += thin_injected(p, images[p.i], max_ties, max_inliers);
  if (thinned > 0)
    logf("  {} injected pair(s) thinned to {} ties and {} correspondences each", thinned, max_ties, max_inliers);
  logf("  {} matches injected", out.pairs.size());
  if (turned) {
    out.turned.emplace();
    for (const std::string& name : *turned) {
      // Names are written as UTF-8, a name that is not with U+FFFD in place of its bad bytes.
      // A whole path names one photo; a file name may name several, and then none is turned:
      // which one the dump meant cannot be told.
      std::vector<size_t> named;
      for (size_t p = 0; p < images.size() && named.empty(); ++p)
        if (sanitize_utf8(images[p].path.string()) == name) named.push_back(p);
      if (named.empty())
        for (size_t p = 0; p < images.size(); ++p)
          if (sanitize_utf8(images[p].path.filename().string()) == name) named.push_back(p);
      if (named.empty())
        logf("  warning: tie file turns {}, which this build does not have", name);
      else if (named.size() > 1)
        logf("  warning: tie file turns {}, which names {} photos of this build - none of them turned", name,
             named.size());
      else
        out.turned->push_back(named.front());
    }
    std::sort(out.turned->begin(), out.turned->end());
  }
  return out;
}

}  // namespace tsl
