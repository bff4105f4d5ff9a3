#pragma once
// A joinable thread with a chosen stack size. std::thread cannot set one, and worker
// threads must not depend on the platform's default.
#include <cstddef>
#include <functional>
#include <memory>

namespace tsl::platform {

class Thread {
 public:
  Thread() = default;
  // Starts `body` on a new thread; a failure to start is an internal error. A fault that
  // escapes `body` ends the process through std::terminate.
  Thread(size_t stack_bytes, std::function<void()> body);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins if still joinable

  void join();
  bool joinable() const { return started_; }

  struct Start;  // the body handed to the new thread

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

// Lowers the calling thread's scheduling priority by `steps` nice steps (capped at the lowest);
// threads it starts afterwards inherit it. A failure leaves the priority as it was: it only
// costs the rest of the machine some smoothness, so it is not reported.
void lower_thread_priority(int steps);

}  // namespace tsl::platform
