#pragma once

// Scheduler runs a whole simulated world in one thread: every piece of work is a task posted for a
// moment of simulated time, and among the tasks that are due, a random source seeded once decides
// which runs next. A world run twice from the same seed takes the same steps in the same order, so a
// failure found once is replayed exactly.
//
// Actors: each task belongs to an actor (a device's loop, a transfer worker, the service's event
// pump), which stands for one thread of the real system. A task that blocks (a clock wait, a network
// exchange) lets the scheduler run other actors' tasks meanwhile (a nested step), never its own
// actor's: a thread that waits does nothing else. Actor 0 belongs to nobody and is never busy.
//
// Time: SimClock is the one clock of the world; its time moves only when the scheduler has nothing
// due and jumps to the next task or deadline, so an hour of quiet costs nothing.
//
// Threads: one thread only; nothing here is thread-safe, by design.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"

namespace sim {

using Duration = std::chrono::steady_clock::duration;
using Actor = uint64_t;

class Scheduler {
 public:
  using Task = std::function<void()>;

  explicit Scheduler(uint64_t seed);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  base::SteadyTime Now() const { return now_; }
  base::WallTime WallNow() const;

  // Queues `task` for `actor`, due `delay` from now; returns an id for Cancel. `label` names the
  // step in the trace.
  uint64_t Post(Actor actor, std::string label, Task task, Duration delay = Duration::zero());
  // Removes a task that has not run; false when it ran already or was cancelled.
  bool Cancel(uint64_t id);

  // Runs one task: one of those due now whose actor is not busy, picked at random; when none is due,
  // time jumps to the earliest runnable task, but never past `limit`. False when nothing ran (time
  // is then at `limit`, or unchanged when no runnable task is left at all and `limit` is the end of time).
  bool Step(base::SteadyTime limit = base::SteadyTime::max());
  // Moves time forward to `t` without running anything (tasks due meanwhile run late).
  void AdvanceTo(base::SteadyTime t) {
    if (t > now_) now_ = t;
  }
  // Steps until `done` holds, nothing is left to run, or time reaches `limit`; returns done().
  bool RunUntil(const std::function<bool()>& done, base::SteadyTime limit = base::SteadyTime::max());
  // Steps until no task is left or time reaches `limit`; true when none is left.
  bool RunUntilIdle(base::SteadyTime limit = base::SteadyTime::max());

  // The actor of the task running now (0 outside tasks).
  Actor Current() const { return stack_.empty() ? 0 : stack_.back(); }
  // A new actor id, for a simulated thread.
  Actor NewActor() { return next_actor_++; }
  size_t PendingTasks() const { return tasks_.size(); }
  // How deep nested steps go right now (0 at the top level).
  size_t Depth() const { return stack_.size(); }

  // The world's one random source: every random choice of a world draws from it, so the seed
  // decides everything.
  std::mt19937_64& Rng() { return rng_; }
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
  struct Entry {
    Actor actor;
    std::string label;
    Task task;
  };
  // Ordered by due time, then by posting order: the ids give a stable order for equal times.
  using Key = std::pair<base::SteadyTime, uint64_t>;

  bool busy(Actor a) const;
  void run(std::map<Key, Entry>::iterator it);

  std::mt19937_64 rng_;
  base::SteadyTime now_;
  std::map<Key, Entry> tasks_;
  std::map<uint64_t, base::SteadyTime> due_of_;  // id -> due time, for Cancel
  std::vector<Actor> stack_;
  Actor next_actor_ = 1;
  uint64_t next_id_ = 1;
  bool keep_trace_ = false;
  std::vector<std::string> trace_;
  uint64_t digest_ = 1469598103934665603ull;
  uint64_t steps_ = 0;
};

// The world's clock. A wait steps the scheduler (other actors' tasks) until its deadline, its stop
// signal or its Wakeup; a wait outside any task, or one that nothing else can end, simply moves
// time to the deadline.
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
