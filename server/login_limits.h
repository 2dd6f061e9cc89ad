#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What keeps password checks from starving the service: a small pool of its own for the hashing, with a
// bounded queue, and a limit on failed sign-ins per account and per address.
namespace server {

// The limit on failed sign-ins as the service uses it. An attempt reserves a place first, so attempts in
// flight count too: at most `max_failures` attempts of a key can fail within one window, however many
// arrive at once.
class SignInLimits {
 public:
  virtual ~SignInLimits() = default;
  // Reserves an attempt for every key and returns 0, or returns the seconds to wait (at least 1) and
  // reserves nothing when one of the keys has used up its attempts. Empty keys are ignored.
  virtual std::int64_t TryBegin(const std::vector<std::string>& keys, std::int64_t now) = 0;
  enum class Outcome { kFailed, kSucceeded, kNotTried };
  // Ends an attempt begun by TryBegin: a failure is remembered for the window; a success clears the
  // failures of the first key (the account) and leaves the others (an address) as they are; an
  // attempt not tried only frees its place.
  virtual void End(const std::vector<std::string>& keys, Outcome outcome, std::int64_t now) = 0;
};

// FailureLimiter counts failed attempts per key (an account or an address) within a sliding window.
// An attempt reserves a place first, so attempts in flight count too: at most `max_failures` attempts
// of a key can fail within one window, however many arrive at once.
//
// Threads: every method may be called from any thread. Memory: at most `max_keys` keys are tracked;
// beyond that, keys without a recent failure are forgotten first.
class FailureLimiter : public SignInLimits {
 public:
  FailureLimiter(int max_failures, std::int64_t window_seconds, std::size_t max_keys = 100000);

  std::int64_t TryBegin(const std::vector<std::string>& keys, std::int64_t now) override;
  void End(const std::vector<std::string>& keys, Outcome outcome, std::int64_t now) override;

 private:
  struct Entry {
    std::deque<std::int64_t> failures;  // times of the failures within the window, oldest first
    int in_flight = 0;
  };
  void expire(Entry& e, std::int64_t now) const;
  void makeRoom(std::int64_t now);

  const int max_failures_;
  const std::int64_t window_;
  const std::size_t max_keys_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// HashWorkers runs jobs (password hashing) on threads of their own, so that a flood of sign-ins costs
// only these threads and leaves the threads serving other requests free.
//
// Threads: Submit from any thread; the destructor finishes the jobs already queued and joins. With
// `threads` 0 there are no threads: Submit runs each job on the caller's thread before it returns (for
// a service run inside a single-threaded simulation).
class HashWorkers {
 public:
  HashWorkers(int threads, std::size_t queue_capacity);
  ~HashWorkers();
  HashWorkers(const HashWorkers&) = delete;
  HashWorkers& operator=(const HashWorkers&) = delete;

  // False, with the job dropped, when `queue_capacity` jobs wait already.
  bool Submit(std::function<void()> job);

 private:
  void run();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace server
