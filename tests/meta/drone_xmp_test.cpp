/*
 * Tests each stage of reading drone XMP metadata. `find_xmp_packet` cuts a packet out of raw
 * bytes. `scan_drone_xmp` collects `drone-dji:` name/value pairs from the text. `xmp_number` and
 * `xmp_original_name` read single values. `apply_drone_xmp` writes the pairs into an `ImageMeta`'s
 * position, altitude and angles. Each stage is fed its input directly rather than through the one
 * before it. Each test is a table of named cases run under `SCOPED_TRACE`, so a failure names its
 * case.
 */
#include "meta/drone_xmp.h"

#include <gtest/gtest.h>

#include <cmath>

#include "util/text.h"

namespace tsl {
namespace {

// Views the string's own bytes without copying, so the span is valid only while that string lives;
// here the strings are the case table's, which outlive each check.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The body must finish the `rdf:Description` opening tag itself: attribute cases end with `">"`,
// and element cases begin with `">"` before their child elements.
std::string packet(std::string_view body) {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description " + std::string(body) +
         "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// The cut runs from the opening tag to the closing tag after it. It is empty when either tag is
// missing or they come in the wrong order. A byte that is not UTF-8, such as 0xFF, becomes U+FFFD
// (EF BF BD).
TEST(FindXmpPacket, CutsFromOpeningToClosingTag) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"packet inside other bytes", "JUNK<x:xmpmeta a>x</x:xmpmeta>TAIL", "<x:xmpmeta a>x</x:xmpmeta>"},
      {"no closing tag", "<x:xmpmeta a>x</x:xmpmet", ""},
      {"closing tag only before the opening one", "</x:xmpmeta><x:xmpmeta>", ""},
      {"opening tag cut at the end", "abc<x:xmpme", ""},
      {"invalid UTF-8 is replaced", "<x:xmpmeta>\xff</x:xmpmeta>", "<x:xmpmeta>\xEF\xBF\xBD</x:xmpmeta>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_xmp_packet(as_bytes(c.bytes)), c.want);
  }
}

// A name runs over letters, digits and `_`, and is kept only if `="` follows at once. So
// `Gimbal-Yaw` is dropped while `X_2` is kept. Element text counts only when it runs straight to a
// closing tag, whose name is not checked.
TEST(ScanDroneXmp, AttributeAndElementForms) {
  struct Case {
    const char* name;
    std::string text;
    XmpAttrs want;
  } cases[] = {
      {"attribute form keeps values verbatim",
       packet("drone-dji:GimbalYawDegree=\"+45.30\" drone-dji:Model=\"FC300S\">"),
       {{"GimbalYawDegree", "+45.30"}, {"Model", "FC300S"}}},
      {"element form", packet("><drone-dji:RelativeAltitude>+40.1</drone-dji:RelativeAltitude>"),
       {{"RelativeAltitude", "+40.1"}}},
      {"an attribute wins over an earlier element of the same name",
       packet("><drone-dji:A>1</drone-dji:A><x drone-dji:A=\"2\" drone-dji:B=\"3\"/>"), {{"A", "2"}, {"B", "3"}}},
      {"of two attributes the first wins", packet("drone-dji:A=\"1\" drone-dji:A=\"2\">"), {{"A", "1"}}},
      {"element followed by another tag is not collected", packet("><drone-dji:A>1<b/></drone-dji:A>"), {}},
      {"the closing tag's name is not compared", packet("><drone-dji:A>1</drone-dji:B>"), {{"A", "1"}}},
      {"attribute without closing quote", "drone-dji:A=\"1", {}},
      {"single-quoted attribute is not read", "drone-dji:A='1'", {}},
      {"prefix at the very end", "x drone-dji:", {}},
      {"name stops at the first other byte", "drone-dji:Gimbal-Yaw=\"1\" drone-dji:X_2=\"5\"", {{"X_2", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_drone_xmp(c.text), c.want);
  }
}

// A file may hold megabytes of names (a TIFF's XMP entry is read whole): a search of the kept
// list per name made a 4 MB packet take most of a minute and a 20 MB one many, in effect a
// hang of the metadata stage. A million names must read in about as long as they take to list.
// Regression: all of them were kept, 150 MB in the record of a photo with a 46 MB packet for
// the whole build; the first XMP_MAX_ATTRS are kept in order, as a drone writes a few dozen.
TEST(ScanDroneXmp, MillionDistinctNamesKeepTheFirstInOrder) {
  // A million names is far above `XMP_MAX_ATTRS`, so the test finishes quickly only if the scan
  // does no search of the kept list per name.
  constexpr size_t N = 1'000'000;
  std::string text;
  for (size_t k = 0; k < N; ++k) text += format("drone-dji:a{}=\"{}\" ", k, k % 10);
  // Both late forms reuse names already kept (`a7`, `a8`): the first attribute must keep its value
  // and the element must not replace it.
  text += "drone-dji:a7=\"late\" <drone-dji:a8>element</drone-dji:a8>";
  const XmpAttrs attrs = scan_drone_xmp(text);
  ASSERT_EQ(attrs.size(), XMP_MAX_ATTRS);
  // Spot checks at the ends, the middle and the two reused names. A value of k % 10 ties each kept
  // pair to its k-th name, proving the text order is kept.
  for (size_t k : {size_t{0}, size_t{7}, size_t{8}, XMP_MAX_ATTRS / 2, XMP_MAX_ATTRS - 1}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(attrs[k].first, format("a{}", k));
    EXPECT_EQ(attrs[k].second, format("{}", k % 10));
  }
  // Element forms fill what attributes leave, never past the bound.
  std::string elements;
  // Three times the bound in elements, so the list would overflow if elements were not capped as
  // well.
  for (size_t k = 0; k < 3 * XMP_MAX_ATTRS; ++k) elements += format("<drone-dji:e{}>{}</drone-dji:e{}>", k, k, k);
  const XmpAttrs few = scan_drone_xmp("drone-dji:GpsLatitude=\"47.5\" " + elements);
  ASSERT_EQ(few.size(), XMP_MAX_ATTRS);
  // The attribute, though written first anyway, takes slot 0, and the elements follow in text
  // order.
  EXPECT_EQ(few[0], (std::pair<std::string, std::string>{"GpsLatitude", "47.5"}));
  EXPECT_EQ(few[1], (std::pair<std::string, std::string>{"e0", "0"}));
}

// Names are tried in order, and the first value that parses wins. A leading `+` is dropped (`+-3`
// reads -3), spaces around the value are trimmed, and `INF` and exponents parse. Missing or
// unparsable values give NaN.
TEST(XmpNumber, AliasesSignsAndFallThrough) {
  const XmpAttrs attrs = {{"Plus", "+22.5"},    {"Bad", "n/a"},      {"Good", "22.5"},  {"Space", " 7 "},
                          {"Inf", "INF"},       {"Nan", "nan"},      {"Exp", "1e3"},    {"PlusMinus", "+-3"}};
  struct Case {
    std::initializer_list<std::string_view> names;
    double want;
  } cases[] = {
      {{"Plus"}, 22.5},      {{"Bad", "Good"}, 22.5}, {{"Missing", "Good"}, 22.5}, {{"Space"}, 7.0},
      {{"Inf"}, INFINITY},   {{"Exp"}, 1000.0},       {{"PlusMinus"}, -3.0},       {{"Good", "Plus"}, 22.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.names.begin());
    // `INFINITY` compares equal to itself, but NaN never does, so the NaN results are checked with
    // `isnan` below.
    EXPECT_EQ(xmp_number(attrs, c.names), c.want);
  }
  EXPECT_TRUE(std::isnan(xmp_number(attrs, {"Nan"})));
  EXPECT_TRUE(std::isnan(xmp_number(attrs, {"Bad"})));
  EXPECT_TRUE(std::isnan(xmp_number(attrs, {"Missing"})));
}

// `PreservedFileName` is preferred over `OriginalFileName`. Only the `name="value"` form is read,
// with spaces allowed around `=`, so an element form falls through to the other name. An empty
// value is a real empty name, while an unterminated one gives nothing.
TEST(XmpOriginalName, PreservedBeforeOriginal) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"xmpMM:PreservedFileName=\"DJI_0001.DNG\" crs:OriginalFileName=\"x.dng\"", "DJI_0001.DNG"},
      {"crs:OriginalFileName = \"x.dng\"", "x.dng"},
      {"xmpMM:PreservedFileName>DJI_0001.DNG</xmpMM:PreservedFileName> OriginalFileName=\"y\"", "y"},
      {"PreservedFileName=\"\"", ""},
      {"PreservedFileName=\"unterminated", std::nullopt},
      {"no names here", std::nullopt},
      // Only the first occurrence of a name is examined.
      {"PreservedFileName PreservedFileName=\"late\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xmp_original_name(c.text), c.want);
  }
}

// The position is replaced only when both latitude and longitude parse and are not both zero.
// `GpsLongitude` beats the misspelt `GpsLongtitude`. `FlightYawDegree` fills a missing gimbal yaw,
// and a missing or NaN roll reads as 0.
TEST(ApplyDroneXmp, PositionAltitudeAndAngleRules) {
  struct Case {
    const char* name;
    XmpAttrs attrs;
    double lat, lon, abs_alt, yaw, roll;
  };
  // EXIF gave lat 1, lon 2, altitude 3 before the XMP is applied.
  const Case cases[] = {
      {"XMP position replaces EXIF", {{"GpsLatitude", "+22.5"}, {"GpsLongitude", "-8.25"}}, 22.5, -8.25, 3, NAN, 0},
      {"both zero keep EXIF", {{"GpsLatitude", "0"}, {"GpsLongitude", "0.0"}}, 1, 2, 3, NAN, 0},
      {"one zero replaces", {{"GpsLatitude", "0"}, {"GpsLongitude", "5"}}, 0, 5, 3, NAN, 0},
      {"misspelt longitude alias", {{"GpsLatitude", "10"}, {"GpsLongtitude", "20"}}, 10, 20, 3, NAN, 0},
      {"GpsLongitude wins over the misspelt one",
       {{"GpsLatitude", "10"}, {"GpsLongtitude", "20"}, {"GpsLongitude", "30"}}, 10, 30, 3, NAN, 0},
      {"unparsable first alias falls through", {{"GpsLatitude", "x"}, {"GPSLatitude", "22.5"}, {"GPSLongitude", "1"}},
       22.5, 1, 3, NAN, 0},
      {"only latitude keeps EXIF", {{"GpsLatitude", "10"}}, 1, 2, 3, NAN, 0},
      {"absolute altitude replaces EXIF", {{"AbsoluteAltitude", "+198.31"}}, 1, 2, 198.31, NAN, 0},
      {"flight yaw stands in for gimbal yaw", {{"FlightYawDegree", "90"}}, 1, 2, 3, 90, 0},
      {"roll NaN reads as 0", {{"GimbalRollDegree", "nan"}, {"GimbalYawDegree", "-131.5"}}, 1, 2, 3, -131.5, 0},
      {"roll read", {{"GimbalRollDegree", "+1.5"}}, 1, 2, 3, NAN, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageMeta m;
    // Starting from known EXIF values shows, case by case, whether the XMP replaced them or left
    // them.
    m.lat = 1, m.lon = 2, m.abs_alt = 3;
    apply_drone_xmp(m, c.attrs);
    EXPECT_EQ(m.lat, c.lat);
    EXPECT_EQ(m.lon, c.lon);
    EXPECT_EQ(m.abs_alt, c.abs_alt);
    // A missing yaw is NaN, which `EXPECT_EQ` can never match.
    if (std::isnan(c.yaw))
      EXPECT_TRUE(std::isnan(m.gimbal_yaw));
    else
      EXPECT_EQ(m.gimbal_yaw, c.yaw);
    EXPECT_EQ(m.gimbal_roll, c.roll);
    // The pairs are also stored whole in the record.
    EXPECT_EQ(m.xmp, c.attrs);
  }
}

// With no packet, relative altitude, yaws and pitch stay NaN, while roll defaults to 0 rather than
// NaN.
TEST(ApplyDroneXmp, EmptyPacketLeavesPoseMissing) {
  ImageMeta m;
  apply_drone_xmp(m, scan_drone_xmp(""));
  EXPECT_TRUE(m.xmp.empty());
  EXPECT_TRUE(std::isnan(m.rel_alt));
  EXPECT_TRUE(std::isnan(m.gimbal_yaw));
  EXPECT_TRUE(std::isnan(m.gimbal_pitch));
  EXPECT_TRUE(std::isnan(m.flight_yaw));
  EXPECT_EQ(m.gimbal_roll, 0.0);
}

}  // namespace
}  // namespace tsl
