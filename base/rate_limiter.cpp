/*
 * Meters bytes through a balance shared by the callers under a mutex. A pass of Take credits the
 * time elapsed, then either charges the piece or works out a wait, sleeps with the lock released
 * and tries again with a fresh cap.
 */
#include "base/rate_limiter.h"

#include <algorithm>

namespace base {

bool RateLimiter::Take(size_t bytes, const RateFn& rate, const StopSignal& stop) {
  for (;;) {
    if (stop.stopped()) return false;
    const int64_t cap = rate ? rate() : 0;
    std::chrono::nanoseconds wait{};
    {
      MutexLock lock(mu_);
      const SteadyTime now = clock_.SteadyNow();
      if (cap <= 0) {
        balance_ = 0;
        last_ = now;
        return true;
      }
      const double perSecond = static_cast<double>(cap);
      if (last_ != SteadyTime{}) {
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        balance_ = std::min(balance_ + elapsed * perSecond,
                            perSecond * std::chrono::duration<double>(kBurst).count());
      }
      last_ = now;
      // The piece may overdraw: at 1000 B/s, 1000 bytes taken from 0 leave -1000, one second owed,
      // which the next caller waits out in steps of at most 50 ms.
      if (balance_ >= 0) {
        balance_ -= static_cast<double>(bytes);
        return true;
      }
      const auto owed = std::chrono::duration<double>(-balance_ / perSecond);
      wait = std::min<std::chrono::nanoseconds>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(owed) + std::chrono::nanoseconds(1), kRecheck);
    }
    if (clock_.WaitFor(wait, stop) == WakeReason::kStopped) return false;
  }
}

}  // namespace base
