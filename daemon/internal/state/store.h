#pragma once

// Store is the daemon's memory between runs: the SQLite database "sync-state.db" with what the
// engine last synced of each local entry (local_files), what the service last said of each remote
// entry (remote_files), the queue of operations still to carry out (pending_ops) and the sync
// metadata (sync_meta: the change cursor, the time of the last full reconciliation, and what the
// engine records there by key).
//
// Threads: every operation may be called from any thread at any time. The store keeps a small pool
// of connections to the one file; each operation borrows one for its statement, and InTransaction
// borrows one for the whole transaction. Each call outside InTransaction is its own implicit
// transaction; write-ahead logging lets reads go on beside a writer, and a statement that meets
// another writer's lock waits up to 5 seconds before it fails with SQLite's "database is locked".
// Ownership: the daemon's start-up owns the store and closes it last. Claims (OpClaim) borrow the
// store and must end before it is destroyed.
// Errors: writes return SQLite's own error text unchanged; reads that can fail say so, except the
// soft reads that feed the status (GetCursor, GetLastSync, the counts). Rows that cannot be read
// (a NULL where a value is required) are left out of the lists.
// Nothing is cached in memory: every call reads or writes the database (the pending work's totals
// are a table of their own, kept by triggers in the transactions that change the queue). The one
// exception is the set of claimed operations, which lives only as long as the store object, so
// that no claim survives a restart of the daemon.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "state/time.h"

namespace state {

// An operation whose retry count has reached this is no longer handed out nor counted; its row stays.
// Every statement that applies the limit binds this constant.
inline constexpr int kMaxRetries = 5;

// What the file system said of a local file when its content was hashed, taken just before it was
// read and unchanged when the reading ended. A later scan may take the stored hash without reading
// the file again when the file still shows these facts and they are clearly older than HashedAtNs
// (the rule is the scanner's, engine/scanner.h). Times are nanoseconds since the Unix epoch.
struct FileStamp {
  int64_t SizeBytes = 0;
  int64_t ModTimeNs = 0;     // modification time
  int64_t ChangeTimeNs = 0;  // change time (st_ctime)
  uint64_t Inode = 0;
  // The wall-clock moment just before the file was examined for hashing; for a file the daemon
  // wrote whole with a pinned modification time, the first moment its facts vouch for the content
  // (engine/scanner.h, PlacedStamp).
  int64_t HashedAtNs = 0;

  bool operator==(const FileStamp&) const = default;
};

// A row of local_files.
struct FileEntry {
  std::string Path;
  std::string SHA256;
  int64_t SizeBytes = 0;
  bool IsDirectory = false;
  Time ModTime{};
  Time SyncedAt{};
  // The facts of the hashing that gave SHA256; none when nothing tells that the hash still holds
  // (rows written before stamps were kept, folders, files that changed while they were read).
  std::optional<FileStamp> Stamp;

  bool operator==(const FileEntry&) const = default;
};

// A row of remote_files. A NULL sha256 reads as empty text.
struct RemoteEntry {
  std::string Path;
  std::string SHA256;
  int64_t SizeBytes = 0;
  bool IsDirectory = false;
  std::string UpdatedAt;  // the service's own time text, unchanged

