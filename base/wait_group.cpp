#include "wait_group.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace base {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "bug: negative WaitGroup count\n");
    std::abort();
  }
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ < 0) {
    std::fprintf(stderr, "bug: negative WaitGroup count\n");
    std::abort();
  }
  // Notify under the lock: a waiter may destroy this WaitGroup as soon as it sees zero.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

int WaitGroup::count() const {
  std::lock_guard lock(mu_);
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
