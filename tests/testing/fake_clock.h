#pragma once

// FakeClock: a base::Clock whose time moves only when the test advances it. A wait ends when an
// Advance carries the clock to or past its deadline, or by its stop signal or Wakeup as with the
// real clock. Tests wait for the code under test to block (WaitForWaiters) before they advance,
// so no test sleeps and none depends on the machine's speed.
//
// Threads: everything is thread-safe. Lifetime: outlives every wait on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace testing {

class FakeClock final : public base::Clock {
 public:
  // Starts at an arbitrary fixed calendar time (2025-03-01T12:00:00Z) and steady time.
  FakeClock();

  base::WallTime Now() const override;
  base::SteadyTime SteadyNow() const override;
  base::WakeReason WaitUntil(base::SteadyTime deadline, const base::StopSignal& stop,
                             base::Wakeup* wake = nullptr) override;

  // Moves both times forward by `delta` and wakes the waits whose deadline is now reached; when it
  // returns, Waiters() no longer counts them.
  void Advance(std::chrono::steady_clock::duration delta);
  // Sets the calendar time alone (a user changing the clock); steady time and waits are untouched.
  void SetWallTime(base::WallTime t);

  // Number of waits blocked right now.
  size_t Waiters() const;
  // Blocks (in real time, at most `timeout`) until at least `n` waits are blocked; false on timeout.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The earliest deadline among the blocked waits, if any.
  std::optional<base::SteadyTime> NextDeadline() const;

 private:
  struct Pending {
    base::SteadyTime deadline;
    base::Waiter* waiter;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a wait began or ended
  base::WallTime wall_;                      // guarded by mu_
  base::SteadyTime steady_;                  // guarded by mu_
  std::vector<Pending> pending_;             // guarded by mu_
};

}  // namespace testing
