#pragma once
// The directory structure of a large TIFF or DNG file without its image data. A file's
// directories may lie anywhere (libtiff and our own GeoTIFF writer put them after the image
// data), so a head of the file does not always hold them, and reading a mosaic of a gigabyte
// whole to learn that it is no photo costs seconds and its size in memory. Here the header,
// the top-level chain, the SubIFDs, Exif and GPS directories and every entry's value are read
// at their offsets and copied into a compact TIFF of the same byte order and kind, with the
// offsets rewritten, which parse_tiff reads as it would read the whole file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tsl {

// Entries and values together are copied up to this many bytes, or up to twelve times the
// file and 64 KiB when that is less (the parser keeps no more); values past it (layer data,
// previews kept as entries) are left out as if they lay outside the file. Metadata needs a
// few MB at most.
inline constexpr uint64_t TIFF_DIRECTORY_BYTES = 64 << 20;

// The compact copy. Directories and values that lie outside the file are left out, as the
// parser leaves them out; chains and nestings end at the parser's limits. Errors: the
// system's text when the file cannot be opened or read, "not a TIFF" for a bad header.
std::expected<std::vector<uint8_t>, std::string> read_tiff_directories(const std::filesystem::path& path);
// The same, with the parse budget that makes the copy read as the file: `budget_bytes` is set
// to the file's size, or to the copy's and 1 MiB when that is less, for
// parse_tiff(copy, budget_bytes). The copy's own size would give a file whose pointers name
// its directories over and over a smaller budget than the file's parse has, so that the
// directories it reached late came up empty.
std::expected<std::vector<uint8_t>, std::string> read_tiff_directories(const std::filesystem::path& path,
                                                                        uint64_t& budget_bytes);

}  // namespace tsl
