#include "history_collector.h"

#include <ctime>

#include "base/console.h"

namespace server {

void HistoryCollector::Start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  lease_ = store_.LeadJobs("history");
  thread_ = std::thread([this] { run(); });
}

void HistoryCollector::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

base::Result<HistoryCollector::Pass> HistoryCollector::RunPass(std::int64_t now, bool* more) {
  Pass pass;
  auto expired = store_.ExpireHistory(now, options_.batch);
  if (!expired) return expired.error().Wrap("expire history");
  pass.expired = *expired;
  auto collected = store_.CollectContent(options_.batch, [this](const std::string& sha) {
    auto s = blobs_.Remove(sha);
    if (!s) base::Err("history: " + s.error().message() + "\n");
    return s.has_value();
  });
  if (!collected) return collected.error().Wrap("collect contents");
  pass.contents = *collected;
  if (more) {
    // Contents held by an upload are looked at again at a later pass, not at once.
    *more = pass.expired > 0 || pass.contents.removed + pass.contents.referenced >= options_.batch;
  }
  return pass;
}

void HistoryCollector::run() {
  bool reported = false;
  bool more = true;  // a first pass at start: what expired while the service was stopped
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!more) cv_.wait_for(lock, options_.interval, [this] { return stopping_; });
      if (stopping_) return;
    }
    if (lease_ && !lease_->Held()) {
      more = false;  // another process runs the job
      continue;
    }
    auto pass = RunPass(static_cast<std::int64_t>(std::time(nullptr)), &more);
    if (!pass) {
      if (!reported) base::Err("nimbrel-server: " + pass.error().message() + "\n");
      reported = true;
      more = false;
      continue;
    }
    reported = false;
  }
}

}  // namespace server
