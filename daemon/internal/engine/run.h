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
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "engine/engine.h"
#include "engine/folder_marker.h"
#include "engine/transfer.h"
#include "fs/file_system.h"
#include "watcher/watcher.h"

namespace engine {

struct Engine::Run {
  uint64_t id = 0;
  std::string root;  // the expanded sync folder
  std::unique_ptr<fs::FileSystem> folder;
  // Whether the folder is still the marked one that was accepted last; asked before every change.
  std::unique_ptr<FolderGuard> guard;
  // Set while the folder is not known to be the marked one: no transfer runs, no local or remote
  // change is handled, until the folder is accepted again and reconciled.
  std::atomic<bool> folderHeld{false};
  // Resume while held: the folder found there is synced as a first sync.
  std::atomic<bool> adoptFolder{false};
  base::Wakeup folderWake;  // look at the folder at once
  std::unique_ptr<TransferQueue> queue;
  base::StopSignal stop;
  base::WaitGroup tasks;                // every task of the run
  std::atomic<bool> reconciled{false};  // a full reconciliation completed in this run
  // Given once the start-up sync ended, whether it completed or failed: the live sync acts only
  // after it, so that nothing it does runs beside the start-up comparison.
  base::StopSignal startupEnded;

  // The watcher; set by the start-up task before the scan, closed by Stop.
  std::mutex watcherMu;
  std::unique_ptr<watcher::Watcher> watcher;  // guarded by watcherMu
  // Watchers replaced after the folder went away and came back: closed, and kept until the run ends,
  // since the local loop may still be waking from a wait on one's queue.
  std::vector<std::unique_ptr<watcher::Watcher>> retiredWatchers;  // guarded by watcherMu
  bool localLoopStarted = false;                                   // guarded by watcherMu
  // The current watcher's queue; set before the local loop starts.
  std::atomic<base::BoundedQueue<watcher::Event>*> events{nullptr};
  std::atomic<uint64_t> eventsTaken{0};
  // Set by Resume until the remote changes held back while paused are in: a local change is judged
  // against the service's current rows, so a deletion made while paused never deletes a newer
  // version the service got meanwhile.
  std::atomic<bool> holdLocal{false};

  // Folders to scan again ("/": a full reconciliation), from the watcher or the poll.
  std::mutex rescanMu;
  std::set<std::string> rescans;  // guarded by rescanMu

  // Local changes are handled one at a time under this lock, and the verification of the whole
  // folder holds it too, so that it never compares beside a local change half handled. Taken
  // before applyMu.
  std::mutex localMu;
  // Remote changes are applied one at a time, and the cursor read and moved, under this lock.
  std::mutex applyMu;
  // When the next verification of the whole folder is due; only the transfer task touches it.
  std::optional<base::SteadyTime> verifyAt;

  base::Wakeup transferWake;  // new operations were recorded, or a resume
  base::Wakeup retryNow;      // Resume: the start-up sync tries again at once after a failure

  std::mutex mu;
  std::string startupFailure;  // guarded by mu: why the start-up sync last failed
  std::string watcherFailure;  // guarded by mu: why the folder watcher could not start
  std::string folderProblem;   // guarded by mu: what is wrong with the held folder, once looked at
  // Guarded by mu: the manifest's cursor, while the start-up sync's operations are not all carried
  // out; reported to the service once they are.
  std::optional<int64_t> unconfirmedCursor;
  // Guarded by mu: since when requests to the service fail as an outage (none while it answers),
  // that moment as printed, and the latest cause.
  std::optional<base::SteadyTime> unreachableAt;
  std::string unreachableSince;
  std::string unreachableCause;
};

}  // namespace engine
