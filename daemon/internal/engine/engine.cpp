#include "engine/engine.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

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
      concurrency_(static_cast<int>(cfg_->Get().MaxConcurrency)),
      scanThreads_(deps.scanThreads),
      progress_(clock_),
      executor_(deps.executor != nullptr ? deps.executor : &ownExecutor_) {}

Engine::~Engine() { Stop(); }

std::shared_ptr<const fs::IgnoreRules> Engine::ignoreRules(Run& run) {
  return ignoreFile_.Current(*run.folder, cfg_->Get().IgnoreDefaults);
}

void Engine::Run::post(std::function<void()> task) {
  // Uncounted when the task has run, or when an executor discards it without running it.
  struct Count {
    base::WaitGroup& wg;
    ~Count() { wg.Done(); }
  };
  tasks.Add();
  std::shared_ptr<Count> count(new Count{tasks});
  executor->Post([task = std::move(task), count = std::move(count)]() mutable {
    task();
    task = nullptr;  // what it captured goes before the count drops
  });
}

base::Status Engine::Start() {
  base::MutexLock life(life_);
  {
    base::MutexLock lock(runMu_);
    if (run_) return {};
  }
  if (!auth_->IsLoggedIn()) {
    life.Unlock();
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
  // the start. One that the database remembers is never made by itself: the loop holds the sync
  // until it is back (see prepareFolder). A database that cannot say counts as remembering.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) {
    bool remembers = true;
    auto read = store_->InTransaction([&](state::Tx& tx) -> base::Status {
      auto any = tx.AnyLocalFile();
      if (!any) return any.error();
      remembers = *any;
      return {};
    });
    if (read && !remembers) {
      if (auto s = fs::MakeAllDirs(root, kDirMode); !s) return s.error().Wrap("create sync folder");
    }
  }

  auto run = std::make_shared<Run>(*this, *clock_);
  run->id = nextRunId_++;
  run->root = root;
  run->executor = executor_;
  run->folder = openFolder_ ? openFolder_(root) : std::make_unique<fs::LocalFileSystem>(root);
  run->guard = std::make_unique<FolderGuard>(root, run->folder.get());
  run->queue = std::make_unique<TransferQueue>(client_, store_, run->folder.get(), concurrency_, clock_);
  run->queue->SetExecutor(executor_);
  run->queue->Progress = &progress_;
  Run* r = run.get();
  // Both are called on transfer tasks: what they find reaches the loop as a message.
  run->queue->SetFolderCheck([r]() -> base::Status {
    auto ok = r->guard->Verify();
    if (!ok) r->inbox.Push(msg::FolderHold{});
    return ok;
  });
  run->queue->SetKeepCheck(
      [this, r](const std::string& path, bool isDir) { return ignoreRules(*r)->Ignored(path, isDir); });
  // A moved entry is looked at again at its new place: what went from it while the move was on its
  // way is handled there, as its rows are.
  run->queue->OnMoved = [r](const std::string& to) { r->inbox.Push(msg::Rescan{to}); };
  // What a skipped download leaves at its path is handled as a local change of it.
  run->queue->OnSkipped = [r](const std::string& path) {
    r->inbox.Push(msg::Local{watcher::Event{.Path = path, .Type = watcher::EventType::kModify}});
  };
  // A download dropped for an edit made since it was compared: the file is decided again at once
  // against the service's current record, so the edit goes up (the service's version kept as a copy).
  run->queue->OnEditKept = [r](const std::string& path) { r->inbox.Push(msg::Rescan{path}); };
  run->sink = {.change = [r](protocol::FileChange c) { r->inbox.PushRemote(std::move(c)); },
               .down = [r] { r->inbox.Push(msg::StreamDown{}); }};
  if (ws_ != nullptr) {
    ws_->SetSink(&run->sink);
    run->redialAt = clock_->SteadyNow();  // dialled at once, beside the start-up sync
  }
  run->folderLookAt = clock_->SteadyNow();

  bool changed = false;
  {
    base::MutexLock lock(stateMu_);
    activeRun_ = run->id;
    run->paused = paused_;
    changed = state_ != protocol::SyncState::kSyncing;
    state_ = protocol::SyncState::kSyncing;
    errMsg_.clear();
  }
  {
    base::MutexLock lock(runMu_);
    run_ = run;
    // Posted under life_, so a Stop that follows waits for it.
    run->post([this, r] { runLoop(*r); });
  }
  life.Unlock();
  if (changed && OnStateChange) OnStateChange(protocol::SyncState::kSyncing);
  return {};
}

