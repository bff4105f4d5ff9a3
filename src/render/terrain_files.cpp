/*
 * Saves the terrain grid and the seam labels as NumPy archives through write_npz, and the terrain
 * as a GeoTIFF through write_dsm_tiff. Each stored position is the grid's local corner plus the
 * given origin, which puts UTM coordinates in the files. write_terrain_files writes the archive
 * before the raster and returns the archive's error as it stands, leaving the raster unwritten.
 */
#include "render/terrain_files.h"

#include <vector>

#include "img/ops/buffer.h"
#include "img/tiff/dsm_tiff.h"
#include "util/error.h"
#include "util/npy.h"
#include "util/text.h"

namespace tsl {
namespace {

// An empty shape makes a zero-dimensional array that holds the one value.
NpyArray scalar(double v) { return NpyArray{std::vector<double>{v}, {}}; }

}  // namespace

std::expected<void, std::string> write_terrain_archive(const std::filesystem::path& path, const Surface& surface,
                                                       double origin_e, double origin_n) {
  if (!surface.z) internal_error("terrain archive of a plane");
  // Z's shape lists rows first, so the height vector is read as ny rows of nx heights each.
  const std::vector<NamedArray> arrays = {
      {"z0", scalar(surface.z0)},
      {"E0", scalar(origin_e + surface.e0)},
      {"N0", scalar(origin_n + surface.n0)},
      {"cell", scalar(surface.cell)},
      {"Z", NpyArray{*surface.z, {surface.ny, surface.nx}}},
  };
  return write_npz(path, arrays);
}

std::expected<void, std::string> write_terrain_files(const std::filesystem::path& archive_path,
                                                     const std::filesystem::path& raster_path, const Surface& surface,
                                                     double origin_e, double origin_n, int32_t epsg) {
  if (!surface.z) internal_error("terrain files of a plane");
  // These are the same sums as the archive's E0 and N0, so the raster and the archive share one
  // corner.
  const double east = origin_e + surface.e0, north = origin_n + surface.n0;
  if (auto r = write_terrain_archive(archive_path, surface, origin_e, origin_n); !r) return r;
  return write_dsm_tiff(raster_path, surface.nx, surface.ny, *surface.z, dsm_georef(east, north, surface.cell, epsg));
}

std::expected<void, std::string> write_seam_file(const std::filesystem::path& path, const SeamMap& map, double origin_e,
                                                 double origin_n) {
  // These checks run first, so the shape given below matches the labels and every label can narrow
  // without loss.
  if (map.labels.size() != map.nx * map.ny)
    internal_error(format("seam map of {}x{} cells with {} labels", map.nx, map.ny, map.labels.size()));
  for (const int32_t l : map.labels)
    if (l < -1 || l >= static_cast<int64_t>(map.names.size()))
      internal_error(format("seam label {} with {} photos", l, map.names.size()));
  // Moved in one by one: a braced list would copy the labels once more.
  std::vector<NamedArray> arrays;
  arrays.reserve(5);
  // With at most 32767 photos the highest index is 32766, so every label that passed the range
  // check fits int16 exactly.
  if (map.names.size() <= SEAM_FILE_I16_PHOTOS) {
    std::vector<int16_t> labels = make_buffer<int16_t>(map.labels.size());
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<int16_t>(map.labels[i]);
    arrays.emplace_back("label", NpyArray{std::move(labels), {map.ny, map.nx}});
  } else {
    // Beyond that limit the int32 labels go in as they are; they are copied, since the map is held
    // by const reference.
    arrays.emplace_back("label", NpyArray{map.labels, {map.ny, map.nx}});
  }
  arrays.emplace_back("E0", scalar(origin_e + map.left_e));
  arrays.emplace_back("N0", scalar(origin_n + map.top_n));
  arrays.emplace_back("gs", scalar(map.cell));
  arrays.emplace_back("files", NpyArray{map.names, {map.names.size()}});
  return write_npz(path, arrays);
}

}  // namespace tsl
