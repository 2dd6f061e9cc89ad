#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.h"
#include "metadata_store.h"

namespace server {

// CommitQueue lets uploads that finish at the same time share one flush of the metadata store: a
// commit waits in line, and the one at the front writes every commit waiting behind it in one call
// of MetadataStore::CommitContents (one transaction for a store that can), then hands each its own
// result. So an answer still waits for the flush that makes its version durable, but many answers
// wait for the same one.
//
// Threads: Commit may be called from any thread at once; one batch is written at a time, by the
// thread of its first commit, while the next batch gathers.
// Ownership: borrows the store, which outlives it.
// Errors: a content refused or failed on its own is that commit's result only; when the batch as a
// whole fails (its transaction could not be written), every commit in it gets that error.
// Blocking: Commit returns once its batch has been written, or has failed.
class CommitQueue {
 public:
  explicit CommitQueue(MetadataStore& store, std::size_t max_batch = 256)
      : store_(store), max_batch_(max_batch) {}
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  base::Result<CommitResult> Commit(const ContentCommit& commit);

  // How many batches were written, and the largest; for tests of the grouping.
  struct Stats {
    std::size_t batches = 0;
    std::size_t largest = 0;
  };
  Stats StatsForTest();
  // Waits until at least `n` commits wait in line (the one writing included); false at the deadline.
  bool WaitForWaitingForTest(std::size_t n, std::chrono::milliseconds deadline);

 private:
  struct Waiter {
    const ContentCommit* commit;
    std::optional<base::Result<CommitResult>> result;  // set once its batch is written
  };

  MetadataStore& store_;
  const std::size_t max_batch_;
  std::mutex mu_;
  std::condition_variable changed_;  // a batch was written
  std::condition_variable queued_;   // a commit joined the line
  std::deque<Waiter*> waiting_;      // guarded by mu_; the front one writes the next batch
  Stats stats_;                      // guarded by mu_
};

}  // namespace server