void Engine::runLoop(Run& run) { run.loop.Run(); }

void Engine::Stop() {
  base::MutexLock life(life_);
  std::shared_ptr<Run> run;
  {
    base::MutexLock lock(runMu_);
    run.swap(run_);
  }
  {
    base::MutexLock lock(stateMu_);
    activeRun_ = 0;  // nothing the stopped run still does reaches the state
  }
  if (run) {
    run->stop.Stop();                        // ends the loop's wait at once
    if (ws_ != nullptr) (void)ws_->Close();  // and a dial in flight
    run->queue->Stop();                      // and the transfers
    run->tasks.Wait(*executor_);
    // The loop has ended: nothing else touches the watchers now.
    if (run->watcher) (void)run->watcher->Close();
    for (auto& w : run->retiredWatchers) (void)w->Close();
    if (ws_ != nullptr) ws_->SetSink(nullptr);
    run.reset();
  }
  notSynced_.Clear();  // another start looks again
  bool changed = false;
  {
    base::MutexLock lock(stateMu_);
    changed = state_ != protocol::SyncState::kLoggedOut;
    state_ = protocol::SyncState::kLoggedOut;
    errMsg_.clear();
  }
  life.Unlock();
  if (changed && OnStateChange) OnStateChange(protocol::SyncState::kLoggedOut);
}

void Engine::Pause() {
  {
    base::MutexLock lock(stateMu_);
    paused_ = true;
  }
  {
    base::MutexLock lock(runMu_);
    if (run_) run_->inbox.Push(msg::Pause{});
  }
  setState(protocol::SyncState::kPaused);
}

void Engine::Resume() {
  base::MutexLock lock(runMu_);
  bool wasPaused = false;
  {
    base::MutexLock state(stateMu_);
    wasPaused = paused_;
    paused_ = false;
  }
  if (!run_) {
    setState(protocol::SyncState::kLoggedOut);
    return;
  }
  run_->inbox.Push(msg::Resume{.wasPaused = wasPaused});
  setState(protocol::SyncState::kSyncing, run_->id);
}

void Engine::settleState(Run& run) {
  if (run.stop.stopped() || run.paused || IsPaused()) return;
  std::optional<std::string> error;
  if (run.folderHeld) {
    // The folder's own error is set once it has been looked at; until then the state stays.
    if (run.folderProblem.empty()) return;
    error = run.folderProblem;
  }
  if (!error && run.phase == Run::Phase::kReconcile && !run.reconcileFailure.empty())
    error = run.reconcileFailure;
  if (!error && !run.watcherFailure.empty()) error = run.watcherFailure;
  if (!error && run.reconciled) error = failureOf(run);
  if (error) {
    {
      base::MutexLock lock(stateMu_);
      if (state_ == protocol::SyncState::kError && errMsg_ == *error) return;  // said already
    }
    setError(*error, run.id);
    return;
  }
  auto pending = store_->GetPendingOps();
  // A transfer run in flight may still be recording what the last look found (and the time of the
  // last sync): "synced" waits for its end, for the conflicts left alone to be decided, and for
  // the local events that may hold a change.
  const bool done = run.phase == Run::Phase::kLive && run.reconciled && !run.transferring && pending &&
                    pending->empty() && run.leftAlone.empty() && !localWaiting(run);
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
  const std::optional<std::string> outage = run.queue->Outage();
  const std::optional<std::string> unreachable = outage ? std::nullopt : unreachableError(run);
  noteQueue(run, failing, pending ? *pending : std::vector<state::PendingOp>{},
            outage ? outage : unreachable);
  if (anyStuck) return DescribeStuck(failing);
  if (outage) return "Waiting for the service: " + *outage;
  if (unreachable) return unreachable;
  if (!failing.empty()) return DescribeStuck(failing);
  return std::nullopt;
}

