#include "meta/meta_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "img/dng/dng_raw.h"
#include "img/jpeg/decode.h"
#include "img/tiff/tiff_file.h"
#include "img/tiff/tiff_image.h"
#include "img/tiff/tiff_tags.h"
#include "meta/dng_opcodes.h"
#include "meta/drone_xmp.h"
#include "meta/exif_tags.h"
#include "meta/file_kind.h"
#include "meta/intrinsics.h"
#include "meta/processed_detect.h"
#include "meta/tiff_directories.h"
#include "util/text.h"

namespace tsl {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t TAG_XMP = 700;
constexpr uint16_t TAG_ORIGINAL_RAW_FILE_NAME = 50827;
constexpr uint16_t TAG_OPCODE_LIST_3 = 51022;

constexpr uint64_t TIFF_XMP_SEARCH_BYTES = 4 << 20;
// A camera writes one Exif segment. Each parse has a floor of work however small its stream,
// so a head of 21,845 tiny looping Exif segments took 2 s a photo; segments past this many
// are passed over.
constexpr size_t MAX_EXIF_SEGMENTS = 16;

std::string trim_nul_space(std::string s) {
  constexpr std::string_view JUNK(" \0", 2);
  const size_t first = s.find_first_not_of(JUNK);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(JUNK) - first + 1);
}

std::string entry_bytes_as_text(const TiffEntry& e) {
  return sanitize_utf8(std::string_view(reinterpret_cast<const char*>(e.value.data()), e.value.size()));
}

// The XMP entry of a directory as text; empty when absent.
std::string xmp_entry_text(const Ifd& dir) {
  const TiffEntry* e = find_entry(dir, TAG_XMP);
  return e == nullptr ? std::string() : entry_bytes_as_text(*e);
}

// The photo facts each file kind yields before the XMP is interpreted.
struct KindResult {
  std::string xmp_text;
  ExposureTriple triple{std::nan(""), std::nan(""), std::nan("")};
};

std::expected<KindResult, std::string> read_jpeg(const fs::path& path, ImageMeta& meta) {
  auto head = read_file_head(path, JPEG_HEAD_BYTES);
  if (!head) return std::unexpected(head.error());
  auto info = probe_jpeg(*head);
  const bool soi = head->size() >= 2 && (*head)[0] == 0xFF && (*head)[1] == 0xD8;
  std::vector<uint8_t> longer;
  std::span<const uint8_t> framed = *head;
  if (!info && soi && head->size() == JPEG_HEAD_BYTES) {
    // The frame header lies further in (a long EXIF or preview before it): only the size
    // comes from the longer head, the metadata stays in the first one.
    if (auto more = read_file_head(path, JPEG_SIZE_SEARCH_BYTES)) {
      longer = std::move(*more);
      framed = longer;
      info = probe_jpeg(framed);
    }
  }
  if (!info) return std::unexpected("cannot read JPEG size");
  // A frame the decoder refuses (lossless, CMYK, larger than the file can fill) would pass
  // here as a photo and fail the whole build when the render loads it.
  std::error_code size_error;
  const uint64_t file_bytes = fs::file_size(path, size_error);
  if (auto refused = jpeg_frame_refusal(framed, size_error ? UINT64_MAX : file_bytes)) return std::unexpected(*refused);
  meta.width = info->width;
  meta.height = info->height;

  KindResult out;
  const std::vector<uint8_t>& h = *head;
  constexpr std::string_view EXIF_ID("Exif\0\0", 6);
  size_t exif_segments = 0;
  for (size_t p = 2; p + 4 <= h.size() && h[p] == 0xFF && h[p + 1] != 0xD9 && h[p + 1] != 0xDA;) {
    const size_t len = (size_t{h[p + 2]} << 8) | h[p + 3];
    const size_t end = std::min(p + 2 + len, h.size());
    if (h[p + 1] == 0xE1 && p + 10 < h.size() && end > p + 10 &&
        std::string_view(reinterpret_cast<const char*>(&h[p + 4]), 6) == EXIF_ID &&
        exif_segments++ < MAX_EXIF_SEGMENTS) {
      const std::span<const uint8_t> stream(h.data() + p + 10, end - p - 10);
      if (auto tiff = parse_tiff(stream); tiff && !tiff->ifds.empty())
        out.triple = read_exif_tags(meta, tiff->ifds[0], tiff->little_endian);
    }
    p += 2 + len;
  }
  out.xmp_text = find_xmp_packet(h);
  return out;
}

