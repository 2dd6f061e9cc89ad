/*
 * Lets a test decide when time passes. WaitUntil registers a waiter that lives on its own stack in
 * pending_ and blocks; Advance moves both times and wakes the entries whose deadline is reached.
 * After construction, the times and pending_ are touched only under mu_, and changed_ tells
 * WaitForWaiters that the number of blocked waits may have changed.
 */
#include "fake_clock.h"

#include <algorithm>

namespace testing {

FakeClock::FakeClock()
    : wall_(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{12}),
      steady_(std::chrono::hours{1000}) {}

base::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

base::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

base::WakeReason FakeClock::WaitUntil(base::SteadyTime deadline, const base::StopSignal& stop,
                                      base::Wakeup* wake) {
  base::Waiter w;
  base::WaitSubscription sub(w, stop, wake);
  {
    std::lock_guard lock(mu_);
    // A deadline already reached is woken here and never enters pending_; otherwise the wait would
    // hang until some later Advance. At steady time 1000h, a deadline of exactly 1000h counts as
    // reached.
    if (steady_ >= deadline) {
      w.Wake(base::WakeReason::kDeadline);
    } else {
      pending_.push_back({deadline, &w});
    }
  }
  changed_.notify_all();
  // Blocks without mu_, which Advance needs to wake this waiter.
  const auto why = w.Wait();
  {
    std::lock_guard lock(mu_);
    // Must run before w is destroyed, or Advance could follow a dangling pointer. After a deadline
    // wake by Advance the entry is already gone.
    std::erase_if(pending_, [&w](const Pending& p) { return p.waiter == &w; });
  }
  changed_.notify_all();
  // A stop takes precedence even when the deadline or wake came first.
  if (stop.stopped()) return base::WakeReason::kStopped;
  return why;
}

void FakeClock::Advance(std::chrono::steady_clock::duration delta) {
  std::lock_guard lock(mu_);
  steady_ += delta;
  wall_ += std::chrono::duration_cast<base::WallTime::duration>(delta);
  // Woken and removed under mu_, so Waiters() is exact once Advance returns; a wait leaves
  // pending_ under mu_ before its waiter goes away.
  std::erase_if(pending_, [this](const Pending& p) {
    if (p.deadline > steady_) return false;
    p.waiter->Wake(base::WakeReason::kDeadline);
    return true;
  });
  changed_.notify_all();
}

void FakeClock::SetWallTime(base::WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool FakeClock::WaitForWaiters(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pending_.size() >= n; });
}

std::optional<base::SteadyTime> FakeClock::NextDeadline() const {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  return std::min_element(pending_.begin(), pending_.end(),
                          [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; })
      ->deadline;
}

}  // namespace testing
