/*
 * Resamples float images with separable per-axis tap lists: area averaging to shrink, bilinear
 * weights to enlarge. Tap lists are flattened into index and weight arrays whose indices are
 * pre-multiplied by the float stride. Each source row is first filtered across, and each output
 * row is then a weighted sum of those horizontal rows. resample_separable runs a whole image
 * through run_two_pass. ResampleTaps flattens the taps once so that ResampleRows can produce
 * single output rows on demand, pulling horizontal rows through a RowCache sized to the widest
 * vertical span.
 */
#include "img/ops/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "img/ops/add_scaled.h"
#include "img/ops/buffer.h"
#include "img/ops/filter.h"
#include "img/ops/row_ring.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {

namespace {

// Tap lists flattened for the row loops: list x spans [start[x], start[x + 1]) of the
// index and weight arrays; indices are pre-multiplied by `stride`.
struct FlatTaps {
  // One entry more than there are outputs: 0 first, the total tap count last.
  std::vector<size_t> start;
  std::vector<size_t> index;
  std::vector<float> weight;
};

// Concatenates the lists in output order and checks every index once, so the row loops need no
// bounds tests; for example, lists {{0,1},{2}} give start {0,2,3}.
FlatTaps flatten(const TapLists& lists, uint64_t n_src, size_t stride, const char* axis) {
  FlatTaps flat;
  flat.start.reserve(lists.size() + 1);
  flat.start.push_back(0);
  for (const auto& list : lists) {
    for (const Tap& tap : list) {
      if (tap.index >= n_src)
        internal_error(format("{} tap index {} outside source of {} samples", axis, tap.index, n_src));
      // Scaled by the channel count for columns and by 1 for rows, so an index is a float offset
      // within the row or a row number.
      flat.index.push_back(static_cast<size_t>(tap.index) * stride);
      flat.weight.push_back(tap.weight);
    }
    flat.start.push_back(flat.index.size());
  }
  return flat;
}

// The largest span of source rows that one output row reads.
size_t widest_span(const TapLists& lists) {
  // The span runs from the lowest to the highest tap index inclusive, whether or not every row
  // between them is a tap; taps on rows 4 and 7 give 4.
  size_t widest = 0;
  for (const auto& list : lists) {
    if (list.empty()) continue;
    auto [lo, hi] = std::minmax_element(list.begin(), list.end(),
                                        [](const Tap& a, const Tap& b) { return a.index < b.index; });
    widest = std::max(widest, static_cast<size_t>(hi->index - lo->index) + 1);
  }
  return widest;
}

// One output pixel of the horizontal pass; C > 0 fixes the channel count at compile time so
// that the per-channel accumulators stay in registers.
template <size_t C>
void resample_pixel_h(const float* src, float* o, size_t channels, const FlatTaps& taps, size_t b, size_t e) {
  // With a fixed channel count, all channels advance together over each tap.
  if constexpr (C > 0) {
    float acc[C] = {};
    for (size_t t = b; t < e; ++t) {
      const float w = taps.weight[t];
      const float* s = src + taps.index[t];
      // Spelt out as a sum rather than +=, so each channel adds its taps in the same order as the
      // lane path and the scalar fallback.
      for (size_t c = 0; c < C; ++c) acc[c] = acc[c] + w * s[c];
    }
    for (size_t c = 0; c < C; ++c) o[c] = acc[c];
  } else {
    // Any other channel count: each channel sums all of its taps separately, in the same tap
    // order.
    for (size_t c = 0; c < channels; ++c) {
      float acc = 0.0f;
      for (size_t t = b; t < e; ++t) acc = acc + taps.weight[t] * src[taps.index[t] + c];
      o[c] = acc;
    }
  }
}

using F32x4 = float __attribute__((vector_size(16)));

// Three or four channels: one four-float load per tap carries a pixel's channels in its first
// C lanes (for C = 3 the last lane reads the next pixel's first sample and is dropped). Each
// lane does the scalar loop's multiplies and adds in the same order, so the values are the
// same; only taps whose four floats lie inside the row (lanes_ok) take this road.
template <size_t C>
void resample_row_h_lanes(const float* src, float* out, size_t width, const FlatTaps& taps,
                          const std::vector<uint8_t>& lanes_ok) {
  for (size_t x = 0; x < width; ++x) {
    const size_t b = taps.start[x], e = taps.start[x + 1];
    // A four-float load here would reach past the row, so this output falls back to the scalar
    // loop, which gives the same values.
    if (!lanes_ok[x]) {
      resample_pixel_h<C>(src, out + x * C, C, taps, b, e);
      continue;
    }
    // A large source streams from memory; asking 2 KiB ahead keeps the loads from waiting on
    // it (a prefetch never faults, also past the row's end).
    if (b != e) __builtin_prefetch(src + taps.index[b] + 512);
    F32x4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t t = b; t < e; ++t) {
      const float w = taps.weight[t];
      const F32x4 wv = {w, w, w, w};
      F32x4 v;
      // memcpy reads four floats with no alignment requirement on src.
      std::memcpy(&v, src + taps.index[t], sizeof v);
      acc = acc + wv * v;
    }
    // Only the first C lanes are stored, so for C = 3 the lane holding the next pixel's sample
    // never reaches `out`.
    std::memcpy(out + x * C, &acc, C * sizeof(float));
  }
}

