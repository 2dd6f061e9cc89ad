#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "metadata_store.h"

namespace server {

// ChangeLogTrimmer keeps the change log bounded, in the background of the serving process: it removes
// the changes older than `max_age` and those more than `max_rows` below their account's newest change
// (MetadataStore::TrimChanges). A device whose position lies in the trimmed part is not left with a
// gap: the service answers its request for the changes since then with 410, and the device reads the
// whole manifest.
//
// Each pass removes at most `batch` changes in one short transaction; passes follow each other at once
// while they find that much, and otherwise come every `interval`.
// When several serving processes share the store, the passes run in the one that holds the store's
// lease on this job (MetadataStore::LeadJobs("change-log")); the others look again at every interval.
// Threads: one thread of its own between Start and Stop; RunPass from any thread.
// Ownership: borrows the store, which outlives it.
// Errors: a failed pass is printed once (until a pass succeeds again) and tried again at the next one.
class ChangeLogTrimmer {
 public:
  struct Options {
    std::chrono::seconds max_age{std::chrono::hours(24 * 90)};  // 0: no bound by age
    std::int64_t max_rows = 100000;                             // per account; 0: no bound by rows
    int batch = 1000;
    std::chrono::milliseconds interval{60000};
  };

  ChangeLogTrimmer(MetadataStore& store, Options options) : store_(store), options_(options) {}
  ~ChangeLogTrimmer() { Stop(); }
  ChangeLogTrimmer(const ChangeLogTrimmer&) = delete;
  ChangeLogTrimmer& operator=(const ChangeLogTrimmer&) = delete;

  void Start();
  void Stop();

  // One pass as of `now` (seconds since the epoch): how many changes it removed. True in `more` when
  // it removed as many as one pass may, so that another should follow at once.
  base::Result<std::int64_t> RunPass(std::int64_t now, bool* more = nullptr);

 private:
  void run();

  MetadataStore& store_;
  const Options options_;
  std::unique_ptr<JobLease> lease_;  // null when this process runs the job alone
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace server
