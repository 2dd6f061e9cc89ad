#pragma once

// Engine owns a running sync of one folder with one account on one service. Start makes the sync
// folder and the include folders and then, on its loop, starts the folder watcher and runs the
// start-up sync: the full reconciliation of the folder scan, the stored rows and the service's
// manifest, with conflicts settled on the way and every operation carried out by the transfer
// queue. After it, the live sync keeps both sides in step:
//   - local changes: the watcher's events are debounced per path (half a second after the path's
//     last event) and each settled path is handled by what it is now: a file is uploaded unless the
//     service already holds its content, a folder is scanned and everything in it synced, a path
//     that is gone is deleted on the service only where this device synced it and the service still
//     holds what was synced. Events that arrive during the start-up sync or while paused are kept
//     and handled afterwards; an overflow or an unwatched folder leads to a rescan.
//   - remote changes: pushed over the event stream, fetched by the poll, and fetched at once after a
//     (re)connect of the stream, a gap in the sequence numbers or a change dropped on the way. They
//     are applied one at a time in sequence order; each applied change records its operations, its
//     remote row and its sequence number (the cursor) together. The cursor never moves past a
//     change that was not applied and never moves backwards; while paused nothing is applied.
//   - one run of the transfer queue at a time carries out the recorded operations whenever there
//     are new ones (another follows when more came meanwhile).
//   - a lost event stream is dialled again after 1, 2, 4 ... 60 seconds while the poll goes on.
//
// What the start-up sync never does:
//   - lose a version: when both sides changed a file, the losing version is kept as a conflict copy
//     beside it (when the local version loses, it is copied before the download; when it wins, the
//     service's version is fetched into the copy before the upload); when no copy can be made the
//     path is left alone this round;
//   - overwrite local edits not yet uploaded with a live remote change: they are kept as a conflict
//     copy first; nor replace a different local file by a remote move;
//   - delete on the service what the folder merely lacks: a folder synced before with another
//     account, another server or another folder setting is synced as at a first sync (the stored
//     rows and the cursor of that other sync are forgotten, and nothing is deleted on either side).
//
// The engine acts only on the folder it synced. The first sync leaves a marker at the folder's root
// (see folder_marker.h). Whenever the database remembers synced files but the folder is missing, has
// no marker or one of another sync (an unmounted drive's empty mount point, a folder moved away or
// replaced by another one or by a link to another one), at start or while running, nothing is
// changed on either side: no transfer, no deletion, no move, and no remote change is applied (the
// cursor stays). The state is "error" with a message that names the folder and the cause; the
// folder is looked at again every kFolderLook (and at once when the watcher reports the folder gone
// or a check fails), and the sync goes on by itself, with a full reconciliation, once the marked
// folder is back. Resume ("Retry Sync") instead syncs the folder found there as a first sync (both
// sides kept, nothing deleted), making it when it is missing, and marks it. Right before each
// operation, and so before every deletion on the service, the transfer queue checks that the
// folder is still the marked one with the same device and inode; an operation found unsafe stays
// queued untouched, and the reconciliation that follows the folder's return decides it afresh.
// A database of an earlier version that never wrote a marker has its folder marked when the folder
// plainly is the synced one (HoldsSyncedFiles); otherwise it gets the error above.
//
// Riding out faults: a start-up sync that fails before its operations run (the service unreachable
// or answering 5xx, the stored rows or the folder unreadable) is tried again by itself after
// kFirstStartupRetry, doubling up to kMaxStartupRetry, and at once on Resume; meanwhile the state
// is "error" with "Initial sync failed: %v". Operations it leaves waiting after a failure or an
// outage are tried again when their wait ends (see TransferQueue).
//
// "synced" is true: it means the start-up sync of this run completed, the last look at both sides
// found nothing left to do, nothing is pending, no operation fails and the service answers. A
// failing operation makes the state "error" naming its path and cause from its first failure
// (DescribeStuck), while it waits for its next attempt and, once stuck at the retry limit, until
// Resume re-arms it; one that then succeeds leaves nothing behind. While requests to the service
// have failed as an outage for kUnreachableGrace, the state is "error" saying since when; local
// changes stay queued and are sent once it answers. Live handling can miss a change, so every
// verifyIntervalSeconds of the configuration (0: never) the whole folder is compared with the
// service's manifest again, on the warm path (only files whose stamp no longer holds are read), and
// what differs is repaired with one printed line each; paths with operations queued are left to
// them.
//
// Threads: every public member may be called from any thread. Each start runs one loop (see
//   loop.h) on a task of the executor: it owns the run's state and takes everything (local events,
//   remote changes, the stream going up or down, pause, resume, the results of transfers and dials)
//   as a message, one at a time, and waits on the clock between them until a message or its next
//   deadline (debounce ends, the poll, the verification, a retry, a redial, a look at the folder);
//   it never wakes to look for work. The full reconciliation (the start-up sync, a rescan of the
//   whole folder, the verification) runs on the loop: messages queue in the inbox meanwhile. Runs
//   of the transfer queue and dials of the event stream are tasks of the executor that report back.
//   Three locks remain, none held while calling out: life_ serialises Start and Stop; runMu_ guards
//   the pointer to the current run, so that Pause and Resume reach its inbox while a Stop waits on
//   life_; stateMu_ guards the state, its error and the pause flag that the public members read.
//   OnStateChange runs on the thread that changed the state (the loop, mostly), with no engine lock held; two
//   changes close together may reach it in either order.
// Ownership: borrows the configuration, the store, the manager, the client, the clock, the event
//   stream and the executor, which outlive it. Each start makes its own folder access, transfer
//   queue, inbox and stop signal, so a stopped engine starts again cleanly.
// Blocking: Start returns promptly; Stop returns when no engine task, transfer or reconciliation
//   runs any more (a manifest request or a stream dial in flight may hold it up to that request's
//   time limit). Stop closes the watcher and the event stream. With an executor that runs tasks
//   later (a test's), Stop returns once the run's tasks have run or been discarded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/manager.h"
#include "base/clock.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "engine/delta.h"
#include "engine/ignore_file.h"
#include "engine/loop.h"
#include "engine/not_synced.h"
#include "engine/progress.h"
#include "fs/file_system.h"
#include "protocol/control.h"
#include "protocol/service.h"
#include "remote/client.h"
#include "remote/event_stream.h"
#include "session/session.h"
#include "state/store.h"
#include "watcher/watcher.h"

