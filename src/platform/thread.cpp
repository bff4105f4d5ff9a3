/*
 * Starts a pthread with a chosen stack size. The body travels in a heap-allocated Start, which the
 * new thread takes over and frees when it ends. Thread keeps the handle and joins it in join(), on
 * move-assignment and on destruction, and moving a Thread hands the join duty to the target.
 * lower_thread_priority raises the calling thread's nice value.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "util/error.h"

namespace tsl::platform {

struct Thread::Start {
  std::function<void()> body;
};

namespace {

void* run_start(void* arg) {
  std::unique_ptr<Thread::Start> start(static_cast<Thread::Start*>(arg));
  try {
    start->body();
  } catch (...) {
    // Terminating inside the handler keeps the fault current, so the process's terminate
    // handler can report it before the process ends.
    std::terminate();
  }
  return nullptr;
}

}  // namespace

Thread::Thread(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A stack_bytes of 0 keeps the platform's default stack size.
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  auto start = std::make_unique<Start>(Start{std::move(body)});
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, &run_start, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) internal_error(std::string("cannot start a thread: ") + std::strerror(rc));
  // Ownership is released only once the thread exists, because run_start then deletes the Start.
  start.release();
  handle_ = static_cast<unsigned long>(tid);
  started_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  // Because started_ is cleared after the first join, later calls (including the destructor's) do
  // nothing.
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

void lower_thread_priority(int steps) {
  constexpr int LOWEST = 19;
  // On Linux PRIO_PROCESS with a thread id names that thread alone.
  const auto tid = static_cast<id_t>(gettid());
  // getpriority may legitimately return -1, so errno is cleared to tell a failure apart from that
  // value.
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  // Example: a nice value of 15 raised by 10 steps is capped at 19.
  setpriority(PRIO_PROCESS, tid, std::min(now + steps, LOWEST));
}

}  // namespace tsl::platform