// Whether every tap of each output reads four whole floats inside a row of `row_floats`.
std::vector<uint8_t> lanes_inside(const FlatTaps& taps, size_t outputs, size_t row_floats) {
  // For example, with row_floats 30 (ten RGB pixels), a tap at offset 27 needs floats up to 30,
  // past the row, so that output is marked 0.
  std::vector<uint8_t> ok(outputs, 1);
  for (size_t x = 0; x < outputs; ++x)
    for (size_t t = taps.start[x]; t < taps.start[x + 1]; ++t)
      if (taps.index[t] + 4 > row_floats) ok[x] = 0;
  return ok;
}

void resample_row_h(const float* src, float* out, size_t width, size_t channels, const FlatTaps& taps,
                    const std::vector<uint8_t>& lanes_ok) {
  switch (channels) {
    case 3: resample_row_h_lanes<3>(src, out, width, taps, lanes_ok); return;
    case 4: resample_row_h_lanes<4>(src, out, width, taps, lanes_ok); return;
    default: break;
  }
  for (size_t x = 0; x < width; ++x) {
    float* o = out + x * channels;
    const size_t b = taps.start[x], e = taps.start[x + 1];
    // One channel gets the fixed-count accumulator; other counts use the runtime loop.
    if (channels == 1)
      resample_pixel_h<1>(src, o, 1, taps, b, e);
    else
      resample_pixel_h<0>(src, o, channels, taps, b, e);
  }
}

// One output row of the vertical pass: the weighted horizontal rows that fetch(r) gives are
// added across the row in segments that stay in the first-level cache across the taps. The
// first group of taps writes the segment (as a sum started from 0), so `o` needs no zeroing.
template <typename Fetch>
void resample_row_v(const FlatTaps& fy, size_t y, size_t len, Fetch& fetch, float* o) {
  // 2048 floats, which is 8 KiB per segment.
  constexpr size_t SEGMENT = 2048;
  // Taps summed in registers per call.
  constexpr size_t GROUP = 32;
  const size_t b = fy.start[y], e = fy.start[y + 1];
  // With no taps, nothing would write the row, so it is zeroed here.
  if (b == e) {
    std::fill(o, o + len, 0.0f);
    return;
  }
  for (size_t s0 = 0; s0 < len; s0 += SEGMENT) {
    const size_t s1 = std::min(len, s0 + SEGMENT);
    for (size_t t0 = b; t0 < e; t0 += GROUP) {
      const size_t n = std::min(GROUP, e - t0);
      const float* in[GROUP];
      // fetch gives horizontal row r; offsetting by s0 makes each group read only the current
      // segment.
      for (size_t i = 0; i < n; ++i) in[i] = fetch(fy.index[t0 + i]) + s0;
      ops_detail::add_scaled_rows(o + s0, in, fy.weight.data() + t0, n, s1 - s0, t0 == b);
    }
  }
}

}  // namespace

