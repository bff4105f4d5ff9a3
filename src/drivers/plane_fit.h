#pragma once
// Whether a ground plane the person forced (--surface plane) fits the flight: on sloping
// ground the adjustment can only bring the ties onto one level plane by tilting the whole
// block, cameras and all, away from their recorded heights.
#include <optional>
#include <span>
#include <string>

#include "geo/vec.h"

namespace tsl {

// The warning line for a planar adjustment that tilted the block: the plane through the
// cameras' height changes from `recorded` to `solved` positions (east, north, height) leans
// more than gentle ground does, and raises one side of the block over the other beyond what
// the GNSS height noise (`sigma_alt`, metres) explains. None when the plane fits, or with
// fewer than 3 photos; along a single line of photos only the tilt along it is measured.
std::optional<std::string> plane_misfit_warning(std::span<const Vec3> recorded, std::span<const Vec3> solved,
                                                double sigma_alt);

}  // namespace tsl
