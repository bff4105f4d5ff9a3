// The vector road of the codec's hot loops against the plain road: the same bytes and pixels,
// bit for bit, for every sampling, both frame kinds, odd sizes and every scale.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "img/jpeg/decode.h"
#include "img/jpeg/encode.h"
#include "img/jpeg/jpeg_fixture.h"
#include "img/jpeg/reconstruct.h"
#include "img/jpeg/simd.h"
#include "support/cpu_paths.h"
#include "support/test_util.h"

namespace tsl {
namespace {

// The vector road as TSL_CPU_FEATURES leaves it, when the processor has one.
bool have_vector_road() { return jpeg_vector_path(); }

TEST(JpegVectorPath, DecodesTheSamePixelsAsThePlainPath) {
  if (!have_vector_road()) GTEST_SKIP() << "no vector road on this processor, or TSL_CPU_FEATURES turns it off";
  TSL_REQUIRE_TOOL("cjpeg");
  test::TempDir dir;
  const char* samplings[] = {"-sample 2x2", "-sample 2x1", "-sample 1x2", "-sample 1x1", "-grayscale"};
  // Quality 100 fills whole blocks (every row and column of the transform in use, clamping at
  // both ends); 85 leaves the sparse blocks and DC-only blocks most photographs have.
  for (const char* sampling : samplings) {
    for (const char* extra : {" -quality 85", " -quality 85 -progressive", " -quality 100"}) {
      SCOPED_TRACE(std::string(sampling) + extra);
      const bool gray = std::string(sampling) == "-grayscale";
      const auto src = dir / (gray ? "src.pgm" : "src.ppm");
      test::write_pnm(src, test::synthetic_photo(203, 77, gray ? 1 : 3));
      const auto file = dir / "f.jpg";
      ASSERT_EQ(test::run_command(std::string("cjpeg ") + sampling + extra + " -outfile " +
                                  test::shell_quote(file.string()) + " " + test::shell_quote(src.string()))
                    .exit_code,
                0);
      const auto bytes = test::read_file_bytes(file);
      for (unsigned d : {1u, 2u, 4u, 8u}) {
        const auto vec = decode_jpeg(bytes, d);
        test::ScopedCpuFeatures plain_road({});
        const auto plain = decode_jpeg(bytes, d);
        ASSERT_TRUE(vec && plain);
        EXPECT_EQ(vec->data, plain->data) << "scale 1/" << d;
      }
    }
  }
}

// Every block size and kernel of the transform (full, pairs of 4 x 4, 8 x 4, the small and odd
// sizes, flat blocks among the others) on frames built by hand with blocks of every sparsity;
// the odd widths leave a lone 4 x 4 block at the end of a row and partial block rows.
TEST(JpegVectorPath, ReconstructsTheSameSamplesForEveryBlockSize) {
  if (!have_vector_road()) GTEST_SKIP() << "no vector road on this processor, or TSL_CPU_FEATURES turns it off";
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> samplings = {
      {{1, 1}}, {{2, 2}, {1, 1}, {1, 1}}, {{2, 1}, {1, 1}, {1, 1}}, {{1, 2}, {1, 1}, {1, 1}}, {{3, 1}, {2, 1}, {1, 1}},
      {{4, 2}, {1, 1}, {2, 1}}};
  std::mt19937 rng(5);
  for (const auto& sampling : samplings) {
    JpegDecoder dec = test::coefficient_frame(203, 77, sampling, 3);
    for (auto& c : dec.components) test::fill_random_blocks(c, rng, 150);
    for (unsigned d : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(testing::Message() << sampling.size() << " components, luma " << sampling[0].first << "x"
                                      << sampling[0].second << ", scale 1/" << d);
      const ImageU8 vec = jpeg_reconstruct(dec, d);
      test::ScopedCpuFeatures plain_road({});
      const ImageU8 plain = jpeg_reconstruct(dec, d);
      EXPECT_EQ(vec.data, plain.data);
    }
  }
}

TEST(JpegVectorPath, EncodesTheSameBytesAsThePlainPath) {
  if (!have_vector_road()) GTEST_SKIP() << "no vector road on this processor, or TSL_CPU_FEATURES turns it off";
  for (size_t channels : {1u, 3u}) {
    const ImageU8 image = test::synthetic_photo(203, 77, channels);
    for (uint32_t quality : {50u, 82u, 92u}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, quality " << quality);
      const auto vec = encode_jpeg(image, quality);
      test::ScopedCpuFeatures plain_road({});
      const auto plain = encode_jpeg(image, quality);
      ASSERT_TRUE(vec && plain);
      EXPECT_EQ(*vec, *plain);
    }
  }
}

}  // namespace
}  // namespace tsl
