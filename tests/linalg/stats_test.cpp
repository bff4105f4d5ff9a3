/*
 * Checks median, median_in_place and percentile, first on small hand-worked lists, then against
 * numpy's nanmedian and nanpercentile on random lists with about one value in ten missing. In
 * these lists NaN counts as a missing value, and an empty or all-NaN list gives NaN. A percentile
 * position outside 0 to 100, or NaN, raises InternalError.
 */
#include "linalg/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "support/numbers.h"
#include "support/py_oracle.h"
#include "util/error.h"

namespace tsl {
namespace {

using test::NaN;
using test::INF;

TEST(Median, SmallLists) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double want;  // NaN: expect NaN
  };
  // Worked values: the even count sorts to 1, 2, 3, 4 with middles 2 and 3, so the median is 2.5.
  // For -INF and INF, the mean of the middles is NaN.
  const Case cases[] = {
      {"empty", {}, NaN},
      {"NaNs only", {NaN, NaN}, NaN},
      {"NaN skipped", {NaN, 3.0, 1.0}, 2.0},
      {"even count", {4.0, 1.0, 3.0, 2.0}, 2.5},
      {"odd count", {5.0, -1.0, 3.0}, 3.0},
      {"infinities count", {INF, 1.0, 2.0}, 2.0},
      {"mean of infinite middles", {-INF, INF}, NaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = median(c.values);
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_EQ(got, c.want);
    // The in-place form takes lists without NaN and gives the same value.
    if (std::ranges::none_of(c.values, [](double v) { return std::isnan(v); })) {
      std::vector<double> scratch = c.values;
      const double in_place = median_in_place(scratch);
      EXPECT_TRUE(in_place == got || (std::isnan(in_place) && std::isnan(got))) << in_place;
    }
  }
}

TEST(Percentile, SmallLists) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double p, want;
  };
  const std::vector<double> five = {50.0, 10.0, 40.0, 20.0, 30.0};
  // Position is p/100 * (count - 1). For p = 90 on five values that is 3.6, so the result is 40 +
  // 0.6 * (50 - 40) = 46. With the NaNs skipped, {1, 3} at p = 25 gives 1 + 0.25 * 2 = 1.5.
  const Case cases[] = {
      {"p = 90 interpolates at 3.6", five, 90.0, 46.0},
      {"p = 0 is the minimum", five, 0.0, 10.0},
      {"p = 100 is the maximum", five, 100.0, 50.0},
      {"p = 50 is the median", five, 50.0, 30.0},
      {"a single value answers every p", {7.0}, 37.0, 7.0},
      {"NaN skipped", {NaN, 1.0, NaN, 3.0}, 25.0, 1.5},
      {"NaNs only", {NaN}, 50.0, NaN},
      {"empty", {}, 50.0, NaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = percentile(c.values, c.p);
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_NEAR(got, c.want, 1e-12);
  }
}

TEST(Percentile, PositionOutsideZeroToHundredIsAnInternalError) {
  const std::vector<double> v = {1.0, 2.0};
  for (double p : {-1.0, 100.5, NaN}) {
    SCOPED_TRACE(p);
    EXPECT_THROW(percentile(v, p), InternalError);
  }
}

TEST(RobustStatistics, MatchNumpyNanmedianAndNanpercentile) {
  TSL_REQUIRE_PYTHON("numpy");
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g(10.0, 5.0);
  std::uniform_int_distribution<int> hole(0, 9);
  const size_t sizes[] = {1, 2, 7, 100, 1001};
  const std::vector<double> ps = {0.0, 2.0, 25.0, 50.0, 73.3, 98.0, 100.0};
  test::PyOracle py;
  std::vector<std::vector<double>> lists;
  for (size_t n : sizes) {
    std::vector<double> v(n);
    for (double& x : v) x = hole(rng) == 0 ? NaN : g(rng);  // about one value in ten missing
    // The first value is always real, so no list, not even the one of size 1, is all NaN.
    v[0] = g(rng);
    py.put("v" + std::to_string(lists.size()), v);
    lists.push_back(v);
  }
  py.put("ps", ps);
  // The script reads v0 to v4, matching the five sizes in order.
  ASSERT_EQ(py.run(R"(
for k in range(5):
    v = load(f'v{k}')
    save(f'med{k}', np.nanmedian(v))
    save(f'pct{k}', np.nanpercentile(v, load('ps')))
)"),
            "");
  for (size_t k = 0; k < lists.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "list of " << lists[k].size());
    // numpy also takes the mean of the two middle values: equal to the last bit.
    EXPECT_EQ(median(lists[k]), py.get("med" + std::to_string(k))[0]);
    const std::vector<double> want = py.get("pct" + std::to_string(k));
    // numpy interpolates with a different but equivalent formula: a few ulps apart.
    for (size_t i = 0; i < ps.size(); ++i)
      EXPECT_NEAR(percentile(lists[k], ps[i]), want[i], 1e-12 * (1.0 + std::fabs(want[i]))) << "p = " << ps[i];
  }
}

}  // namespace
}  // namespace tsl
