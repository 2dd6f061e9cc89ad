#include "engine/delta.h"

#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "fs/file_system.h"

namespace engine {

std::string_view ToString(DeltaAction action) {
  switch (action) {
    case ActionUpload:
      return "upload";
    case ActionDownload:
      return "download";
    case ActionDeleteLocal:
      return "delete_local";
    case ActionDeleteRemote:
      return "delete_remote";
    case ActionConflict:
      return "conflict";
  }
  return "unknown";
}

namespace {

// The folders above `path`, nearest first: "/a/b/c" gives "/a/b" and "/a". A callback that returns
// false ends the walk.
template <typename F>
void forEachAncestor(std::string_view path, F&& f) {
  for (size_t slash = path.rfind('/'); slash != 0 && slash != std::string_view::npos;
       slash = path.rfind('/')) {
    path = path.substr(0, slash);
    if constexpr (std::is_same_v<decltype(f(path)), bool>) {
      if (!f(path)) return;
    } else {
      f(path);
    }
  }
}

// Adds the folders above `path` to `dirs`. A folder found there already brought its own ancestors,
// so the walk ends at it: a tree of n entries costs n steps, not n times its depth.
void addAncestors(std::string_view path, std::unordered_set<std::string_view>& dirs) {
  forEachAncestor(path, [&](std::string_view dir) { return dirs.insert(dir).second; });
}

// Decides the entry of one scanned local entry; false when there is none. `implied`: the service
// holds entries below this path, so it has the folder even without an entry of its own.
bool compareScanned(const LocalFileInfo& l, const protocol::ManifestFile* r, const state::FileEntry* s,
                    bool implied, DeltaEntry& out) {
  out = DeltaEntry{.Path = l.path};
  if (l.isDir) {
    // A folder here where the service has a file: the folder's upload has the file make way.
    if ((r != nullptr && r->IsDirectory) || (r == nullptr && implied)) return false;
    out.Action = ActionUpload;
    out.IsDir = true;
    return true;
  }
  auto upload = [&] {
    out.Action = ActionUpload;
    out.LocalHash = l.sha256;
    out.RemoteHash = r != nullptr ? r->SHA256 : std::string();  // the version the upload replaces
    out.SizeBytes = l.size;
    return true;
  };
  // A file here where the service has a folder: its upload has the file make way (as a conflict copy).
  if (r != nullptr && r->IsDirectory) return upload();
  if (r == nullptr) {
    if (s == nullptr) return upload();
    if (l.sha256.empty()) return false;          // unreadable: cannot tell an edit from none
    if (l.sha256 != s->SHA256) return upload();  // edited since the last sync: keep the edit
    out.Action = ActionDeleteLocal;
    return true;
  }
  if (l.sha256.empty() || r->SHA256.empty() || l.sha256 == r->SHA256) return false;
  auto download = [&] {
    out.Action = ActionDownload;
    out.LocalHash = l.sha256;
    out.RemoteHash = r->SHA256;
    out.SizeBytes = r->SizeBytes;
    return true;
  };
  if (s == nullptr) {
    download();
    out.KeepLocalCopy = true;
    out.LocalModTime = l.modTime;
    out.RemoteUpdatedAt = r->UpdatedAt;
    return true;
  }
  if (s->SHA256 == r->SHA256) return upload();
  if (s->SHA256 == l.sha256) return download();
  out.Action = ActionConflict;
  out.LocalHash = l.sha256;
  out.RemoteHash = r->SHA256;
  out.SizeBytes = r->SizeBytes;
  out.LocalModTime = l.modTime;
  out.RemoteUpdatedAt = r->UpdatedAt;
  return true;
}

}  // namespace

FullDelta CalculateFullDelta(const ScanResult& scan, const std::vector<state::FileEntry>& stored,
                             const protocol::FullManifest& manifest) {
  FullDelta delta;

  std::unordered_map<std::string_view, size_t> remote;  // path -> index of its last manifest row
  remote.reserve(manifest.Files.size());
  for (size_t i = 0; i < manifest.Files.size(); ++i) {
    const std::string& path = manifest.Files[i].Path;
    if (auto ok = fs::ValidateRelativePath(path); !ok) {
      delta.Notes.push_back("Skipping a path from the service: " + ok.error().message());
      continue;
    }
    remote[path] = i;
  }
  std::unordered_set<std::string_view> impliedDirs;  // folders above service entries
  for (const auto& [path, i] : remote) {
    addAncestors(path, impliedDirs);
  }
  std::unordered_map<std::string_view, const state::FileEntry*> rows;
  rows.reserve(stored.size());
  for (const auto& row : stored) rows[row.Path] = &row;
  std::unordered_map<std::string_view, const LocalFileInfo*> local;
  local.reserve(scan.entries.size());
  for (const auto& l : scan.entries) local[l.path] = &l;
  const std::unordered_set<std::string_view> unscanned(scan.unscanned.begin(), scan.unscanned.end());

  // First pass: every scanned entry, in scan order (a path scanned twice counts once, as its last row).
  for (const auto& l : scan.entries) {
    if (local.at(l.path) != &l) continue;
    auto r = remote.find(l.path);
    auto s = rows.find(l.path);
    const protocol::ManifestFile* rf = r == remote.end() ? nullptr : &manifest.Files[r->second];
    const state::FileEntry* sf = s == rows.end() ? nullptr : s->second;
    DeltaEntry e;
    if (compareScanned(l, rf, sf, impliedDirs.contains(l.path), e)) {
      delta.Entries.push_back(std::move(e));
    } else if (!l.isDir && rf != nullptr && !l.sha256.empty() && l.sha256 == rf->SHA256 &&
               (sf == nullptr || sf->SHA256 != l.sha256)) {
      delta.InSync.push_back(l);
      continue;
    }
    if (l.hashed && l.stamp && sf != nullptr && !sf->IsDirectory && sf->SHA256 == l.sha256 &&
        sf->Stamp != l.stamp) {
      delta.Restamp.push_back(l);
    }
  }

  // Second pass: service entries that the scan did not record, in manifest order.
  auto leftOut = [&](std::string_view path) {
    if (unscanned.contains(path)) return true;
    bool found = false;
    forEachAncestor(path, [&](std::string_view dir) {
      found = unscanned.contains(dir);
      return !found;
    });
    return found;
  };
  std::unordered_set<std::string_view> keptDirs;  // folders above a service entry that stays
  std::vector<size_t> dirDeletes;                 // indexes into delta.Entries
  for (size_t i = 0; i < manifest.Files.size(); ++i) {
    const protocol::ManifestFile& r = manifest.Files[i];
    auto it = remote.find(r.Path);
    if (it == remote.end() || it->second != i || local.contains(r.Path)) continue;
    auto keepAbove = [&] { addAncestors(r.Path, keptDirs); };
    if (leftOut(r.Path)) {
      keepAbove();
      continue;
    }
    auto s = rows.find(r.Path);
    const bool deleteRemote = s != rows.end() && (r.IsDirectory || r.SHA256 == s->second->SHA256);
    if (deleteRemote) {
      if (r.IsDirectory) dirDeletes.push_back(delta.Entries.size());
      delta.Entries.push_back(
          {.Path = r.Path, .Action = ActionDeleteRemote, .RemoteHash = r.SHA256, .IsDir = r.IsDirectory});
    } else {
      keepAbove();
      delta.Entries.push_back({.Path = r.Path,
                               .Action = ActionDownload,
                               .RemoteHash = r.SHA256,
                               .SizeBytes = r.SizeBytes,
                               .IsDir = r.IsDirectory});
    }
  }
  // A folder deleted locally is deleted on the service only when nothing below it stays there.
  if (!keptDirs.empty() && !dirDeletes.empty()) {
    std::vector<bool> drop(delta.Entries.size(), false);
    for (size_t i : dirDeletes) drop[i] = keptDirs.contains(delta.Entries[i].Path);
    std::vector<DeltaEntry> kept;
    kept.reserve(delta.Entries.size());
    for (size_t i = 0; i < delta.Entries.size(); ++i) {
      if (!drop[i]) kept.push_back(std::move(delta.Entries[i]));
    }
    delta.Entries = std::move(kept);
  }
  return delta;
}

base::Result<LocalSide> ReadLocalSide(fs::FileSystem& folder, state::Store& store,
                                      const base::StopSignal* stop, const fs::IgnoreRules* ignore,
                                      unsigned threads) {
  auto stored = store.GetAllLocalFiles();
  if (!stored) return stored.error().Wrap("get local state");
  std::unordered_map<std::string_view, const state::FileEntry*> byPath;
  byPath.reserve(stored->size());
  for (const auto& row : *stored) byPath[row.Path] = &row;
  auto scan =
      ScanFolder(folder, ScanOptions{.stop = stop, .stored = &byPath, .threads = threads, .ignore = ignore});
  if (!scan) return scan.error().Wrap("scan local folder");
  return LocalSide{.stored = std::move(*stored), .scan = std::move(*scan)};
}

FullDelta CalculateFullDelta(LocalSide local, const protocol::FullManifest& manifest) {
  FullDelta delta = CalculateFullDelta(local.scan, local.stored, manifest);
  delta.Notes.insert(delta.Notes.begin(), local.scan.notes.begin(), local.scan.notes.end());
  delta.Temporaries = std::move(local.scan.temporaries);
  return delta;
}

base::Result<FullDelta> CalculateFullDelta(fs::FileSystem& folder, state::Store& store,
                                           const protocol::FullManifest& manifest,
                                           const base::StopSignal* stop) {
  auto local = ReadLocalSide(folder, store, stop);
  if (!local) return local.error();
  return CalculateFullDelta(std::move(*local), manifest);
}

}  // namespace engine
