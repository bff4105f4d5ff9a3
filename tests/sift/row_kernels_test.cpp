#include "sift/row_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "sift/descriptor.h"

namespace tsl {
namespace {

// Bits of a float, so that -0 and +0 count as different.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Values as the scale space holds them: smooth 0..255 samples with plateaus (equal
// neighbours), exact zeros and both signs of differences. Lengths leave vector tails.
std::vector<float> samples(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 7 == 3 && i > 0 ? v[i - 1] : (i % 11 == 5 ? 0.0f : u(rng));
  return v;
}

// Both roads of every kernel against the scalar statement of its contract, bit for bit.
TEST(SiftRowKernels, BothRoadsGiveTheScalarBits) {
  for (bool vector : {false, true}) {
    SCOPED_TRACE(vector ? "vector road" : "plain road");
    const SiftRowKernels& k = sift_row_kernels(vector);
    for (size_t n : {1, 3, 8, 9, 31, 100}) {
      SCOPED_TRACE(n);
      const std::vector<float> a = samples(n, 1 + n), b = samples(n, 2 + n);
      std::vector<float> d(n), hmax(n, -1.0f), hmin(n, -1.0f);
      k.difference_extremes3(a.data(), b.data(), d.data(), hmax.data(), hmin.data(), n);
      for (size_t x = 0; x < n; ++x) EXPECT_EQ(bits(d[x]), bits(a[x] - b[x])) << x;
      for (size_t x = 1; x + 1 < n; ++x) {
        EXPECT_EQ(hmax[x], std::max({d[x - 1], d[x], d[x + 1]})) << x;
        EXPECT_EQ(hmin[x], std::min({d[x - 1], d[x], d[x + 1]})) << x;
      }
      if (n > 0) {
        EXPECT_EQ(hmax[0], -1.0f);  // left alone
        EXPECT_EQ(hmin[n - 1], -1.0f);
      }
    }
  }
}

TEST(SiftRowKernels, ExtremaMatchTheNeighbourTest) {
  // Nine difference rows of 3 layers x 3 rows; few, flat values make many ties and plateaus.
  const size_t w = 45;
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> level(-2, 2);
  std::vector<std::vector<float>> d(9, std::vector<float>(w));
  for (auto& row : d)
    for (float& v : row) v = static_cast<float>(level(rng)) * 0.5f;
  std::vector<std::vector<float>> hmax(9, std::vector<float>(w)), hmin(9, std::vector<float>(w));
  const float* pmax[9];
  const float* pmin[9];
  const std::vector<float> zeros(w, 0.0f);
  std::vector<float> copy(w);
  for (size_t r = 0; r < 9; ++r) {
    sift_row_kernels(false).difference_extremes3(d[r].data(), zeros.data(), copy.data(), hmax[r].data(),
                                                 hmin[r].data(), w);
    pmax[r] = hmax[r].data();
    pmin[r] = hmin[r].data();
  }
  std::vector<uint32_t> expected;
  for (size_t x = 1; x + 1 < w; ++x) {
    const float v = d[4][x];
    if (v == 0.0f) continue;
    bool beaten = false;
    for (size_t r = 0; r < 9; ++r)
      for (size_t c = x - 1; c <= x + 1; ++c) beaten |= v > 0.0f ? d[r][c] > v : d[r][c] < v;
    if (!beaten) expected.push_back(static_cast<uint32_t>(x));
  }
  ASSERT_GT(expected.size(), 2u);
  for (bool vector : {false, true}) {
    SCOPED_TRACE(vector ? "vector road" : "plain road");
    std::vector<uint32_t> found(w);
    found.resize(sift_row_kernels(vector).extrema(d[4].data(), pmax, pmin, 1, w - 1, found.data()));
    EXPECT_EQ(found, expected);
  }
}

// Gradient bins and magnitudes against atan2_deg and the rounding rule, on a 3-row patch
// whose gradients take every direction, the axes and zero included.
TEST(SiftRowKernels, GradientBinsFollowAtan2Deg) {
  const size_t w = 70;
  std::vector<float> img = samples(3 * w, 4);
  for (size_t x = 20; x < 30; ++x) img[x] = img[2 * w + x] = img[w + x - 1] = img[w + x + 1] = 7.0f;  // no gradient
  for (bool vector : {false, true}) {
    SCOPED_TRACE(vector ? "vector road" : "plain road");
    const size_t n = w - 2;
    std::vector<int32_t> bin(n);
    std::vector<float> mag(n);
    sift_row_kernels(vector).gradient_bins(img.data() + w + 1, static_cast<ptrdiff_t>(w), n, bin.data(), mag.data());
    for (size_t t = 0; t < n; ++t) {
      const float* p = img.data() + w + 1 + t;
      const float dx = p[1] - p[-1], dy = p[-static_cast<ptrdiff_t>(w)] - p[w];
      float dir = atan2_deg(dy, dx);
      if (dir < 0.0f) dir += 360.0f;
      int64_t b = static_cast<int64_t>(std::round(static_cast<double>(dir * 0.1f)));
      if (b >= 36) b -= 36;
      EXPECT_EQ(bin[t], b) << t;
      EXPECT_EQ(bits(mag[t]), bits(std::sqrt(dx * dx + dy * dy))) << t;
    }
  }
}

// The window weights against exp in double precision, over the range the descriptor's
// window reaches and beyond: within the 2 ulp the header promises, and exp(0) exactly 1.
TEST(SiftRowKernels, WindowExpIsWithinTwoUlp) {
  EXPECT_EQ(sift_window_exp(0.0f), 1.0f);
  EXPECT_EQ(sift_window_exp(-0.0f), 1.0f);
  for (float x = -80.0f; x <= 0.0f; x += 0.000731f) {
    const double exact = std::exp(static_cast<double>(x));
    const float got = sift_window_exp(x);
    const double ulp = std::nextafter(static_cast<float>(exact), 1.0f) - static_cast<float>(exact);
    ASSERT_LE(std::fabs(got - exact), 2.0 * ulp) << x;
  }
  // Far below the window's range the weight stays a small positive number.
  EXPECT_GT(sift_window_exp(-1e30f), 0.0f);
  EXPECT_LT(sift_window_exp(-1e30f), 1e-30f);
}

// The descriptor's window samples against a scalar statement of their contract: which count,
// their accumulator cell and the eight trilinear parts, over rows of several lengths (vector
// tails), window rows above and below the centre and rotations of every quadrant.
TEST(SiftRowKernels, DescriptorSamplesFollowTheirContract) {
  const size_t w = 80;
  const std::vector<float> img = samples(3 * w, 6);
  struct Case {
    float angle_deg;  // the rotation a
    float hist_width;
    float i;  // window row off the centre
  };
  for (const Case c : {Case{0.0f, 6.0f, 0.0f}, Case{37.5f, 4.8f, -7.0f}, Case{135.0f, 9.6f, 12.0f},
                       Case{250.0f, 3.3f, 5.0f}, Case{359.0f, 7.2f, -3.0f}}) {
    SCOPED_TRACE(c.angle_deg);
    const float rad = c.angle_deg * 0.0174532924f;
    const float cos_t = std::cos(rad) / c.hist_width, sin_t = std::sin(rad) / c.hist_width;
    for (size_t n : {1, 7, 8, 21, 75}) {
      SCOPED_TRACE(n);
      const int64_t j0 = -static_cast<int64_t>(n) / 2;
      const float* row = img.data() + w + 1;
      std::vector<int32_t> keep(n), cell(n);
      std::vector<std::vector<float>> part(8, std::vector<float>(n));
      for (bool vector : {false, true}) {
        SCOPED_TRACE(vector ? "vector road" : "plain road");
        DescriptorSampleRow out{keep.data(), cell.data(), {}};
        for (size_t q = 0; q < 8; ++q) out.part[q] = part[q].data();
        sift_row_kernels(vector).descriptor_samples(row, static_cast<ptrdiff_t>(w), j0, n, cos_t, sin_t, c.i * cos_t,
                                                    c.i * sin_t, c.angle_deg, out);
        size_t kept = 0;
        for (size_t t = 0; t < n; ++t) {
          const float j = static_cast<float>(j0 + static_cast<int64_t>(t));
          const float c_rot = j * cos_t - c.i * sin_t, r_rot = j * sin_t + c.i * cos_t;
          float rbin = r_rot + 1.5f, cbin = c_rot + 1.5f;
          const bool in = rbin > -1.0f && rbin < 4.0f && cbin > -1.0f && cbin < 4.0f;
          ASSERT_EQ(keep[t], in ? 1 : 0) << t;
          if (!in) continue;
          ++kept;
          const float* p = row + t;
          const float dx = p[1] - p[-1], dy = p[-static_cast<ptrdiff_t>(w)] - p[w];
          float ori = atan2_deg(dy, dx);
          if (ori < 0.0f) ori += 360.0f;
          const float mag =
              sift_window_exp((c_rot * c_rot + r_rot * r_rot) * -0.125f) * std::sqrt(dx * dx + dy * dy);
          float obin = (ori - c.angle_deg) * 0.022222223f;
          const float r0 = std::floor(rbin), c0 = std::floor(cbin), o0 = std::floor(obin);
          rbin -= r0;
          cbin -= c0;
          obin -= o0;
          const int64_t o = (static_cast<int64_t>(o0) + 8) % 8;
          EXPECT_EQ(cell[t], ((static_cast<int64_t>(r0) + 1) * 6 + (static_cast<int64_t>(c0) + 1)) * 10 + o) << t;
          // Row share, then column share, then bin share: each the product with the fraction
          // and the rest by subtraction. Compared by value, as a zero's sign may differ.
          float shares[8];
          for (size_t q = 0; q < 8; ++q) {
            const float v_r = q & 4 ? mag * rbin : mag - mag * rbin;
            const float v_rc = q & 2 ? v_r * cbin : v_r - v_r * cbin;
            shares[q] = q & 1 ? v_rc * obin : v_rc - v_rc * obin;
          }
          for (size_t q = 0; q < 8; ++q) EXPECT_EQ(part[q][t], shares[q]) << t << " part " << q;
        }
        if (n > 20) {
          EXPECT_GT(kept, 0u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tsl