  bool operator==(const RemoteEntry&) const = default;
};

// A remote_files row as Tx::ForEachRemoteFile reads it: the texts point into the database's own
// buffers and are valid only during the call that hands the row over. Complete is false when a
// column holds NULL (the texts and numbers of such a row read as empty and 0).
struct RemoteRowView {
  std::string_view Path;
  std::string_view SHA256;
  int64_t SizeBytes = 0;
  bool IsDirectory = false;
  std::string_view UpdatedAt;
  bool Complete = true;
};

// The kinds of queued operation. Each is stored as its text (OpKindText), the only place the text
// appears: "upload", "download", "delete_local", "delete_remote", "move_local".
enum class OpKind { kUpload, kDownload, kDeleteLocal, kDeleteRemote, kMoveLocal };

std::string_view OpKindText(OpKind kind);
// None for a text that names no kind.
std::optional<OpKind> OpKindFromText(std::string_view text);

// A row of pending_ops.
struct PendingOp {
  int64_t ID = 0;
  std::string Path;
  OpKind Kind = OpKind::kUpload;
  // For kMoveLocal: the entry's old path (Path is where it goes). Empty for the other kinds.
  std::string FromPath;
  std::string SHA256;
  int64_t SizeBytes = 0;
  int Retries = 0;
  std::string LastError;
  Time CreatedAt{};  // SQLite's current time when last added, whole seconds
  // For "download": what the download may replace. The hash of the local file it was compared
  // with, or empty text when no local file was there; none when nothing is checked.
  std::optional<std::string> LocalSHA256;
  // For "upload" and "delete_remote": the version of the path on the service the operation replaces,
  // as this device saw it when it decided on the operation; empty text when no file was there; none
  // when not known (the stored service row is taken when the operation runs).
  std::optional<std::string> BaseSHA256;
};

// One thing the daemon did, as "activity" lists it.
struct ActivityEntry {
  int64_t ID = 0;  // increasing; given by the database
  Time At{};       // whole seconds
  std::string Path;
  // "upload", "download", "delete_local", "delete_remote", "move_local", "conflict", or
  // "large_deletion" (many files deleted on the service in one run; Path "/", Cause the printed line)
  std::string Action;
  std::string Direction;  // "up" (to the service) or "down" (to this device)
  int64_t SizeBytes = 0;
  std::string Outcome;   // "done" or "failed"
  std::string Cause;     // why it failed, or what happened besides ("moved from /a.txt")
  std::string CopyPath;  // for "conflict": the conflict copy's path
};

// The activity kept: the last kMaxActivityEntries entries, none older than kActivityKeptFor.
inline constexpr int64_t kMaxActivityEntries = 10000;
inline constexpr std::chrono::hours kActivityKeptFor{24 * 30};

// The queued operations below the retry limit (the running ones included): how many of every kind,
// and the bytes still to move by the uploads and downloads among them.
struct PendingTotals {
  int64_t Files = 0;  // every kind
  int64_t Uploads = 0;
  int64_t UploadBytes = 0;
  int64_t Downloads = 0;
  int64_t DownloadBytes = 0;
};

// A folder directly inside another, as the stored rows name it: a folder row, or a folder on the
// way to a row further down.
struct StoredFolder {
  std::string Path;
  bool Local = false;   // named by a local_files row
  bool Remote = false;  // named by a remote_files row

  bool operator==(const StoredFolder&) const = default;
};

class Conn;
class Store;

// The right to carry out one pending operation, from Store::ClaimPendingOp until it is destroyed.
// While it lives, no other claim on the same operation is granted by that store. Move-only.
class OpClaim {
 public:
  OpClaim(OpClaim&& other) noexcept;
  OpClaim& operator=(OpClaim&&) = delete;
  OpClaim(const OpClaim&) = delete;
  ~OpClaim();

  // The operation as it was stored when the claim was granted.
  const PendingOp& op() const { return op_; }

 private:
  friend class Store;
  OpClaim(Store* store, PendingOp op) : store_(store), op_(std::move(op)) {}

  Store* store_;
  PendingOp op_;
};

// The store's operations on one borrowed connection: inside Store::InTransaction they all belong
// to that transaction. Valid only during the call that hands it out; used by one thread.
class Tx {
 public:
  // The change cursor. Errors: a failed read, a missing row (kNotFound), or stored text that is
  // not a whole decimal 64-bit number.
  base::Result<int64_t> ReadCursor();
  base::Status SetCursor(int64_t cursor);
  base::Status SetLastSync(Time t);

