// What is not synced and why: the live updates of the engine's table, the listing, and the
// explanation of one path.

#include <algorithm>

#include "engine/engine.h"
#include "engine/not_synced.h"
#include "engine/paths.h"
#include "engine/run.h"
#include "fs/sync_names.h"
#include "state/time.h"

namespace engine {

namespace {

using base::Error;

// The listing keeps its answer line well below the protocol's limit.
constexpr size_t kMaxListingBytes = protocol::kMaxLineBytes / 2;

// The words are nouns, because explainPath sets them into "its ... waits for the service" and "its
// ... is queued". The return after the switch covers a value that is none of the listed kinds.
std::string kindWord(state::OpKind kind) {
  switch (kind) {
    case state::OpKind::kUpload:
      return "upload";
    case state::OpKind::kDownload:
      return "download";
    case state::OpKind::kDeleteLocal:
      return "deletion here";
    case state::OpKind::kDeleteRemote:
      return "deletion on the service";
    case state::OpKind::kMoveLocal:
      return "move here";
  }
  return "operation";
}

std::string sideText(Side side) { return side == Side::kLocal ? "local" : "service"; }

// Whether the path has a ".." segment: it would lead out of the folder.
bool climbsOut(std::string_view path) {
  // Whole segments are compared, so "/a/../b" is caught and "/a/..b" is not. After the last
  // segment start is one past path.size(), which ends the loop.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Brings the local entry of one path up to date from a fresh look at it. A path that has vanished,
// or that the rules let through, is passed on as nullopt, so no old reason stays with it.
void Engine::noteLocalPath(Run& run, const std::string& path, const base::Result<fs::FileInfo>& info) {
  if (!info) {
    if (info.error().Is(base::ErrorCode::kNotFound)) {
      notSynced_.Update(Side::kLocal, path, std::nullopt);
    } else {
      // The failure leaves the type of the entry unknown, so the path is recorded as unreadable
      // without asking the rules.
      notSynced_.Update(Side::kLocal, path,
                        NotSyncedEntry{.path = path, .reason = NotSyncedReason::kUnreadable});
    }
    return;
  }
  bool special = false, link = false;
  // info describes the link itself, so the target is examined separately. A link to a regular file
  // passes as a file; a link to a folder, or one whose target cannot be examined, sets both flags;
  // a link to a FIFO sets only special.
  if (info->type == fs::FileType::kSymlink) {
    auto target = run.folder->Stat(path, fs::Follow::kLastLink);
    special = !target || !target->isRegular();
    link = special && (!target || target->isDir());
  } else {
    special = !info->isRegular() && !info->isDir();
  }
  auto e = JudgeLocalPath(path, info->isDir() && !link, special, cfg_->Get().Selective, *ignoreRules(run));
  if (e && e->reason == NotSyncedReason::kSpecialFile && link) e->detail = NotSyncedDetail::kLink;
  notSynced_.Update(Side::kLocal, path, e);
}

// Failing operations come first, then those held up by waitingCause, if there is one. The cap
// applies to each group separately, so the list can reach twice the cap, while the two counts
// handed on are the full ones.
void Engine::noteQueue(Run& run, const std::vector<state::PendingOp>& failing,
                       const std::vector<state::PendingOp>& pending,
                       const std::optional<std::string>& waitingCause) {
  const size_t cap = protocol::kMaxNotSyncedLimit;
  std::vector<QueueProblem> problems;
  const base::SteadyTime steadyNow = clock_->SteadyNow();
  const fs::Time wallNow = clock_->Now();
  for (const auto& op : failing) {
    if (problems.size() >= cap) break;
    QueueProblem p{.path = op.Path,
                   .kind = op.Kind,
                   .reason = NotSyncedReason::kFailing,
                   .attempts = op.Retries,
                   .cause = op.LastError};
    // An operation out of retries keeps an empty nextTry, which explainPath reads as "not synced"
    // instead of "pending".
    if (op.Retries < state::kMaxRetries) {
      // The queue plans in steady time, so the distance from now is added to the wall clock: a try
      // 30 seconds ahead at 12:00:00 shows as 12:00:30. A try that is overdue or has no planned
      // time shows as now.
      const base::SteadyTime at = std::max(run.queue->RetryAt(op.ID).value_or(steadyNow), steadyNow);
      p.nextTry = state::FormatTime(wallNow + std::chrono::duration_cast<fs::Time::duration>(at - steadyNow));
    }
    problems.push_back(std::move(p));
  }
  int64_t waiting = 0;
  if (waitingCause) {
    for (const auto& op : pending) {
      if (op.Retries > 0) continue;  // failing, above
      // Every waiting operation is counted, but the test uses the count before the increment: with
      // a cap of 3, the values 0, 1 and 2 are listed and a fourth operation is only counted.
      if (waiting++ < static_cast<int64_t>(cap)) {
        problems.push_back(
            {.path = op.Path, .kind = op.Kind, .reason = NotSyncedReason::kWaiting, .cause = *waitingCause});
      }
    }
  }
  notSynced_.SetQueue(std::move(problems), static_cast<int64_t>(failing.size()), waiting);
}

void Engine::noteRemoteChange(const protocol::FileChange& c, const config::SelectiveSync& selective,
                              const fs::IgnoreRules& ignore) {
  // A move clears the entry of the old path and then goes on to judge the new one; a deletion has
  // nothing left to judge.
  if (c.ChangeType == "delete" || c.ChangeType == "move")
    notSynced_.Update(Side::kService, c.ChangeType == "move" ? c.OldPath : c.Path, std::nullopt);
  if (c.ChangeType == "delete") return;
  // JudgeServiceSide takes a manifest, so the change is wrapped in one that holds just this entry.
  // A local entry covering the path is handed along with it.
  protocol::FullManifest one;
  one.Files.push_back({.Path = c.Path, .IsDirectory = c.IsDir});
  std::vector<NotSyncedEntry> local;
  if (auto l = notSynced_.Covering(c.Path, Side::kLocal)) local.push_back(std::move(*l));
  auto found = JudgeServiceSide(one, selective, ignore, local);
  // An empty result is passed on as nullopt, so a path that the rules now admit does not keep its
  // earlier reason.
  notSynced_.Update(Side::kService, c.Path,
                    found.empty() ? std::nullopt : std::optional<NotSyncedEntry>(std::move(found.front())));
}

base::Result<protocol::NotSyncedResult> Engine::NotSynced(const protocol::NotSyncedParams& params) {
  {
    // The lock covers only this check; the listing below does not use run_.
    base::MutexLock lock(runMu_);
    if (!run_) return Error("the engine is not running (signed out?)");
  }
  const size_t limit =
      static_cast<size_t>(params.limit > 0 ? params.limit : protocol::kDefaultNotSyncedLimit);
  std::optional<NotSyncedReason> only;
  if (!params.reason.empty()) {
    // An unknown code is an error, since an empty list would read as if nothing were kept out for
    // that reason.
    only = ReasonFromCode(params.reason);
    if (!only) return Error("no such reason: " + fs::PrintablePath(params.reason));
  }
  int64_t total = 0;
  const auto listed = notSynced_.List(only, limit, total);
  const config::SelectiveSync selective = cfg_->Get().Selective;
  protocol::NotSyncedResult result{.total = total};
  size_t bytes = 0;
  for (const auto& l : listed) {
    protocol::NotSyncedItem item{
        .path = l.entry.path,
        .reason = std::string(ReasonCode(l.entry.reason)),
        .text = l.problem ? ProblemText(*l.problem) : EntryText(l.entry, l.side, selective),
        .side = sideText(l.side)};
    if (l.problem && l.problem->reason == NotSyncedReason::kFailing) {
      item.attempts = l.problem->attempts;
      item.nextTry = l.problem->nextTry;
    }
    // An estimate with a flat 128 bytes beside the two strings: a path of 40 and a text of 90
    // count as 258. The test comes before the push, so the item that would pass the budget is left
    // out, and so are those after it.
    bytes += item.path.size() + item.text.size() + 128;
    if (bytes > kMaxListingBytes) break;
    result.entries.push_back(std::move(item));
  }
  // Comparing with the total covers both ways the list can be cut short, by the limit and by the
  // byte budget.
  result.truncated = static_cast<int64_t>(result.entries.size()) < total;
  return result;
}

base::Result<protocol::WhyResult> Engine::Why(const protocol::WhyParams& params) {
  std::shared_ptr<Run> run;
  {
    // The copied shared_ptr keeps the Run alive for the rest of the call, even if run_ is replaced
    // once the lock is released.
    base::MutexLock lock(runMu_);
    run = run_;
  }
  if (!run) return Error("the engine is not running (signed out?)");
  // An absolute path inside the folder, or one relative to it with or without its leading "/".
  std::string rel = params.path;
  // The added slash keeps out a sibling with a similar name: with the root "/home/u/Sync", the
  // path "/home/u/Sync2/a" does not count as inside.
  std::string rootSlash = run->root;
  rootSlash += '/';
  if (rel == run->root || rel == rootSlash) {
    rel.clear();
    rel.push_back('/');
  } else if (rel.starts_with(rootSlash)) {
    // Only the root is cut, not the slash after it: "/home/u/Sync/docs/a" becomes "/docs/a".
    rel.erase(0, run->root.size());
  } else if (!rel.starts_with("/")) {
    rel.insert(0, 1, '/');
  }
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  // ValidateRelativePath refuses ".." as well; this test runs first so that the answer can name
  // the sync folder.
  if (climbsOut(rel)) {
    return Error(fs::PrintablePath(params.path) + " leads out of the sync folder " +
                 fs::PrintablePath(run->root));
  }
  // An empty path also ends here, since it was given its leading "/" above.
  if (rel == "/") return Error("that is the sync folder itself; name a file or folder inside it");
  if (auto ok = fs::ValidateRelativePath(rel); !ok) return ok.error().Wrap("invalid path");
  return explainPath(*run, rel);
}

// The first step that applies gives the answer: recorded queue problems, then the rules that keep
// a path out, then transfers and queued operations, then the stored rows. The rules must come
// before the rows, or an ignored file would be reported as pending because the service does not
// have it.
base::Result<protocol::WhyResult> Engine::explainPath(Run& run, const std::string& path) {
  const std::string shown = fs::PrintablePath(path);
  const config::SelectiveSync selective = cfg_->Get().Selective;
  auto answer = [&](const char* state, std::optional<NotSyncedReason> reason, std::string text) {
    return protocol::WhyResult{.path = path,
                               .state = state,
                               .reason = reason ? std::string(ReasonCode(*reason)) : "",
                               .text = std::move(text)};
  };
  auto notSynced = [&](const NotSyncedEntry& e, Side side) {
    std::string text = shown + " is not synced: ";
    if (e.path != path) {
      // Cutting three characters lets the clause read on after "which". WhyClause must therefore
      // return at least three characters, or substr throws, and the rest must make sense without
      // them.
      text +=
          "it lies in " + fs::PrintablePath(e.path) + ", which " + WhyClause(e, side, selective).substr(3);
    } else {
      text += WhyClause(e, side, selective);
    }
    return answer("not_synced", e.reason, std::move(text));
  };

  // An operation that fails or waits for the service.
  if (auto p = notSynced_.ProblemOf(path)) {
    if (p->reason == NotSyncedReason::kWaiting)
      return answer(
          "pending", p->reason,
          shown + " is pending: its " + kindWord(p->kind) + " waits for the service (" + p->cause + ")");
    if (p->nextTry.empty())
      return answer("not_synced", p->reason, shown + " is not synced: " + ProblemText(*p));
    return answer("pending", p->reason,
                  shown + " is pending: its " + kindWord(p->kind) + " is tried again at " + p->nextTry +
                      " after an error: " + p->cause + " (attempt " + std::to_string(p->attempts) + " of " +
                      std::to_string(state::kMaxRetries) + " failed)");
  }

  auto info = run.folder->Stat(path, fs::Follow::kNo);
  const bool here = static_cast<bool>(info);
  if (!info && !info.error().Is(base::ErrorCode::kNotFound)) {
    // A folder above may be what keeps it out (a link, a hidden name ...).
    if (auto e = notSynced_.Covering(path, Side::kLocal)) return notSynced(*e, Side::kLocal);
    return answer("not_synced", NotSyncedReason::kUnreadable,
                  shown + " is not synced: it cannot be read (" + info.error().message() + ")");
  }
  if (here) {
    // Judged as it is now, by the rules the scan applies; a folder above it may be kept out too.
    bool special = false, link = false;
    if (info->type == fs::FileType::kSymlink) {
      auto target = run.folder->Stat(path, fs::Follow::kLastLink);
      special = !target || !target->isRegular();
      link = special && (!target || target->isDir());
    } else {
      special = !info->isRegular() && !info->isDir();
    }
    // Only an entry for a folder above counts here. One for the path itself may be out of date, so
    // the path is judged afresh below.
    if (auto e = notSynced_.Covering(path, Side::kLocal); e && e->path != path)
      return notSynced(*e, Side::kLocal);
    if (auto e = JudgeLocalPath(path, info->isDir() && !link, special, selective, *ignoreRules(run))) {
      if (e->reason == NotSyncedReason::kSpecialFile && link) e->detail = NotSyncedDetail::kLink;
      return notSynced(*e, Side::kLocal);
    }
  } else if (auto listed = notSynced_.Covering(path, Side::kService)) {
    return notSynced(*listed, Side::kService);
  } else if (auto judged = JudgeLocalPath(path, false, false, selective, *ignoreRules(run))) {
    // Neither here nor listed on the service: the rules still say what would become of it.
    auto remote = store_->GetRemoteFile(path);
    // A rule matters for an absent path only if the service has a row for it. A failed read is
    // passed over here; the same read further down reports it if no other answer comes first.
    if (remote && *remote) return notSynced(*judged, Side::kService);
  }

  // A transfer under way, or an operation queued.
  for (const TransferInfo& t : progress_.Snapshot()) {
    if (t.path != path) continue;
    std::string text = shown + " is pending: the " +
                       std::string(t.direction == "up" ? "upload" : "download") + " is under way (" +
                       std::to_string(t.doneBytes) + " of " + std::to_string(t.totalBytes) + " bytes)";
    return answer("pending", std::nullopt, std::move(text));
  }
  // The first kind found gives the answer, so this order decides when a path has several
  // operations queued.
  for (state::OpKind kind : {state::OpKind::kUpload, state::OpKind::kDownload, state::OpKind::kDeleteRemote,
                             state::OpKind::kDeleteLocal, state::OpKind::kMoveLocal}) {
    auto op = store_->GetPendingOp(path, kind);
    if (!op) return op.error().Wrap("read pending ops");
    if (*op)
      return answer("pending", std::nullopt, shown + " is pending: its " + kindWord(kind) + " is queued");
  }

  auto local = store_->GetLocalFile(path);
  if (!local) return local.error().Wrap("read local state");
  auto remote = store_->GetRemoteFile(path);
  if (!remote) return remote.error().Wrap("read service state");
  if (here) {
    const bool isDir = info->isDir();
    // The row keeps its time in whole seconds; the file unchanged since shows the same size and time.
    auto seconds = [](fs::Time t) { return std::chrono::floor<std::chrono::seconds>(t); };
    // A file time of 10.7 seconds and a row time of 10 both floor to 10 and match. The file is not
    // hashed here: the hashes compared are those in the two rows.
    if (*local && !isDir && (*local)->SizeBytes == info->size &&
        seconds((*local)->ModTime) == seconds(info->modTime) && *remote &&
        (*remote)->SHA256 == (*local)->SHA256) {
      return answer("synced", std::nullopt,
                    shown + " is synced (as of " + state::FormatTime((*local)->SyncedAt) + ")");
    }
    // For a folder no size, time or hash is compared; it is enough that the service row is a
    // folder too.
    if (isDir && *remote && (*remote)->IsDirectory) {
      return answer("synced", std::nullopt, shown + " is synced (the folder is on the service)");
    }
    if (*local) {
      return answer("pending", std::nullopt,
                    shown + " is pending: it changed since it was synced at " +
                        state::FormatTime((*local)->SyncedAt) +
                        "; a change is sent once the file has been quiet for half a second");
    }
    return answer("pending", std::nullopt,
                  shown +
                      " is pending: it is not on the service yet; a new file is sent once it has been quiet "
                      "for half a second");
  }
  // From here on the path is absent from the folder, so only the service row can still make it
  // pending.
  if (*remote) {
    return answer("pending", std::nullopt,
                  shown +
                      " is pending: it is on the service and not in the folder; the next look at both sides "
                      "settles it");
  }
  return answer("unknown", std::nullopt, shown + " is neither in the sync folder nor on the service");
}

}  // namespace engine
