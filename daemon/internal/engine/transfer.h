#pragma once

// TransferQueue carries out the pending operations stored in the state database: it moves file
// bodies between the sync folder and the service's pre-signed storage URLs, deletes entries on
// either side, moves entries locally, and keeps the stored local and remote rows in step.
//
// The five kinds of operation and what each does:
//   "upload"        sends the local file (a folder: only its record) and stores its local and
//                   remote rows; a file that is gone, a temporary download file, or anything but a
//                   regular file or folder completes with nothing sent
//   "download"      fetches the service's file into a temporary file of its own beside it
//                   (fs::TempPathFor), checks the SHA-256 of the bytes written against the one
//                   announced, checks again that the local file is still the one that was compared
//                   (or holds what was last synced here, such as an earlier download of the path that
//                   ended meanwhile) and that the temporary file is still what was written, and only
//                   then renames it into place
//   "delete_local"  deletes the local file only while its content is what was last synced and the
//                   service has not listed it again since (a folder: the files below it that are,
//                   and each folder once it is empty); edited or unsynced files stay and come back
//                   at the next sync, and files the service holds again stay as they are
//   "delete_remote" deletes the entry on the service and forgets its rows
//
// Uploads and deletions of files name the version they replace (the stored remote row), so the
// service refuses them when another device changed the path since. A refused upload fetches the
// service's version into a conflict copy and is sent again in its place, unless the service holds a
// version this device synced since (an earlier upload of the path that ended meanwhile), which it
// simply replaces; a refused deletion gives way to the other device's edit, which is downloaded
// again. A download whose version the service has moved past, or whose file it no longer lists, is
// dropped: a later change brings what is there now; a download refused while the service still
// lists the file is a failure like any other. A download whose local file was edited since it was
// decided on is dropped too, the edit kept, and OnEditKept asks for a new look at the path. A file
// the service deleted while it held local edits is kept and uploaded again.
//   "move_local"    moves a local entry (from the operation's FromPath to its Path) without
//                   ever replacing an entry at the destination, and moves the rows with it
//
// Each ProcessPending run reads the operations below the retry limit and runs them in queue order
// with at most `concurrency` at once, each claimed first, so one operation is never carried out by
// two tasks. Operations on one path, or on a folder and a path below it, run one after another in
// queue order. An operation held by another run, or waiting after a failure, is left, and so are the
// later operations of this run on its path, which stay queued.
//
// Threads: ProcessPending may be called from several threads at once; Stop from any thread.
// Ownership: borrows the client, the store, the folder and the clock, which outlive it.
// Errors: a failed operation is recorded on its row ("%s %s: %w" in the run's summary, the cause
// alone on the row) and tried again by later runs until it has failed state::kMaxRetries times; it
// then is stuck (Stuck) and is not tried again until Rearm or until it is queued anew. An
// operation cut short by Stop is neither a failure nor a success: it stays queued as it was, and
// leaves no temporary file.
// Each operation's changes to the stored rows (and any operation it queues in its place) are
// written in the transaction that completes it. A write to the state database that fails is the
// operation's failure like any other: it stays queued with the failure counted, never completed.
// Retries: after a failure an operation waits kFirstRetryDelay, doubling with each further failure
// up to kMaxRetryDelay, before a later run tries it again; runs leave it queued until then. An
// outage (IsOutage: the service could not be reached, answered 5xx or 429, or nobody is signed in)
// is not the operation's failure: its count stays, its row keeps the cause as its last error, the
// run starts nothing more, and the whole queue waits (kFirstRetryDelay doubling up to
// kMaxOutageDelay while the outage goes on). NextAttemptAt says when a run has something to try
// again; RetryNow ends every wait. The waits live in memory only: a new queue tries everything.
// A 5xx answer for one operation while the service answers another request (asked at once) is
// that operation's own failure and counts toward the limit, so that it never holds back the
// operations of other paths, nor (once it is stuck) the later ones on its own path.
// Activity: every operation carried out or failed (an outage aside), and every conflict copy made
// here, is recorded in the state database's activity (state::ActivityEntry), bounded there.
// Blocking: ProcessPending returns when the transfers it started have ended; Stop ends running
// transfers within about 50 ms and returns when they have.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "engine/progress.h"
#include "fs/file_system.h"
#include "remote/client.h"
#include "state/store.h"

