#include "engine/engine.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/console.h"
#include "engine/conflict.h"
#include "engine/delta.h"
#include "engine/paths.h"
#include "engine/run.h"
#include "engine/transfer.h"
#include "fs/local_file_system.h"
#include "fs/sync_names.h"
#include "state/time.h"

namespace engine {

namespace {

constexpr mode_t kDirMode = 0755;

base::Error stoppedError() { return base::Error("sync stopped", base::ErrorCode::kCancelled); }

// How an operation kind reads at the head of an error text.
std::string kindTitle(state::OpKind kind) {
  switch (kind) {
    case state::OpKind::kUpload:
      return "Upload";
    case state::OpKind::kDownload:
      return "Download";
    case state::OpKind::kDeleteLocal:
      return "Local deletion";
    case state::OpKind::kDeleteRemote:
      return "Deletion on the service";
    case state::OpKind::kMoveLocal:
      return "Local move";
  }
  return "Operation";
}

// Whether `path` is one of `paths`, lies below one of them, or holds one of them; in time
// logarithmic in the number of paths.
bool overlapsAny(const std::set<std::string, std::less<>>& paths, std::string_view path) {
  if (paths.empty()) return false;
  for (std::string_view p = path;;) {
    if (paths.contains(p)) return true;
    const size_t slash = p.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) break;
    p = p.substr(0, slash);
  }
  const std::string below = std::string(path) + "/";
  auto inside = paths.lower_bound(below);
  return inside != paths.end() && inside->starts_with(below);
}

// Brings the stored remote rows in line with the manifest: rows of paths it no longer holds go, a
// row that differs from its entry (the later one where a path comes twice) is written, and a row
// that matches already is left alone, so that an unchanged service costs one read of the table and
// no write at all. Only rows of relative paths mirror the manifest, and rows of the paths in `keep`
// (and below and above them) are left as they are; nothing else is touched.
base::Status recordRemoteRows(state::Tx& tx, const protocol::FullManifest& manifest,
                              const std::set<std::string, std::less<>>& keep = {}) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(manifest.Files.size());
  for (size_t i = 0; i < manifest.Files.size(); ++i) {
    const std::string& path = manifest.Files[i].Path;
    if (fs::ValidateRelativePath(path)) last[path] = i;
  }
  std::vector<bool> current(manifest.Files.size(), false);
  std::vector<std::string> gone;
  auto read = tx.ForEachRemoteFile([&](const state::RemoteRowView& row) {
    auto it = last.find(row.Path);
    if (it == last.end()) {
      if (row.Path.starts_with('/')) gone.emplace_back(row.Path);
      return;
    }
    const protocol::ManifestFile& f = manifest.Files[it->second];
    current[it->second] = row.Complete && row.SHA256 == f.SHA256 && row.SizeBytes == f.SizeBytes &&
                          row.IsDirectory == f.IsDirectory && row.UpdatedAt == f.UpdatedAt;
  });
  if (!read) return read;
  for (const std::string& path : gone) {
    if (overlapsAny(keep, path)) continue;
    if (auto s = tx.DeleteRemoteFile(path); !s) return s;
  }
  for (const auto& [path, i] : last) {
    if (current[i] || overlapsAny(keep, path)) continue;
    const protocol::ManifestFile& f = manifest.Files[i];
    if (auto s = tx.UpsertRemoteFile(f.Path, f.SHA256, f.SizeBytes, f.IsDirectory, f.UpdatedAt); !s) return s;
  }
  return {};
}

// The paths every queued operation works on (running, waiting or stuck), a move's source too.
base::Result<std::set<std::string, std::less<>>> queuedPaths(state::Store& store) {
  auto pending = store.GetPendingOps();
  if (!pending) return pending.error();
  auto stuck = store.GetStuckOps();
  if (!stuck) return stuck.error();
  std::set<std::string, std::less<>> paths;
  for (const auto* ops : {&*pending, &*stuck}) {
    for (const auto& op : *ops) {
      paths.insert(op.Path);
      if (op.Kind == state::OpKind::kMoveLocal && !op.FromPath.empty()) paths.insert(op.FromPath);
    }
  }
  return paths;
}

}  // namespace

