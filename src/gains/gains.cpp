#include "gains/gains.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "linalg/cholesky.h"
#include "linalg/stats.h"
#include "logx.h"
#include "util/error.h"
#include "util/path.h"

namespace tsl {
namespace {

bool valid_exposure(double e) { return std::isfinite(e) && e > 0.0; }

// An exposure more than this many times off the flight's median is a tag written wrong, not
// light: one flight's exposures stay within a few stops, and even 12 EV is beyond any scene.
constexpr double EXPOSURE_RATIO_LIMIT = 4096.0;

// ln(m / e_i) per photo, 0 where the exposure is missing, unusable or far off the median m
// (the photo then keeps gain 1 unless its ties say otherwise, and is named in a warning).
std::vector<double> exposure_priors(std::span<const ImageMeta> images) {
  std::vector<double> valid;
  for (const ImageMeta& m : images)
    if (valid_exposure(m.exposure)) valid.push_back(m.exposure);
  const double m = valid.empty() ? 1.0 : median(valid);
  std::vector<double> prior;
  prior.reserve(images.size());
  for (const ImageMeta& meta : images) {
    if (!valid_exposure(meta.exposure)) {
      prior.push_back(0.0);
      continue;
    }
    const double p = std::log(m / meta.exposure);
    if (std::abs(p) > std::log(EXPOSURE_RATIO_LIMIT)) {
      logf("  warning: {}: EXIF exposure {:+.1} EV off the flight's median - ignored",
           file_name_string(meta.path.native()), -p / std::log(2.0));
      prior.push_back(0.0);
      continue;
    }
    prior.push_back(p);
  }
  return prior;
}

bool finite_ratio(const PairMatch& p) {
  return p.log_ratio && std::isfinite((*p.log_ratio)[0]) && std::isfinite((*p.log_ratio)[1]) &&
         std::isfinite((*p.log_ratio)[2]);
}

void log_gain_line(const std::vector<Gain>& gains, std::span<const double> prior) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const Gain& g : gains)
    for (double v : g) {
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (lo > hi) lo = hi = 1.0;
  double plo = 0.0, phi = 0.0;
  if (!prior.empty()) {
    plo = *std::min_element(prior.begin(), prior.end());
    phi = *std::max_element(prior.begin(), prior.end());
  }
  logf("  gains: min {:.3} max {:.3} (EXIF exposure spread {:.2}x)", lo, hi, std::exp(phi - plo));
}

// A photo whose colour ties put it this far (1 EV) from its EXIF exposure saw other light
// than the flight (a cloud's shadow, a sun glint): exposures and ties otherwise agree to a
// fraction of a stop.
constexpr double LEVEL_OUTLIER_LOG = 0.6931471805599453;

// Photos joined by colour pairs, as component numbers per photo.
std::vector<size_t> colour_components(size_t n, std::span<const PairMatch> pairs) {
  std::vector<size_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = i;
  const auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (const PairMatch& p : pairs)
    if (finite_ratio(p)) parent[root(p.i)] = root(p.j);
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = root(i);
  return out;
}

// The solve ties each group of photos joined by colour pairs to the mean of their exposure
// priors: the log gains minus the priors sum to zero over the group. One photo in a cloud's
// shadow, its ties some stops off its exposure, so darkened or brightened the whole group by
// its offset over the group's size. Where such photos stand out (more than
// LEVEL_OUTLIER_LOG from the group's median offset), the group's level is taken from the
// other photos alone; the outliers are named in a warning. `x` holds the log gains, photo
// by photo and channel by channel.
void level_without_outliers(std::span<const ImageMeta> images, std::span<const PairMatch> pairs,
                            std::span<const double> prior, std::vector<double>& x) {
  const size_t n = images.size();
  const std::vector<size_t> comp = colour_components(n, pairs);
  std::vector<double> offset(n);  // mean over the channels of x - prior
  for (size_t i = 0; i < n; ++i) offset[i] = (x[i * 3] + x[i * 3 + 1] + x[i * 3 + 2]) / 3.0 - prior[i];
  for (size_t c0 = 0; c0 < n; ++c0) {
    if (comp[c0] != c0) continue;
    std::vector<size_t> members;
    std::vector<double> offsets;
    for (size_t i = 0; i < n; ++i)
      if (comp[i] == c0) members.push_back(i), offsets.push_back(offset[i]);
    if (members.size() < 3 || !std::ranges::all_of(offsets, [](double v) { return std::isfinite(v); })) continue;
    const double mid = median(offsets);
    std::vector<size_t> kept;
    for (size_t i : members)
      if (std::abs(offset[i] - mid) <= LEVEL_OUTLIER_LOG) kept.push_back(i);
    if (kept.size() == members.size() || kept.empty()) continue;
    for (size_t i : members)
      if (std::abs(offset[i] - mid) > LEVEL_OUTLIER_LOG)
        logf("  warning: {}: colours {:+.1} EV off its EXIF exposure - left out of the flight's level",
             file_name_string(images[i].path.native()), (mid - offset[i]) / std::log(2.0));
    for (size_t c = 0; c < 3; ++c) {
      double mean = 0.0;
      for (size_t i : kept) mean += x[i * 3 + c] - prior[i];
      mean /= static_cast<double>(kept.size());
      for (size_t i : members) x[i * 3 + c] -= mean;
    }
  }
}

}  // namespace

