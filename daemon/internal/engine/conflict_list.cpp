// The conflict copies of the sync folder and their settling ("conflicts" and "resolve").
//
// The list is read from the folder itself: every file whose name carries a conflict mark, with the
// file it belongs to and the mark's time, less the copies the user chose to keep beside the file
// ("both"), which the state database remembers while they exist.
//
// Settling never loses a version. Both the file and its copy must be synced (their content here is
// the content the service holds), so that the version that goes stays in the service's history or
// trash; a file or copy changed since, or not yet uploaded, is refused with a message and nothing
// changes. Which version is "mine" is the service's record of who wrote it: the file's current
// version written by this device is mine; otherwise the copy is mine when this device wrote it.
// Keeping the file's version deletes the copy (here, then on the service: its trash keeps it);
// keeping the copy's moves it over the file (the file's version stays in its history on the
// service) and deletes the copy on the service.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "engine/conflict.h"
#include "engine/engine.h"
#include "engine/hash.h"
#include "engine/run.h"
#include "fs/sync_names.h"
#include "state/time.h"

namespace engine {

namespace {

using base::Error;

// The copies kept beside their files by "resolve --keep both", as a JSON list in sync_meta.
constexpr const char* kSettledKey = "settled_conflict_copies";
// At most this many entries in one answer; the count stays whole.
constexpr size_t kMaxListedConflicts = 2000;

std::vector<std::string> readSettled(state::Store& store) {
  std::optional<std::string> text;
  auto read = store.InTransaction([&](state::Tx& tx) -> base::Status {
    auto v = tx.GetMeta(kSettledKey);
    if (!v) return v.error();
    text = std::move(*v);
    return {};
  });
  std::vector<std::string> out;
  if (!read || !text) return out;
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

base::Status writeSettled(state::Store& store, const std::vector<std::string>& settled) {
  const std::string text =
      nlohmann::json(settled).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return store.InTransaction([&](state::Tx& tx) { return tx.SetMeta(kSettledKey, text); });
}

// Every regular file below `dir` whose name is a conflict copy's; hidden and ignored entries and
// links are left out, as the scan leaves them.
void findCopies(fs::FileSystem& folder, const std::string& dir, const fs::IgnoreRules& ignore,
                const base::StopSignal& stop, std::vector<std::string>& out) {
  auto list = folder.List(dir);
  if (!list) return;
  for (const fs::DirEntry& e : *list) {
    if (stop.stopped()) return;
    if (fs::JudgeName(e.name) != fs::NameRule::kSynced || !e.info) continue;
    const std::string path = fs::JoinPath(dir, e.name);
    if (ignore.Ignored(path, e.info->isDir())) continue;
    if (e.info->isDir()) {
      findCopies(folder, path, ignore, stop, out);
    } else if (e.info->isRegular() && ParseConflictCopyPath(path)) {
      out.push_back(path);
    }
  }
}

bool isRegularFile(fs::FileSystem& folder, const std::string& path) {
  auto info = folder.Stat(path, fs::Follow::kNo);
  return info && info->isRegular();
}

std::string refusal(const std::string& what) { return what + "; nothing was changed"; }

}  // namespace

base::Result<std::vector<protocol::ConflictItem>> Engine::listConflicts(Run& run) {
  std::vector<std::string> copies;
  findCopies(*run.folder, "/", *ignoreRules(run), run.stop, copies);
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> settled = readSettled(*store_);
  // Copies that are gone leave the settled list.
  const size_t before = settled.size();
  std::erase_if(settled,
                [&](const std::string& s) { return !std::binary_search(copies.begin(), copies.end(), s); });
  if (settled.size() != before) {
    if (auto s = writeSettled(*store_, settled); !s) return s.error().Wrap("record the settled copies");
  }
  std::vector<protocol::ConflictItem> items;
  for (const std::string& copy : copies) {
    if (std::find(settled.begin(), settled.end(), copy) != settled.end()) continue;
    auto name = ParseConflictCopyPath(copy);
    items.push_back({.path = copy,
                     .original = name->original,
                     .madeAt = state::FormatTime(name->madeAt),
                     .originalExists = isRegularFile(*run.folder, name->original)});
  }
  return items;
}

std::shared_ptr<Engine::Run> Engine::runForConflicts(base::Status& why) {
  std::shared_ptr<Run> run;
  {
    base::MutexLock lock(runMu_);
    run = run_;
  }
  if (!run) {
    why = Error("the engine is not running (signed out?)");
    return nullptr;
  }
  if (auto ok = run->guard->Verify(); !ok) {
    why = ok.error().Wrap("sync folder");
    return nullptr;
  }
  return run;
}

base::Result<protocol::ConflictsResult> Engine::Conflicts() {
  base::Status why;
  auto run = runForConflicts(why);
  if (!run) return why.error();
  auto items = listConflicts(*run);
  if (!items) return items.error();
  protocol::ConflictsResult result;
  result.total = static_cast<int64_t>(items->size());
  if (items->size() > kMaxListedConflicts) {
    items->resize(kMaxListedConflicts);
    result.truncated = true;
  }
  result.entries = std::move(*items);
  return result;
}

base::Result<protocol::ResolveResult> Engine::Resolve(const protocol::ResolveParams& p) {
  if (auto ok = fs::ValidateRelativePath(p.path); !ok) return ok.error().Wrap("invalid path");
  base::Status why;
  auto run = runForConflicts(why);
  if (!run) return why.error();
  fs::FileSystem& folder = *run->folder;

  // The copy: the path itself, or the one copy of the file it names.
  std::string copy;
  std::string original;
  if (auto name = ParseConflictCopyPath(p.path)) {
    copy = p.path;
    original = name->original;
  } else {
    auto items = listConflicts(*run);
    if (!items) return items.error();
    std::vector<std::string> found;
    for (const auto& item : *items) {
      if (item.original == p.path) found.push_back(item.path);
    }
    if (found.empty()) return Error("no conflict copy of " + fs::PrintablePath(p.path) + " is listed");
    if (found.size() > 1) {
      std::string names;
      for (const auto& f : found) names += (names.empty() ? "" : ", ") + fs::PrintablePath(f);
      return Error(std::to_string(found.size()) + " conflict copies belong to " + fs::PrintablePath(p.path) +
                   "; name the one to settle: " + names);
    }
    copy = found.front();
    original = p.path;
  }
  if (!isRegularFile(folder, copy))
    return Error(fs::PrintablePath(copy) + " is not a file in the sync folder");
  protocol::ResolveResult result{.path = copy, .original = original, .kept = p.keep};

  if (p.keep == "both") {
    std::vector<std::string> settled = readSettled(*store_);
    if (std::find(settled.begin(), settled.end(), copy) == settled.end()) settled.push_back(copy);
    if (auto s = writeSettled(*store_, settled); !s) return s.error().Wrap("record the settled copy");
    base::Out("Conflict settled, both kept: " + fs::PrintablePath(copy) + "\n");
    return result;
  }

  if (!isRegularFile(folder, original)) {
    return Error(refusal(fs::PrintablePath(original) +
                         ", which the copy belongs to, is not there (keep both, or restore it first)"));
  }
  // Both versions must be on the service as they are here.
  auto syncedHash = [&](const std::string& path) -> base::Result<std::string> {
    auto hash = HashFile(folder, path);
    if (!hash) return hash.error().Wrap("read " + fs::PrintablePath(path));
    auto row = store_->GetLocalFile(path);
    if (!row) return row.error();
    auto remote = store_->GetRemoteFileSHA256(path);
    if (!remote) return remote.error();
    if (!*row || (*row)->SHA256 != *hash || *remote != *hash) {
      return Error(
          refusal(fs::PrintablePath(path) +
                  " has changes that are not synced yet (try again once it is synced, or keep both)"));
    }
    return hash;
  };
  auto originalHash = syncedHash(original);
  if (!originalHash) return originalHash.error();
  auto copyHash = syncedHash(copy);
  if (!copyHash) return copyHash.error();

  // Who wrote the current versions, as the service recorded it.
  const std::string device = cfg_->Get().DeviceID;
  auto writtenHere = [&](const std::string& path, const std::string& hash) -> base::Result<bool> {
    auto versions = client_->GetVersions(path);
    if (!versions) return versions.error().Wrap("ask the service who wrote " + fs::PrintablePath(path));
    for (const auto& v : versions->Versions) {
      if (v.Current && v.SHA256 == hash) return !device.empty() && v.DeviceID == device;
    }
    return false;
  };
  auto originalMine = writtenHere(original, *originalHash);
  if (!originalMine) return originalMine.error();
  if (!*originalMine) {
    auto copyMine = writtenHere(copy, *copyHash);
    if (!copyMine) return copyMine.error();
    if (!*copyMine) {
      return Error(
          refusal("neither " + fs::PrintablePath(original) + " nor its copy was written on this device, " +
                  "so which version is yours is not known (keep both, or delete the one you do not want)"));
    }
  }
  const bool keepOriginal = (p.keep == "mine") == *originalMine;
  result.removed = copy;

  // The two files are looked at again and changed on the sync's loop, so that no local change is
  // handled beside it (the service was asked before, off the loop). Looked at again right before
  // the change: an edit in between is never lost.
  struct Settling {
    std::promise<base::Status> done;
  };
  auto settling = std::make_shared<Settling>();
  auto settled = settling->done.get_future();
  Run* r = run.get();
  r->inbox.Push(msg::Call{[this, r, settling, copy, original, keepOriginal, copyHash = *copyHash,
                           originalHash = *originalHash, keep = p.keep]() {
    // The folder may have gone or been swapped since it was looked at: nothing changes then.
    if (auto ok = r->guard->Verify(); !ok) {
      settling->done.set_value(ok.error().Wrap("sync folder"));
      return;
    }
    fs::FileSystem& files = *r->folder;
    auto unchanged = [&](const std::string& path, const std::string& hash) {
      auto now = HashFile(files, path);
      return now && *now == hash;
    };
    if (!unchanged(copy, copyHash) || !unchanged(original, originalHash)) {
      settling->done.set_value(Error(refusal("the files changed while they were settled; try again")));
      return;
    }
    std::vector<state::PendingOp> ops;
    if (keepOriginal) {
      if (auto s = files.Remove(copy); !s) {
        settling->done.set_value(s.error().Wrap("remove " + fs::PrintablePath(copy)));
        return;
      }
    } else {
      if (auto s = files.Rename(copy, original); !s) {
        settling->done.set_value(
            s.error().Wrap("move " + fs::PrintablePath(copy) + " over " + fs::PrintablePath(original)));
        return;
      }
      auto info = files.Stat(original, fs::Follow::kNo);
      ops.push_back({.Path = original,
                     .Kind = state::OpKind::kUpload,
                     .SHA256 = copyHash,
                     .SizeBytes = info ? info->size : 0,
                     .BaseSHA256 = originalHash});
    }
    ops.push_back({.Path = copy, .Kind = state::OpKind::kDeleteRemote, .BaseSHA256 = copyHash});
    queueLocal(*r, std::move(ops));
    base::Out("Conflict settled, " + keep + " kept: " + fs::PrintablePath(original) +
              (keepOriginal ? " stays, " : " takes the copy's version, ") + fs::PrintablePath(copy) +
              " goes to the service's trash\n");
    settling->done.set_value(base::Status{});
  }});
  // The loop may be busy for a while (a full reconciliation); a stop of the sync ends the wait.
  while (settled.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (r->stop.stopped()) return Error("the sync stopped before the conflict was settled");
  }
  if (auto s = settled.get(); !s) return s.error();
  result.replacedOriginal = !keepOriginal;
  return result;
}

}  // namespace engine
