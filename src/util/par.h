#pragma once
// Parallel loops. Each call starts its own worker threads and joins them before it returns,
// so item functions may borrow the caller's data; par_team runs several phases of work on the
// threads of one call. A loop never starts more threads than it has work, and a loop called
// on a worker thread runs inline, so nesting never multiplies threads. Workers inherit the
// starting thread's LogContext (capture, mute, cancellable).
//
// par_map and par_map_progress are cancellation points: on a cancellable thread with a
// cancellation requested, workers stop claiming items and the loop raises Cancelled after
// they have ended. par_chunks always runs to its end.
//
// A fault in an item is reported on its worker, the other workers run on, and the starting
// thread then throws InternalError("a scoped thread panicked").
#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "logx.h"
#include "util/error.h"

namespace tsl {

// True on a loop's worker threads.
bool in_par_worker();

namespace par_detail {

// Runs `body` on `threads` workers that inherit `context`, joins them all, then throws
// InternalError when any of them faulted.
void run_workers(size_t threads, const LogContext& context, const std::function<void()>& body);

// As run_workers, and runs `on_start_thread` on the calling thread while the workers run.
void run_workers_with_reporter(size_t threads, const LogContext& context, const std::function<void()>& body,
                               const std::function<void()>& on_start_thread);

bool worker_should_stop();

// The threads a loop over n items starts with `budget`: at least 1, at most n.
inline size_t loop_threads(size_t n, size_t budget) {
  return std::min(std::max<size_t>(budget, 1), std::max<size_t>(n, 1));
}

// A worker's share of a map: claims items from `next` and calls item(i) for each until none is
// left, or until the loop is to stop for a cancellation, which it records in `stopped`.
template <typename G>
void claim_items(std::atomic<size_t>& next, size_t n, std::atomic<bool>& stopped, G&& item) {
  for (;;) {
    if (worker_should_stop()) {
      stopped.store(true);
      return;
    }
    const size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return;
    item(i);
  }
}

// The loop's end on the starting thread: the cancellation point, then the results in index
// order. Workers that stopped early for a cancellation leave slots empty; those are never read,
// even if the request was withdrawn meanwhile.
template <typename R>
std::vector<R> collect(std::vector<std::optional<R>>& slots, bool stopped) {
  check_cancel();
  if (stopped) raise_cancelled();
  std::vector<R> results;
  results.reserve(slots.size());
  for (auto& s : slots) results.push_back(std::move(*s));
  return results;
}

}  // namespace par_detail

// Calls f(i) for i in [0, n) and returns the results in index order.
template <typename F>
auto par_map(size_t n, size_t budget, F&& f) -> std::vector<std::invoke_result_t<F&, size_t>> {
  using R = std::invoke_result_t<F&, size_t>;
  std::vector<R> results;
  const size_t t = par_detail::loop_threads(n, budget);
  if (t < 2 || n < 2 || in_par_worker()) {
    results.reserve(n);
    for (size_t i = 0; i < n; ++i) results.push_back(f(i));
    return results;
  }
  std::vector<std::optional<R>> slots(n);
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  par_detail::run_workers(t, log_context(), [&] {
    par_detail::claim_items(next, n, stopped, [&](size_t i) { slots[i].emplace(f(i)); });
  });
  return par_detail::collect(slots, stopped.load());
}

// par_map that calls progress(done, n) on the starting thread whenever done is a multiple of
// `step` or equals n.
template <typename F, typename P>
auto par_map_progress(size_t n, size_t budget, size_t step, F&& f, P&& progress)
    -> std::vector<std::invoke_result_t<F&, size_t>> {
  using R = std::invoke_result_t<F&, size_t>;
  step = std::max<size_t>(step, 1);
  std::vector<R> results;
  const size_t t = par_detail::loop_threads(n, budget);
  if (t < 2 || n < 2 || in_par_worker()) {
    results.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      results.push_back(f(i));
      size_t done = i + 1;
      if (done % step == 0 || done == n) progress(done, n);
    }
    return results;
  }
  std::vector<std::optional<R>> slots(n);
  std::atomic<size_t> next{0};
  // Finished items are counted under a mutex; the starting thread waits on the condition
  // and reports progress in increasing order.
  std::mutex mutex;
  std::condition_variable cv;
  size_t finished = 0;
  size_t running = t;
  const bool cancellable = log_cancellable();
  std::atomic<bool> stopped{false};
  auto worker = [&] {
    struct Done {
      std::mutex& m;
      std::condition_variable& cv;
      size_t& running;
      ~Done() {
        std::lock_guard lock(m);
        --running;
        cv.notify_one();
      }
    } done{mutex, cv, running};
    par_detail::claim_items(next, n, stopped, [&](size_t i) {
      slots[i].emplace(f(i));
      std::lock_guard lock(mutex);
      ++finished;
      cv.notify_one();
    });
  };
  auto reporter = [&] {
    size_t reported = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return finished > reported || running == 0; });
      while (reported < finished) {
        ++reported;
        bool quiet = cancellable && cancel_requested.load(std::memory_order_relaxed);
        if (!quiet && (reported % step == 0 || reported == n)) {
          lock.unlock();
          progress(reported, n);
          lock.lock();
        }
      }
      if (running == 0 && reported == finished) return;
    }
  };
  par_detail::run_workers_with_reporter(t, log_context(), worker, reporter);
  return par_detail::collect(slots, stopped.load());
}

