#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace base {

// Why a timed wait ended.
enum class WakeReason {
  kDeadline,  // the deadline passed on the clock waited on
  kStopped,   // the stop signal was given
  kNotified,  // the Wakeup passed to the wait was notified
};

// One blocked wait, woken by whichever of its sources fires first; later reasons are ignored.
// The sources (a StopSignal, a Wakeup, a clock's deadline) keep a pointer to it while it is
// subscribed; clocks build one per wait. Thread-safe.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Wake(WakeReason why) {
    {
      std::lock_guard lock(mu_);
      if (!reason_) reason_ = why;
    }
    cv_.notify_all();
  }

  // Blocks until woken.
  WakeReason Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return reason_.has_value(); });
    return *reason_;
  }

  // Blocks until woken or until `deadline` on the steady clock; none when the deadline came first.
  std::optional<WakeReason> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return reason_.has_value(); });
    return reason_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<WakeReason> reason_;  // guarded by mu_
};

}  // namespace base
