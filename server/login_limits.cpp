/*
 * Limits failed sign-ins per key in memory, and runs jobs such as password hashing on a bounded
 * pool of threads. TryBegin checks all keys first and then reserves a place in each; End turns
 * that reservation into a remembered failure or gives it back, and needs the same keys with the
 * account's key first. Both work under one mutex. Submit and the worker loop share a queue under
 * another mutex, and the destructor lets the workers empty that queue before it joins them.
 */
#include "login_limits.h"

#include <algorithm>

#include "base/console.h"

namespace server {

FailureLimiter::FailureLimiter(int max_failures, std::int64_t window_seconds, std::size_t max_keys)
    : max_failures_(max_failures), window_(window_seconds), max_keys_(max_keys) {}

// With a window of 900, a failure at 1000 still counts at 1899 and is dropped at 1900.
void FailureLimiter::expire(Entry& e, std::int64_t now) const {
  while (!e.failures.empty() && e.failures.front() + window_ <= now) e.failures.pop_front();
}

void FailureLimiter::makeRoom(std::int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    expire(it->second, now);
    if (it->second.failures.empty() && it->second.in_flight == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Still full: forget the keys whose last failure is oldest (never one with an attempt in flight).
  while (entries_.size() >= max_keys_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.in_flight > 0) continue;
      // back() is valid here: the first loop erased the entries that have neither a failure nor an
      // attempt in flight.
      if (oldest == entries_.end() || it->second.failures.back() < oldest->second.failures.back())
        oldest = it;
    }
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

std::int64_t FailureLimiter::TryBegin(const std::vector<std::string>& keys, std::int64_t now) {
  std::lock_guard lock(mu_);
  std::int64_t wait = 0;
  for (const auto& k : keys) {
    if (k.empty()) continue;
    auto it = entries_.find(k);
    if (it == entries_.end()) continue;
    expire(it->second, now);
    // Failures and attempts in flight share one budget: with a limit of 5, three failures and two
    // attempts in flight refuse the next one.
    if (static_cast<int>(it->second.failures.size()) + it->second.in_flight < max_failures_) continue;
    // Wait until the oldest failure leaves the window (attempts in flight may free a place earlier).
    std::int64_t w = it->second.failures.empty() ? 1 : it->second.failures.front() + window_ - now;
    wait = std::max({wait, w, std::int64_t{1}});
  }
  if (wait > 0) return wait;
  // A second pass, so that nothing is reserved when a later key refuses.
  for (const auto& k : keys) {
    if (k.empty()) continue;
    if (!entries_.count(k) && entries_.size() >= max_keys_) makeRoom(now);
    ++entries_[k].in_flight;
  }
  return 0;
}

void FailureLimiter::End(const std::vector<std::string>& keys, Outcome outcome, std::int64_t now) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) continue;
    auto it = entries_.find(keys[i]);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    if (e.in_flight > 0) --e.in_flight;
    if (outcome == Outcome::kFailed) {
      e.failures.push_back(now);
    } else if (outcome == Outcome::kSucceeded && i == 0) {
      e.failures.clear();
    }
    expire(e, now);
    if (e.failures.empty() && e.in_flight == 0) entries_.erase(it);
  }
}

HashWorkers::HashWorkers(int threads, std::size_t queue_capacity) : capacity_(queue_capacity) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

HashWorkers::~HashWorkers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool HashWorkers::Submit(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return true;
  }
  {
    std::lock_guard lock(mu_);
    // A full queue refuses the job at once instead of making the caller wait for a place.
    if (jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void HashWorkers::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to do
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // An exception that left the thread's function would end the whole process.
    try {
      job();
    } catch (const std::exception& e) {
      base::Err(std::string("password check failed: ") + e.what() + "\n");
    }
  }
}

}  // namespace server
