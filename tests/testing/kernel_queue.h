#pragma once

// Stands in for the kernel's inotify queue in a test of its overflow (the kernel's own limit,
// fs.inotify.max_queued_events, holds for every process of the machine). Hand Hook() to
// watcher::Options::overflowForTest. While held, the watcher reads nothing (it waits in the hook), so
// the changes a test makes meanwhile queue up unread; Overflow() then has the watcher find the queue
// overflowed, and Normal() lets events through again. Release (Normal) before the watcher closes.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace testing {

class KernelQueue {
 public:
  std::function<bool()> Hook() {
    return [this] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return phase_ != Phase::kHeld; });
      return phase_ == Phase::kOverflow;
    };
  }
  void Hold() { set(Phase::kHeld); }
  void Overflow() { set(Phase::kOverflow); }
  void Normal() { set(Phase::kNormal); }

 private:
  enum class Phase { kNormal, kHeld, kOverflow };
  void set(Phase p) {
    std::lock_guard lock(mu_);
    phase_ = p;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kNormal;  // guarded by mu_
};

}  // namespace testing