namespace engine {

// Keys of sync_meta that name what the stored state was synced against.
inline constexpr const char* kMetaAccount = "sync_account";
inline constexpr const char* kMetaServer = "sync_server";
inline constexpr const char* kMetaFolder = "sync_folder";

// The waits before the start-up sync is tried again after a failure: the first, doubling up to the cap.
inline constexpr std::chrono::seconds kFirstStartupRetry{2};
inline constexpr std::chrono::minutes kMaxStartupRetry{2};
// How often a sync folder that is not the marked one is looked at again, and how often a running
// sync looks at its folder when nothing else did.
inline constexpr std::chrono::minutes kFolderLook{1};
// How long requests to the service may fail as an outage before the state says so.
inline constexpr std::chrono::minutes kUnreachableGrace{1};

// The error text for failing operations (stuck at the retry limit, or waiting for their next
// attempt): "Upload failed for /docs/a.bin: <cause>", with " (and N more)" when there are others.
// `stuck` is not empty.
std::string DescribeStuck(const std::vector<state::PendingOp>& stuck);

class Engine final : public session::Engine {
 public:
  using FolderFactory = std::function<std::unique_ptr<fs::FileSystem>(const std::string& root)>;
  using WatcherFactory = std::function<std::unique_ptr<watcher::Watcher>()>;

  // How long a path must be quiet before its local change is handled.
  static constexpr std::chrono::milliseconds kDebounce{500};
  // How long a path that never goes quiet (a log appended to without pause) waits at most from its
  // first event before it is handled anyway: while the writes go on, a version is uploaded this
  // often (plus the time the upload takes). Each upload is one whole version that the service
  // checks against its hash.
  static constexpr std::chrono::seconds kMaxSettle{5};
  // How soon after the service moved a folder the whole folder is verified: the move carries the
  // stored rows of everything below it, also of a file this device uploaded at the old path after
  // the service had moved it, whose row then vouches at the new path for what the service does not
  // hold there.
  static constexpr std::chrono::seconds kVerifyAfterFolderMove{10};