std::string DescribeStuck(const std::vector<state::PendingOp>& stuck) {
  const state::PendingOp& first = stuck.front();
  std::string text =
      kindTitle(first.Kind) + " failed for " + fs::PrintablePath(first.Path) + ": " + first.LastError;
  if (stuck.size() > 1) text += " (and " + std::to_string(stuck.size() - 1) + " more)";
  return text;
}

Engine::Engine(Deps deps)
    : cfg_(deps.cfg),
      store_(deps.store),
      auth_(deps.auth),
      client_(deps.client),
      clock_(deps.clock != nullptr ? deps.clock : &base::RealClock()),
      openFolder_(std::move(deps.openFolder)),
      ws_(deps.events),
      newWatcher_(std::move(deps.newWatcher)),
      pollInterval_(deps.pollInterval),
      concurrency_(static_cast<int>(cfg_->Get().MaxConcurrency)) {}

Engine::~Engine() { Stop(); }

std::shared_ptr<const fs::IgnoreRules> Engine::ignoreRules(Run& run) {
  return ignoreFile_.Current(*run.folder, cfg_->Get().IgnoreDefaults);
}

base::Status Engine::Start() {
  std::unique_lock life(life_);
  if (run_) return {};
  if (!auth_->IsLoggedIn()) {
    life.unlock();
    setState(protocol::SyncState::kLoggedOut);
    return base::Error("not logged in");
  }
  const config::Config cfg = cfg_->Get();
  if (cfg.SyncFolder.empty()) return base::Error("create sync folder: the sync folder setting is empty");
  const std::string root = expandPath(cfg.SyncFolder);
  if (root.front() != '/') {
    return base::Error("create sync folder: the sync folder setting \"" + cfg.SyncFolder +
                       "\" is not an absolute path");
  }
  // A missing folder is made here only for a first sync, so that a folder that cannot be made fails
  // the start. One that the database remembers is never made by itself: the start-up task holds the
  // sync until it is back (see prepareFolder).
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) {
    bool remembers = true;
    (void)store_->InTransaction([&](state::Tx& tx) -> base::Status {
      auto any = tx.AnyLocalFile();
      if (!any) return any.error();
      remembers = *any;
      return {};
    });
    if (!remembers) {
      if (auto s = fs::MakeAllDirs(root, kDirMode); !s) return s.error().Wrap("create sync folder");
    }
  }

  auto run = std::make_shared<Run>();
  run->id = nextRunId_++;
  run->root = root;
  run->folder = openFolder_ ? openFolder_(root) : std::make_unique<fs::LocalFileSystem>(root);
  run->guard = std::make_unique<FolderGuard>(root, run->folder.get());
  run->queue = std::make_unique<TransferQueue>(client_, store_, run->folder.get(), concurrency_, clock_);
  {
    Run* r = run.get();
    run->queue->SetFolderCheck([this, r]() -> base::Status {
      auto ok = r->guard->Verify();
      if (!ok) holdFolder(*r);
      return ok;
    });
    run->queue->SetKeepCheck(
        [this, r](const std::string& path, bool isDir) { return ignoreRules(*r)->Ignored(path, isDir); });
  }
  // A moved entry is looked at again at its new place: what went from it while the move was on its
  // way is handled there, as its rows are.
  run->queue->OnMoved = [r = run.get()](const std::string& to) {
    std::lock_guard lock(r->rescanMu);
    r->rescans.insert(to);
  };

  bool changed = false;
  {
    std::lock_guard lock(stateMu_);
    activeRun_ = run->id;
    changed = state_ != protocol::SyncState::kSyncing;
    state_ = protocol::SyncState::kSyncing;
    errMsg_.clear();
  }
  {
    std::lock_guard lock(runMu_);
    run_ = run;
    // Started under life_, so a Stop that follows waits for them.
    Run* r = run.get();
    base::Go(run->tasks, [this, r] { startupSync(*r); });
    base::Go(run->tasks, [this, r] { remoteEventLoop(*r); });
    base::Go(run->tasks, [this, r] { periodicPoll(*r); });
    base::Go(run->tasks, [this, r] { eventStreamTask(*r); });
    base::Go(run->tasks, [this, r] { transferWorker(*r); });
    base::Go(run->tasks, [this, r] { folderTask(*r); });
  }
  life.unlock();
  if (changed && OnStateChange) OnStateChange(protocol::SyncState::kSyncing);
  return {};
}

