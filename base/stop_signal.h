#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/mutex.h"
#include "base/waiter.h"

namespace base {

// A one-shot broadcast: Stop() is given once (later calls do nothing) and wakes every waiter.
// Make a fresh one for each run of a component. Thread-safe.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Stop() {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Woken under mu_ so that a waiter that unsubscribes has not gone away meanwhile.
    for (Waiter* w : waiters_) w->Wake(WakeReason::kStopped);
    cv_.NotifyAll();
  }

  bool stopped() const {
    MutexLock lock(mu_);
    return stopped_;
  }

  // Blocks until Stop().
  void Wait() const {
    MutexLock lock(mu_);
    while (!stopped_) cv_.Wait(mu_);
  }

  // Waits at most `timeout` of real time; true when stopped. Delays of the daemon's own logic wait
  // through a base::Clock instead, so that tests can drive them.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (!stopped_ && cv_.WaitUntil(mu_, deadline)) {
    }
    return stopped_;
  }

  // Makes Stop() wake `w` (at once when already stopped) until Unsubscribe(w). For clocks.
  void Subscribe(Waiter* w) const {
    MutexLock lock(mu_);
    if (stopped_) {
      w->Wake(WakeReason::kStopped);
      return;
    }
    waiters_.push_back(w);
  }
  // After it returns, Stop() no longer touches `w`.
  void Unsubscribe(Waiter* w) const {
    MutexLock lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  mutable std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
};

}  // namespace base
