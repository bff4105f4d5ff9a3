#pragma once
// The DNG lens corrections applied to a developed image in sensor orientation: the radial
// vignetting gain ("vign") and the gain map stretched over the whole image ("gain"). Both
// multiply samples and round halves away from zero, clamped to 0..65535.
#include <optional>
#include <string>

#include "img/image.h"
#include "meta/image_meta.h"

namespace tsl {

// Gains a lens correction may apply. A lens's light falls off towards its corners by at most
// about 4 stops (cos^4 of a 60 degree half angle, wider than any mapping camera, is 1/16), and
// a correction fitted to it never darkens by 2 stops. A gain outside comes from a damaged or
// foreign item and would black out or burn the photo.
inline constexpr double LENS_GAIN_MIN = 0.25;
inline constexpr double LENS_GAIN_MAX = 16.0;

// Why an item cannot be applied to an image of width x height, or nothing: non-finite
// coefficients or centre, or a gain at some node of the grid apply_vignette interpolates
// outside LENS_GAIN_MIN..LENS_GAIN_MAX.
std::optional<std::string> vignette_problem(const VignOp& op, size_t width, size_t height);

// Why a gain map cannot be applied, or nothing: no points, planes or values to match them,
// a spacing that is not a positive finite number, a non-finite origin or gain, a gain outside
// LENS_GAIN_MIN..LENS_GAIN_MAX.
std::optional<std::string> gain_map_problem(const GainOp& op);

// Multiplies every sample of a 3-channel image by 1 + k0 r^2 + k1 r^4 + ... + k4 r^10, r the
// distance from the optical centre relative to the farthest corner; the polynomial is
// evaluated on a 16-pixel node grid and interpolated bilinearly. The item must have passed
// vignette_problem for the image's size.
void apply_vignette(ImageU16& image, const VignOp& op);

// Multiplies channels plane .. plane + planes - 1 (those below 3) by the map, interpolated
// bilinearly between its nodes, node positions relative to the image's extent. Row-parallel.
// The item must have passed gain_map_problem.
void apply_gain_map(ImageU16& image, const GainOp& op);

}  // namespace tsl
