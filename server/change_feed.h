#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "metadata_store.h"

namespace server {

// An open event stream as the feed sees it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands over one message. Must not block: a sink that cannot keep up drops its stream.
  virtual void Deliver(std::shared_ptr<const std::string> message) = 0;
  // Ends the stream (the device sees the connection drop). Must not block.
  virtual void Close() = 0;
};

// ChangeFeed pushes every change of the change log, in log order, to the open event streams of the
// change's user as a "file_change" message. It reads the log itself, so changes made by another process
// (the administrative commands, another service instance on the same database) reach devices as well
// as those made here. The log is the truth; what wakes the feed is only a hint: Notify for changes made
// here, the store's watch (when it has one) for those of other processes, and a poll as the safety
// net for a wake-up that was lost.
//
// Threads: one thread of its own between Start and Stop; Subscribe, Unsubscribe and Notify from any thread.
// Sinks are called on the feed's thread with no lock held.
class ChangeFeed {
 public:
  explicit ChangeFeed(MetadataStore& store) : store_(store) {}
  ~ChangeFeed() { Stop(); }

  // Starts at the end of the present log: streams get only the changes made after they opened.
  base::Status Start();
  void Stop();

  // Returns an id for Unsubscribe. The feed keeps the sink alive until then.
  std::uint64_t Subscribe(const std::string& user_id, std::shared_ptr<EventSink> sink);
  void Unsubscribe(std::uint64_t id);
  // Ends every open stream of a user; returns how many.
  std::size_t CloseStreams(const std::string& user_id);
  // Wakes the feed at once after a change was appended in this process. Otherwise it looks every 200 ms,
  // or every 2 seconds when the store reports the commits of other processes itself.
  void Notify();

 private:
  void run();

  MetadataStore& store_;
  std::unique_ptr<ChangeWatch> watch_;  // between Start and Stop
  std::chrono::milliseconds poll_{200};
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;     // guarded by mu_
  bool notified_ = false;     // guarded by mu_
  std::int64_t last_id_ = 0;  // only the feed's thread after Start
  std::uint64_t next_sub_ = 1;
  struct Subscription {
    std::string user_id;
    std::shared_ptr<EventSink> sink;
  };
  std::map<std::uint64_t, Subscription> subs_;  // guarded by mu_
};

}  // namespace server
