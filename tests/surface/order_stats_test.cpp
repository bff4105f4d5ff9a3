#include "surface/order_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "linalg/stats.h"
#include "surface/surface.h"

namespace tsl {
namespace {

constexpr float ORDER_NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float ORDER_INF_F = std::numeric_limits<float>::infinity();

// Equal as values, or both NaN.
void expect_same_statistic(double got, double want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Lists long enough for the selection on the workers (the short ones go to median() itself),
// each made from a seeded generator: heights round a level, with gaps, repeats and infinities.
struct OrderCase {
  const char* name;
  size_t n;
  double nan_share;     // share of missing values
  int distinct;         // 0: continuous heights; else only this many levels (many repeats)
  bool infinities;      // a few +-infinity among them
  bool even;            // force an even count of present values
};

std::vector<float> order_case_values(const OrderCase& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> height(2.0f, 3.0f);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<float> v(c.n);
  for (float& x : v) {
    if (u(rng) < c.nan_share) {
      x = ORDER_NAN_F;
    } else if (c.distinct > 0) {
      x = static_cast<float>(static_cast<int>(u(rng) * c.distinct) - c.distinct / 2) * 0.5f;
    } else {
      x = height(rng);
    }
  }
  if (c.infinities) v[7] = ORDER_INF_F, v[11] = -ORDER_INF_F, v[c.n - 3] = ORDER_INF_F;
  const size_t present = static_cast<size_t>(std::ranges::count_if(v, [](float x) { return !std::isnan(x); }));
  if (c.even && present % 2 == 1) {
    for (float& x : v)
      if (std::isnan(x)) {
        x = 1.25f;
        break;
      }
  }
  return v;
}

// The radix selection gives the very values median() and percentile() give on the same list:
// a terrain grid's report figures and its median height must not move by the way they are found.
TEST(OrderStats, LongListsGiveTheValuesOfMedianAndPercentile) {
  const OrderCase cases[] = {
      {"plain heights", 300'000, 0.0, 0, false, false},
      {"even count", 300'001, 0.0, 0, false, true},
      {"gaps of a sparse grid", 400'000, 0.6, 0, false, false},
      {"few levels, many repeats", 270'000, 0.1, 9, false, true},
      {"infinities among them", 280'000, 0.05, 0, true, false},
      {"all missing", 270'000, 1.0, 0, false, false},
  };
  uint32_t seed = 1;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> v = order_case_values(c, seed++);
    const std::vector<double> d(v.begin(), v.end());
    expect_same_statistic(long_median(std::span<const float>(v)), median(d));
    expect_same_statistic(long_median(std::span<const double>(d)), median(d));
    const ValueRange range = value_range(v);
    std::vector<double> present;
    for (double x : d)
      if (!std::isnan(x)) present.push_back(x);
    std::ranges::sort(present);
    ASSERT_EQ(range.count, present.size());
    EXPECT_EQ(range.min, present.empty() ? std::numeric_limits<double>::infinity() : present.front());
    EXPECT_EQ(range.max, present.empty() ? -std::numeric_limits<double>::infinity() : present.back());
    for (double p : {0.0, 2.0, 50.0, 98.0, 100.0}) {
      SCOPED_TRACE(p);
      expect_same_statistic(long_percentile(v, range.count, p), percentile(d, p));
    }
    for (size_t k : {size_t{0}, present.size() / 3, present.size() - 1}) {
      if (present.empty()) break;
      EXPECT_EQ(kth_smallest(std::span<const float>(v), k), present[k]);
      EXPECT_EQ(kth_smallest(std::span<const double>(d), k), present[k]);
    }
  }
}

// A terrain grid of a few hundred thousand nodes reports the figures of the plain statistics.
TEST(OrderStats, LargeGridReportsThePlainStatistics) {
  const size_t nx = 700, ny = 500;
  std::vector<float> z(nx * ny);
  for (size_t k = 0; k < z.size(); ++k)
    z[k] = k % 97 == 0 ? ORDER_NAN_F : static_cast<float>(std::sin(0.001 * static_cast<double>(k)) * 5.0 + 0.01 * (k % 13));
  const std::vector<double> d(z.begin(), z.end());
  const Surface s = Surface::dsm(0.0, 0.0, 0.0, 0.5, nx, ny, z);
  EXPECT_EQ(s.z_median, median(d));
  const JsonValue j = s.to_json();
  EXPECT_EQ(j["relief_m"].as_f64(), percentile(d, 98.0) - percentile(d, 2.0));
  double lowest = std::numeric_limits<double>::infinity();
  for (double x : d)
    if (!std::isnan(x)) lowest = std::min(lowest, x);
  EXPECT_EQ(j["z_min"].as_f64(), lowest);
}

}  // namespace
}  // namespace tsl
