#include "base/clock.h"

#include <algorithm>

namespace base {

void Wakeup::Notify() {
  MutexLock lock(mu_);
  if (waiters_.empty()) {
    pending_ = true;
    return;
  }
  // Woken under mu_ so that a waiter that unsubscribes has not gone away meanwhile.
  for (Waiter* w : waiters_) w->Wake(WakeReason::kNotified);
}

void Wakeup::Subscribe(Waiter* w) {
  MutexLock lock(mu_);
  if (pending_) {
    pending_ = false;
    w->Wake(WakeReason::kNotified);
  }
  waiters_.push_back(w);
}

void Wakeup::Unsubscribe(Waiter* w) {
  MutexLock lock(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

  WakeReason WaitUntil(SteadyTime deadline, const StopSignal& stop, Wakeup* wake) override {
    Waiter w;
    WaitSubscription sub(w, stop, wake);
    const auto why = w.WaitUntil(deadline);
    if (stop.stopped()) return WakeReason::kStopped;
    return why.value_or(WakeReason::kDeadline);
  }
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new SystemClock();  // never destroyed: waits may still run during exit
  return *clock;
}

}  // namespace base
