#pragma once

// Clock is the daemon's one seam to time. Every delay of the daemon's own logic (debounce, poll,
// back-off, retry, heartbeat) waits through a Clock, so that tests drive time with a fake clock
// (tests/testing/fake_clock.h) instead of sleeping, and a stop ends every wait at once.
//
// Threads: every member may be called from any thread; a wait blocks only its caller.
// Ownership: the daemon's start-up owns its clock (usually RealClock()) and lends it to the parts
// that wait; it outlives them.

#include <chrono>
#include <vector>

#include "base/mutex.h"
#include "base/stop_signal.h"
#include "base/waiter.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A repeatable nudge for a waiting loop ("new work arrived", "poll now"). Notify() from any thread
// wakes the waits that pass this Wakeup; a Notify() while nobody waits is kept until the next wait,
// which then returns at once. Several Notify() calls before a wait count once. Thread-safe.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify();

  // For clocks: makes Notify() wake `w` until Unsubscribe(w); a kept notification wakes it at once
  // and is used up.
  void Subscribe(Waiter* w);
  void Unsubscribe(Waiter* w);

 private:
  Mutex mu_;
  bool pending_ GUARDED_BY(mu_) = false;
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Calendar time, for what is written down or shown (times in the state database, "last sync").
  virtual WallTime Now() const = 0;
  // Monotonic time, for delays and deadlines; unaffected by changes of the calendar time.
  virtual SteadyTime SteadyNow() const = 0;

  // Blocks until SteadyNow() reaches `deadline`, `stop` is given or `wake` (if not null) is
  // notified, whichever comes first, and says which. A stop given before the call returns at once
  // with kStopped; when several sources fire together, a stop wins.
  virtual WakeReason WaitUntil(SteadyTime deadline, const StopSignal& stop, Wakeup* wake = nullptr) = 0;

  // WaitUntil(SteadyNow() + delay, ...).
  WakeReason WaitFor(std::chrono::steady_clock::duration delay, const StopSignal& stop,
                     Wakeup* wake = nullptr) {
    return WaitUntil(SteadyNow() + delay, stop, wake);
  }
};

// The system's clocks. One instance for the whole process; never destroyed.
Clock& RealClock();

// Subscribes a waiter to a stop signal and an optional Wakeup for one wait, and unsubscribes it
// when it goes away. For Clock implementations.
class WaitSubscription {
 public:
  WaitSubscription(Waiter& w, const StopSignal& stop, Wakeup* wake) : w_(w), stop_(stop), wake_(wake) {
    stop_.Subscribe(&w_);
    if (wake_ != nullptr) wake_->Subscribe(&w_);
  }
  ~WaitSubscription() {
    if (wake_ != nullptr) wake_->Unsubscribe(&w_);
    stop_.Unsubscribe(&w_);
  }
  WaitSubscription(const WaitSubscription&) = delete;
  WaitSubscription& operator=(const WaitSubscription&) = delete;

 private:
  Waiter& w_;
  const StopSignal& stop_;
  Wakeup* wake_;
};

}  // namespace base
