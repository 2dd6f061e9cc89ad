#pragma once

// Store is the daemon's memory between runs: the SQLite database "sync-state.db" with what the
// engine last synced of each local entry (local_files), what the service last said of each remote
// entry (remote_files), the queue of operations still to carry out (pending_ops) and two values of
// sync metadata (sync_meta: the change cursor and the time of the last full reconciliation).
//
// Threads: every operation may be called from any thread at any time. The store keeps a small pool
// of connections to the one file; each operation borrows one for its statement. There is no lock
// around the data: each statement is its own implicit transaction, write-ahead logging lets reads go
// on beside a writer, and a statement that meets another writer's lock waits up to 5 seconds
// before it fails with SQLite's "database is locked".
// Ownership: the daemon's start-up owns the store and closes it last.
// Errors: writes return SQLite's own error text unchanged. Reads that feed the status and the
// engine's bookkeeping fail soft: GetCursor gives 0, GetLastSync empty text, the counts 0, and
// unreadable rows are left out of the lists.
// Nothing is cached in memory: every call reads or writes the database.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "state/time.h"

struct sqlite3;

namespace state {

// An operation whose retry count has reached this is no longer handed out nor counted; its row stays.
inline constexpr int kMaxRetries = 5;

// A row of local_files.
struct FileEntry {
  std::string Path;
  std::string SHA256;
  int64_t SizeBytes = 0;
  bool IsDirectory = false;
  Time ModTime{};
  Time SyncedAt{};

  bool operator==(const FileEntry&) const = default;
};

// A row of pending_ops. OpType is one of "upload", "download", "delete_local", "delete_remote",
// "move_local"; for "move_local" SHA256 holds the entry's old path.
struct PendingOp {
  int64_t ID = 0;
  std::string Path;
  std::string OpType;
  std::string SHA256;
  int64_t SizeBytes = 0;
  int Retries = 0;
  std::string LastError;
  Time CreatedAt{};  // SQLite's current time at insertion, whole seconds
};

class Store {
 public:
  // Creates the file's folder (and missing parents) with mode 0700, opens or creates the database
  // in write-ahead-log mode with a 5000 ms busy timeout, and creates missing tables and metadata
  // rows. Errors: "create state dir: ...", "open state db: ...", "migrate state db: ...".
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection. Call it when no other operation is running; operations after it fail.
  base::Status Close();

  // The change cursor: the stored text read as a decimal integer (leading blanks skipped, anything
  // after the number ignored); 0 when missing, unreadable or without a number.
  int64_t GetCursor();
  base::Status SetCursor(int64_t cursor);
  // The time of the last full reconciliation as stored, or empty text.
  std::string GetLastSync();
  base::Status SetLastSync(Time t);

  base::Status UpsertLocalFile(const FileEntry& entry);
  // None and no error when the path has no row.
  base::Result<std::optional<FileEntry>> GetLocalFile(const std::string& path);
  base::Status DeleteLocalFile(const std::string& path);
  // In no defined order; rows that cannot be read are skipped.
  base::Result<std::vector<FileEntry>> GetAllLocalFiles();

  base::Status UpsertRemoteFile(const std::string& path, const std::string& sha256, int64_t sizeBytes,
                                bool isDirectory, const std::string& updatedAt);
  base::Status DeleteRemoteFile(const std::string& path);
  // Empty text and no error when the path has no row; a NULL hash is an error.
  base::Result<std::string> GetRemoteFileSHA256(const std::string& path);

  // Delete every row whose path equals `prefix` or begins with it, matched literally and
  // byte for byte: no character of the prefix is a wildcard.
  base::Status DeleteLocalFilesByPrefix(const std::string& prefix);
  base::Status DeleteRemoteFilesByPrefix(const std::string& prefix);

  // Replaces any operation of the same path and type by a new one at the end of the queue, with
  // retries 0. Uses Path, OpType, SHA256 and SizeBytes of `op`.
  base::Status AddPendingOp(const PendingOp& op);
  // Operations below the retry limit, oldest first (by creation second, then by id).
  base::Result<std::vector<PendingOp>> GetPendingOps();
  base::Status CompletePendingOp(int64_t id);
  base::Status FailPendingOp(int64_t id, const std::string& message);
  // Operations below the retry limit; 0 on any failure.
  int PendingUploadCount();
  int PendingDownloadCount();

  // The file the store was opened on.
  const std::string& path() const { return path_; }

 private:
  class Conn;
  class Lease;
  explicit Store(std::string path);

  base::Result<Lease> acquire();
  void release(std::unique_ptr<Conn> conn);
  int countOps(const char* sql);
  std::optional<std::string> metaValue(const char* sql);

  const std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace state