  struct Deps {
    config::Shared* cfg = nullptr;
    state::Store* store = nullptr;
    auth::Manager* auth = nullptr;
    remote::Client* client = nullptr;
    base::Clock* clock = nullptr;  // null: the real clock
    // How the expanded sync folder is opened; null: the real folder.
    FolderFactory openFolder;
    // The event stream; null: no stream, remote changes come by the poll alone.
    remote::EventStream* events = nullptr;
    // Makes the folder watcher of each start; null: watcher::New().
    WatcherFactory newWatcher;
    // How often the service is asked for the changes since the cursor.
    std::chrono::milliseconds pollInterval{std::chrono::seconds(60)};
    // Runs the loop and the transfer, fetch and dial tasks, and the engine waits for them through
    // it; null: each task on a thread of its own.
    base::Executor* executor = nullptr;
    // Threads that read and hash files in a scan; 0: one per core, 1: the scanning thread alone.
    unsigned scanThreads = 0;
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
  // Sets "paused": local events are kept for later, remote changes are not applied (the cursor
  // stays), no new transfer run starts; running transfers go on.
  void Pause() override;
  // Sets "syncing", gives operations stuck at the retry limit their attempts again and ends every
  // wait before a retry; then, on an engine task, tries the start-up sync again at once when it
  // waits after a failure, or else fetches the remote changes since the cursor, handles the local
  // events kept while paused, runs the pending operations and settles the state. Returns at once.
  void Resume() override;
  session::EngineSnapshot Snapshot() override;
  // The conflict copies of the folder, and the settling of one (conflict_list.cpp). Errors when
  // the engine does not run or the folder is not the marked one.
  base::Result<protocol::ConflictsResult> Conflicts() override;
  base::Result<protocol::ResolveResult> Resolve(const protocol::ResolveParams& params) override;
  // What is not synced and why (not_synced.h), and one path explained in a sentence (why.cpp). Why
  // takes a path relative to the sync folder or an absolute one inside it, and refuses one that
  // leads out of it. Errors when the engine does not run.
  base::Result<protocol::NotSyncedResult> NotSynced(const protocol::NotSyncedParams& params) override;
  base::Result<protocol::WhyResult> Why(const protocol::WhyParams& params) override;

  protocol::SyncState GetState() const;
  std::string GetError() const;
  bool IsPaused() const;

  // Called with each new state (and with "error" at every error); set before Start.
  std::function<void(protocol::SyncState)> OnStateChange;

  // Local events the loop has taken in this run; tests wait for it before they move the fake clock.
  uint64_t LocalEventsTakenForTest() const;
  // Whether the loop waits with nothing to do before its next deadline: its inbox is empty and no
  // transfer or dial runs.
  bool IdleForTest() const;

 private:
  struct Run;

  // The loop's handler (live.cpp): takes what producers queued, handles one message, says when it
  // next has work by itself, and does the work whose time has come.
  void gather(Run& run);
  void handle(Run& run, Message m);
  std::optional<base::SteadyTime> nextDeadline(Run& run);
  void due(Run& run, base::SteadyTime now);
  // The run's deadlines that the loop acts on now, one field each; nextDeadline and due both
  // follow it, so that the loop never wakes for a deadline it then does not act on.
  struct Deadlines {
    std::optional<base::SteadyTime> folder, reconcile, local, poll, verify, transfer, grace, redial;
    std::optional<base::SteadyTime> earliest() const;
  };
  Deadlines deadlines(Run& run, base::SteadyTime now);
  // The loop task: steps the loop until the run stops.
  void runLoop(Run& run);

