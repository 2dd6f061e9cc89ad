#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

// A one-shot broadcast: Stop() is given once (later calls do nothing) and wakes every waiter.
// Make a fresh one for each run of a component. Thread-safe.
class StopSignal {
 public:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Blocks until Stop().
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

  // Waits at most `timeout`; true when stopped. Use it in place of a sleep so that a stop ends the wait.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace base
