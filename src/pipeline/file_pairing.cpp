#include "pipeline/file_pairing.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "meta/file_kind.h"
#include "pipeline/input_scan.h"
#include "util/lower_case.h"
#include "util/path.h"
#include "util/text.h"

namespace tsl {

namespace fs = std::filesystem;

namespace {

// Below this a key such as "dsc1" is too generic to say that one name extends another.
constexpr size_t MIN_MERGE_KEY_BYTES = 6;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_separator(char c) { return c == '-' || c == '_' || c == ' ' || c == '.' || c == '(' || c == ')'; }

// The key of a file's own name, or of the name it copies: the copy sits in the group of the
// file it copies, where its bytes are compared, instead of merging into it as a developer's
// output named after that file.
std::string group_key(const fs::path& file) {
  const std::string name = file_name_string(file.native());
  if (auto base = copy_base_stem(name)) return group_key(fs::path(*base + name.substr(file_stem_string(name).size())));
  if (auto k = dji_name_key(name)) return *k;
  return normalised_stem(file);
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// The text inside the parentheses a file manager appends to a copy: "1", "copy", "another
// copy", "3rd copy".
bool is_copy_count(std::string_view inner) {
  if (all_digits(inner) || inner == "copy" || inner == "another copy") return true;
  constexpr std::string_view COPY = " copy";
  if (!inner.ends_with(COPY) || inner.size() < COPY.size() + 3) return false;
  inner.remove_suffix(COPY.size());
  const std::string_view ordinal = inner.substr(inner.size() - 2);
  return all_digits(inner.substr(0, inner.size() - 2)) &&
         (ordinal == "st" || ordinal == "nd" || ordinal == "rd" || ordinal == "th");
}

// `lower` (the ASCII lower-cased stem) without its last copy suffix, trailing spaces
// removed: the length of what is left, or nothing when it ends in no suffix.
std::optional<size_t> strip_copy_suffix(std::string_view lower) {
  size_t end = lower.size();
  if (lower.ends_with(')')) {
    const size_t open = lower.rfind('(');
    if (open == std::string_view::npos || !is_copy_count(lower.substr(open + 1, lower.size() - open - 2)))
      return std::nullopt;
    end = open;
  } else if (lower.ends_with(" - copy")) {
    end -= std::string_view(" - copy").size();
  } else {
    // "name copy" and "name copy 2"
    size_t p = end;
    while (p > 0 && is_digit(lower[p - 1])) --p;
    if (p < end && (p == 0 || lower[p - 1] != ' ')) return std::nullopt;
    if (p < end) --p;
    if (!lower.substr(0, p).ends_with(" copy")) return std::nullopt;
    end = p - 5;
  }
  while (end > 0 && lower[end - 1] == ' ') --end;
  return end;
}

// Whether two files hold the same bytes. Empty files are no photos and repeat nothing.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  const uintmax_t size = fs::file_size(a, ec_a);
  if (ec_a || size == 0 || fs::file_size(b, ec_b) != size || ec_b) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  constexpr size_t CHUNK = 1 << 16;
  std::vector<char> buf_a(CHUNK), buf_b(CHUNK);
  while (in_a && in_b) {
    in_a.read(buf_a.data(), CHUNK);
    in_b.read(buf_b.data(), CHUNK);
    const std::streamsize got = in_a.gcount();
    if (got != in_b.gcount() || !std::equal(buf_a.begin(), buf_a.begin() + got, buf_b.begin())) return false;
    if (got == 0) break;
  }
  return in_a.eof() && in_b.eof();
}

// Moves each file of `processed` and then of `copy_named` whose bytes repeat a file kept
// before it (the originals first) to `copies`. A photo copied beside itself is one shot:
// read as a developer's output it dropped its original and the drone's lens calibration,
// read as two it stood in the build twice at one place.
void drop_copies(const std::vector<fs::path>& originals, std::vector<fs::path>& processed,
                 std::vector<fs::path>& copy_named, std::vector<CopyOf>& copies) {
  std::vector<fs::path> kept = originals;
  for (std::vector<fs::path>* list : {&processed, &copy_named}) {
    std::vector<fs::path> left;
    for (fs::path& f : *list) {
      const auto same = std::find_if(kept.begin(), kept.end(), [&](const fs::path& k) { return same_bytes(k, f); });
      if (same != kept.end()) {
        copies.push_back({std::move(f), *same});
        continue;
      }
      kept.push_back(f);
      left.push_back(std::move(f));
    }
    *list = std::move(left);
  }
}

std::vector<fs::path> originals_dng_first(std::vector<fs::path> originals) {
  std::stable_partition(originals.begin(), originals.end(), [](const fs::path& p) { return is_dng_file(p); });
  return originals;
}

// Merges into each group the groups of the same folder whose key continues its key,
// shortest keys first. DJI keys identify a shot exactly and never merge.
void merge_groups(std::vector<std::optional<InputGroup>>& groups) {
  struct Entry {
    size_t group;
    std::string folder_id;
    bool mergeable;
  };
  std::vector<Entry> entries;
  for (size_t g = 0; g < groups.size(); ++g)
    entries.push_back({g, path_identity(groups[g]->folder), !dji_name_key(groups[g]->key).has_value()});
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    return groups[a.group]->key.size() < groups[b.group]->key.size();
  });
  for (size_t a = 0; a < entries.size(); ++a) {
    const Entry& ea = entries[a];
    if (!ea.mergeable || !groups[ea.group]) continue;
    for (size_t b = a + 1; b < entries.size(); ++b) {
      const Entry& eb = entries[b];
      if (!eb.mergeable || !groups[eb.group] || eb.folder_id != ea.folder_id) continue;
      if (!key_continues(groups[eb.group]->key, groups[ea.group]->key)) continue;
      auto& into = groups[ea.group]->files;
      auto& from = groups[eb.group]->files;
      into.insert(into.end(), from.begin(), from.end());
      groups[eb.group].reset();
    }
  }
}