namespace engine {

// The first wait after a failure; each further failure of the operation (or run ended by an
// outage) doubles it, up to the cap.
inline constexpr std::chrono::seconds kFirstRetryDelay{2};
inline constexpr std::chrono::minutes kMaxRetryDelay{5};
inline constexpr std::chrono::minutes kMaxOutageDelay{1};
// How many times one upload settles a refusal (the service holds a version this device has not
// seen) before it counts as failed.
inline constexpr int kConflictRounds = 3;

// Whether a failure is a passing outage rather than the operation's own: the service could not be
// reached or did not answer in time, answered 5xx or 429, or nobody is signed in.
bool IsOutage(const base::Error& e);
// Whether the service refused a write because a file and a folder of one name meet (a file on the
// way to the path, a folder at a file's path), not because the path holds another version.
bool IsTypeClash(const base::Error& e);
// The first of `path`'s parent folders that is not a folder in `folder` (a file lies on the way to
// it), or empty.
std::string LocalFileOnTheWay(fs::FileSystem& folder, const std::string& path);
// Whether the failure is an answer of the service with a 5xx status (not a transport failure).
bool AnsweredWithServerError(const base::Error& e);

// The media type of a file by the extension of its last path segment (from its last "." on),
// looked up case-insensitively in the system table /etc/mime.types, which is read once;
// "application/octet-stream" when there is no extension or no entry.
std::string MediaTypeFor(std::string_view path);

// Deleting more than this many entries on the service in one go (one ProcessPending call, or
// calls that overlap) prints one line that says how many and how to get them back.
inline constexpr int64_t kDeletionNoticeThreshold = 100;

// That line, for `entries` deleted over `elapsed` while the service keeps deleted entries
// `keptDays` days: "Deleted 3590 files on the service (kept 30 days: nimbrel-sync restore --deleted
// --since 10m)", where the --since covers the deletions and leaves the user some minutes to type
// it; "... (the service keeps no deleted files)" when keptDays is 0. Empty when `entries` is not
// above kDeletionNoticeThreshold.
std::string DeletionNotice(int64_t entries, int64_t keptDays, std::chrono::steady_clock::duration elapsed);

class TransferQueue {
 public:
  // A `concurrency` below 1 means 4.
  TransferQueue(remote::Client* client, state::Store* store, fs::FileSystem* folder, int concurrency,
                base::Clock* clock);
  ~TransferQueue();  // Stop()
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Runs the pending operations that are not waiting after a failure. Errors: "get pending ops: %w";
  // "transfer queue stopped" when Stop came before or during the run; "waiting for the service: %v"
  // (code kUnavailable) when an outage ended this run or an earlier one whose wait has not passed;
  // "%d operations failed; first: %v" naming the first failure.
  base::Status ProcessPending();

  // When a run next has something to try that the runs so far left waiting: the end of the queue's
  // wait after an outage, or else the earliest end of an operation's wait. None when nothing waits
  // (a run now would try every queued operation, and a later one no more).
  std::optional<base::SteadyTime> NextAttemptAt() const;
  // When operation `id` is next tried after its last failure; none when it does not wait (it is
  // tried at the next run).
  std::optional<base::SteadyTime> RetryAt(int64_t id) const;
  // Ends every wait, so the next run tries every queued operation below the retry limit.
  void RetryNow();
  // The outage that ended the last run that tried the service, until a run gets through or
  // nothing is queued any more: "%s %s: %v" (kind, path, cause).
  std::optional<std::string> Outage() const;

  // The operations at the retry limit, in queue order, with their last errors.
  base::Result<std::vector<state::PendingOp>> Stuck();
  // Gives the operations at the retry limit their attempts again and ends every wait (RetryNow).
  base::Status Rearm();

  // Fetches the service's version of `path` (which must have SHA-256 `sha256` when that is not
  // empty) into a new conflict copy beside it and returns the copy's relative path; prints
  // "Conflict: created <name>". Used when the local version of a conflict wins. Nothing is left
  // behind on failure.
  base::Result<std::string> FetchConflictCopy(const std::string& path, const std::string& sha256);

