#include "dis/dis_flow.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dis/dis_pyramid.h"
#include "dis/patch_search.h"
#include "dis/refine.h"
#include "img/ops/resample.h"
#include "platform/cpu.h"
#include "util/par.h"

namespace tsl {

namespace {

using F32x4 = float __attribute__((vector_size(16)));

inline F32x4 load4(const float* p) {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, F32x4 v) { std::memcpy(p, &v, sizeof v); }

// The buffers of a thread's flows, kept from one call to the next: mapping fresh pages for
// the pyramid and the refinement planes costs more than the arithmetic that fills them, and
// a thread computes many flows of like sizes. Every buffer is written before it is read, so
// what an earlier call left in it never shows in a result.
struct DisWorkspace {
  std::vector<std::optional<DisLevel>> pyramid;
  DisRefineScratch scratch;
  std::vector<float> u, v;           // the current level's flow
  ImageF32 flow_in[2], flow_out[2];  // each flow component before and after resampling
};

// One flow component of a w x h level (held in `c`), resampled bilinearly to width x height
// and scaled by `factor`, into `c`. The channels of a packed two-channel image resample
// independently, so each component alone gives the same values without the interleaved copies.
void resample_component(std::vector<float>& c, size_t w, size_t h, size_t width, size_t height, float factor,
                        ImageF32& in, ImageF32& out) {
  in.data.swap(c);
  in.width = w;
  in.height = h;
  in.channels = 1;
  platform::clear_upper_vector_state();
  resize_bilinear(in, width, height, out);
  platform::clear_upper_vector_state();
  for (float& s : out.data) s *= factor;
  c.swap(out.data);
  out.data.swap(in.data);  // both buffers stay with the workspace
}

// Both components of a level's flow. Each takes a thread of its own (within the build's
// thread budget), on which its resampling runs inline: a level's flow is too small to repay
// more threads.
void resample_flow(DisWorkspace& ws, size_t w, size_t h, size_t width, size_t height) {
  par_map(2, std::min<size_t>(2, cpu_budget()), [&](size_t i) {
    resample_component(i == 0 ? ws.u : ws.v, w, h, width, height, 2.0f, ws.flow_in[i], ws.flow_out[i]);
    return 0;
  });
}

// The finest level's flow (cw x ch) resampled bilinearly to W x H and multiplied by `scale`:
// the values of resize_bilinear followed by the multiply, written straight into the caller's
// buffers (W x H each). Rows are shared among threads (inline in a worker), each forming the
// horizontal rows it needs.
void full_size_flow(const std::vector<float>& u, const std::vector<float>& v, size_t cw, size_t ch, size_t W,
                    size_t H, float scale, FlowField& flow) {
  const TapLists tx = bilinear_weights(cw, W), ty = bilinear_weights(ch, H);
  // Bilinear columns have one tap or two: their taps in flat lists, read without going
  // through each column's own list (a single tap's second weight unused).
  const bool flat = std::all_of(tx.begin(), tx.end(), [](const std::vector<Tap>& t) { return t.size() == 1 || t.size() == 2; });
  std::vector<size_t> tap0(flat ? W : 0), tap1(flat ? W : 0);
  std::vector<float> weight0(tap0.size()), weight1(tap0.size());
  std::vector<uint8_t> single(tap0.size());
  for (size_t x = 0; x < tap0.size(); ++x) {
    single[x] = tx[x].size() == 1;
    tap0[x] = tx[x][0].index;
    tap1[x] = tx[x][single[x] ? 0 : 1].index;
    weight0[x] = tx[x][0].weight;
    weight1[x] = single[x] ? 0.0f : tx[x][1].weight;
  }
  const size_t budget = dis_level_threads(W * H);
  par_rows(H, std::max<size_t>(H / (4 * budget), 8), budget, [&](size_t first, size_t last) {
    // Horizontal rows of both components for the last two source rows fetched: an output
    // row reads one source row and the next, and rows only grow down a band, so the older
    // of the two is the one to replace.
    std::vector<float> rows(4 * W);
    platform::clear_upper_vector_state();  // after the zero-fill's library call
    size_t held[2] = {SIZE_MAX, SIZE_MAX};
    auto horizontal = [&](size_t r) -> const float* {
      for (size_t k = 0; k < 2; ++k)
        if (held[k] == r) return rows.data() + k * 2 * W;
      const size_t k = held[0] == SIZE_MAX || (held[1] != SIZE_MAX && held[0] < held[1]) ? 0 : 1;
      held[k] = r;
      float* out = rows.data() + k * 2 * W;
      const float* su = u.data() + r * cw;
      const float* sv = v.data() + r * cw;
      if (flat) {
        for (size_t x = 0; x < W; ++x) {
          const float w0 = weight0[x], w1 = weight1[x];
          const float au = 0.0f + w0 * su[tap0[x]], av = 0.0f + w0 * sv[tap0[x]];
          out[x] = single[x] ? au : au + w1 * su[tap1[x]];
          out[W + x] = single[x] ? av : av + w1 * sv[tap1[x]];
        }
        return out;
      }
      for (size_t x = 0; x < W; ++x) {
        float au = 0.0f, av = 0.0f;
        for (const Tap& t : tx[x]) {
          au = au + t.weight * su[t.index];
          av = av + t.weight * sv[t.index];
        }
        out[x] = au;
        out[W + x] = av;
      }
      return out;
    };
    for (size_t y = first; y < last; ++y) {
      float* ou = flow.u.data() + y * W;
      float* ov = flow.v.data() + y * W;
      const std::vector<Tap>& taps = ty[y];
      const float* r0 = horizontal(taps[0].index);
      const float w0 = taps[0].weight;
      if (taps.size() == 1) {
        for (size_t x = 0; x < W; ++x) {
          ou[x] = (0.0f + w0 * r0[x]) * scale;
          ov[x] = (0.0f + w0 * r0[W + x]) * scale;
        }
        continue;
      }
      const float* r1 = horizontal(taps[1].index);
      const float w1 = taps[1].weight;
      // Four columns a step, each lane the scalar loop's operations in its order.
      const F32x4 v0 = {w0, w0, w0, w0}, v1 = {w1, w1, w1, w1}, vs = {scale, scale, scale, scale};
      size_t x = 0;
      for (; x + 4 <= W; x += 4) {
        store4(ou + x, ((0.0f + v0 * load4(r0 + x)) + v1 * load4(r1 + x)) * vs);
        store4(ov + x, ((0.0f + v0 * load4(r0 + W + x)) + v1 * load4(r1 + W + x)) * vs);
      }
      for (; x < W; ++x) {
        ou[x] = ((0.0f + w0 * r0[x]) + w1 * r1[x]) * scale;
        ov[x] = ((0.0f + w0 * r0[W + x]) + w1 * r1[W + x]) * scale;
      }
    }
  });
}

}  // namespace

FlowField dis_flow(const ImageF32& a, const ImageF32& b) {
  const size_t W = a.width, H = a.height;
  FlowField flow;
  const int levels = dis_level_count(W, H);
  if (levels < 0) {
    flow.u.assign(W * H, 0.0f);
    flow.v.assign(W * H, 0.0f);
    return flow;
  }
  thread_local DisWorkspace ws;
  // The result's fresh memory is mapped while the pyramid is built: a page fault costs more
  // than the arithmetic that fills the page, and the pyramid's two chains leave threads idle.
  build_dis_pyramid(a, b, levels, ws.pyramid, 2,
                    [&](size_t i) { (i == 0 ? flow.u : flow.v) = make_zeroed<float>(W * H); });
  const std::vector<std::optional<DisLevel>>& pyramid = ws.pyramid;
  // Planes sized for the finest level up front: the coarser levels use their beginnings.
  const size_t finest = levels >= 1 ? 1 : 0;
  const size_t most = (W >> finest) * (H >> finest);
  if (ws.scratch.plane_len < most) ws.scratch = make_dis_refine_scratch(most);
  std::vector<float>& u = ws.u;
  std::vector<float>& v = ws.v;
  size_t cw = 0, ch = 0;  // size of the level that u and v belong to; 0 before the first
  for (size_t k = pyramid.size(); k-- > 0;) {
    if (!pyramid[k]) continue;
    const DisLevel& level = *pyramid[k];
    if (cw == 0) {
      u.assign(level.w * level.h, 0.0f);
      v.assign(level.w * level.h, 0.0f);
    } else if (cw != level.w || ch != level.h) {
      // Twice the coarser flow, not the size ratio, which differs from 2 for odd sizes.
      resample_flow(ws, cw, ch, level.w, level.h);
    }
    const DisPatchFlow patches = dis_inverse_search(level, u, v);
    dis_densify(level, patches, u, v);
    dis_refine(level, u, v, ws.scratch);
    cw = level.w;
    ch = level.h;
  }
  // The result is the caller's to keep, so it goes into the fresh buffers made above.
  full_size_flow(u, v, cw, ch, W, H, static_cast<float>(1u << finest), flow);
  return flow;
}

}  // namespace tsl
