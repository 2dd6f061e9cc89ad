#include "engine/transfer.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/console.h"
#include "engine/conflict.h"
#include "engine/hash.h"
#include "engine/scanner.h"
#include "fs/sync_names.h"
#include "state/time.h"

namespace engine {

namespace {

constexpr int kDefaultConcurrency = 4;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kTempMode = 0666;
constexpr size_t kWritebackStep = 8 * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The system table of media types by extension, read once.
const std::unordered_map<std::string, std::string>& mediaTypes() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t->emplace(lower(ext), type);  // the first entry of an extension wins
    }
    return t;
  }();
  return *table;
}

// Moves the rows of `from` and of everything below it to `to`, keeping their content. Only those
// rows are read (through the path index), so a move costs what it moves, not the whole table.
base::Status moveRows(state::Tx& tx, const std::string& from, const std::string& to) {
  auto renamed = [&](const std::string& path) { return to + path.substr(from.size()); };
  auto local = tx.GetLocalFilesAtOrBelow(from);
  if (!local) return local.error();
  for (auto& row : *local) {
    if (auto s = tx.DeleteLocalFile(row.Path); !s) return s;
    row.Path = renamed(row.Path);
    if (auto s = tx.UpsertLocalFile(row); !s) return s;
  }
  auto remote = tx.GetRemoteFilesAtOrBelow(from);
  if (!remote) return remote.error();
  for (const auto& row : *remote) {
    if (auto s = tx.DeleteRemoteFile(row.Path); !s) return s;
    if (auto s =
            tx.UpsertRemoteFile(renamed(row.Path), row.SHA256, row.SizeBytes, row.IsDirectory, row.UpdatedAt);
        !s)
      return s;
  }
  return {};
}

// Forgets the local and remote rows of `path` and of everything below it.
base::Status forgetTree(state::Tx& tx, const std::string& path) {
  if (auto s = tx.DeleteLocalFilesByPrefix(path + "/"); !s) return s;
  if (auto s = tx.DeleteLocalFile(path); !s) return s;
  if (auto s = tx.DeleteRemoteFilesByPrefix(path + "/"); !s) return s;
  return tx.DeleteRemoteFile(path);
}

// Forgets the local and remote rows of `path` alone.
base::Status forgetPath(state::Tx& tx, const std::string& path) {
  if (auto s = tx.DeleteLocalFile(path); !s) return s;
  return tx.DeleteRemoteFile(path);
}

// The wait after the `n`th failure in a row: kFirstRetryDelay doubled n-1 times, at most `cap`.
std::chrono::steady_clock::duration backoff(int n, std::chrono::steady_clock::duration cap) {
  std::chrono::steady_clock::duration d = kFirstRetryDelay;
  for (int i = 1; i < n && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

}  // namespace

bool IsTypeClash(const base::Error& e) {
  return e.Is(base::ErrorCode::kConflict) && e.message().find("holds another version") == std::string::npos;
}

std::string LocalFileOnTheWay(fs::FileSystem& folder, const std::string& path) {
  std::vector<std::string> parents;
  for (std::string p = fs::ParentOf(path); !p.empty() && p != "/"; p = fs::ParentOf(p)) parents.push_back(p);
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    auto info = folder.Stat(*it, fs::Follow::kNo);
    if (!info) return {};
    if (!info->isDir()) return *it;
  }
  return {};
}

bool IsOutage(const base::Error& e) {
  return e.Is(base::ErrorCode::kUnavailable) || e.Is(base::ErrorCode::kTimeout) ||
         e.Is(base::ErrorCode::kUnauthorized);
}

bool AnsweredWithServerError(const base::Error& e) {
  // The client words every unexpected answer "<phrase> (HTTP %d): <body>"; a transport failure has
  // no status.
  return e.Is(base::ErrorCode::kUnavailable) && e.message().find("(HTTP 5") != std::string::npos;
}

std::string MediaTypeFor(std::string_view path) {
  const std::string_view name = fs::BaseName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto& table = mediaTypes();
  auto it = table.find(lower(name.substr(dot + 1)));
  return it == table.end() ? "application/octet-stream" : it->second;
}

// One ProcessPending call: its operations and how far each has got.
struct TransferQueue::Run {
  enum class Step { kWaiting, kRunning, kDone, kLeft };

  std::vector<state::PendingOp> ops;
  base::Mutex mu;
  // Woken when a transfer ends: the run's caller waits on it (through the executor) for what can
  // start next.
  base::Waiter* changed GUARDED_BY(mu) = nullptr;
  std::vector<Step> steps GUARDED_BY(mu);
  int running GUARDED_BY(mu) = 0;
  std::vector<std::string> errors GUARDED_BY(mu);           // in the order recorded
  std::optional<std::string> outage GUARDED_BY(mu);         // the first outage met, which ends the run
  std::optional<std::string> folderProblem GUARDED_BY(mu);  // the sync folder is not the marked one
  bool tried GUARDED_BY(mu) = false;                        // some operation was started

  size_t doneBefore GUARDED_BY(mu) = 0;  // every operation before this index is done

  // The first waiting operation that no earlier unfinished one on an overlapping path holds back.
  // Starts after the finished ones at the front, so a run of many operations costs linear time.
  std::optional<size_t> nextStartable() REQUIRES(mu) {
    while (doneBefore < ops.size() && steps[doneBefore] == Step::kDone) ++doneBefore;
    // Paths of earlier unfinished operations, viewing `ops`, which stays put while the run lasts.
    std::set<std::string_view> before;
    std::string below;  // `path` + "/": the first path of any entry inside it
    auto overlaps = [&](const std::string& path) {
      bool held = before.contains(path);
      for (std::string_view p = path; !held;) {
        const size_t slash = p.rfind('/');
        if (slash == 0 || slash == std::string_view::npos) break;
        p = p.substr(0, slash);
        held = before.contains(p);
      }
      if (!held) {
        below.assign(path).push_back('/');
        auto inside = before.lower_bound(below);
        held = inside != before.end() && inside->starts_with(below);
      }
      return held;
    };
    for (size_t i = doneBefore; i < ops.size(); ++i) {
      if (steps[i] == Step::kDone) continue;
      const std::string& path = ops[i].Path;
      // A move concerns its old path too: a deletion of the folder it leaves waits for it.
      const std::string& from = ops[i].FromPath;
      const bool held = overlaps(path) || (!from.empty() && overlaps(from));
      if (steps[i] == Step::kWaiting && !held) return i;
      before.insert(path);
      if (!from.empty()) before.insert(from);
    }
    return std::nullopt;
  }
  bool anyWaiting() const REQUIRES(mu) {
    for (size_t i = doneBefore; i < steps.size(); ++i) {
      if (steps[i] == Step::kWaiting) return true;
    }
    return false;
  }
};

TransferQueue::TransferQueue(remote::Client* client, state::Store* store, fs::FileSystem* folder,
                             int concurrency, base::Clock* clock)
    : client_(client),
      store_(store),
      folder_(folder),
      concurrency_(concurrency < 1 ? kDefaultConcurrency : concurrency),
      clock_(clock) {}

TransferQueue::~TransferQueue() { Stop(); }

void TransferQueue::Stop() {
  done_.Stop();
  if (executor_ != nullptr) {
    wg_.Wait(*executor_);
  } else {
    wg_.Wait();
  }
}

void TransferQueue::await(base::Waiter& w) {
  if (executor_ != nullptr) {
    (void)executor_->Await(w);
  } else {
    (void)w.Wait();
  }
}