void Engine::Stop() {
  std::unique_lock life(life_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(runMu_);
    run.swap(run_);
  }
  {
    std::lock_guard lock(stateMu_);
    activeRun_ = 0;  // nothing the stopped run still does reaches the state
  }
  if (run) {
    run->stop.Stop();
    {
      std::lock_guard lock(run->watcherMu);
      if (run->watcher) (void)run->watcher->Close();
    }
    if (ws_ != nullptr) (void)ws_->Close();
    run->queue->Stop();
    run->tasks.Wait();
    run.reset();
  }
  bool changed = false;
  {
    std::lock_guard lock(stateMu_);
    changed = state_ != protocol::SyncState::kLoggedOut;
    state_ = protocol::SyncState::kLoggedOut;
    errMsg_.clear();
  }
  life.unlock();
  if (changed && OnStateChange) OnStateChange(protocol::SyncState::kLoggedOut);
}

void Engine::Pause() {
  {
    std::lock_guard lock(stateMu_);
    paused_ = true;
  }
  setState(protocol::SyncState::kPaused);
}

void Engine::Resume() {
  std::lock_guard lock(runMu_);
  if (run_) run_->holdLocal = true;  // before the pause ends, so the local loop waits for it
  bool wasPaused = false;
  {
    std::lock_guard state(stateMu_);
    wasPaused = paused_;
    paused_ = false;
  }
  if (!run_) {
    setState(protocol::SyncState::kLoggedOut);
    return;
  }
  Run* run = run_.get();
  // Retry Sync while the folder is not the marked one: the folder found there is synced as a first
  // sync. A resume from a pause only goes on as before.
  if (run->folderHeld && !wasPaused) {
    std::lock_guard held(run->mu);
    if (!run->folderProblem.empty()) run->adoptFolder = true;
  }
  run->folderWake.Notify();
  setState(protocol::SyncState::kSyncing, run->id);
  base::Go(run->tasks, [this, run] {
    (void)run->queue->Rearm();
    run->queue->RetryNow();
    // The start-up sync tries again at once when it waits after a failure; once it has completed,
    // the held-back remote changes and the kept local events are brought in.
    run->retryNow.Notify();
    resumeTask(*run);
  });
}

void Engine::settleState(Run& run) {
  if (run.stop.stopped() || IsPaused()) return;
  std::optional<std::string> error;
  if (run.folderHeld) {
    // The folder's own error is set once it has been looked at; until then the state stays.
    std::lock_guard lock(run.mu);
    if (run.folderProblem.empty()) return;
    error = run.folderProblem;
  }
  if (!error && !run.reconciled) {
    std::lock_guard lock(run.mu);
    if (!run.startupFailure.empty()) error = run.startupFailure;
  }
  if (!error) {
    std::lock_guard lock(run.mu);
    if (!run.watcherFailure.empty()) error = run.watcherFailure;
  }
  if (!error && run.reconciled) error = failureOf(run);
  if (error) {
    {
      std::lock_guard lock(stateMu_);
      if (state_ == protocol::SyncState::kError && errMsg_ == *error) return;  // said already
    }
    setError(*error, run.id);
    return;
  }
  auto pending = store_->GetPendingOps();
  const bool done = run.reconciled && pending && pending->empty();
  setState(done ? protocol::SyncState::kSynced : protocol::SyncState::kSyncing, run.id);
}

std::optional<std::string> Engine::failureOf(Run& run) {
  auto stuck = run.queue->Stuck();
  auto pending = store_->GetPendingOps();
  std::vector<state::PendingOp> failing = stuck ? std::move(*stuck) : std::vector<state::PendingOp>{};
  const bool anyStuck = !failing.empty();
  if (pending) {
    // Waiting for its next attempt after a failure of its own (an outage counts none).
    for (auto& op : *pending) {
      if (op.Retries > 0) failing.push_back(std::move(op));
    }
  }
  if (anyStuck) return DescribeStuck(failing);
  if (auto outage = run.queue->Outage()) return "Waiting for the service: " + *outage;
  if (auto unreachable = unreachableError(run)) return unreachable;
  if (!failing.empty()) return DescribeStuck(failing);
  return std::nullopt;
}

