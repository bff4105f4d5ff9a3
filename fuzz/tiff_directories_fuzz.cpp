// The directory gatherer for large TIFF and DNG files on an arbitrary file: an error or a compact
// copy, never a crash, a read outside the file or a copy out of proportion to it. The copy must
// read as the file itself reads: the same directories with the same entries (pointer values
// aside, which the copy rewrites). In a build it runs only on files of 4 MB and more, so no
// other target reaches it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "img/tiff/tiff_file.h"
#include "meta/tiff_directories.h"

namespace {

constexpr uint16_t TAG_SUB_IFDS = 330;
constexpr uint16_t TAG_EXIF_IFD = 34665;
constexpr uint16_t TAG_GPS_IFD = 34853;

bool is_pointer(uint16_t tag) { return tag == TAG_SUB_IFDS || tag == TAG_EXIF_IFD || tag == TAG_GPS_IFD; }

// Directories and stored value bytes of a parse: files whose pointers loop spend the parser's
// budget, which depends on the size of what it reads, so a copy may then legitimately keep
// more or less than the file did.
void tally(const tsl::Ifd& ifd, uint64_t& dirs, uint64_t& bytes) {
  ++dirs;
  for (const tsl::TiffEntry& e : ifd.entries) bytes += e.value.size() + 32;
  for (const tsl::Ifd& s : ifd.sub_ifds) tally(s, dirs, bytes);
  if (ifd.exif) tally(*ifd.exif, dirs, bytes);
  if (ifd.gps) tally(*ifd.gps, dirs, bytes);
}

[[noreturn]] void differ(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "copy differs from the file at %s: %s\n", where.c_str(), what.c_str());
  std::abort();
}

// Pointer entries of a type that cannot hold an offset are renamed to tag 0 in the copy, so
// tag 0 is left out on both sides.
std::vector<const tsl::TiffEntry*> comparable(const tsl::Ifd& ifd) {
  std::vector<const tsl::TiffEntry*> out;
  for (const tsl::TiffEntry& e : ifd.entries)
    if (e.tag != 0 && !(is_pointer(e.tag) && e.field_type != 4 && e.field_type != 13 && e.field_type != 16 && e.field_type != 18))
      out.push_back(&e);
  return out;
}

bool typed_pointers_only(const tsl::Ifd& ifd) {
  for (const tsl::TiffEntry& e : ifd.entries)
    if (is_pointer(e.tag) && e.field_type != 4 && e.field_type != 13 && e.field_type != 16 && e.field_type != 18) return false;
  return true;
}

// False once a directory with an untyped pointer was met: its children are followed by the
// parser but not copied, so from there on the parse of the file spends a budget that the
// parse of the copy keeps, and reads less of what follows (fewer entries, a shorter chain).
bool compare(const tsl::Ifd& file, const tsl::Ifd& copy, const std::string& where) {
  const auto a = comparable(file), b = comparable(copy);
  if (a.size() != b.size()) differ(where, std::to_string(a.size()) + " entries, copy " + std::to_string(b.size()));
  for (size_t k = 0; k < a.size(); ++k) {
    const std::string at = where + " entry " + std::to_string(k) + " tag " + std::to_string(a[k]->tag);
    if (a[k]->tag != b[k]->tag || a[k]->field_type != b[k]->field_type || a[k]->count != b[k]->count)
      differ(at, "tag, type or count");
    if (!is_pointer(a[k]->tag) && a[k]->value != b[k]->value) differ(at, "value bytes");
  }
  if (!typed_pointers_only(file)) return false;
  if (file.sub_ifds.size() != copy.sub_ifds.size())
    differ(where, std::to_string(file.sub_ifds.size()) + " SubIFDs, copy " + std::to_string(copy.sub_ifds.size()));
  for (size_t k = 0; k < file.sub_ifds.size(); ++k)
    if (!compare(file.sub_ifds[k], copy.sub_ifds[k], where + "/sub" + std::to_string(k))) return false;
  if (!file.exif != !copy.exif) differ(where, "Exif directory presence");
  if (file.exif && !compare(*file.exif, *copy.exif, where + "/exif")) return false;
  if (!file.gps != !copy.gps) differ(where, "GPS directory presence");
  return !file.gps || compare(*file.gps, *copy.gps, where + "/gps");
}

// Entry slots a parse reads on its way through the copy, each directory counted every time
// the parse visits it (chain, SubIFDs, Exif and GPS to the parser's depth), budgets aside;
// more than MAX_VISITS visits give UINT64_MAX. The copy names a directory that pointers
// reach many times by one copy, so its size no longer tells how much a parse reads.
constexpr uint64_t MAX_VISITS = 200;

uint64_t load(const tsl::TiffFile& f, uint64_t pos, uint64_t n) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) v |= uint64_t{f.data[pos + (f.little_endian ? i : n - 1 - i)]} << (8 * i);
  return v;
}