  // Sets the state that this run's progress calls for: "error" while the folder is held, while the
  // full reconciliation has failed and waits to be tried again, while the folder watcher could not
  // start, while an operation is stuck at the retry limit, while an outage holds the transfer
  // queue, while the service has not been reachable for kUnreachableGrace, or while an operation
  // waits after a failure; "synced" when a full reconciliation completed and nothing is pending;
  // otherwise "syncing". Leaves "paused" as it is.
  void settleState(Run& run);
  // kStartup: the start-up sync (and a rescan of the whole folder), which decides every path afresh
  // and queues the operations. kVerify: the periodic check, which leaves queued operations and their
  // paths alone and prints one line per repair.
  enum class Pass { kStartup, kVerify };
  base::Status fullReconciliation(Run& run, Pass pass);
  // Removes the temporary download files among `temps` (as a scan found them) that no writer of
  // this engine will finish, printing a line for each: not the file of a download or conflict copy
  // under way, nor a file of that name with a stored row, nor one whose name merely ends in the
  // temporary suffix: only names as the writers give them are ours.
  void removeLeftoverTemporaries(Run& run, const std::vector<std::string>& temps);
  // The comparison's operations as decided for `delta` (a conflict copy made on the way). Ignored
  // entries take no part, and no folder of `holdIgnored` (it holds an ignored entry on the service)
  // is deleted there.
  base::Result<std::vector<state::PendingOp>> planReconciliation(
      Run& run, const FullDelta& delta, Pass pass, const std::set<std::string, std::less<>>& queued,
      const fs::IgnoreRules& ignore, const std::set<std::string, std::less<>>& holdIgnored);
  // A path changed on both sides: the operation that keeps both versions (a conflict copy made).
  base::Result<state::PendingOp> settleConflict(Run& run, const DeltaEntry& e);
  // Scans the folder and fetches the manifest at once, and compares them.
  base::Result<FullDelta> compareSides(Run& run, const fs::IgnoreRules& ignore, int64_t& cursorSeen,
                                       std::optional<protocol::FullManifest>& manifest);
  // The full reconciliation that a start, the folder's return or a rescan of "/" calls for, with its
  // retries; the run goes live once it completed.
  void reconcile(Run& run);
  // Why the run's operations or the service keep it from "synced", in this order: an operation
  // stuck at the retry limit, an outage holding the transfer queue, the service unreachable for
  // kUnreachableGrace, an operation waiting after a failure. None when nothing does.
  std::optional<std::string> failureOf(Run& run);
  // The periodic check of the whole folder, when it is due; schedules the next one.
  void verify(Run& run);
  std::optional<base::SteadyTime> verifyDeadline(Run& run);
  // Records how a request to the service went: an outage starts (or continues) a stretch of
  // unreachability, any answer ends it.
  void noteService(Run& run, const base::Status& s);
  // The error for a stretch of unreachability of at least kUnreachableGrace; none otherwise.
  std::optional<std::string> unreachableError(Run& run);

  // The sync folder and its marker (sync_folder.cpp).
  //
  // Readies the folder for a sync: forgets the stored state when it belongs to another account,
  // server or folder (or when `adopt`, a Retry Sync), records the current ones, and then either
  // marks the folder for a first sync (making it when missing) or checks that it is the marked one.
  // Sets `problem` (and accepts nothing) when it is not.
  base::Status prepareFolder(Run& run, bool adopt, std::string& problem);
  // Looks at the folder: when prepareFolder accepts it, the watcher is (re)started and a full
  // reconciliation is due; otherwise the state is "error" with the problem and the folder is
  // looked at again after kFolderLook (at once on a Retry Sync or a hold).
  void lookAtFolder(Run& run);
  // Whether the live sync may act on the folder now: it is not held and is still the marked one;
  // otherwise holds it.
  bool folderOk(Run& run);
  // Nothing more changes either side until the folder is accepted again.
  void holdFolder(Run& run);
  void makeIncludeFolders(Run& run);
  // A new folder watcher in place of the current one (which watches a folder that went away).
  void restartWatcher(Run& run);
  void setState(protocol::SyncState s, uint64_t runId = 0);
  void setError(const std::string& message, uint64_t runId = 0);
  // A state reached by the run's own work ("syncing", "synced"): it never replaces "paused" or an
  // error, which only Pause, Resume, Start and Stop end.
  void setLiveState(protocol::SyncState s, uint64_t runId);

  // The live sync (live.cpp).
  void startWatcher(Run& run);
  // Takes one local event into the debounce (or the rescans).
  void takeLocal(Run& run, watcher::Event ev);
  // Handles the rescans and the settled paths, when the live sync may act.
  void handleSettled(Run& run);
  bool mayActLocally(Run& run) const;
  // Whether local events wait to be handled that may hold a change (see takeLocal).
  bool localWaiting(const Run& run) const;
  // Whether an event of `path` plainly changes nothing synced: a file that holds what its stored
  // row says (its stamp still holds, or it reads so), a folder with a folder's row, or a path gone
  // with no row.
  bool unchangedSinceSynced(Run& run, const std::string& path);
  void handleLocalChange(Run& run, const std::string& path);
  // A folder as it is now: what is in it and not on the service is uploaded, and what this device
  // synced below it and is no longer there is handled as gone.
  void handleLocalFolder(Run& run, const std::string& path);
  void handleLocalGone(Run& run, const std::string& path);
  // A path found gone while its events settled: handled with the highest folder gone with it.
  void handleGoneTree(Run& run, const std::string& path);
  // What the going of `path` takes on the service, added to `ops`.
  void goneOps(Run& run, const std::string& path, std::vector<state::PendingOp>& ops);
  // Whether an upload of exactly this content of `path` is queued or under way already: a second
  // one would send the same version again.
  bool uploadUnderWay(Run& run, const std::string& path, const std::string& hash);
  void queueLocal(Run& run, std::vector<state::PendingOp> ops);
  void rescan(Run& run, const std::string& path);
  // Whether the local file's content `hash` is to be uploaded; keeps the service's version as a
  // conflict copy first when that changed too. False when nothing is to be sent.
  bool localFileNeedsUpload(Run& run, const std::string& path, const std::string& hash,
                            const std::string& remoteHash);
  // Applies the changes in order under the cursor rules; a failed change ends it, and so does a
  // gap, which is filled by a catch-up fetch unless the changes were `fetched` by one.
  void applyChanges(Run& run, const std::vector<protocol::FileChange>& changes, bool fetched = false);
  // Fetches and applies the changes since the cursor.
  void catchUp(Run& run);
  base::Status handleRemoteChange(Run& run, const protocol::FileChange& change);
  void poll(Run& run);
  void handleResume(Run& run, bool wasPaused);
  // Brings the next verification forward to kVerifyAfterFolderMove from now (unless it is sooner or
  // verification is off).
  void verifySoon(Run& run);

