#pragma once

// ManualExecutor: a base::Executor that only queues the tasks posted to it; the test runs them,
// one at a time and in the order it chooses, on its own thread.
//
// Threads: Post and the other members are thread-safe; a task runs on the thread that calls
// RunNext or RunAll. Tasks still queued when it goes away are destroyed without running.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/executor.h"

namespace testing {

class ManualExecutor final : public base::Executor {
 public:
  void Post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }

  // Runs the oldest queued task; false when none is queued.
  bool RunNext() {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    return true;
  }
  // Runs tasks, also those they post, until none is queued.
  void RunAll() {
    while (RunNext()) {
    }
  }
  std::size_t Queued() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace testing
