// The engine and its sync folder: the folder is marked at a first sync and checked against its
// marker before anything changes either side; a folder that is not the marked one holds the sync
// until it is back or Retry Sync adopts it.

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/console.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/folder_marker.h"
#include "engine/paths.h"
#include "engine/run.h"
#include "fs/sync_names.h"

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

void Engine::lookAtFolder(Run& run) {
  const bool adopt = std::exchange(run.adoptFolder, false);
  std::string problem;
  auto s = prepareFolder(run, adopt, problem);
  if (run.stop.stopped()) return;
  if (s && problem.empty()) {
    run.folderProblem.clear();
    run.folderHeld = false;
    run.folderLookAt.reset();
    if (!run.folderLookedAtOnce) {
      // The watcher starts before the scan, so that nothing changed during the start-up sync is
      // missed; what it reports meanwhile waits until the sync has completed.
      run.folderLookedAtOnce = true;
      makeIncludeFolders(run);
      startWatcher(run);
    } else {
      // The folder is the marked one again (or was adopted): its watches are made afresh and both
      // sides compared in full before anything else runs, so that nothing decided while it was
      // away is carried out on what is there now. The comparison covers every rescan asked for
      // meanwhile (the watcher's, when the folder went).
      run.returning = true;
      restartWatcher(run);
      run.rescans.clear();
    }
    run.phase = Run::Phase::kReconcile;
    run.reconcileAt = clock_->SteadyNow();
    return;
  }
  run.guard->Reject();
  run.folderHeld = true;
  run.phase = Run::Phase::kFolder;
  const std::string message =
      s ? problem : "Could not check the sync folder " + run.root + ": " + s.error().message();
  run.folderProblem = message;
  if (message != run.folderSaid) {
    base::Out(message + "\n");
    run.folderSaid = message;
  }
  if (!run.paused && !IsPaused() && (GetState() != protocol::SyncState::kError || GetError() != message)) {
    setError(message, run.id);
  }
  run.folderLookAt = clock_->SteadyNow() + kFolderLook;
}

bool Engine::folderOk(Run& run) {
  if (run.folderHeld) return false;
  if (run.guard->Verify()) return true;
  holdFolder(run);
  return false;
}

void Engine::holdFolder(Run& run) {
  if (run.phase == Run::Phase::kFolder) return;  // held already
  if (run.phase == Run::Phase::kLive)
    base::Out("Sync held: the sync folder " + run.root + " is being checked.\n");
  run.folderHeld = true;
  run.phase = Run::Phase::kFolder;
  run.folderLookAt = clock_->SteadyNow();  // looked at at once
}

void Engine::makeIncludeFolders(Run& run) {
  for (const auto& include : cfg_->Get().Selective.Include.value_or(std::vector<std::string>{})) {
    const std::string dir = withoutTrailingSlashes(include);
    if (!fs::ValidateRelativePath(dir)) continue;
    if (auto s = run.folder->MakeDirs(dir, kDirMode); !s) {
      base::Out("Could not make the include folder " + fs::PrintablePath(dir) + ": " + s.error().message() +
                "\n");
    }
  }
}

void Engine::restartWatcher(Run& run) {
  if (!run.watcher) {
    if (run.watcherFailure.empty()) return;  // none in this build: nothing to restart
  } else {
    (void)run.watcher->Close();  // of a folder that went away: how the close went says nothing
    run.retiredWatchers.push_back(std::move(run.watcher));
  }
  run.events = nullptr;
  run.watcherFailure.clear();
  startWatcher(run);
}

}  // namespace engine