void Engine::noteService(Run& run, const base::Status& s) {
  const bool outage =
      !s && (s.error().Is(base::ErrorCode::kUnavailable) || s.error().Is(base::ErrorCode::kTimeout));
  bool changed = false;
  {
    std::lock_guard lock(run.mu);
    if (outage) {
      if (!run.unreachableAt) {
        run.unreachableAt = clock_->SteadyNow();
        run.unreachableSince = state::FormatTime(clock_->Now());
        changed = true;
      }
      run.unreachableCause = s.error().message();
    } else if (run.unreachableAt) {
      run.unreachableAt.reset();
      changed = true;
    }
  }
  // The transfer task settles the state and keeps the deadline of the grace.
  if (changed) run.transferWake.Notify();
}

std::optional<std::string> Engine::unreachableError(Run& run) {
  std::lock_guard lock(run.mu);
  if (!run.unreachableAt || clock_->SteadyNow() - *run.unreachableAt < kUnreachableGrace) return std::nullopt;
  return "The service has not been reachable since " + run.unreachableSince + ": " + run.unreachableCause +
         "; local changes are kept and sent once it is back";
}

std::optional<base::SteadyTime> Engine::unreachableDeadline(Run& run) {
  std::lock_guard lock(run.mu);
  if (!run.unreachableAt) return std::nullopt;
  const base::SteadyTime at = *run.unreachableAt + kUnreachableGrace;
  if (at <= clock_->SteadyNow()) return std::nullopt;  // reported already
  return at;
}

void Engine::verifyWhenDue(Run& run) {
  const int64_t seconds = cfg_->Get().VerifyIntervalSeconds;
  if (seconds <= 0) {
    run.verifyAt.reset();
    return;
  }
  const auto interval = std::chrono::seconds(seconds);
  const base::SteadyTime now = clock_->SteadyNow();
  // The first check comes one interval after the start-up sync (or after the setting shortened it).
  if (!run.verifyAt || *run.verifyAt > now + interval) run.verifyAt = now + interval;
  if (*run.verifyAt > now) return;
  if (auth_->IsLoggedIn()) {
    base::Status s;
    {
      std::lock_guard local(run.localMu);
      std::lock_guard apply(run.applyMu);
      s = fullReconciliation(run, Pass::kVerify);
    }
    if (!s && !run.stop.stopped()) base::Out("Verification failed: " + s.error().message() + "\n");
    // As after the start-up sync: an idle daemon does not keep the peak of the comparison.
    store_->ReleaseMemory();
    ::malloc_trim(0);
  }
  run.verifyAt = clock_->SteadyNow() + interval;
}

session::EngineSnapshot Engine::Snapshot() {
  session::EngineSnapshot snap;
  {
    std::lock_guard lock(stateMu_);
    snap.state = state_;
    snap.error = errMsg_;
  }
  snap.pendingUploads = store_->PendingUploadCount();
  snap.pendingDownloads = store_->PendingDownloadCount();
  snap.lastSync = store_->GetLastSync();
  return snap;
}

protocol::SyncState Engine::GetState() const {
  std::lock_guard lock(stateMu_);
  return state_;
}

std::string Engine::GetError() const {
  std::lock_guard lock(stateMu_);
  return errMsg_;
}

bool Engine::IsPaused() const {
  std::lock_guard lock(stateMu_);
  return paused_;
}

void Engine::setState(protocol::SyncState s, uint64_t runId) {
  bool changed = false;
  {
    std::lock_guard lock(stateMu_);
    if (runId != 0 && runId != activeRun_) return;
    changed = state_ != s;
    state_ = s;
    if (s != protocol::SyncState::kError) errMsg_.clear();
  }
  if (changed && OnStateChange) OnStateChange(s);
}

void Engine::setError(const std::string& message, uint64_t runId) {
  {
    std::lock_guard lock(stateMu_);
    if (runId != 0 && runId != activeRun_) return;
    state_ = protocol::SyncState::kError;
    errMsg_ = message;
  }
  if (OnStateChange) OnStateChange(protocol::SyncState::kError);
}

void Engine::setLiveState(protocol::SyncState s, uint64_t runId) {
  bool changed = false;
  {
    std::lock_guard lock(stateMu_);
    if (runId != activeRun_ || paused_ || state_ == protocol::SyncState::kError) return;
    changed = state_ != s;
    state_ = s;
    errMsg_.clear();
  }
  if (changed && OnStateChange) OnStateChange(s);
}

