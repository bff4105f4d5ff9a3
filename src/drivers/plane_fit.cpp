#include "drivers/plane_fit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "util/text.h"

namespace tsl {

namespace {

// Below this tilt a planar solve is taken to fit: gentle ground and GNSS height noise tilt a
// block by a degree or two.
constexpr double MIN_MISFIT_TILT_DEG = 3.0;
// The tilt must also raise one side of the block over the other by this many height sigmas,
// so that a small block's noisy heights do not make a tilt of their own.
constexpr double MIN_MISFIT_SIGMAS = 5.0;

struct TiltFit {
  double slope_e = 0.0, slope_n = 0.0;  // height change per metre east and north
  double rise = 0.0;                     // range of the fitted height change over the photos
};

std::optional<TiltFit> fit_tilt(std::span<const Vec3> recorded, std::span<const Vec3> solved) {
  const size_t n = std::min(recorded.size(), solved.size());
  if (n < 3) return std::nullopt;
  double me = 0.0, mn = 0.0, mz = 0.0;
  for (size_t p = 0; p < n; ++p) {
    me += recorded[p][0];
    mn += recorded[p][1];
    mz += solved[p][2] - recorded[p][2];
  }
  const double count = static_cast<double>(n);
  me /= count, mn /= count, mz /= count;
  double see = 0.0, sen = 0.0, snn = 0.0, sez = 0.0, snz = 0.0;
  for (size_t p = 0; p < n; ++p) {
    const double e = recorded[p][0] - me, no = recorded[p][1] - mn, z = solved[p][2] - recorded[p][2] - mz;
    see += e * e, sen += e * no, snn += no * no, sez += e * z, snz += no * z;
  }
  const double trace = see + snn, det = see * snn - sen * sen;
  if (!(trace > 0.0) || !std::isfinite(trace + sez + snz)) return std::nullopt;
  TiltFit fit;
  if (det > 1e-9 * trace * trace) {
    fit.slope_e = (snn * sez - sen * snz) / det;
    fit.slope_n = (see * snz - sen * sez) / det;
  } else {
    // One line of photos: the slope along the line only, across it nothing is known.
    const double len = std::sqrt(trace);
    double ue = std::sqrt(see) / len, un = std::copysign(std::sqrt(snn) / len, sen);
    const double slope = (ue * sez + un * snz) / trace;
    fit.slope_e = slope * ue;
    fit.slope_n = slope * un;
  }
  double lo = 0.0, hi = 0.0;
  for (size_t p = 0; p < n; ++p) {
    const double h = fit.slope_e * (recorded[p][0] - me) + fit.slope_n * (recorded[p][1] - mn);
    lo = std::min(lo, h), hi = std::max(hi, h);
  }
  fit.rise = hi - lo;
  return fit;
}

}  // namespace

std::optional<std::string> plane_misfit_warning(std::span<const Vec3> recorded, std::span<const Vec3> solved,
                                                double sigma_alt) {
  const auto fit = fit_tilt(recorded, solved);
  if (!fit) return std::nullopt;
  const double tilt = std::atan(std::hypot(fit->slope_e, fit->slope_n)) * 180.0 / std::numbers::pi;
  if (!(tilt >= MIN_MISFIT_TILT_DEG) || !(fit->rise > MIN_MISFIT_SIGMAS * sigma_alt)) return std::nullopt;
  double moved = 0.0;
  for (size_t p = 0; p < std::min(recorded.size(), solved.size()); ++p)
    moved = std::max(moved, std::fabs(solved[p][2] - recorded[p][2]));
  return format("  warning: the ground is not level: to lay it on one plane (--surface plane) the adjustment tilted "
                "the block {:.1}° and moved cameras up to {:.1} m in height (sigma {:.1} m) - the mosaic may be "
                "misplaced; --surface dsm follows the relief",
                tilt, moved, sigma_alt);
}

}  // namespace tsl