// The originals of one shot to read: one file per name, the preferred of its formats. A
// multi-sensor drone names the photos of its cameras after one capture key (DJI_..._0001_W
// wide, _Z zoom, _T thermal): those are different photos, not formats of one, and reading
// only the first name dropped the others' photos without a word. A name that is the bare
// key names no camera and counts with the first name.
std::vector<fs::path> one_per_name(std::string_view prefer, std::span<const fs::path> files, std::string_view key) {
  std::vector<std::string> stems;
  std::vector<std::vector<fs::path>> by_stem;
  for (const fs::path& f : files) {
    const std::string stem = normalised_stem(f);
    const auto it = std::find(stems.begin(), stems.end(), stem);
    if (it == stems.end()) {
      stems.push_back(stem);
      by_stem.push_back({f});
    } else {
      by_stem[static_cast<size_t>(it - stems.begin())].push_back(f);
    }
  }
  const auto bare = std::find(stems.begin(), stems.end(), key);
  if (bare != stems.end() && stems.size() > 1) {
    const size_t b = static_cast<size_t>(bare - stems.begin()), into = b == 0 ? 1 : 0;
    by_stem[into].insert(by_stem[into].end(), by_stem[b].begin(), by_stem[b].end());
    by_stem.erase(by_stem.begin() + static_cast<std::ptrdiff_t>(b));
  }
  std::vector<fs::path> picked;
  for (const auto& same : by_stem) picked.push_back(pick_preferred(prefer, same));
  return picked;
}

}  // namespace

std::optional<std::string> dji_name_key(std::string_view name) {
  const std::string s = lower_unicode(file_stem_string(name));
  if (s.size() < 4) return std::nullopt;
  for (size_t i = 0; (i = s.find("dji_", i)) != std::string::npos; ++i) {
    const size_t digits_start = i + 4;
    size_t j = digits_start;
    while (j < s.size() && is_digit(s[j])) ++j;
    const size_t run = j - digits_start;
    if (run < 8 || run > 14 || j + 5 > s.size() || s[j] != '_') continue;
    if (!std::all_of(s.begin() + j + 1, s.begin() + j + 5, is_digit)) continue;
    return s.substr(i, j + 5 - i);
  }
  return std::nullopt;
}

std::optional<std::string> copy_base_stem(std::string_view name) {
  std::string stem = file_stem_string(name);
  const std::string lower = to_lower_ascii(stem);  // keeps the byte positions of `stem`
  size_t end = lower.size();
  while (auto shorter = strip_copy_suffix(std::string_view(lower).substr(0, end))) {
    if (*shorter == 0) break;
    end = *shorter;
  }
  if (end == lower.size()) return std::nullopt;
  stem.resize(end);
  return stem;
}

