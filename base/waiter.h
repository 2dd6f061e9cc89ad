#pragma once

#include <chrono>
#include <optional>

#include "base/mutex.h"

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
      MutexLock lock(mu_);
      if (!reason_) reason_ = why;
    }
    cv_.NotifyAll();
  }

  // Blocks until woken.
  WakeReason Wait() {
    MutexLock lock(mu_);
    while (!reason_) cv_.Wait(mu_);
    return *reason_;
  }

  // Blocks until woken or until `deadline` on the steady clock; none when the deadline came first.
  std::optional<WakeReason> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mu_);
    while (!reason_ && cv_.WaitUntil(mu_, deadline)) {
    }
    return reason_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<WakeReason> reason_ GUARDED_BY(mu_);
};

}  // namespace base