std::vector<bool> TransferQueue::dueNow(const std::vector<state::PendingOp>& ops) {
  const base::SteadyTime now = clock_->SteadyNow();
  std::vector<bool> due(ops.size(), true);
  std::unordered_map<int64_t, Delay> kept;
  for (size_t i = 0; i < ops.size(); ++i) {
    auto it = delays_.find(ops[i].ID);
    // A count other than the one this queue recorded: the operation was queued anew or re-armed.
    if (it == delays_.end() || it->second.retries != ops[i].Retries) continue;
    if (it->second.until > now) {
      due[i] = false;
      kept.insert(*it);
    }
    // A wait that has passed is used up now: the run tries the operation (or leaves it to the run
    // that holds it), so no wait in the past outlives a run.
  }
  delays_ = std::move(kept);
  return due;
}

void TransferQueue::settleRun(const std::optional<std::string>& outage, bool tried) {
  base::MutexLock lock(retryMu_);
  if (outage) {
    ++outageRuns_;
    outageUntil_ = clock_->SteadyNow() + backoff(outageRuns_, kMaxOutageDelay);
    outage_ = outage;
  } else if (tried) {
    outageRuns_ = 0;
    outageUntil_.reset();
    outage_.reset();
  }
}

std::string DeletionNotice(int64_t entries, int64_t keptDays, std::chrono::steady_clock::duration elapsed) {
  if (entries <= kDeletionNoticeThreshold) return "";
  std::string line = "Deleted " + std::to_string(entries) + " files on the service (";
  if (keptDays <= 0) return line + "the service keeps no deleted files)";
  // Five minutes beyond the deletions, rounded up to five minutes and at least ten: time to read the
  // line and type the command. Longer spans in whole hours, then days.
  const auto span = std::max(elapsed, std::chrono::steady_clock::duration{}) + std::chrono::minutes(5);
  const int64_t total =
      std::max<int64_t>(10, (std::chrono::ceil<std::chrono::minutes>(span).count() + 4) / 5 * 5);
  std::string since;
  if (total <= 120) {
    since = std::to_string(total) + "m";
  } else if (total <= 48 * 60) {
    since = std::to_string((total + 59) / 60) + "h";
  } else {
    since = std::to_string((total + 24 * 60 - 1) / (24 * 60)) + "d";
  }
  return line + "kept " + std::to_string(keptDays) + (keptDays == 1 ? " day" : " days") +
         ": nimbrel-sync restore --deleted --since " + since + ")";
}

void TransferQueue::noteDeletion(const protocol::DeleteResult& deleted, base::SteadyTime startedAt) {
  base::MutexLock lock(tallyMu_);
  deletedEntries_ += std::max<int64_t>(deleted.Deleted, 0);
  keptDays_ = std::min(keptDays_.value_or(deleted.KeptDays), deleted.KeptDays);
  if (!firstDeletionAt_ || startedAt < *firstDeletionAt_) firstDeletionAt_ = startedAt;
}

base::Status TransferQueue::ProcessPending() {
  {
    base::MutexLock lock(tallyMu_);
    ++activeRuns_;
  }
  base::Status status = processPasses();
  std::string notice;
  {
    base::MutexLock lock(tallyMu_);
    if (--activeRuns_ == 0 && deletedEntries_ > 0) {
      notice =
          DeletionNotice(deletedEntries_, keptDays_.value_or(0), clock_->SteadyNow() - *firstDeletionAt_);
      deletedEntries_ = 0;
      keptDays_.reset();
      firstDeletionAt_.reset();
    }
  }
  if (!notice.empty()) {
    base::Out(notice + "\n");
    // Also in the activity, where the tray app finds it and offers to undo it.
    state::ActivityEntry entry{.At = clock_->Now(),
                               .Path = "/",
                               .Action = "large_deletion",
                               .Direction = "up",
                               .Outcome = "done",
                               .Cause = notice};
    if (auto s = store_->AddActivity(entry); !s) {
      base::Out("Could not record activity for the large deletion: " + s.error().message() + "\n");
    }
  }
  return status;
}

base::Status TransferQueue::processPasses() {
  // Follow-ups queued by a run are carried out at once; each kind queues none of its own, so a few
  // passes suffice.
  base::Status status;
  for (int pass = 0; pass < 4; ++pass) {
    const int followUps = followUps_;
    base::Status s = processOnce();
    if (status && !s) status = s;
    if (followUps_ == followUps || done_.stopped() || (!s && s.error().Is(base::ErrorCode::kUnavailable)))
      break;
  }
  return status;
}

base::Status TransferQueue::processOnce() {
  auto ops = store_->GetPendingOps();
  if (!ops) return ops.error().Wrap("get pending ops");

  Run run;
  std::vector<bool> due;
  {
    base::MutexLock retry(retryMu_);
    if (ops->empty()) {
      // Nothing to wait for.
      delays_.clear();
      outageUntil_.reset();
      outageRuns_ = 0;
      outage_.reset();
      return {};
    }
    if (outageUntil_ && *outageUntil_ <= clock_->SteadyNow()) outageUntil_.reset();
    if (outageUntil_) {
      return base::Error("waiting for the service: " + outage_.value_or("outage"),
                         base::ErrorCode::kUnavailable);
    }
    due = dueNow(*ops);
  }
  run.ops = std::move(*ops);
  bool stopped = false;
  base::MutexLock lock(run.mu);
  run.steps.assign(run.ops.size(), Run::Step::kWaiting);
  for (size_t i = 0; i < due.size(); ++i) {
    if (!due[i]) run.steps[i] = Run::Step::kLeft;
  }
  for (;;) {
    if (done_.stopped()) {
      stopped = true;
      break;
    }
    // An outage ends the run: the rest would only meet it again. So does a sync folder that is not
    // the marked one: nothing more may change either side.
    if (run.outage || run.folderProblem || !run.anyWaiting()) break;
    std::optional<size_t> next;
    if (run.running < concurrency_) next = run.nextStartable();
    if (!next && run.running == 0) break;  // the rest waits behind operations another run holds
    if (!next) {
      // A finished transfer, or a stop (every transfer ends soon after it), changes what can start.
      // The wait holds no lock: a transfer may run on this very thread meanwhile.
      base::Waiter changed;
      run.changed = &changed;
      lock.Unlock();
      await(changed);
      lock.Lock();
      run.changed = nullptr;
      continue;
    }
    run.steps[*next] = Run::Step::kRunning;
    ++run.running;
    lock.Unlock();
    auto claim = store_->ClaimPendingOp(run.ops[*next].ID);
    lock.Lock();
    if (!claim || !*claim) {
      // Another run holds it (or it is gone): leave it, and what follows it on its path, to that run.
      run.steps[*next] = Run::Step::kLeft;
      --run.running;
      continue;
    }
    run.tried = true;
    std::function<void()> transfer = [this, &run, i = *next,
                                      c = std::make_shared<state::OpClaim>(std::move(**claim))] {
      runOne(run, std::move(*c));
      base::MutexLock done(run.mu);
      run.steps[i] = Run::Step::kDone;
      --run.running;
      if (run.changed != nullptr) run.changed->Wake(base::WakeReason::kNotified);
    };
    if (executor_ == nullptr) {
      base::Go(wg_, std::move(transfer));
    } else {
      wg_.Add();
      executor_->Post([this, transfer = std::move(transfer)]() mutable {
        transfer();
        transfer = nullptr;
        wg_.Done();
      });
    }
  }
  while (run.running != 0) {
    base::Waiter changed;
    run.changed = &changed;
    lock.Unlock();
    await(changed);
    lock.Lock();
    run.changed = nullptr;
  }
  if (stopped || done_.stopped()) return base::Error("transfer queue stopped");
  if (run.folderProblem) return base::Error("sync folder: " + *run.folderProblem);
  settleRun(run.outage, run.tried);
  if (run.outage)
    return base::Error("waiting for the service: " + *run.outage, base::ErrorCode::kUnavailable);
  if (!run.errors.empty()) {
    return base::Error(std::to_string(run.errors.size()) +
                       " operations failed; first: " + run.errors.front());
  }
  return {};
}