  // Records `entry` (its ID is given) and drops what falls out of the bounds.
  base::Status AddActivity(const ActivityEntry& entry);
  // The newest `limit` entries with an ID above `afterID`, oldest first.
  base::Result<std::vector<ActivityEntry>> GetActivity(int64_t afterID, int64_t limit);

  // Other values of sync_meta by key; none when the key has no row.
  base::Result<std::optional<std::string>> GetMeta(const std::string& key);
  base::Status SetMeta(const std::string& key, const std::string& value);
  // Forgets what was synced: every local and remote row and every queued operation, and the cursor
  // (back to 0). The last-sync time and other metadata stay.
  base::Status ForgetSyncedState();

  // Writes the whole row, its stamp included (none clears it).
  base::Status UpsertLocalFile(const FileEntry& entry);
  // Replaces the stamp of the file row of `path` while that row still holds the hash `sha256`;
  // nothing else of the row changes. No error when no such row exists.
  base::Status SetLocalFileStamp(const std::string& path, const std::string& sha256, const FileStamp& stamp);
  // None and no error when the path has no row.
  base::Result<std::optional<FileEntry>> GetLocalFile(const std::string& path);
  base::Status DeleteLocalFile(const std::string& path);
  // In no defined order.
  base::Result<std::vector<FileEntry>> GetAllLocalFiles();
  // The rows of `path` and of everything below it, in path order, read through the index: the cost
  // follows the rows returned, not the table. Matched byte for byte ("%" and "_" are no patterns).
  base::Result<std::vector<FileEntry>> GetLocalFilesAtOrBelow(const std::string& path);
  // Whether any local row (file or folder) is stored, without reading the rows.
  base::Result<bool> AnyLocalFile();

  base::Status UpsertRemoteFile(const std::string& path, const std::string& sha256, int64_t sizeBytes,
                                bool isDirectory, const std::string& updatedAt);
  base::Status DeleteRemoteFile(const std::string& path);
  // Empty text and no error when the path has no row; a NULL hash is an error.
  base::Result<std::string> GetRemoteFileSHA256(const std::string& path);
  // None and no error when the path has no row (or only an unreadable one).
  base::Result<std::optional<RemoteEntry>> GetRemoteFile(const std::string& path);
  // In no defined order.
  base::Result<std::vector<RemoteEntry>> GetAllRemoteFiles();
  // As GetLocalFilesAtOrBelow, for the remote rows (an unreadable row is left out).
  base::Result<std::vector<RemoteEntry>> GetRemoteFilesAtOrBelow(const std::string& path);
  // The folders directly inside `folder` ("/" for the top) that the local or remote rows name, sorted
  // by path byte for byte, at most `limit`. Reads through the index: the cost follows the rows
  // below `folder`, and nothing but the folders' names leaves the database.
  base::Result<std::vector<StoredFolder>> GetChildFolders(const std::string& folder, int64_t limit);
  // Hands every remote row to `fn`, one at a time and in no defined order, without gathering them
  // in memory; fn must not reach the database. Errors: a failure while reading.
  base::Status ForEachRemoteFile(const std::function<void(const RemoteRowView&)>& fn);

  // Delete every row whose path equals `prefix` or begins with it, matched literally and
  // byte for byte: no character of the prefix is a wildcard.
  base::Status DeleteLocalFilesByPrefix(const std::string& prefix);
  base::Status DeleteRemoteFilesByPrefix(const std::string& prefix);