std::vector<Gain> solve_gains(std::span<const ImageMeta> images, std::span<const PairMatch> pairs) {
  const size_t n = images.size();
  const std::vector<double> prior = exposure_priors(images);
  std::vector<double> a(n * n, 0.0);
  std::vector<double> rhs(n * 3, 0.0);  // row-major: photo, then channel
  for (const PairMatch& p : pairs) {
    if (p.i >= n || p.j >= n) internal_error(format("gain pair ({}, {}) names a photo beyond {}", p.i, p.j, n));
    // One bad ratio (an injected tie file can hold NaN) would spread NaN to every gain the
    // pair is connected to, so such a pair is left out whole.
    if (!finite_ratio(p)) continue;
    const double w = 0.0625 * std::min(static_cast<double>(p.n), GAIN_TIE_CAP);
    const size_t i = p.i, j = p.j;
    a[i * n + i] += w;
    a[j * n + j] += w;
    a[i * n + j] -= w;
    a[j * n + i] -= w;
    for (size_t c = 0; c < 3; ++c) {
      rhs[i * 3 + c] += w * (*p.log_ratio)[c];
      rhs[j * 3 + c] -= w * (*p.log_ratio)[c];
    }
  }
  for (size_t i = 0; i < n; ++i) {
    a[i * n + i] += GAIN_PRIOR_WEIGHT;
    for (size_t c = 0; c < 3; ++c) rhs[i * 3 + c] += GAIN_PRIOR_WEIGHT * prior[i];
  }
  std::vector<Gain> gains(n, Gain{1.0, 1.0, 1.0});
  if (cholesky_factor(a, n)) {
    std::vector<double> column(n), x(n * 3);
    for (size_t c = 0; c < 3; ++c) {
      for (size_t i = 0; i < n; ++i) column[i] = rhs[i * 3 + c];
      const std::vector<double> xc = cholesky_solve(a, n, column);
      for (size_t i = 0; i < n; ++i) x[i * 3 + c] = xc[i];
    }
    level_without_outliers(images, pairs, prior, x);
    for (size_t i = 0; i < n; ++i)
      for (size_t c = 0; c < 3; ++c) {
        const double g = std::exp(x[i * 3 + c]);
        gains[i][c] = std::isfinite(g) ? g : 1.0;
      }
  }
  log_gain_line(gains, prior);
  return gains;
}

}  // namespace tsl