uint64_t Engine::LocalEventsTakenForTest() const {
  std::lock_guard lock(runMu_);
  return run_ ? run_->eventsTaken.load() : 0;
}

void Engine::startupSync(Run& run) {
  // Nothing happens before the folder is known to be the one synced (or one to sync for the first
  // time).
  if (!awaitFolder(run)) return;
  run.folderHeld = false;
  makeIncludeFolders(run);
  // The watcher starts before the scan, so that nothing changed during the start-up sync is missed;
  // what it reports meanwhile waits in the local-event loop until the sync has completed.
  startWatcher(run);
  std::chrono::steady_clock::duration delay = kFirstStartupRetry;
  for (;;) {
    base::Status s;
    {
      std::lock_guard apply(run.applyMu);
      s = fullReconciliation(run);
    }
    if (run.stop.stopped()) return;
    if (s) break;
    if (run.folderHeld) {
      // The folder went away before the comparison: it waits for the folder, not for a retry.
      if (!awaitFolder(run)) return;
      run.folderHeld = false;
      restartWatcher(run);
      continue;
    }
    const std::string message = "Initial sync failed: " + s.error().message();
    {
      std::lock_guard lock(run.mu);
      run.startupFailure = message;
    }
    base::Out(message + "\n");
    setError(message, run.id);
    if (clock_->WaitFor(delay, run.stop, &run.retryNow) == base::WakeReason::kStopped) return;
    if (!waitWhilePaused(run)) return;
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kMaxStartupRetry);
  }
  run.startupEnded.Stop();
  run.transferWake.Notify();
  // The comparison held every row of both sides; what it freed goes back to the system, so that a
  // daemon that then sits idle does not keep the peak of its start. Likewise the database's page
  // caches and the extra connections the start-up sync's parallel work opened.
  store_->ReleaseMemory();
  ::malloc_trim(0);
}

bool Engine::waitWhilePaused(Run& run) {
  while (IsPaused()) {
    if (clock_->WaitFor(std::chrono::hours(1), run.stop, &run.retryNow) == base::WakeReason::kStopped) {
      return false;
    }
  }
  return !run.stop.stopped();
}

