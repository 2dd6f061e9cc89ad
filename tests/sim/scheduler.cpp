/*
 * Runs tasks as fibers on one thread by switching between the scheduler's context and a stack per
 * task. Post queues work in a map ordered by due time; Step picks among the due tasks and the
 * blocked fibers whose wait has ended, and enters the pick through start or resume. Control comes
 * back when the task ends in entry or waits in Block, and switchTo then frees a finished fiber.
 * Simulated time moves inside Step, when nothing is ready. SimClock turns a clock wait into a
 * Block call.
 */
#include "scheduler.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define NIMBREL_SIM_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define NIMBREL_SIM_TSAN 1
#endif

namespace sim {

namespace {

// Simulated calendar time starts at a fixed moment (2026-01-01T00:00:00Z), so that every run of a
// seed sees the same times.
constexpr std::chrono::seconds kWallEpoch{1767225600};
// The zero point of the trace and of WallNow: a step taken before time has moved is noted at 0 ms.
const base::SteadyTime kSteadyEpoch = base::SteadyTime{} + std::chrono::hours(1);

// A task's stack: the engine's code under the address sanitizer takes deep frames (SQLite among
// them). Mapped lazily, so only what a task touches costs memory; one guard page below it.
constexpr size_t kStackBytes = size_t{4} << 20;

[[noreturn]] void bug(const char* what) {
  std::fprintf(stderr, "bug: %s\n", what);
  std::abort();
}

// The scheduler whose fiber is being entered: makecontext passes no pointer portably.
Scheduler* g_entering = nullptr;

}  // namespace

// Owned by fibers_ from start until switchTo sees it finished; blocked_, current_ and finished_
// hold plain pointers to it.
struct Scheduler::Fiber {
  ucontext_t ctx{};
  void* stack = nullptr;
  Actor actor = 0;
  std::string label;
  Task task;
  // While blocked:
  base::Waiter* waiter = nullptr;
  base::SteadyTime deadline{};
  // Written by Step when it finds the wait over, and returned by Block once the fiber runs again.
  base::WakeReason reason = base::WakeReason::kDeadline;
#ifdef NIMBREL_SIM_TSAN
  void* tsan = nullptr;  // the thread sanitizer's record of this stack
#endif
};

Scheduler::Scheduler(uint64_t seed) : rng_(seed), now_(kSteadyEpoch) { main_context_ = new ucontext_t{}; }

Scheduler::~Scheduler() {
  // Tasks still blocked are abandoned with their stacks (see the header).
  for (auto& f : fibers_) spare_stacks_.push_back(f->stack);
  fibers_.clear();
  for (void* s : spare_stacks_) ::munmap(s, kStackBytes);
  delete static_cast<ucontext_t*>(main_context_);
}

// Both clocks advance together: 90 simulated seconds after the start this gives 00:01:30 on the
// epoch's day.
base::WallTime Scheduler::WallNow() const {
  return base::WallTime{} +
         std::chrono::duration_cast<base::WallTime::duration>(kWallEpoch + (now_ - kSteadyEpoch));
}

// A negative delay counts as zero, so nothing is queued in the past. tasks_ and due_of_ gain and
// lose their entries together; Cancel relies on that to rebuild the key from the id.
uint64_t Scheduler::Post(Actor actor, std::string label, Task task, Duration delay) {
  uint64_t id = next_id_++;
  base::SteadyTime due = now_ + std::max(delay, Duration::zero());
  tasks_.emplace(Key{due, id}, Entry{actor, std::move(label), std::move(task)});
  due_of_.emplace(id, due);
  return id;
}

bool Scheduler::Cancel(uint64_t id) {
  auto it = due_of_.find(id);
  if (it == due_of_.end()) return false;
  tasks_.erase(Key{it->second, id});
  due_of_.erase(it);
  return true;
}

// For n of 0 or 1 the answer is 0 and nothing is drawn, so a step without a choice leaves the
// random sequence where it was.
uint64_t Scheduler::Below(uint64_t n) {
  if (n <= 1) return 0;
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
}

bool Scheduler::Chance(double p) {
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

// A blocked task still counts as live, which is what holds back its actor's later tasks. Actor 0
// is exempt.
bool Scheduler::busy(Actor a) const {
  if (a == 0) return false;
  auto it = live_.find(a);
  return it != live_.end() && it->second > 0;
}

void Scheduler::note(const std::string& label) {
  ++steps_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - kSteadyEpoch).count();
  // FNV-1a over the time and the label: two runs with equal digests took the same steps.
  auto mix = [this](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      digest_ ^= static_cast<const unsigned char*>(p)[i];
      digest_ *= 1099511628211ull;
    }
  };
  mix(&ms, sizeof ms);
  mix(label.data(), label.size());
  if (keep_trace_) trace_.push_back(std::to_string(ms) + " " + label);
}

