#include "engine/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fake_clock.h"
#include "manual_executor.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using watcher::EventType;

watcher::Event local(std::string path, EventType type = EventType::kModify) {
  return {.Path = std::move(path), .Type = type};
}

// What a message is, as one line: "local /a modify", "remote 3", "rescan /", "catch-up", ...
std::string describe(const Message& m) {
  if (auto* l = std::get_if<msg::Local>(&m))
    return "local " + l->event.Path + " " + std::string(ToString(l->event.Type));
  if (auto* r = std::get_if<msg::Remote>(&m)) return "remote " + std::to_string(r->change.Seq);
  if (auto* s = std::get_if<msg::Rescan>(&m)) return "rescan " + s->path;
  if (std::holds_alternative<msg::CatchUp>(m)) return "catch-up";
  if (std::holds_alternative<msg::Pause>(m)) return "pause";
  if (auto* r = std::get_if<msg::Resume>(&m)) return r->wasPaused ? "resume" : "retry";
  if (std::holds_alternative<msg::TransferDone>(m)) return "transfer done";
  return "other";
}

std::vector<std::string> drain(Inbox& inbox) {
  std::vector<std::string> out;
  while (auto m = inbox.Pop()) out.push_back(describe(*m));
  return out;
}

TEST(Inbox, LocalEventsCoalescePerPathKeepingTheLatest) {
  Inbox inbox(8);
  inbox.PushLocal(local("/a", EventType::kCreate));
  inbox.PushLocal(local("/b"));
  inbox.PushLocal(local("/a", EventType::kDelete));
  // A rescan of a folder is kept apart from the events of its path.
  inbox.PushLocal(local("/a", EventType::kRescan));
  EXPECT_EQ(inbox.BoundedCount(), 3u);
  EXPECT_EQ(drain(inbox),
            (std::vector<std::string>{"local /a delete", "local /b modify", "local /a rescan"}));
  EXPECT_EQ(inbox.BoundedCount(), 0u);
}

TEST(Inbox, LocalEventsBeyondTheBoundBecomeOneRescanOfEverything) {
  Inbox inbox(3);
  inbox.PushRemote({.Seq = 1});
  inbox.PushLocal(local("/a"));
  inbox.PushLocal(local("/b"));
  // Full: a new path does not fit, and the queued local events give way to one rescan.
  inbox.PushLocal(local("/c"));
  EXPECT_EQ(inbox.BoundedCount(), 1u);
  // Later events are covered by the rescan still due.
  inbox.PushLocal(local("/d"));
  inbox.Push(msg::Pause{});
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"rescan /", "remote 1", "pause"}));
  // Once it is handed out, events queue again.
  inbox.PushLocal(local("/e"));
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"local /e modify"}));
}

TEST(Inbox, RemoteChangesBeyondTheBoundAreDroppedForACatchUp) {
  Inbox inbox(2);
  for (int64_t seq = 1; seq <= 5; ++seq) inbox.PushRemote({.Seq = seq});
  inbox.Push(msg::TransferDone{});  // the engine's own messages are always taken
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"catch-up", "remote 1", "remote 2", "transfer done"}));
  EXPECT_TRUE(inbox.Empty());
}

// A handler that records what it was given and keeps one deadline.
class Recorder final : public Loop::Handler {
 public:
  void Handle(Message m) override {
    seen.push_back(describe(m));
    handled.Stop();
  }
  std::optional<base::SteadyTime> NextDeadline() override { return deadline; }
  void Due(base::SteadyTime now) override {
    seen.push_back("due");
    if (deadline && *deadline <= now) deadline.reset();
  }

  std::vector<std::string> seen;
  std::optional<base::SteadyTime> deadline;
  base::StopSignal handled;  // given at the first message handled
};

TEST(Loop, HandlesMessagesInOrderThenDeadlinesStepByStep) {
  testing::FakeClock clock;
  testing::ManualExecutor executor;
  base::StopSignal stop;
  Inbox inbox;
  Recorder handler;
  Loop loop(handler, inbox, clock, stop);

  handler.deadline = clock.SteadyNow() + 10s;
  inbox.Push(msg::Pause{});
  inbox.PushRemote({.Seq = 7});
  executor.Post([&] { inbox.Push(msg::TransferDone{}); });  // a task reporting back
  executor.RunAll();
  inbox.Push(msg::Resume{.wasPaused = true});
  while (loop.Step()) {
  }
  EXPECT_EQ(handler.seen, (std::vector<std::string>{"pause", "remote 7", "transfer done", "resume"}));
  // Nothing is due before the deadline; once the clock reaches it, a step acts on it, and then
  // the loop has nothing left to do.
  EXPECT_FALSE(loop.Step());
  clock.Advance(10s);
  EXPECT_TRUE(loop.Step());
  EXPECT_EQ(handler.seen.back(), "due");
  EXPECT_FALSE(loop.Step());
}

TEST(Loop, ADeadlineWakesTheWaitingLoopWithoutAMessage) {
  testing::FakeClock clock;
  base::StopSignal stop;
  Inbox inbox;
  Recorder handler;
  handler.deadline = clock.SteadyNow() + 1min;
  Loop loop(handler, inbox, clock, stop);
  std::thread runner([&] { loop.Run(); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.NextDeadline(), handler.deadline);  // it waits for exactly its deadline
  clock.Advance(1min);
  // Acted on, it waits again, now without a deadline of its own.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  stop.Stop();
  runner.join();
  EXPECT_EQ(handler.seen, (std::vector<std::string>{"due"}));
}

TEST(Loop, AMessageAndAStopEachEndAWaitAtOnce) {
  testing::FakeClock clock;
  base::StopSignal stop;
  Inbox inbox;
  Recorder handler;
  Loop loop(handler, inbox, clock, stop);
  std::thread runner([&] { loop.Run(); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  inbox.Push(msg::Pause{});
  // The clock never moves: the message alone woke it.
  ASSERT_TRUE(handler.handled.WaitFor(10s));
  stop.Stop();
  runner.join();  // the stop ended the wait, with no deadline anywhere near
  EXPECT_EQ(handler.seen, (std::vector<std::string>{"pause"}));
  EXPECT_FALSE(loop.Step());  // a stopped loop does nothing more
}

}  // namespace
}  // namespace engine