void Engine::noteService(Run& run, const base::Status& s) {
  const bool outage =
      !s && (s.error().Is(base::ErrorCode::kUnavailable) || s.error().Is(base::ErrorCode::kTimeout));
  bool changed = false;
  if (outage) {
    if (!run.unreachableAt) {
      run.unreachableAt = clock_->SteadyNow();
      run.unreachableSince = state::FormatTime(clock_->Now());
      run.graceActed = false;
      changed = true;
    }
    run.unreachableCause = s.error().message();
  } else if (run.unreachableAt) {
    run.unreachableAt.reset();
    changed = true;
  }
  if (changed && run.phase == Run::Phase::kLive) settleState(run);
}

std::optional<std::string> Engine::unreachableError(Run& run) {
  if (!run.unreachableAt || clock_->SteadyNow() - *run.unreachableAt < kUnreachableGrace) return std::nullopt;
  return "The service has not been reachable since " + run.unreachableSince + ": " + run.unreachableCause +
         "; local changes are kept and sent once it is back";
}

std::optional<base::SteadyTime> Engine::verifyDeadline(Run& run) {
  if (run.wholeManifestDue) return clock_->SteadyNow();
  const int64_t seconds = cfg_->Get().VerifyIntervalSeconds;
  if (seconds <= 0) {
    run.verifyAt.reset();
    return std::nullopt;
  }
  const auto interval = std::chrono::seconds(seconds);
  const base::SteadyTime now = clock_->SteadyNow();
  // The first check comes one interval after the start-up sync (or after the setting shortened it).
  if (!run.verifyAt || *run.verifyAt > now + interval) run.verifyAt = now + interval;
  return run.verifyAt;
}

void Engine::verifySoon(Run& run) {
  if (cfg_->Get().VerifyIntervalSeconds <= 0) return;
  const base::SteadyTime soon = clock_->SteadyNow() + kVerifyAfterFolderMove;
  if (!run.verifyAt || *run.verifyAt > soon) run.verifyAt = soon;
}

void Engine::verify(Run& run) {
  if (auth_->IsLoggedIn()) {
    auto s = fullReconciliation(run, Pass::kVerify);
    run.wholeManifestDue = false;  // a failed one is asked for again by the next poll that meets 410
    if (run.stop.stopped()) return;
    if (!s) base::Out("Verification failed: " + s.error().message() + "\n");
    // As after the start-up sync: an idle daemon does not keep the peak of the comparison.
    store_->ReleaseMemory();
    ::malloc_trim(0);
  }
  const int64_t seconds = cfg_->Get().VerifyIntervalSeconds;
  run.verifyAt = clock_->SteadyNow() + std::chrono::seconds(std::max<int64_t>(seconds, 1));
  // Its repairs are carried out next.
  requestTransfer(run);
  settleState(run);
}

