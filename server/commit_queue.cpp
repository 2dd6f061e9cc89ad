#include "commit_queue.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace server {

base::Result<CommitResult> CommitQueue::Commit(const ContentCommit& commit) {
  Waiter me{&commit, std::nullopt};
  std::unique_lock lock(mu_);
  waiting_.push_back(&me);
  queued_.notify_all();
  changed_.wait(lock, [&] { return me.result.has_value() || waiting_.front() == &me; });
  if (me.result) return std::move(*me.result);

  // At the front: write this commit and every one waiting behind it. The ones arriving meanwhile
  // gather behind the batch for the next writer.
  std::size_t n = std::min(waiting_.size(), max_batch_);
  std::vector<Waiter*> batch(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
  stats_.batches++;
  stats_.largest = std::max(stats_.largest, n);
  lock.unlock();

  std::vector<ContentCommit> contents;
  contents.reserve(n);
  for (Waiter* w : batch) contents.push_back(*w->commit);
  // Whatever happens, the line moves on: a writer that left it stuck would hold up every upload.
  std::optional<base::Result<std::vector<base::Result<CommitResult>>>> written;
  try {
    written.emplace(store_.CommitContents(contents));
  } catch (const std::exception& e) {
    written.emplace(base::Error(std::string("commit: ") + e.what()));
  }

  lock.lock();
  for (std::size_t i = 0; i < n; ++i) {
    if (!*written) {
      batch[i]->result.emplace(written->error());
    } else if (i < (*written)->size()) {
      batch[i]->result.emplace(std::move((**written)[i]));
    } else {
      batch[i]->result.emplace(base::Error("commit: the store answered fewer results than commits"));
    }
    waiting_.pop_front();  // the batch is the front of the line, in order
  }
  lock.unlock();
  changed_.notify_all();  // the batch's waiters, and the next writer at the front
  return std::move(*me.result);
}

bool CommitQueue::WaitForWaitingForTest(std::size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return queued_.wait_for(lock, deadline, [&] { return waiting_.size() >= n; });
}

CommitQueue::Stats CommitQueue::StatsForTest() {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace server
