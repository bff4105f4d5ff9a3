#pragma once
// Shared set-up of the DIS tests.
#include "dis/dis_pyramid.h"
#include "img/image.h"

namespace tsl::test {

// A level made directly from two images (no resampling), as build_dis_pyramid completes one.
inline DisLevel make_level(const ImageF32& a, const ImageF32& b) { return *build_dis_pyramid(a, b, 0).at(0); }

}  // namespace tsl::test