session::EngineSnapshot Engine::Snapshot() {
  session::EngineSnapshot snap;
  {
    base::MutexLock lock(stateMu_);
    snap.state = state_;
    snap.error = errMsg_;
  }
  // Totals the database keeps as the queue changes, and the table of the transfers under way: the
  // cost does not grow with the queue.
  const state::PendingTotals totals = store_->GetPendingTotals();
  snap.pendingUploads = totals.Uploads;
  snap.pendingDownloads = totals.Downloads;
  snap.pendingFiles = totals.Files;
  snap.pendingBytes = totals.UploadBytes + totals.DownloadBytes;
  for (TransferInfo& t : progress_.Snapshot()) {
    snap.transfers.push_back(protocol::TransferStatus{.path = std::move(t.path),
                                                      .direction = std::move(t.direction),
                                                      .doneBytes = t.doneBytes,
                                                      .totalBytes = t.totalBytes,
                                                      .bytesPerSecond = t.bytesPerSecond,
                                                      .secondsLeft = t.secondsLeft});
  }
  snap.lastSync = store_->GetLastSync();
  // Counts the engine keeps as it meets the entries: the cost does not grow with the tree.
  const auto counts = notSynced_.Counts();
  const config::SelectiveSync selective = cfg_->Get().Selective;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    const auto reason = static_cast<NotSyncedReason>(i);
    snap.notSynced.push_back({.reason = std::string(ReasonCode(reason)),
                              .count = counts[i],
                              .text = CountText(reason, counts[i], selective)});
  }
  return snap;
}

protocol::SyncState Engine::GetState() const {
  base::MutexLock lock(stateMu_);
  return state_;
}

std::string Engine::GetError() const {
  base::MutexLock lock(stateMu_);
  return errMsg_;
}

bool Engine::IsPaused() const {
  base::MutexLock lock(stateMu_);
  return paused_;
}

void Engine::setState(protocol::SyncState s, uint64_t runId) {
  bool changed = false;
  {
    base::MutexLock lock(stateMu_);
    if (runId != 0 && runId != activeRun_) return;
    changed = state_ != s;
    state_ = s;
    if (s != protocol::SyncState::kError) errMsg_.clear();
  }
  if (changed && OnStateChange) OnStateChange(s);
}

void Engine::setError(const std::string& message, uint64_t runId) {
  {
    base::MutexLock lock(stateMu_);
    if (runId != 0 && runId != activeRun_) return;
    state_ = protocol::SyncState::kError;
    errMsg_ = message;
  }
  if (OnStateChange) OnStateChange(protocol::SyncState::kError);
}

void Engine::setLiveState(protocol::SyncState s, uint64_t runId) {
  bool changed = false;
  {
    base::MutexLock lock(stateMu_);
    if (runId != activeRun_ || paused_ || state_ == protocol::SyncState::kError) return;
    changed = state_ != s;
    state_ = s;
    errMsg_.clear();
  }
  if (changed && OnStateChange) OnStateChange(s);
}

uint64_t Engine::LocalEventsTakenForTest() const {
  base::MutexLock lock(runMu_);
  return run_ ? run_->eventsTaken.load() : 0;
}

bool Engine::IdleForTest() const {
  base::MutexLock lock(runMu_);
  return run_ && run_->loop.Waiting() && run_->inbox.Empty() && run_->tasks.count() == 1;
}

void Engine::reconcile(Run& run) {
  ++run.reconcileAttempts;
  auto s = fullReconciliation(run, Pass::kStartup);
  if (run.stop.stopped()) return;
  if (!s) {
    // A folder that went away meanwhile is waited for, not retried.
    if (run.folderHeld) return;
    const std::string message =
        (run.returning ? "Sync failed: " : "Initial sync failed: ") + s.error().message();
    run.reconcileFailure = message;
    base::Out(message + "\n");
    setError(message, run.id);
    run.reconcileAt = clock_->SteadyNow() + run.reconcileDelay;
    run.reconcileDelay =
        std::min<std::chrono::steady_clock::duration>(run.reconcileDelay * 2, kMaxStartupRetry);
    return;
  }
  run.phase = Run::Phase::kLive;
  run.reconcileAt.reset();
  run.reconcileDelay = kFirstStartupRetry;
  run.reconcileFailure.clear();
  run.reconciled = true;
  if (run.returning) {
    run.returning = false;
    base::Out("The sync folder " + run.root + " is back; syncing goes on.\n");
  }
  if (!run.pollAt) run.pollAt = clock_->SteadyNow() + pollInterval_;
  // Remote changes that came while the comparison ran were set aside: the change log brings them.
  if (std::exchange(run.catchUpDue, false)) catchUp(run);
  requestTransfer(run);
  settleState(run);
  // The comparison held every row of both sides; what it freed goes back to the system, so that a
  // daemon that then sits idle does not keep the peak of its start. Likewise the database's page
  // caches and the extra connections the comparison's parallel work opened.
  store_->ReleaseMemory();
  ::malloc_trim(0);
}