void TransferQueue::runOne(Run& run, state::OpClaim claim) {
  const state::PendingOp& op = claim.op();
  // The last line of defence: nothing is carried out, above all no deletion on the service, unless
  // the folder is still the marked one. The operation stays queued as it was for when it is back.
  if (folderCheck_) {
    if (auto ok = folderCheck_(); !ok) {
      base::MutexLock lock(run.mu);
      if (!run.folderProblem) run.folderProblem = ok.error().message();
      return;
    }
  }
  // A download that replaces content this device never synced follows a conflict copy of that
  // content, which the activity names.
  bool replacesUnsynced = false;
  if (op.Kind == state::OpKind::kDownload && op.LocalSHA256 && !op.LocalSHA256->empty()) {
    auto row = store_->GetLocalFile(op.Path);
    replacesUnsynced = row && (!*row || (*row)->SHA256 != *op.LocalSHA256);
  }
  // A local deletion of what is gone already (the echo of this device's own deletion or move)
  // did nothing worth showing.
  bool nothingHere = false;
  if (op.Kind == state::OpKind::kDeleteLocal) {
    auto info = folder_->Stat(op.Path, fs::Follow::kNo);
    nothingHere = !info && info.error().Is(base::ErrorCode::kNotFound);
  }
  bool completed = false;
  base::Status result = execute(claim, completed);
  if (result && !completed) {
    // Nothing of the stored rows changed: the operation's removal is its whole record. A removal
    // that fails leaves it queued, and it is this run's failure.
    auto done = store_->CompletePendingOp(claim);
    if (!done) result = done.error().Wrap("complete the operation");
  }
  if (result) {
    if (replacesUnsynced) {
      if (auto copy = localCopyOf(op.Path, *op.LocalSHA256)) {
        recordActivity(op, "done", "changed on both sides: this device's version is kept as the copy", *copy);
      }
    }
    if (!nothingHere) {
      recordActivity(op, "done", op.Kind == state::OpKind::kMoveLocal ? "moved from " + op.FromPath : "");
    }
    return;
  }
  // A transfer cut short by Stop did not fail: it stays queued as it was.
  if (result.error().Is(base::ErrorCode::kCancelled)) return;
  const std::string summary =
      std::string(state::OpKindText(op.Kind)) + " " + op.Path + ": " + result.error().message();
  if (IsOutage(result.error()) && !failsAlone(result.error())) {
    // Not the operation's failure: its count stays, and the run ends.
    auto noted = store_->NotePendingOpError(claim, result.error().message());
    base::MutexLock lock(run.mu);
    if (!run.outage) run.outage = summary;
    if (!noted) run.errors.push_back(summary + " (not recorded: " + noted.error().message() + ")");
    return;
  }
  auto counted = store_->FailPendingOp(claim, result.error().message());
  {
    base::MutexLock lock(run.mu);
    run.errors.push_back(counted ? summary : summary + " (not recorded: " + counted.error().message() + ")");
  }
  recordActivity(op, "failed",
                 result.error().message() + " (attempt " + std::to_string(op.Retries + 1) + " of " +
                     std::to_string(state::kMaxRetries) + ")");
  // At the limit it is stuck: no run tries it again by itself, so it waits for nothing.
  if (counted && *counted && op.Retries + 1 < state::kMaxRetries) {
    const int retries = op.Retries + 1;
    base::MutexLock lock(retryMu_);
    delays_[op.ID] = {.retries = retries, .until = clock_->SteadyNow() + backoff(retries, kMaxRetryDelay)};
  }
}

std::optional<base::SteadyTime> TransferQueue::RetryAt(int64_t id) const {
  base::MutexLock lock(retryMu_);
  auto it = delays_.find(id);
  if (it == delays_.end()) return std::nullopt;
  return it->second.until;
}

std::optional<std::string> TransferQueue::localCopyOf(const std::string& path, const std::string& sha256) {
  const std::string dir = fs::ParentOf(path).empty() ? "/" : fs::ParentOf(path);
  auto list = folder_->List(dir);
  if (!list) return std::nullopt;
  std::optional<std::string> newest;
  fs::Time newestAt{};
  for (const auto& e : *list) {
    if (!e.info || !e.info->isRegular()) continue;
    const std::string candidate = fs::JoinPath(dir, e.name);
    auto name = ParseConflictCopyPath(candidate);
    if (!name || name->original != path || (newest && name->madeAt < newestAt)) continue;
    auto hash = HashFile(*folder_, candidate);
    if (!hash || *hash != sha256) continue;
    newest = candidate;
    newestAt = name->madeAt;
  }
  return newest;
}

void TransferQueue::recordActivity(const state::PendingOp& op, const std::string& outcome, std::string cause,
                                   std::string copy) {
  const bool up = op.Kind == state::OpKind::kUpload || op.Kind == state::OpKind::kDeleteRemote;
  state::ActivityEntry entry{.At = clock_->Now(),
                             .Path = op.Path,
                             .Action = copy.empty() ? std::string(state::OpKindText(op.Kind)) : "conflict",
                             .Direction = up ? "up" : "down",
                             .SizeBytes = op.SizeBytes,
                             .Outcome = outcome,
                             .Cause = std::move(cause),
                             .CopyPath = std::move(copy)};
  // What the daemon did is shown, not relied on: a failed write is told and the work goes on.
  if (auto s = store_->AddActivity(entry); !s) {
    base::Out("Could not record activity for " + fs::PrintablePath(op.Path) + ": " + s.error().message() +
              "\n");
  }
}

bool TransferQueue::failsAlone(const base::Error& e) {
  if (!AnsweredWithServerError(e) || done_.stopped()) return false;
  // A cheap request every device makes: if the service answers it, the 5xx is this operation's own.
  auto cursor = store_->ReadCursor();
  if (!cursor && !cursor.error().Is(base::ErrorCode::kNotFound)) return false;
  auto probe = client_->GetIncrementalChanges(cursor ? *cursor : 0);
  return probe || !IsOutage(probe.error());
}

std::optional<base::SteadyTime> TransferQueue::NextAttemptAt() const {
  base::MutexLock lock(retryMu_);
  if (outageUntil_) return outageUntil_;
  std::optional<base::SteadyTime> at;
  for (const auto& [id, d] : delays_) {
    if (!at || d.until < *at) at = d.until;
  }
  return at;
}

void TransferQueue::RetryNow() {
  base::MutexLock lock(retryMu_);
  delays_.clear();
  outageUntil_.reset();
  outageRuns_ = 0;
}

std::optional<std::string> TransferQueue::Outage() const {
  base::MutexLock lock(retryMu_);
  return outage_;
}

base::Result<std::vector<state::PendingOp>> TransferQueue::Stuck() { return store_->GetStuckOps(); }

base::Status TransferQueue::Rearm() {
  auto rearmed = store_->RearmStuckOps();
  RetryNow();
  if (!rearmed) return rearmed.error().Wrap("re-arm stuck operations");
  return {};
}

base::Status TransferQueue::execute(const state::OpClaim& claim, bool& completed) {
  const state::PendingOp& op = claim.op();
  switch (op.Kind) {
    case state::OpKind::kUpload:
      return executeUpload(claim, completed);
    case state::OpKind::kDownload:
      return executeDownload(claim, completed);
    case state::OpKind::kMoveLocal:
      return executeMoveLocal(claim, completed);
    case state::OpKind::kDeleteLocal:
      return executeDeleteLocal(claim, completed);
    case state::OpKind::kDeleteRemote:
      return executeDeleteRemote(claim, completed);
  }
  return base::Error("unknown operation kind");
}

base::Status TransferQueue::commit(const state::OpClaim& claim, bool& completed,
                                   const std::function<base::Status(state::Tx&)>& record) {
  auto s = store_->InTransaction([&](state::Tx& tx) -> base::Status {
    if (auto st = record(tx); !st) return st;
    auto done = tx.CompletePendingOp(claim);
    if (!done) return done.error();
    return {};
  });
  if (!s) return s.error().Wrap("record the outcome");
  completed = true;
  return {};
}

