#pragma once

// Scheduler runs a whole simulated world in one thread: every piece of work is a task posted for a
// moment of simulated time, and among the tasks that are due, a random source seeded once decides
// which runs next. A world run twice from the same seed takes the same steps in the same order, so a
// failure found once is replayed exactly.
//
// Blocking: code written for threads blocks (a clock wait, a network exchange, a loop that runs
// until it is stopped). Each task therefore runs on a stack of its own (a fiber, switched with
// swapcontext in this one thread), as a thread of the real system would: a task that blocks through
// Block() gives the thread back to the scheduler, which runs other tasks and resumes the blocked one
// once its wait ends (its deadline passed, its stop signal or Wakeup fired), again in an order the
// seed decides. Only the simulation's own seams block this way; code that blocks on a mutex or a
// condition variable held by another task would hang the world, so nothing simulated may hold a
// lock while it calls out (the rule the daemon keeps anyway).
//
// Actors: each task belongs to an actor; the tasks of one actor run one after the other, never side
// by side (a task posted while another of its actor is blocked waits for it). Actor 0 belongs to
// nobody: its tasks run side by side, as tasks given to an executor that starts a thread for each.
//
// Time: SimClock is the one clock of the world; its time moves only when nothing is ready and jumps
// to the next due task or deadline, so an hour of quiet costs nothing.
//
// Lifetime: a world ends by letting its blocked tasks finish (stop what runs until stopped, then
// run the scheduler until idle); a task still blocked when the scheduler goes away is abandoned
// with its stack and never resumed.
//
// Threads: one thread only; nothing here is thread-safe, by design.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/waiter.h"

namespace sim {

using Duration = std::chrono::steady_clock::duration;
using Actor = uint64_t;

class Scheduler {
 public:
  using Task = std::function<void()>;

  explicit Scheduler(uint64_t seed);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  base::SteadyTime Now() const { return now_; }
  base::WallTime WallNow() const;

  // Queues `task` for `actor`, due `delay` from now; returns an id for Cancel. `label` names the
  // step in the trace.
  uint64_t Post(Actor actor, std::string label, Task task, Duration delay = Duration::zero());
  // Removes a task that has not started; false when it started already or was cancelled.
  bool Cancel(uint64_t id);

  // Runs one step: starts a due task or resumes a blocked one whose wait has ended, picked at random
  // among all that are ready, until it finishes or blocks. When nothing is ready, time jumps to the
  // earliest due task or deadline, but never past `limit`. False when nothing ran (time is then at
  // `limit`, unless `limit` is the end of time).
  bool Step(base::SteadyTime limit = base::SteadyTime::max());
  // Steps until `done` holds, nothing is left, or time reaches `limit`; returns done().
  bool RunUntil(const std::function<bool()>& done, base::SteadyTime limit = base::SteadyTime::max());
  // Steps until no task is queued or blocked, or time reaches `limit`; true when none is left.
  bool RunUntilIdle(base::SteadyTime limit = base::SteadyTime::max());

  // Blocks the running task until `w` is woken or time reaches `deadline`; kDeadline for the latter.
  // Outside a task (the test's own code) it steps the world meanwhile instead.
  base::WakeReason Block(base::Waiter& w, base::SteadyTime deadline);
  bool InTask() const { return current_ != nullptr; }

  // A new actor id, for something that stands for one thread.
  Actor NewActor() { return next_actor_++; }
  size_t QueuedTasks() const { return tasks_.size(); }
  size_t BlockedTasks() const { return blocked_.size(); }

  // The world's one random source: every random choice of a world draws from it, so the seed
  // decides everything.
  std::mt19937_64& Rng() { return rng_; }
  void Reseed(uint64_t seed) { rng_.seed(seed); }
  // A number in [0, n).
  uint64_t Below(uint64_t n);
  // True with probability `p`.
  bool Chance(double p);

  // One line per step ("<milliseconds> <label>"), kept when tracing is on; a digest of every step
  // either way, for comparing two runs cheaply.
  void KeepTrace(bool on) { keep_trace_ = on; }
  const std::vector<std::string>& Trace() const { return trace_; }
  uint64_t Digest() const { return digest_; }
  uint64_t Steps() const { return steps_; }

 private:
  struct Fiber;
  struct Entry {
    Actor actor;
    std::string label;
    Task task;
  };
  // Ordered by due time, then by posting order: the ids give a stable order for equal times.
  using Key = std::pair<base::SteadyTime, uint64_t>;

  bool busy(Actor a) const;
  void note(const std::string& label);
  void start(std::map<Key, Entry>::iterator it);
  void resume(Fiber* f);
  void switchTo(Fiber* f);
  static void entry();

  std::mt19937_64 rng_;
  base::SteadyTime now_;
  std::map<Key, Entry> tasks_;
  std::map<uint64_t, base::SteadyTime> due_of_;  // id -> due time, for Cancel
  std::map<Actor, int> live_;                    // actor -> its tasks started and not finished
  std::vector<Fiber*> blocked_;                  // in the order they blocked
  std::vector<std::unique_ptr<Fiber>> fibers_;   // every fiber alive
  std::vector<void*> spare_stacks_;
  Fiber* current_ = nullptr;
  Fiber* finished_ = nullptr;  // the fiber that just ended, freed once the scheduler runs again
  void* main_context_ = nullptr;
  const void* main_stack_bottom_ = nullptr;
  size_t main_stack_size_ = 0;
  void* main_tsan_ = nullptr;  // the thread sanitizer's record of the thread's own stack
  Actor next_actor_ = 1;
  uint64_t next_id_ = 1;
  bool keep_trace_ = false;
  std::vector<std::string> trace_;
  uint64_t digest_ = 1469598103934665603ull;
  uint64_t steps_ = 0;
};

// Runs what a component hands to its executor: each task at once as an actor of its own, as an
// executor that starts a thread per task would, so tasks that block wait side by side.
// A wait for other tasks (Await) blocks only the waiting task.
class SimExecutor final : public base::Executor {
 public:
  SimExecutor(Scheduler& sched, std::string label) : sched_(sched), label_(std::move(label)) {}
  void Post(std::function<void()> task) override { sched_.Post(sched_.NewActor(), label_, std::move(task)); }
  base::WakeReason Await(base::Waiter& w) override { return sched_.Block(w, base::SteadyTime::max()); }

 private:
  Scheduler& sched_;
  const std::string label_;
};

// The world's clock. A wait inside a task blocks that task (see Scheduler::Block); a wait outside
// any task steps the world until it ends.
class SimClock final : public base::Clock {
 public:
  explicit SimClock(Scheduler& sched) : sched_(sched) {}

  base::WallTime Now() const override { return sched_.WallNow(); }
  base::SteadyTime SteadyNow() const override { return sched_.Now(); }
  base::WakeReason WaitUntil(base::SteadyTime deadline, const base::StopSignal& stop,
                             base::Wakeup* wake = nullptr) override;

 private:
  Scheduler& sched_;
};

}  // namespace sim