  // Queues an operation, in one statement. When one of the same path and type is already queued,
  // that row is updated in place: it keeps its id (so a claim on it still covers it), takes the new
  // FromPath, SHA256, SizeBytes, LocalSHA256 and BaseSHA256, starts its retry count again at 0, clears its
  // error and moves to the end of the queue. Uses Path, Kind, FromPath, SHA256, SizeBytes, LocalSHA256
  // and BaseSHA256 of `op`. Returns the operation's id.
  base::Result<int64_t> AddPendingOp(const PendingOp& op);
  // Removes every queued operation, also those at the retry limit.
  base::Status ClearPendingOps();
  // Operations below the retry limit, in queue order (the order they were last added). Errors: a
  // failed read, or a row whose kind is no known one ("pending operation <id> (<path>): unknown
  // kind \"<text>\""), which is never run as some other kind.
  base::Result<std::vector<PendingOp>> GetPendingOps();
  // The operation of `kind` on `path` below the retry limit, if one is queued (or running).
  base::Result<std::optional<PendingOp>> GetPendingOp(const std::string& path, OpKind kind);
  // Removes the claimed operation, unless it was added again with other content (another hash, size
  // or old path) since the claim: then it stays queued for another run. True when removed.
  base::Result<bool> CompletePendingOp(const OpClaim& claim);
  // Counts a failure of the claimed operation and records `message`, unless it was added again
  // with other content since the claim (that new content has not failed yet). True when counted.
  base::Result<bool> FailPendingOp(const OpClaim& claim, const std::string& message);
  // Records `message` as the claimed operation's last error without counting a failure (a
  // failure that was not the operation's own, such as the service being unreachable), unless it
  // was added again with other content since the claim. True when recorded.
  base::Result<bool> NotePendingOpError(const OpClaim& claim, const std::string& message);
  // Operations that reached the retry limit, in queue order: no longer handed out, waiting for
  // RearmStuckOps or to be added again.
  base::Result<std::vector<PendingOp>> GetStuckOps();
  // Starts the retry count of every operation at the retry limit again at 0, so that they are
  // handed out again; their last errors stay. Returns how many there were.
  base::Result<int> RearmStuckOps();

 private:
  friend class Store;
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

class Store {
 public:
  // Creates the file's folder (and missing parents) with mode 0700, opens or creates the database
  // in write-ahead-log mode with a 5000 ms busy timeout, creates missing tables and metadata rows,
  // and brings a database of an earlier layout up to date in one transaction (existing rows kept).
  // Errors: "create state dir: ...", "open state db: ...", "migrate state db: ..." (also for a
  // database written by a newer version of the daemon).
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection. Call it when no other operation is running; operations after it fail.
  base::Status Close();

  // Gives back memory the store holds while nothing is being done: closes the idle connections
  // but one (each keeps its own page cache and schema) and empties the page cache of that one.
  // Operations after it work as before, reading again what they need. Thread-safe.
  void ReleaseMemory();

  // Runs `fn` inside one write transaction (BEGIN IMMEDIATE ... COMMIT) on one connection: either
  // all its changes are stored or, when fn returns an error or the commit fails, none is. Batching
  // many writes in one transaction costs one flush to disk instead of one per write.
  // fn must reach the database only through `tx`: a write through the store itself would wait for
  // this transaction's lock and fail after the busy timeout. Claims may be completed or failed
  // through `tx`. Errors: fn's own error unchanged, or "begin transaction: ..." / "commit: ...".
  // Blocking: waits up to the busy timeout for another writer to finish.
  base::Status InTransaction(const std::function<base::Status(Tx& tx)>& fn);

  // The change cursor, soft: 0 when missing, unreadable or without a number (the stored text is read
  // as a decimal integer, leading blanks skipped, anything after the number ignored). For status
  // only; the engine reads it with ReadCursor.
  int64_t GetCursor();
  base::Result<int64_t> ReadCursor();
  base::Status SetCursor(int64_t cursor);
  // The time of the last full reconciliation as stored, or empty text.
  std::string GetLastSync();
  base::Status SetLastSync(Time t);
  // The time of the newest change carried out in either direction (the newest activity entry that
  // is done), kept in sync_meta as such entries are added; empty text when there is none or on any
  // failure. For status only: the cost does not grow with the activity.
  std::string GetLastChange();

