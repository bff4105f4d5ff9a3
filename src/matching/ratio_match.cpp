#include "matching/ratio_match.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/cpu.h"
#include "util/par.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace tsl {
namespace {

// Register block of the distance kernel: ROWS query descriptors against LANES candidates at
// once, so each loaded candidate value serves ROWS products and each query value LANES.
constexpr size_t ROWS = 4;
constexpr size_t LANES = 8;
// Candidates per cache block: 256 x 512 bytes stays in a core's L2 while every query block
// streams over it.
constexpr size_t BLOCK = 256;
// Query blocks per parallel item at least: 64 queries, enough to repay streaming every
// candidate panel through the item once.
constexpr size_t QUERY_BLOCKS_PER_ITEM = 16;

struct Nearest {
  float best = std::numeric_limits<float>::infinity();
  float second = std::numeric_limits<float>::infinity();
  uint32_t best_q = 0;
  bool found = false;
};

// Candidates moved into panels of LANES, dimension-major: panel k holds, for d = 0 .. 127,
// the d-th values of candidates LANES k .. LANES k + LANES - 1 (zero beyond the last), in an
// even number of panels since the kernel takes them in pairs.
// Stored descriptors are widened to floats here, so the kernel never sees their form.
template <class Value>
std::vector<float> make_panels(std::span<const Value> desc, std::span<const uint32_t> cand) {
  const size_t panels = (cand.size() + 2 * LANES - 1) / (2 * LANES) * 2;
  std::vector<float> out(panels * DESC_LEN * LANES, 0.0f);
  for (size_t c = 0; c < cand.size(); ++c) {
    const Value* src = desc.data() + size_t{cand[c]} * DESC_LEN;
    float* dst = out.data() + (c / LANES) * DESC_LEN * LANES + c % LANES;
    for (size_t d = 0; d < DESC_LEN; ++d) dst[d * LANES] = static_cast<float>(src[d]);
  }
  return out;
}

// Sums in ascending d whatever the stride, so a panel's column gives the same norm as the
// descriptor it came from.
template <class Value>
float squared_norm(const Value* v, size_t stride = 1) {
  float s = 0.0f;
  for (size_t d = 0; d < DESC_LEN; ++d) {
    const float x = static_cast<float>(v[d * stride]);
    s += x * x;
  }
  return s;
}

// LANES floats as one value: one 256-bit register on processors that have them, two 128-bit
// ones on the baseline.
using Lane = float __attribute__((vector_size(LANES * sizeof(float))));

// Dot products of ROWS query rows with PANELS consecutive panels. A hot loop: the sums are
// named locals so that they stay in registers while the panels stream through. Each sum is
// its own chain in ascending d, so the panels taken together give the bits of one at a time;
// two at once keep eight chains in flight, enough to hide the multiply-add's latency.
template <size_t PANELS>
inline __attribute__((always_inline)) void panel_dots_body(const float* rows, const float* panel,
                                                           Lane (&acc)[PANELS][ROWS]) {
  static_assert(ROWS == 4 && (PANELS == 1 || PANELS == 2));
  const float* r0 = rows;
  const float* r1 = rows + DESC_LEN;
  const float* r2 = rows + 2 * DESC_LEN;
  const float* r3 = rows + 3 * DESC_LEN;
  if constexpr (PANELS == 1) {
    Lane a0{}, a1{}, a2{}, a3{};
    for (size_t d = 0; d < DESC_LEN; ++d) {
      Lane q;
      std::memcpy(&q, panel + d * LANES, sizeof(Lane));
      a0 += r0[d] * q;
      a1 += r1[d] * q;
      a2 += r2[d] * q;
      a3 += r3[d] * q;
    }
    acc[0][0] = a0, acc[0][1] = a1, acc[0][2] = a2, acc[0][3] = a3;
  } else {
    const float* next = panel + DESC_LEN * LANES;
    Lane a0{}, a1{}, a2{}, a3{}, b0{}, b1{}, b2{}, b3{};
    for (size_t d = 0; d < DESC_LEN; ++d) {
      Lane q, u;
      std::memcpy(&q, panel + d * LANES, sizeof(Lane));
      std::memcpy(&u, next + d * LANES, sizeof(Lane));
      const float x0 = r0[d], x1 = r1[d], x2 = r2[d], x3 = r3[d];
      a0 += x0 * q;
      b0 += x0 * u;
      a1 += x1 * q;
      b1 += x1 * u;
      a2 += x2 * q;
      b2 += x2 * u;
      a3 += x3 * q;
      b3 += x3 * u;
    }
    acc[0][0] = a0, acc[0][1] = a1, acc[0][2] = a2, acc[0][3] = a3;
    acc[1][0] = b0, acc[1][1] = b1, acc[1][2] = b2, acc[1][3] = b3;
  }
}

using LaneMask = int32_t __attribute__((vector_size(LANES * sizeof(int32_t))));

// Squared distances from ROWS queries to the candidates of two panels, from their dot
// products, and a mask of the lanes whose distance lies below `second[r]`. The arithmetic is
// that of one distance at a time: (|a|^2 + |b|^2) - 2 a.b, where 2 a.b is exact (formed as
// a.b + a.b), so a multiply-add fused into the subtraction rounds the same; and max(x, 0) as
// x < 0 ? 0 : x.
inline __attribute__((always_inline)) void panel_distances_body(const Lane (&acc)[2][ROWS], const float* norm_i,
                                                                const float* norm_j, const float* second,
                                                                Lane (&dist)[2][ROWS], LaneMask (&below)[2][ROWS]) {
  for (size_t k = 0; k < 2; ++k) {
    Lane nj;
    std::memcpy(&nj, norm_j + k * LANES, sizeof nj);
    for (size_t r = 0; r < ROWS; ++r) {
      const Lane x = (norm_i[r] + nj) - (acc[k][r] + acc[k][r]);
      const Lane d = x < 0.0f ? Lane{} : x;
      dist[k][r] = d;
      below[k][r] = d < second[r];
    }
  }
}

// Distances as above for the candidates of panels k and k + 1, and one bit per lane below
// its query's second nearest: bit LANES (ROWS k + r) + c.
using PanelDistances = uint64_t (*)(const float* rows, const float* panel, const float* norm_i, const float* norm_j,
                                    const float* second, Lane (&dist)[2][ROWS]);

// On the baseline two panels' sums would not fit the sixteen 128-bit registers: one at a time.
uint64_t panel_distances_baseline(const float* rows, const float* panel, const float* norm_i, const float* norm_j,
                                  const float* second, Lane (&dist)[2][ROWS]) {
  Lane acc[2][ROWS];
  for (size_t k = 0; k < 2; ++k) {
    Lane one[1][ROWS];
    panel_dots_body<1>(rows, panel + k * DESC_LEN * LANES, one);
    std::copy(one[0], one[0] + ROWS, acc[k]);
  }
  LaneMask below[2][ROWS];
  panel_distances_body(acc, norm_i, norm_j, second, dist, below);
  uint64_t bits = 0;
  for (size_t k = 0; k < 2; ++k)
    for (size_t r = 0; r < ROWS; ++r)
      for (size_t c = 0; c < LANES; ++c)
        bits |= uint64_t{below[k][r][c] != 0} << (LANES * (ROWS * k + r) + c);
  return bits;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same sums with 256-bit vectors and fused multiply-adds where the processor has them
// (platform/cpu.h states what that may change).
[[gnu::target("avx2,fma")]] uint64_t panel_distances_avx2(const float* rows, const float* panel,
                                                          const float* norm_i, const float* norm_j,
                                                          const float* second, Lane (&dist)[2][ROWS]) {
  Lane acc[2][ROWS];
  panel_dots_body<2>(rows, panel, acc);
  LaneMask below[2][ROWS];
  panel_distances_body(acc, norm_i, norm_j, second, dist, below);
  uint64_t bits = 0;
  for (size_t k = 0; k < 2; ++k)
    for (size_t r = 0; r < ROWS; ++r) {
      __m256 m;
      std::memcpy(&m, &below[k][r], sizeof m);
      bits |= uint64_t{static_cast<uint32_t>(_mm256_movemask_ps(m))} << (LANES * (ROWS * k + r));
    }
  return bits;
}

PanelDistances pick_panel_distances() {
  const platform::CpuFeatures cpu = platform::cpu_features();
  if (cpu.avx2 && cpu.fma) return panel_distances_avx2;
  return panel_distances_baseline;
}
#else
PanelDistances pick_panel_distances() { return panel_distances_baseline; }
#endif

void offer(Nearest& n, float dist, uint32_t q) {
  if (dist < n.best) {
    n.second = n.best;
    n.best = dist;
    n.best_q = q;
    n.found = true;
  } else if (dist < n.second) {
    n.second = dist;
  }
}

std::vector<DescMatch> accepted(std::span<const uint32_t> query, std::span<const uint32_t> cand,
                                const std::vector<Nearest>& nearest) {
  std::vector<DescMatch> out;
  for (size_t p = 0; p < query.size(); ++p) {
    const Nearest& n = nearest[p];
    const float limit = RATIO * n.second;
    if (n.found && n.best < limit) out.push_back({query[p], cand[n.best_q]});
  }
  return out;
}

template <class Value>
std::vector<DescMatch> ratio_match_blocked(std::span<const Value> desc_i, std::span<const uint32_t> query,
                                           std::span<const Value> desc_j, std::span<const uint32_t> cand,
                                           size_t threads) {
  std::vector<Nearest> nearest(query.size());
  if (query.empty() || cand.empty()) return {};
  const std::vector<float> panels = make_panels(desc_j, cand);
  std::vector<float> norm_j(panels.size() / DESC_LEN, 0.0f);
  for (size_t c = 0; c < cand.size(); ++c)
    norm_j[c] = squared_norm(panels.data() + (c / LANES) * DESC_LEN * LANES + c % LANES, LANES);
  // Query rows gathered (and widened) in blocks of ROWS; the last block repeats its final row.
  const size_t row_blocks = (query.size() + ROWS - 1) / ROWS;
  std::vector<float> rows(row_blocks * ROWS * DESC_LEN);
  std::vector<float> norm_i(row_blocks * ROWS, 0.0f);
  for (size_t r = 0; r < row_blocks * ROWS; ++r) {
    const size_t p = std::min(r, query.size() - 1);
    const Value* src = desc_i.data() + size_t{query[p]} * DESC_LEN;
    float* dst = rows.data() + r * DESC_LEN;
    for (size_t d = 0; d < DESC_LEN; ++d) dst[d] = static_cast<float>(src[d]);
    if (r < query.size()) norm_i[r] = squared_norm(dst);
  }
  const size_t n_panels = panels.size() / (DESC_LEN * LANES);
  const size_t panels_per_block = BLOCK / LANES;
  const PanelDistances panel_distances = pick_panel_distances();
  // Each query's nearest candidates depend on that query alone, so the query blocks are cut
  // into ranges, one work item each: about four per thread, at least QUERY_BLOCKS_PER_ITEM.
  const size_t items = 4 * std::max<size_t>(threads, 1);
  const size_t per_item = std::max(QUERY_BLOCKS_PER_ITEM, (row_blocks + items - 1) / items);
  par_rows(row_blocks, per_item, threads, [&](size_t rb0, size_t rb1) {
    Lane dist[2][ROWS];
    float second[ROWS];
    // Candidate blocks in ascending order, and within one the candidates in order: every query
    // sees its candidates in list order, which the tie rule needs.
    for (size_t b0 = 0; b0 < n_panels; b0 += panels_per_block) {
      const size_t b1 = std::min(n_panels, b0 + panels_per_block);
      for (size_t rb = rb0; rb < rb1; ++rb) {
        const float* row = rows.data() + rb * ROWS * DESC_LEN;
        const size_t live_rows = std::min(ROWS, query.size() - rb * ROWS);
        for (size_t k0 = b0; k0 < b1; k0 += 2) {
          // Only a distance below a query's second nearest changes anything; `offer` decides
          // exactly, so a bound from before the pair's first panel was offered is safe.
          for (size_t r = 0; r < ROWS; ++r) second[r] = nearest[rb * ROWS + std::min(r, live_rows - 1)].second;
          uint64_t below = panel_distances(row, panels.data() + k0 * DESC_LEN * LANES, norm_i.data() + rb * ROWS,
                                           norm_j.data() + k0 * LANES, second, dist);
          if (below == 0) continue;
          for (size_t k = k0; k < k0 + 2 && k * LANES < cand.size(); ++k) {
            const size_t live = std::min(LANES, cand.size() - k * LANES);
            for (size_t r = 0; r < live_rows; ++r) {
              uint32_t bits = static_cast<uint32_t>(below >> (LANES * (ROWS * (k - k0) + r))) & 0xffu;
              bits &= (1u << live) - 1u;
              for (; bits != 0; bits &= bits - 1) {
                const size_t c = static_cast<size_t>(std::countr_zero(bits));
                offer(nearest[rb * ROWS + r], dist[k - k0][r][c], static_cast<uint32_t>(k * LANES + c));
              }
            }
          }
        }
      }
    }
  });
  return accepted(query, cand, nearest);
}

}  // namespace

std::vector<DescMatch> ratio_match(std::span<const float> desc_i, std::span<const uint32_t> query,
                                   std::span<const float> desc_j, std::span<const uint32_t> cand, size_t threads) {
  return ratio_match_blocked(desc_i, query, desc_j, cand, threads);
}

std::vector<DescMatch> ratio_match(std::span<const Binary16> desc_i, std::span<const uint32_t> query,
                                   std::span<const Binary16> desc_j, std::span<const uint32_t> cand,
                                   size_t threads) {
  return ratio_match_blocked(desc_i, query, desc_j, cand, threads);
}

std::vector<DescMatch> ratio_match_plain(std::span<const float> desc_i, std::span<const uint32_t> query,
                                         std::span<const float> desc_j, std::span<const uint32_t> cand) {
  std::vector<float> norm_j(cand.size());
  for (size_t c = 0; c < cand.size(); ++c) norm_j[c] = squared_norm(desc_j.data() + size_t{cand[c]} * DESC_LEN);
  std::vector<Nearest> nearest(query.size());
  for (size_t p = 0; p < query.size(); ++p) {
    const float* a = desc_i.data() + size_t{query[p]} * DESC_LEN;
    const float na = squared_norm(a);
    for (size_t c = 0; c < cand.size(); ++c) {
      const float* b = desc_j.data() + size_t{cand[c]} * DESC_LEN;
      float dot = 0.0f;
      for (size_t d = 0; d < DESC_LEN; ++d) dot += a[d] * b[d];
      offer(nearest[p], std::max(na + norm_j[c] - 2.0f * dot, 0.0f), static_cast<uint32_t>(c));
    }
  }
  return accepted(query, cand, nearest);
}

}  // namespace tsl
