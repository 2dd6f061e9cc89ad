#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "metadata_store.h"

// Declared at global scope on purpose: inside the namespace it would name a different type,
// server::sqlite3. Only a pointer is needed here, so includers do not need the SQLite header.
struct sqlite3;

namespace server {

// The metadata store in one SQLite file (write-ahead log, 5-second busy timeout), shared safely by the
// running service and the administrative commands in other processes.
//
// Threads: one connection for writes and the reads inside them, used under mu_ (every write runs in a
// BEGIN IMMEDIATE transaction), and one for plain reads under read_mu_.
class SqliteStore : public MetadataStore {
 public:
  // The way to get an instance, since the constructor is private; a failed open comes back as an
  // error instead of a half-built object.
  static base::Result<std::unique_ptr<SqliteStore>> Open(const std::string& file);
  ~SqliteStore() override;

  base::Result<User> AddUser(const std::string& email, const std::string& handle,
                             const std::string& password_hash) override;
  base::Result<User> FindUserByEmail(const std::string& email) override;
  base::Result<User> FindUserById(const std::string& id) override;
  base::Result<std::vector<User>> ListUsers() override;
  base::Status SetPassword(const std::string& user_id, const std::string& password_hash) override;
  base::Status CreateSession(const std::string& user_id, const std::string& access_hash,
                             std::int64_t access_expires, const std::string& refresh_hash,
                             std::int64_t refresh_expires) override;
  base::Result<std::string> UserForAccess(const std::string& access_hash, std::int64_t now) override;
  base::Result<std::string> RotateRefresh(const std::string& refresh_hash, std::int64_t now,
                                          const std::string& new_access_hash, std::int64_t access_expires,
                                          const std::string& new_refresh_hash,
                                          std::int64_t refresh_expires) override;
  base::Status RevokeSessionOfAccess(const std::string& access_hash) override;
  base::Result<Manifest> FullManifest(const std::string& user_id) override;
  base::Status VisitManifest(const std::string& user_id, const std::function<void(std::int64_t)>& cursor,
                             const std::function<void(const FileEntry&)>& file) override;
  base::Result<ChangePage> ChangesSince(const std::string& user_id, std::int64_t since) override;
  base::Result<std::optional<FileEntry>> GetFile(const std::string& user_id,
                                                 const std::string& path) override;
  base::Result<EnsureOutcome> EnsureRecord(const std::string& user_id, const std::string& path,
                                           bool is_directory, const std::string& mime_type,
                                           std::optional<Change>* change) override;
  base::Result<CommitResult> CommitContent(const std::string& user_id, const std::string& path,
                                           const std::string& sha256, std::int64_t size_bytes,
                                           const std::string& mime_type, const ExpectedVersion& base,
                                           const std::string& device_id = "") override;
  // One transaction and one flush for the whole batch.
  base::Result<std::vector<base::Result<CommitResult>>> CommitContents(
      const std::vector<ContentCommit>& batch) override;
  // Contents of up to 16 KiB are kept in the database: for a small file, the flushes of a file of
  // its own and of its folder cost more than the transfer; a larger one is written twice in the
  // database (log and checkpoint), which costs more than the flushes.
  static constexpr std::int64_t kInlineContentLimit = 16 * 1024;
  std::int64_t InlineContentLimit() const override { return kInlineContentLimit; }
  base::Result<std::optional<std::string>> InlineContent(const std::string& sha256) override;
  base::Result<DeleteResult> DeletePath(const std::string& user_id, const std::string& path,
                                        const ExpectedVersion& base,
                                        const std::string& device_id = "") override;
  base::Result<Change> MovePath(const std::string& user_id, const std::string& from,
                                const std::string& to) override;
  base::Status SetCursor(const std::string& user_id, const std::string& device_id,
                         std::int64_t cursor) override;
  base::Status SetKeepSeconds(std::int64_t seconds) override;
  base::Result<std::int64_t> KeepSeconds() override;
  base::Result<std::vector<FileVersion>> ListVersions(const std::string& user_id,
                                                      const std::string& path) override;
  base::Result<std::vector<TrashEntry>> ListTrash(const std::string& user_id, const std::string& folder,
                                                  std::int64_t since) override;
  base::Result<RestoreResult> Restore(const std::string& user_id, const std::string& path,
                                      std::optional<std::int64_t> version, const ExpectedVersion& base,
                                      const std::string& device_id) override;
  base::Result<std::int64_t> ExpireHistory(std::int64_t now, int limit) override;
  base::Result<std::int64_t> TrimChanges(std::int64_t now, std::int64_t max_age_seconds,
                                         std::int64_t max_rows, int limit) override;
  base::Result<std::int64_t> HoldContent(const std::string& sha256, std::int64_t until) override;
  base::Status ReleaseContent(std::int64_t hold_id) override;
  base::Result<CollectResult> CollectContent(int limit,
                                             const std::function<bool(const std::string&)>& remove) override;
  base::Result<std::vector<Change>> ChangesAfterId(std::int64_t id, int limit) override;
  base::Result<std::int64_t> LastChangeId() override;

  // Seconds since the epoch as the history sees them (when versions end, entries are deleted, and
  // what is still kept); the system clock unless a test sets another.
  void SetClockForTest(std::function<std::int64_t()> now);

 private:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  std::int64_t nowUnix();  // under mu_
  // The earliest end time of a version (or deletion time of an entry) still kept; under mu_.
  base::Result<std::int64_t> keptSince(std::int64_t now);

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
  // Reads that need no snapshot shared with a write go here, so that they never wait for a flush.
  std::mutex read_mu_;
  sqlite3* reader_ = nullptr;            // guarded by read_mu_
  std::function<std::int64_t()> clock_;  // guarded by mu_
};

// The current time as RFC 3339 text in UTC with whole seconds, e.g. "2026-12-15T05:30:00Z".
std::string NowRfc3339();

}  // namespace server
