// The directory gatherer for large TIFF and DNG files on an arbitrary file: an error or a compact
// copy, never a crash, a read outside the file or a copy out of proportion to it. The copy must
// read as the file itself reads: the same directories with the same entries (pointer values
// aside, which the copy rewrites). In a build it runs only on files of 4 MB and more, so no
// other target reaches it.
#include <unistd.h>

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

void compare(const tsl::Ifd& file, const tsl::Ifd& copy, const std::string& where) {
  const auto a = comparable(file), b = comparable(copy);
  if (a.size() != b.size()) differ(where, std::to_string(a.size()) + " entries, copy " + std::to_string(b.size()));
  for (size_t k = 0; k < a.size(); ++k) {
    const std::string at = where + " entry " + std::to_string(k) + " tag " + std::to_string(a[k]->tag);
    if (a[k]->tag != b[k]->tag || a[k]->field_type != b[k]->field_type || a[k]->count != b[k]->count)
      differ(at, "tag, type or count");
    if (!is_pointer(a[k]->tag) && a[k]->value != b[k]->value) differ(at, "value bytes");
  }
  // Children of an untyped pointer are followed by the parser but not copied.
  if (!typed_pointers_only(file)) return;
  if (file.sub_ifds.size() != copy.sub_ifds.size())
    differ(where, std::to_string(file.sub_ifds.size()) + " SubIFDs, copy " + std::to_string(copy.sub_ifds.size()));
  for (size_t k = 0; k < file.sub_ifds.size(); ++k) compare(file.sub_ifds[k], copy.sub_ifds[k], where + "/sub" + std::to_string(k));
  if (!file.exif != !copy.exif) differ(where, "Exif directory presence");
  if (file.exif) compare(*file.exif, *copy.exif, where + "/exif");
  if (!file.gps != !copy.gps) differ(where, "GPS directory presence");
  if (file.gps) compare(*file.gps, *copy.gps, where + "/gps");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = std::filesystem::temp_directory_path() / ("tiff_directories_fuzz_" + std::to_string(getpid()) + ".tif");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto copy = tsl::read_tiff_directories(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!copy) return 0;
  // Every value is copied at most once per directory that names it, within the fixed budget.
  if (copy->size() > tsl::TIFF_DIRECTORY_BYTES + (uint64_t{8} << 20)) std::abort();
  const auto file = tsl::parse_tiff(std::span<const uint8_t>(data, size));
  const auto again = tsl::parse_tiff(*copy);
  if (!file) return 0;
  if (!again) differ("header", "the file parses, its copy fails: " + again.error());
  uint64_t dirs = 0, bytes = 0;
  for (const tsl::Ifd& ifd : file->ifds) tally(ifd, dirs, bytes);
  if (dirs > 200 || bytes > 4 * uint64_t{size}) return 0;
  // Every entry read costs the parse 32 bytes of its budget, stored or not, and the copy holds
  // each directory the parse of the file visits: when their entries could spend the file's
  // budget, that parse may stop where the parse of the copy goes on.
  if (32 * (copy->size() / 12) + bytes > 8 * uint64_t{size} + 65536) return 0;
  if (file->ifds.size() != again->ifds.size())
    differ("chain", std::to_string(file->ifds.size()) + " directories, copy " + std::to_string(again->ifds.size()));
  for (size_t k = 0; k < file->ifds.size(); ++k) compare(file->ifds[k], again->ifds[k], "ifd" + std::to_string(k));
  return 0;
}