base::Status TransferQueue::executeUpload(const state::OpClaim& claim, bool& completed) {
  const state::PendingOp& op = claim.op();
  const std::string& path = op.Path;
  // A temporary download file is never sent, whoever queued it.
  if (fs::IsTemporaryName(path)) return {};
  auto info = folder_->Stat(path, fs::Follow::kLastLink);
  if (!info) {
    if (info.error().Is(base::ErrorCode::kNotFound) || !LocalFileOnTheWay(*folder_, path).empty()) return {};
    return info.error().Wrap("stat file");
  }
  if (info->isDir()) {
    bool existed = false;
    if (auto s = client_->EnsureFileRecord(path, true, "inode/directory", &existed); !s) return s;
    // A record there already: a folder, or a file of the service, which makes way for this folder.
    if (existed && knownFile(path) && client_->GetDownloadURL(path)) {
      auto aside = takeServiceFilesAside(path, true);
      if (!aside) return aside.error().Wrap("keep the service's " + path + ", a file where a folder is here");
      // Taken aside here or by another operation meanwhile; one that is still there (a newer version
      // came) fails this attempt and is met at the next.
      if (auto s = client_->EnsureFileRecord(path, true, "inode/directory", &existed); !s) return s;
      if (existed && client_->GetDownloadURL(path))
        return base::Error("create folder: the service has a file at " + path);
    }
    return commit(claim, completed, [&](state::Tx& tx) {
      return tx.UpsertRemoteFile(path, "", 0, true, state::FormatTime(clock_->Now()));
    });
  }
  // A FIFO, socket or device is never read.
  if (!info->isRegular()) return {};
  const std::string contentType = MediaTypeFor(path);

  // The hash, size and time all describe one reading of the file: a file that changes while it is
  // read is not sent with a hash that does not match it.
  const fs::Time hashedAt = std::chrono::system_clock::now();  // wall-clock, as file times are
  auto file = folder_->OpenRead(path, fs::Follow::kLastLink);
  if (!file) return file.error().Wrap("hash file");
  auto before = (*file)->Stat();
  if (!before) return before.error().Wrap("hash file");
  auto hash = HashOpenFile(**file, path);
  if (!hash) return hash.error().Wrap("hash file");
  auto after = (*file)->Stat();
  if (!after) return after.error().Wrap("hash file");
  if (after->size != before->size || after->modTime != before->modTime) {
    return base::Error("hash file: " + path + " changed while it was read");
  }
  // The reading's stamp lets a later scan take the hash without reading the file again.
  std::optional<state::FileStamp> stamp;
  if (after->changeTime == before->changeTime && after->inode == before->inode)
    stamp = StampOf(*before, hashedAt);
  const int64_t size = before->size;
  file->reset();

  // From here until its rows are recorded, the service's report of this content is known to be
  // this upload's.
  std::multiset<std::pair<std::string, std::string>>::iterator sending;
  {
    base::MutexLock lock(sendingMu_);
    sending = sending_.emplace(path, *hash);
  }
  struct Unmark {
    TransferQueue* q;
    std::multiset<std::pair<std::string, std::string>>::iterator it;
    ~Unmark() {
      base::MutexLock lock(q->sendingMu_);
      q->sending_.erase(it);
    }
  } unmark{this, sending};

  // A service that makes the record with the content (it said so in an earlier upload-URL answer)
  // needs no request of its own for it: one round trip less for every file.
  const bool recordFirst = !client_->UploadsCreateRecords();
  if (recordFirst) {
    if (auto s = client_->EnsureFileRecord(path, false, contentType); !s)
      return s.error().Wrap("ensure file record");
  }
  // The upload names the version it replaces: the one this device last saw on the service. When
  // another device changed or deleted the path since, the service refuses it, and this device keeps
  // the service's version as a conflict copy before its own version takes the path.
  auto base = baseOf(op);
  if (!base) return base.error().Wrap("read remote row");
  std::optional<std::string> decided = *base;
  std::optional<std::string> expected = decided;
  for (int round = 1;; ++round) {
    auto sent = sendFile(path, contentType, *hash, size, expected, recordFirst);
    if (sent) break;
    if (!sent.error().Is(base::ErrorCode::kConflict) || round == kConflictRounds) return sent;
    // A refusal for a file and a folder of one name (not for another version): a file of the
    // service on the way (where this device has a folder) makes way for the folder; a folder of the
    // service at this file's name takes the name from it.
    if (IsTypeClash(sent.error())) {
      bool folderThere = false;
      auto aside = takeServiceFilesAside(path, false, &folderThere);
      if (!aside) return aside.error().Wrap("keep the service's file on the way to " + path);
      if (!aside->empty()) {
        auto forgot = store_->InTransaction([&](state::Tx& tx) -> base::Status {
          for (const auto& p : *aside) {
            if (auto s = tx.DeleteRemoteFile(p); !s) return s;
          }
          return {};
        });
        if (!forgot) return forgot.error().Wrap("record the files taken aside");
        continue;
      }
      if (folderThere) {
        // The folder takes the name here too (what it holds comes by its own downloads).
        if (auto made = MakeFolderHere(path); !made)
          return made.error().Wrap("make way for the folder " + path);
        return commit(claim, completed, [&](state::Tx& tx) {
          return tx.UpsertRemoteFile(path, "", 0, true, state::FormatTime(clock_->Now()));
        });
      }
    }
    auto now = baseFor(path);
    if (!now) return now.error().Wrap("read remote row");
    if (*now != decided) {
      // The service's version moved on since the upload was decided on. To one this device synced
      // itself meanwhile (an earlier upload of the path that was still under way): nothing of it is
      // lost here, and this newer content replaces it. Otherwise a remote change applied meanwhile
      // has taken the path in hand: it kept this content as a conflict copy and fetches the newer
      // version.
      if (!*now) return {};
      auto own = isStoredRow(path, **now);
      if (!own) return own.error().Wrap("read local row");
      if (!*own) return {};
      decided = *now;
      expected = *now;
      continue;
    }
    auto kept = keepServiceVersion(path);
    if (!kept) return kept.error().Wrap("keep the service's version of " + path);
    expected = kept->value_or("");
  }

  // Both rows and the operation's completion in one transaction: one commit instead of two for each
  // of many small files, and a daemon killed at any moment finds either the operation still queued
  // or its rows recorded, never one without the other.
  // A failed record leaves the operation queued and is its failure: the next attempt finds the
  // service holding this content already.
  const fs::Time now = clock_->Now();
  auto recorded = commit(claim, completed, [&](state::Tx& tx) -> base::Status {
    if (auto s = tx.UpsertLocalFile({.Path = path,
                                     .SHA256 = *hash,
                                     .SizeBytes = size,
                                     .IsDirectory = false,
                                     .ModTime = before->modTime,
                                     .SyncedAt = now,
                                     .Stamp = stamp});
        !s)
      return s;
    return tx.UpsertRemoteFile(path, *hash, size, false, state::FormatTime(now));
  });
  if (!recorded) return recorded;
  base::Out("\u2191 Uploaded: " + fs::PrintablePath(path) + "\n");
  return {};
}

class TransferQueue::TempInUse {
 public:
  TempInUse(TransferQueue& q, std::string temp) : q_(q), temp_(std::move(temp)) {
    base::MutexLock lock(q_.tempsMu_);
    q_.temps_.insert(temp_);
  }
  ~TempInUse() {
    base::MutexLock lock(q_.tempsMu_);
    q_.temps_.erase(temp_);
  }
  TempInUse(const TempInUse&) = delete;
  TempInUse& operator=(const TempInUse&) = delete;