namespace {

// The taps of area_weights, emitted as emit(output, tap) in output order, list order within.
template <typename Emit>
void area_taps(uint64_t n_src, uint64_t n_dst, Emit&& emit) {
  // Output i covers the source interval [i*d, (i+1)*d), and each source sample j it overlaps
  // weighs overlap/d. For 5 to 2, d = 2.5: output 0 takes j = 0, 1, 2 at 0.4, 0.4, 0.2, and output
  // 1 takes j = 2, 3, 4 at 0.2, 0.4, 0.4.
  const double d = static_cast<double>(n_src) / static_cast<double>(n_dst);
  const double n = static_cast<double>(n_src);
  for (uint64_t i = 0; i < n_dst; ++i) {
    const double lo = static_cast<double>(i) * d;
    // The min keeps rounding of (i + 1) * d from pushing the interval past the source end.
    const double hi = std::min(static_cast<double>(i + 1) * d, n);
    for (uint64_t j = static_cast<uint64_t>(std::floor(lo)); j < n_src; ++j) {
      const double jd = static_cast<double>(j);
      const double overlap = std::min(hi, jd + 1.0) - std::max(lo, jd);
      if (overlap > 0.0) emit(i, Tap{j, static_cast<float>(overlap / d)});
      // Stops at the sample in which the interval ends.
      if (hi <= jd + 1.0) break;
    }
  }
}

// The taps of bilinear_weights, emitted likewise.
template <typename Emit>
void bilinear_taps(uint64_t n_src, uint64_t n_dst, Emit&& emit) {
  if (n_src == 0) return;
  // Pixel centres are aligned with p = (i + 0.5) * s - 0.5, clamped at 0. For 2 to 4, s = 0.5:
  // output 1 gets p = 0.25, giving 0.75 on sample 0 and 0.25 on sample 1; output 3 gets p = 1.25,
  // giving sample 1 alone.
  const double s = static_cast<double>(n_src) / static_cast<double>(n_dst);
  for (uint64_t i = 0; i < n_dst; ++i) {
    const double p = std::max((static_cast<double>(i) + 0.5) * s - 0.5, 0.0);
    const uint64_t j0 = std::min(static_cast<uint64_t>(std::floor(p)), n_src - 1);
    const uint64_t j1 = std::min(j0 + 1, n_src - 1);
    // Past the last sample both neighbours are the same sample, so it gets one tap of full weight.
    if (j1 == j0) {
      emit(i, Tap{j0, 1.0f});
    } else {
      const float f = static_cast<float>(p - static_cast<double>(j0));
      emit(i, Tap{j0, 1.0f - f});
      emit(i, Tap{j1, f});
    }
  }
}

template <typename Taps>
TapLists as_lists(uint64_t n_dst, Taps&& taps) {
  TapLists lists(n_dst);
  taps([&](uint64_t i, Tap t) { lists[i].push_back(t); });
  return lists;
}

// Counts each output's taps into start[i + 1], then prefix-sums them; this relies on emit being
// called in output order, so that the taps fall into the groups start describes.
template <typename Taps>
FlatTapLists as_flat(uint64_t n_dst, Taps&& taps) {
  FlatTapLists flat;
  flat.start.assign(n_dst + 1, 0);
  taps([&](uint64_t i, Tap t) {
    flat.taps.push_back(t);
    ++flat.start[i + 1];
  });
  // For example, counts {0,3,3,2} become {0,3,6,8}.
  for (uint64_t i = 0; i < n_dst; ++i) flat.start[i + 1] += flat.start[i];
  return flat;
}

}  // namespace

TapLists area_weights(uint64_t n_src, uint64_t n_dst) {
  return as_lists(n_dst, [&](auto&& emit) { area_taps(n_src, n_dst, emit); });
}

TapLists bilinear_weights(uint64_t n_src, uint64_t n_dst) {
  return as_lists(n_dst, [&](auto&& emit) { bilinear_taps(n_src, n_dst, emit); });
}

FlatTapLists area_weights_flat(uint64_t n_src, uint64_t n_dst) {
  return as_flat(n_dst, [&](auto&& emit) { area_taps(n_src, n_dst, emit); });
}

FlatTapLists bilinear_weights_flat(uint64_t n_src, uint64_t n_dst) {
  return as_flat(n_dst, [&](auto&& emit) { bilinear_taps(n_src, n_dst, emit); });
}

ImageF32 resample_separable(const ImageF32& src, size_t width, size_t height, const TapLists& taps_x,
                            const TapLists& taps_y) {
  ImageF32 out;
  resample_separable(src, width, height, taps_x, taps_y, out);
  return out;
}

