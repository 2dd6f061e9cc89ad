#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metadata_store.h"

namespace server {

class PgConnection;  // one libpq connection

// The metadata store in a PostgreSQL database, shared by any number of service instances and
// administrative commands. The behaviour is that of SqliteStore; what differs is how it holds when
// several processes write at once:
// - every write that touches a user's records first locks that user's row, so the checks of a
//   conditional write and the write itself see no other writer of that user in between;
// - the change log's `id` is taken from a counter row locked until the commit, so ids become visible
//   in their order and a reader that has seen id N never later meets a smaller one (the price: the
//   last step of commits that append changes, from the counter to the commit, runs one at a time);
// - a content's collection excludes, with one database lock, every upload hold and commit that could
//   refer to it between the check and the removal;
// - each commit that appends changes sends a notification ("nimbrel_changes") that WatchChanges
//   passes on, so that every instance's event streams wake up at once.
//
// Threads: a small pool of connections; each call takes one for its whole transaction. A broken
// connection is opened again on its next use.
// Errors: as MetadataStore; the database's message is kept in the error's text (libpq's messages may
// name the host and port, never a password, which the URI cannot hold).
class PostgresStore : public MetadataStore {
 public:
  // `uri` is a libpq connection URI ("postgresql://USER@HOST:PORT/DB?..."). A password inside it is
  // refused: libpq takes one from PGPASSWORD or a password file (PGPASSFILE, ~/.pgpass) instead, so
  // that it never sits on a command line. Makes or upgrades the schema (safe with several instances
  // starting at once).
  static base::Result<std::unique_ptr<PostgresStore>> Open(const std::string& uri, int connections = 4);
  ~PostgresStore() override;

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
  base::Result<DeleteResult> DeletePath(const std::string& user_id, const std::string& path,
                                        const ExpectedVersion& base, const std::string& device_id = "",
                                        std::optional<std::int64_t> unchanged_since = std::nullopt) override;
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
  std::unique_ptr<ChangeWatch> WatchChanges(std::function<void()> wake) override;
  std::unique_ptr<JobLease> LeadJobs(const std::string& name) override;
  std::unique_ptr<SignInLimits> SharedSignInLimits(int max_failures, std::int64_t window_seconds) override;

  void SetClockForTest(std::function<std::int64_t()> now);

  class Lease;
  class Limits;

 private:
  class Watch;
  PostgresStore(std::string uri, std::vector<std::unique_ptr<PgConnection>> pool);
  // A connection for one call; back into the pool when the holder goes.
  struct Held {
    Held(PostgresStore* s, std::unique_ptr<PgConnection> c);
    Held(Held&&) noexcept = default;
    ~Held();
    PostgresStore* store;
    std::unique_ptr<PgConnection> conn;
  };
  base::Result<Held> take();
  std::int64_t nowUnix();

  const std::string uri_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConnection>> idle_;  // guarded by mu_
  std::function<std::int64_t()> clock_;              // guarded by mu_
};

// Whether a --metadata value names a PostgreSQL database ("postgresql://" or "postgres://").
bool IsPostgresUri(const std::string& value);

}  // namespace server
