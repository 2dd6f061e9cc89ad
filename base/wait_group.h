#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/mutex.h"
#include "base/waiter.h"

namespace base {

class Executor;

// Counts running tasks so that an owner can wait for all of them to end. Thread-safe.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // Blocks until the count is zero.
  void Wait();
  // The same, waiting through `through` (see Executor::Await): for a caller that runs as a task of
  // an executor that may run the counted tasks on the caller's own thread.
  void Wait(Executor& through);
  // Waits at most `timeout`; true when the count reached zero.
  bool WaitFor(std::chrono::milliseconds timeout);
  int count() const;

 private:
  mutable Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
  std::vector<Waiter*> zeroWaiters_ GUARDED_BY(mu_);  // woken when the count reaches zero
};

// Starts `task` on a thread of its own, counted in `wg` before it starts and uncounted when it ends
// (also when it throws, which ends the process as for any thread). The thread touches nothing of the
// caller's after the count drops, so the owner may destroy what the task used once wg.Wait() returns.
// When no thread can be made, the std::system_error propagates and nothing stays counted.
void Go(WaitGroup& wg, std::function<void()> task);

}  // namespace base
