#pragma once

// One start of the engine: the loop that owns the sync, its state, and the signal that ends it.
// Internal to the engine (engine.cpp, live.cpp, sync_folder.cpp).
//
// Everything below "owned by the loop" is touched only by the loop's handler (Engine's handlers,
// called through Handler), one call at a time, so none of it needs a lock. Other threads reach the
// run only through the inbox, the stop signal and the members marked thread-safe.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "engine/engine.h"
#include "engine/folder_marker.h"
#include "engine/loop.h"
#include "engine/transfer.h"
#include "fs/file_system.h"
#include "remote/event_stream.h"
#include "watcher/watcher.h"

namespace engine {

struct Engine::Run final : Loop::Handler {
  Run(Engine& owner, base::Clock& clock) : engine(owner), loop(*this, inbox, clock, stop) {}
  ~Run() override = default;

  // The loop's handler: the engine's handlers for this run.
  void Gather() override { engine.gather(*this); }
  void Handle(Message m) override { engine.handle(*this, std::move(m)); }
  std::optional<base::SteadyTime> NextDeadline() override { return engine.nextDeadline(*this); }
  void Due(base::SteadyTime now) override { engine.due(*this, now); }

  // Runs `task` on the executor, counted in `tasks` until it has run or been discarded.
  void post(std::function<void()> task);

  // Constant after Start.
  Engine& engine;
  uint64_t id = 0;
  std::string root;  // the expanded sync folder
  std::unique_ptr<fs::FileSystem> folder;
  // Whether the folder is still the marked one that was accepted last; thread-safe, asked before
  // every change (also by the transfer tasks).
  std::unique_ptr<FolderGuard> guard;
  std::unique_ptr<TransferQueue> queue;  // thread-safe
  base::Executor* executor = nullptr;

  // Thread-safe.
  base::StopSignal stop;
  base::WaitGroup tasks;  // every task of the run, the loop's own included
  Inbox inbox;
  Loop loop;
  // Where the event stream delivers; points into the inbox.
  remote::EventStream::Sink sink;

  // Owned by the loop.
  //
  // Where the run is: waiting for the folder to be the marked one, waiting to compare both sides in
  // full (the start-up sync, or after the folder's return), or syncing live.
  enum class Phase { kFolder, kReconcile, kLive };
  Phase phase = Phase::kFolder;
  bool paused = false;
  // The folder is not known to be the marked one: nothing changes either side until it is
  // accepted again and reconciled. `folderProblem` is what is wrong, once looked at.
  bool folderHeld = false;
  bool adoptFolder = false;  // Retry Sync while held: the folder there is synced as a first sync
  std::string folderProblem;
  std::string folderSaid;  // the problem printed last
  std::optional<base::SteadyTime> folderLookAt;
  bool folderLookedAtOnce = false;  // the folder was accepted once in this run
  bool returning = false;           // accepted again after a hold: its reconciliation is pending

  // The full comparison: when it is due next, the wait after a failure, and why it last failed.
  std::optional<base::SteadyTime> reconcileAt;
  std::chrono::steady_clock::duration reconcileDelay = kFirstStartupRetry;
  std::string reconcileFailure;
  bool reconciled = false;  // a full reconciliation completed in this run
  int reconcileAttempts = 0;

  // The watcher; replaced after the folder went away and came back. Closed by Stop (from another
  // thread: a watcher's Close is thread-safe).
  std::unique_ptr<watcher::Watcher> watcher;
  base::BoundedQueue<watcher::Event>* events = nullptr;  // the current watcher's queue
  // Watchers replaced: closed, kept until the run ends, as their threads may still notify.
  std::vector<std::unique_ptr<watcher::Watcher>> retiredWatchers;
  bool watcherStarted = false;
  std::string watcherFailure;  // why the folder watcher could not start
  // Local events the loop has taken in this run; read by tests from other threads.
  std::atomic<uint64_t> eventsTaken{0};

  // Each settling path's deadline: kDebounce after its last event, but no later than kMaxSettle
  // after the first one since it was last handled.
  struct Settling {
    base::SteadyTime first;
    base::SteadyTime due;
    // Whether the path may hold a change: then the state is not "synced" until it is handled.
    bool counts = true;
  };
  std::map<std::string, Settling> settling;
  std::set<std::string> rescans;  // entries to look at again ("/": a full reconciliation)
  // Files whose conflict was left alone this round (the service's version could not be kept as a
  // copy): looked at again at the next poll, and the state is not "synced" until then.
  std::set<std::string> leftAlone;

  std::optional<base::SteadyTime> pollAt;
  std::optional<base::SteadyTime> verifyAt;

  // The transfer run in flight, and whether another is wanted once it ends.
  bool transferring = false;
  bool transferAgain = false;
  std::optional<base::SteadyTime> transferEndedAt;
  // The manifest's cursor, while the full reconciliation's operations are not all carried out;
  // reported to the service once they are. `reportReconciled` says the outcome is still to print.
  std::optional<int64_t> unconfirmedCursor;
  bool reportReconciled = false;
  // Remote changes were set aside (while not live, or while paused): a catch-up is due.
  bool catchUpDue = false;
  // The service no longer keeps the changes since the cursor (its log was trimmed): a full
  // reconciliation is due at once, whatever the verification interval.
  bool wholeManifestDue = false;

  // The event stream: whether it is up, a dial in flight, the next dial and the wait before it.
  bool streamUp = false;
  bool dialling = false;
  bool dialledOnce = false;
  std::optional<base::SteadyTime> redialAt;
  std::chrono::steady_clock::duration redialDelay{std::chrono::seconds(1)};

  // Since when requests to the service fail as an outage (none while it answers), that moment as
  // printed, the latest cause, and whether the end of the grace has been acted on.
  std::optional<base::SteadyTime> unreachableAt;
  std::string unreachableSince;
  std::string unreachableCause;
  bool graceActed = false;
};

}  // namespace engine
