#pragma once
// Order statistics of long lists of heights (millions of grid cells or tie points), found on
// the workers by radix selection instead of a copy and a selection on one thread. Each gives
// the value that median() and percentile() give on the same list (NaN marks a missing value),
// up to which of -0 and +0 stands for a zero. Not cancellation points.
#include <cstddef>
#include <span>

namespace tsl {

// The k-th smallest (from 0) of the non-NaN values; k must be below their count.
double kth_smallest(std::span<const double> values, size_t k);
double kth_smallest(std::span<const float> values, size_t k);

// median() of the values: the middle one, or the mean of the two middle ones; NaN when all are NaN.
double long_median(std::span<const double> values);
double long_median(std::span<const float> values);

// The non-NaN values' count, least and greatest (+infinity and -infinity when there are none).
struct ValueRange {
  size_t count = 0;
  double min = 0.0;
  double max = 0.0;
};
ValueRange value_range(std::span<const float> values);

// percentile(values, p) for 0 <= p <= 100, given the values' count of non-NaN values.
double long_percentile(std::span<const float> values, size_t count, double p);

}  // namespace tsl
