// The live sync on the loop: local changes once their paths have settled, and remote changes in
// sequence order under the cursor rules.

#include <algorithm>
#include <chrono>
#include <functional>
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

// Whether a local event's path is one the live sync acts on: a valid relative path whose every name
// is synced, and no temporary download file.
bool syncedPath(std::string_view path) {
  return fs::ValidateRelativePath(path) && fs::IsSyncedPath(path) && !fs::IsTemporaryName(path);
}

// Removes the queued operation of `kind` on `path` unless it runs right now. False when there
// was none to remove (or it runs); an error when the database could not say or do it.
base::Result<bool> dropQueuedOp(state::Store& store, const std::string& path, state::OpKind kind) {
  auto op = store.GetPendingOp(path, kind);
  if (!op) return op.error().Wrap("read pending ops");
  if (!*op) return false;
  auto claim = store.ClaimPendingOp((*op)->ID);
  if (!claim) return claim.error().Wrap("claim pending op");
  if (!*claim) return false;  // running right now
  auto done = store.CompletePendingOp(**claim);
  if (!done) return done.error().Wrap("complete pending op");
  return *done;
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

}  // namespace

void Engine::startWatcher(Run& run) {
  run.watcherStarted = true;
  std::unique_ptr<watcher::Watcher> made = newWatcher_ ? newWatcher_() : watcher::New();
  if (made == nullptr) {
    // A build without a folder watcher: local changes wait for the next start.
    base::Out("Folder watching is not available; local changes are synced at the next start\n");
    return;
  }
  run.watcher = std::move(made);
  auto events = run.watcher->Watch(run.root);
  if (!events) {
    if (run.stop.stopped()) return;
    // The remote changes and the poll still go on; only local changes wait for the next start.
    const std::string message = "start filesystem watcher: " + events.error().message();
    run.watcherFailure = message;
    base::Out(message + "\n");
    setError(message, run.id);
    return;
  }
  run.events = *events;
  // The loop takes the watcher's events at its next step; every new one wakes it.
  run.events->SetWakeup(&run.inbox.wakeup());
}

// ---------------------------------------------------------------------------------------------
// Local changes

void Engine::rescan(Run& run, const std::string& folder) {
  if (folder == "/") {
    auto s = fullReconciliation(run, Pass::kStartup);
    if (!s && !run.stop.stopped()) base::Out("Rescan failed: " + s.error().message() + "\n");
    requestTransfer(run);
    return;
  }
  // A conflict left alone there is decided again now; one whose path is gone (moved or deleted
  // meanwhile) has nothing left to decide.
  run.leftAlone.erase(folder);
  if (!syncedPath(folder)) return;
  auto info = run.folder->Stat(folder, fs::Follow::kNo);
  if (!info) {
    if (info.error().Is(base::ErrorCode::kNotFound)) handleLocalGone(run, folder);
    return;
  }
  if (info->isDir()) {
    handleLocalFolder(run, folder);
    return;
  }
  // A file: what it holds now against the service's current record.
  handleLocalChange(run, folder);
}

void Engine::handleLocalChange(Run& run, const std::string& path) {
  if (!syncedPath(path)) {
    if (fs::ValidateRelativePath(path) && !fs::IsTemporaryName(path))
      noteLocalPath(run, path, run.folder->Stat(path, fs::Follow::kNo));
    return;
  }
  // What the path is now counts, not the type of its last event.
  auto info = run.folder->Stat(path, fs::Follow::kNo);
  noteLocalPath(run, path, info);
  if (!info) {
    if (info.error().Is(base::ErrorCode::kNotFound)) handleGoneTree(run, path);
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
  // Looked at before the service's version is read: an upload that ends in between has recorded
  // its rows by the time that is read.
  if (uploadUnderWay(run, path, *hash)) return;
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
  // Looked at now: a conflict left alone before is decided afresh (and left alone again on failure).
  run.leftAlone.erase(path);
  // The service holds this content already: the daemon's own download, move or upload.
  if (hash == remoteHash) return false;
  auto download = store_->GetPendingOp(path, state::OpKind::kDownload);
  if (!download) return false;
  // A download queued to replace exactly this content: the remote change that queued it kept this
  // content as a conflict copy already.
  if (*download && (*download)->LocalSHA256 == hash) return false;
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
      run.leftAlone.insert(path);
    }
    return false;
  }
  // The download must go before the upload is queued; a database that cannot say sends nothing.
  if (auto dropped = dropQueuedOp(*store_, path, state::OpKind::kDownload); !dropped) {
    base::Out("Conflict on " + fs::PrintablePath(path) +
              " left alone this round: " + dropped.error().message() + "\n");
    run.leftAlone.insert(path);
    return false;
  }
  return true;
}