std::string normalised_stem(const fs::path& path) {
  std::string s = lower_unicode(file_stem_string(path.native()));
  std::erase(s, ' ');
  return s;
}

bool key_continues(std::string_view longer, std::string_view shorter) {
  return shorter.size() >= MIN_MERGE_KEY_BYTES && longer.size() > shorter.size() && longer.starts_with(shorter) &&
         is_separator(longer[shorter.size()]);
}

bool match_original(const fs::path& file, std::string_view key) {
  const std::string stem = file_stem_string(file.native());
  if (auto k = dji_name_key(stem)) {
    const std::string s = lower_unicode(stem);
    if (s == *k) return true;
    return s.size() == k->size() + 2 && s.starts_with(*k) && s[k->size()] == '_' && s.back() >= 'a' &&
           s.back() <= 'z';
  }
  if (dji_name_key(file_name_string(file.native()))) return false;
  return normalised_stem(file) == key;
}

const fs::path& pick_preferred(std::string_view prefer, std::span<const fs::path> files) {
  const bool want_dng = prefer == "dng";
  for (const fs::path& f : files)
    if (is_dng_file(f) == want_dng) return f;
  return files.front();
}

PairedInputs pair_inputs(std::span<const fs::path> inputs, std::string_view prefer, bool use_originals,
                         std::span<const fs::path> build_files) {
  auto identity = [](const fs::path& f) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(f, ec);
    return path_identity(ec ? f : real);
  };
  std::set<std::string> own;
  for (const fs::path& f : build_files) own.insert(identity(f));
  // One photo reached by two spellings (relative and absolute, through a link or "./") is one
  // file: read twice it stood in the build as two photos taken at one place, a pair without
  // any baseline. The first spelling stays.
  std::vector<fs::path> files;
  std::set<std::string> seen;
  for (fs::path& f : scan_inputs(inputs)) {
    // A build's partial files (its own, still being written, when it writes into the photos'
    // folder) are never photos.
    if (is_partial_name(f.native())) continue;
    const std::string id = identity(f);
    if (own.contains(id)) continue;
    if (seen.insert(id).second) files.push_back(std::move(f));
  }
  std::vector<std::optional<InputGroup>> groups;
  std::map<std::pair<std::string, std::string>, size_t> index;  // (folder identity, key) -> group
  for (const fs::path& f : files) {
    fs::path folder = f.parent_path();
    std::string key = group_key(f);
    auto [it, added] = index.try_emplace({path_identity(folder), key}, groups.size());
    if (added)
      groups.push_back(InputGroup{std::move(folder), std::move(key), {f}});
    else
      groups[it->second]->files.push_back(f);
  }
  merge_groups(groups);

  PairedInputs out;
  for (const auto& g : groups) {
    if (!g) continue;
    std::vector<fs::path> originals, processed, copy_named;
    for (const fs::path& f : g->files) {
      if (match_original(f, g->key))
        originals.push_back(f);
      else
        (copy_base_stem(file_name_string(f.native())) ? copy_named : processed).push_back(f);
    }
    drop_copies(originals, processed, copy_named, out.copies);
    // A copy's name whose bytes differ is another photo of that name (two cards' DJI_0005
    // in one folder), not a developer's output of it.
    for (fs::path& f : one_per_name(prefer, copy_named, g->key)) out.read_list.push_back(std::move(f));
    if (originals.empty() && processed.empty()) continue;
    if (processed.empty()) {
      for (fs::path& f : one_per_name(prefer, originals, g->key)) out.read_list.push_back(std::move(f));
      continue;
    }
    if (originals.empty()) {
      out.read_list.push_back(pick_preferred(prefer, processed));
      continue;
    }
    const fs::path& p = pick_preferred(prefer, processed);
    out.read_list.push_back(p);
    if (use_originals) out.read_list.push_back(pick_preferred(prefer, originals));
    out.pairs.push_back({p, originals_dng_first(std::move(originals))});
  }
  std::sort(out.read_list.begin(), out.read_list.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> find_excluded(std::span<const fs::path> read_list,
                                                               std::span<const std::string> names) {
  std::vector<std::string> lowered;
  for (const std::string& n : names) lowered.push_back(lower_unicode(n));
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& p : read_list) {
    const std::string name = file_name_string(p.native());
    if (std::find(lowered.begin(), lowered.end(), lower_unicode(name)) != lowered.end())
      out.emplace_back(name, "excluded");
  }
  return out;
}

}  // namespace tsl
