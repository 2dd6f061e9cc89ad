#pragma once

// RateLimiter lets bytes pass at a cap given at each call, over all its callers together: every
// transfer of one direction draws from one limiter, so the cap holds for their sum, not for each.
//
// The budget: a piece passes as soon as nothing is owed, and what it takes beyond the saved budget
// is owed and paid for by the wait of the next piece; an idle spell saves up at most kBurst of
// the cap. So over any stretch the bytes passed stay within the cap times the time plus one piece
// per caller and the burst.
//
// Threads: Take may be called from any thread. A waiting Take looks at the cap again at least every
// kRecheck, so a changed cap (a lower one, a higher one, none) counts for the bytes still waiting.
// Ownership: borrows the clock, which outlives it. Blocking: Take waits for the budget, or until the
// stop signal is given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/stop_signal.h"

namespace base {

class RateLimiter {
 public:
  // The cap in bytes per second at the moment of the call; 0 or less: no cap.
  using RateFn = std::function<int64_t()>;

  static constexpr std::chrono::milliseconds kRecheck{50};
  static constexpr std::chrono::milliseconds kBurst{100};

  explicit RateLimiter(Clock& clock = RealClock()) : clock_(clock) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Waits until `bytes` may pass under the cap `rate` gives; false when `stop` came first (the
  // bytes are then not taken).
  bool Take(size_t bytes, const RateFn& rate, const StopSignal& stop);

 private:
  Clock& clock_;
  Mutex mu_;
  double balance_ GUARDED_BY(mu_) = 0;  // bytes saved (positive) or owed (negative)
  SteadyTime last_ GUARDED_BY(mu_){};   // when balance_ was brought up to date
};

}  // namespace base
