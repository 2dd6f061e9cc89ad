// The scheduler and the clock of the simulation: one seed gives one order of steps, time moves only
// by the scheduler, and a task that waits lets other actors run but never its own.

#include "scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace sim {
namespace {

// Six actors that each post a chain of steps, some of which wait on the clock in between.
std::vector<std::string> runWorld(uint64_t seed) {
  Scheduler sched(seed);
  SimClock clock(sched);
  base::StopSignal never;
  sched.KeepTrace(true);
  for (int a = 0; a < 6; ++a) {
    Actor actor = sched.NewActor();
    for (int i = 0; i < 5; ++i) {
      sched.Post(actor, "a" + std::to_string(a) + "." + std::to_string(i), [&, a, i] {
        if ((a + i) % 3 == 0) clock.WaitFor(std::chrono::milliseconds(sched.Below(20)), never);
      });
    }
  }
  sched.RunUntilIdle();
  return sched.Trace();
}

TEST(Scheduler, OneSeedOneOrder) {
  auto first = runWorld(7);
  EXPECT_EQ(first, runWorld(7));
  EXPECT_GE(first.size(), 30u);  // 30 starts, and a resume for each wait that blocked
  // Another seed picks another order (the odds of the same order of 30 steps are negligible).
  EXPECT_NE(first, runWorld(8));
}

TEST(Scheduler, TimeJumpsToTheNextTask) {
  Scheduler sched(1);
  auto start = sched.Now();
  std::vector<int> order;
  sched.Post(
      0, "late", [&] { order.push_back(2); }, 1h);
  sched.Post(
      0, "soon", [&] { order.push_back(1); }, 10ms);
  uint64_t cancelled = sched.Post(
      0, "never", [&] { order.push_back(3); }, 5ms);
  EXPECT_TRUE(sched.Cancel(cancelled));
  EXPECT_FALSE(sched.Cancel(cancelled));
  EXPECT_TRUE(sched.RunUntilIdle());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sched.Now() - start, 1h);
  // A limit stops time there and leaves later tasks waiting.
  sched.Post(
      0, "later", [] {}, 2h);
  EXPECT_FALSE(sched.RunUntilIdle(sched.Now() + 1h));
  EXPECT_EQ(sched.Now() - start, 2h);
  EXPECT_EQ(sched.QueuedTasks(), 1u);
}

TEST(Scheduler, AWaitRunsOtherActorsButNotItsOwn) {
  Scheduler sched(3);
  SimClock clock(sched);
  base::StopSignal never;
  Actor loop = sched.NewActor(), other = sched.NewActor();
  std::vector<std::string> seen;
  sched.Post(loop, "waits", [&] {
    sched.Post(loop, "own", [&] { seen.push_back("own"); });
    sched.Post(
        other, "other", [&] { seen.push_back("other"); }, 5ms);
    EXPECT_EQ(clock.WaitFor(10ms, never), base::WakeReason::kDeadline);
    seen.push_back("woke");
  });
  sched.RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"other", "woke", "own"}));
}

// Tasks that never return until stopped (a loop's Run) block side by side, as threads do: each
// resumes at its own deadlines, whichever blocked first.
TEST(Scheduler, BlockedTasksDoNotHoldEachOtherUp) {
  Scheduler sched(9);
  SimClock clock(sched);
  base::StopSignal stop;
  std::vector<std::pair<int, int64_t>> ticks;
  auto start = sched.Now();
  for (int loop = 0; loop < 2; ++loop) {
    sched.Post(sched.NewActor(), "loop", [&, loop] {
      const auto period = loop == 0 ? 10ms : 15ms;
      while (clock.WaitFor(period, stop) == base::WakeReason::kDeadline) {
        ticks.emplace_back(
            loop, std::chrono::duration_cast<std::chrono::milliseconds>(sched.Now() - start).count());
      }
    });
  }
  sched.Post(
      0, "stop", [&] { stop.Stop(); }, 35ms);
  EXPECT_TRUE(sched.RunUntilIdle());
  // Both are due at 30 ms; the seed decides which goes first.
  std::sort(ticks.begin(), ticks.end(), [](const auto& a, const auto& b) {
    return a.second < b.second || (a.second == b.second && a.first < b.first);
  });
  EXPECT_EQ(ticks, (std::vector<std::pair<int, int64_t>>{{0, 10}, {1, 15}, {0, 20}, {0, 30}, {1, 30}}));
}

TEST(Scheduler, ExecutorTasksRunSideBySide) {
  Scheduler sched(2);
  SimClock clock(sched);
  SimExecutor executor(sched, "transfer");
  base::StopSignal never;
  std::vector<int64_t> ended;
  auto start = sched.Now();
  for (int i = 0; i < 3; ++i) {
    executor.Post([&] {
      clock.WaitFor(100ms, never);
      ended.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sched.Now() - start).count());
    });
  }
  EXPECT_TRUE(sched.RunUntilIdle());
  EXPECT_EQ(ended, (std::vector<int64_t>{100, 100, 100}));
}

TEST(Scheduler, AWaitEndsAtItsWakeupOrStop) {
  Scheduler sched(4);
  SimClock clock(sched);
  base::StopSignal stop, never;
  base::Wakeup wake;
  Actor a = sched.NewActor(), b = sched.NewActor();
  base::WakeReason first{}, second{};
  base::SteadyTime woke{};
  sched.Post(a, "wait", [&] {
    first = clock.WaitFor(1h, never, &wake);
    woke = clock.SteadyNow();
    second = clock.WaitFor(1h, stop);
  });
  sched.Post(
      b, "notify", [&] { wake.Notify(); }, 3s);
  sched.Post(
      b, "stop", [&] { stop.Stop(); }, 5s);
  auto start = sched.Now();
  sched.RunUntilIdle();
  EXPECT_EQ(first, base::WakeReason::kNotified);
  EXPECT_EQ(second, base::WakeReason::kStopped);
  EXPECT_EQ(woke - start, 3s);
  EXPECT_EQ(sched.Now() - start, 5s);
}

}  // namespace
}  // namespace sim
