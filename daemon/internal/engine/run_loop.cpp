// The loop's handler: what each message does, the deadlines the loop keeps, and the tasks it hands
// to the executor (runs of the transfer queue, dials of the event stream).

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "base/console.h"
#include "engine/engine.h"
#include "engine/hash.h"
#include "engine/run.h"
#include "engine/scanner.h"
#include "fs/sync_names.h"

namespace engine {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::steady_clock::duration kFirstRedial = 1s;
constexpr std::chrono::steady_clock::duration kMaxRedial = 60s;
// The least time between the end of a transfer run and a retry that the queue says is due: a
// queue that cannot even be read does not make the loop spin.
constexpr std::chrono::steady_clock::duration kTransferMinPause = 50ms;

bool passed(const std::optional<base::SteadyTime>& d, base::SteadyTime now) { return d && *d <= now; }

// Whether a local event's path is one the live sync acts on (as the handling of local changes
// judges it): a valid relative path whose every name is synced, and no temporary download file.
bool syncedPath(std::string_view path) {
  return fs::ValidateRelativePath(path) && fs::IsSyncedPath(path) && !fs::IsTemporaryName(path);
}

}  // namespace

void Engine::gather(Run& run) {
  // The watcher keeps its own queue, with its own overflow rules (one event per path, then one
  // rescan of everything), and wakes the loop through the inbox's Wakeup; at most one queue's worth
  // is taken per step, so a watcher that never pauses does not hold the loop.
  if (run.events == nullptr) return;
  for (size_t i = 0; i < watcher::Watcher::kQueueCapacity; ++i) {
    auto ev = run.events->TryPop();
    if (!ev) break;
    takeLocal(run, std::move(*ev));
  }
}

void Engine::takeLocal(Run& run, watcher::Event ev) {
  // A local change waiting in the debounce is not synced yet: the state says "syncing" from its
  // first event. Events that plainly change nothing (names kept local, the daemon's own download
  // landing after the state said "synced", a file touched without a change) leave "synced" as it
  // is, so that it does not flicker. The look at the path is taken only while the state is
  // "synced": otherwise the event counts, which at worst keeps "syncing" until it is handled.
  bool counts = true;
  if (ev.Type == watcher::EventType::kRescan) {
    run.rescans.insert(ev.Path);
  } else {
    counts = syncedPath(ev.Path) &&
             (GetState() != protocol::SyncState::kSynced || !unchangedSinceSynced(run, ev.Path));
    const base::SteadyTime now = clock_->SteadyNow();
    auto it =
        run.settling.try_emplace(ev.Path, Run::Settling{.first = now, .due = now, .counts = counts}).first;
    it->second.due = std::min(now + kDebounce, it->second.first + kMaxSettle);
    it->second.counts = it->second.counts || counts;
  }
  ++run.eventsTaken;
  if (counts && run.phase == Run::Phase::kLive) setLiveState(protocol::SyncState::kSyncing, run.id);
}

bool Engine::localWaiting(const Run& run) const {
  if (!run.rescans.empty()) return true;
  return std::any_of(run.settling.begin(), run.settling.end(), [](const auto& s) { return s.second.counts; });
}

bool Engine::unchangedSinceSynced(Run& run, const std::string& path) {
  auto stored = store_->GetLocalFile(path);
  if (!stored) return false;
  auto info = run.folder->Stat(path, fs::Follow::kNo);
  if (!info) return info.error().Is(base::ErrorCode::kNotFound) && !*stored;
  if (!*stored) return false;
  if (info->isDir()) return (*stored)->IsDirectory;
  if (!info->isRegular() || (*stored)->IsDirectory || info->size != (*stored)->SizeBytes) return false;
  if ((*stored)->Stamp && StampHolds(*(*stored)->Stamp, *info)) return true;
  // A file too young for its stamp to vouch for it (the daemon's own download, just written) is read.
  auto hash = HashFile(*run.folder, path);
  return hash && *hash == (*stored)->SHA256;
}

void Engine::handle(Run& run, Message m) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msg::Local>) {
          takeLocal(run, std::move(x.event));
        } else if constexpr (std::is_same_v<T, msg::Remote>) {
          // While paused, or before the live sync, nothing is applied and the cursor stays: the
          // catch-up at resume (or when the sync goes live) brings the change in.
          if (run.phase != Run::Phase::kLive || run.paused) {
            run.catchUpDue = true;
            return;
          }
          applyChanges(run, {x.change});
        } else if constexpr (std::is_same_v<T, msg::Rescan>) {
          run.rescans.insert(std::move(x.path));
        } else if constexpr (std::is_same_v<T, msg::CatchUp>) {
          if (run.phase != Run::Phase::kLive || run.paused) {
            run.catchUpDue = true;
            return;
          }
          catchUp(run);
        } else if constexpr (std::is_same_v<T, msg::StreamDown>) {
          streamDown(run);
        } else if constexpr (std::is_same_v<T, msg::Dialled>) {
          dialled(run, x.result);
        } else if constexpr (std::is_same_v<T, msg::TransferDone>) {
          transferDone(run, x.result);
        } else if constexpr (std::is_same_v<T, msg::FolderHold>) {
          holdFolder(run);
        } else if constexpr (std::is_same_v<T, msg::Pause>) {
          run.paused = true;
        } else if constexpr (std::is_same_v<T, msg::Resume>) {
          handleResume(run, x.wasPaused);
        } else if constexpr (std::is_same_v<T, msg::Call>) {
          x.fn();
        }
      },
      m);
}