  // Asked right before each operation is carried out, a deletion on the service included, and
  // before a conflict copy is fetched: an error means that the sync folder is not the marked one
  // any more (see FolderGuard). The operation is then left queued as it was, not counted as a
  // failure; the run starts nothing more and ends with "sync folder: %v". Set before the first run.
  using FolderCheck = std::function<base::Status()>;
  void SetFolderCheck(FolderCheck check) { folderCheck_ = std::move(check); }

  // Runs the transfers of later runs as tasks of `executor` (null: each on a thread of its own),
  // and waits for them through it. Set before the first run.
  void SetExecutor(base::Executor* executor) { executor_ = executor; }

  // Asked for each entry below a folder that a "delete_local" deletes: true keeps the entry (and
  // so the folder) here, as for an ignored entry, whose absence on the service changes nothing
  // here. Set before the first run; none keeps nothing more than the rules above.
  using KeepCheck = std::function<bool(const std::string& path, bool isDir)>;
  void SetKeepCheck(KeepCheck check) { keepCheck_ = std::move(check); }

  // Ends this queue: running transfers stop, later runs refuse to start. Waits for them. Safe to
  // call more than once.
  void Stop();

  int concurrency() const { return concurrency_; }

  // Whether an upload of `path` with content `sha256` is under way, from the hashing of the file
  // until its rows are recorded: a change the service reports for exactly that content meanwhile is
  // this device's own upload coming back, not another device's edit.
  bool IsOwnUpload(const std::string& path, const std::string& sha256) const;

  // Whether `temp` is the temporary file of a download or conflict copy of this queue still under
  // way: from before the file is created until it is moved into place or removed. A temporary file
  // found in the folder that is none of these is left over, and no writer will ever finish it.
  bool IsTempInUse(const std::string& temp) const;

  // Called with the new path after a move_local has moved an entry and its rows, on the thread that
  // ran it; set before the first ProcessPending. The rows of everything that was below the old path
  // move along, also of entries that went from there while the move was on its way (deleted or
  // moved out here, their events still settling, which then find no row at the old path): the
  // caller looks at the new place again to handle them.
  std::function<void(const std::string& to)> OnMoved;
  // Called with the path of a download skipped as outdated while a local entry is there, on the
  // thread that ran it; set before the first ProcessPending. What is there was kept from the
  // download (its edits may have been kept as a conflict copy, and their upload dropped, for a
  // download that now never comes): the caller looks at it again as a local change.
  std::function<void(const std::string& path)> OnSkipped;
  // Called with the path after a download was dropped because the local file holds an edit made
  // since the download was decided on (the edit stays as it is), on the thread that ran it, once
  // the operation is gone from the queue; set before the first ProcessPending. The caller looks at
  // the path again, so that the edit reaches the service and the service's version is kept.
  std::function<void(const std::string& path)> OnEditKept;

  // Where the file bodies under way (uploads, downloads, conflict copies fetched) show their bytes
  // as they move; set before the first ProcessPending. Null: not shown.
  TransferProgress* Progress = nullptr;

  // Makes the folder `path` (and those above it) here, where the service has a folder. A file of
  // this device at its name or on the way to it makes way: it is kept as a conflict copy beside it
  // (and goes to the service as a new file). Errors: "keep <path>, a file where the service has a
  // folder: ...", and those of making folders.
  base::Status MakeFolderHere(const std::string& path);