 private:
  TransferQueue& q_;
  const std::string temp_;
};

bool TransferQueue::IsTempInUse(const std::string& temp) const {
  base::MutexLock lock(tempsMu_);
  return temps_.contains(temp);
}

bool TransferQueue::IsOwnUpload(const std::string& path, const std::string& sha256) const {
  base::MutexLock lock(sendingMu_);
  return sending_.contains({path, sha256});
}

base::Status TransferQueue::sendFile(const std::string& path, const std::string& contentType,
                                     const std::string& sha256, int64_t size,
                                     const std::optional<std::string>& base, bool recordMade) {
  bool createsRecord = false;
  auto url = client_->GetUploadURL(path, contentType, sha256, size, base, &createsRecord);
  if (!url) return url.error().Wrap("get upload url");
  // The record step was left out on the word of earlier answers, and this one does not repeat it
  // (the service changed under this device): the record is made before the content goes.
  if (!recordMade && !createsRecord) {
    if (auto s = client_->EnsureFileRecord(path, false, contentType); !s)
      return s.error().Wrap("ensure file record");
  }
  auto in = folder_->OpenRead(path, fs::Follow::kLastLink);
  if (!in) return in.error().Wrap("open file");
  // The service checks the body against the announced hash, so content that changed since it was
  // hashed is refused there rather than stored under the wrong hash.
  // Exactly the bytes that were hashed are sent, also of a file that grows meanwhile (a log written
  // to without pause): what it holds beyond them goes with the next upload.
  fs::ReadFile* reader = in->get();
  int64_t left = size;
  std::optional<TransferProgress::Handle> shown;
  if (Progress != nullptr) shown.emplace(Progress->Begin(path, "up", size));
  auto sent = client_->UploadFile(
      url.value(),
      [reader, &left, &shown](std::span<char> buf) -> base::Result<size_t> {
        if (left == 0) return size_t{0};
        auto n = reader->Read(buf.first(std::min(buf.size(), static_cast<size_t>(left))));
        if (n) {
          left -= static_cast<int64_t>(*n);
          if (shown) shown->Add(static_cast<int64_t>(*n));
        }
        return n;
      },
      contentType, size, &done_);
  if (!sent) return sent.error().Wrap("upload");
  return {};
}

base::Result<std::optional<std::string>> TransferQueue::baseOf(const state::PendingOp& op) {
  if (op.BaseSHA256) return op.BaseSHA256;
  return baseFor(op.Path);
}

base::Result<std::optional<std::string>> TransferQueue::baseFor(const std::string& path) {
  auto row = store_->GetRemoteFile(path);
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>("");
  if ((*row)->IsDirectory) return std::optional<std::string>();
  return std::optional<std::string>((*row)->SHA256);
}

base::Result<std::optional<std::string>> TransferQueue::keepServiceVersion(const std::string& path) {
  auto copy = fetchConflictCopy(path, "");
  if (!copy) {
    if (copy.error().Is(base::ErrorCode::kNotFound)) return std::optional<std::string>();  // deleted there
    return copy.error();
  }
  return std::optional<std::string>(copy->second);
}

base::Result<TransferQueue::Fetched> TransferQueue::fetchInto(const std::string& path,
                                                              const std::string& temp,
                                                              const std::string& sha256, int64_t expectedSize,
                                                              bool pin) {
  // Asking for the announced content: a path that moved on to other content since is refused
  // (kConflict), one that holds no file any more is kNotFound.
  auto url = client_->GetDownloadURL(path, sha256);
  if (!url) return url.error().Wrap("get download url");
  auto out = folder_->CreateFile(temp, kTempMode, fs::Create::kExclusive);
  if (!out) return out.error().Wrap("create temp file");
  auto discard = [&](const base::Error& e) {
    (void)(*out)->Close();
    (void)folder_->Remove(temp);
    return e;
  };
  auto opened = (*out)->Stat();
  if (!opened) return discard(opened.error().Wrap("create temp file"));
  fs::Written written{.inode = opened->inode};

  // The hash is of the bytes as they go into the file, and the file is this writer's alone: what
  // the caller moves into place is what was checked, as long as CheckWritten finds it unchanged.
  Sha256 digest;
  bool received = false;
  std::optional<base::Error> writeError;
  size_t unstarted = 0;  // bytes written whose writeback has not been started
  std::optional<TransferProgress::Handle> shown;
  if (Progress != nullptr) shown.emplace(Progress->Begin(path, "down", expectedSize));
  auto fetched = client_->DownloadFile(
      *url,
      [&](std::string_view chunk) -> base::Status {
        received = true;
        if (auto s = fs::WriteAll(**out, temp, chunk); !s) {
          writeError = s.error();
          return s;
        }
        digest.Update(chunk);
        written.size += static_cast<int64_t>(chunk.size());
        if (shown) shown->Add(static_cast<int64_t>(chunk.size()));
        // The disk writes while the rest arrives, so the flush before the rename waits for little.
        unstarted += chunk.size();
        if (unstarted >= kWritebackStep) {
          (*out)->StartWriteback();
          unstarted = 0;
        }
        return {};
      },
      &done_);
  if (!fetched) {
    if (fetched.error().Is(base::ErrorCode::kCancelled)) return discard(fetched.error().Wrap("download"));
    if (writeError) return discard(writeError->Wrap("write file"));
    // A body that broke off after it began is a failed write of the file, whatever the cause.
    if (received) return discard(fetched.error().Wrap("write file"));
    return discard(fetched.error().Wrap("download"));
  }
  std::string hash = digest.HexDigest();
  if (!sha256.empty() && hash != sha256) {
    return discard(base::Error("verify download: the content's SHA-256 " + hash +
                               " differs from the announced " + sha256));
  }
  // Pinned before the flush, which then covers the time too. A file system that cannot keep it
  // only costs the stamp.
  std::optional<fs::Time> pinned;
  if (pin && (*out)->SetModTime(PinnedModTime(std::chrono::system_clock::now()))) {
    if (auto kept = (*out)->Stat(); kept) pinned = kept->modTime;
  }
  if (auto s = (*out)->Sync(); !s) return discard(s.error().Wrap("write file"));
  if (auto s = (*out)->Close(); !s) {
    (void)folder_->Remove(temp);
    return s.error().Wrap("write file");
  }
  return Fetched{.sha256 = std::move(hash), .written = written, .pinned = pinned};
}

bool TransferQueue::holdsUnsyncedFile(const std::string& path) {
  auto info = folder_->Stat(path, fs::Follow::kNo);
  if (!info || !info->isRegular()) return false;
  auto hash = HashFile(*folder_, path);
  if (!hash) return false;
  auto synced = isStoredRow(path, *hash);
  return synced && !*synced;
}

