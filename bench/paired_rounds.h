#pragma once
// Our call and a linked peer library's, timed in turn iteration by iteration under the same
// load and on the same cores; which of the two goes first alternates, so neither always runs
// on the other's warm caches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "peer_child.h"

namespace tsl_bench {

// Runs the timed loop of `state` (UseManualTime), reporting our time as the iteration's, and
// returns the ratio of the medians, ours over the peer's (below 1: ours is faster).
template <class Ours, class Peer>
double paired_rounds(benchmark::State& state, Ours&& ours, Peer&& peer) {
  auto timed = [](auto&& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> ours_s, peer_s;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (ours_s.size() % 2 == 0) {
      a = timed(ours);
      b = timed(peer);
    } else {
      b = timed(peer);
      a = timed(ours);
    }
    ours_s.push_back(a);
    peer_s.push_back(b);
    state.SetIterationTime(a);
  }
  const double peer_median = median(peer_s);
  return peer_median > 0 ? median(ours_s) / peer_median : 0.0;
}

}  // namespace tsl_bench
