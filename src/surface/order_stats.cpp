#include "surface/order_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "linalg/stats.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {

namespace {

// Values per scan slice; a list shorter than SHORT_LIST slices goes to median() and
// percentile() themselves, which are quicker there than starting workers.
constexpr size_t SLICE = size_t{1} << 16;
constexpr size_t SHORT_LIST = 4 * SLICE;
// At most this many slices (each holding one histogram of DIGITS counts), however long the list.
constexpr size_t MAX_SLICES = 16;
constexpr unsigned DIGIT_BITS = 16;
constexpr size_t DIGITS = size_t{1} << DIGIT_BITS;

template <typename T>
using KeyOf = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// An unsigned key that orders the values as they compare (-0 before +0).
template <typename T>
KeyOf<T> order_key(T v) {
  using K = KeyOf<T>;
  constexpr unsigned TOP = sizeof(K) * 8 - 1;
  const auto bits = std::bit_cast<K>(v);
  return bits >> TOP ? ~bits : bits | (K{1} << TOP);
}

template <typename T>
T from_key(KeyOf<T> key) {
  using K = KeyOf<T>;
  constexpr unsigned TOP = sizeof(K) * 8 - 1;
  return std::bit_cast<T>(key >> TOP ? key & ~(K{1} << TOP) : ~key);
}

// The list cut into at most MAX_SLICES slices, f(first, last) run on each on the workers.
template <typename F>
size_t for_slices(size_t n, F&& f) {
  const size_t slices = std::clamp<size_t>((n + SLICE - 1) / SLICE, 1, MAX_SLICES);
  const size_t per_slice = (n + slices - 1) / slices;
  par_rows(slices, 1, cpu_budget(), [&](size_t first, size_t last) {
    for (size_t sl = first; sl < last; ++sl) f(sl, sl * per_slice, std::min(n, (sl + 1) * per_slice));
  });
  return slices;
}

// The key is found DIGIT_BITS at a time, each digit from a histogram of the values that share
// the digits above it. Counts are integers, so the result does not depend on how the scans are cut.
template <typename T>
T kth_key_select(std::span<const T> values, size_t k) {
  using K = KeyOf<T>;
  constexpr int BITS = static_cast<int>(sizeof(K) * 8);
  std::vector<std::vector<uint64_t>> parts(MAX_SLICES);
  K prefix = 0;
  for (int shift = BITS - static_cast<int>(DIGIT_BITS); shift >= 0; shift -= static_cast<int>(DIGIT_BITS)) {
    const int above = shift + static_cast<int>(DIGIT_BITS);
    const size_t slices = for_slices(values.size(), [&](size_t sl, size_t first, size_t last) {
      std::vector<uint64_t>& count = parts[sl];
      count.assign(DIGITS, 0);
      for (size_t i = first; i < last; ++i) {
        if (std::isnan(values[i])) continue;
        const K key = order_key(values[i]);
        if (above >= BITS || key >> above == prefix >> above) ++count[(key >> shift) & (DIGITS - 1)];
      }
    });
    K digit = 0;
    for (;; ++digit) {
      if (digit >= DIGITS) internal_error(format("rank {} beyond the values", k));
      uint64_t n = 0;
      for (size_t sl = 0; sl < slices; ++sl) n += parts[sl][digit];
      if (k < n) break;
      k -= n;
    }
    prefix |= digit << shift;
  }
  return from_key<T>(prefix);
}

template <typename T>
size_t present_count(std::span<const T> values) {
  std::vector<size_t> counts(MAX_SLICES, 0);
  const size_t slices = for_slices(values.size(), [&](size_t sl, size_t first, size_t last) {
    counts[sl] = static_cast<size_t>(std::count_if(values.begin() + static_cast<ptrdiff_t>(first),
                                                   values.begin() + static_cast<ptrdiff_t>(last),
                                                   [](T v) { return !std::isnan(v); }));
  });
  size_t n = 0;
  for (size_t sl = 0; sl < slices; ++sl) n += counts[sl];
  return n;
}

template <typename T>
double median_of(std::span<const T> values) {
  if (values.size() < SHORT_LIST) return median(std::vector<double>(values.begin(), values.end()));
  const size_t present = present_count(values);
  if (present == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto upper = static_cast<double>(kth_key_select(values, present / 2));
  return present % 2 == 1 ? upper : (static_cast<double>(kth_key_select(values, present / 2 - 1)) + upper) * 0.5;
}

}  // namespace

double kth_smallest(std::span<const double> values, size_t k) { return kth_key_select(values, k); }
double kth_smallest(std::span<const float> values, size_t k) { return kth_key_select(values, k); }

double long_median(std::span<const double> values) { return median_of(values); }
double long_median(std::span<const float> values) { return median_of(values); }

ValueRange value_range(std::span<const float> values) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  std::vector<ValueRange> parts(MAX_SLICES);
  const size_t slices = for_slices(values.size(), [&](size_t sl, size_t first, size_t last) {
    ValueRange r{0, INF, -INF};
    for (size_t i = first; i < last; ++i) {
      const float v = values[i];
      if (std::isnan(v)) continue;
      ++r.count;
      r.min = std::min(r.min, static_cast<double>(v));
      r.max = std::max(r.max, static_cast<double>(v));
    }
    parts[sl] = r;
  });
  ValueRange all{0, INF, -INF};
  for (size_t sl = 0; sl < slices; ++sl) {
    all.count += parts[sl].count;
    all.min = std::min(all.min, parts[sl].min);
    all.max = std::max(all.max, parts[sl].max);
  }
  return all;
}

double long_percentile(std::span<const float> values, size_t count, double p) {
  if (!(p >= 0.0 && p <= 100.0)) internal_error(format("percentile {} outside [0, 100]", p));
  if (values.size() < SHORT_LIST) return percentile(std::vector<double>(values.begin(), values.end()), p);
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  // percentile()'s arithmetic, on the two neighbours selected here.
  const double x = static_cast<double>(count - 1) * (p / 100.0);
  const auto i = static_cast<size_t>(std::floor(x));
  const double f = x - static_cast<double>(i);
  const auto at = static_cast<double>(kth_key_select(values, i));
  if (i + 1 < count) return f * static_cast<double>(kth_key_select(values, i + 1)) + (1.0 - f) * at;
  return at;
}

}  // namespace tsl