void Engine::handleLocalFolder(Run& run, const std::string& path) {
  const config::SelectiveSync selective = cfg_->Get().Selective;
  auto rows = store_->GetRemoteFilesAtOrBelow(path);
  if (!rows) return;
  std::unordered_map<std::string, state::RemoteEntry> remote;
  for (auto& r : *rows) remote.emplace(r.Path, std::move(r));
  std::vector<state::PendingOp> ops;
  if (shouldSync(selective, path) && !remote.contains(path))
    ops.push_back({.Path = path, .Kind = state::OpKind::kUpload});

  // A folder made with files in it, a tree moved in, a folder renamed: everything below is synced now.
  SubFolder sub(*run.folder, path);
  const auto ignore = ignoreRules(run);
  auto scan = ScanFolder(
      sub, ScanOptions{.stop = &run.stop, .threads = scanThreads_, .ignore = ignore.get(), .under = path});
  if (!scan) return;
  notSynced_.ReplaceBelow(Side::kLocal, path, JudgeLocalSide(*scan, selective, path));
  // A temporary file that came with the folder (moved here while a download wrote it in the old
  // place) is finished by nobody.
  std::vector<std::string> temps;
  for (const auto& t : scan->temporaries) temps.push_back(path + t);
  removeLeftoverTemporaries(run, temps);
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
    // The file's own event may have queued it already, or its upload may be on its way (a tree
    // made inside a new folder); the service's version is read again after that is known, since
    // an upload may have ended since the rows above were read.
    if (uploadUnderWay(run, full, e.sha256)) continue;
    std::string base = r == remote.end() ? "" : r->second.SHA256;
    if (base != e.sha256) {
      auto now = store_->GetRemoteFileSHA256(full);
      if (!now) continue;
      base = *now;
    }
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
  std::vector<state::PendingOp> gone;
  for (const auto& [p, r] : remote) {
    if (p == path || r.IsDirectory || seen.contains(p)) continue;
    const std::string& missing = p;  // a lambda names the binding through a reference of its own
    if (std::any_of(unscanned.begin(), unscanned.end(),
                    [&](const std::string& u) { return fs::IsAtOrBelow(missing, u); }))
      continue;
    auto info = run.folder->Stat(p, fs::Follow::kNo);
    if (!info && info.error().Is(base::ErrorCode::kNotFound)) goneOps(run, p, gone);
  }
  queueLocal(run, std::move(gone));
}

bool Engine::uploadUnderWay(Run& run, const std::string& path, const std::string& hash) {
  if (run.queue->IsOwnUpload(path, hash)) return true;
  auto queued = store_->GetPendingOp(path, state::OpKind::kUpload);
  // A database that cannot say: the upload is queued again, which at worst sends it twice.
  if (!queued) return false;
  return *queued && (*queued)->SHA256 == hash;
}

void Engine::handleGoneTree(Run& run, const std::string& path) {
  // A tree deleted at once (rm -r, an emptied folder) brings an event for every entry in it, and
  // those below settle before the folder's own. The highest folder that is gone with it is handled
  // once for all of them, and their events are done with: what went below it is found from its rows.
  std::string top = path;
  for (;;) {
    const size_t slash = top.rfind('/');
    if (slash == 0 || slash == std::string::npos) break;
    std::string parent = top.substr(0, slash);
    if (!syncedPath(parent) || ignoreRules(run)->IgnoredAsEither(parent)) break;
    auto info = run.folder->Stat(parent, fs::Follow::kNo);
    if (info || !info.error().Is(base::ErrorCode::kNotFound)) break;
    top = std::move(parent);
  }
  run.settling.erase(top);
  run.settling.erase(run.settling.lower_bound(top + "/"), run.settling.lower_bound(top + "0"));
  handleLocalGone(run, top);
}

