#pragma once

// Executor runs tasks that are handed to it. The engine takes what runs its loop and its transfers
// from outside through this interface, so that a test or a simulation can run every task itself,
// in one thread and in an order of its choosing, instead of on threads of their own.
//
// Threads: Post may be called from any thread, also from within a task.
// Ownership: an executor outlives every task posted to it; a task owns what it captures.
// Blocking: Post never waits for the task to run. A task that waits for other tasks (a fetch beside
// a scan, the transfers it started, a stop waiting for a run's tasks) waits through Await, so that
// an executor that runs every task on one thread (a simulation's, each task on a stack of its own)
// can run the others meanwhile.

#include <functional>

#include "base/wait_group.h"
#include "base/waiter.h"

namespace base {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `task` some time later, once. A task may block (a transfer, a dial).
  virtual void Post(std::function<void()> task) = 0;
  // Blocks the caller until `w` is woken, and says why. Here: the calling thread waits.
  virtual WakeReason Await(Waiter& w) { return w.Wait(); }
};

// Runs each task on a thread of its own, counted in a WaitGroup until it ends; the destructor waits
// for the tasks still running.
class ThreadExecutor final : public Executor {
 public:
  ThreadExecutor() = default;
  ~ThreadExecutor() override { tasks_.Wait(); }
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void Post(std::function<void()> task) override { Go(tasks_, std::move(task)); }

 private:
  WaitGroup tasks_;
};

}  // namespace base
