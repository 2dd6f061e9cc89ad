/*
 * One thread alternates between waiting on cv_ and RunPass, and `more` decides whether the next
 * pass comes at once or after the interval. Stop joins the thread before it gives up the lease, so
 * a pass in progress ends while the lease object still exists.
 */
#include "change_log_trimmer.h"

#include <ctime>

#include "base/console.h"

namespace server {

void ChangeLogTrimmer::Start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  lease_ = store_.LeadJobs("change-log");
  thread_ = std::thread([this] { run(); });
}

void ChangeLogTrimmer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  lease_.reset();
}

base::Result<std::int64_t> ChangeLogTrimmer::RunPass(std::int64_t now, bool* more) {
  auto removed = store_.TrimChanges(now, options_.max_age.count(), options_.max_rows, options_.batch);
  if (!removed) return removed.error().Wrap("trim change log");
  // With a batch of 1000, a pass that removes 1000 asks for another at once, while one that
  // removes 999 does not.
  if (more) *more = *removed >= options_.batch;
  return removed;
}

void ChangeLogTrimmer::run() {
  bool reported = false;
  bool more = true;  // a first pass at start
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!more) cv_.wait_for(lock, options_.interval, [this] { return stopping_; });
      if (stopping_) return;
    }
    if (options_.max_age.count() <= 0 && options_.max_rows <= 0) {
      more = false;  // no bound: nothing is ever trimmed
      continue;
    }
    if (lease_ && !lease_->Held()) {
      more = false;  // another process runs the job
      continue;
    }
    auto pass = RunPass(static_cast<std::int64_t>(std::time(nullptr)), &more);
    if (!pass) {
      if (!reported) base::Err("nimbrel-server: " + pass.error().message() + "\n");
      reported = true;
      // RunPass leaves `more` untouched on failure; without this line a failing store would be
      // asked again with no pause.
      more = false;
      continue;
    }
    reported = false;
  }
}

}  // namespace server