  base::Status UpsertLocalFile(const FileEntry& entry);
  base::Status SetLocalFileStamp(const std::string& path, const std::string& sha256, const FileStamp& stamp);
  base::Result<std::optional<FileEntry>> GetLocalFile(const std::string& path);
  base::Status DeleteLocalFile(const std::string& path);
  base::Result<std::vector<FileEntry>> GetAllLocalFiles();
  base::Result<std::vector<FileEntry>> GetLocalFilesAtOrBelow(const std::string& path);

  base::Status UpsertRemoteFile(const std::string& path, const std::string& sha256, int64_t sizeBytes,
                                bool isDirectory, const std::string& updatedAt);
  base::Status DeleteRemoteFile(const std::string& path);
  base::Result<std::string> GetRemoteFileSHA256(const std::string& path);
  base::Result<std::optional<RemoteEntry>> GetRemoteFile(const std::string& path);
  base::Result<std::vector<RemoteEntry>> GetAllRemoteFiles();
  base::Result<std::vector<RemoteEntry>> GetRemoteFilesAtOrBelow(const std::string& path);
  base::Result<std::vector<StoredFolder>> GetChildFolders(const std::string& folder, int64_t limit);

  base::Status DeleteLocalFilesByPrefix(const std::string& prefix);
  base::Status DeleteRemoteFilesByPrefix(const std::string& prefix);

  // See Tx for these.
  base::Status AddActivity(const ActivityEntry& entry);
  base::Result<std::vector<ActivityEntry>> GetActivity(int64_t afterID, int64_t limit);
  base::Result<int64_t> AddPendingOp(const PendingOp& op);
  base::Result<std::vector<PendingOp>> GetPendingOps();
  base::Result<std::optional<PendingOp>> GetPendingOp(const std::string& path, OpKind kind);
  base::Result<bool> CompletePendingOp(const OpClaim& claim);
  base::Result<bool> FailPendingOp(const OpClaim& claim, const std::string& message);
  base::Result<bool> NotePendingOpError(const OpClaim& claim, const std::string& message);
  base::Result<std::vector<PendingOp>> GetStuckOps();
  base::Result<int> RearmStuckOps();

  // Claims operation `id` for the caller, so that two transfer tasks never carry out one operation.
  // None when it is claimed already, gone, or at the retry limit. The claim returns the operation
  // as stored now and ends when the OpClaim is destroyed, also when the task fails or stops.
  base::Result<std::optional<OpClaim>> ClaimPendingOp(int64_t id);

  // The pending work below the retry limit, read from totals the database keeps as the queue
  // changes, so the cost does not grow with the queue. All zero on any failure.
  PendingTotals GetPendingTotals();
  // Operations below the retry limit; 0 on any failure.
  int PendingUploadCount();
  int PendingDownloadCount();

  // How many rows the store's queries have returned since it was opened: lets tests and
  // benchmarks see that a piece of work reads only the rows it concerns. Thread-safe.
  int64_t RowsRead() const { return rowsRead_.load(std::memory_order_relaxed); }
  // How many steps the store's statements have taken through a whole table or index (a scan that no
  // index narrowed) since it was opened: work that should follow what changed takes none. Thread-safe.
  int64_t FullScanSteps() const { return fullScanSteps_.load(std::memory_order_relaxed); }

  // The file the store was opened on.
  const std::string& path() const { return path_; }

 private:
  friend class OpClaim;
  class Lease;
  explicit Store(std::string path);

  base::Result<Lease> acquire();
  void release(std::unique_ptr<Conn> conn);
  void unclaim(int64_t id);
  template <typename F>
  auto withTx(F&& f);
  std::optional<std::string> metaValue(const char* key);

  const std::string path_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<int64_t> claimed_ GUARDED_BY(mu_);
  std::atomic<int64_t> rowsRead_{0};
  std::atomic<int64_t> fullScanSteps_{0};
};

}  // namespace state