// The first function on a new stack. It takes the scheduler from g_entering, which switchTo has
// just set.
void Scheduler::entry() {
  Scheduler* s = g_entering;
  Fiber* f = s->current_;
#ifdef NIMBREL_SIM_ASAN
  // Records the bounds of the thread's own stack, which Block and the end of this function need to
  // announce the switch back.
  __sanitizer_finish_switch_fiber(nullptr, &s->main_stack_bottom_, &s->main_stack_size_);
#endif
  f->task();
  f->task = nullptr;  // what it captured goes while its stack is still there
  --s->live_[f->actor];
  // The fiber is still running on its stack here, so it can't free itself; switchTo does so from
  // the other side.
  s->finished_ = f;
#ifdef NIMBREL_SIM_ASAN
  __sanitizer_start_switch_fiber(nullptr, s->main_stack_bottom_, s->main_stack_size_);
#endif
#ifdef NIMBREL_SIM_TSAN
  __tsan_switch_to_fiber(s->main_tsan_, 0);
#endif
  ::setcontext(static_cast<ucontext_t*>(s->main_context_));
  bug("a finished task was resumed");
}

// Returns when the fiber blocks or finishes. Steps don't nest: main_context_ holds a single return
// point, which a second switch from inside a task would overwrite.
void Scheduler::switchTo(Fiber* f) {
  if (current_ != nullptr) bug("the scheduler was stepped from inside a task");
  current_ = f;
  g_entering = this;
#ifdef NIMBREL_SIM_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack, kStackBytes);
#endif
#ifdef NIMBREL_SIM_TSAN
  if (main_tsan_ == nullptr) main_tsan_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsan, 0);
#endif
  ::swapcontext(static_cast<ucontext_t*>(main_context_), &f->ctx);
#ifdef NIMBREL_SIM_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current_ = nullptr;
  if (finished_ != nullptr) {
    Fiber* done = finished_;
    finished_ = nullptr;
    spare_stacks_.push_back(done->stack);
#ifdef NIMBREL_SIM_TSAN
    __tsan_destroy_fiber(done->tsan);
#endif
    auto it = std::find_if(fibers_.begin(), fibers_.end(), [done](const auto& p) { return p.get() == done; });
    fibers_.erase(it);
  }
}

