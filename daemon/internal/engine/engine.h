#pragma once

// Engine owns a running sync of one folder with one account on one service. Start makes the sync
// folder and the include folders and then, on a task of its own, runs the start-up sync: the full
// reconciliation of the folder scan, the stored rows and the service's manifest, with conflicts
// settled on the way and every operation carried out by the transfer queue. It keeps the state that
// "status" reports and reports each change through OnStateChange.
//
// What the start-up sync never does:
//   - lose a version: when both sides changed a file, the losing version is kept as a conflict copy
//     beside it (when the local version loses, it is copied before the download; when it wins, the
//     service's version is fetched into the copy before the upload); when no copy can be made the
//     path is left alone this round;
//   - delete on the service what the folder merely lacks: a sync folder that is missing at start is
//     made again and filled from the service as at a first sync, and so is one synced before with
//     another account, another server or another folder setting (the stored rows and the cursor of
//     that other sync are forgotten, and nothing is deleted on either side).
//
// Riding out faults: a start-up sync that fails before its operations run (the service unreachable
// or answering 5xx, the stored rows or the folder unreadable) is tried again by itself after
// kFirstStartupRetry, doubling up to kMaxStartupRetry, and at once on Resume; meanwhile the state
// is "error" with "Initial sync failed: %v". Operations it leaves waiting after a failure or an
// outage are tried again when their wait ends (see TransferQueue). "synced" means: the start-up sync
// of this run completed, nothing is pending and nothing is stuck at the retry limit; a stuck
// operation makes the state "error" naming its path and cause until Resume re-arms it.
//
// Threads: every public member may be called from any thread. A lifecycle lock serialises Start
//   and Stop; state and error sit under a lock of their own, never held while calling out.
//   OnStateChange runs on the task that changed the state, with no engine lock held; two changes
//   close together may reach it in either order.
// Ownership: borrows the configuration, the store, the manager, the client and the clock, which
//   outlive it. Each start makes its own folder access, transfer queue and stop signal, so a stopped
//   engine starts again cleanly.
// Blocking: Start returns promptly; Stop returns when no engine task, transfer or reconciliation
//   runs any more (a manifest request in flight may hold it up to that request's time limit).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/manager.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "fs/file_system.h"
#include "protocol/control.h"
#include "remote/client.h"
#include "session/session.h"
#include "state/store.h"

namespace engine {

// Keys of sync_meta that name what the stored state was synced against.
inline constexpr const char* kMetaAccount = "sync_account";
inline constexpr const char* kMetaServer = "sync_server";
inline constexpr const char* kMetaFolder = "sync_folder";

// The waits before the start-up sync is tried again after a failure: the first, doubling up to the cap.
inline constexpr std::chrono::seconds kFirstStartupRetry{2};
inline constexpr std::chrono::minutes kMaxStartupRetry{2};

// The error text for operations stuck at the retry limit: "Upload failed for /docs/a.bin: <cause>",
// with " (and N more)" when there are others. `stuck` is not empty.
std::string DescribeStuck(const std::vector<state::PendingOp>& stuck);

class Engine final : public session::Engine {
 public:
  using FolderFactory = std::function<std::unique_ptr<fs::FileSystem>(const std::string& root)>;

  struct Deps {
    config::Shared* cfg = nullptr;
    state::Store* store = nullptr;
    auth::Manager* auth = nullptr;
    remote::Client* client = nullptr;
    base::Clock* clock = nullptr;  // null: the real clock
    // How the expanded sync folder is opened; null: the real folder.
    FolderFactory openFolder;
  };

  // State "logged_out", not paused. The transfer concurrency is the configuration's MaxConcurrency
  // at this moment (4 when below 1).
  explicit Engine(Deps deps);
  ~Engine() override;  // Stop()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Errors: "not logged in" (state "logged_out"); "create sync folder: %w", also for a folder
  // setting that is empty or not an absolute path. A failed start-up sync does not fail Start: it
  // leaves the state "error" with "Initial sync failed: %v". While the engine runs, Start does
  // nothing and succeeds.
  base::Status Start() override;
  // Ends every engine task and transfer and waits for them; a transfer cut short stays queued and
  // leaves no temporary file. Then the state is "logged_out". Safe when not running.
  void Stop() override;
  // Sets "paused"; running transfers go on.
  void Pause() override;
  // Sets "syncing", gives operations stuck at the retry limit their attempts again, ends every
  // wait before a retry, and has an engine task try the start-up sync again at once when it waits
  // after a failure, or else run the pending operations and settle the state. Returns at once.
  void Resume() override;
  session::EngineSnapshot Snapshot() override;

  protocol::SyncState GetState() const;
  std::string GetError() const;
  bool IsPaused() const;

  // Called with each new state (and with "error" at every error); set before Start.
  std::function<void(protocol::SyncState)> OnStateChange;

 private:
  struct Run;
  void startupSync(Run& run);
  // After the start-up sync: runs the pending operations again whenever the transfer queue's wait
  // before a retry ends, and at once on Resume, settling the state after each run, until the run
  // stops.
  void retryPending(Run& run);
  // Blocks while paused; false when the run stopped.
  bool waitWhilePaused(Run& run);
  // Sets the state that this run's progress calls for: "error" while the start-up sync has failed
  // and not yet completed, while an operation is stuck at the retry limit, or while an outage holds
  // the transfer queue; "synced" when the start-up sync completed and nothing is pending; otherwise
  // "syncing". Leaves "paused" as it is.
  void settleState(Run& run);
  base::Status fullReconciliation(Run& run);
  // Forgets the stored state when it belongs to another account, server or folder, or when the
  // folder was missing; records the current ones.
  base::Status checkIdentity(Run& run);
  void setState(protocol::SyncState s, uint64_t runId = 0);
  void setError(const std::string& message, uint64_t runId = 0);

  // Constant after construction.
  config::Shared* const cfg_;
  state::Store* const store_;
  auth::Manager* const auth_;
  remote::Client* const client_;
  base::Clock* const clock_;
  const FolderFactory openFolder_;
  const int concurrency_;

  std::mutex life_;         // serialises Start and Stop
  uint64_t nextRunId_ = 1;  // guarded by life_

  // Changed only under life_ as well; Resume reads it without waiting for a Stop in progress.
  std::mutex runMu_;
  std::shared_ptr<Run> run_;  // guarded by runMu_; null when stopped

  mutable std::mutex stateMu_;
  protocol::SyncState state_ = protocol::SyncState::kLoggedOut;  // guarded by stateMu_
  std::string errMsg_;                                           // guarded by stateMu_
  uint64_t activeRun_ = 0;  // guarded by stateMu_; the run whose tasks may set the state
  bool paused_ = false;     // guarded by stateMu_
};

}  // namespace engine