void resample_separable(const ImageF32& src, size_t width, size_t height, const TapLists& taps_x,
                        const TapLists& taps_y, ImageF32& out) {
  // Shaping `out` would overwrite the pixels still being read.
  if (&out == &src) internal_error("resample_separable into its own source");
  const size_t ch = src.channels;
  // Longer data is accepted; only width x height x channels floats are read.
  if (src.data.size() < src.width * src.height * ch)
    internal_error(format("image data of {} floats is shorter than {}x{}x{}", src.data.size(), src.width,
                          src.height, ch));
  if (taps_x.size() != width || taps_y.size() != height)
    internal_error(format("tap lists {}x{} do not match the target {}x{}", taps_x.size(), taps_y.size(), width,
                          height));
  const FlatTaps fx = flatten(taps_x, src.width, ch, "column");
  const FlatTaps fy = flatten(taps_y, src.height, 1, "row");
  shape_for_overwrite(out, width, height, ch);
  const size_t len = out.row_len();
  // Computed once per image, since every row uses the same column taps.
  const std::vector<uint8_t> lanes_ok = lanes_inside(fx, width, src.width * ch);
  auto h_row = [&](size_t r, float* dst) { resample_row_h(src.row(r), dst, width, ch, fx, lanes_ok); };
  auto v_row = [&](size_t y, float* o, auto& fetch) { resample_row_v(fy, y, len, fetch, o); };
  // The widest vertical span bounds how many horizontal rows one output row needs at a time.
  ops_detail::run_two_pass(std::span<float>(out.data), len, src.height, len, widest_span(taps_y), h_row, v_row);
}

// Keeps the source shape the taps were built for, so ResampleRows can reject a source of another
// shape.
struct ResampleTaps::Flat {
  FlatTaps x, y;
  std::vector<uint8_t> lanes_ok;
  size_t width = 0, span = 1, src_width = 0, src_height = 0, channels = 0;
};

// The output width is the number of column lists.
ResampleTaps::ResampleTaps(const ImageF32& src, const TapLists& taps_x, const TapLists& taps_y) {
  auto flat = std::make_unique<Flat>();
  flat->x = flatten(taps_x, src.width, src.channels, "column");
  flat->y = flatten(taps_y, src.height, 1, "row");
  flat->width = taps_x.size();
  flat->lanes_ok = lanes_inside(flat->x, flat->width, src.width * src.channels);
  flat->span = widest_span(taps_y);
  flat->src_width = src.width, flat->src_height = src.height, flat->channels = src.channels;
  flat_ = std::move(flat);
}

namespace {

// The layout of `start` already matches, so it is copied as is; only the indices are scaled and
// checked.
FlatTaps flatten(const FlatTapLists& lists, uint64_t n_src, size_t stride, const char* axis) {
  FlatTaps flat;
  flat.start = lists.start;
  flat.index.reserve(lists.taps.size());
  flat.weight.reserve(lists.taps.size());
  for (const Tap& tap : lists.taps) {
    if (tap.index >= n_src) internal_error(format("{} tap index {} outside source of {} samples", axis, tap.index, n_src));
    flat.index.push_back(static_cast<size_t>(tap.index) * stride);
    flat.weight.push_back(tap.weight);
  }
  return flat;
}

size_t widest_span(const FlatTapLists& lists) {
  size_t widest = 0;
  for (size_t i = 0; i + 1 < lists.start.size(); ++i) {
    if (lists.start[i] == lists.start[i + 1]) continue;
    // Bounds are found by a scan, since a list's taps need not be in index order.
    uint64_t lo = UINT64_MAX, hi = 0;
    for (size_t t = lists.start[i]; t < lists.start[i + 1]; ++t)
      lo = std::min(lo, lists.taps[t].index), hi = std::max(hi, lists.taps[t].index);
    widest = std::max(widest, static_cast<size_t>(hi - lo) + 1);
  }
  return widest;
}

}  // namespace

