#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/clock.h"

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
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    Wakeup* wake = wake_;
    lock.unlock();
    not_empty_.notify_one();
    if (wake != nullptr) wake->Notify();
    return true;
  }

  // Never blocks; false when full or closed (the item is dropped).
  bool TryPush(T item) {
    std::unique_lock lock(mu_);
    Wakeup* wake = wake_;
    const bool taken = !closed_ && items_.size() < capacity_;
    if (taken) items_.push_back(std::move(item));
    lock.unlock();
    if (taken) not_empty_.notify_one();
    // A drop is news too: the consumer may keep a count of what it missed.
    if (wake != nullptr) wake->Notify();
    return taken;
  }

  // Never blocks; nothing when the queue is empty.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return takeLocked(lock);
  }

  // Makes every later push, dropped TryPush and Close notify `wake` (null: none). `wake` must
  // outlive the queue's producers, or be replaced by null before it goes away.
  void SetWakeup(Wakeup* wake) {
    std::lock_guard lock(mu_);
    wake_ = wake;
  }

  // Blocks until an item is there; nothing once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return takeLocked(lock);
  }

  // As Pop, but waits at most `timeout`; nothing when it runs out or the queue is closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [this] { return closed_ || !items_.empty(); });
    return takeLocked(lock);
  }

  void Close() {
    Wakeup* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = wake_;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    if (wake != nullptr) wake->Notify();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  Wakeup* wake_ = nullptr;  // guarded by mu_
};

}  // namespace base
