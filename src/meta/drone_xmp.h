#pragma once
// The drone's XMP packet, read as plain text (no XML parsing, no entity decoding): the
// "drone-dji:" attributes that carry the camera's height above take-off and the gimbal
// angles, the numbers read from them, and the file name a raw developer preserved.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "meta/image_meta.h"

namespace tsl {

// The first "<x:xmpmeta" ... "</x:xmpmeta>" packet in `bytes`, closing tag included, with
// invalid UTF-8 replaced by U+FFFD; empty when either tag is missing.
std::string find_xmp_packet(std::span<const uint8_t> bytes);

// A drone writes a few dozen "drone-dji:" attributes. A packet of millions (a TIFF's XMP entry
// is read whole) kept them all in every photo's record for the whole build, hundreds of MB per
// photo; names past this many are passed over.
inline constexpr size_t XMP_MAX_ATTRS = 1024;

// The "drone-dji:" attributes of the packet, names without the prefix, at most XMP_MAX_ATTRS:
// attribute form (drone-dji:Name="value") in packet order, then element form
// (<drone-dji:Name>value</drone-dji:...>) for names not yet kept. Of two attributes of one name
// the first wins; attribute form wins over element form wherever it stands.
XmpAttrs scan_drone_xmp(std::string_view xmp_text);

// Appends (name, value) unless `attrs` already holds `name`.
void add_new_attr(XmpAttrs& attrs, std::string_view name, std::string_view value);

// The first of `names` whose value reads as a decimal number once every "+" is removed and
// white space trimmed (inf and nan words included); NaN when none does. Not tested for
// finiteness.
double xmp_number(const XmpAttrs& attrs, std::initializer_list<std::string_view> names);

// The value of PreservedFileName="..." or else OriginalFileName="..." (first occurrence of
// each name only); nothing when neither fits.
std::optional<std::string> xmp_original_name(std::string_view xmp_text);

// Sets position, altitudes and angles from the attributes and stores them as `meta.xmp`.
// The XMP position replaces the EXIF one only when both coordinates are finite and not both
// 0; AbsoluteAltitude replaces the EXIF altitude only when finite; a missing gimbal yaw falls
// back to the flight yaw, a missing or NaN roll to 0.
void apply_drone_xmp(ImageMeta& meta, XmpAttrs attrs);

}  // namespace tsl
