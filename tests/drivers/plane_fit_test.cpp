#include "drivers/plane_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tsl {
namespace {

// A block of rows x cols photos 40 m apart at 100 m, and the same block after a solve that
// tilted it by `tilt_deg` towards the east and shifted it by `dz`, with `noise` metres of
// alternating height scatter.
struct Block {
  std::vector<Vec3> recorded, solved;
};

Block block(int rows, int cols, double tilt_deg, double dz = 0.0, double noise = 0.0) {
  Block b;
  const double slope = std::tan(tilt_deg * std::numbers::pi / 180.0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double e = 40.0 * c, n = 40.0 * r;
      b.recorded.push_back({e, n, 100.0});
      b.solved.push_back({e, n, 100.0 + dz + slope * (e - 20.0 * (cols - 1)) + ((r + c) % 2 ? noise : -noise)});
    }
  return b;
}

// Regression: a plane forced onto a 30 % slope tilted the block by 15° and moved cameras by
// tens of metres against a 2 m sigma, and the build said nothing.
TEST(PlaneFit, TiltedBlockIsWarnedAbout) {
  struct Case {
    const char* name;
    Block b;
    double sigma_alt;
    std::string warning;  // empty: none
  } cases[] = {
      {"level block, shifted as a whole", block(4, 6, 0.0, 7.0, 0.5), 2.0, ""},
      {"gentle ground", block(4, 6, 2.0), 2.0, ""},
      {"steep ground",
       block(4, 6, 15.0), 2.0,
       "  warning: the ground is not level: to lay it on one plane (--surface plane) the adjustment tilted the block "
       "15.0° and moved cameras up to 26.8 m in height (sigma 2.0 m) - the mosaic may be misplaced; --surface dsm "
       "follows the relief"},
      {"one line of photos",
       block(1, 6, 10.0), 2.0,
       "  warning: the ground is not level: to lay it on one plane (--surface plane) the adjustment tilted the block "
       "10.0° and moved cameras up to 17.6 m in height (sigma 2.0 m) - the mosaic may be misplaced; --surface dsm "
       "follows the relief"},
      // 8° over 40 m raises one side 5.6 m: within the noise of a 2 m height sigma.
      {"small block", block(2, 2, 8.0), 2.0, ""},
      {"two photos", block(1, 2, 30.0), 2.0, ""},
      {"all photos at one spot", Block{{{0, 0, 100}, {0, 0, 100}, {0, 0, 100}}, {{0, 0, 90}, {0, 0, 95}, {0, 0, 110}}},
       2.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plane_misfit_warning(c.b.recorded, c.b.solved, c.sigma_alt).value_or(""), c.warning);
  }
}

}  // namespace
}  // namespace tsl
