#include "flow/fb_error.h"

#include <cmath>
#include <cstdint>

#include "img/ops/sample.h"
#include "util/error.h"

namespace tsl {
namespace {

// The length of (x, y) as the C library's float hypot gives it: for finite values the square
// root of the sum of the exact squares in double, rounded once to float. Inline, as it runs
// for every cell of every pair.
float length(float x, float y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::hypot(x, y);
  return static_cast<float>(std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y));
}

}  // namespace

std::vector<float> flow_fb_error(const FlowField& forward, const FlowField& backward, size_t W, size_t H) {
  const size_t n = W * H;
  if (forward.u.size() != n || forward.v.size() != n || backward.u.size() != n || backward.v.size() != n)
    internal_error("flow_fb_error: flows do not hold width x height values");
  // sample_bilinear of the two backward planes: the same taps in the same order, read from
  // the planes as they are rather than from an interleaved copy.
  const int64_t w = static_cast<int64_t>(W), h = static_cast<int64_t>(H);
  const float* bu = backward.u.data();
  const float* bv = backward.v.data();
  std::vector<float> out(n);
  // X below W - 1 puts floor(X) + 1 inside; NaN fails every comparison. Sides beyond 2^24
  // have no exact float bound and take the general path.
  constexpr size_t EXACT = size_t{1} << 24;
  const bool exact = W <= EXACT && H <= EXACT;
  const float xlast = exact ? static_cast<float>(W - 1) : 0.0f, ylast = exact ? static_cast<float>(H - 1) : 0.0f;
  for (size_t y = 0; y < H; ++y) {
    for (size_t x = 0; x < W; ++x) {
      const size_t p = y * W + x;
      const float u = forward.u[p], v = forward.v[p];
      const float X = static_cast<float>(x) + u, Y = static_cast<float>(y) + v;
      float su = 0.0f, sv = 0.0f;
      if (X >= 0.0f && X < xlast && Y >= 0.0f && Y < ylast) {
        // All four taps inside (the common case): the floors are truncations and no tap
        // needs its own test. Same taps, weights and order as below.
        const size_t cx = static_cast<size_t>(X), cy = static_cast<size_t>(Y);
        const float fx = X - static_cast<float>(cx), fy = Y - static_cast<float>(cy);
        const size_t q = cy * W + cx;
        const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy, w11 = fx * fy;
        su = (((su + bu[q] * w00) + bu[q + 1] * w10) + bu[q + W] * w01) + bu[q + W + 1] * w11;
        sv = (((sv + bv[q] * w00) + bv[q + 1] * w10) + bv[q + W] * w01) + bv[q + W + 1] * w11;
      } else if (std::isfinite(X) && std::isfinite(Y)) {
        const float xf = std::floor(X), yf = std::floor(Y);
        const float fx = X - xf, fy = Y - yf;
        const int64_t x0 = sample_detail::floor_index(xf), y0 = sample_detail::floor_index(yf);
        auto add = [&](int64_t col, int64_t row, float weight) {
          if (col < 0 || col >= w || row < 0 || row >= h) return;
          const size_t q = static_cast<size_t>(row) * W + static_cast<size_t>(col);
          su += bu[q] * weight;
          sv += bv[q] * weight;
        };
        add(x0, y0, (1.0f - fx) * (1.0f - fy));
        add(x0 + 1, y0, fx * (1.0f - fy));
        add(x0, y0 + 1, (1.0f - fx) * fy);
        add(x0 + 1, y0 + 1, fx * fy);
      }
      out[p] = length(u + su, v + sv);
    }
  }
  return out;
}

}  // namespace tsl
