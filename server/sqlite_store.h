/*
 * Declares a store that keeps users, their sign-in sessions, their file records and a numbered
 * change log for each user. Open hands out the instance, and calls on it report failure through
 * the returned Result or Status. Content commits, deletes and moves that take effect add entries
 * to the user's log. A client reads FullManifest once, keeps its cursor, and passes that to
 * ChangesSince to continue, while ChangesAfterId follows one id order across users.
 */
#pragma once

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
// Threads: one connection, used under mu_; every write runs in a BEGIN IMMEDIATE transaction.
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
  // The bound is exclusive: since 3 yields entries from seq 4 on.
  base::Result<ChangePage> ChangesSince(const std::string& user_id, std::int64_t since) override;
  base::Result<std::optional<FileEntry>> GetFile(const std::string& user_id,
                                                 const std::string& path) override;
  base::Result<EnsureOutcome> EnsureRecord(const std::string& user_id, const std::string& path,
                                           bool is_directory, const std::string& mime_type,
                                           std::optional<Change>* change) override;
  base::Result<CommitResult> CommitContent(const std::string& user_id, const std::string& path,
                                           const std::string& sha256, std::int64_t size_bytes,
                                           const std::string& mime_type,
                                           const ExpectedVersion& base) override;
  base::Result<DeleteResult> DeletePath(const std::string& user_id, const std::string& path,
                                        const ExpectedVersion& base) override;
  base::Result<Change> MovePath(const std::string& user_id, const std::string& from,
                                const std::string& to) override;
  base::Status SetCursor(const std::string& user_id, const std::string& device_id,
                         std::int64_t cursor) override;
  base::Result<std::vector<Change>> ChangesAfterId(std::int64_t id, int limit) override;
  base::Result<std::int64_t> LastChangeId() override;

 private:
  // Takes a connection that is already open and does nothing else, so work that can fail belongs
  // in Open.
  explicit SqliteStore(sqlite3* db) : db_(db) {}

  // Also makes the class non-copyable, so two objects cannot end up holding the same db_.
  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
};

// The current time as RFC 3339 text in UTC with whole seconds, e.g. "2026-12-15T05:30:00Z".
std::string NowRfc3339();

}  // namespace server
