/*
 * One thread moves a position, last_id_, along the change log and hands each change it passes to
 * the sinks subscribed for that user. Notify, which the store's watch calls too, just sets a flag
 * under mu_ and wakes that thread. Sinks are copied out under the lock and called after its
 * release, so a sink may call back into the feed without blocking on mu_.
 */
#include "change_feed.h"

#include <chrono>
#include <vector>

#include "base/console.h"
#include "wire.h"

namespace server {

base::Status ChangeFeed::Start() {
  auto last = store_.LastChangeId();
  if (!last) return last.error().Wrap("start change feed");
  last_id_ = *last;
  watch_ = store_.WatchChanges([this] { Notify(); });
  poll_ = watch_ ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(200);
  thread_ = std::thread([this] { run(); });
  return {};
}

void ChangeFeed::Stop() {
  watch_.reset();  // its thread calls Notify
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  subs_.clear();
}

std::uint64_t ChangeFeed::Subscribe(const std::string& user_id, std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_sub_++;
  subs_[id] = Subscription{user_id, std::move(sink)};
  return id;
}

void ChangeFeed::Unsubscribe(std::uint64_t id) {
  std::shared_ptr<EventSink> keep;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  keep = std::move(it->second.sink);
  subs_.erase(it);
}

std::size_t ChangeFeed::CloseStreams(const std::string& user_id) {
  std::vector<std::shared_ptr<EventSink>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, sub] : subs_) {
      if (sub.user_id == user_id) targets.push_back(sub.sink);
    }
  }
  for (const auto& sink : targets) sink->Close();
  return targets.size();
}

void ChangeFeed::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

void ChangeFeed::run() {
  bool reported = false;
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, poll_, [this] { return stopping_ || notified_; });
      if (stopping_) return;
      // Cleared before the log is read, so a Notify that arrives during the reading sets it again
      // and brings another look.
      notified_ = false;
    }
    while (true) {
      // Reads until a batch is empty: 1200 waiting changes take reads of 500, 500 and 200, then
      // one that finds nothing. When a read fails, last_id_ stays at the last change handled, and
      // the next wake-up resumes there.
      auto batch = store_.ChangesAfterId(last_id_, 500);
      if (!batch) {
        if (!reported) base::Err("change feed: " + batch.error().message() + "\n");
        reported = true;
        break;
      }
      reported = false;
      if (batch->empty()) break;
      for (const Change& c : *batch) {
        last_id_ = c.id;
        auto message = std::make_shared<const std::string>(wire::FileChangeEvent(c));
        std::vector<std::shared_ptr<EventSink>> targets;
        {
          std::lock_guard lock(mu_);
          for (const auto& [id, sub] : subs_) {
            if (sub.user_id == c.user_id) targets.push_back(sub.sink);
          }
        }
        for (const auto& sink : targets) sink->Deliver(message);
      }
    }
  }
}

}  // namespace server