base::Status TransferQueue::executeDownload(const state::OpClaim& claim, bool& completed) {
  const state::PendingOp& op = claim.op();
  const std::string& path = op.Path;
  if (auto s = fs::ValidateRelativePath(path); !s) return s.error().Wrap("download");
  // The folders made here for the file, deepest first: when nothing arrives they go again (while
  // empty), or a download skipped as outdated would leave folders that the watcher then reports as
  // new, bringing a folder deleted on the service back there.
  std::vector<std::string> made;
  if (const std::string parent = fs::ParentOf(path); !parent.empty()) {
    for (std::string p = parent; !p.empty() && p != "/"; p = fs::ParentOf(p)) {
      auto there = folder_->Stat(p, fs::Follow::kNo);
      if (there || !there.error().Is(base::ErrorCode::kNotFound)) break;
      made.push_back(p);
    }
    if (auto s = MakeFolderHere(parent); !s) return s.error().Wrap("create parent dir");
  }
  // A folder of this device where the service has a file: the service's file makes way.
  if (auto here = folder_->Stat(path, fs::Follow::kNo); here && here->isDir()) {
    auto taken = takeServiceFilesAside(path, true);
    if (!taken) return taken.error().Wrap("keep the service's " + path + ", a file where a folder is here");
    return commit(claim, completed, [&](state::Tx& tx) -> base::Status {
      for (const auto& p : *taken) {
        if (auto s = tx.DeleteRemoteFile(p); !s) return s;
      }
      return {};
    });
  }
  auto unmake = [&] {
    for (const auto& dir : made) {
      if (!folder_->RemoveDir(dir)) break;
    }
  };
  const std::string temp = fs::TempPathFor(path);
  const TempInUse inUse(*this, temp);
  auto fetched = fetchInto(path, temp, op.SHA256, op.SizeBytes, /*pin=*/true);
  if (!fetched) {
    unmake();
    // The service moved past the announced version, or deleted the file: a later change in its log
    // says so and brings what is there now. This download is no longer due.
    // A folder of the service at the file's path (it was replaced by one since) holds no file either.
    const bool folderThere = fetched.error().message().find("the path is a folder") != std::string::npos;
    if (fetched.error().Is(base::ErrorCode::kNotFound) || folderThere) {
      // Dropped only when the service no longer lists the file: a refusal of a file it still lists
      // is a failure, tried again and shown, or the file would never arrive.
      auto listed = serviceListsFile(path);
      if (!listed) return listed.error().Wrap("check the service's listing");
      if (*listed) return fetched.error();
    }
    if (fetched.error().Is(base::ErrorCode::kConflict) || fetched.error().Is(base::ErrorCode::kNotFound) ||
        folderThere) {
      base::Out("Skipped an outdated download: " + fs::PrintablePath(path) + "\n");
      if (OnSkipped && holdsUnsyncedFile(path)) OnSkipped(path);
      return {};
    }
    return fetched.error();
  }
  const std::string& hash = fetched->sha256;

  // The local file may have changed since it was compared: it is replaced only while it is still
  // the one that was compared (or already holds the new content), so no edit is ever overwritten.
  if (op.LocalSHA256) {
    auto refuse = [&](const base::Error& e) {
      (void)folder_->Remove(temp);
      return e;
    };
    auto local = folder_->Stat(path, fs::Follow::kLastLink);
    if (!local && !local.error().Is(base::ErrorCode::kNotFound))
      return refuse(local.error().Wrap("check local file"));
    if (local) {
      if (!local->isRegular())
        return refuse(base::Error("check local file: " + path + " is not a regular file"));
      auto now = HashFile(*folder_, path);
      if (!now) return refuse(now.error().Wrap("check local file"));
      // A file that holds what was last synced here (an earlier download of the path that was still
      // under way when this one was decided on) has no edit to lose.
      if (*now != *op.LocalSHA256 && *now != hash) {
        auto own = isStoredRow(path, *now);
        if (!own) return refuse(own.error().Wrap("check local file"));
        if (!*own) {
          // An edit made since the download was decided on: it stays, and this download is no
          // longer due. Tried again as it was, it would be refused for ever and the edit never
          // sent; the path is decided afresh instead, against the service's current record.
          // The fetched bytes are not wanted. A temporary file that cannot be removed keeps the
          // operation queued (its next attempt is refused the same way and removes it then).
          if (auto removed = folder_->Remove(temp);
              !removed && !removed.error().Is(base::ErrorCode::kNotFound))
            return removed.error().Wrap("remove temp file");
          if (auto s = commit(claim, completed, [](state::Tx&) { return base::Status(); }); !s) return s;
          base::Out("Kept a local edit of " + fs::PrintablePath(path) + ": its download is dropped\n");
          if (OnEditKept) OnEditKept(path);
          return {};
        }
      }
    }
  }

  if (auto s = fs::CheckWritten(*folder_, temp, fetched->written); !s) {
    (void)folder_->Remove(temp);
    return s.error().Wrap("verify download");
  }
  if (auto s = folder_->Rename(temp, path); !s) {
    (void)folder_->Remove(temp);
    return s.error().Wrap("rename temp file");
  }
  // The file is in place; a failed record leaves the operation queued, and its next attempt finds
  // the file holding this content already.
  // Its stamp spares reading it again at the next scan. It is recorded only when the file still
  // shows the pinned time it was written with: otherwise something wrote to it after the move, and
  // the next scan reads it.
  auto info = folder_->Stat(path, fs::Follow::kNo);
  std::optional<state::FileStamp> stamp;
  if (info && fetched->pinned)
    stamp = PlacedStamp(*info, *fetched->pinned, fetched->written.inode, fetched->written.size);
  auto recorded = commit(claim, completed, [&](state::Tx& tx) {
    return tx.UpsertLocalFile({.Path = path,
                               .SHA256 = hash,
                               .SizeBytes = info ? info->size : 0,
                               .IsDirectory = false,
                               .ModTime = info ? info->modTime : fs::Time{},
                               .SyncedAt = clock_->Now(),
                               .Stamp = stamp});
  });
  if (!recorded) return recorded;
  base::Out("\u2193 Downloaded: " + fs::PrintablePath(path) + "\n");
  return {};
}

base::Status TransferQueue::MakeFolderHere(const std::string& path) {
  std::string file = LocalFileOnTheWay(*folder_, path);
  if (auto here = folder_->Stat(path, fs::Follow::kNo); file.empty() && here && here->isRegular())
    file = path;
  // A file unchanged since it was synced is a version the service keeps (it replaced it with the
  // folder): it goes, as a deletion of the service would take it.
  if (!file.empty() && matchesStoredRow(file)) {
    if (auto s = folder_->Remove(file); !s) return s.error().Wrap("remove " + file);
    auto forgot = store_->InTransaction([&](state::Tx& tx) { return forgetPath(tx, file); });
    if (!forgot) return forgot.error().Wrap("forget the rows of " + file);
    base::Out("\u2715 Deleted locally: " + fs::PrintablePath(file) + "\n");
    file.clear();
  }
  if (!file.empty()) {
    auto moved = moveLocalFileAside(file);
    if (!moved) return moved.error().Wrap("keep " + file + ", a file where the service has a folder");
  }
  return folder_->MakeDirs(path, kDirMode);
}

bool TransferQueue::knownFile(const std::string& path) {
  auto row = store_->GetRemoteFile(path);
  return row && *row && !(*row)->IsDirectory;
}

base::Result<bool> TransferQueue::moveLocalFileAside(const std::string& path) {
  auto info = folder_->Stat(path, fs::Follow::kNo);
  if (!info) {
    if (info.error().Is(base::ErrorCode::kNotFound)) return false;
    return info.error();
  }
  // Only a regular file is moved; nothing is ever moved through a link.
  if (!info->isRegular()) return false;
  const fs::Time now = clock_->Now();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string copy = ConflictCopyPath(path, now, attempt);
    auto moved = folder_->RenameNoReplace(path, copy);
    if (!moved) return moved.error().Wrap("rename to a conflict copy");
    if (!*moved) continue;
    // Its rows go with the name: the file at the copy's name is new here, and what the service
    // holds at the old name (a folder) is not this file's to replace or delete.
    auto forgot = store_->InTransaction([&](state::Tx& tx) { return forgetPath(tx, path); });
    if (!forgot) return forgot.error().Wrap("forget the rows of " + path);
    base::Out("Conflict: created " + fs::PrintablePath(fs::BaseName(copy)) + "\n");
    recordActivity({.Path = path, .Kind = state::OpKind::kDownload}, "done",
                   "a file here where the service has a folder: the file is kept as the copy", copy);
    return true;
  }
  return base::Error("no free conflict-copy name for " + path);
}