ResampleTaps::ResampleTaps(const ImageF32& src, const FlatTapLists& taps_x, const FlatTapLists& taps_y) {
  // Without start[0], start.size() - 1 below would wrap around.
  if (taps_x.start.empty() || taps_y.start.empty()) internal_error("tap lists without their starts");
  auto flat = std::make_unique<Flat>();
  flat->x = flatten(taps_x, src.width, src.channels, "column");
  flat->y = flatten(taps_y, src.height, 1, "row");
  flat->width = taps_x.start.size() - 1;
  flat->lanes_ok = lanes_inside(flat->x, flat->width, src.width * src.channels);
  flat->span = widest_span(taps_y);
  flat->src_width = src.width, flat->src_height = src.height, flat->channels = src.channels;
  flat_ = std::move(flat);
}

// Defaulted here, where Flat is a complete type.
ResampleTaps::~ResampleTaps() = default;
ResampleTaps::ResampleTaps(ResampleTaps&&) noexcept = default;
ResampleTaps& ResampleTaps::operator=(ResampleTaps&&) noexcept = default;

// Stores pointers to src, the taps' Flat and the cache, so all three must outlive this object.
ResampleRows::ResampleRows(const ImageF32& src, const ResampleTaps& taps, RowCache& cache)
    : src_(&src), taps_(taps.flat_.get()), cache_(&cache) {
  const size_t ch = src.channels;
  if (src.data.size() < src.width * src.height * ch)
    internal_error(format("image data of {} floats is shorter than {}x{}x{}", src.data.size(), src.width,
                          src.height, ch));
  // Flattened indices are offsets into a source of exactly this shape, so a source of any other
  // shape is refused.
  if (src.width != taps_->src_width || src.height != taps_->src_height || ch != taps_->channels)
    internal_error(format("taps for a {}x{}x{} source read from {}x{}x{}", taps_->src_width, taps_->src_height,
                          taps_->channels, src.width, src.height, ch));
  // The cache is given room for the widest vertical span of rows, each of output width x channels
  // floats.
  cache.shape(taps_->span, taps_->width * ch);
}

void ResampleRows::row(size_t y, float* out) {
  const ResampleTaps::Flat& t = *taps_;
  // start has one entry per output row plus one, so y must be below its size minus one.
  if (y + 1 >= t.y.start.size()) internal_error(format("resampled row {} of {}", y, t.y.start.size() - 1));
  const size_t ch = src_->channels;
  auto h_row = [&](size_t r, float* dst) { resample_row_h(src_->row(r), dst, t.width, ch, t.x, t.lanes_ok); };
  // The cache is asked for horizontal row r and given h_row to produce it.
  auto fetch = [&](size_t r) { return cache_->get(r, h_row); };
  resample_row_v(t.y, y, t.width * ch, fetch, out);
}

namespace {

// Bilinear only when an axis grows from a non-empty source; shrinking or an equal length averages
// areas, so 100 to 50 uses area and 50 to 100 bilinear.
TapLists resize_axis(size_t n_src, size_t n_dst) {
  return n_src > 0 && n_src < n_dst ? bilinear_weights(n_src, n_dst) : area_weights(n_src, n_dst);
}

}  // namespace

ImageF32 resize(const ImageF32& src, size_t width, size_t height) {
  // An unchanged size returns a copy without resampling.
  if (width == src.width && height == src.height) return src;
  return resample_separable(src, width, height, resize_axis(src.width, width), resize_axis(src.height, height));
}

void resize(const ImageF32& src, size_t width, size_t height, ImageF32& out) {
  if (&out == &src) internal_error("resize into its own source");
  if (width == src.width && height == src.height) {
    // assign reuses out's storage when it is already large enough.
    out.data.assign(src.data.begin(), src.data.end());
    out.width = src.width, out.height = src.height, out.channels = src.channels;
    return;
  }
  resample_separable(src, width, height, resize_axis(src.width, width), resize_axis(src.height, height), out);
}

// Bilinear on both axes, even when shrinking.
ImageF32 resize_bilinear(const ImageF32& src, size_t width, size_t height) {
  return resample_separable(src, width, height, bilinear_weights(src.width, width),
                            bilinear_weights(src.height, height));
}

void resize_bilinear(const ImageF32& src, size_t width, size_t height, ImageF32& out) {
  resample_separable(src, width, height, bilinear_weights(src.width, width), bilinear_weights(src.height, height),
                     out);
}

}  // namespace tsl
