#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tsl::platform {
namespace {

// The captured run sees its own standard output only: standard error and input are the null
// device, and the exit status comes back.
TEST(ChildProcess, CapturedRunKeepsStdoutAlone) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; cat; exit 3"};
  auto run = run_captured(argv, 10000);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->exit_code, 3);
}

TEST(ChildProcess, ProgramThatCannotStartIsAnError) {
  const std::vector<std::string> missing = {"tessaly-no-such-program"};
  EXPECT_FALSE(run_captured(missing, 1000).has_value());
  EXPECT_FALSE(start_detached(missing));
  EXPECT_FALSE(run_captured({}, 1000).has_value());
  EXPECT_FALSE(start_detached({}));
  const std::vector<std::string> quiet = {"true"};
  EXPECT_TRUE(start_detached(quiet));
}

}  // namespace
}  // namespace tsl::platform