// Cuts `buffer` into chunks of `chunk_len` elements (the last one shorter) and calls
// f(k, chunk) for each; chunks are handed out in bands of about 1/(4 t) of the work.
template <typename T, typename F>
void par_chunks(std::span<T> buffer, size_t chunk_len, size_t budget, F&& f) {
  if (chunk_len == 0) return;
  const size_t len = buffer.size();
  const size_t whole = len / chunk_len;
  const size_t t = par_detail::loop_threads(whole, budget);
  if (t < 2 || in_par_worker()) {
    for (size_t k = 0, pos = 0; pos < len; ++k, pos += chunk_len)
      f(k, buffer.subspan(pos, std::min(chunk_len, len - pos)));
    return;
  }
  const size_t band_chunks = std::max<size_t>((whole + 4 * t - 1) / (4 * t), 1);
  const size_t band_len = band_chunks * chunk_len;
  struct Band {
    size_t first_chunk, pos, len;
  };
  std::vector<Band> bands;
  for (size_t pos = 0, j = 0; pos < len; pos += band_len, ++j)
    bands.push_back({j * band_chunks, pos, std::min(band_len, len - pos)});
  std::mutex mutex;
  par_detail::run_workers(t, log_context(), [&] {
    for (;;) {
      Band band;
      {
        std::lock_guard lock(mutex);
        if (bands.empty()) return;
        band = bands.back();
        bands.pop_back();
      }
      for (size_t off = 0, k = band.first_chunk; off < band.len; off += chunk_len, ++k)
        f(k, buffer.subspan(band.pos + off, std::min(chunk_len, band.len - off)));
    }
  });
}

// Convenience for row loops: calls f(first, last) over [0, n) in ranges of `rows_per_item`.
template <typename F>
void par_rows(size_t n, size_t rows_per_item, size_t budget, F&& f) {
  if (n == 0) return;
  rows_per_item = std::max<size_t>(rows_per_item, 1);
  const size_t items = (n + rows_per_item - 1) / rows_per_item;
  std::vector<char> dummy(items);
  par_chunks(std::span<char>(dummy), 1, budget, [&](size_t k, std::span<char>) {
    size_t first = k * rows_per_item;
    f(first, std::min(n, first + rows_per_item));
  });
}

// The threads of one par_team call. each() hands out the items of one phase; a thread leaves
// it when the items are all done, so phases follow one another on the same threads, which
// costs far less than starting threads for every phase.
class ParTeam {
 public:
  explicit ParTeam(size_t threads) : threads_(std::max<size_t>(threads, 1)), barrier_(threads_, Reset{this}) {}
  ParTeam(const ParTeam&) = delete;
  ParTeam& operator=(const ParTeam&) = delete;

  size_t size() const { return threads_; }

  // Calls f(i) for i in [0, n) on the team's threads and returns on each of them once every
  // item is done. Every thread of the team makes the same calls in the same order. After a
  // fault in an item the team skips the items left, here and in later phases.
  template <typename F>
  void each(size_t n, F&& f) {
    if (threads_ < 2) {
      for (size_t i = 0; i < n; ++i) f(i);
      return;
    }
    for (;;) {
      if (failed_.load(std::memory_order_relaxed)) break;
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      try {
        f(i);
      } catch (...) {
        report_fault(std::current_exception());
        failed_.store(true);
      }
    }
    barrier_.arrive_and_wait();
  }

  bool failed() const { return failed_.load(); }
  // A thread that leaves the team early (its body raised) no longer holds the others up.
  void leave() { barrier_.arrive_and_drop(); }

 private:
  struct Reset {
    ParTeam* team;
    void operator()() noexcept { team->next_.store(0, std::memory_order_relaxed); }
  };
  size_t threads_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::barrier<Reset> barrier_;
};

// Runs body(team) on `budget` threads at once (at least 1), each calling the team's each()
// for the phases of the work. Inline on the calling thread, as a team of one, when the budget
// is below 2 or the caller is a loop's worker. A fault in an item or a body ends the call
// with InternalError("a scoped thread panicked") on the starting thread once every thread
// has ended. No cancellation point: the phases run to their end.
template <typename B>
void par_team(size_t budget, B&& body) {
  const size_t t = std::max<size_t>(budget, 1);
  if (t < 2 || in_par_worker()) {
    ParTeam team(1);
    body(team);
    return;
  }
  ParTeam team(t);
  par_detail::run_workers(t, log_context(), [&] {
    try {
      body(team);
    } catch (...) {
      team.leave();
      throw;
    }
  });
  if (team.failed()) internal_error("a scoped thread panicked");
}

// Logical processors, 4 when the system does not say: the budget of image operations. Within
// a BudgetCap on the calling thread, at most the cap.
size_t cpu_budget();

// Caps cpu_budget() on the constructing thread until destroyed, so that a stage held to
// `workers` threads holds the image operations it calls to them too (0 counts as 1). Caps
// nest; the innermost holds. Loops started inside run their items on workers, where nested
// loops run inline anyway.
struct BudgetCap {
  explicit BudgetCap(size_t cap);
  ~BudgetCap();
  BudgetCap(const BudgetCap&) = delete;
  BudgetCap& operator=(const BudgetCap&) = delete;
  size_t previous;
};

}  // namespace tsl
