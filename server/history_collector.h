#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "blob_store.h"
#include "metadata_store.h"

namespace server {

// HistoryCollector removes, in the background of the serving process, the versions and trash entries
// kept longer than the keep time, and then the contents that nothing refers to any more.
//
// Each pass does bounded work (at most `batch` expired rows and `batch` contents, each step one short
// transaction), so that requests never wait long behind it; passes follow each other at once while
// they find work, and otherwise every `interval`.
// When several serving processes share the store, the passes of the background thread run in the one
// that holds the store's lease on this job (MetadataStore::LeadJobs); the others look again at every
// interval, so that one takes over when the holder goes.
// Threads: one thread of its own between Start and Stop; RunPass from any thread.
// Ownership: borrows the stores, which outlive it.
// Errors: a failed pass is printed once (until a pass succeeds again) and tried again at the next one.
class HistoryCollector {
 public:
  struct Options {
    int batch = 1000;
    std::chrono::milliseconds interval{60000};
  };
  struct Pass {
    std::int64_t expired = 0;  // versions and trash entries removed
    CollectResult contents;
  };

  HistoryCollector(MetadataStore& store, BlobStore& blobs, Options options)
      : store_(store), blobs_(blobs), options_(options) {}
  ~HistoryCollector() { Stop(); }

  void Start();
  void Stop();

  // One pass as of `now` (seconds since the epoch). True in `more` when it found as much work as it
  // may do in one pass, so that another one should follow at once.
  base::Result<Pass> RunPass(std::int64_t now, bool* more = nullptr);

 private:
  void run();

  MetadataStore& store_;
  BlobStore& blobs_;
  const Options options_;
  std::unique_ptr<JobLease> lease_;  // null when this process runs the job alone
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace server
