// Which tests reach a vector path. CI runs the unit tests once more with every vector path off
// (TSL_CPU_FEATURES=none), and only a test that asks which features it may use can take another
// path under that switch. So the test program is linked with the three calls that read or set
// the allowed features wrapped (ld --wrap, see CMakeLists.txt): a test process that made one of
// them, or that ran the program (whose kernels ask), appends its test's name to the file named
// by TSL_VECTOR_REACH_LOG. A process counts from the test program's start, fixtures included;
// ctest runs one test per process, so the list is exact there and only too long elsewhere.
#include "support/vector_reach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/cpu.h"

namespace tsl::test {

namespace {

// Set by any call after the test program started; the switch read before it does not count.
std::atomic<bool> vector_reached{false};
std::atomic<bool> vector_counting{false};

class VectorReachListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override { vector_counting = true; }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const char* log = std::getenv("TSL_VECTOR_REACH_LOG");
    if (log == nullptr || *log == '\0' || !vector_reached) return;
    // One short append per test: lines of parallel test processes never interleave.
    const std::string line = std::string(info.test_suite_name()) + "." + info.name() + "\n";
    if (std::FILE* f = std::fopen(log, "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
};

#ifdef TSL_VECTOR_REACH
// Without the wrapped calls the list would hold only the tests that run the program: none is
// better, as CI then runs every unit test again.
const bool vector_listener_added = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new VectorReachListener);
  return true;
}();
#endif

}  // namespace

void note_vector_reach() {
  if (vector_counting) vector_reached = true;
}

}  // namespace tsl::test

#ifdef TSL_VECTOR_REACH
// The wrappers, under the names ld --wrap gives them; __real_ names the original definition.
tsl::platform::CpuFeatures tsl_real_cpu_features() asm("__real__ZN3tsl8platform12cpu_featuresEv");
tsl::platform::CpuFeatures tsl_real_detected_cpu_features() asm("__real__ZN3tsl8platform21detected_cpu_featuresEv");
void tsl_real_allow_cpu_features(tsl::platform::CpuFeatures) asm(
    "__real__ZN3tsl8platform18allow_cpu_featuresENS0_11CpuFeaturesE");
tsl::platform::CpuFeatures tsl_wrapped_cpu_features() asm("__wrap__ZN3tsl8platform12cpu_featuresEv");
tsl::platform::CpuFeatures tsl_wrapped_detected_cpu_features() asm(
    "__wrap__ZN3tsl8platform21detected_cpu_featuresEv");
void tsl_wrapped_allow_cpu_features(tsl::platform::CpuFeatures) asm(
    "__wrap__ZN3tsl8platform18allow_cpu_featuresENS0_11CpuFeaturesE");

tsl::platform::CpuFeatures tsl_wrapped_cpu_features() {
  tsl::test::note_vector_reach();
  return tsl_real_cpu_features();
}

tsl::platform::CpuFeatures tsl_wrapped_detected_cpu_features() {
  tsl::test::note_vector_reach();
  return tsl_real_detected_cpu_features();
}

void tsl_wrapped_allow_cpu_features(tsl::platform::CpuFeatures allowed) {
  tsl::test::note_vector_reach();
  tsl_real_allow_cpu_features(allowed);
}
#endif