 private:
  struct Run;
  struct Delay {
    int retries = 0;  // the operation's retry count once this failure was counted
    base::SteadyTime until;
  };
  void runOne(Run& run, state::OpClaim claim);
  // Records what an operation did in the activity ("done" or "failed" and why; for a conflict the
  // copy's path).
  void recordActivity(const state::PendingOp& op, const std::string& outcome, std::string cause = "",
                      std::string copy = "");
  // The newest conflict copy of `path` beside it that holds `sha256`.
  std::optional<std::string> localCopyOf(const std::string& path, const std::string& sha256);
  // Whether the 5xx `e` is the operation's own failure rather than an outage: the service answers
  // another request meanwhile.
  bool failsAlone(const base::Error& e);
  // Whether the service's full manifest lists a file at `path`.
  base::Result<bool> serviceListsFile(const std::string& path);
  // Which of `ops` a run may try now; forgets the waits of operations gone, queued anew or re-armed.
  std::vector<bool> dueNow(const std::vector<state::PendingOp>& ops) REQUIRES(retryMu_);
  // Records how the run went (the first outage it met; whether it started some operation): an
  // outage starts or prolongs the queue's wait, a run that got through ends it.
  void settleRun(const std::optional<std::string>& outage, bool tried) EXCLUDES(retryMu_);
  // Carries out the claimed operation. Sets `completed` when it removed the operation from the queue
  // itself, in the transaction that recorded its outcome; otherwise the caller completes it.
  base::Status execute(const state::OpClaim& claim, bool& completed);
  base::Status executeUpload(const state::OpClaim& claim, bool& completed);
  base::Status executeDownload(const state::OpClaim& claim, bool& completed);
  base::Status executeDeleteLocal(const state::OpClaim& claim, bool& completed);
  base::Status executeDeleteRemote(const state::OpClaim& claim, bool& completed);
  base::Status executeMoveLocal(const state::OpClaim& claim, bool& completed);
  // Records the outcome of the claimed operation with `record` and completes the operation, both in
  // one transaction, and sets `completed`: a daemon stopped at any moment finds either the
  // operation still queued or its outcome recorded, never one without the other. A failed write
  // is the operation's failure, and it stays queued.
  base::Status commit(const state::OpClaim& claim, bool& completed,
                      const std::function<base::Status(state::Tx&)>& record);

  // Asks for an upload URL naming `base` (see protocol::EncodeUploadURLRequest) and sends the file;
  // makes the file's record first when `recordMade` is false and the answer does not promise that
  // the upload makes it.
  base::Status sendFile(const std::string& path, const std::string& contentType, const std::string& sha256,
                        int64_t size, const std::optional<std::string>& base, bool recordMade);
  // The version a conditional write on `path` names: the stored remote row's hash, the empty text
  // when there is no row; none (unconditional) for a folder.
  base::Result<std::optional<std::string>> baseFor(const std::string& path);
  // The version `op` replaces: the one recorded when it was decided on, else baseFor its path.
  base::Result<std::optional<std::string>> baseOf(const state::PendingOp& op);
  // Fetches the service's current file at `path` into a conflict copy and returns its hash; none
  // when the service has no file there.
  base::Result<std::optional<std::string>> keepServiceVersion(const std::string& path);
  base::Result<std::pair<std::string, std::string>> fetchConflictCopy(const std::string& path,
                                                                      const std::string& sha256);
  // A file and a folder of one name: the file makes way, kept whole under a conflict copy's name,
  // so that the folder can take the name on both sides and neither is lost.
  // The local regular file at `path` is renamed to a conflict copy beside it and its rows are
  // forgotten (it then goes to the service as a new file); false when no such file is there.
  base::Result<bool> moveLocalFileAside(const std::string& path);
  // The service's files on the way to `path` (at its parent folders that are folders here, and at
  // `path` itself when `self`) are fetched into conflict copies here and deleted on the service,
  // that version only (the service keeps it in its history). The paths taken aside, whose remote
  // rows the caller forgets; `folderAtPath` says whether the service has a folder at `path`.
  base::Result<std::vector<std::string>> takeServiceFilesAside(const std::string& path, bool self,
                                                               bool* folderAtPath = nullptr);
  // Whether the stored remote row of `path` is a file's.
  bool knownFile(const std::string& path);
  // Queues the upload of a local file the service deleted while it held edits, forgetting its
  // remote row, so that it goes back to the service as a new file.
  base::Status keepLocally(state::Tx& tx, const std::string& path);
  // Queues the follow-up operation `next` with its path's service row forgotten (and its local row,
  // when asked).
  base::Status addFollowUp(state::Tx& tx, const state::PendingOp& next, bool forgetLocalRow);
  // Counts a deletion on the service toward the notice of the runs going on.
  void noteDeletion(const protocol::DeleteResult& deleted, base::SteadyTime startedAt);
  base::Status processPasses();
  base::Status processOnce();
  // Waits for `w` through the executor (on this thread when there is none).
  void await(base::Waiter& w);

