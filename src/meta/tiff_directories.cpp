#include "meta/tiff_directories.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_map>

#include "img/tiff/tiff_file.h"
#include "platform/system.h"
#include "util/files.h"

namespace tsl {
namespace {

constexpr uint16_t TAG_SUB_IFDS = 330;
constexpr uint16_t TAG_EXIF_IFD = 34665;
constexpr uint16_t TAG_GPS_IFD = 34853;
// The parser's own bound on the directories of one file.
constexpr uint64_t MAX_DIRECTORIES = 4096;
// The copy's parse gets the budget of the file, but of no more than the copy and this: a
// large file with a small copy would otherwise let a pointer loop fill gigabytes.
constexpr uint64_t COPY_BUDGET_SLACK = uint64_t{1} << 20;

uint64_t load_uint(const uint8_t* p, size_t n, bool le) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[le ? n - 1 - i : i];
  return v;
}

void store_uint(uint8_t* p, size_t n, uint64_t v, bool le) {
  for (size_t i = 0; i < n; ++i) p[le ? i : n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// Where one copied directory lies in the copy, where its link to the next one is, and the
// file offset that link held.
struct CopiedDir {
  size_t at = 0;
  size_t link_at = 0;
  uint64_t next = 0;
};

// A directory already copied, at the nesting depth it was copied at: below that depth its
// pointers lead to copies, deeper ones are left as the file has them.
struct Copied {
  CopiedDir dir;
  uint64_t depth = 0;
};

struct Copier {
  std::FILE* file = nullptr;
  uint64_t size = 0;
  bool le = true;
  bool big = false;
  std::vector<uint8_t> out;
  uint64_t budget = TIFF_DIRECTORY_BYTES;
  uint64_t directories_left = MAX_DIRECTORIES;
  // Pointer loops name a few directories thousands of times; each is copied once (again only
  // when named less deep than before) and named by its copy, so the copy keeps the file's
  // loops for the parser to cut, in proportion to the file rather than to the loop's reach.
  std::unordered_map<uint64_t, Copied> copied;

  size_t count_len() const { return big ? 8 : 2; }
  size_t entry_len() const { return big ? 20 : 12; }
  size_t field_len() const { return big ? 8 : 4; }  // an inline value or an offset
  // An offset past every copy: the parser drops what it names, as it drops what lies
  // outside the file.
  uint64_t nowhere() const { return big ? UINT64_MAX : UINT32_MAX; }
};

// Reads `len` bytes at `pos` into the copy at `at`; false when they do not all lie inside the
// file.
bool read_at(Copier& c, uint64_t pos, uint64_t len, size_t at) {
  if (pos > c.size || len > c.size - pos) return false;
  if (!platform::seek_file(c.file, pos)) return false;
  return std::fread(c.out.data() + at, 1, len, c.file) == len;
}

// Room for `len` bytes at the next even offset of the copy.
size_t append(Copier& c, uint64_t len) {
  if (c.out.size() % 2 != 0) c.out.push_back(0);
  const size_t at = c.out.size();
  c.out.resize(at + len);
  return at;
}

bool is_pointer(uint16_t tag) { return tag == TAG_SUB_IFDS || tag == TAG_EXIF_IFD || tag == TAG_GPS_IFD; }

std::optional<CopiedDir> copy_dir(Copier& c, uint64_t offset, uint64_t depth);

// Copies the directories an entry points to and points the entry at the copies. A pointer of
// a type that cannot hold an offset of the copy is renamed to tag 0, which nobody reads.
void copy_children(Copier& c, size_t entry_at, size_t value_at, uint16_t field_type, uint64_t count, uint16_t tag,
                   uint64_t depth) {
  const uint64_t unit = tiff_type_size(field_type);
  if (field_type != 4 && field_type != 13 && field_type != 16 && field_type != 18) {
    store_uint(c.out.data() + entry_at, 2, 0, c.le);
    return;
  }
  const uint64_t children = tag == TAG_SUB_IFDS ? count : std::min<uint64_t>(count, 1);
  for (uint64_t i = 0; i < children && c.directories_left > 0; ++i) {
    const uint64_t child = load_uint(c.out.data() + value_at + i * unit, unit, c.le);
    const auto copied = copy_dir(c, child, depth + 1);
    store_uint(c.out.data() + value_at + i * unit, unit, copied ? copied->at : c.nowhere(), c.le);
  }
}

// Copies the directory at file offset `offset`, its values and, above the parser's depth
// limit, the directories it points to. Nothing when its entry count lies outside the file.
std::optional<CopiedDir> copy_dir(Copier& c, uint64_t offset, uint64_t depth) {
  if (const auto it = c.copied.find(offset); it != c.copied.end() && it->second.depth <= depth) return it->second.dir;
  if (c.directories_left == 0) return std::nullopt;
  const size_t count_at = append(c, c.count_len());
  if (!read_at(c, offset, c.count_len(), count_at)) {
    c.out.resize(count_at);
    return std::nullopt;
  }
  --c.directories_left;
  const uint64_t first = offset + c.count_len();
  const uint64_t fitting = (c.size - first) / c.entry_len();
  const uint64_t declared = load_uint(c.out.data() + count_at, c.count_len(), c.le);
  const uint64_t n = std::min({declared, fitting, c.budget / c.entry_len()});
  c.budget -= n * c.entry_len();
  store_uint(c.out.data() + count_at, c.count_len(), n, c.le);
  CopiedDir dir{count_at, count_at + c.count_len() + n * c.entry_len(), 0};
  c.out.resize(dir.link_at + c.field_len(), 0);
  read_at(c, first, n * c.entry_len(), count_at + c.count_len());
  // The parser reads the link where the entries it could read end.
  if (read_at(c, first + n * c.entry_len(), c.field_len(), dir.link_at))
    dir.next = load_uint(c.out.data() + dir.link_at, c.field_len(), c.le);
  store_uint(c.out.data() + dir.link_at, c.field_len(), 0, c.le);
  // Known before its children are copied: a directory that names itself is named by its copy.
  c.copied[offset] = Copied{dir, depth};

  // The parser follows only the first kept entry of each pointer tag; copying what later ones
  // name would spend the budget on directories no parse reads. It reads all of a directory's
  // values before it follows any pointer (SubIFDs, then Exif, then GPS), and so does the copy:
  // following a pointer where its entry stands spent the budget on its directories first, and
  // the copy then lacked the values of later entries that the parse keeps.
  struct Pointer {
    size_t entry_at = 0, value_at = 0;
    uint16_t field_type = 0;
    uint64_t count = 0;
    bool found = false;
  };
  Pointer pointers[3];
  for (uint64_t k = 0; k < n; ++k) {
    const size_t entry_at = count_at + c.count_len() + k * c.entry_len();
    const uint16_t tag = static_cast<uint16_t>(load_uint(c.out.data() + entry_at, 2, c.le));
    const uint16_t field_type = static_cast<uint16_t>(load_uint(c.out.data() + entry_at + 2, 2, c.le));
    const uint64_t count = load_uint(c.out.data() + entry_at + 4, c.big ? 8 : 4, c.le);
    const uint64_t unit = tiff_type_size(field_type);
    if (count > UINT32_MAX / unit) continue;  // the parser drops entries this long
    const uint64_t len = count * unit;
    const size_t field_at = entry_at + (c.big ? 12 : 8);
    size_t value_at = field_at;
    if (len > c.field_len()) {
      const uint64_t from = load_uint(c.out.data() + field_at, c.field_len(), c.le);
      uint64_t moved_to = c.nowhere();
      // Room is made only for a value that lies inside the file: a claimed length is checked
      // before it is allocated, or each of thousands of entries claiming 60 MB outside a small
      // file would zero 60 MB.
      if (len <= c.budget && from <= c.size && len <= c.size - from) {
        value_at = append(c, len);
        if (read_at(c, from, len, value_at)) {
          c.budget -= len;
          moved_to = value_at;
        } else {
          c.out.resize(value_at);
        }
      }
      store_uint(c.out.data() + field_at, c.field_len(), moved_to, c.le);
      if (moved_to == c.nowhere()) continue;
    }
    if (depth >= TIFF_MAX_DEPTH || !is_pointer(tag)) continue;
    Pointer& p = pointers[tag == TAG_SUB_IFDS ? 0 : tag == TAG_EXIF_IFD ? 1 : 2];
    if (!p.found) p = Pointer{entry_at, value_at, field_type, count, true};
  }
  constexpr uint16_t POINTER_TAGS[3] = {TAG_SUB_IFDS, TAG_EXIF_IFD, TAG_GPS_IFD};
  for (size_t i = 0; i < 3; ++i)
    if (pointers[i].found)
      copy_children(c, pointers[i].entry_at, pointers[i].value_at, pointers[i].field_type, pointers[i].count,
                    POINTER_TAGS[i], depth);
  return dir;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> read_tiff_directories(const std::filesystem::path& path) {
  uint64_t budget_bytes = 0;
  return read_tiff_directories(path, budget_bytes);
}

std::expected<std::vector<uint8_t>, std::string> read_tiff_directories(const std::filesystem::path& path,
                                                                        uint64_t& budget_bytes) {
  auto opened = platform::open_for_reading(path);
  if (!opened) return std::unexpected(os_error_text(opened.error()));
  if (opened->kind != platform::NodeKind::Regular) return std::unexpected("not a regular file");
  std::unique_ptr<std::FILE, FileCloser> file(opened->file);
  Copier c;
  c.file = file.get();
  c.size = opened->size;
  // The parser keeps no more value bytes than eight times the file and 64 KiB, so neither need
  // the copy: entries that share one value would otherwise copy it each, 5 MB from 61 kB. The
  // budget also pays for the entries themselves, at most four times the file (a directory is
  // copied once per depth at most).
  c.budget = std::min(TIFF_DIRECTORY_BYTES, std::min<uint64_t>(c.size, UINT64_MAX / 16) * 12 + (uint64_t{64} << 10));
  c.out.resize(16);
  if (!read_at(c, 0, std::min<uint64_t>(16, c.size), 0) || c.size < 8) return std::unexpected("not a TIFF");
  const bool ii = c.out[0] == 'I' && c.out[1] == 'I', mm = c.out[0] == 'M' && c.out[1] == 'M';
  if (!ii && !mm) return std::unexpected("not a TIFF");
  c.le = ii;
  const uint64_t version = load_uint(c.out.data() + 2, 2, c.le);
  c.big = version == 43;
  if ((version != 42 && version != 43) || (c.big && c.size < 16)) return std::unexpected("not a TIFF");
  const size_t header = c.big ? 16 : 8;
  c.out.resize(header);
  size_t link_at = c.big ? 8 : 4;
  uint64_t offset = load_uint(c.out.data() + link_at, c.field_len(), c.le);
  store_uint(c.out.data() + link_at, c.field_len(), 0, c.le);
  for (size_t chain = 0; offset != 0 && offset < c.size && chain < TIFF_MAX_CHAIN && c.directories_left > 0; ++chain) {
    const auto dir = copy_dir(c, offset, 0);
    if (!dir) return std::unexpected("truncated IFD");
    store_uint(c.out.data() + link_at, c.field_len(), dir->at, c.le);
    link_at = dir->link_at;
    offset = dir->next;
  }
  budget_bytes = std::min<uint64_t>(c.size, c.out.size() + COPY_BUDGET_SLACK);
  return std::move(c.out);
}

}  // namespace tsl
