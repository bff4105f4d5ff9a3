/*
 * Tests for writing terrain and seam files, each reading back what a writer produced: through a
 * Python script that asserts on numpy and GDAL views of the files, or through this library's own
 * npz reader. A fixed surface and a small seam map are built here and handed to
 * write_terrain_files or write_seam_file with UTM offsets. The checks cover key order and dtypes,
 * georeferencing, the system error text for a missing folder, and when seam labels widen from 16
 * to 32 bits.
 */
#include "render/terrain_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "support/test_util.h"
#include "util/npy.h"
#include "util/text.h"

namespace tsl {
namespace {

// 100 x 37 nodes, 2 m apart, north-west node at local (-40, 30), heights varying along both
// axes with one hole.
Surface test_surface() {
  const uint64_t nx = 100, ny = 37;
  std::vector<float> z(nx * ny);
  // Row-major with row r and column c at r * nx + c; node (c 4, r 2) gets 10 + 1 - 1 = 10, so
  // heights rise by column and fall by row, catching any swap of axes on readback.
  for (uint64_t r = 0; r < ny; ++r)
    for (uint64_t c = 0; c < nx; ++c)
      z[r * nx + c] = 10.0f + 0.25f * static_cast<float>(c) - 0.5f * static_cast<float>(r);
  // The hole at row 5, column 7 must come back as NaN in both files, which is why the script
  // compares with equal_nan.
  z[5 * nx + 7] = std::numeric_limits<float>::quiet_NaN();
  // The script expects 12.5 back as z0 and 2.0 as cell in the archive.
  return Surface::dsm(12.5, -40.0, 30.0, 2.0, nx, ny, std::move(z));
}

TEST(TerrainFiles, ArchiveAndRasterReadBackInNumpyAndGdal) {
  TSL_REQUIRE_PYTHON("numpy osgeo.gdal");
  test::TempDir dir;
  const Surface s = test_surface();
  // Node (0, 0) lands on UTM (500000, 5400000): the raster's outer corner is half a cell
  // west and north of it, (499999, 5400001).
  auto r = write_terrain_files(dir / "o_surface.npz", dir / "o_dsm.tif", s, 500040.0, 5399970.0, 32633);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Z must come back as (ny, nx), and the geotransform's negative y step means raster rows run
  // southward from the north-west corner.
  const std::string script = format(
      "import numpy as np\n"
      "from osgeo import gdal\n"
      "a = np.load('{}')\n"
      "assert list(a.keys()) == ['z0', 'E0', 'N0', 'cell', 'Z'], list(a.keys())\n"
      "for k in ['z0', 'E0', 'N0', 'cell']:\n"
      "    assert a[k].dtype == np.float64 and a[k].shape == (), (k, a[k].dtype, a[k].shape)\n"
      "assert (float(a['z0']), float(a['E0']), float(a['N0']), float(a['cell'])) == (12.5, 500000.0, 5400000.0, 2.0)\n"
      "Z = a['Z']\n"
      "assert Z.dtype == np.float32 and Z.shape == (37, 100), (Z.dtype, Z.shape)\n"
      "r, c = np.mgrid[0:37, 0:100]\n"
      "want = (10.0 + 0.25 * c - 0.5 * r).astype(np.float32)\n"
      "want[5, 7] = np.nan\n"
      "assert np.array_equal(Z, want, equal_nan=True)\n"
      "d = gdal.Open('{}')\n"
      "assert d.GetGeoTransform() == (499999.0, 2.0, 0.0, 5400001.0, 0.0, -2.0), d.GetGeoTransform()\n"
      "assert 'AUTHORITY[\"EPSG\",\"32633\"]]' in d.GetProjection(), d.GetProjection()\n"
      "b = d.GetRasterBand(1)\n"
      "assert b.DataType == gdal.GDT_Float32\n"
      "assert b.GetBlockSize() == [100, 16], b.GetBlockSize()\n"
      "assert np.array_equal(b.ReadAsArray(), Z, equal_nan=True)\n",
      (dir / "o_surface.npz").string(), (dir / "o_dsm.tif").string());
  test::write_file_text(dir / "check.py", script);
  // The exit code is 0 only if every assert in the script passes; its output is shown on failure.
  const auto out = test::run_command(test::python3() + " " + test::shell_quote((dir / "check.py").string()));
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
}

TEST(TerrainFiles, UnwritableFolderGivesTheSystemText) {
  test::TempDir dir;
  // The "no" subfolder is never created, so the write fails and the error is the system's message
  // with its OS error number.
  auto r = write_terrain_files(dir / "no" / "s.npz", dir / "no" / "d.tif", test_surface(), 0, 0, 32633);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// A 4 x 3 row-major label grid where -1 marks a cell no photo covers, with one DJI_i name per
// photo.
SeamMap test_seams(size_t photos) {
  SeamMap m;
  m.nx = 4;
  m.ny = 3;
  m.labels = {0, 0, 1, -1, 0, 1, 1, -1, -1, -1, 1, 1};
  for (size_t i = 0; i < photos; ++i) m.names.push_back(format("DJI_{}.JPG", i));
  // With the offsets in the tests these give E0 = 500000 - 12.5 = 499987.5 and N0 = 5400000 + 40 =
  // 5400040.
  m.left_e = -12.5;
  m.top_n = 40.0;
  m.cell = 0.094;
  return m;
}

TEST(SeamFile, ReadsBackInNumpy) {
  TSL_REQUIRE_PYTHON("numpy");
  test::TempDir dir;
  SeamMap m = test_seams(2);
  // A non-ASCII name checks that the files array keeps Unicode text.
  m.names[1] = "Ünïcode_02.JPG";
  ASSERT_TRUE(write_seam_file(dir / "o_seams.npz", m, 500000.0, 5400000.0).has_value());
  // Beyond 32767 photos the labels are 32 bits wide.
  SeamMap wide = test_seams(40001);
  // Index 40000 does not fit in int16 (at most 32767), so these labels must be stored as int32.
  wide.labels[1] = 40000;
  ASSERT_TRUE(write_seam_file(dir / "wide_seams.npz", wide, 500000.0, 5400000.0).has_value());
  const std::string script = format(
      "import numpy as np\n"
      "a = np.load('{}')\n"
      "assert list(a.keys()) == ['label', 'E0', 'N0', 'gs', 'files'], list(a.keys())\n"
      "L = a['label']\n"
      "assert L.dtype == np.int16 and L.shape == (3, 4), (L.dtype, L.shape)\n"
      "assert L.tolist() == [[0, 0, 1, -1], [0, 1, 1, -1], [-1, -1, 1, 1]], L.tolist()\n"
      "for k, v in [('E0', 499987.5), ('N0', 5400040.0), ('gs', 0.094)]:\n"
      "    assert a[k].dtype == np.float64 and a[k].shape == () and float(a[k]) == v, (k, a[k])\n"
      "f = a['files']\n"
      "assert f.dtype.kind == 'U' and f.shape == (2,), (f.dtype, f.shape)\n"
      "assert f.tolist() == ['DJI_0.JPG', '\\u00dcn\\u00efcode_02.JPG'], f.tolist()\n"
      "W = np.load('{}')['label']\n"
      "assert W.dtype == np.int32 and W.tolist() == [[0, 40000, 1, -1], [0, 1, 1, -1], [-1, -1, 1, 1]], (W.dtype, W)\n",
      (dir / "o_seams.npz").string(), (dir / "wide_seams.npz").string());
  test::write_file_text(dir / "check.py", script);
  const auto out = test::run_command(test::python3() + " " + test::shell_quote((dir / "check.py").string()));
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
}

// Regression: a flight of more than 32767 photos failed its seam file, and with it the build,
// after the whole render. Up to 32767 photos the labels keep their 16 bits (indices up to
// 32766 and -1); beyond, they are stored in 32 bits, exactly.
TEST(SeamFile, LabelsBeyondSixteenBitsAreStoredInThirtyTwo) {
  test::TempDir dir;
  struct Case {
    size_t photos;
    bool wide;  // int32 labels
  };
  // At 32768 photos the labels widen even though the largest index, 32767, would still fit in
  // int16, so the width follows the photo count.
  for (const Case c : {Case{32767, false}, Case{32768, true}, Case{70000, true}}) {
    SCOPED_TRACE(c.photos);
    SeamMap m = test_seams(c.photos);
    m.labels[1] = static_cast<int32_t>(c.photos - 1);  // the last photo's index
    const auto path = dir / format("s{}.npz", c.photos);
    auto r = write_seam_file(path, m, 0, 0);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto arrays = read_npz(path);
    ASSERT_TRUE(arrays.has_value()) << arrays.error();
    const NpyArray* label = npz_find(*arrays, "label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->shape, (std::vector<uint64_t>{3, 4}));
    if (c.wide) {
      ASSERT_TRUE(std::holds_alternative<std::vector<int32_t>>(label->data));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<int16_t>>(label->data));
    }
    // Converting to double compares values independently of the stored integer width.
    const std::vector<double> got = npy_to_f64(*label);
    EXPECT_EQ(got, std::vector<double>(m.labels.begin(), m.labels.end()));
  }
}

}  // namespace
}  // namespace tsl
