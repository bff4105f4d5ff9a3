#pragma once
// The inner loop of the separable passes: weighted rows summed in tap order.
#include <cstddef>

namespace tsl::ops_detail {

// out[i] = (((s + k[0] in[0][i]) + k[1] in[1][i]) + ...) + k[taps - 1] in[taps - 1][i] for
// i < n, one multiply and one add per tap in that order, where s is out[i], or 0 with `first`
// (out need not be initialised then; 0 + y is y for every y but -0, exactly as in a sum
// started from 0). Every split of the taps over several calls gives the same bits. The sums
// are kept in registers across the taps, on 8-float vectors (AVX2 where the processor has it,
// without fused multiply-adds), so every path gives the plain loop's bits. `out` must not
// overlap any input row.
void add_scaled_rows(float* out, const float* const* in, const float* k, size_t taps, size_t n, bool first);

}  // namespace tsl::ops_detail