bool Engine::mayActLocally(Run& run) const {
  return run.phase == Run::Phase::kLive && !run.paused && !run.folderHeld;
}

std::optional<base::SteadyTime> Engine::Deadlines::earliest() const {
  std::optional<base::SteadyTime> first;
  for (const auto* d : {&folder, &reconcile, &local, &poll, &verify, &transfer, &grace, &redial}) {
    if (*d && (!first || **d < *first)) first = *d;
  }
  return first;
}

Engine::Deadlines Engine::deadlines(Run& run, base::SteadyTime now) {
  using Phase = Run::Phase;
  const bool mayAct = mayActLocally(run);
  const auto verifyAt = mayAct && !run.transferring ? verifyDeadline(run) : std::nullopt;
  const auto retryAt = mayAct && !run.transferring ? run.queue->NextAttemptAt() : std::nullopt;
  Deadlines d;
  if (run.phase == Phase::kFolder) d.folder = run.folderLookAt;
  // A full reconciliation waits for the transfer run in flight (it decides every queued operation
  // afresh); a retry after a failure waits while paused.
  if (run.phase == Phase::kReconcile && !run.transferring && (!run.paused || run.reconcileAttempts == 0)) {
    d.reconcile = run.reconcileAt;
  }
  if (mayAct) {
    const bool onlyWhole = run.rescans.size() == 1 && run.rescans.contains("/");
    if (!run.rescans.empty() && !(onlyWhole && run.transferring)) d.local = now;
    for (const auto& [path, s] : run.settling) {
      if (!d.local || s.due < *d.local) d.local = s.due;
    }
  }
  if (run.phase == Phase::kLive) d.poll = run.pollAt;
  if (mayAct && !run.transferring) {
    d.verify = verifyAt;
    if (retryAt) {
      d.transfer =
          run.transferEndedAt ? std::max(*retryAt, *run.transferEndedAt + kTransferMinPause) : *retryAt;
    }
  }
  if (run.unreachableAt && !run.graceActed) d.grace = *run.unreachableAt + kUnreachableGrace;
  if (!run.dialling) d.redial = run.redialAt;
  return d;
}

std::optional<base::SteadyTime> Engine::nextDeadline(Run& run) {
  return deadlines(run, clock_->SteadyNow()).earliest();
}

void Engine::due(Run& run, base::SteadyTime now) {
  const Deadlines d = deadlines(run, now);
  if (passed(d.folder, now)) lookAtFolder(run);
  if (passed(d.reconcile, now)) reconcile(run);
  if (passed(d.local, now)) handleSettled(run);
  if (passed(d.poll, now)) poll(run);
  if (passed(d.verify, now) && mayActLocally(run) && !run.transferring) verify(run);
  if (passed(d.transfer, now)) requestTransfer(run, true);
  if (passed(d.grace, now)) {
    run.graceActed = true;
    settleState(run);
  }
  if (passed(d.redial, now)) dial(run);
}

void Engine::handleSettled(Run& run) {
  // Events that came before the live sync, while paused or while the folder is held wait until it
  // is time; so does a rescan of the whole folder while a transfer run is in flight.
  if (!mayActLocally(run) || !folderOk(run)) return;
  std::set<std::string> folders;
  folders.swap(run.rescans);
  bool handled = !folders.empty();
  for (const auto& folder : folders) {
    if (run.stop.stopped()) return;
    if (folder == "/" && run.transferring) {
      run.rescans.insert(folder);
      continue;
    }
    rescan(run, folder);
  }
  const base::SteadyTime now = clock_->SteadyNow();
  for (auto it = run.settling.begin(); it != run.settling.end() && !run.stop.stopped();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    const std::string path = it->first;
    run.settling.erase(it);
    // Handling a path may settle others with it (a deleted tree): the walk goes on after it.
    handleLocalChange(run, path);
    handled = true;
    it = run.settling.upper_bound(path);
  }
  // What was handled queued its operations (and the state says "syncing" for them) or changed
  // nothing: once no other local change waits, the state is settled afresh.
  if (handled && !run.stop.stopped() && !localWaiting(run)) settleState(run);
}

void Engine::poll(Run& run) {
  run.pollAt = clock_->SteadyNow() + pollInterval_;
  if (run.paused || !auth_->IsLoggedIn()) return;
  // A look at the folder every poll, also when no change comes: a folder that went away while
  // nothing happened holds the sync.
  if (!folderOk(run)) return;
  if (run.watcher && run.events != nullptr) {
    for (auto& folder : run.watcher->UnwatchedFolders()) run.rescans.insert(std::move(folder));
  }
  catchUp(run);
  // Conflicts left alone are decided again, against the service's rows the catch-up brought.
  for (const auto& path : run.leftAlone) run.rescans.insert(path);
  // Operations that failed are tried again.
  requestTransfer(run, true);
}