  // Transfers and the event stream, as tasks of the executor (live.cpp).
  //
  // Starts a run of the transfer queue unless one runs (then another follows it), the run is paused
  // or the folder held.
  // `evenIfEmpty`: also when nothing is queued (a retry the queue said is due).
  void requestTransfer(Run& run, bool evenIfEmpty = false);
  void transferDone(Run& run, const base::Status& result);
  void dial(Run& run);
  void dialled(Run& run, const base::Status& result);
  void streamDown(Run& run);

  // What is not synced (why.cpp). A live look at the local `path` as it is now (`info`: its
  // examination, an error when it is gone or cannot be examined).
  void noteLocalPath(Run& run, const std::string& path, const base::Result<fs::FileInfo>& info);
  // The queue's failing operations (`failing`: stuck and waiting after a failure of their own) and,
  // while `waitingCause` is set, the others of `pending` as waiting for the service.
  void noteQueue(Run& run, const std::vector<state::PendingOp>& failing,
                 const std::vector<state::PendingOp>& pending,
                 const std::optional<std::string>& waitingCause);
  // A change on the service that was applied: what of it never arrives here.
  void noteRemoteChange(const protocol::FileChange& c, const config::SelectiveSync& selective,
                        const fs::IgnoreRules& ignore);
  // The sentence for one relative path.
  base::Result<protocol::WhyResult> explainPath(Run& run, const std::string& path);

  // The ignore patterns of the run's folder as they are now (see IgnoreFile).
  std::shared_ptr<const fs::IgnoreRules> ignoreRules(Run& run);
  // The current run while its folder is the marked one; none with `why` set otherwise.
  std::shared_ptr<Run> runForConflicts(base::Status& why);
  base::Result<std::vector<protocol::ConflictItem>> listConflicts(Run& run);

  // Constant after construction.
  config::Shared* const cfg_;
  state::Store* const store_;
  auth::Manager* const auth_;
  remote::Client* const client_;
  base::Clock* const clock_;
  const FolderFactory openFolder_;
  remote::EventStream* const ws_;
  const WatcherFactory newWatcher_;
  const std::chrono::milliseconds pollInterval_;
  const int concurrency_;
  const unsigned scanThreads_;
  IgnoreFile ignoreFile_;             // thread-safe itself
  TransferProgress progress_;         // thread-safe itself; the transfers of every run show there
  NotSyncedTable notSynced_;          // thread-safe itself; of the current run
  base::ThreadExecutor ownExecutor_;  // used when no executor was given
  base::Executor* const executor_;

  base::Mutex life_;  // serialises Start and Stop
  uint64_t nextRunId_ GUARDED_BY(life_) = 1;

  // Changed only under life_ as well; Pause and Resume read it without waiting for a Stop in progress.
  mutable base::Mutex runMu_;
  std::shared_ptr<Run> run_ GUARDED_BY(runMu_);  // null when stopped

  mutable base::Mutex stateMu_;
  protocol::SyncState state_ GUARDED_BY(stateMu_) = protocol::SyncState::kLoggedOut;
  std::string errMsg_ GUARDED_BY(stateMu_);
  uint64_t activeRun_ GUARDED_BY(stateMu_) = 0;  // the run whose tasks may set the state
  bool paused_ GUARDED_BY(stateMu_) = false;
};

}  // namespace engine