  // What fetchInto wrote: the content's hash and the file that holds it.
  struct Fetched {
    std::string sha256;
    fs::Written written;
    // The modification time the file was given and kept (PinnedModTime), when it was pinned.
    std::optional<fs::Time> pinned;
  };
  // Streams the service's file at `path` into the new file `temp` (created exclusively, so it is
  // this fetch's alone), asking for the content with hash `sha256` when that is not empty (kConflict
  // when the path moved on, kNotFound when it holds no file), and checking the bytes written against
  // it. With `pin`, the file's modification time is pinned (PinnedModTime) so that it can be
  // stamped once in place. Removes `temp` on any failure.
  base::Result<Fetched> fetchInto(const std::string& path, const std::string& temp, const std::string& sha256,
                                  int64_t expectedSize, bool pin = false);
  // What deleteSyncedTree did, for the caller to record with the operation's completion.
  struct TreeDeletion {
    std::vector<std::string> removed;  // synced, unchanged files it deleted
    std::vector<std::string> kept;     // synced files edited since, which stay and go back to the service
    bool changed = false;  // something stays that holds changes not synced (not only relisted files)
  };
  // Deletes what is below the folder `path` that was synced and is unchanged, then the folder
  // when it is empty. True when the folder is gone.
  base::Result<bool> deleteSyncedTree(const std::string& path, TreeDeletion& done);
  // Whether the service lists `path` again since its deletion here was decided on. A local deletion
  // is queued together with the removal of the remote rows of its path and below, so a row found
  // there when it runs was recorded by a later change: the entry was made again on the service (or
  // it took this device's own upload into the folder after the deletion), and it stays here.
  base::Result<bool> listedAgain(const std::string& path);
  // Whether the local file at `path` still has the content recorded in its stored row.
  bool matchesStoredRow(const std::string& path);
  // Whether `sha256` is the content recorded in the stored row of `path`: what was last synced here.
  // A failed read is an error, never a "no": the callers drop or refuse work on the answer.
  base::Result<bool> isStoredRow(const std::string& path, const std::string& sha256);
  // Whether a regular file is at `path` whose content is not what was last synced there: a version
  // found only here. False when that cannot be told.
  bool holdsUnsyncedFile(const std::string& path);

  // Constant after construction.
  remote::Client* const client_;
  state::Store* const store_;
  fs::FileSystem* const folder_;
  const int concurrency_;
  base::Clock* const clock_;
  FolderCheck folderCheck_;             // set before the first run; empty: no check
  KeepCheck keepCheck_;                 // set before the first run; empty: no check
  base::Executor* executor_ = nullptr;  // set before the first run

  base::StopSignal done_;
  base::WaitGroup wg_;  // transfer tasks of every run
  // Counts the follow-ups operations queued (a download of a file whose deletion was refused, an
  // upload of a file kept locally): a run that saw one queued runs again. A count rather than a flag,
  // so that runs going on at once never clear each other's news.
  std::atomic<int> followUps_{0};

  // The deletions on the service of the runs going on now; the last run to end prints their notice.
  base::Mutex tallyMu_;
  int activeRuns_ GUARDED_BY(tallyMu_) = 0;
  int64_t deletedEntries_ GUARDED_BY(tallyMu_) = 0;
  std::optional<int64_t> keptDays_ GUARDED_BY(tallyMu_);  // the least the service answered
  std::optional<base::SteadyTime> firstDeletionAt_ GUARDED_BY(tallyMu_);
  mutable base::Mutex sendingMu_;
  std::multiset<std::pair<std::string, std::string>> sending_ GUARDED_BY(sendingMu_);  // (path, hash)
  // The temporary files being written, and a mark of one for as long as it is alive.
  mutable base::Mutex tempsMu_;
  std::set<std::string> temps_ GUARDED_BY(tempsMu_);
  class TempInUse;

  mutable base::Mutex retryMu_;
  std::unordered_map<int64_t, Delay> delays_ GUARDED_BY(retryMu_);  // by operation id
  std::optional<base::SteadyTime> outageUntil_ GUARDED_BY(retryMu_);
  int outageRuns_ GUARDED_BY(retryMu_) = 0;  // runs ended by the current outage
  std::optional<std::string> outage_ GUARDED_BY(retryMu_);
};

}  // namespace engine
