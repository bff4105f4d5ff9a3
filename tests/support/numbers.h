#pragma once
// Short names for the two non-finite doubles the tests feed in. One definition here, because
// the test sources are compiled in batches and a per-file constant would be defined twice.
#include <limits>

namespace tsl::test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();

}  // namespace tsl::test
