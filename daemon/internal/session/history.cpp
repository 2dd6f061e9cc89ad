#include "session/history.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/file_system.h"
#include "state/time.h"

namespace session {
namespace {

// "/" for the whole folder, else a checked relative path.
base::Result<std::string> folderOf(const std::string& folder) {
  if (folder.empty() || folder == "/") return std::string("/");
  if (auto s = fs::ValidateRelativePath(folder); !s) return s.error().Wrap("invalid folder");
  return folder;
}

// Whether `path` is `folder` or lies below it.
bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::string sinceText(int64_t sinceSeconds, WallTime now) {
  if (sinceSeconds <= 0) return "";
  return state::FormatTime(now - std::chrono::seconds(sinceSeconds));
}

// Bytes `item` adds to an answer line.
template <typename T>
std::size_t encodedSize(const T& item) {
  return protocol::ToJson(item).dump().size() + 1;
}

std::string reasonOf(const base::Error& e) {
  if (e.Is(base::ErrorCode::kConflict)) return "conflict";
  if (e.Is(base::ErrorCode::kNotFound)) return "not_found";
  return "error";
}

// Whether a failure means the rest would fail alike: the service is out of reach or the sign-in
// was refused.
bool endsTheRun(const base::Error& e) {
  return e.Is(base::ErrorCode::kUnavailable) || e.Is(base::ErrorCode::kUnauthorized) ||
         e.Is(base::ErrorCode::kTimeout);
}

// The number of segments of a relative path.
std::size_t depthOf(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

struct Target {
  std::string path;
  bool isDirectory = false;
  std::optional<int64_t> version;
};

// Restores `targets` in their order and sums up what happened to each.
// `failed` holds the paths refused before any was tried.
protocol::RestoreResult restoreAll(const remote::Client& client, state::Store& store,
                                   const std::vector<Target>& targets, const base::StopSignal& stop,
                                   std::vector<protocol::RestoreFailure> failed = {}) {
  std::vector<protocol::RestoredItem> restored;
  std::optional<std::string> ended;  // why the rest is not tried
  for (const Target& t : targets) {
    if (!ended && stop.stopped()) ended = "not tried: the daemon is shutting down";
    if (ended) {
      failed.push_back({t.path, "error", *ended});
      continue;
    }
    // What this device last saw of the path; nothing when it holds no row.
    auto base = store.GetRemoteFileSHA256(t.path);
    if (!base) {
      failed.push_back({t.path, "error", base.error().Wrap("read the stored row").message()});
      continue;
    }
    auto r = client.Restore(t.path, t.version, *base);
    if (!r) {
      failed.push_back({t.path, reasonOf(r.error()), r.error().message()});
      if (endsTheRun(r.error())) ended = "not tried: " + r.error().message();
      continue;
    }
    restored.push_back({r->Path.empty() ? t.path : r->Path, r->IsDirectory, r->Version});
  }

  protocol::RestoreResult result;
  result.restoredCount = static_cast<int64_t>(restored.size());
  result.failedCount = static_cast<int64_t>(failed.size());
  std::size_t budget = kMaxListedBytes;
  // Failures first: they are what the user has to act on.
  for (auto& f : failed) {
    const std::size_t n = encodedSize(f);
    if (n > budget) {
      result.truncated = true;
      break;
    }
    budget -= n;
    result.failed.push_back(std::move(f));
  }
  for (auto& item : restored) {
    const std::size_t n = encodedSize(item);
    if (result.truncated || n > budget) {
      result.truncated = true;
      break;
    }
    budget -= n;
    result.restored.push_back(std::move(item));
  }
  return result;
}

}  // namespace

base::Result<protocol::HistoryResult> ListVersions(const remote::Client& client,
                                                   const protocol::HistoryParams& p) {
  if (auto s = fs::ValidateRelativePath(p.path); !s) return s.error().Wrap("invalid path");
  auto list = client.GetVersions(p.path);
  if (!list && list.error().Is(base::ErrorCode::kNotFound)) {
    return base::Error("the service keeps no versions of " + p.path + " (" + list.error().message() + ")",
                       base::ErrorCode::kNotFound);
  }
  if (!list) return list.error();
  protocol::HistoryResult result{.path = p.path, .versions = {}};
  for (const auto& v : list->Versions) {
    result.versions.push_back({v.Version, v.Current, v.CreatedAt, v.SizeBytes, v.SHA256, v.DeviceID});
  }
  return result;
}

base::Result<protocol::TrashResult> ListTrash(const remote::Client& client, const protocol::TrashParams& p,
                                              WallTime now) {
  auto folder = folderOf(p.folder);
  if (!folder) return folder.error();
  auto trash = client.GetTrash(*folder, sinceText(p.sinceSeconds, now));
  if (!trash) return trash.error();
  protocol::TrashResult result;
  std::size_t budget = kMaxListedBytes;
  for (const auto& e : trash->Entries) {
    if (!within(e.Path, *folder)) continue;
    ++result.total;
    protocol::TrashItem item{e.Path, e.IsDirectory, e.DeletedAt, e.SizeBytes, e.SHA256, e.DeviceID};
    const std::size_t n = encodedSize(item);
    if (result.truncated || n > budget) {
      result.truncated = true;
      continue;
    }
    budget -= n;
    result.entries.push_back(std::move(item));
  }
  return result;
}

base::Result<protocol::RestoreResult> RestoreEntries(const remote::Client& client, state::Store& store,
                                                     const protocol::RestoreParams& p, WallTime now,
                                                     const base::StopSignal& stop) {
  if (!p.deleted) {
    if (auto s = fs::ValidateRelativePath(p.path); !s) return s.error().Wrap("invalid path");
    return restoreAll(client, store, {{p.path, false, p.version}}, stop);
  }
  auto folder = folderOf(p.folder);
  if (!folder) return folder.error();
  auto trash = client.GetTrash(*folder, sinceText(p.sinceSeconds, now));
  if (!trash) return trash.error();

  // Each path once (the listing is newest deletion first), only what lies below the folder and
  // has a path that could be synced.
  std::vector<Target> targets;
  std::vector<protocol::RestoreFailure> skipped;
  std::set<std::string> seen;
  for (const auto& e : trash->Entries) {
    if (!within(e.Path, *folder) || !seen.insert(e.Path).second) continue;
    if (auto s = fs::ValidateRelativePath(e.Path); !s) {
      skipped.push_back({e.Path, "error", s.error().Wrap("invalid path").message()});
      continue;
    }
    targets.push_back({e.Path, e.IsDirectory, std::nullopt});
  }
  // A folder comes back before anything inside it: shallower paths first, folders before files of
  // the same depth.
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    const std::size_t da = depthOf(a.path), db = depthOf(b.path);
    if (da != db) return da < db;
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return a.path < b.path;
  });
  return restoreAll(client, store, targets, stop, std::move(skipped));
}

}  // namespace session
