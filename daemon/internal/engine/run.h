#pragma once

// One start of the engine: everything it runs, and the signal that ends it. Internal to the engine
// (engine.cpp and live.cpp).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "engine/engine.h"
#include "engine/transfer.h"
#include "fs/file_system.h"
#include "watcher/watcher.h"

namespace engine {

struct Engine::Run {
  uint64_t id = 0;
  std::string root;               // the expanded sync folder
  bool folderWasMissing = false;  // the sync folder had to be made at this start
  std::unique_ptr<fs::FileSystem> folder;
  std::unique_ptr<TransferQueue> queue;
  base::StopSignal stop;
  base::WaitGroup tasks;                // every task of the run
  std::atomic<bool> reconciled{false};  // a full reconciliation completed in this run
  // Given once the start-up sync ended, whether it completed or failed: the live sync acts only
  // after it, so that nothing it does runs beside the start-up comparison.
  base::StopSignal startupEnded;

  // The watcher; set by the start-up task before the scan, closed by Stop.
  std::mutex watcherMu;
  std::unique_ptr<watcher::Watcher> watcher;             // guarded by watcherMu
  base::BoundedQueue<watcher::Event>* events = nullptr;  // set before the local loop starts
  std::atomic<uint64_t> eventsTaken{0};
  // Set by Resume until the remote changes held back while paused are in: a local change is judged
  // against the service's current rows, so a deletion made while paused never deletes a newer
  // version the service got meanwhile.
  std::atomic<bool> holdLocal{false};

  // Folders to scan again ("/": a full reconciliation), from the watcher or the poll.
  std::mutex rescanMu;
  std::set<std::string> rescans;  // guarded by rescanMu

  // Remote changes are applied one at a time, and the cursor read and moved, under this lock.
  std::mutex applyMu;

  base::Wakeup transferWake;  // new operations were recorded, or a resume
  base::Wakeup retryNow;      // Resume: the start-up sync tries again at once after a failure

  std::mutex mu;
  std::string startupFailure;  // guarded by mu: why the start-up sync last failed
  std::string watcherFailure;  // guarded by mu: why the folder watcher could not start
  // Guarded by mu: the manifest's cursor, while the start-up sync's operations are not all carried
  // out; reported to the service once they are.
  std::optional<int64_t> unconfirmedCursor;
};

}  // namespace engine
