/*
 * Checks one waiting contract against both the real and the fake clock, then what is particular to
 * each. The shared tests put a wait on another thread, end it through a StopSignal or a Wakeup,
 * and read the reason from the future. On the fake clock they first wait until the waiter is
 * registered. On the real clock the signal may come before the wait, which still gives the same
 * reason because both sources remember it.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fake_clock.h"

using namespace std::chrono_literals;

namespace base {
namespace {

// The contract every clock keeps: a stop or a Wakeup ends a wait at once, whatever its deadline.
class AnyClock : public ::testing::TestWithParam<bool> {
 protected:
  AnyClock() : fake_(std::make_unique<::testing::FakeClock>()) {}
  Clock& clock() { return GetParam() ? static_cast<Clock&>(*fake_) : RealClock(); }

  // Built for both parameters; tests touch it directly only when GetParam() is true, to count
  // waiters and advance time.
  std::unique_ptr<::testing::FakeClock> fake_;
};

TEST_P(AnyClock, StopEndsAWaitAtOnceBeforeAndDuringIt) {
  StopSignal early;
  early.Stop();
  EXPECT_EQ(clock().WaitFor(1h, early), WakeReason::kStopped);

  StopSignal stop;
  // A future from std::async blocks in its destructor until the task ends. Declared after `stop`,
  // it is destroyed first, so the signal outlives the wait that refers to it.
  auto waited = std::async(std::launch::async, [&] { return clock().WaitFor(1h, stop); });
  if (GetParam()) {
    ASSERT_TRUE(fake_->WaitForWaiters(1));
  }
  stop.Stop();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), WakeReason::kStopped);
  if (GetParam()) {
    EXPECT_EQ(fake_->Waiters(), 0u);
  }
}

TEST_P(AnyClock, WakeupEndsAWaitAndANotifyWithoutWaiterIsKeptOnce) {
  StopSignal stop;
  Wakeup wake;
  auto waited = std::async(std::launch::async, [&] { return clock().WaitFor(1h, stop, &wake); });
  if (GetParam()) {
    ASSERT_TRUE(fake_->WaitForWaiters(1));
  }
  wake.Notify();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), WakeReason::kNotified);

  // Two notifications while nobody waits wake the next wait only: the one after it runs to its deadline.
  wake.Notify();
  wake.Notify();
  // pending_ is a flag, not a count, so both notifications collapse into one, which this wait's
  // Subscribe uses up.
  EXPECT_EQ(clock().WaitFor(1h, stop, &wake), WakeReason::kNotified);
  if (GetParam()) {
    auto next = std::async(std::launch::async, [&] { return clock().WaitFor(1s, stop, &wake); });
    ASSERT_TRUE(fake_->WaitForWaiters(1));
    fake_->Advance(1s);
    EXPECT_EQ(next.get(), WakeReason::kDeadline);
  } else {
    EXPECT_EQ(clock().WaitFor(1ms, stop, &wake), WakeReason::kDeadline);
  }
}

TEST_P(AnyClock, StopWinsOverAWakeupThatFiredToo) {
  StopSignal stop;
  Wakeup wake;
  wake.Notify();
  stop.Stop();
  // The real clock subscribes to the stop first and checks it again after the wait, so the kept
  // notification cannot hide it.
  EXPECT_EQ(clock().WaitFor(1h, stop, &wake), WakeReason::kStopped);
}

INSTANTIATE_TEST_SUITE_P(Clocks, AnyClock, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Fake" : "Real"; });

TEST(RealClock, WaitEndsAtItsDeadlineNotBefore) {
  StopSignal stop;
  const auto start = RealClock().SteadyNow();
  EXPECT_EQ(RealClock().WaitFor(30ms, stop), WakeReason::kDeadline);
  // `start` is read before WaitFor computes its deadline, so the elapsed time cannot be less than
  // the delay.
  EXPECT_GE(RealClock().SteadyNow() - start, 30ms);
}

TEST(FakeClock, WaitsWakeOnlyWhenAdvancedPastTheirDeadlineInDeadlineOrder) {
  ::testing::FakeClock clock;
  StopSignal stop;
  const auto start = clock.SteadyNow();
  auto shortWait = std::async(std::launch::async, [&] { return clock.WaitUntil(start + 5s, stop); });
  auto longWait = std::async(std::launch::async, [&] { return clock.WaitUntil(start + 60s, stop); });
  ASSERT_TRUE(clock.WaitForWaiters(2));
  EXPECT_EQ(clock.NextDeadline(), start + 5s);

  // One millisecond short of the 5s deadline: both waits must still be there, and the next 1ms
  // step releases just the shorter one.
  clock.Advance(4999ms);
  EXPECT_EQ(clock.Waiters(), 2u);  // exact once Advance returns
  clock.Advance(1ms);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_EQ(shortWait.get(), WakeReason::kDeadline);
  EXPECT_EQ(clock.NextDeadline(), start + 60s);

  clock.Advance(10min);
  EXPECT_EQ(longWait.get(), WakeReason::kDeadline);
  // The three advances add up: 4999ms + 1ms + 10min.
  EXPECT_EQ(clock.SteadyNow(), start + 10min + 5s);
  // A deadline already passed does not block.
  EXPECT_EQ(clock.WaitUntil(start, stop), WakeReason::kDeadline);
}

TEST(FakeClock, WallTimeMovesWithAdvanceAndCanBeSetAlone) {
  ::testing::FakeClock clock;
  const auto wall = clock.Now();
  const auto steady = clock.SteadyNow();
  clock.Advance(90s);
  EXPECT_EQ(clock.Now() - wall, 90s);
  clock.SetWallTime(wall - 24h);
  EXPECT_EQ(clock.Now(), wall - 24h);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
}

}  // namespace
}  // namespace base