// The directory at `offset`: its entry slots and its link (0 when it lies outside); the
// directories its first pointer entry of each kind names (typed pointers only: the copy
// renames the others) are visited too.
uint64_t slots_read(const tsl::TiffFile& copy, uint64_t offset, uint64_t depth, uint64_t& visits, uint64_t* next) {
  if (++visits > MAX_VISITS) return UINT64_MAX;
  const uint64_t size = copy.data.size(), count_len = copy.bigtiff ? 8 : 2, entry_len = copy.bigtiff ? 20 : 12;
  const uint64_t field_len = copy.bigtiff ? 8 : 4;
  if (offset > size || count_len > size - offset) return 0;
  const uint64_t slots = std::min(load(copy, offset, count_len), (size - offset - count_len) / entry_len);
  const uint64_t link = offset + count_len + slots * entry_len;
  if (next != nullptr) *next = link + field_len <= size ? load(copy, link, field_len) : 0;
  uint64_t total = slots;
  if (depth >= tsl::TIFF_MAX_DEPTH) return total;
  bool seen[3] = {false, false, false};
  for (uint64_t k = 0; k < slots; ++k) {
    const uint64_t at = offset + count_len + k * entry_len;
    const uint16_t tag = static_cast<uint16_t>(load(copy, at, 2));
    const uint16_t type = static_cast<uint16_t>(load(copy, at + 2, 2));
    const int kind = tag == TAG_SUB_IFDS ? 0 : tag == TAG_EXIF_IFD ? 1 : tag == TAG_GPS_IFD ? 2 : -1;
    if (kind < 0 || seen[kind]) continue;
    seen[kind] = true;
    if (type != 4 && type != 13 && type != 16 && type != 18) continue;
    const uint64_t unit = type == 16 || type == 18 ? 8 : 4;
    const uint64_t stored = load(copy, at + 4, field_len);
    const uint64_t count = kind == 0 ? stored : std::min<uint64_t>(stored, 1);
    const uint64_t values = stored > field_len / unit ? load(copy, at + 4 + field_len, field_len) : at + 4 + field_len;
    for (uint64_t i = 0; i < count && values <= size && (i + 1) * unit <= size - values; ++i) {
      const uint64_t more = slots_read(copy, load(copy, values + i * unit, unit), depth + 1, visits, nullptr);
      if (more == UINT64_MAX) return UINT64_MAX;
      total += more;
    }
  }
  return total;
}

uint64_t chain_slots_read(const tsl::TiffFile& copy, uint64_t first) {
  uint64_t visits = 0, slots = 0, offset = first;
  for (size_t k = 0; k < tsl::TIFF_MAX_CHAIN && offset != 0 && offset < copy.data.size(); ++k) {
    uint64_t next = 0;
    const uint64_t more = slots_read(copy, offset, 0, visits, &next);
    if (more == UINT64_MAX) return UINT64_MAX;
    slots += more;
    offset = next;
  }
  return slots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = std::filesystem::temp_directory_path() / ("tiff_directories_fuzz_" + std::to_string(getpid()) + ".tif");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  uint64_t budget_bytes = 0;
  const auto copy = tsl::read_tiff_directories(path, budget_bytes);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!copy) return 0;
  // Every value is copied at most once per directory that names it, within the fixed budget.
  if (copy->size() > tsl::TIFF_DIRECTORY_BYTES + (uint64_t{8} << 20)) std::abort();
  const auto file = tsl::parse_tiff(std::span<const uint8_t>(data, size));
  const auto again = tsl::parse_tiff(*copy, budget_bytes);
  if (!file) return 0;
  if (!again) differ("header", "the file parses, its copy fails: " + again.error());
  uint64_t dirs = 0, bytes = 0;
  for (const tsl::Ifd& ifd : file->ifds) tally(ifd, dirs, bytes);
  if (dirs > 200 || bytes > 4 * uint64_t{size}) return 0;
  // Every entry read costs the parse 32 bytes of its budget, stored or not: when the entries
  // the parse reads could spend the file's budget, that parse may stop where the parse of the
  // copy goes on.
  const uint64_t first = again->bigtiff ? 8 : 4;
  uint64_t first_offset = 0;
  for (uint64_t i = 0; i < (again->bigtiff ? 8u : 4u); ++i)
    first_offset |= uint64_t{(*copy)[first + (again->little_endian ? i : (again->bigtiff ? 7 : 3) - i)]} << (8 * i);
  const uint64_t slots = chain_slots_read(*again, first_offset);
  if (slots == UINT64_MAX || 32 * slots + bytes > 8 * uint64_t{size} + 65536) return 0;
  const size_t common = std::min(file->ifds.size(), again->ifds.size());
  for (size_t k = 0; k < common; ++k)
    if (!compare(file->ifds[k], again->ifds[k], "ifd" + std::to_string(k))) return 0;
  if (file->ifds.size() != again->ifds.size())
    differ("chain", std::to_string(file->ifds.size()) + " directories, copy " + std::to_string(again->ifds.size()));
  return 0;
}