void Scheduler::start(std::map<Key, Entry>::iterator it) {
  auto f = std::make_unique<Fiber>();
  f->actor = it->second.actor;
  f->label = std::move(it->second.label);
  f->task = std::move(it->second.task);
  // The id is read through the iterator, so this must come before the erase from tasks_.
  due_of_.erase(it->first.second);
  tasks_.erase(it);
  // A reused stack keeps its guard page, since the protection is set once, when the stack is
  // mapped.
  if (!spare_stacks_.empty()) {
    f->stack = spare_stacks_.back();
    spare_stacks_.pop_back();
  } else {
    f->stack =
        ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (f->stack == MAP_FAILED) bug("no memory for a task's stack");
    ::mprotect(f->stack, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
  }
  ::getcontext(&f->ctx);
  f->ctx.uc_stack.ss_sp = f->stack;
  f->ctx.uc_stack.ss_size = kStackBytes;
  // With no successor context, returning from entry would end the thread, so entry leaves through
  // setcontext.
  f->ctx.uc_link = nullptr;
  ::makecontext(&f->ctx, &Scheduler::entry, 0);
#ifdef NIMBREL_SIM_TSAN
  f->tsan = __tsan_create_fiber(0);
#endif
  ++live_[f->actor];
  note(f->label);
  Fiber* raw = f.get();
  fibers_.push_back(std::move(f));
  switchTo(raw);
}

void Scheduler::resume(Fiber* f) {
  blocked_.erase(std::find(blocked_.begin(), blocked_.end(), f));
  note("resume " + f->label);
  switchTo(f);
}

// Example: at 0 ms, with a task due at 5 ms and a fiber's deadline at 3 ms, the first pass finds
// nothing ready and moves time to 3 ms; the second resumes the fiber with kDeadline. With a limit
// of 2 ms, time stops at 2 ms and the result is false.
bool Scheduler::Step(base::SteadyTime limit) {
  // A deadline already past turns the wait into a poll, so the thread isn't held.
  const auto fired = [](Fiber* f) {
    return f->waiter->WaitUntil(std::chrono::steady_clock::time_point::min());
  };
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::map<Key, Entry>::iterator> ready;
    std::vector<Fiber*> woken;
    std::optional<base::SteadyTime> next;
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      // A busy actor's task must not set the next time either: time could jump to it and still
      // find nothing to run.
      if (busy(it->second.actor)) continue;
      if (it->first.first <= now_) {
        ready.push_back(it);
      } else {
        next = it->first.first;
        break;  // ordered by due time: nothing later is due sooner
      }
    }
    for (Fiber* f : blocked_) {
      if (auto r = fired(f)) {
        f->reason = *r;
        woken.push_back(f);
      } else if (f->deadline <= now_) {
        f->reason = base::WakeReason::kDeadline;
        woken.push_back(f);
      } else if (!next || f->deadline < *next) {
        next = f->deadline;
      }
    }
    size_t n = ready.size() + woken.size();
    if (n > 0) {
      // One draw covers both lists: with two ready tasks and one woken fiber, a pick of 2 means
      // woken[0].
      size_t pick = Below(n);
      if (pick < ready.size()) {
        start(ready[pick]);
      } else {
        resume(woken[pick - ready.size()]);
      }
      return true;
    }
    if (!next || *next > limit) break;
    now_ = *next;
  }
  // Time doesn't go back when the limit is already past.
  if (limit != base::SteadyTime::max() && limit > now_) now_ = limit;
  return false;
}

bool Scheduler::RunUntil(const std::function<bool()>& done, base::SteadyTime limit) {
  while (!done()) {
    if (!Step(limit)) return done();
  }
  return true;
}

bool Scheduler::RunUntilIdle(base::SteadyTime limit) {
  while (Step(limit)) {
  }
  return tasks_.empty() && blocked_.empty();
}

// A wait that has already ended returns at once, without a step or a switch, and a wakeup wins
// over a deadline that has passed too.
base::WakeReason Scheduler::Block(base::Waiter& w, base::SteadyTime deadline) {
  const auto fired = [&w] { return w.WaitUntil(std::chrono::steady_clock::time_point::min()); };
  if (auto r = fired()) return *r;
  if (now_ >= deadline) return base::WakeReason::kDeadline;
  if (current_ == nullptr) {
    // The test's own code: the world goes on until the wait ends.
    while (true) {
      // Nothing ran up to the deadline. A wait without a deadline also ends here with kDeadline
      // once the world has nothing left to run.
      if (!Step(deadline)) {
        if (auto r = fired()) return *r;
        return base::WakeReason::kDeadline;
      }
      if (auto r = fired()) return *r;
      if (now_ >= deadline) return base::WakeReason::kDeadline;
    }
  }
  Fiber* f = current_;
  f->waiter = &w;
  f->deadline = deadline;
  blocked_.push_back(f);
  // Marks the thread as back with the scheduler; switchTo refuses to enter a fiber while this is
  // set, and sets it again on resuming this one.
  current_ = nullptr;
#ifdef NIMBREL_SIM_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, main_stack_bottom_, main_stack_size_);
#endif
#ifdef NIMBREL_SIM_TSAN
  __tsan_switch_to_fiber(main_tsan_, 0);
#endif
  ::swapcontext(&f->ctx, static_cast<ucontext_t*>(main_context_));
#ifdef NIMBREL_SIM_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  f->waiter = nullptr;
  return f->reason;
}

base::WakeReason SimClock::WaitUntil(base::SteadyTime deadline, const base::StopSignal& stop,
                                     base::Wakeup* wake) {
  // Both objects live on the waiting task's own stack, so they stay valid while it is switched
  // out.
  base::Waiter w;
  base::WaitSubscription sub(w, stop, wake);
  return sched_.Block(w, deadline);
}

}  // namespace sim