base::Result<std::vector<std::string>> TransferQueue::takeServiceFilesAside(const std::string& path,
                                                                            bool self, bool* folderAtPath) {
  std::vector<std::string> taken;
  auto manifest = client_->GetFullManifest();
  if (!manifest) return manifest.error().Wrap("fetch manifest");
  std::map<std::string, const protocol::ManifestFile*> entries;
  for (const auto& f : manifest->Files) {
    entries[f.Path] = &f;
    if (folderAtPath != nullptr && fs::IsAtOrBelow(f.Path, path) && (f.Path != path || f.IsDirectory))
      *folderAtPath = true;
  }
  std::vector<std::string> candidates;
  if (self) candidates.push_back(path);
  for (std::string p = fs::ParentOf(path); !p.empty() && p != "/"; p = fs::ParentOf(p))
    candidates.push_back(p);
  for (const auto& p : candidates) {
    auto it = entries.find(p);
    if (it == entries.end()) continue;
    const protocol::ManifestFile& f = *it->second;
    if (f.IsDirectory) continue;
    // Only where this device has a folder of that name.
    auto here = folder_->Stat(p, fs::Follow::kNo);
    if (!here || !here->isDir()) continue;
    auto copy = fetchConflictCopy(p, f.SHA256);
    if (!copy) {
      if (copy.error().Is(base::ErrorCode::kNotFound) || copy.error().Is(base::ErrorCode::kConflict))
        continue;
      return copy.error().Wrap("fetch " + p);
    }
    // The deletion names the version that was copied: a newer one stays, and is met next time.
    auto deleted = client_->DeleteFile(p, copy->second);
    if (!deleted) return deleted.error().Wrap("take " + p + " aside on the service");
    base::Out("Conflict: " + fs::PrintablePath(p) +
              " is a folder here and was a file on the service, kept as " +
              fs::PrintablePath(fs::BaseName(copy->first)) + "\n");
    taken.push_back(p);
  }
  return taken;
}

base::Result<bool> TransferQueue::serviceListsFile(const std::string& path) {
  auto manifest = client_->GetFullManifest();
  if (!manifest) return manifest.error().Wrap("fetch manifest");
  for (const auto& f : manifest->Files) {
    if (f.Path == path && !f.IsDirectory) return true;
  }
  return false;
}

base::Result<std::string> TransferQueue::FetchConflictCopy(const std::string& path,
                                                           const std::string& sha256) {
  if (folderCheck_) {
    if (auto ok = folderCheck_(); !ok) return ok.error().Wrap("sync folder");
  }
  auto copy = fetchConflictCopy(path, sha256);
  if (!copy) return copy.error();
  return copy->first;
}

base::Result<std::pair<std::string, std::string>> TransferQueue::fetchConflictCopy(
    const std::string& path, const std::string& sha256) {
  if (auto s = fs::ValidateRelativePath(path); !s) return s.error();
  const fs::Time now = clock_->Now();
  // A temporary file of this fetch alone: the local copy of the same name made at the same second,
  // or a download of another device's copy of that name, writes a file of its own.
  const std::string temp = fs::TempPathFor(ConflictCopyPath(path, now));
  const TempInUse inUse(*this, temp);
  // The copy's size is not known beforehand: its row shows the bytes moved without a total.
  auto fetched = fetchInto(path, temp, sha256, 0);
  if (!fetched) return fetched.error();
  auto copy = PlaceConflictCopy(*folder_, temp, fetched->written, path, now);
  if (!copy) return copy.error().Wrap("write conflict copy");
  base::Out("Conflict: created " + fs::PrintablePath(fs::BaseName(*copy)) + "\n");
  recordActivity({.Path = path, .Kind = state::OpKind::kDownload, .SizeBytes = fetched->written.size}, "done",
                 "changed on both sides: the service's version is kept as the copy", *copy);
  return std::pair{*copy, fetched->sha256};
}

base::Result<bool> TransferQueue::isStoredRow(const std::string& path, const std::string& sha256) {
  auto row = store_->GetLocalFile(path);
  if (!row) return row.error();
  return *row && !sha256.empty() && (*row)->SHA256 == sha256;
}

bool TransferQueue::matchesStoredRow(const std::string& path) {
  auto row = store_->GetLocalFile(path);
  if (!row || !*row || (*row)->SHA256.empty()) return false;
  auto hash = HashFile(*folder_, path);
  return hash && *hash == (*row)->SHA256;
}

base::Result<bool> TransferQueue::listedAgain(const std::string& path) {
  auto row = store_->GetRemoteFile(path);
  if (!row) return row.error().Wrap("read remote row");
  return row->has_value();
}

base::Result<bool> TransferQueue::deleteSyncedTree(const std::string& path, TreeDeletion& done) {
  auto entries = folder_->List(path);
  if (!entries) return entries.error();
  bool kept = false;
  for (const auto& e : *entries) {
    const std::string child = path + "/" + e.name;
    if (!e.info) {
      kept = true;
      done.changed = true;
    } else if (keepCheck_ && keepCheck_(child, e.info->isDir())) {
      kept = true;  // ignored here: the service's deletion does not reach it
    } else if (e.info->isDir()) {
      auto gone = deleteSyncedTree(child, done);
      if (!gone) return gone.error();
      kept = kept || !*gone;
    } else if (auto listed = listedAgain(child); !listed) {
      return listed.error();
    } else if (*listed) {
      kept = true;
    } else if (matchesStoredRow(child)) {
      if (auto s = folder_->Remove(child); !s && !s.error().Is(base::ErrorCode::kNotFound)) return s.error();
      done.removed.push_back(child);
    } else {
      kept = true;  // edited, never synced, hidden or not a regular file: it stays
      done.changed = true;
      // An edited file goes back to the service; one never synced is uploaded by its own event.
      if (e.info->isRegular()) {
        auto row = store_->GetLocalFile(child);
        if (!row) return row.error();
        if (*row) done.kept.push_back(child);
      }
    }
  }
  if (kept) return false;
  if (auto s = folder_->RemoveDir(path); !s) return s.error();
  return true;
}

base::Status TransferQueue::addFollowUp(state::Tx& tx, const state::PendingOp& next, bool forgetLocalRow) {
  if (forgetLocalRow) {
    if (auto st = tx.DeleteLocalFile(next.Path); !st) return st;
  }
  if (auto st = tx.DeleteRemoteFile(next.Path); !st) return st;
  auto id = tx.AddPendingOp(next);
  if (!id) return id.error().Wrap("queue " + std::string(state::OpKindText(next.Kind)));
  return {};
}

base::Status TransferQueue::keepLocally(state::Tx& tx, const std::string& path) {
  return addFollowUp(tx, {.Path = path, .Kind = state::OpKind::kUpload, .BaseSHA256 = ""}, false);
}