void Engine::handleLocalGone(Run& run, const std::string& path) {
  notSynced_.Update(Side::kLocal, path, std::nullopt);
  std::vector<state::PendingOp> ops;
  goneOps(run, path, ops);
  queueLocal(run, std::move(ops));
}

void Engine::goneOps(Run& run, const std::string& path, std::vector<state::PendingOp>& out) {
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
    out.push_back({.Path = path, .Kind = state::OpKind::kDeleteRemote, .BaseSHA256 = *remote});
    return;
  }
  // A folder, or something this device never synced (its own deletions and moves dropped the rows
  // already, so they cause nothing). Only files synced here and unchanged on the service go.
  auto rows = store_->GetRemoteFilesAtOrBelow(path);
  if (!rows) return;
  auto locals = store_->GetLocalFilesAtOrBelow(path);
  if (!locals) return;
  std::unordered_map<std::string, std::string> synced;
  for (const auto& l : *locals) synced.emplace(l.Path, l.SHA256);
  bool any = false;
  bool all = true;
  std::vector<state::PendingOp> ops;
  for (const auto& r : *rows) {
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
  // The service deletes it whole only while nothing below it changed after the position this device
  // had seen, so that what another device put there meanwhile is not deleted with it.
  if (all && shouldSync(selective, path)) {
    if (auto cursor = store_->ReadCursor(); cursor) {
      ops = {{.Path = path, .Kind = state::OpKind::kDeleteRemote, .UnchangedSince = *cursor}};
    }
  }
  out.insert(out.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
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
  requestTransfer(run);
}

// ---------------------------------------------------------------------------------------------
// Remote changes

namespace {

// Works out what applying one remote change takes: the operations to queue and the rows to
// write, all recorded in one transaction with the change's sequence number. A local entry that
// stands in the way is left alone with a printed line; a failure of the database is the change's
// failure (nothing is recorded and the cursor stays).
class RemotePlanner {
 public:
  RemotePlanner(state::Store& store, base::Clock& clock, fs::FileSystem& folder, TransferQueue& queue,
                const protocol::FileChange& change)
      : store_(store), clock_(clock), folder_(folder), queue_(queue), change_(change) {}

  // The change's entry at `path` as the service now has it.
  base::Status create(const std::string& path) {
    return change_.IsDir ? folder(path) : file(path, change_.SHA256, change_.SizeBytes);
  }

  base::Status folder(const std::string& path) {
    remoteRow(path, "", 0, true);
    // Deleted here, its deletion on the service still to come: a folder made now would stay
    // behind once that deletion forgot the rows below it, and the watcher would report it as new,
    // bringing the deleted folder back on the service. What the deletion leaves there comes back
    // at the next sync.
    auto deleting = deletionOnItsWay(path);
    if (!deleting) return deleting.error().Wrap("read pending ops");
    if (*deleting) return {};
    if (auto s = queue_.MakeFolderHere(path); !s) leaveAlone(path, s.error().message());
    return {};
  }

  // A file the service created or changed: no local version is ever lost to it.
  base::Status file(const std::string& path, const std::string& sha, int64_t size) {
    remoteRow(path, sha, size, false);
    auto stored = store_.GetLocalFile(path);
    if (!stored) return stored.error().Wrap("read stored row");
    // The service now holds what this device last synced, or is sending right now: mostly its own
    // upload coming back. A local file saved again or truncated since is a local change on top of
    // that version, which the local handling carries up: nothing comes down, and nothing is a
    // conflict. A file that is gone is still fetched again: its going may be no edit of the user's
    // (a deletion of the daemon's own that came too late), and fetching it loses nothing.
    const bool own = (*stored && (*stored)->SHA256 == sha) || queue_.IsOwnUpload(path, sha);
    auto info = folder_.Stat(path, fs::Follow::kLastLink);
    if (!info) {
      // A file here on the way to it makes way at the download (kept as a conflict copy).
      if (!info.error().Is(base::ErrorCode::kNotFound) && LocalFileOnTheWay(folder_, path).empty()) {
        leaveAlone(path, info.error().message());
        return {};
      }
      download(path, sha, size, "");
      return {};
    }
    // A folder here of its name: the download has the service's file make way for it.
    if (info->isDir()) {
      download(path, sha, size, "");
      return {};
    }
    if (!info->isRegular()) {
      leaveAlone(path, "a local entry that is not a file has its name");
      return {};
    }
    // The stored row vouches for the content without a reading when its stamp still holds: the
    // content is here already, and the row stays as it is.
    if (*stored && (*stored)->SHA256 == sha && (*stored)->Stamp && StampHolds(*(*stored)->Stamp, *info)) {
      return {};
    }
    auto hashed = HashStamped(folder_, path);
    if (!hashed) {
      leaveAlone(path, hashed.error().message());
      return {};
    }
    const std::string hash = hashed->sha256;
    if (hash == sha) {
      // The content is here already; the reading's stamp spares the next scan another one.
      rows.push_back(
          [path, hash, size, mod = info->modTime, now = clock_.Now(), stamp = hashed->stamp](state::Tx& tx) {
            return tx.UpsertLocalFile({.Path = path,
                                       .SHA256 = hash,
                                       .SizeBytes = size,
                                       .IsDirectory = false,
                                       .ModTime = mod,
                                       .SyncedAt = now,
                                       .Stamp = stamp});
          });
      return {};
    }
    if (own) return {};
    if (!*stored || (*stored)->SHA256 != hash) {
      // Edits not yet uploaded (or a file never synced): kept as a conflict copy before the
      // download replaces the file; their queued upload is then not due any more.
      auto copy = createConflictCopy(folder_, path, clock_.Now(), hash);
      if (!copy) {
        leaveAlone(path, copy.error().Wrap("create conflict copy").message());
        return {};
      }
      if (auto dropped = dropQueuedOp(store_, path, state::OpKind::kUpload); !dropped) return dropped.error();
    }
    download(path, sha, size, hash);
    return {};
  }

  // The queue deletes only what is unchanged since it was synced; the remote row goes at once, so
  // that a file made again with the same content is still uploaded.
  void remove(const std::string& path) {
    ops.push_back({.Path = path, .Kind = state::OpKind::kDeleteLocal});
    rows.push_back([path](state::Tx& tx) -> base::Status {
      if (auto s = tx.DeleteRemoteFilesByPrefix(path + "/"); !s) return s;
      return tx.DeleteRemoteFile(path);
    });
  }

  // A move of an entry synced in from somewhere synced here.
  base::Status move(const std::string& from, const std::string& to) {
    auto info = folder_.Stat(from, fs::Follow::kNo);
    bool moveHere = info && info->isDir();
    if (info && info->isRegular()) {
      auto stored = store_.GetLocalFile(from);
      if (!stored) return stored.error().Wrap("read stored row");
      moveHere =
          static_cast<bool>(*stored);  // synced here; edits since travel with it and are uploaded there
    }
    if (moveHere) {
      // The queue moves the entry with its rows and never replaces an entry at the destination
      // (the moved one becomes a conflict copy there). An upload still queued for the old path is
      // not due any more: the file is uploaded at its new path if it holds edits.
      if (auto dropped = dropQueuedOp(store_, from, state::OpKind::kUpload); !dropped) return dropped.error();
      ops.push_back(
          {.Path = to, .Kind = state::OpKind::kMoveLocal, .FromPath = from, .SizeBytes = change_.SizeBytes});
      return followMove(from, to);
    }
    // Nothing synced at the old path: the entry comes from the service at its new one.
    forgetRows(from);
    if (change_.IsDir) rescanAll = true;
    return create(to);
  }

  std::vector<state::PendingOp> ops;
  std::vector<std::function<base::Status(state::Tx&)>> rows;
  // A folder came in whose content is not known here: a full pass brings it in.
  bool rescanAll = false;

 private:
  // Downloads still queued at or below `from` follow the entry to `to`: at the old path the service
  // no longer lists the file, so there they would be dropped as outdated and the moved file would
  // arrive only with the next full comparison. Each is queued again at its new path after the move;
  // one that is not running right now goes from the old path in the same transaction. One that runs
  // right now finishes at the old path before the move (the next transfer run carries the move), and
  // the download at the new path then finds the content there already.
  base::Status followMove(const std::string& from, const std::string& to) {
    auto queued = store_.GetPendingOps();
    if (!queued) return queued.error().Wrap("read pending ops");
    for (const auto& op : *queued) {
      if (op.Kind != state::OpKind::kDownload || !fs::IsAtOrBelow(op.Path, from)) continue;
      auto claim = store_.ClaimPendingOp(op.ID);
      if (!claim) return claim.error().Wrap("claim pending op");
      if (*claim) claims_.push_back(std::move(**claim));
      state::PendingOp moved = op;
      moved.Path = to + op.Path.substr(from.size());
      ops.push_back(std::move(moved));
    }
    if (!claims_.empty()) {
      rows.push_back([this](state::Tx& tx) -> base::Status {
        for (const auto& c : claims_) {
          if (auto done = tx.CompletePendingOp(c); !done) return done.error();
        }
        return {};
      });
    }
    return {};
  }

  // Whether a deletion on the service of `path` or of a folder above it is queued or under way.
  base::Result<bool> deletionOnItsWay(const std::string& path) {
    for (std::string p = path; !p.empty() && p != "/"; p = fs::ParentOf(p)) {
      auto op = store_.GetPendingOp(p, state::OpKind::kDeleteRemote);
      if (!op) return op.error();
      if (*op) return true;
    }
    return false;
  }
  void leaveAlone(const std::string& path, const std::string& why) {
    base::Out("Remote change of " + fs::PrintablePath(path) + " left alone: " + why + "\n");
  }
  void download(const std::string& path, const std::string& sha, int64_t size, const std::string& localHash) {
    ops.push_back({.Path = path,
                   .Kind = state::OpKind::kDownload,
                   .SHA256 = sha,
                   .SizeBytes = size,
                   .LocalSHA256 = localHash});
  }
  void remoteRow(const std::string& path, const std::string& sha, int64_t size, bool dir) {
    rows.push_back(
        [=, at = change_.CreatedAt](state::Tx& tx) { return tx.UpsertRemoteFile(path, sha, size, dir, at); });
  }
  void forgetRows(const std::string& path) {
    rows.push_back([path](state::Tx& tx) -> base::Status {
      if (auto s = tx.DeleteLocalFilesByPrefix(path + "/"); !s) return s;
      if (auto s = tx.DeleteLocalFile(path); !s) return s;
      if (auto s = tx.DeleteRemoteFilesByPrefix(path + "/"); !s) return s;
      return tx.DeleteRemoteFile(path);
    });
  }

  state::Store& store_;
  base::Clock& clock_;
  fs::FileSystem& folder_;
  TransferQueue& queue_;
  const protocol::FileChange& change_;
  std::vector<state::OpClaim> claims_;  // downloads that follow a move, held until it is recorded
};

// `syncs`: whether a path takes part in the sync here (in the selective-sync folders and not ignored).
base::Status planRemoteChange(RemotePlanner& plan, const protocol::FileChange& c,
                              const std::function<bool(const std::string&)>& syncs) {
  if (auto valid = fs::ValidateRelativePath(c.Path); !valid) {
    base::Out("Skipping remote change with an invalid path " + fs::PrintablePath(c.Path) + ": " +
              valid.error().message() + "\n");
    return {};
  }
  if (c.ChangeType == "create" || c.ChangeType == "update" || (c.ChangeType == "move" && c.OldPath.empty())) {
    return syncs(c.Path) ? plan.create(c.Path) : base::Status();
  }
  if (c.ChangeType == "delete") {
    if (syncs(c.Path)) plan.remove(c.Path);
    return {};
  }
  if (c.ChangeType != "move") return {};
  const std::string& from = c.OldPath;
  const std::string& to = c.Path;
  const bool fromValid = static_cast<bool>(fs::ValidateRelativePath(from));
  if (!fromValid) {
    base::Out("Skipping the old path of a remote move, it is invalid: " + fs::PrintablePath(from) + "\n");
  }
  const bool fromIn = fromValid && syncs(from);
  const bool toIn = syncs(to);
  if (!toIn) {
    if (fromIn) plan.remove(from);  // moved out of what is synced here
    return {};
  }
  if (!fromIn) {
    if (c.IsDir) plan.rescanAll = true;  // its content is not known here: a full pass brings it in
    return plan.create(to);
  }
  return plan.move(from, to);
}

}  // namespace

base::Status Engine::handleRemoteChange(Run& run, const protocol::FileChange& c) {
  RemotePlanner plan(*store_, *clock_, *run.folder, *run.queue, c);
  // An ignored path counts as outside what is synced here: nothing of it is fetched.
  const config::SelectiveSync selective = cfg_->Get().Selective;
  const auto ignore = ignoreRules(run);
  auto syncs = [&](const std::string& path) {
    return shouldSync(selective, path) && !ignore->IgnoredAsEither(path);
  };
  if (auto s = planRemoteChange(plan, c, syncs); !s) return s;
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
  noteRemoteChange(c, selective, *ignore);
  if (plan.rescanAll) run.rescans.insert("/");
  if (c.ChangeType == "move" && c.IsDir && !c.OldPath.empty()) verifySoon(run);
  if (!plan.ops.empty()) {
    setLiveState(protocol::SyncState::kSyncing, run.id);
    requestTransfer(run);
  }
  return {};
}

void Engine::applyChanges(Run& run, const std::vector<protocol::FileChange>& changes, bool fetched) {
  for (const auto& c : changes) {
    // While the folder is held nothing is applied and the cursor stays: the reconciliation after
    // its return, or the catch-up after a Retry Sync, brings the changes in.
    if (run.stop.stopped() || run.paused || IsPaused() || !folderOk(run)) return;
    auto read = store_->ReadCursor();
    if (!read && !read.error().Is(base::ErrorCode::kNotFound)) return;
    const int64_t cursor = read ? *read : 0;
    if (c.Seq <= cursor) continue;  // applied already
    if (c.Seq > cursor + 1) {
      // The service numbers its changes without gaps: a jump means changes were missed. They are
      // fetched and applied in order instead; a gap within a fetched list ends the round.
      if (!fetched) catchUp(run);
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

void Engine::catchUp(Run& run) {
  if (run.stop.stopped() || run.paused || IsPaused()) return;
  auto cursor = store_->ReadCursor();
  if (!cursor && !cursor.error().Is(base::ErrorCode::kNotFound)) {
    base::Out("Could not read the cursor: " + cursor.error().message() + "\n");
    return;  // tried again at the next poll
  }
  auto list = client_->GetIncrementalChanges(cursor ? *cursor : 0);
  noteService(run, list ? base::Status() : base::Status(list.error()));
  if (!list && list.error().Is(base::ErrorCode::kNotFound)) {
    // The changes since the cursor were trimmed from the service's log: the cursor stays, and the
    // whole manifest is compared instead (with every repair printed).
    if (!run.wholeManifestDue) {
      base::Out("The service no longer keeps the changes since " + std::to_string(cursor ? *cursor : 0) +
                ": comparing the whole folder with it\n");
    }
    run.wholeManifestDue = true;
    return;
  }
  if (!list) return;  // tried again at the next poll
  applyChanges(run, list->Changes, true);
}

}  // namespace engine