namespace {

// The version an upload or deletion of a file replaces, as the manifest shows it: the service
// refuses the operation if another device changed the path meanwhile. A folder's goes unchecked.
std::optional<std::string> baseOf(const DeltaEntry& e) {
  return e.IsDir ? std::optional<std::string>() : std::optional<std::string>(e.RemoteHash);
}

void leaveConflictAlone(const std::string& path, const base::Error& e) {
  base::Out("Conflict on " + fs::PrintablePath(path) + " left alone this round: " + e.message() + "\n");
}

// Records the comparison: the operations, the files found in sync, the service's rows and (for a
// full reconciliation) its cursor, together.
base::Status recordComparison(state::Tx& tx, const FullDelta& delta, const config::SelectiveSync& selective,
                              const std::vector<state::PendingOp>& ops,
                              const protocol::FullManifest& manifest,
                              const std::set<std::string, std::less<>>& queued, bool verify, bool takeCursor,
                              fs::Time now) {
  for (const auto& l : delta.InSync) {
    if (!shouldSync(selective, l.path)) continue;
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
  // queued was decided on what was true then (an upload of it would replace a newer version on the
  // service), and whatever it still had to do the comparison has queued again. The check left the
  // queued paths alone, so their operations stay.
  if (!verify) {
    if (auto s = tx.ClearPendingOps(); !s) return s;
  }
  for (const auto& op : ops) {
    if (auto s = tx.AddPendingOp(op); !s) return s.error();
  }
  // The remote rows mirror the manifest.
  if (auto s = recordRemoteRows(tx, manifest, queued); !s) return s;
  // The check leaves the cursor: the changes it passes over may concern the paths it left to their
  // operations, and the live handling applies the others again without harm. Not so when the service
  // no longer keeps those changes: the manifest's rows stand for them, and the cursor moves on.
  if (!takeCursor) return {};
  // The cursor never moves backwards.
  auto cursor = tx.ReadCursor();
  if (!cursor || manifest.Cursor > *cursor) return tx.SetCursor(manifest.Cursor);
  return {};
}

// Folders on the service that hold an ignored entry: deleting one would delete that entry too.
std::set<std::string, std::less<>> foldersHoldingIgnored(const protocol::FullManifest& manifest,
                                                         const fs::IgnoreRules& ignore) {
  std::set<std::string, std::less<>> folders;
  if (ignore.empty()) return folders;
  for (const auto& f : manifest.Files) {
    if (!ignore.Ignored(f.Path, f.IsDirectory)) continue;
    for (std::string dir = fs::ParentOf(f.Path); !dir.empty(); dir = fs::ParentOf(dir)) {
      if (!folders.insert(dir).second) break;
    }
  }
  return folders;
}

}  // namespace

base::Result<std::vector<state::PendingOp>> Engine::planReconciliation(
    Run& run, const FullDelta& delta, Pass pass, const std::set<std::string, std::less<>>& queued,
    const fs::IgnoreRules& ignore, const std::set<std::string, std::less<>>& holdIgnored, int64_t seen) {
  const bool verify = pass == Pass::kVerify;
  auto repair = [&](const DeltaEntry& e, const char* what) {
    if (verify) base::Out("Verification repairs " + fs::PrintablePath(e.Path) + ": " + what + "\n");
  };
  const config::SelectiveSync selective = cfg_->Get().Selective;
  std::vector<state::PendingOp> ops;
  for (const DeltaEntry& e : delta.Entries) {
    // An ignored entry takes no part in either direction: the scan left the local ones out, and the
    // service's are neither fetched nor deleted.
    if (!shouldSync(selective, e.Path) || ignore.Ignored(e.Path, e.IsDir)) continue;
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
          if (auto made = run.queue->MakeFolderHere(e.Path); !made) leaveConflictAlone(e.Path, made.error());
          break;
        }
        repair(e, "the service's version is downloaded");
        if (e.KeepLocalCopy) {
          // A first sync of a file that differs: the local version is kept beside it.
          auto copy = createConflictCopy(*run.folder, e.Path, clock_->Now(), e.LocalHash);
          if (!copy) {
            leaveConflictAlone(e.Path, copy.error().Wrap("create conflict copy"));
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
        ops.push_back({.Path = e.Path,
                       .Kind = state::OpKind::kDeleteRemote,
                       .BaseSHA256 = baseOf(e),
                       .UnchangedSince = e.IsDir ? std::optional<int64_t>(seen) : std::nullopt});
        break;
      case ActionConflict: {
        repair(e, "changed on both sides, both versions are kept");
        auto op = settleConflict(run, e);
        if (!op) {
          if (op.error().Is(base::ErrorCode::kCancelled)) return op.error();
          leaveConflictAlone(e.Path, op.error());
          break;
        }
        ops.push_back(std::move(*op));
        break;
      }
    }
  }
  return ops;
}

base::Result<state::PendingOp> Engine::settleConflict(Run& run, const DeltaEntry& e) {
  auto outcome =
      ResolveConflict(*run.folder, e.Path, e.LocalModTime, e.RemoteUpdatedAt, clock_->Now(), e.LocalHash);
  if (!outcome) return outcome.error();
  if (outcome->RemoteWins) {
    return state::PendingOp{.Path = e.Path,
                            .Kind = state::OpKind::kDownload,
                            .SHA256 = e.RemoteHash,
                            .SizeBytes = e.SizeBytes,
                            .LocalSHA256 = e.LocalHash};
  }
  // The local version wins: the service's is kept as the conflict copy before it is replaced.
  auto copy = run.queue->FetchConflictCopy(e.Path, e.RemoteHash);
  if (!copy) {
    if (copy.error().Is(base::ErrorCode::kCancelled)) return stoppedError();
    return copy.error().Wrap("create conflict copy");
  }
  return state::PendingOp{.Path = e.Path,
                          .Kind = state::OpKind::kUpload,
                          .SHA256 = e.LocalHash,
                          .SizeBytes = e.SizeBytes,
                          .BaseSHA256 = e.RemoteHash};
}

base::Result<FullDelta> Engine::compareSides(Run& run, const fs::IgnoreRules& ignore, int64_t& cursorSeen,
                                             std::optional<protocol::FullManifest>& manifestOut) {
  // The service takes about as long to answer with a large manifest as the folder takes to be
  // scanned, so both go on at once; the comparison waits for both.
  // The fetch is a task of the executor, waited for through it (the executor may run it on this
  // very thread meanwhile). Its end is signalled when the task is gone, run or discarded.
  struct Fetch {
    std::optional<base::Result<protocol::FullManifest>> result;
    base::Waiter ended;
  };
  struct Ended {
    explicit Ended(std::shared_ptr<Fetch> f) : fetch(std::move(f)) {}
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    ~Ended() { fetch->ended.Wake(base::WakeReason::kNotified); }
    const std::shared_ptr<Fetch> fetch;
  };
  auto fetch = std::make_shared<Fetch>();
  run.post([this, ended = std::make_shared<Ended>(fetch)] {
    ended->fetch->result.emplace(client_->GetFullManifest());
  });
  auto local = ReadLocalSide(*run.folder, *store_, &run.stop, &ignore, scanThreads_);
  (void)executor_->Await(fetch->ended);
  if (!fetch->result) return base::Error("fetch manifest: the request was not sent");
  auto& manifest = *fetch->result;
  noteService(run, manifest ? base::Status() : base::Status(manifest.error()));
  if (!manifest) return manifest.error().Wrap("fetch manifest");
  if (run.stop.stopped()) return stoppedError();
  if (!local) return local.error().Wrap("calculate deltas");
  // The folder may have gone or been swapped while it was scanned.
  if (auto ok = run.guard->Verify(); !ok) {
    holdFolder(run);
    return ok.error().Wrap("sync folder");
  }
  cursorSeen = manifest->Cursor;
  // What the two sides hold that is not synced, from the look just taken.
  const config::SelectiveSync selective = cfg_->Get().Selective;
  const std::vector<NotSyncedEntry> localOut = JudgeLocalSide(local->scan, selective);
  notSynced_.Replace(Side::kService, JudgeServiceSide(*manifest, selective, ignore, localOut));
  notSynced_.Replace(Side::kLocal, localOut);
  auto delta = CalculateFullDelta(std::move(*local), *manifest);
  manifestOut.emplace(std::move(*manifest));
  return delta;
}

void Engine::removeLeftoverTemporaries(Run& run, const std::vector<std::string>& temps) {
  for (const std::string& temp : temps) {
    if (!fs::IsTempPathName(temp)) continue;
    if (run.queue->IsTempInUse(temp)) continue;
    auto row = store_->GetLocalFile(temp);
    if (!row || *row) continue;  // synced under that name, or the database cannot say: not ours
    if (run.folder->Remove(temp))
      base::Out("Removed a leftover temporary file: " + fs::PrintablePath(temp) + "\n");
  }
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
  int64_t cursorSeen = 0;
  std::optional<protocol::FullManifest> manifest;
  const std::shared_ptr<const fs::IgnoreRules> ignore = ignoreRules(run);
  auto delta = compareSides(run, *ignore, cursorSeen, manifest);
  if (!delta) return delta.error();
  for (const auto& note : delta->Notes) base::Out(note + "\n");
  if (!verify) base::Out("Found " + std::to_string(delta->Entries.size()) + " changes to sync\n");

  // A temporary download file that no transfer of this engine writes is a leftover: of a daemon
  // that was killed mid-download, or carried away when its folder was moved while the download ran,
  // where no download will ever finish it. The file of a transfer under way stays (a rescan of the
  // whole folder may come while one runs), and only names as this daemon gives them are taken,
  // never a user's file that merely ends in the suffix (it is not synced, and it stays).
  removeLeftoverTemporaries(run, delta->Temporaries);
  // The check leaves the paths of queued operations (running, waiting or stuck) to them.
  std::set<std::string, std::less<>> queued;
  if (verify) {
    auto held = queuedPaths(*store_);
    if (!held) return held.error().Wrap("read pending ops");
    queued = std::move(*held);
  }
  auto ops = planReconciliation(run, *delta, pass, queued, *ignore, foldersHoldingIgnored(*manifest, *ignore),
                                manifest->Cursor);
  if (!ops) return ops.error();

  const config::SelectiveSync selective = cfg_->Get().Selective;
  const fs::Time now = clock_->Now();
  auto recorded = store_->InTransaction([&](state::Tx& tx) {
    return recordComparison(tx, *delta, selective, *ops, *manifest, queued, verify,
                            !verify || run.wholeManifestDue, now);
  });
  if (!recorded) return recorded.error().Wrap("record operations");
  if (run.stop.stopped()) return stoppedError();
  if (verify) {
    if (ops->empty() && queued.empty()) {
      if (auto s = store_->SetLastSync(clock_->Now()); !s) return s.error().Wrap("record last sync");
    }
    return {};
  }
  // The reconciliation is complete once its operations are recorded: the transfer run that follows
  // carries them out, and those that fail are tried again by themselves, never restarting it. The
  // cursor is reported to the service once they are all done.
  run.unconfirmedCursor = cursorSeen;
  run.reportReconciled = true;
  return {};
}

}  // namespace engine
