#include "scheduler.h"

#include <algorithm>
#include <utility>

#include "base/waiter.h"

namespace sim {

namespace {
// Simulated calendar time starts at a fixed moment (2026-01-01T00:00:00Z), so that every run of a
// seed sees the same times.
constexpr std::chrono::seconds kWallEpoch{1767225600};
}  // namespace

Scheduler::Scheduler(uint64_t seed) : rng_(seed), now_(base::SteadyTime{} + std::chrono::hours(1)) {}

base::WallTime Scheduler::WallNow() const {
  return base::WallTime{} + std::chrono::duration_cast<base::WallTime::duration>(
                                kWallEpoch + (now_ - (base::SteadyTime{} + std::chrono::hours(1))));
}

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

uint64_t Scheduler::Below(uint64_t n) {
  if (n <= 1) return 0;
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
}

bool Scheduler::Chance(double p) {
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

bool Scheduler::busy(Actor a) const {
  return a != 0 && std::find(stack_.begin(), stack_.end(), a) != stack_.end();
}

void Scheduler::run(std::map<Key, Entry>::iterator it) {
  Entry e = std::move(it->second);
  due_of_.erase(it->first.second);
  tasks_.erase(it);
  ++steps_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  // FNV-1a over the time and the label: two runs with equal digests took the same steps.
  auto mix = [this](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      digest_ ^= static_cast<const unsigned char*>(p)[i];
      digest_ *= 1099511628211ull;
    }
  };
  mix(&ms, sizeof ms);
  mix(e.label.data(), e.label.size());
  if (keep_trace_) trace_.push_back(std::to_string(ms) + " " + e.label);
  stack_.push_back(e.actor);
  e.task();
  stack_.pop_back();
}

bool Scheduler::Step(base::SteadyTime limit) {
  std::vector<std::map<Key, Entry>::iterator> ready;
  std::map<Key, Entry>::iterator earliest = tasks_.end();
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (busy(it->second.actor)) continue;
    if (it->first.first <= now_) {
      ready.push_back(it);
    } else {
      earliest = it;
      break;  // ordered by due time: nothing later is due sooner
    }
  }
  if (ready.empty()) {
    if (earliest == tasks_.end() || earliest->first.first > limit) {
      if (limit != base::SteadyTime::max() && limit > now_) now_ = limit;
      return false;
    }
    now_ = earliest->first.first;
    for (auto it = earliest; it != tasks_.end() && it->first.first <= now_; ++it) {
      if (!busy(it->second.actor)) ready.push_back(it);
    }
  }
  run(ready[Below(ready.size())]);
  return true;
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
  return tasks_.empty();
}

base::WakeReason SimClock::WaitUntil(base::SteadyTime deadline, const base::StopSignal& stop,
                                     base::Wakeup* wake) {
  base::Waiter w;
  base::WaitSubscription sub(w, stop, wake);
  const auto fired = [&w] { return w.WaitUntil(std::chrono::steady_clock::time_point::min()); };
  while (true) {
    if (auto r = fired()) return *r;
    if (sched_.Now() >= deadline) return base::WakeReason::kDeadline;
    // Nested steps stop at a fixed depth, so that waits inside waits cannot grow the stack without
    // bound; a wait that deep just lets time pass.
    if (sched_.Depth() >= 32 || !sched_.Step(deadline)) {
      if (auto r = fired()) return *r;
      if (deadline != base::SteadyTime::max()) sched_.AdvanceTo(deadline);
      return base::WakeReason::kDeadline;
    }
  }
}

}  // namespace sim
