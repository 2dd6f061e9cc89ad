#include "wait_group.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/executor.h"

namespace base {

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "bug: negative WaitGroup count\n");
    std::abort();
  }
}

void WaitGroup::Done() {
  MutexLock lock(mu_);
  if (--count_ < 0) {
    std::fprintf(stderr, "bug: negative WaitGroup count\n");
    std::abort();
  }
  // Notify under the lock: a waiter may destroy this WaitGroup as soon as it sees zero.
  if (count_ == 0) {
    cv_.NotifyAll();
    for (Waiter* w : zeroWaiters_) w->Wake(WakeReason::kNotified);
  }
}

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  while (count_ != 0) cv_.Wait(mu_);
}

void WaitGroup::Wait(Executor& through) {
  for (;;) {
    Waiter w;
    {
      MutexLock lock(mu_);
      if (count_ == 0) return;
      zeroWaiters_.push_back(&w);
    }
    (void)through.Await(w);
    // Done wakes under mu_, so once this lock is held nothing touches `w` any more.
    MutexLock lock(mu_);
    std::erase(zeroWaiters_, &w);
  }
}

bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (count_ != 0 && cv_.WaitUntil(mu_, deadline)) {
  }
  return count_ == 0;
}

int WaitGroup::count() const {
  MutexLock lock(mu_);
  return count_;
}

void Go(WaitGroup& wg, std::function<void()> task) {
  wg.Add();
  try {
    std::thread([&wg, task = std::move(task)]() mutable {
      struct Uncount {
        WaitGroup& wg;
        ~Uncount() { wg.Done(); }
      };
      {
        Uncount guard{wg};
        task();
        task = nullptr;  // destroy captures before the count drops
      }
    }).detach();
  } catch (...) {
    wg.Done();  // no thread was made: nothing will uncount the task
    throw;
  }
}

}  // namespace base
