/*
 * Exercises error and result values, the stop signal, the wait group, the bounded queue and system
 * error texts. The concurrent tests start threads that block on a primitive, release them from the
 * test thread, and join or wait before reading what they counted. No sleeps line the threads up: a
 * thread that reaches its wait late finds the condition already true, so the expectations hold in
 * either order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Error, WrapReadsOutermostFirstAndKeepsCode) {
  // Each Wrap puts its phrase in front of the text so far and passes the code on, so the last
  // phrase added reads first.
  Error e = Error("connection refused", ErrorCode::kTimeout).Wrap("fetch manifest").Wrap("start engine");
  EXPECT_EQ(e.message(), "start engine: fetch manifest: connection refused");
  EXPECT_TRUE(e.Is(ErrorCode::kTimeout));
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(ok->size(), 1u);

  Result<std::string> bad = Error("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "boom");

  // A default-constructed Status is a success; only construction from an Error makes it fail.
  Status fine;
  EXPECT_TRUE(fine);
  Status failed = Error("nope", ErrorCode::kNotFound);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrorCode::kNotFound));
}

TEST(ResultDeathTest, ValueOfErrorIsABug) {
  Result<int> bad = Error("boom");
  // The pattern is a regular expression matched against the dying child's stderr, hence the
  // escaped parentheses.
  EXPECT_DEATH((void)bad.value(), "bug: value\\(\\) on a Result that holds an error");
}

TEST(StopSignal, WakesEveryWaiterOnceAndStaysStopped) {
  StopSignal stop;
  EXPECT_FALSE(stop.WaitFor(1ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      stop.Wait();
      ++woken;
    });
  stop.Stop();
  stop.Stop();  // a second stop does nothing
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(stop.stopped());
  EXPECT_TRUE(stop.WaitFor(1h));  // returns at once
}

TEST(WaitGroup, WaitReturnsWhenEveryTaskHasEnded) {
  WaitGroup wg;
  StopSignal release;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    Go(wg, [&] {
      release.Wait();
      ++finished;
    });
  }
  // No task can end before release is stopped, so the count is exactly 4 here even if some threads
  // have not run yet.
  EXPECT_EQ(wg.count(), 4);
  EXPECT_FALSE(wg.WaitFor(10ms));
  release.Stop();
  wg.Wait();
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(wg.count(), 0);
}

// An executor whose waits are counted; the first one releases the tasks waited for, so that they
// end while the wait is under way.
class ReleasingExecutor final : public Executor {
 public:
  explicit ReleasingExecutor(StopSignal& release) : release_(release) {}
  void Post(std::function<void()> task) override { Go(tasks_, std::move(task)); }
  WakeReason Await(Waiter& w) override {
    ++awaits;
    // The stop must come before the wait: the tasks block on this signal, so waiting first would
    // never end. Later calls repeat it without effect.
    release_.Stop();
    return w.Wait();
  }
  std::atomic<int> awaits{0};

 private:
  StopSignal& release_;
  WaitGroup tasks_;
};

TEST(WaitGroup, AWaitThroughAnExecutorWaitsItsWayUntilEveryTaskHasEnded) {
  WaitGroup wg;
  StopSignal release;
  ReleasingExecutor ex(release);
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    Go(wg, [&] {
      release.Wait();
      ++finished;
    });
  }
  // Nothing else in this test stops release, so a Wait that blocked without going through Await
  // would hang here.
  wg.Wait(ex);
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(wg.count(), 0);
  EXPECT_GE(ex.awaits, 1);
  // Nothing counted: no wait at all.
  const int before = ex.awaits;
  wg.Wait(ex);
  EXPECT_EQ(ex.awaits, before);
}

TEST(BoundedQueue, TryPushDropsWhenFullAndPopKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  // Two items are not below the capacity of 2, so 3 is dropped and the timed pop below finds
  // nothing.
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.PopFor(1ms), std::nullopt);
}

TEST(BoundedQueue, PushBlocksWhileFullUntilAPop) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(2));
    pushed = true;
  });
  // The producer cannot have added 2 yet, since 1 fills the only slot; this pop makes the room it
  // needs.
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.Pop(), 2);
}

// A timed wait ends as soon as what it waits for happens on another thread, not at its deadline
// (a failure here takes a minute).
TEST(TimedWaits, EndWhenTheirConditionComesTrueOnAnotherThread) {
  const auto start = std::chrono::steady_clock::now();
  BoundedQueue<int> q(1);
  StopSignal stop;
  WaitGroup wg;
  StopSignal release;
  // Keeps one task counted until release is stopped, so that the wait on wg depends on the other
  // thread.
  Go(wg, [&] { release.Wait(); });
  std::thread other([&] {
    EXPECT_TRUE(q.Push(5));
    stop.Stop();
    release.Stop();
  });
  EXPECT_EQ(q.PopFor(60s), 5);
  EXPECT_TRUE(stop.WaitFor(60s));
  EXPECT_TRUE(wg.WaitFor(60s));
  other.join();
  // Half of one 60 s timeout: a single wait that ran to its deadline would already exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(BoundedQueue, CloseWakesBlockedCallersAndDrains) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(7));
  // With 7 filling the queue, this push fails whether it is blocked when Close comes or starts
  // afterwards.
  std::thread blockedProducer([&] { EXPECT_FALSE(q.Push(8)); });
  BoundedQueue<int> empty(1);
  std::thread blockedConsumer([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  q.Close();
  empty.Close();
  blockedProducer.join();
  blockedConsumer.join();
  EXPECT_FALSE(q.TryPush(9));
  EXPECT_EQ(q.Pop(), 7);  // what was queued before the close is still delivered
  EXPECT_EQ(q.Pop(), std::nullopt);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(SystemError, NamesOperationPathAndReasonInLowerCase) {
  Error e = SystemError("open", "/a/b", ENOENT);
  EXPECT_EQ(e.message(), "open /a/b: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorCode::kNotFound));
  // An empty path is left out together with its space, so the colon follows the operation
  // directly.
  EXPECT_EQ(SystemError("listen", "", EACCES).message(), "listen: permission denied");
}

}  // namespace
}  // namespace base
