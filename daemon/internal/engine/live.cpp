// The live sync: the local-event loop with its per-path debounce, the remote-event loop, the poll,
// the event-stream connection and the transfer task.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "base/console.h"
#include "engine/conflict.h"
#include "engine/engine.h"
#include "engine/hash.h"
#include "engine/paths.h"
#include "engine/run.h"
#include "engine/scanner.h"
#include "fs/sync_names.h"

namespace engine {

namespace {

using namespace std::chrono_literals;

constexpr mode_t kDirMode = 0755;
// How long the local-event loop waits for an event before it looks at its deadlines again: long
// when nothing waits, short while a path is settling. A stop closes the watcher's queue and ends
// the wait at once.
constexpr auto kIdleWait = 250ms;
constexpr auto kSettlingWait = 50ms;
// How long the remote-event loop waits for a change before it looks at the dropped count again.
constexpr auto kRemoteWait = 200ms;
// How often the stream task looks whether the stream is still up.
constexpr auto kStreamCheck = 250ms;
constexpr std::chrono::steady_clock::duration kFirstRedial = 1s;
constexpr std::chrono::steady_clock::duration kMaxRedial = 60s;
// The transfer task sleeps until it is woken; this only bounds each wait.
constexpr std::chrono::steady_clock::duration kWorkerWait = 24h;
constexpr std::chrono::steady_clock::duration kWorkerMinPause = 50ms;

// Whether a local event's path is one the live sync acts on: a valid relative path whose every name
// is synced, and no temporary download file.
bool syncedPath(std::string_view path) {
  return fs::ValidateRelativePath(path) && fs::IsSyncedPath(path) && !fs::IsTemporaryName(path);
}

// One folder below the sync folder seen as a folder of its own ("/" is that folder), so that the
// scanner walks just that subtree with all its rules.
class SubFolder final : public fs::FileSystem {
 public:
  SubFolder(fs::FileSystem& outer, std::string prefix) : outer_(outer), prefix_(std::move(prefix)) {}

  base::Result<fs::FileInfo> Stat(std::string_view p, fs::Follow f) override {
    return outer_.Stat(full(p), f);
  }
  base::Result<std::vector<fs::DirEntry>> List(std::string_view p) override { return outer_.List(full(p)); }
  base::Result<std::unique_ptr<fs::ReadFile>> OpenRead(std::string_view p, fs::Follow f) override {
    return outer_.OpenRead(full(p), f);
  }
  base::Result<std::unique_ptr<fs::WriteFile>> CreateFile(std::string_view p, mode_t m,
                                                          fs::Create c) override {
    return outer_.CreateFile(full(p), m, c);
  }
  base::Status MakeDirs(std::string_view p, mode_t m) override { return outer_.MakeDirs(full(p), m); }
  base::Status Remove(std::string_view p) override { return outer_.Remove(full(p)); }
  base::Status RemoveDir(std::string_view p) override { return outer_.RemoveDir(full(p)); }
  base::Status Rename(std::string_view a, std::string_view b) override {
    return outer_.Rename(full(a), full(b));
  }
  base::Result<bool> RenameNoReplace(std::string_view a, std::string_view b) override {
    return outer_.RenameNoReplace(full(a), full(b));
  }

 private:
  std::string full(std::string_view p) const { return p == "/" ? prefix_ : prefix_ + std::string(p); }

