#include "img/ops/grid.h"

#include <algorithm>
#include <cmath>

#include "img/image.h"
#include "img/ops/buffer.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {

namespace {

// A radius of a million cells is far beyond any terrain grid's smoothing and bounds the
// kernel's size.
constexpr int64_t MAX_SMOOTH_RADIUS = 1 << 20;

// Below this many multiply-adds a pass is quicker on the calling thread than spread out.
constexpr double PAR_SMOOTH_TAPS = 4e6;

// Reflection that repeats the edge sample; period 2n.
size_t reflect(int64_t i, int64_t n) {
  int64_t m = i % (2 * n);
  if (m < 0) m += 2 * n;
  return static_cast<size_t>(m < n ? m : 2 * n - 1 - m);
}

// The horizontal pass: `count` rows of `n` samples. Each row is gathered into a padded copy
// first, so the tap loop reads contiguous memory and has no border tests. Rows are
// independent, so wide kernels on large grids spread them over the workers; the result does
// not depend on that.
void smooth_rows(std::span<const double> in, std::vector<double>& out, size_t n, size_t count,
                 const std::vector<double>& kernel) {
  const int64_t r = static_cast<int64_t>(kernel.size() / 2);
  const auto lines = [&](size_t first, size_t last) {
    std::vector<double> padded(n + 2 * static_cast<size_t>(r));
    for (size_t l = first; l < last; ++l) {
      const size_t base = l * n;
      for (size_t p = 0; p < padded.size(); ++p)
        padded[p] = in[base + reflect(static_cast<int64_t>(p) - r, static_cast<int64_t>(n))];
      for (size_t k = 0; k < n; ++k) {
        double acc = 0.0;
        for (size_t t = 0; t < kernel.size(); ++t) acc += kernel[t] * padded[k + t];
        out[base + k] = acc;
      }
    }
  };
  if (static_cast<double>(count) * static_cast<double>(n) * static_cast<double>(kernel.size()) < PAR_SMOOTH_TAPS) {
    lines(0, count);
    return;
  }
  par_rows(count, 8, cpu_budget(), lines);
}

// Columns smoothed side by side: a column alone reads one value per cache line, so a block of
// neighbouring columns is gathered at once, row by row. Each value still sums its taps in the
// horizontal pass's order, so the bits are those of one column at a time.
constexpr size_t COLUMN_BLOCK = 8;

void smooth_columns(const std::vector<double>& in, std::vector<double>& out, size_t width, size_t height,
                    const std::vector<double>& kernel) {
  const int64_t r = static_cast<int64_t>(kernel.size() / 2);
  const size_t blocks = (width + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
  const auto columns = [&](size_t first, size_t last) {
    std::vector<double> padded((height + 2 * static_cast<size_t>(r)) * COLUMN_BLOCK);
    for (size_t blk = first; blk < last; ++blk) {
      const size_t c0 = blk * COLUMN_BLOCK, bw = std::min(COLUMN_BLOCK, width - c0);
      for (size_t p = 0; p < height + 2 * static_cast<size_t>(r); ++p) {
        const double* src = in.data() + reflect(static_cast<int64_t>(p) - r, static_cast<int64_t>(height)) * width + c0;
        std::copy(src, src + bw, padded.begin() + static_cast<ptrdiff_t>(p * COLUMN_BLOCK));
      }
      for (size_t k = 0; k < height; ++k) {
        double acc[COLUMN_BLOCK] = {};
        const double* row = padded.data() + k * COLUMN_BLOCK;
        for (size_t t = 0; t < kernel.size(); ++t)
          for (size_t b = 0; b < COLUMN_BLOCK; ++b) acc[b] += kernel[t] * row[t * COLUMN_BLOCK + b];
        std::copy(acc, acc + bw, out.begin() + static_cast<ptrdiff_t>(k * width + c0));
      }
    }
  };
  if (static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(kernel.size()) < PAR_SMOOTH_TAPS) {
    columns(0, blocks);
    return;
  }
  par_rows(blocks, 1, cpu_budget(), columns);
}

}  // namespace

void smooth_grid_into(std::span<const double> values, size_t width, size_t height, double sigma,
                      std::vector<double>& out, std::vector<double>& scratch) {
  if (values.size() != width * height)
    internal_error(format("grid of {} values is not {}x{}", values.size(), width, height));
  resize_for_overwrite(out, values.size());
  const double radius = std::trunc(4.0 * sigma + 0.5);
  if (!(radius >= 1.0) || values.empty()) {
    std::copy(values.begin(), values.end(), out.begin());
    return;
  }
  if (radius > static_cast<double>(MAX_SMOOTH_RADIUS)) internal_error(format("smoothing sigma {} too large", sigma));
  const int64_t r = static_cast<int64_t>(radius);
  std::vector<double> kernel(2 * static_cast<size_t>(r) + 1);
  double sum = 0.0;
  for (int64_t o = -r; o <= r; ++o) {
    const double v = std::exp((static_cast<double>(o * o) * -0.5) / (sigma * sigma));
    kernel[static_cast<size_t>(o + r)] = v;
    sum += v;
  }
  for (double& k : kernel) k /= sum;
  resize_for_overwrite(scratch, values.size());
  smooth_rows(values, scratch, width, height, kernel);
  smooth_columns(scratch, out, width, height, kernel);
}

std::vector<double> smooth_grid(std::span<const double> values, size_t width, size_t height, double sigma) {
  std::vector<double> out, scratch;
  smooth_grid_into(values, width, height, sigma, out, scratch);
  return out;
}

std::vector<float> upsample_grid(std::span<const float> coarse, size_t grid_rows, size_t grid_cols,
                                 size_t out_height, size_t out_width, uint64_t step) {
  if (grid_rows < 2 || grid_cols < 2 || step < 1 || coarse.size() != grid_rows * grid_cols)
    internal_error(format("bad node grid: {} values for {}x{} nodes, step {}", coarse.size(), grid_rows, grid_cols,
                          step));
  std::vector<float> out(out_height * out_width);
  if (out.empty()) return out;
  std::vector<GridAxisPos> cols(out_width);
  for (size_t x = 0; x < out_width; ++x) cols[x] = grid_axis_pos(x, grid_cols, step);
  // upsample_grid_row: one output row per chunk.
  par_chunks(std::span<float>(out), out_width, cpu_budget(), [&](size_t y, std::span<float> row) {
    const GridAxisPos r = grid_axis_pos(y, grid_rows, step);
    const float* top = coarse.data() + r.node * grid_cols;
    const float* bottom = top + grid_cols;
    for (size_t x = 0; x < out_width; ++x) row[x] = grid_lerp(top, bottom, cols[x].node, cols[x].frac, r.frac);
  });
  return out;
}

}  // namespace tsl
