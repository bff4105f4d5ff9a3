/*
 * Converts WGS84 latitude and longitude to UTM by a third-order Krüger series and picks the zone,
 * the EPSG code and a set's median longitude for the shared frame. utm_zone and median_longitude
 * choose the zone, utm_forward projects into it, and utm_epsg names the result.
 */
#include "geo/utm.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "linalg/stats.h"

namespace tsl {
namespace {

constexpr double DEG_TO_RAD = 0.017453292519943295;  // pi / 180
// WGS84: a = 6378137 m, f = 1 / 298.257223563, third flattening n = f / (2 - f).
constexpr double ECCENTRICITY = 0.08181919084262149;  // sqrt(f (2 - f))
// Krüger coefficients to the third order in n.
constexpr double ALPHA[3] = {
    0.0008377318188192541,   // n/2 - 2n^2/3 + 5n^3/16
    7.608496958699166e-07,   // 13n^2/48 - 3n^3/5
    1.2034877875966646e-09,  // 61n^3/240
};
constexpr double K0_A = 6364902.166165086;  // 0.9996 * a / (1 + n) * (1 + n^2/4 + n^4/64), m
constexpr double FALSE_EASTING = 500000.0;
constexpr double FALSE_NORTHING_SOUTH = 10000000.0;

// atanh(x) written as 0.5 log1p(2x / (1 - x)), the same as 0.5 log((1 + x) / (1 - x)).
double atanh_log1p(double x) { return 0.5 * std::log1p(2.0 * x / (1.0 - x)); }

}  // namespace

// Zone 33 gives 32633 in the north and 32733 in the south.
int32_t utm_epsg(const UtmFrame& frame) { return (frame.south ? 32700 : 32600) + frame.zone; }

int32_t utm_zone(double lon_deg) {
  if (std::isnan(lon_deg)) return 1;
  // Six-degree zones counted east from -180: 13.4 gives floor(193.4 / 6) + 1 = 33; -180 gives 1,
  // and +180 gives 61, which the clamp brings to 60.
  const double z = std::floor((lon_deg + 180.0) / 6.0) + 1.0;
  return static_cast<int32_t>(std::clamp(z, 1.0, 60.0));
}

double median_longitude(std::span<const double> lons_deg) {
  std::vector<double> lons(lons_deg.begin(), lons_deg.end());
  std::erase_if(lons, [](double v) { return std::isnan(v); });
  if (lons.empty()) return std::nan("");
  const auto [lo, hi] = std::minmax_element(lons.begin(), lons.end());
  if (!(*hi - *lo > 180.0)) return median(lons);
  // Negative longitudes move up a turn so the set is contiguous: 170, -175, -170 become 170, 185,
  // 190, whose median 185 is returned as -175.
  for (double& lon : lons)
    if (lon < 0.0) lon += 360.0;
  const double m = median(lons);
  return m > 180.0 ? m - 360.0 : m;
}

UtmPoint utm_forward(double lat_deg, double lon_deg, int32_t zone, bool south) {
  // Central meridian of the zone in degrees: zone 33 gives 15.
  const int32_t lon0 = 6 * zone - 183;
  const double phi = lat_deg * DEG_TO_RAD;
  const double lambda = lon_deg * DEG_TO_RAD - lon0 * DEG_TO_RAD;
  const double s = std::sin(phi);
  // tan of the conformal latitude
  const double t = std::sinh(atanh_log1p(s) - ECCENTRICITY * atanh_log1p(ECCENTRICITY * s));
  const double xi0 = std::atan2(t, std::cos(lambda));
  const double eta0 = atanh_log1p(std::sin(lambda) / std::sqrt(1.0 + t * t));
  double xi = xi0, eta = eta0;
  for (int j = 1; j <= 3; ++j) {
    xi += ALPHA[j - 1] * std::sin(2 * j * xi0) * std::cosh(2 * j * eta0);
    eta += ALPHA[j - 1] * std::cos(2 * j * xi0) * std::sinh(2 * j * eta0);
  }
  UtmPoint out;
  out.easting = K0_A * eta + FALSE_EASTING;
  out.northing = K0_A * xi + (south ? FALSE_NORTHING_SOUTH : 0.0);
  out.convergence = std::atan(std::tan(lambda) * std::sin(phi));
  return out;
}

double round_half_even(double x) {
  const double r = std::round(x);  // halves away from zero
  // Only exact halves take this path: -2.5 gives 2 * round(-1.25) = -2, and 3.5 gives 2 *
  // round(1.75) = 4.
  if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
  return r;
}

}  // namespace tsl