void Engine::handleResume(Run& run, bool wasPaused) {
  run.paused = false;
  if (auto s = run.queue->Rearm(); !s)
    base::Out("Could not re-arm the failed operations: " + s.error().message() + "\n");
  run.queue->RetryNow();
  // Retry Sync while the folder is not the marked one: the folder found there is synced as a first
  // sync. A resume from a pause only goes on as before.
  if (run.folderHeld && !wasPaused && !run.folderProblem.empty()) run.adoptFolder = true;
  const base::SteadyTime now = clock_->SteadyNow();
  switch (run.phase) {
    case Run::Phase::kFolder:
      run.folderLookAt = now;
      return;
    case Run::Phase::kReconcile:
      // Tried again at once after a failure.
      run.reconcileAt = now;
      return;
    case Run::Phase::kLive:
      break;
  }
  // The remote changes held back come from the change log before the local events kept while
  // paused are handled, so that a local change is judged against the service's current rows: a
  // deletion made while paused never deletes a newer version the service got meanwhile.
  run.catchUpDue = false;
  catchUp(run);
  requestTransfer(run, true);
  settleState(run);
}

// ---------------------------------------------------------------------------------------------
// Transfers

void Engine::requestTransfer(Run& run, bool evenIfEmpty) {
  if (run.stop.stopped()) return;
  if (run.transferring) {
    run.transferAgain = true;
    return;
  }
  if (run.paused || run.folderHeld || run.phase != Run::Phase::kLive) return;
  auto ops = store_->GetPendingOps();
  if (!evenIfEmpty && ops && ops->empty() && !run.unconfirmedCursor && !run.reportReconciled) {
    settleState(run);
    return;
  }
  if (ops && !ops->empty()) setLiveState(protocol::SyncState::kSyncing, run.id);
  run.transferring = true;
  run.post([&run] {
    auto s = run.queue->ProcessPending();
    run.inbox.Push(msg::TransferDone{std::move(s)});
  });
}

void Engine::transferDone(Run& run, const base::Status& result) {
  run.transferring = false;
  run.transferEndedAt = clock_->SteadyNow();
  if (run.stop.stopped()) return;
  if (run.reportReconciled) {
    run.reportReconciled = false;
    if (result) {
      base::Out("Full reconciliation complete\n");
    } else {
      base::Out("Full reconciliation complete; operations wait to be tried again: " +
                result.error().message() + "\n");
    }
  } else if (!result) {
    base::Out("Transfer error: " + result.error().message() + "\n");
  }
  if (auto left = store_->GetPendingOps(); result && left && left->empty() && run.unconfirmedCursor) {
    // Everything the full reconciliation found is carried out now.
    (void)client_->UpdateCursor(cfg_->Get().DeviceID, *run.unconfirmedCursor);  // only a report
    run.unconfirmedCursor.reset();
    if (auto s = store_->SetLastSync(clock_->Now()); !s) {
      base::Out("Could not record the time of the last sync: " + s.error().message() + "\n");
    }
  }
  if (std::exchange(run.transferAgain, false)) {
    requestTransfer(run);
    if (run.transferring) return;  // settled when that run ends
  }
  settleState(run);
}

// ---------------------------------------------------------------------------------------------
// The event stream

void Engine::dial(Run& run) {
  if (ws_ == nullptr || run.dialling || run.stop.stopped()) return;
  run.dialling = true;
  run.redialAt.reset();
  const bool first = !run.dialledOnce;
  run.post([this, &run, first] {
    if (first) ws_->Reopen();  // a stream closed by an earlier stop dials again
    auto s = ws_->Connect();
    // A stop may close the stream while it dials: a connection made then is closed again at once.
    if (run.stop.stopped()) {
      (void)ws_->Close();
      s = base::Error("stopped", base::ErrorCode::kCancelled);
    }
    run.inbox.Push(msg::Dialled{std::move(s)});
  });
}

void Engine::dialled(Run& run, const base::Status& result) {
  run.dialling = false;
  if (run.stop.stopped()) return;
  const bool first = !std::exchange(run.dialledOnce, true);
  if (result) {
    run.streamUp = true;
    run.redialDelay = kFirstRedial;
    if (first) return;
    base::Out("Event stream reconnected\n");
    // The changes made while it was down are fetched right after it is back.
    if (run.phase == Run::Phase::kLive && !run.paused) catchUp(run);
    return;
  }
  if (first) base::Out("WebSocket connection failed (will poll instead): " + result.error().message() + "\n");
  // A lost stream is dialled again after growing delays while the poll goes on.
  run.redialAt = clock_->SteadyNow() + run.redialDelay;
  run.redialDelay = std::min(run.redialDelay * 2, kMaxRedial);
}

void Engine::streamDown(Run& run) {
  if (!run.streamUp || run.stop.stopped()) return;
  run.streamUp = false;
  run.redialAt = clock_->SteadyNow() + run.redialDelay;
  run.redialDelay = std::min(run.redialDelay * 2, kMaxRedial);
}

}  // namespace engine
