#include "base/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Advances the fake clock in small steps while some Take waits, until `done`; returns how far.
std::chrono::milliseconds drive(testing::FakeClock& clock, const std::atomic<bool>& done) {
  std::chrono::milliseconds advanced{0};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (!clock.WaitForWaiters(1, 20ms)) continue;
    clock.Advance(10ms);
    advanced += 10ms;
  }
  EXPECT_TRUE(done) << "a Take never ended";
  return advanced;
}

// The cap holds for the sum of all callers, and a piece passes at once while nothing is owed.
TEST(RateLimiter, OneBudgetForAllCallers) {
  testing::FakeClock clock;
  RateLimiter limiter(clock);
  const RateLimiter::RateFn kilobytePerSecond = [] { return int64_t{1000}; };
  StopSignal never;
  ASSERT_TRUE(limiter.Take(1000, kilobytePerSecond, never));  // nothing owed: at once

  // Two callers, two pieces of 1000 bytes each, after the one already owed: 4 seconds in all.
  std::atomic<int> left{2};
  std::atomic<bool> done{false};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      EXPECT_TRUE(limiter.Take(1000, kilobytePerSecond, never));
      EXPECT_TRUE(limiter.Take(1000, kilobytePerSecond, never));
      if (--left == 0) done = true;
    });
  }
  const auto took = drive(clock, done);
  callers.clear();
  EXPECT_GE(took, 3900ms);
  EXPECT_LE(took, 4300ms);
}

// A changed cap counts for the bytes still waiting: none lets them pass at once, a higher one
// shortens the wait.
TEST(RateLimiter, AChangedCapCountsForTheBytesWaiting) {
  testing::FakeClock clock;
  RateLimiter limiter(clock);
  std::atomic<int64_t> cap{10};
  const RateLimiter::RateFn rate = [&] { return cap.load(); };
  StopSignal never;
  ASSERT_TRUE(limiter.Take(1000, rate, never));  // now 100 seconds owed at 10 B/s

  std::atomic<bool> done{false};
  std::jthread waiting([&] {
    EXPECT_TRUE(limiter.Take(1000, rate, never));
    done = true;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  cap = 10000;  // 0.1 seconds owed now
  EXPECT_LE(drive(clock, done), 200ms);
  waiting.join();

  done = false;
  cap = 1;
  std::jthread second([&] {
    EXPECT_TRUE(limiter.Take(1000, rate, never));
    done = true;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  cap = 0;
  EXPECT_LE(drive(clock, done), RateLimiter::kRecheck + 10ms);
}

// A stop ends a wait for the budget.
TEST(RateLimiter, AStopEndsTheWait) {
  testing::FakeClock clock;
  RateLimiter limiter(clock);
  const RateLimiter::RateFn slow = [] { return int64_t{1}; };
  StopSignal stop;
  ASSERT_TRUE(limiter.Take(100, slow, stop));
  std::atomic<bool> ended{false};
  std::jthread waiting([&] {
    EXPECT_FALSE(limiter.Take(100, slow, stop));
    ended = true;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  stop.Stop();
  waiting.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(limiter.Take(1, slow, stop));
}

}  // namespace
}  // namespace base
