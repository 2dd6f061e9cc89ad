// The engine and its sync folder: the folder is marked at a first sync and checked against its
// marker before anything changes either side; a folder that is not the marked one holds the sync
// until it is back or Retry Sync adopts it.

#include <sys/stat.h>

#include <cerrno>

#include "base/console.h"
#include "base/waiter.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/folder_marker.h"
#include "engine/paths.h"
#include "engine/run.h"

namespace engine {

namespace {

constexpr mode_t kDirMode = 0755;

std::string withoutTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Marks the folder as the one of this sync with a new marker, and records it.
base::Result<FolderMark> markFolder(fs::FileSystem& folder, state::Store& store, FolderMark mark) {
  mark.id = config::NewDeviceID();
  if (auto s = WriteMark(folder, mark); !s) return s.error();
  if (auto s = store.InTransaction([&](state::Tx& tx) { return tx.SetMeta(kMetaMarker, mark.id); }); !s) {
    return s.error().Wrap("record folder marker");
  }
  return mark;
}

// Blocks until `stop` is given or `wake` is notified, and says which.
base::WakeReason waitForWake(const base::StopSignal& stop, base::Wakeup& wake) {
  base::Waiter w;
  stop.Subscribe(&w);
  wake.Subscribe(&w);
  const base::WakeReason why = w.Wait();
  wake.Unsubscribe(&w);
  stop.Unsubscribe(&w);
  return stop.stopped() ? base::WakeReason::kStopped : why;
}

}  // namespace

base::Status Engine::prepareFolder(Run& run, bool adopt, std::string& problem) {
  problem.clear();
  const auto user = auth_->GetUser();
  FolderMark want{.account = user ? (user->ID.empty() ? user->Email : user->ID) : "",
                  .server = withoutTrailingSlashes(auth_->serverURL()),
                  .folder = run.root};

  bool forgotOther = false;
  bool remembers = false;
  std::optional<std::string> markerId;
  std::vector<state::FileEntry> rows;
  auto s = store_->InTransaction([&](state::Tx& tx) -> base::Status {
    bool differs = false;
    const std::pair<const char*, const std::string*> kKeys[] = {
        {kMetaAccount, &want.account}, {kMetaServer, &want.server}, {kMetaFolder, &want.folder}};
    for (const auto& [key, now] : kKeys) {
      if (now->empty()) continue;  // unknown (no saved user record): not compared, not recorded
      auto stored = tx.GetMeta(key);
      if (!stored) return stored.error();
      if (*stored && **stored != *now) differs = true;
    }
    auto any = tx.AnyLocalFile();
    if (!any) return any.error();
    if (differs || adopt) {
      forgotOther = differs && *any;
      if (auto st = tx.ForgetSyncedState(); !st) return st;
      *any = false;
    }
    for (const auto& [key, now] : kKeys) {
      if (now->empty()) continue;
      if (auto st = tx.SetMeta(key, *now); !st) return st;
    }
    remembers = *any;
    auto id = tx.GetMeta(kMetaMarker);
    if (!id) return id.error();
    markerId = *id;
    if (remembers && !markerId) {
      auto all = tx.GetAllLocalFiles();
      if (!all) return all.error();
      rows = std::move(*all);
    }
    return {};
  });
  if (!s) return s.error().Wrap("read sync state");
  if (forgotOther) {
    base::Out("The sync state belongs to another account, server or folder; syncing as a first sync.\n");
  }

  // Writes the marker and looks at the folder again: true when it is now the marked one, false
  // (with `problem` said) when it still is not.
  auto markThenLook = [&](FolderLook& look) -> base::Result<bool> {
    auto marked = markFolder(*run.folder, *store_, want);
    if (!marked) return marked.error();
    want = *marked;
    look = LookAtFolder(run.root, *run.folder, want);
    if (look.problem == FolderProblem::kNone) return true;
    problem = DescribeFolderProblem(run.root, look);
    return false;
  };

  if (!remembers) {
    // A first sync (or a Retry Sync): the folder there is the one synced from now on.
    if (auto made = fs::MakeAllDirs(run.root, kDirMode); !made)
      return made.error().Wrap("create sync folder");
    if (markerId) want.id = *markerId;
    FolderLook look = LookAtFolder(run.root, *run.folder, want);
    if (look.problem != FolderProblem::kNone) {
      auto marked = markThenLook(look);
      if (!marked) return marked.error();
      if (!*marked) return {};
    }
    if (adopt) {
      base::Out("Syncing the folder " + run.root +
                " as a first sync: both sides are kept, nothing is deleted on either side.\n");
    }
    run.guard->Accept(want, look);
    return {};
  }

  if (!markerId) {
    // A database of an earlier version, which never marked its folder: the folder is marked when it
    // plainly is the synced one, and is otherwise taken for an empty mount point or another folder.
    FolderLook look = LookAtFolder(run.root, *run.folder, want);
    if (look.problem == FolderProblem::kMissing || look.problem == FolderProblem::kUnreadable) {
      problem = DescribeFolderProblem(run.root, look);
      return {};
    }
    if (!HoldsSyncedFiles(*run.folder, rows)) {
      look.problem = FolderProblem::kUnmarked;
      problem = DescribeFolderProblem(run.root, look);
      return {};
    }
    auto marked = markThenLook(look);
    if (!marked) return marked.error();
    if (!*marked) return {};
    base::Out("Marked the sync folder " + run.root + " as the one synced before.\n");
    run.guard->Accept(want, look);
    return {};
  }

  want.id = *markerId;
  const FolderLook look = LookAtFolder(run.root, *run.folder, want);
  if (look.problem != FolderProblem::kNone) {
    problem = DescribeFolderProblem(run.root, look);
    return {};
  }
  run.guard->Accept(want, look);
  return {};
}

bool Engine::awaitFolder(Run& run) {
  std::string said;
  for (;;) {
    const bool adopt = run.adoptFolder.exchange(false);
    std::string problem;
    auto s = prepareFolder(run, adopt, problem);
    if (run.stop.stopped()) return false;
    if (s && problem.empty()) {
      std::lock_guard lock(run.mu);
      run.folderProblem.clear();
      return true;
    }
    run.guard->Reject();
    run.folderHeld = true;
    const std::string message =
        s ? problem : "Could not check the sync folder " + run.root + ": " + s.error().message();
    {
      std::lock_guard lock(run.mu);
      run.folderProblem = message;
    }
    if (message != said) {
      base::Out(message + "\n");
      said = message;
    }
    if (!IsPaused() && (GetState() != protocol::SyncState::kError || GetError() != message)) {
      setError(message, run.id);
    }
    if (clock_->WaitFor(kFolderLook, run.stop, &run.folderWake) == base::WakeReason::kStopped) return false;
  }
}

bool Engine::folderOk(Run& run) {
  if (run.folderHeld) return false;
  if (run.guard->Verify()) return true;
  holdFolder(run);
  return false;
}

void Engine::holdFolder(Run& run) {
  run.folderHeld = true;
  run.folderWake.Notify();
}

void Engine::folderTask(Run& run) {
  if (!waitForStartup(run)) return;
  std::chrono::steady_clock::duration delay = kFirstStartupRetry;
  for (;;) {
    if (!run.folderHeld) {
      // Woken by a hold. The poll looks at the folder every minute while nothing else happens (each
      // remote change applied is checked), so this wait needs no deadline of its own.
      if (waitForWake(run.stop, run.folderWake) == base::WakeReason::kStopped) return;
      continue;
    }
    base::Out("Sync held: the sync folder " + run.root + " is being checked.\n");
    if (!awaitFolder(run) || !waitWhilePaused(run)) return;
    // The folder is the marked one again (or was adopted): its watches are made afresh and both
    // sides compared in full before anything else runs, so that nothing decided while it was away
    // is carried out on what is there now.
    restartWatcher(run);
    {
      // The full comparison covers every rescan asked for meanwhile (the watcher's, when the folder
      // went).
      std::lock_guard lock(run.rescanMu);
      run.rescans.clear();
    }
    base::Status s;
    {
      std::lock_guard apply(run.applyMu);
      s = fullReconciliation(run);
    }
    if (run.stop.stopped()) return;
    const bool folderGood = static_cast<bool>(run.guard->Verify());
    if (s && folderGood) {
      delay = kFirstStartupRetry;
      run.folderHeld = false;
      base::Out("The sync folder " + run.root + " is back; syncing goes on.\n");
      run.transferWake.Notify();
      settleState(run);
      continue;
    }
    if (!s && folderGood) {
      // The folder is fine but the comparison failed (the service unreachable, say): tried again.
      const std::string message = "Sync failed: " + s.error().message();
      base::Out(message + "\n");
      setError(message, run.id);
      if (clock_->WaitFor(delay, run.stop, &run.retryNow) == base::WakeReason::kStopped) return;
      delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kMaxStartupRetry);
    }
  }
}

void Engine::makeIncludeFolders(Run& run) {
  for (const auto& include : cfg_->Get().Selective.Include.value_or(std::vector<std::string>{})) {
    const std::string dir = withoutTrailingSlashes(include);
    if (fs::ValidateRelativePath(dir)) (void)run.folder->MakeDirs(dir, kDirMode);
  }
}

void Engine::restartWatcher(Run& run) {
  {
    std::lock_guard lock(run.watcherMu);
    if (!run.watcher) {
      if (!run.localLoopStarted) return;  // never started (no watcher in this build): nothing to do
    } else {
      (void)run.watcher->Close();
      run.retiredWatchers.push_back(std::move(run.watcher));
    }
  }
  {
    std::lock_guard lock(run.mu);
    run.watcherFailure.clear();
  }
  startWatcher(run);
}

}  // namespace engine
