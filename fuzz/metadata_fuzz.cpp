// The photo metadata reader on arbitrary bytes stored as a JPEG, a TIFF and a DNG (the first
// byte picks which): a record or an error, never a crash, a read outside the file or work out
// of proportion to it. The reader takes a path, so each input is written to a file first.
// A photo whose image decodes must report the size it decodes to: the mosaic stretches each
// photo from its reported size to its decoded one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "img/dng/develop.h"
#include "img/dng/dng_raw.h"
#include "img/jpeg/decode.h"
#include "img/tiff/tiff_file.h"
#include "img/tiff/tiff_image.h"
#include "meta/meta_reader.h"

namespace {

// Images above this many samples decode correctly but slowly; the fuzzer learns nothing there.
constexpr uint64_t MAX_DECODED = uint64_t{1} << 16;

bool small(const tsl::Ifd& ifd, bool le) {
  const uint64_t w = tsl::find_u64(ifd, 256, le).value_or(0), h = tsl::find_u64(ifd, 257, le).value_or(0);
  const uint64_t spp = tsl::find_u64(ifd, 277, le).value_or(1);
  return w <= MAX_DECODED && h <= MAX_DECODED && spp <= 16 && w * h * spp <= MAX_DECODED;
}

// The decoded size when the file is small enough to decode here and decodes; kind 0 JPEG,
// 1 TIFF, 2 DNG.
std::optional<std::pair<uint64_t, uint64_t>> decoded_size(std::span<const uint8_t> bytes, int kind) {
  if (kind == 0) {
    auto info = tsl::probe_jpeg(bytes);
    if (!info || info->width * info->height > MAX_DECODED) return std::nullopt;
    auto image = tsl::decode_jpeg(bytes, 1);
    if (!image) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{image->width, image->height};
  }
  const bool dng = kind == 2;
  auto file = tsl::parse_tiff(bytes);
  if (!file) return std::nullopt;
  if (dng) {
    const tsl::Ifd* raw = tsl::find_raw_ifd(*file);
    if (raw == nullptr || !small(*raw, file->little_endian)) return std::nullopt;
    auto image = tsl::develop_dng(bytes, false);
    if (!image) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{image->width, image->height};
  }
  const tsl::Ifd* ifd = tsl::tiff_image_directory(*file);
  if (ifd == nullptr || !small(*ifd, file->little_endian)) return std::nullopt;
  auto image = tsl::read_tiff_image(bytes);
  if (!image) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{image->width, image->height};
}

std::filesystem::path scratch_path(const char* extension) {
  return std::filesystem::temp_directory_path() / ("metadata_fuzz_" + std::to_string(getpid()) + extension);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const EXTENSIONS[] = {".jpg", ".tif", ".dng"};
  const auto path = scratch_path(EXTENSIONS[data[0] % 3]);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  std::optional<tsl::ImageMeta> meta;
  for (auto mode : {tsl::ProcessedMode::Auto, tsl::ProcessedMode::No})
    if (auto m = tsl::read_image_meta(path, data[0] & 4 ? std::optional<double>(24.0) : std::nullopt, mode)) meta = *m;
  if (meta) {
    if (auto decoded = decoded_size(std::span<const uint8_t>(data + 1, size - 1), data[0] % 3);
        decoded && (decoded->first != meta->width || decoded->second != meta->height)) {
      std::fprintf(stderr, "reported %llux%llu, decoded %llux%llu\n", static_cast<unsigned long long>(meta->width),
                   static_cast<unsigned long long>(meta->height), static_cast<unsigned long long>(decoded->first),
                   static_cast<unsigned long long>(decoded->second));
      std::abort();
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return 0;
}