// The TIFF structure of a file whose head holds `head`, parsed: the head itself when it is the
// whole file, else the directories gathered from wherever they lie (in `bytes`, which the
// parse borrows), with the budget that has them read as the whole file would be.
std::expected<TiffFile, std::string> tiff_structure(const fs::path& path, const std::vector<uint8_t>& head,
                                                    uint64_t head_limit, std::vector<uint8_t>& bytes) {
  uint64_t budget_bytes = head.size();
  if (head.size() < head_limit) {
    bytes = head;
  } else {
    auto gathered = read_tiff_directories(path, budget_bytes);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    bytes = std::move(*gathered);
  }
  return parse_tiff(bytes, budget_bytes);
}

std::expected<KindResult, std::string> read_tiff(const fs::path& path, ImageMeta& meta) {
  auto head = read_file_head(path, TIFF_XMP_SEARCH_BYTES);
  if (!head) return std::unexpected(head.error());
  std::vector<uint8_t> data;
  auto tiff = tiff_structure(path, *head, TIFF_XMP_SEARCH_BYTES, data);
  if (!tiff) return std::unexpected(tiff.error());
  if (tiff->ifds.empty()) return std::unexpected("empty TIFF");
  const Ifd& first = tiff->ifds[0];
  const bool le = tiff->little_endian;
  // The size of the image the decoder reads, which need not be the first directory's: a
  // thumbnail first and the photo in a SubIFD gave the thumbnail's size, and the photo was
  // stretched to it. The facts and the XMP stay the first directory's.
  const Ifd* image = tiff_image_directory(*tiff);
  const Ifd& sized = image != nullptr ? *image : first;
  const auto w = find_u64(sized, TAG_IMAGE_WIDTH, le);
  if (!w) return std::unexpected("no width");
  const auto h = find_u64(sized, TAG_IMAGE_LENGTH, le);
  if (!h) return std::unexpected("no height");
  meta.width = *w;
  meta.height = *h;
  KindResult out;
  out.triple = read_exif_tags(meta, first, le);
  out.xmp_text = xmp_entry_text(first);
  if (out.xmp_text.empty()) out.xmp_text = find_xmp_packet(*head);
  return out;
}