  fs::FileSystem& outer_;
  const std::string prefix_;
};

// Blocks until `a` or `b` is given.
void waitForEither(const base::StopSignal& a, const base::StopSignal& b) {
  base::Waiter w;
  a.Subscribe(&w);
  b.Subscribe(&w);
  (void)w.Wait();
  b.Unsubscribe(&w);
  a.Unsubscribe(&w);
}

// What applying one remote change records, all in one transaction with its sequence number.
struct RemotePlan {
  std::vector<state::PendingOp> ops;
  std::vector<std::function<base::Status(state::Tx&)>> rows;
};

void leaveAlone(const std::string& path, const std::string& why) {
  base::Out("Remote change of " + fs::PrintablePath(path) + " left alone: " + why + "\n");
}

}  // namespace

bool Engine::waitForStartup(Run& run) {
  waitForEither(run.startupEnded, run.stop);
  return !run.stop.stopped();
}

void Engine::startWatcher(Run& run) {
  std::unique_ptr<watcher::Watcher> made = newWatcher_ ? newWatcher_() : watcher::New();
  watcher::Watcher* w = made.get();
  if (w == nullptr) {
    // A build without a folder watcher: local changes wait for the next start.
    base::Out("Folder watching is not available; local changes are synced at the next start\n");
    return;
  }
  {
    std::lock_guard lock(run.watcherMu);
    if (run.stop.stopped()) return;
    run.watcher = std::move(made);
  }
  auto events = w->Watch(run.root);
  if (!events) {
    if (run.stop.stopped()) return;
    // The remote loop and the poll still run; only local changes wait for the next start.
    const std::string message = "start filesystem watcher: " + events.error().message();
    {
      std::lock_guard lock(run.mu);
      run.watcherFailure = message;
    }
    base::Out(message + "\n");
    setError(message, run.id);
    return;
  }
  run.events = *events;
  bool startLoop = false;
  {
    std::lock_guard lock(run.watcherMu);
    startLoop = !run.localLoopStarted;
    run.localLoopStarted = true;
  }
  // One local loop for the run; it takes its events from whichever watcher is current.
  if (startLoop) base::Go(run.tasks, [this, &run] { localEventLoop(run); });
}

// ---------------------------------------------------------------------------------------------
// Local changes

void Engine::localEventLoop(Run& run) {
  // Each path's deadline: kDebounce after its last event, but no later than kMaxSettle after the
  // first one since it was last handled. Only this task touches it, so one path is never handled
  // twice at once.
  struct Settling {
    base::SteadyTime first;
    base::SteadyTime due;
  };
  std::map<std::string, Settling> settling;
  auto take = [&](watcher::Event ev) {
    if (ev.Type == watcher::EventType::kRescan) {
      std::lock_guard lock(run.rescanMu);
      run.rescans.insert(ev.Path);
    } else {
      const base::SteadyTime now = clock_->SteadyNow();
      auto it = settling.try_emplace(ev.Path, Settling{.first = now, .due = now}).first;
      it->second.due = std::min(now + kDebounce, it->second.first + kMaxSettle);
    }
    ++run.eventsTaken;
  };
  // Whether a rescan or a settled path waits to be handled.
  auto due = [&] {
    {
      std::lock_guard lock(run.rescanMu);
      if (!run.rescans.empty()) return true;
    }
    const base::SteadyTime now = clock_->SteadyNow();
    return std::any_of(settling.begin(), settling.end(), [&](const auto& p) { return p.second.due <= now; });
  };
  while (!run.stop.stopped()) {
    // Events that came during the start-up sync, while paused or while the folder is held wait here
    // until it is time.
    if (run.startupEnded.stopped() && !IsPaused() && !run.holdLocal && !run.folderHeld && due() &&
        folderOk(run)) {
      std::lock_guard local(run.localMu);
      std::set<std::string> folders;
      {
        std::lock_guard lock(run.rescanMu);
        folders.swap(run.rescans);
      }
      for (const auto& folder : folders) {
        if (run.stop.stopped()) return;
        rescan(run, folder);
      }
      const base::SteadyTime now = clock_->SteadyNow();
      for (auto it = settling.begin(); it != settling.end() && !run.stop.stopped();) {
        if (it->second.due > now) {
          ++it;
          continue;
        }
        const std::string path = it->first;
        it = settling.erase(it);
        handleLocalChange(run, path);
      }
    }
    base::BoundedQueue<watcher::Event>* events = run.events;
    auto ev = events->PopFor(settling.empty() ? kIdleWait : kSettlingWait);
    if (!ev) {
      // A closed queue returns at once: the watcher ended (a stop, mostly, or a watcher replaced).
      // Wait on the stop then, unless a new watcher took its place.
      if (events->closed() && run.events == events) run.stop.WaitFor(kIdleWait);
      continue;
    }
    take(std::move(*ev));
    // A burst is taken in one go before the deadlines are looked at again.
    for (size_t i = 0; i < watcher::Watcher::kQueueCapacity; ++i) {
      auto more = events->PopFor(0ms);
      if (!more) break;
      take(std::move(*more));
    }
  }
}

void Engine::rescan(Run& run, const std::string& folder) {
  if (folder == "/") {
    base::Status s;
    {
      std::lock_guard apply(run.applyMu);
      s = fullReconciliation(run);
    }
    if (!s && !run.stop.stopped()) base::Out("Rescan failed: " + s.error().message() + "\n");
    run.transferWake.Notify();
    return;
  }
  if (!syncedPath(folder)) return;
  auto info = run.folder->Stat(folder, fs::Follow::kNo);
  if (!info) {
    if (info.error().Is(base::ErrorCode::kNotFound)) handleLocalGone(run, folder);
    return;
  }
  if (info->isDir()) handleLocalFolder(run, folder);
}

void Engine::handleLocalChange(Run& run, const std::string& path) {
  if (!syncedPath(path)) return;
  // What the path is now counts, not the type of its last event.
  auto info = run.folder->Stat(path, fs::Follow::kNo);
  if (!info) {
    if (info.error().Is(base::ErrorCode::kNotFound)) handleLocalGone(run, path);
    return;  // an entry that cannot be examined causes nothing, least of all a deletion
  }
  if (ignoreRules(run)->Ignored(path, info->isDir())) return;
  if (info->isDir()) {
    // Also when the folder was deleted and made again while its events settled (by the user, or by
    // a download into it): what went with the deleted one is found missing below it.
    handleLocalFolder(run, path);
    return;
  }
  int64_t size = info->size;
  if (info->type == fs::FileType::kSymlink) {
    auto target = run.folder->Stat(path, fs::Follow::kLastLink);
    if (!target || !target->isRegular()) return;
    size = target->size;
  } else if (!info->isRegular()) {
    return;
  }
  if (!shouldSync(cfg_->Get().Selective, path)) return;
  auto hash = HashFile(*run.folder, path);
  if (!hash) return;
  auto remote = store_->GetRemoteFileSHA256(path);
  if (!remote) return;
  if (!localFileNeedsUpload(run, path, *hash, *remote)) return;
  // The upload replaces the version this device saw on the service when it decided on it.
  queueLocal(run, {{.Path = path,
                    .Kind = state::OpKind::kUpload,
                    .SHA256 = *hash,
                    .SizeBytes = size,
                    .BaseSHA256 = *remote}});
}

bool Engine::localFileNeedsUpload(Run& run, const std::string& path, const std::string& hash,
                                  const std::string& remoteHash) {
  // The service holds this content already: the daemon's own download, move or upload.
  if (hash == remoteHash) return false;
  auto ops = store_->GetPendingOps();
  if (!ops) return false;
  for (const auto& op : *ops) {
    // A download queued to replace exactly this content: the remote change that queued it kept this
    // content as a conflict copy already.
    if (op.Path == path && op.Kind == state::OpKind::kDownload && op.LocalSHA256 == hash) return false;
  }
  if (remoteHash.empty()) return true;
  auto local = store_->GetLocalFile(path);
  if (!local) return false;
  // An edit of what was last synced, or of what this device is sending right now (the service's
  // report of that upload came before its rows were recorded).
  if ((*local && (*local)->SHA256 == remoteHash) || run.queue->IsOwnUpload(path, remoteHash)) return true;
  // The service's version changed too since this device last synced the path: it is kept as a
  // conflict copy before the upload replaces it, and its download is no longer due.
  auto copy = run.queue->FetchConflictCopy(path, remoteHash);
  if (!copy) {
    if (!run.stop.stopped()) {
      base::Out("Conflict on " + fs::PrintablePath(path) +
                " left alone this round: " + copy.error().message() + "\n");
    }
    return false;
  }
  (void)dropQueued(path, state::OpKind::kDownload);
  return true;
}

void Engine::handleLocalFolder(Run& run, const std::string& path) {
  const config::SelectiveSync selective = cfg_->Get().Selective;
  auto rows = store_->GetAllRemoteFiles();
  if (!rows) return;
  std::unordered_map<std::string, state::RemoteEntry> remote;
  for (auto& r : *rows) {
    if (fs::IsAtOrBelow(r.Path, path)) remote.emplace(r.Path, std::move(r));
  }
  std::vector<state::PendingOp> ops;
  if (shouldSync(selective, path) && !remote.contains(path))
    ops.push_back({.Path = path, .Kind = state::OpKind::kUpload});

  // A folder made with files in it, a tree moved in, a folder renamed: everything below is synced now.
  SubFolder sub(*run.folder, path);
  const auto ignore = ignoreRules(run);
  auto scan = ScanFolder(sub, ScanOptions{.stop = &run.stop, .ignore = ignore.get(), .under = path});
  if (!scan) return;
  std::set<std::string> seen;
  for (const LocalFileInfo& e : scan->entries) {
    const std::string full = path + e.path;
    seen.insert(full);
    if (!shouldSync(selective, full)) continue;
    auto r = remote.find(full);
    if (e.isDir) {
      if (r == remote.end()) ops.push_back({.Path = full, .Kind = state::OpKind::kUpload});
      continue;
    }
    if (e.sha256.empty()) continue;  // could not be read: left for a later change
    const std::string base = r == remote.end() ? "" : r->second.SHA256;
    if (!localFileNeedsUpload(run, full, e.sha256, base)) continue;
    ops.push_back({.Path = full,
                   .Kind = state::OpKind::kUpload,
                   .SHA256 = e.sha256,
                   .SizeBytes = e.size,
                   .BaseSHA256 = base});
  }
  queueLocal(run, std::move(ops));

  // What went below it: while the folder was not watched (a rescan), or with a folder deleted and
  // made again before its events settled. Entries that exist but were left out of the scan are not
  // gone.
  std::vector<std::string> unscanned;
  for (const auto& u : scan->unscanned) unscanned.push_back(path + u);
  for (const auto& [p, r] : remote) {
    if (p == path || r.IsDirectory || seen.contains(p)) continue;
    if (std::any_of(unscanned.begin(), unscanned.end(),
                    [&](const std::string& u) { return fs::IsAtOrBelow(p, u); }))
      continue;
    auto info = run.folder->Stat(p, fs::Follow::kNo);
    if (!info && info.error().Is(base::ErrorCode::kNotFound)) handleLocalGone(run, p);
  }
}

void Engine::handleLocalGone(Run& run, const std::string& path) {
  // An ignored entry's going causes nothing on the service, whichever kind it was.
  const auto ignore = ignoreRules(run);
  if (ignore->IgnoredAsEither(path)) return;
  const config::SelectiveSync selective = cfg_->Get().Selective;
  auto local = store_->GetLocalFile(path);
  if (!local) return;
  if (*local) {
    // A file this device synced: deleted on the service only while the service still holds what was
    // synced. A newer version there (its download still to come) is not deleted by this.
    auto remote = store_->GetRemoteFileSHA256(path);
    if (!remote || remote->empty() || *remote != (*local)->SHA256 || !shouldSync(selective, path)) return;
    queueLocal(run, {{.Path = path, .Kind = state::OpKind::kDeleteRemote, .BaseSHA256 = *remote}});
    return;
  }
  // A folder, or something this device never synced (its own deletions and moves dropped the rows
  // already, so they cause nothing). Only files synced here and unchanged on the service go.
  auto rows = store_->GetAllRemoteFiles();
  if (!rows) return;
  auto locals = store_->GetAllLocalFiles();
  if (!locals) return;
  std::unordered_map<std::string, std::string> synced;
  for (const auto& l : *locals) {
    if (fs::IsAtOrBelow(l.Path, path)) synced.emplace(l.Path, l.SHA256);
  }
  bool any = false;
  bool all = true;
  std::vector<state::PendingOp> ops;
  for (const auto& r : *rows) {
    if (!fs::IsAtOrBelow(r.Path, path)) continue;
    any = true;
    if (r.IsDirectory) continue;
    auto l = synced.find(r.Path);
    if (l != synced.end() && !r.SHA256.empty() && l->second == r.SHA256 && shouldSync(selective, r.Path) &&
        !ignore->IgnoredAsEither(r.Path)) {
      ops.push_back({.Path = r.Path, .Kind = state::OpKind::kDeleteRemote, .BaseSHA256 = r.SHA256});
    } else {
      all = false;
    }
  }
  if (!any) return;
  // Everything known below it goes: the folder goes as one entry. Otherwise only those files do, and
  // the rest comes back at the next sync.
  if (all && shouldSync(selective, path)) ops = {{.Path = path, .Kind = state::OpKind::kDeleteRemote}};
  queueLocal(run, std::move(ops));
}

void Engine::queueLocal(Run& run, std::vector<state::PendingOp> ops) {
  if (ops.empty()) return;
  auto s = store_->InTransaction([&](state::Tx& tx) -> base::Status {
    for (const auto& op : ops) {
      if (auto id = tx.AddPendingOp(op); !id) return id.error();
    }
    return {};
  });
  if (!s) {
    base::Out("Could not record local changes: " + s.error().message() + "\n");
    return;
  }
  setLiveState(protocol::SyncState::kSyncing, run.id);
  run.transferWake.Notify();
}

bool Engine::dropQueued(const std::string& path, state::OpKind kind) {
  auto ops = store_->GetPendingOps();
  if (!ops) return false;
  for (const auto& op : *ops) {
    if (op.Path != path || op.Kind != kind) continue;
    auto claim = store_->ClaimPendingOp(op.ID);
    if (!claim || !*claim) return false;  // running right now
    auto done = store_->CompletePendingOp(**claim);
    return done && *done;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Remote changes

void Engine::remoteEventLoop(Run& run) {
  if (ws_ == nullptr) return;
  uint64_t dropped = ws_->DroppedEvents();
  if (!waitForStartup(run)) return;
  while (!run.stop.stopped()) {
    auto change = ws_->Events().PopFor(kRemoteWait);
    if (run.stop.stopped()) return;
    // The stream dropped a change because its queue was full: the change log fills the hole.
    if (const uint64_t now = ws_->DroppedEvents(); now != dropped) {
      dropped = now;
      catchUp(run);
    }
    if (!change) continue;
    // While paused nothing is applied and the cursor stays, so the catch-up at resume brings it in.
    if (IsPaused()) continue;
    std::lock_guard apply(run.applyMu);
    applyChanges(run, {*change});
  }
}

void Engine::periodicPoll(Run& run) {
  if (!waitForStartup(run)) return;
  for (;;) {
    if (clock_->WaitFor(pollInterval_, run.stop) == base::WakeReason::kStopped) return;
    if (IsPaused() || !auth_->IsLoggedIn()) continue;
    // A look at the folder every minute, also when no change comes: a folder that went away while
    // nothing happened holds the sync (and is looked at by the folder task from then on).
    if (!folderOk(run)) continue;
    std::vector<std::string> unwatched;
    {
      std::lock_guard lock(run.watcherMu);
      if (run.watcher && run.events.load() != nullptr) unwatched = run.watcher->UnwatchedFolders();
    }
    if (!unwatched.empty()) {
      std::lock_guard lock(run.rescanMu);
      run.rescans.insert(unwatched.begin(), unwatched.end());
    }
    catchUp(run);
    // Operations that failed are tried again.
    run.transferWake.Notify();
  }
}

void Engine::catchUp(Run& run) {
  std::lock_guard apply(run.applyMu);
  catchUpLocked(run);
}

void Engine::catchUpLocked(Run& run) {
  if (run.stop.stopped() || IsPaused()) return;
  auto cursor = store_->ReadCursor();
  if (!cursor && !cursor.error().Is(base::ErrorCode::kNotFound)) return;
  auto list = client_->GetIncrementalChanges(cursor ? *cursor : 0);
  noteService(run, list ? base::Status() : base::Status(list.error()));
  if (!list) return;  // tried again at the next poll
  applyChanges(run, list->Changes, true);
}

void Engine::applyChanges(Run& run, const std::vector<protocol::FileChange>& changes, bool fetched) {
  for (const auto& c : changes) {
    // While the folder is held nothing is applied and the cursor stays: the reconciliation after
    // its return, or the catch-up after a Retry Sync, brings the changes in.
    if (run.stop.stopped() || IsPaused() || !folderOk(run)) return;
    auto read = store_->ReadCursor();
    if (!read && !read.error().Is(base::ErrorCode::kNotFound)) return;
    const int64_t cursor = read ? *read : 0;
    if (c.Seq <= cursor) continue;  // applied already
    if (c.Seq > cursor + 1) {
      // The service numbers its changes without gaps: a jump means changes were missed. They are
      // fetched and applied in order instead; a gap within a fetched list ends the round.
      if (!fetched) catchUpLocked(run);
      return;
    }
    if (auto s = handleRemoteChange(run, c); !s) {
      if (!run.stop.stopped()) {
        base::Out("Could not apply the change of " + fs::PrintablePath(c.Path) + ": " + s.error().message() +
                  "\n");
      }
      return;
    }
  }
}

base::Status Engine::handleRemoteChange(Run& run, const protocol::FileChange& c) {
  const config::SelectiveSync selective = cfg_->Get().Selective;
  // An ignored path counts as outside what is synced here: nothing of it is fetched.
  const auto ignore = ignoreRules(run);
  auto syncs = [&](const std::string& path) {
    return shouldSync(selective, path) && !ignore->IgnoredAsEither(path);
  };
  fs::FileSystem& folder = *run.folder;
  RemotePlan plan;
  const std::string createdAt = c.CreatedAt;

  auto forgetRows = [&plan](const std::string& path) {
    plan.rows.push_back([path](state::Tx& tx) -> base::Status {
      if (auto s = tx.DeleteLocalFilesByPrefix(path + "/"); !s) return s;
      if (auto s = tx.DeleteLocalFile(path); !s) return s;
      if (auto s = tx.DeleteRemoteFilesByPrefix(path + "/"); !s) return s;
      return tx.DeleteRemoteFile(path);
    });
  };
  auto remoteRow = [&plan, createdAt](const std::string& path, const std::string& sha, int64_t size,
                                      bool dir) {
    plan.rows.push_back([=](state::Tx& tx) { return tx.UpsertRemoteFile(path, sha, size, dir, createdAt); });
  };
  auto planFolder = [&](const std::string& path) {
    remoteRow(path, "", 0, true);
    if (auto s = folder.MakeDirs(path, kDirMode); !s) leaveAlone(path, s.error().message());
  };
  // A file the service created or changed: no local version is ever lost to it.
  auto planFile = [&](const std::string& path, const std::string& sha, int64_t size) {
    remoteRow(path, sha, size, false);
    auto stored = store_->GetLocalFile(path);
    if (!stored) {
      leaveAlone(path, stored.error().message());
      return;
    }
    // The service now holds what this device last synced, or is sending right now: mostly its own
    // upload coming back. A local file saved again or truncated since is a local change on top of
    // that version, which the local handling carries up: nothing comes down, and nothing is a
    // conflict. A file that is gone is still fetched again: its going may be no edit of the user's
    // (a deletion of the daemon's own that came too late), and fetching it loses nothing.
    const bool own = (*stored && (*stored)->SHA256 == sha) || run.queue->IsOwnUpload(path, sha);
    auto info = folder.Stat(path, fs::Follow::kLastLink);
    if (!info) {
      if (!info.error().Is(base::ErrorCode::kNotFound)) {
        leaveAlone(path, info.error().message());
        return;
      }
      plan.ops.push_back({.Path = path,
                          .Kind = state::OpKind::kDownload,
                          .SHA256 = sha,
                          .SizeBytes = size,
                          .LocalSHA256 = ""});
      return;
    }
    if (!info->isRegular()) {
      leaveAlone(path, "a local entry that is not a file has its name");
      return;
    }
    // The stored row vouches for the content without a reading when its stamp still holds: the
    // content is here already, and the row stays as it is.
    if (*stored && (*stored)->SHA256 == sha && (*stored)->Stamp && StampHolds(*(*stored)->Stamp, *info))
      return;
    auto hashed = HashStamped(folder, path);
    if (!hashed) {
      leaveAlone(path, hashed.error().message());
      return;
    }
    const std::string& hash = hashed->sha256;
    if (hash == sha) {
      // The content is here already; the reading's stamp spares the next scan another one.
      const fs::Time now = clock_->Now();
      plan.rows.push_back(
          [path, h = hash, size, mod = info->modTime, now, stamp = hashed->stamp](state::Tx& tx) {
            return tx.UpsertLocalFile({.Path = path,
                                       .SHA256 = h,
                                       .SizeBytes = size,
                                       .IsDirectory = false,
                                       .ModTime = mod,
                                       .SyncedAt = now,
                                       .Stamp = stamp});
          });
      return;
    }
    if (own) return;
    if (!*stored || (*stored)->SHA256 != hash) {
      // Edits not yet uploaded (or a file never synced): kept as a conflict copy before the
      // download replaces the file; their queued upload is then not due any more.
      auto copy = createConflictCopy(folder, path, clock_->Now(), hash);
      if (!copy) {
        leaveAlone(path, copy.error().Wrap("create conflict copy").message());
        return;
      }
      (void)dropQueued(path, state::OpKind::kUpload);
    }
    plan.ops.push_back({.Path = path,
                        .Kind = state::OpKind::kDownload,
                        .SHA256 = sha,
                        .SizeBytes = size,
                        .LocalSHA256 = hash});
  };
  auto planDelete = [&](const std::string& path) {
    // The queue deletes only what is unchanged since it was synced; the remote row goes at once, so
    // that a file made again with the same content is still uploaded.
    plan.ops.push_back({.Path = path, .Kind = state::OpKind::kDeleteLocal});
    plan.rows.push_back([path](state::Tx& tx) -> base::Status {
      if (auto s = tx.DeleteRemoteFilesByPrefix(path + "/"); !s) return s;
      return tx.DeleteRemoteFile(path);
    });
  };
  auto planCreate = [&](const std::string& path) {
    if (c.IsDir) {
      planFolder(path);
    } else {
      planFile(path, c.SHA256, c.SizeBytes);
    }
  };

  if (auto valid = fs::ValidateRelativePath(c.Path); !valid) {
    base::Out("Skipping remote change with an invalid path " + fs::PrintablePath(c.Path) + ": " +
              valid.error().message() + "\n");
  } else if (c.ChangeType == "create" || c.ChangeType == "update" ||
             (c.ChangeType == "move" && c.OldPath.empty())) {
    if (syncs(c.Path)) planCreate(c.Path);
  } else if (c.ChangeType == "delete") {
    if (syncs(c.Path)) planDelete(c.Path);
  } else if (c.ChangeType == "move") {
    const std::string& from = c.OldPath;
    const std::string& to = c.Path;
    const bool fromValid = static_cast<bool>(fs::ValidateRelativePath(from));
    if (!fromValid) {
      base::Out("Skipping the old path of a remote move, it is invalid: " + fs::PrintablePath(from) + "\n");
    }
    const bool fromIn = fromValid && syncs(from);
    const bool toIn = syncs(to);
    if (!toIn) {
      if (fromIn) planDelete(from);  // moved out of what is synced here
    } else if (!fromIn) {
      planCreate(to);
      if (c.IsDir) {
        std::lock_guard lock(run.rescanMu);
        run.rescans.insert("/");  // its content is not known here: a full pass brings it in
      }
    } else {
      auto info = folder.Stat(from, fs::Follow::kNo);
      bool moveHere = info && info->isDir();
      if (info && info->isRegular()) {
        auto stored = store_->GetLocalFile(from);
        moveHere = stored && *stored;  // synced here; edits since travel with it and are uploaded there
      }
      if (moveHere) {
        // The queue moves the entry with its rows and never replaces an entry at the destination
        // (the moved one becomes a conflict copy there). An upload still queued for the old path is
        // not due any more: the file is uploaded at its new path if it holds edits.
        (void)dropQueued(from, state::OpKind::kUpload);
        plan.ops.push_back(
            {.Path = to, .Kind = state::OpKind::kMoveLocal, .FromPath = from, .SizeBytes = c.SizeBytes});
      } else {
        // Nothing synced at the old path: the entry comes from the service at its new one.
        forgetRows(from);
        planCreate(to);
        if (c.IsDir) {
          std::lock_guard lock(run.rescanMu);
          run.rescans.insert("/");
        }
      }
    }
  }

  const int64_t seq = c.Seq;
  auto s = store_->InTransaction([&](state::Tx& tx) -> base::Status {
    for (const auto& op : plan.ops) {
      if (auto id = tx.AddPendingOp(op); !id) return id.error();
    }
    for (const auto& row : plan.rows) {
      if (auto st = row(tx); !st) return st;
    }
    auto cursor = tx.ReadCursor();
    if (cursor && *cursor >= seq) return {};  // never backwards
    return tx.SetCursor(seq);
  });
  if (!s) return s.error().Wrap("record change");
  if (!plan.ops.empty()) {
    setLiveState(protocol::SyncState::kSyncing, run.id);
    run.transferWake.Notify();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The event stream, the transfer task and resume

void Engine::eventStreamTask(Run& run) {
  if (ws_ == nullptr) return;
  // A stop may close the client while it dials: a connection made then is closed again at once.
  auto dial = [&]() -> base::Status {
    auto s = ws_->Connect();
    if (run.stop.stopped()) {
      (void)ws_->Close();
      return base::Error("stopped", base::ErrorCode::kCancelled);
    }
    return s;
  };
  ws_->Reopen();  // a client closed by an earlier stop dials again
  if (auto s = dial(); !s) {
    if (run.stop.stopped()) return;
    base::Out("WebSocket connection failed (will poll instead): " + s.error().message() + "\n");
  }
  // A lost stream is dialled again after growing delays while the poll goes on; right after it is
  // back, the changes made meanwhile are fetched.
  std::chrono::steady_clock::duration delay = kFirstRedial;
  while (!run.stop.stopped()) {
    if (ws_->IsConnected()) {
      delay = kFirstRedial;
      run.stop.WaitFor(kStreamCheck);
      continue;
    }
    if (clock_->WaitFor(delay, run.stop) == base::WakeReason::kStopped) return;
    delay = std::min(delay * 2, kMaxRedial);
    if (!dial()) continue;
    base::Out("Event stream reconnected\n");
    if (run.startupEnded.stopped()) catchUp(run);
  }
}

void Engine::transferWorker(Run& run) {
  if (!waitForStartup(run)) return;
  bool ranAtOnce = false;
  for (;;) {
    if (!IsPaused() && !run.folderHeld) {
      // The check of the whole folder runs here, between runs of the queue, so that no transfer of
      // this task runs beside its comparison; its repairs are carried out right after it.
      verifyWhenDue(run);
      if (run.stop.stopped()) return;
      auto ops = store_->GetPendingOps();
      if (ops && !ops->empty()) {
        setLiveState(protocol::SyncState::kSyncing, run.id);
        auto s = run.queue->ProcessPending();
        if (run.stop.stopped()) return;
        if (!s) base::Out("Transfer error: " + s.error().message() + "\n");
        std::optional<int64_t> cursor;
        if (auto left = store_->GetPendingOps(); s && left && left->empty()) {
          std::lock_guard lock(run.mu);
          cursor.swap(run.unconfirmedCursor);
        }
        if (cursor) {
          // Everything the start-up sync found is carried out now.
          (void)client_->UpdateCursor(cfg_->Get().DeviceID, *cursor);
          (void)store_->SetLastSync(clock_->Now());
        }
      }
      settleState(run);
    }
    // Sleeps until new work is recorded, a resume, or the queue's next retry is due. A retry that
    // fell due meanwhile runs at once, but only once in a row: then the task pauses a moment, so that
    // a queue that cannot even be read does not spin.
    const base::SteadyTime now = clock_->SteadyNow();
    base::SteadyTime at = run.queue->NextAttemptAt().value_or(now + kWorkerWait);
    if (!IsPaused() && !run.folderHeld) {
      if (run.verifyAt) at = std::min(at, *run.verifyAt);
      if (auto grace = unreachableDeadline(run)) at = std::min(at, *grace);
    }
    if (at <= now && !ranAtOnce) {
      ranAtOnce = true;
      continue;
    }
    ranAtOnce = false;
    at = std::max(at, now + kWorkerMinPause);
    if (clock_->WaitUntil(at, run.stop, &run.transferWake) == base::WakeReason::kStopped) return;
  }
}

void Engine::resumeTask(Run& run) {
  if (!waitForStartup(run)) {
    run.holdLocal = false;
    return;
  }
  // The local events kept while paused are handled by the local-event loop now that it may; the
  // remote changes held back come from the change log.
  catchUp(run);
  run.holdLocal = false;
  run.transferWake.Notify();
}

}  // namespace engine
