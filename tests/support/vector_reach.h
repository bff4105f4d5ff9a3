#pragma once
// Notes that the running test may take another path with the vector paths switched off; the
// test program lists such tests in TSL_VECTOR_REACH_LOG, for CI to run them once more so.

namespace tsl::test {

// Marks the current test process as one that reached a vector path (or the program, which may).
void note_vector_reach();

}  // namespace tsl::test