base::Status Engine::fullReconciliation(Run& run, Pass pass) {
  const bool verify = pass == Pass::kVerify;
  // A folder that is not the marked one is never compared: its missing files would read as
  // deletions.
  if (auto ok = run.guard->Verify(); !ok) {
    holdFolder(run);
    return ok.error().Wrap("sync folder");
  }
  if (!verify) base::Out("Starting full reconciliation...\n");
  // The service takes about as long to answer with a large manifest as the folder takes to be
  // scanned, so both go on at once; the comparison waits for both.
  std::optional<base::Result<protocol::FullManifest>> fetched;
  base::WaitGroup fetching;
  base::Go(fetching, [&] { fetched.emplace(client_->GetFullManifest()); });
  const std::shared_ptr<const fs::IgnoreRules> ignore = ignoreRules(run);
  auto local = ReadLocalSide(*run.folder, *store_, &run.stop, ignore.get());
  fetching.Wait();
  auto& manifest = *fetched;
  noteService(run, manifest ? base::Status() : base::Status(manifest.error()));
  if (!manifest) return manifest.error().Wrap("fetch manifest");
  if (run.stop.stopped()) return stoppedError();
  if (!local) return local.error().Wrap("calculate deltas");
  // The folder may have gone or been swapped while it was scanned.
  if (auto ok = run.guard->Verify(); !ok) {
    holdFolder(run);
    return ok.error().Wrap("sync folder");
  }
  auto delta = CalculateFullDelta(std::move(*local), *manifest);
  for (const auto& note : delta.Notes) base::Out(note + "\n");
  if (!verify) base::Out("Found " + std::to_string(delta.Entries.size()) + " changes to sync\n");

  // No transfer of this engine runs before the start-up sync has ended, so a temporary download file
  // found now is a leftover: of a daemon that was killed mid-download, or carried away when its
  // folder was moved while the download ran, where no download will ever finish it. A later pass
  // may meet the file of a download in flight, and leaves them all.
  for (const std::string& temp : verify ? std::vector<std::string>{} : delta.Temporaries) {
    if (run.folder->Remove(temp))
      base::Out("Removed a leftover temporary file: " + fs::PrintablePath(temp) + "\n");
  }
  // The check leaves the paths of queued operations (running, waiting or stuck) to them.
  std::set<std::string, std::less<>> queued;
  if (verify) {
    auto held = queuedPaths(*store_);
    if (!held) return held.error().Wrap("read pending ops");
    queued = std::move(*held);
  }
  auto repair = [&](const DeltaEntry& e, const char* what) {
    if (verify) base::Out("Verification repairs " + fs::PrintablePath(e.Path) + ": " + what + "\n");
  };

  const config::Config cfg = cfg_->Get();
  std::vector<state::PendingOp> ops;
  auto leaveAlone = [](const std::string& path, const base::Error& e) {
    base::Out("Conflict on " + fs::PrintablePath(path) + " left alone this round: " + e.message() + "\n");
  };
  // The version an upload or deletion of a file replaces, as the manifest shows it: the service
  // refuses the operation if another device changed the path meanwhile. A folder's goes unchecked.
  auto baseOf = [](const DeltaEntry& e) {
    return e.IsDir ? std::optional<std::string>() : std::optional<std::string>(e.RemoteHash);
  };
  // Folders on the service that hold an ignored entry: deleting one would delete that entry too.
  std::set<std::string, std::less<>> holdIgnored;
  if (!ignore->empty()) {
    for (const auto& f : manifest->Files) {
      if (!ignore->Ignored(f.Path, f.IsDirectory)) continue;
      for (std::string dir = fs::ParentOf(f.Path); !dir.empty(); dir = fs::ParentOf(dir)) {
        if (!holdIgnored.insert(dir).second) break;
      }
    }
  }
  for (const DeltaEntry& e : delta.Entries) {
    // An ignored entry takes no part in either direction: the scan left the local ones out, and the
    // service's are neither fetched nor deleted.
    if (!shouldSync(cfg.Selective, e.Path) || ignore->Ignored(e.Path, e.IsDir)) continue;
    if (e.Action == ActionDeleteRemote && holdIgnored.contains(e.Path)) continue;
    if (run.stop.stopped()) return stoppedError();
    if (verify && overlapsAny(queued, e.Path)) continue;
    switch (e.Action) {
      case ActionUpload:
        repair(e, e.IsDir ? "the folder is made on the service" : "the local version is uploaded");
        ops.push_back({.Path = e.Path,
                       .Kind = state::OpKind::kUpload,
                       .SHA256 = e.LocalHash,
                       .SizeBytes = e.SizeBytes,
                       .BaseSHA256 = baseOf(e)});
        break;
      case ActionDownload:
        if (e.IsDir) {
          repair(e, "the folder is made here");
          (void)run.folder->MakeDirs(e.Path, kDirMode);
          break;
        }
        repair(e, "the service's version is downloaded");
        if (e.KeepLocalCopy) {
          // A first sync of a file that differs: the local version is kept beside it.
          auto copy = createConflictCopy(*run.folder, e.Path, clock_->Now(), e.LocalHash);
          if (!copy) {
            leaveAlone(e.Path, copy.error().Wrap("create conflict copy"));
            break;
          }
        }
        ops.push_back({.Path = e.Path,
                       .Kind = state::OpKind::kDownload,
                       .SHA256 = e.RemoteHash,
                       .SizeBytes = e.SizeBytes,
                       .LocalSHA256 = e.LocalHash});
        break;
      case ActionDeleteLocal:
        repair(e, "deleted on the service, so deleted here");
        ops.push_back({.Path = e.Path, .Kind = state::OpKind::kDeleteLocal});
        break;
      case ActionDeleteRemote:
        repair(e, "deleted here, so deleted on the service");
        ops.push_back({.Path = e.Path, .Kind = state::OpKind::kDeleteRemote, .BaseSHA256 = baseOf(e)});
        break;
      case ActionConflict: {
        repair(e, "changed on both sides, both versions are kept");
        auto outcome = ResolveConflict(*run.folder, e.Path, e.LocalModTime, e.RemoteUpdatedAt, clock_->Now(),
                                       e.LocalHash);
        if (!outcome) {
          leaveAlone(e.Path, outcome.error());
          break;
        }
        if (outcome->RemoteWins) {
          ops.push_back({.Path = e.Path,
                         .Kind = state::OpKind::kDownload,
                         .SHA256 = e.RemoteHash,
                         .SizeBytes = e.SizeBytes,
                         .LocalSHA256 = e.LocalHash});
          break;
        }
        // The local version wins: the service's is kept as the conflict copy before it is replaced.
        auto copy = run.queue->FetchConflictCopy(e.Path, e.RemoteHash);
        if (!copy) {
          if (copy.error().Is(base::ErrorCode::kCancelled)) return stoppedError();
          leaveAlone(e.Path, copy.error().Wrap("create conflict copy"));
          break;
        }
        ops.push_back({.Path = e.Path,
                       .Kind = state::OpKind::kUpload,
                       .SHA256 = e.LocalHash,
                       .SizeBytes = e.SizeBytes,
                       .BaseSHA256 = e.RemoteHash});
        break;
      }
    }
  }

  // The operations, the files found in sync, the service's rows and its cursor are recorded together.
  const fs::Time now = clock_->Now();
  auto recorded = store_->InTransaction([&](state::Tx& tx) -> base::Status {
    for (const auto& l : delta.InSync) {
      if (!shouldSync(cfg.Selective, l.path)) continue;
      if (auto s = tx.UpsertLocalFile({.Path = l.path,
                                       .SHA256 = l.sha256,
                                       .SizeBytes = l.size,
                                       .IsDirectory = false,
                                       .ModTime = l.modTime,
                                       .SyncedAt = now,
                                       .Stamp = l.stamp});
          !s) {
        return s;
      }
    }
    for (const auto& l : delta.Restamp) {
      if (auto s = tx.SetLocalFileStamp(l.path, l.sha256, *l.stamp); !s) return s;
    }
    // The comparison decides every path afresh from what is true now; an operation an earlier run
    // queued was decided on what was true then (an upload of it would replace a newer version on
    // the service), and whatever it still had to do the comparison has queued again. The check
    // left the queued paths alone, so their operations stay.
    if (!verify) {
      if (auto s = tx.ClearPendingOps(); !s) return s;
    }
    for (const auto& op : ops) {
      if (auto s = tx.AddPendingOp(op); !s) return s.error();
    }
    // The remote rows mirror the manifest.
    if (auto s = recordRemoteRows(tx, *manifest, queued); !s) return s;
    // The check leaves the cursor: the changes it passes over may concern the paths it left to
    // their operations, and the live handling applies the others again without harm.
    if (verify) return {};
    // The cursor never moves backwards.
    auto cursor = tx.ReadCursor();
    if (!cursor || manifest->Cursor > *cursor) return tx.SetCursor(manifest->Cursor);
    return {};
  });
  if (!recorded) return recorded.error().Wrap("record operations");
  if (run.stop.stopped()) return stoppedError();
  if (verify) {
    // The transfer task, which runs the check, carries the repairs out next.
    if (ops.empty() && queued.empty()) (void)store_->SetLastSync(clock_->Now());
    return {};
  }

  // The queue reads its operations from the database, so nothing of the comparison is needed while
  // it runs, which for a first sync of a large folder takes long: it is freed before the queue
  // starts, and the queue's own memory reuses it. `manifest` refers to nothing from here on.
  const int64_t cursorSeen = manifest->Cursor;
  fetched.reset();
  delta = FullDelta{};
  std::vector<state::PendingOp>().swap(ops);

  // The reconciliation is complete once its operations are recorded: those that fail are tried
  // again by themselves, and never restart it.
  auto processed = run.queue->ProcessPending();
  if (run.stop.stopped()) return stoppedError();
  {
    std::lock_guard lock(run.mu);
    run.startupFailure.clear();
    if (!processed) run.unconfirmedCursor = cursorSeen;
  }
  run.reconciled = true;
  if (processed) {
    (void)client_->UpdateCursor(cfg.DeviceID, cursorSeen);
    (void)store_->SetLastSync(clock_->Now());
    base::Out("Full reconciliation complete\n");
  } else {
    base::Out("Full reconciliation complete; operations wait to be tried again: " +
              processed.error().message() + "\n");
  }
  settleState(run);
  return {};
}

}  // namespace engine
