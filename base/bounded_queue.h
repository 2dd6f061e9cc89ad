#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/clock.h"
#include "base/mutex.h"

namespace base {

// A FIFO queue with a fixed capacity, for handing items from producers to consumers. Thread-safe.
// Overflow policy is the caller's: Push blocks while full, TryPush drops and says so.
// Close() wakes everyone; after it, pushes fail and Pop drains what is left, then returns nothing.
// A consumer that waits for several sources at once (an event loop) sets a Wakeup, which every
// push, every dropped TryPush and Close notify, and then takes items with TryPop.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while the queue is full; false once the queue is closed (the item is dropped).
  bool Push(T item) {
    MutexLock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) not_full_.Wait(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    Wakeup* wake = wake_;
    lock.Unlock();
    not_empty_.NotifyOne();
    if (wake != nullptr) wake->Notify();
    return true;
  }

  // Never blocks; false when full or closed (the item is dropped).
  bool TryPush(T item) {
    MutexLock lock(mu_);
    Wakeup* wake = wake_;
    const bool taken = !closed_ && items_.size() < capacity_;
    if (taken) items_.push_back(std::move(item));
    lock.Unlock();
    if (taken) not_empty_.NotifyOne();
    // A drop is news too: the consumer may keep a count of what it missed.
    if (wake != nullptr) wake->Notify();
    return taken;
  }

  // Never blocks; nothing when the queue is empty.
  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    std::optional<T> item = takeLocked();
    lock.Unlock();
    if (item) not_full_.NotifyOne();
    return item;
  }

  // Makes every later push, dropped TryPush and Close notify `wake` (null: none). `wake` must
  // outlive the queue's producers, or be replaced by null before it goes away.
  void SetWakeup(Wakeup* wake) {
    MutexLock lock(mu_);
    wake_ = wake;
  }

  // Blocks until an item is there; nothing once the queue is closed and drained.
  std::optional<T> Pop() {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) not_empty_.Wait(mu_);
    std::optional<T> item = takeLocked();
    lock.Unlock();
    if (item) not_full_.NotifyOne();
    return item;
  }

  // As Pop, but waits at most `timeout`; nothing when it runs out or the queue is closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (!closed_ && items_.empty() && not_empty_.WaitUntil(mu_, deadline)) {
    }
    std::optional<T> item = takeLocked();
    lock.Unlock();
    if (item) not_full_.NotifyOne();
    return item;
  }

  void Close() {
    Wakeup* wake = nullptr;
    {
      MutexLock lock(mu_);
      closed_ = true;
      wake = wake_;
    }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
    if (wake != nullptr) wake->Notify();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Wakeup* wake_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace base