std::expected<KindResult, std::string> read_dng(const fs::path& path, ImageMeta& meta) {
  auto head = read_file_head(path, DNG_HEAD_BYTES);
  if (!head) return std::unexpected(head.error());
  auto tiff = parse_tiff(*head);
  if (!tiff) return std::unexpected(tiff.error());
  std::vector<const Ifd*> dirs = image_ifds(*tiff);
  std::vector<uint8_t> whole;
  // A head shorter than asked for is the whole file: nothing further to read.
  if (head->size() == DNG_HEAD_BYTES && find_raw_ifd(*tiff) == nullptr) {
    // The raw image directory lies beyond the head (or nowhere): gather every directory.
    tiff = tiff_structure(path, *head, DNG_HEAD_BYTES, whole);
    if (!tiff) return std::unexpected(tiff.error());
    dirs = image_ifds(*tiff);
  }
  const bool le = tiff->little_endian;
  uint64_t raw_w = 0, raw_h = 0;
  bool have_exif = false, have_gps = false;
  KindResult out;
  for (const Ifd* dir : dirs) {
    read_camera_names(meta, *dir);
    const bool take_exif = !have_exif && dir->exif;
    const bool take_gps = !have_gps && dir->gps;
    if (take_exif || take_gps) {
      // Only some facts count, each from the first directory that has them: a DNG's GPS
      // altitude and focal-plane resolution are not used.
      ImageMeta scratch;
      const ExposureTriple triple = read_exif_tags(scratch, *dir, le);
      if (take_exif) {
        meta.focal_mm = scratch.focal_mm;
        meta.focal_35mm = scratch.focal_35mm;
        meta.time = scratch.time;
        out.triple = triple;
        have_exif = true;
      }
      if (take_gps) {
        meta.lat = scratch.lat;
        meta.lon = scratch.lon;
        have_gps = true;
      }
    }
    if (out.xmp_text.empty()) out.xmp_text = xmp_entry_text(*dir);
    if (meta.original_name.empty()) {
      if (const TiffEntry* e = find_entry(*dir, TAG_ORIGINAL_RAW_FILE_NAME))
        meta.original_name = trim_nul_space(entry_bytes_as_text(*e));
    }
    if (meta.lens_ops.empty()) {
      if (const TiffEntry* e = find_entry(*dir, TAG_OPCODE_LIST_3)) meta.lens_ops = read_opcode_list(e->value);
    }
  }
  // The size of the directory the developer reads: another full-resolution directory (an RGB
  // rendition not marked as a preview) gave its own size, and the photo was stretched to it.
  if (const Ifd* raw = find_raw_ifd(*tiff)) {
    raw_w = *find_u64(*raw, TAG_IMAGE_WIDTH, le);
    raw_h = find_u64(*raw, TAG_IMAGE_LENGTH, le).value_or(0);
    if (const TiffEntry* area = find_entry(*raw, TAG_ACTIVE_AREA)) {
      const std::vector<uint64_t> a = tag_u64s(*area, le);  // top, left, bottom, right
      // An area reaching past the image is ignored, as the raw decoder ignores it: taken
      // here it gave a size the decoded image does not have, and the photo was stretched
      // to it in the mosaic.
      if (a.size() == 4 && a[2] > a[0] && a[3] > a[1] && a[2] <= raw_h && a[3] <= raw_w) {
        raw_h = a[2] - a[0];
        raw_w = a[3] - a[1];
      }
    }
  }
  const auto orientation = tiff->ifds.empty() ? std::nullopt : find_u64(tiff->ifds[0], TAG_ORIENTATION, le);
  // Orientations 5 to 8 turn the picture by a quarter.
  if (orientation && *orientation >= 5 && *orientation <= 8) std::swap(raw_w, raw_h);
  meta.width = raw_w;
  meta.height = raw_h;
  return out;
}

}  // namespace

std::expected<ImageMeta, std::string> read_image_meta(const fs::path& path, std::optional<double> focal_override,
                                                      ProcessedMode mode) {
  ImageMeta meta;
  meta.path = path;
  meta.is_dng = is_dng_file(path);
  const PhotoKind file_kind = photo_kind(path);
  auto kind = file_kind == PhotoKind::Dng    ? read_dng(path, meta)
              : file_kind == PhotoKind::Tiff ? read_tiff(path, meta)
                                             : read_jpeg(path, meta);
  if (!kind) return std::unexpected(kind.error());
  meta.exposure = relative_exposure(kind->triple);
  XmpAttrs attrs = scan_drone_xmp(kind->xmp_text);
  if (meta.original_name.empty()) meta.original_name = xmp_original_name(kind->xmp_text).value_or("");
  meta.processed = detect_processed(meta, kind->xmp_text, attrs, mode);
  if (meta.processed) meta.lens_ops.clear();
  apply_drone_xmp(meta, std::move(attrs));
  if (auto cam = lens_from_meta(meta, focal_override)) meta.lens = std::move(*cam);
  return meta;
}

}  // namespace tsl