base::Status TransferQueue::executeDeleteLocal(const state::OpClaim& claim, bool& completed) {
  const std::string& path = claim.op().Path;
  auto forgetRows = [&] {
    return commit(claim, completed, [&](state::Tx& tx) { return forgetTree(tx, path); });
  };
  auto info = folder_->Stat(path, fs::Follow::kNo);
  if (!info) {
    // Nothing can be at a path below a file.
    if (!info.error().Is(base::ErrorCode::kNotFound) && LocalFileOnTheWay(*folder_, path).empty())
      return info.error().Wrap("stat local path");
    return forgetRows();
  }
  if (info->isDir()) {
    // The rows of what went, and the uploads of edited files that stay, are recorded with the
    // operation's completion: a daemon stopped half-way finds the operation still queued, and its
    // next attempt takes what is left.
    TreeDeletion done;
    auto gone = deleteSyncedTree(path, done);
    if (!gone) return gone.error().Wrap("delete local directory");
    if (!*gone) {
      auto recorded = commit(claim, completed, [&](state::Tx& tx) -> base::Status {
        for (const std::string& child : done.removed) {
          if (auto s = forgetPath(tx, child); !s) return s;
        }
        for (const std::string& child : done.kept) {
          if (auto s = keepLocally(tx, child); !s) return s;
        }
        return tx.DeleteRemoteFile(path);
      });
      if (!recorded) return recorded;
      if (!done.kept.empty()) ++followUps_;
      if (done.changed)
        base::Out("\u26A0 Kept locally, holds changes not synced: " + fs::PrintablePath(path) + "\n");
      return {};
    }
    if (auto s = forgetRows(); !s) return s;
  } else {
    auto listed = listedAgain(path);
    if (!listed) return listed.error();
    if (*listed) return commit(claim, completed, [](state::Tx&) { return base::Status{}; });
    // The service deleted it; an edit made here since the last sync beats that deletion.
    if (!matchesStoredRow(path)) {
      // It goes back to the service, as a new file there.
      if (auto s = commit(claim, completed, [&](state::Tx& tx) { return keepLocally(tx, path); }); !s)
        return s;
      ++followUps_;
      base::Out("\u26A0 Kept locally, changed since the last sync: " + fs::PrintablePath(path) + "\n");
      return {};
    }
    if (auto s = folder_->Remove(path); !s && !s.error().Is(base::ErrorCode::kNotFound)) {
      return s.error().Wrap("delete local file");
    }
    if (auto s = commit(claim, completed, [&](state::Tx& tx) { return forgetPath(tx, path); }); !s) return s;
  }
  base::Out("\u2715 Deleted locally: " + fs::PrintablePath(path) + "\n");
  return {};
}

base::Status TransferQueue::executeDeleteRemote(const state::OpClaim& claim, bool& completed) {
  const state::PendingOp& op = claim.op();
  const std::string& path = op.Path;
  // A file is deleted only while the service holds the version this device last saw; a folder
  // goes whole only while nothing below it changed there after what this device had seen.
  auto base = baseOf(op);
  if (!base) return base.error().Wrap("read remote row");
  // The position to send: the one the deletion was decided at, moved on over the changes logged since
  // that this device knows already, so that its own uploads and what it synced meanwhile do not stop
  // the folder going whole. A change below the folder that is not known here stops it there.
  auto knownSince = [&](int64_t since) -> int64_t {
    auto list = client_->GetIncrementalChanges(since);
    if (!list) return since;
    for (const auto& c : list->Changes) {
      const bool below =
          fs::IsAtOrBelow(c.Path, path) || (!c.OldPath.empty() && fs::IsAtOrBelow(c.OldPath, path));
      if (below && c.ChangeType != "delete") {  // what went is no longer there to be deleted
        if (c.ChangeType == "move") return since;
        auto remote = store_->GetRemoteFile(c.Path);
        if (!remote || !*remote || (*remote)->IsDirectory != c.IsDir) return since;
        if (!c.IsDir) {
          auto local = store_->GetLocalFile(c.Path);
          if (!local || !*local || c.SHA256.empty() || (*remote)->SHA256 != c.SHA256 ||
              (*local)->SHA256 != c.SHA256) {
            return since;
          }
        }
      }
      since = std::max(since, c.Seq);
    }
    return std::max(since, list->Cursor);
  };
  std::optional<int64_t> since = op.UnchangedSince;
  if (since) since = knownSince(*since);
  const base::SteadyTime startedAt = clock_->SteadyNow();
  auto s = client_->DeleteFile(path, *base, since);
  if (!s && since && s.error().Is(base::ErrorCode::kConflict)) {
    // Changed there between the look and the deletion: once more, with what is known by now.
    if (const int64_t again = knownSince(*since); again > *since) {
      since = again;
      s = client_->DeleteFile(path, *base, since);
    }
  }
  if (!s) {
    if (!s.error().Is(base::ErrorCode::kConflict)) return s.error().Wrap("delete remote");
    if (op.UnchangedSince) {
      // Something below the folder changed there since: only the files this device knew go, each
      // while the service still holds the version synced here. The rest stays, and comes back.
      auto q = commit(claim, completed, [&](state::Tx& tx) -> base::Status {
        auto rows = tx.GetRemoteFilesAtOrBelow(path);
        if (!rows) return rows.error();
        auto locals = tx.GetLocalFilesAtOrBelow(path);
        if (!locals) return locals.error();
        std::unordered_map<std::string, std::string> synced;
        for (const auto& l : *locals) synced.emplace(l.Path, l.SHA256);
        for (const auto& r : *rows) {
          auto l = synced.find(r.Path);
          if (r.IsDirectory || r.SHA256.empty() || l == synced.end() || l->second != r.SHA256) continue;
          auto id =
              tx.AddPendingOp({.Path = r.Path, .Kind = state::OpKind::kDeleteRemote, .BaseSHA256 = r.SHA256});
          if (!id) return id.error().Wrap("queue delete_remote");
        }
        return {};
      });
      if (!q) return q;
      ++followUps_;
      base::Out("\u26A0 Not deleted remotely as a whole, changed there since the last sync: " +
                fs::PrintablePath(path) + "\n");
      return {};
    }
    // Another device changed the file since: that edit beats this deletion, and the file comes
    // back here.
    auto q = commit(claim, completed, [&](state::Tx& tx) {
      return addFollowUp(tx, {.Path = path, .Kind = state::OpKind::kDownload, .LocalSHA256 = ""}, true);
    });
    if (!q) return q;
    ++followUps_;
    base::Out("\u26A0 Not deleted remotely, changed there since the last sync: " + fs::PrintablePath(path) +
              "\n");
    return {};
  }
  noteDeletion(*s, startedAt);
  if (auto r = commit(claim, completed, [&](state::Tx& tx) { return forgetTree(tx, path); }); !r) return r;
  base::Out("\u2715 Deleted remotely: " + fs::PrintablePath(path) + "\n");
  return {};
}

base::Status TransferQueue::executeMoveLocal(const state::OpClaim& claim, bool& completed) {
  const state::PendingOp& op = claim.op();
  const std::string& from = op.FromPath;
  const std::string& to = op.Path;
  if (from.empty()) return base::Error("move_local: missing old path");
  if (const std::string parent = fs::ParentOf(to); !parent.empty()) {
    if (auto s = MakeFolderHere(parent); !s) return s.error().Wrap("create parent dir for move");
  }
  auto moved = folder_->RenameNoReplace(from, to);
  if (!moved) {
    if (moved.error().Is(base::ErrorCode::kNotFound)) {
      base::Out("\u26A0 Move source not found: " + fs::PrintablePath(from) + "\n");
      return {};
    }
    return moved.error().Wrap("move local file");
  }
  if (!*moved) {
    // Something is at the destination already: it stays, and the moved entry becomes its
    // conflict copy.
    const fs::Time now = clock_->Now();
    for (int attempt = 1;; ++attempt) {
      if (attempt > 100) return base::Error("move local file: no free conflict-copy name for " + to);
      const std::string copy = ConflictCopyPath(to, now, attempt);
      auto placed = folder_->RenameNoReplace(from, copy);
      if (!placed) return placed.error().Wrap("move local file");
      if (!*placed) continue;
      if (auto s = commit(claim, completed, [&](state::Tx& tx) { return forgetTree(tx, from); }); !s)
        return s;
      base::Out("Conflict: created " + fs::PrintablePath(fs::BaseName(copy)) + "\n");
      recordActivity({.Path = to, .Kind = state::OpKind::kMoveLocal}, "done",
                     "moved here from " + from + " over a different file: the moved one is kept as the copy",
                     copy);
      return {};
    }
  }
  // The rows move with the entry and keep what was last synced, so edits made to the entry before
  // the move are still seen as edits.
  if (auto s = commit(claim, completed, [&](state::Tx& tx) { return moveRows(tx, from, to); }); !s) return s;
  base::Out("\u2194 Moved locally: " + fs::PrintablePath(from) + " \u2192 " + fs::PrintablePath(to) + "\n");
  if (OnMoved) OnMoved(to);
  return {};
}

}  // namespace engine
