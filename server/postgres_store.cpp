/*
 * Keeps accounts, sessions, file records, versions, trash and the change log in PostgreSQL, for
 * several server processes that share one database. A method borrows a connection with take(),
 * opens a Tx on it when several statements belong together, and works through helper functions
 * that run inside the caller's transaction. Writers to a user's files lock the user's row first,
 * then the shared content lock where they need it, and the change counter last; keep that order,
 * or two writers can wait on each other. appendChange numbers a change and sends the notification
 * that wakes the watchers. Watch and Lease use connections of their own.
 */
#include "postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "crypto.h"
#include "paths.h"
#include "rfc3339.h"
#include "sqlite_store.h"  // NowRfc3339

namespace server {
namespace {

// Paths compare byte by byte (COLLATE "C"), whatever the database's locale: the range "path/" ..
// "path0" must hold exactly the paths below a folder.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  handle TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  last_seq BIGINT NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE sessions (
  id BIGSERIAL PRIMARY KEY,
  user_id TEXT NOT NULL,
  refresh_hash TEXT NOT NULL UNIQUE,
  refresh_expires BIGINT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE access_tokens (hash TEXT PRIMARY KEY, session_id BIGINT NOT NULL, expires BIGINT NOT NULL);
CREATE INDEX access_tokens_session ON access_tokens(session_id);
CREATE TABLE files (
  user_id TEXT NOT NULL,
  path TEXT COLLATE "C" NOT NULL,
  is_directory BOOLEAN NOT NULL,
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes BIGINT NOT NULL DEFAULT 0,
  mime_type TEXT NOT NULL DEFAULT '',
  committed BOOLEAN NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, path)
);
CREATE INDEX files_sha ON files(sha256);
CREATE TABLE change_counter (one BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (one), last_id BIGINT NOT NULL);
INSERT INTO change_counter (last_id) VALUES (0);
CREATE TABLE changes (
  id BIGINT PRIMARY KEY,
  user_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  path TEXT COLLATE "C" NOT NULL,
  change_type TEXT NOT NULL,
  old_path TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes BIGINT NOT NULL DEFAULT 0,
  is_directory BOOLEAN NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, seq)
);
CREATE TABLE cursors (
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  cursor BIGINT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE versions (
  id BIGSERIAL PRIMARY KEY,
  user_id TEXT NOT NULL,
  path TEXT COLLATE "C" NOT NULL,
  version BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  size_bytes BIGINT NOT NULL,
  mime_type TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  ended BIGINT,
  UNIQUE (user_id, path, version)
);
CREATE UNIQUE INDEX versions_current ON versions(user_id, path) WHERE ended IS NULL;
CREATE INDEX versions_ended ON versions(ended) WHERE ended IS NOT NULL;
CREATE INDEX versions_sha ON versions(sha256);
CREATE TABLE version_counters (
  user_id TEXT NOT NULL,
  path TEXT COLLATE "C" NOT NULL,
  last_version BIGINT NOT NULL,
  PRIMARY KEY (user_id, path)
);
CREATE TABLE trash (
  id BIGSERIAL PRIMARY KEY,
  user_id TEXT NOT NULL,
  path TEXT COLLATE "C" NOT NULL,
  is_directory BOOLEAN NOT NULL,
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes BIGINT NOT NULL DEFAULT 0,
  device_id TEXT NOT NULL DEFAULT '',
  deleted_at TEXT NOT NULL,
  deleted BIGINT NOT NULL
);
CREATE INDEX trash_path ON trash(user_id, path);
CREATE INDEX trash_deleted ON trash(deleted);
CREATE TABLE content_holds (id BIGSERIAL PRIMARY KEY, sha256 TEXT NOT NULL, until BIGINT NOT NULL);
CREATE INDEX content_holds_sha ON content_holds(sha256);
CREATE TABLE content_candidates (sha256 TEXT PRIMARY KEY);
)sql",
    // 2: the sign-in attempts of every instance: failures within the window, and attempts in flight
    // (not failed yet), which count too.
    R"sql(
CREATE TABLE sign_in_attempts (
  id BIGSERIAL PRIMARY KEY,
  key TEXT NOT NULL,
  at BIGINT NOT NULL,
  failed BOOLEAN NOT NULL
);
CREATE INDEX sign_in_attempts_key ON sign_in_attempts(key, failed, at);
CREATE INDEX sign_in_attempts_at ON sign_in_attempts(at);
)sql",
    // 3: the change log is trimmed (TrimChanges); each account keeps up to where.
    R"sql(
ALTER TABLE users ADD COLUMN trimmed_seq BIGINT NOT NULL DEFAULT 0;
CREATE INDEX changes_age ON changes(user_id, created_at);
)sql",
    // 4: whether anything at or below a path changed after a position (a folder's conditional
    // deletion) is read through the paths, a move's old one included, with the position alongside.
    R"sql(
CREATE INDEX changes_path ON changes(user_id, path, seq);
CREATE INDEX changes_old_path ON changes(user_id, (old_path COLLATE "C"), seq) WHERE old_path <> '';
)sql",
};

// Keys of the database-wide advisory locks (pg_advisory_*): one for the schema's upgrade, one between
// the content collector and what may refer to a content, and one per background job (kJobs + hash).
constexpr std::int64_t kSchemaLock = 0x6e696d6272656c01;
constexpr std::int64_t kContentLock = 0x6e696d6272656c02;
constexpr std::int64_t kJobsLock = 0x6e696d6272656c10;

// This is 2,592,000 seconds. parseKeep falls back to it while the settings table has no row for
// the keep time.
constexpr std::int64_t kDefaultKeepSeconds = 30 * 24 * 3600;

// ASCII lower case: e-mail addresses compare without regard to ASCII case, as in the SQLite store.
std::string emailKey(const std::string& email) {
  std::string out = email;
  // Only the letters A to Z change, so the bytes of other UTF-8 characters stay as they are. The
  // result is what the UNIQUE constraint on email_key compares, so AddUser and FindUserByEmail
  // must both build it here.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A query's parameters, all sent as text (the server converts them to the column's type).
class Params {
 public:
  // The order of the calls gives the position in the statement: the first Add is $1. NULL cannot
  // be sent through this class; an empty string arrives as an empty text.
  Params& Add(const std::string& v) {
    values_.push_back(v);
    return *this;
  }
  // Without this overload a string literal would pick the bool one, because the built-in
  // conversion from a pointer wins over the one to std::string, and "true" would be sent.
  Params& Add(const char* v) { return Add(std::string(v)); }
  Params& Add(std::int64_t v) { return Add(std::to_string(v)); }
  Params& Add(int v) { return Add(std::to_string(v)); }
  Params& Add(bool v) { return Add(std::string(v ? "true" : "false")); }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// A query's result, cleared when it goes.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  // The source is left with null, so that its destructor clears nothing and the result is freed
  // once.
  Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  // The swap hands the old result to the source, whose destructor then frees it.
  Rows& operator=(Rows&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  ~Rows() {
    if (r_) PQclear(r_);
  }
  int size() const { return PQntuples(r_); }
  bool empty() const { return size() == 0; }
  // A NULL column reads as an empty string, since libpq reports it with length 0.
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  // NULL reads as 0. The sign-in limit relies on this: MIN(at) over no failures is NULL.
  std::int64_t Int(int row, int col) const {
    if (PQgetisnull(r_, row, col)) return 0;
    return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
  }
  // The text format sends a boolean as t or f. A NULL column gives an empty string and so reads as
  // false.
  bool Bool(int row, int col) const { return PQgetvalue(r_, row, col)[0] == 't'; }
  // PQcmdTuples returns the count as text, and an empty text, read as 0, for a command that has no
  // count.
  std::int64_t Affected() const { return std::strtoll(PQcmdTuples(r_), nullptr, 10); }

 private:
  PGresult* r_;
};

constexpr const char* kUniqueViolation = "23505";

}  // namespace

// One connection of the pool.
class PgConnection {
 public:
  // Takes ownership of the connection, which may be null or may have failed to connect: PQfinish
  // accepts null, and libpq wants it called after a failed attempt too.
  explicit PgConnection(PGconn* c) : c_(c) {}
  ~PgConnection() { PQfinish(c_); }

  PGconn* raw() { return c_; }
  // Opens the connection again when it broke.
  base::Status Ensure() {
    // PQstatus only reads what libpq knows already, so a healthy connection costs no round trip
    // here. PQreset connects again with the same parameters, but what belonged to the old session,
    // such as a LISTEN or a session-level lock, is gone afterwards. Watch and Lease therefore
    // replace a broken connection themselves.
    if (PQstatus(c_) == CONNECTION_OK) return {};
    PQreset(c_);
    if (PQstatus(c_) != CONNECTION_OK) return base::Error(std::string("reconnect: ") + PQerrorMessage(c_));
    return {};
  }

  // Runs one statement with its parameters; `what` names it in an error. `sqlstate` (when given) gets
  // the failure's SQLSTATE code.
  base::Result<Rows> Exec(std::string_view what, const char* sql, const Params& params = Params(),
                          std::string* sqlstate = nullptr) {
    // These pointers lead into the strings of params, which must live until the call returns. No
    // types are sent, so the server infers each one from its place in the statement; that is why
    // some statements cast, as in $1::bigint.
    std::vector<const char*> values;
    for (const auto& v : params.values()) values.push_back(v.c_str());
    PGresult* r =
        PQexecParams(c_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    // Owned before anything returns, so that a failed result is freed as well. The pointer can be
    // null when libpq runs out of memory; PQresultStatus then reports a fatal error, and the
    // message is read from the connection instead.
    Rows rows(r);
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return rows;
    if (sqlstate) {
      // A failure that does not come from the server, such as a lost connection, has no SQLSTATE.
      // The caller then gets an empty string, which matches no code.
      const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      *sqlstate = code ? code : "";
    }
    std::string msg = r ? PQresultErrorMessage(r) : PQerrorMessage(c_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return base::Error(std::string(what) + ": " + msg);
  }
  base::Status Run(std::string_view what, const char* sql, const Params& params = Params()) {
    auto r = Exec(what, sql, params);
    if (!r) return r.error();
    return {};
  }

 private:
  PGconn* c_;
};

namespace {

using Conn = PgConnection;

// A transaction that rolls back unless committed. Read Committed: every writer of a user first
// locks the user's row (lockUser), which orders them; readers see one snapshot per statement, and
// readers that need one snapshot for several statements open a repeatable-read transaction.
class Tx {
 public:
  // A constructor cannot return the failure of BEGIN, so it is kept for Begun, which callers check
  // before their first statement; without an open transaction each statement would commit by
  // itself. The snapshot form is read-only. A writer could not use one anyway, as it would not see
  // what was committed while it waited for a lock.
  Tx(Conn& c, bool snapshot = false) : c_(c) {
    auto s =
        c_.Run("begin transaction", snapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN");
    if (!s) error_ = s.error();
    open_ = s.has_value();
  }
  // Callers declare the borrowed connection before the Tx, so this runs first and the connection
  // goes back to the pool with no transaction open. An early return thus undoes the writes and
  // frees the row locks and transaction-level advisory locks.
  ~Tx() {
    if (open_) (void)c_.Run("rollback", "ROLLBACK");
  }
  base::Status Begun() const {
    if (!open_) return error_;
    return {};
  }
  // Callers must return at the first failed statement and not come here after one: PostgreSQL
  // answers COMMIT in a failed transaction with a rollback, and that does not count as an error.
  // The flag is cleared whatever the answer, since the transaction is over either way.
  base::Status Commit() {
    auto s = c_.Run("commit", "COMMIT");
    open_ = false;
    return s;
  }

 private:
  Conn& c_;
  bool open_ = false;
  base::Error error_{""};
};

// Orders the writers of one user (in every process): held until the transaction ends.
base::Status lockUser(Conn& c, const std::string& user) {
  // A writer that had to wait sees the other one's changes in its next statements, because Read
  // Committed takes a fresh snapshot for each. Checks made after this call therefore hold until
  // the commit, as long as the other writers lock the row too. An unknown id locks nothing and is
  // no error here; appendChange reports it.
  return c.Run("lock account", "SELECT 1 FROM users WHERE id = $1 FOR UPDATE", Params().Add(user));
}

// Keeps the content collector out until the transaction ends: taken by everything that holds or
// refers to a content, exclusively by the collector.
base::Status shareContent(Conn& c) {
  // Shared holders do not exclude each other, so commits of different users run side by side and
  // only the collector's exclusive lock stands against them. The end of the transaction frees the
  // lock; there is no unlock to forget.
  return c.Run("lock contents", "SELECT pg_advisory_xact_lock_shared($1::bigint)",
               Params().Add(kContentLock));
}

// readFile takes these columns by position, so a column added, removed or moved here needs the
// same change there.
constexpr const char* kFileColumns =
    "path, is_directory, sha256, size_bytes, mime_type, updated_at, committed";

FileEntry readFile(const Rows& r, int i) {
  FileEntry f;
  f.path = r.Text(i, 0);
  f.is_directory = r.Bool(i, 1);
  f.sha256 = r.Text(i, 2);
  f.size_bytes = r.Int(i, 3);
  f.mime_type = r.Text(i, 4);
  f.updated_at = r.Text(i, 5);
  f.committed = r.Bool(i, 6);
  return f;
}

// readChange takes these columns by position, from 0 for id to 9 for created_at.
constexpr const char* kChangeColumns =
    "id, user_id, seq, path, change_type, old_path, sha256, size_bytes, is_directory, created_at";

Change readChange(const Rows& r, int i) {
  Change c;
  c.id = r.Int(i, 0);
  c.user_id = r.Text(i, 1);
  c.seq = r.Int(i, 2);
  c.path = r.Text(i, 3);
  c.change_type = r.Text(i, 4);
  c.old_path = r.Text(i, 5);
  c.sha256 = r.Text(i, 6);
  c.size_bytes = r.Int(i, 7);
  c.is_directory = r.Bool(i, 8);
  c.created_at = r.Text(i, 9);
  return c;
}

// Appends a change inside the caller's transaction and fills in its id, seq and time. The user's row
// (locked already) gives the seq; the counter row, locked from here to the commit, gives the id, so
// that no change with a smaller id can become visible after this one.
base::Status appendChange(Conn& db, Change& c) {
  // An account at 41 gets 42 for this change. A rollback takes the number back, so an account's
  // numbers have no gaps, and TrimChanges counts on that.
  auto seq = db.Exec("advance change log",
                     "UPDATE users SET last_seq = last_seq + 1 WHERE id = $1 RETURNING last_seq",
                     Params().Add(c.user_id));
  if (!seq) return seq.error();
  if (seq->empty()) return base::Error("advance change log: no such user", base::ErrorCode::kNotFound);
  c.seq = seq->Int(0, 0);
  // From here to the commit, other transactions that append a change wait, whatever their user.
  // Without the wait, id 8 could be committed before id 7, and a reader of ChangesAfterId that had
  // moved on to 8 would never see 7.
  auto id = db.Exec("number change", "UPDATE change_counter SET last_id = last_id + 1 RETURNING last_id");
  if (!id) return id.error();
  if (id->empty()) return base::Error("number change: the change counter is missing");
  c.id = id->Int(0, 0);
  c.created_at = NowRfc3339();
  if (auto s =
          db.Run("append change",
                 "INSERT INTO changes (id, user_id, seq, path, change_type, old_path, sha256, size_bytes, "
                 "is_directory, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                 Params()
                     .Add(c.id)
                     .Add(c.user_id)
                     .Add(c.seq)
                     .Add(c.path)
                     .Add(c.change_type)
                     .Add(c.old_path)
                     .Add(c.sha256)
                     .Add(c.size_bytes)
                     .Add(c.is_directory)
                     .Add(c.created_at));
      !s) {
    return s;
  }
  // Sent at the commit, once however many changes the transaction appended.
  return db.Run("notify", "SELECT pg_notify('nimbrel_changes', '')");
}

// The character 0 is the byte right after the slash, so for "/a" the range from "/a/" to "/a0"
// holds "/a/b" and "/a/b/c" but neither "/ab" nor "/a-b". Descending order puts entries before the
// folder that holds them and the path itself last; DeletePath needs both. Files still waiting for
// content are included.
base::Result<std::vector<FileEntry>> subtree(Conn& db, const std::string& user, const std::string& path) {
  std::string sql =
      std::string("SELECT ") + kFileColumns +
      " FROM files WHERE user_id = $1 AND (path = $2 OR (path > $3 AND path < $4)) ORDER BY path DESC";
  auto r = db.Exec("read subtree", sql.c_str(), Params().Add(user).Add(path).Add(path + "/").Add(path + "0"));
  if (!r) return r.error();
  std::vector<FileEntry> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(readFile(*r, i));
  return out;
}

// A missing record is an empty optional and not an error. A file still waiting for its content is
// returned too, with committed false, so callers must look at that flag.
base::Result<std::optional<FileEntry>> getFile(Conn& db, const std::string& user, const std::string& path) {
  std::string sql = std::string("SELECT ") + kFileColumns + " FROM files WHERE user_id = $1 AND path = $2";
  auto r = db.Exec("read file record", sql.c_str(), Params().Add(user).Add(path));
  if (!r) return r.error();
  if (r->empty()) return std::optional<FileEntry>();
  return std::optional<FileEntry>(readFile(*r, 0));
}

// Walks up from the parent: for "/a/b/c" it reads "/a/b" and then "/a", and ends when ParentPath
// gives the empty text for the root. An ancestor without a record does not block; a file still
// waiting for its content does.
base::Result<bool> fileOnTheWay(Conn& db, const std::string& user, const std::string& path) {
  for (std::string a = ParentPath(path); !a.empty(); a = ParentPath(a)) {
    auto f = getFile(db, user, a);
    if (!f) return f.error();
    if (f->has_value() && !(*f)->is_directory) return true;
  }
  return false;
}

// The same byte range as in subtree, without the path itself. Files still waiting for content
// count as entries too.
base::Result<bool> hasEntriesBelow(Conn& db, const std::string& user, const std::string& path) {
  auto r = db.Exec("read entries below",
                   "SELECT 1 FROM files WHERE user_id = $1 AND path > $2 AND path < $3 LIMIT 1",
                   Params().Add(user).Add(path + "/").Add(path + "0"));
  if (!r) return r.error();
  return !r->empty();
}

// The condition is pasted into the statement, so it must be a constant in this code that contains
// $1. Whatever comes from a request belongs in the key, which is sent as a parameter.
base::Result<User> findUser(Conn& db, const char* where, const std::string& key) {
  std::string sql = std::string("SELECT id, email, handle, password_hash FROM users WHERE ") + where;
  auto r = db.Exec("read user", sql.c_str(), Params().Add(key));
  if (!r) return r.error();
  if (r->empty()) return base::Error("no such user", base::ErrorCode::kNotFound);
  return User{r->Text(0, 0), r->Text(0, 1), r->Text(0, 2), r->Text(0, 3)};
}

// All steps still to be done run in one transaction, and PostgreSQL rolls back table definitions
// too, so a failing step leaves the schema at its old version. With version 2 stored and four
// steps known, the loop runs the steps at index 2 and 3 and records 3 and 4. The place in
// kMigrations is the version number: add new steps at the end only, and leave applied ones alone,
// as they do not run again.
base::Status migrate(Conn& db) {
  constexpr int kCount = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s;
  // Instances starting at once upgrade one after the other.
  if (auto s = db.Run("lock schema", "SELECT pg_advisory_xact_lock($1::bigint)", Params().Add(kSchemaLock));
      !s) {
    return s;
  }
  if (auto s = db.Run("create schema table",
                      "CREATE TABLE IF NOT EXISTS nimbrel_schema (version INTEGER NOT NULL)");
      !s) {
    return s;
  }
  auto v = db.Exec("read schema version", "SELECT COALESCE(MAX(version), 0) FROM nimbrel_schema");
  if (!v) return v.error();
  int applied = static_cast<int>(v->Int(0, 0));
  // Refused before any step runs, since this program cannot know what the later steps did to the
  // tables.
  if (applied > kCount) return base::Error("the data was written by a newer version of nimbrel-server");
  for (; applied < kCount; ++applied) {
    // Plain text without parameters: the simple protocol runs several statements at once.
    PGresult* r = PQexec(db.raw(), kMigrations[applied]);
    Rows rows(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      return base::Error("migration " + std::to_string(applied + 1) + ": " + PQresultErrorMessage(r));
    }
    if (auto s = db.Run("record schema version", "INSERT INTO nimbrel_schema (version) VALUES ($1)",
                        Params().Add(applied + 1));
        !s) {
      return s;
    }
  }
  return tx.Commit();
}

// The keep time runs from the moment stored in ended; the row stays as history until ExpireHistory
// deletes it. A path without a current version matches no row, which is fine: addVersion calls
// this for a file's first content as well.
base::Status endCurrentVersion(Conn& db, const std::string& user, const std::string& path, std::int64_t now) {
  return db.Run("end version",
                "UPDATE versions SET ended = $1 WHERE user_id = $2 AND path = $3 AND ended IS NULL",
                Params().Add(now).Add(user).Add(path));
}

base::Result<std::int64_t> addVersion(Conn& db, const std::string& user, const std::string& path,
                                      const std::string& sha256, std::int64_t size_bytes,
                                      const std::string& mime_type, const std::string& device_id,
                                      std::int64_t now) {
  // This must come before the insert: the unique index versions_current allows one row per path
  // whose ended is NULL.
  if (auto s = endCurrentVersion(db, user, path, now); !s) return s.error();
  // The counter has a table of its own, so a number is not given twice when old versions expire or
  // the file moves away. The first content of a path gets 1; a path whose counter stands at 4 gets
  // 5.
  auto n =
      db.Exec("number version",
              "INSERT INTO version_counters (user_id, path, last_version) VALUES ($1, $2, 1) ON CONFLICT "
              "(user_id, path) DO UPDATE SET last_version = version_counters.last_version + 1 RETURNING "
              "last_version",
              Params().Add(user).Add(path));
  if (!n) return n.error();
  std::int64_t number = n->Int(0, 0);
  if (auto s =
          db.Run("record version",
                 "INSERT INTO versions (user_id, path, version, sha256, size_bytes, mime_type, device_id, "
                 "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                 Params()
                     .Add(user)
                     .Add(path)
                     .Add(number)
                     .Add(sha256)
                     .Add(size_bytes)
                     .Add(mime_type)
                     .Add(device_id)
                     .Add(Rfc3339(now)));
      !s) {
    return s.error();
  }
  return number;
}

// A trash row does not keep a content alive, since contentReferenced does not look at this table;
// the file's ended version does that. DeletePath therefore passes the same time to both, so that
// they reach the end of the keep time together.
base::Status addTrash(Conn& db, const std::string& user, const FileEntry& f, const std::string& device_id,
                      std::int64_t now) {
  return db.Run(
      "move to trash",
      "INSERT INTO trash (user_id, path, is_directory, sha256, size_bytes, device_id, deleted_at, deleted) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      Params()
          .Add(user)
          .Add(f.path)
          .Add(f.is_directory)
          .Add(f.is_directory ? std::string() : f.sha256)
          .Add(f.is_directory ? std::int64_t{0} : f.size_bytes)
          .Add(device_id)
          .Add(Rfc3339(now))
          .Add(now));
}

// Ended versions count as long as their rows exist, so also after the keep time until
// ExpireHistory has removed them. Upload holds are not looked at here; CollectContent checks those
// itself.
base::Result<bool> contentReferenced(Conn& db, const std::string& sha256) {
  auto r = db.Exec("look for references",
                   "SELECT EXISTS (SELECT 1 FROM versions WHERE sha256 = $1) OR "
                   "EXISTS (SELECT 1 FROM files WHERE sha256 = $1 AND committed)",
                   Params().Add(sha256));
  if (!r) return r.error();
  return r->Bool(0, 0);
}

// A candidate is only a content worth checking. CollectContent decides under its lock, so marking
// one that is still in use does no harm, and marking it twice changes nothing.
base::Status addCandidate(Conn& db, const std::string& sha256) {
  return db.Run("mark content for collection",
                "INSERT INTO content_candidates (sha256) VALUES ($1) ON CONFLICT DO NOTHING",
                Params().Add(sha256));
}

// A folder is committed from the start, as it has no content to wait for. The path must not have a
// record yet: the primary key refuses a second one, and the caller's transaction fails with it.
base::Status insertFolder(Conn& db, const std::string& user, const std::string& path) {
  return db.Run("make folder",
                "INSERT INTO files (user_id, path, is_directory, committed, updated_at) VALUES ($1, $2, "
                "TRUE, TRUE, $3)",
                Params().Add(user).Add(path).Add(NowRfc3339()));
}

Change folderCreated(const std::string& user, const std::string& path) {
  Change c;
  c.user_id = user;
  c.path = path;
  c.change_type = "create";
  c.is_directory = true;
  return c;
}

// First walks up to collect what is missing, then creates from the top down, so that readers of
// the log learn of a folder before what lies in it. With nothing above "/a/b/c.txt", the list
// becomes "/a/b", "/a" and is used in reverse. False means that a file lies on the way, and is
// returned before anything is written.
base::Result<bool> makeParents(Conn& db, const std::string& user, const std::string& path,
                               std::vector<Change>& changes) {
  std::vector<std::string> missing;
  for (std::string a = ParentPath(path); !a.empty(); a = ParentPath(a)) {
    auto f = getFile(db, user, a);
    if (!f) return f.error();
    if (f->has_value()) {
      if (!(*f)->is_directory) return false;
      break;
    }
    auto below = hasEntriesBelow(db, user, a);
    if (!below) return below.error();
    // An ancestor can lack a record and still have entries below it. It then exists through those
    // entries, as do the folders above it, so the walk ends here and makes none of them.
    if (*below) break;
    missing.push_back(a);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto s = insertFolder(db, user, *it); !s) return s.error();
    Change c = folderCreated(user, *it);
    if (auto s = appendChange(db, c); !s) return s.error();
    changes.push_back(c);
  }
  return true;
}

// Eighteen digits always fit into 64 bits, so std::stoll cannot throw on a text that passes the
// check. No row at all means that the time was never set, which is different from a stored 0.
base::Result<std::int64_t> parseKeep(const Rows& r) {
  if (r.empty()) return kDefaultKeepSeconds;
  std::string v = r.Text(0, 0);
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
    return base::Error("stored keep time is not a number: " + v);
  }
  return static_cast<std::int64_t>(std::stoll(v));
}

// The result is the latest moment that has expired: readers keep what ended after it, and
// ExpireHistory removes what ended at or before it. With now at 1,000,000 and a keep time of
// 86,400 it is 913,600. With a keep time of 0 it is now itself, so a version that ends in this
// second is hidden at once.
base::Result<std::int64_t> keptSince(Conn& db, std::int64_t now) {
  auto r = db.Exec("read keep time", "SELECT value FROM settings WHERE key = 'keep_seconds'");
  if (!r) return r.error();
  auto keep = parseKeep(*r);
  if (!keep) return keep.error();
  return now - *keep;
}

base::Result<std::int64_t> lastSeq(Conn& db, const std::string& user) {
  auto r = db.Exec("read change log", "SELECT last_seq FROM users WHERE id = $1", Params().Add(user));
  if (!r) return r.error();
  if (r->empty()) return base::Error("no such user", base::ErrorCode::kNotFound);
  return r->Int(0, 0);
}

// Opens one connection; its errors never name the URI.
base::Result<std::unique_ptr<Conn>> connect(const std::string& uri) {
  // libpq lets later keywords override earlier ones and expands the URI where dbname stands. Being
  // last, the URI can set its own timeout or application name; the values before it are defaults.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "nimbrel-server", uri.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  // Owned before its status is checked, so that the error path closes it too. The message must be
  // copied before that happens, as it belongs to the connection.
  auto conn = std::make_unique<Conn>(c);
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = c ? PQerrorMessage(c) : "out of memory";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return base::Error("connect to PostgreSQL: " + msg);
  }
  // Notices (of tables that exist already, say) are not for the operator.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return conn;
}

// Whether the URI carries a password ("user:password@" or a "password" parameter).
bool uriHasPassword(const std::string& uri) {
  // PQconninfoParse reports only what the URI itself says, so a password from PGPASSWORD or a
  // password file is not found here. Malformed input gives false; Open has refused it before it
  // asks.
  PQconninfoOption* opts = PQconninfoParse(uri.c_str(), nullptr);
  if (!opts) return false;
  bool found = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val && *o->val) found = true;
  }
  PQconninfoFree(opts);
  return found;
}

}  // namespace

// rfind with position 0 tests only the start of the text and does not search the rest.
bool IsPostgresUri(const std::string& value) {
  return value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0;
}

PostgresStore::PostgresStore(std::string uri, std::vector<std::unique_ptr<PgConnection>> pool)
    : uri_(std::move(uri)), idle_(std::move(pool)) {}

PostgresStore::~PostgresStore() = default;

PostgresStore::Held::Held(PostgresStore* s, std::unique_ptr<PgConnection> c) : store(s), conn(std::move(c)) {}

// The connection goes back in whatever state it is, since take() checks it on the next loan. A
// moved-from object holds none and does nothing. The store must outlive the loan.
PostgresStore::Held::~Held() {
  if (!conn) return;
  {
    std::lock_guard lock(store->mu_);
    store->idle_.push_back(std::move(conn));
  }
  store->cv_.notify_one();
}

// Waits without a time limit while all connections are lent out. A method must not call this again
// while it still holds a loan: with a pool of one it would wait for itself.
base::Result<PostgresStore::Held> PostgresStore::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !idle_.empty(); });
  Held h{this, std::move(idle_.back())};
  idle_.pop_back();
  // Unlocked before Ensure, which can spend seconds on a reconnect, and before the error path
  // destroys the loan, whose destructor locks the same mutex.
  lock.unlock();
  if (auto s = h.conn->Ensure(); !s) return s.error();
  return h;
}

// The schema is upgraded on the first connection before the store object exists, so no method can
// meet an older schema. On a failure along the way, the connections opened so far are closed with
// the local pool.
base::Result<std::unique_ptr<PostgresStore>> PostgresStore::Open(const std::string& uri, int connections) {
  if (!IsPostgresUri(uri)) return base::Error("not a PostgreSQL URI (postgresql://...)");
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), nullptr);
  if (!parsed) return base::Error("the PostgreSQL URI is malformed");
  PQconninfoFree(parsed);
  if (uriHasPassword(uri)) {
    return base::Error(
        "the PostgreSQL URI holds a password; give it in PGPASSWORD or a password file (PGPASSFILE) instead");
  }
  std::vector<std::unique_ptr<PgConnection>> pool;
  // At least one connection is opened even for 0 or a negative number, or take() would never
  // return.
  for (int i = 0; i < std::max(1, connections); ++i) {
    auto c = connect(uri);
    if (!c) return c.error();
    pool.push_back(std::move(*c));
  }
  if (auto s = migrate(*pool.front()); !s) return s.error().Wrap("upgrade schema");
  return std::unique_ptr<PostgresStore>(new PostgresStore(uri, std::move(pool)));
}

// The clock takes effect only where nowUnix is called; CreateSession, for one, reads the system
// time itself. An empty function switches back to the system time.
void PostgresStore::SetClockForTest(std::function<std::int64_t()> now) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
}

// The clock runs with the mutex held, so it must not call the store, and no caller may hold the
// mutex already.
std::int64_t PostgresStore::nowUnix() {
  std::lock_guard lock(mu_);
  return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

base::Result<User> PostgresStore::AddUser(const std::string& email, const std::string& handle,
                                          const std::string& password_hash) {
  auto h = take();
  if (!h) return h.error();
  User u{NewId(), email, handle, password_hash};
  std::string state;
  auto r = h->conn->Exec(
      "add user",
      "INSERT INTO users (id, email, email_key, handle, password_hash, created_at) VALUES ($1, $2, "
      "$3, $4, $5, $6)",
      Params().Add(u.id).Add(email).Add(emailKey(email)).Add(handle).Add(password_hash).Add(NowRfc3339()),
      &state);
  // The constraint decides, not a look before the insert, so of two registrations with the same
  // address at once one succeeds and the other gets this message.
  if (!r && state == kUniqueViolation)
    return base::Error("a user with the e-mail address " + email + " exists already");
  if (!r) return r.error();
  return u;
}

base::Result<User> PostgresStore::FindUserByEmail(const std::string& email) {
  auto h = take();
  if (!h) return h.error();
  return findUser(*h->conn, "email_key = $1", emailKey(email));
}

base::Result<User> PostgresStore::FindUserById(const std::string& id) {
  auto h = take();
  if (!h) return h.error();
  return findUser(*h->conn, "id = $1", id);
}

base::Result<std::vector<User>> PostgresStore::ListUsers() {
  auto h = take();
  if (!h) return h.error();
  auto r = h->conn->Exec("list users",
                         "SELECT id, email, handle, password_hash FROM users ORDER BY email_key, id");
  if (!r) return r.error();
  std::vector<User> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(User{r->Text(i, 0), r->Text(i, 1), r->Text(i, 2), r->Text(i, 3)});
  return out;
}

// The password and the sessions change in one transaction, so there is no moment at which the new
// password counts and an old session still works. The access tokens go first because they are
// found through the session rows.
base::Status PostgresStore::SetPassword(const std::string& user_id, const std::string& password_hash) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s;
  auto r = db.Exec("set password", "UPDATE users SET password_hash = $1 WHERE id = $2",
                   Params().Add(password_hash).Add(user_id));
  if (!r) return r.error();
  // An UPDATE that matches no row is no error in SQL, so only the count shows that the user does
  // not exist.
  if (r->Affected() == 0) return base::Error("no such user", base::ErrorCode::kNotFound);
  // A new password ends every sign-in made with the old one.
  if (auto s =
          db.Run("end sessions",
                 "DELETE FROM access_tokens WHERE session_id IN (SELECT id FROM sessions WHERE user_id = $1)",
                 Params().Add(user_id));
      !s) {
    return s;
  }
  if (auto s = db.Run("end sessions", "DELETE FROM sessions WHERE user_id = $1", Params().Add(user_id)); !s)
    return s;
  return tx.Commit();
}

base::Status PostgresStore::CreateSession(const std::string& user_id, const std::string& access_hash,
                                          std::int64_t access_expires, const std::string& refresh_hash,
                                          std::int64_t refresh_expires) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s;
  // Expired rows of all users are removed on each sign-in, so they do not pile up. A token whose
  // expiry equals now goes too, which agrees with UserForAccess, where the expiry must lie after
  // now.
  std::int64_t now = std::time(nullptr);
  if (auto s =
          db.Run("remove expired tokens", "DELETE FROM access_tokens WHERE expires <= $1", Params().Add(now));
      !s) {
    return s;
  }
  if (auto s = db.Run("remove expired sessions", "DELETE FROM sessions WHERE refresh_expires <= $1",
                      Params().Add(now));
      !s) {
    return s;
  }
  auto r = db.Exec(
      "create session",
      "INSERT INTO sessions (user_id, refresh_hash, refresh_expires, created_at) VALUES ($1, $2, $3, $4) "
      "RETURNING id",
      Params().Add(user_id).Add(refresh_hash).Add(refresh_expires).Add(NowRfc3339()));
  if (!r) return r.error();
  if (auto s = db.Run("store access token",
                      "INSERT INTO access_tokens (hash, session_id, expires) VALUES ($1, $2, $3)",
                      Params().Add(access_hash).Add(r->Int(0, 0)).Add(access_expires));
      !s) {
    return s;
  }
  return tx.Commit();
}

// Through the join a token counts only while its session row exists, so deleting the session is
// enough to end it. Unknown and expired tokens get the same answer.
base::Result<std::string> PostgresStore::UserForAccess(const std::string& access_hash, std::int64_t now) {
  auto h = take();
  if (!h) return h.error();
  auto r = h->conn->Exec("check access token",
                         "SELECT s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
                         "WHERE a.hash = $1 AND a.expires > $2",
                         Params().Add(access_hash).Add(now));
  if (!r) return r.error();
  if (r->empty()) return base::Error("invalid or expired token", base::ErrorCode::kUnauthorized);
  return r->Text(0, 0);
}

// The session row stays and only its refresh token changes, so access tokens given out earlier
// remain good until they expire. If storing the new access token fails, the rollback leaves the
// old refresh token usable.
base::Result<std::string> PostgresStore::RotateRefresh(const std::string& refresh_hash, std::int64_t now,
                                                       const std::string& new_access_hash,
                                                       std::int64_t access_expires,
                                                       const std::string& new_refresh_hash,
                                                       std::int64_t refresh_expires) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  // FOR UPDATE: of two instances refreshing with the same token at once, one waits and then finds it
  // replaced, so a refresh token is used once.
  auto find =
      db.Exec("check refresh token",
              "SELECT id, user_id FROM sessions WHERE refresh_hash = $1 AND refresh_expires > $2 FOR UPDATE",
              Params().Add(refresh_hash).Add(now));
  if (!find) return find.error();
  if (find->empty()) return base::Error("invalid or expired refresh token", base::ErrorCode::kUnauthorized);
  std::int64_t session = find->Int(0, 0);
  std::string user = find->Text(0, 1);
  if (auto s = db.Run("rotate refresh token",
                      "UPDATE sessions SET refresh_hash = $1, refresh_expires = $2 WHERE id = $3",
                      Params().Add(new_refresh_hash).Add(refresh_expires).Add(session));
      !s) {
    return s.error();
  }
  if (auto s = db.Run("store access token",
                      "INSERT INTO access_tokens (hash, session_id, expires) VALUES ($1, $2, $3)",
                      Params().Add(new_access_hash).Add(session).Add(access_expires));
      !s) {
    return s.error();
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return user;
}

// The expiry is not checked, so an expired access token still ends its session as long as its row
// exists. For an unknown token nothing has been written, and the rollback on return has nothing to
// undo.
base::Status PostgresStore::RevokeSessionOfAccess(const std::string& access_hash) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s;
  auto find = db.Exec("find session", "SELECT session_id FROM access_tokens WHERE hash = $1",
                      Params().Add(access_hash));
  if (!find) return find.error();
  if (find->empty()) return {};
  std::int64_t session = find->Int(0, 0);
  if (auto s =
          db.Run("revoke tokens", "DELETE FROM access_tokens WHERE session_id = $1", Params().Add(session));
      !s) {
    return s;
  }
  if (auto s = db.Run("revoke session", "DELETE FROM sessions WHERE id = $1", Params().Add(session)); !s)
    return s;
  return tx.Commit();
}

base::Result<Manifest> PostgresStore::FullManifest(const std::string& user_id) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db, true);  // the files and the cursor from one snapshot
  if (auto s = tx.Begun(); !s) return s.error();
  Manifest m;
  auto seq = lastSeq(db, user_id);
  if (!seq) return seq.error();
  m.cursor = *seq;
  // Files still waiting for content are left out, as devices cannot fetch them. Byte order puts a
  // folder before what lies in it: "/a" sorts before "/a/b". Since the cursor comes from the same
  // snapshot, ChangesSince called with it continues exactly where this list ends.
  std::string sql =
      std::string("SELECT ") + kFileColumns + " FROM files WHERE user_id = $1 AND committed ORDER BY path";
  auto r = db.Exec("read manifest", sql.c_str(), Params().Add(user_id));
  if (!r) return r.error();
  for (int i = 0; i < r->size(); ++i) m.files.push_back(readFile(*r, i));
  return m;
}

base::Result<ChangePage> PostgresStore::ChangesSince(const std::string& user_id, std::int64_t since) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db, true);
  if (auto s = tx.Begun(); !s) return s.error();
  ChangePage page;
  // One snapshot: the position up to which the log was trimmed is the one of the rows read.
  auto log = db.Exec("read change log", "SELECT last_seq, trimmed_seq FROM users WHERE id = $1",
                     Params().Add(user_id));
  if (!log) return log.error();
  if (log->empty()) return base::Error("no such user", base::ErrorCode::kNotFound);
  page.cursor = log->Int(0, 0);
  // With the log trimmed up to 100, a reader at 100 has missed nothing and gets 101 onwards. A
  // reader at 99 would miss change 100, so it gets the trimmed mark and no changes.
  if (log->Int(0, 1) > 0 && since < log->Int(0, 1)) {  // a log never trimmed holds every change
    page.trimmed = true;
    page.trimmed_to = log->Int(0, 1);
    return page;
  }
  std::string sql =
      std::string("SELECT ") + kChangeColumns + " FROM changes WHERE user_id = $1 AND seq > $2 ORDER BY seq";
  auto r = db.Exec("read changes", sql.c_str(), Params().Add(user_id).Add(since));
  if (!r) return r.error();
  for (int i = 0; i < r->size(); ++i) page.changes.push_back(readChange(*r, i));
  return page;
}

base::Result<std::optional<FileEntry>> PostgresStore::GetFile(const std::string& user_id,
                                                              const std::string& path) {
  auto h = take();
  if (!h) return h.error();
  return getFile(*h->conn, user_id, path);
}

base::Result<EnsureOutcome> PostgresStore::EnsureRecord(const std::string& user_id, const std::string& path,
                                                        bool is_directory, const std::string& mime_type,
                                                        std::optional<Change>* change) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  if (auto s = lockUser(db, user_id); !s) return s.error();
  auto existing = getFile(db, user_id, path);
  if (!existing) return existing.error();
  // This says only that there is a record, be it a file or a folder, committed or not. As with the
  // other early returns, the rollback frees the user's row.
  if (existing->has_value()) return EnsureOutcome::kExists;
  auto blocked = fileOnTheWay(db, user_id, path);
  if (!blocked) return blocked.error();
  if (*blocked) return EnsureOutcome::kBlocked;
  // Only a file is blocked by entries below it. A folder may get its record after they were made.
  if (!is_directory) {
    auto below = hasEntriesBelow(db, user_id, path);
    if (!below) return below.error();
    if (*below) return EnsureOutcome::kBlocked;
  }
  // The committed column is set to is_directory: a folder is visible at once, a file only when
  // CommitContent fills it. For the same reason only a folder appends a change below, and for a
  // file the caller's change is left untouched.
  if (auto s = db.Run(
          "create record",
          "INSERT INTO files (user_id, path, is_directory, mime_type, committed, updated_at) VALUES ($1, "
          "$2, $3, $4, $5, $6)",
          Params()
              .Add(user_id)
              .Add(path)
              .Add(is_directory)
              .Add(is_directory ? std::string() : mime_type)
              .Add(is_directory)
              .Add(NowRfc3339()));
      !s) {
    return s.error();
  }
  if (is_directory) {
    Change c = folderCreated(user_id, path);
    if (auto s = appendChange(db, c); !s) return s.error();
    if (change) *change = c;
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return EnsureOutcome::kCreated;
}

base::Result<CommitResult> PostgresStore::CommitContent(const std::string& user_id, const std::string& path,
                                                        const std::string& sha256, std::int64_t size_bytes,
                                                        const std::string& mime_type,
                                                        const ExpectedVersion& base,
                                                        const std::string& device_id) {
  std::int64_t now = nowUnix();
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  if (auto s = lockUser(db, user_id); !s) return s.error();
  // From here to the commit the collector cannot run, and afterwards it finds the new reference.
  // The lock comes after the user's row, as in Restore.
  if (auto s = shareContent(db); !s) return s.error();
  auto existing = getFile(db, user_id, path);
  if (!existing) return existing.error();
  CommitResult result;
  // The order of the checks decides the answer. A folder blocks first; the same content counts as
  // unchanged even when the expected version no longer matches, which a repeated upload needs;
  // then comes the conflict, and last the entries above and below the path.
  if (existing->has_value()) {
    const FileEntry& f = **existing;
    if (f.is_directory) return CommitResult{CommitOutcome::kBlocked, {}};
    if (f.committed && f.sha256 == sha256 && f.size_bytes == size_bytes)
      return CommitResult{CommitOutcome::kUnchanged, {}};
  }
  if (base && !HoldsVersion(*existing, *base)) return CommitResult{CommitOutcome::kConflict, {}};
  // A record that exists had to pass these checks when it was made, and even one waiting for
  // content blocks entries below it. So only a new path needs them.
  if (!existing->has_value()) {
    auto blocked = fileOnTheWay(db, user_id, path);
    if (!blocked) return blocked.error();
    auto below = hasEntriesBelow(db, user_id, path);
    if (!below) return below.error();
    if (*blocked || *below) return CommitResult{CommitOutcome::kBlocked, {}};
  }
  // A record from EnsureRecord has no content yet and was not announced, so filling it is a
  // creation for the devices and not an update.
  bool first = !existing->has_value() || !(*existing)->committed;
  // An empty type keeps the one already stored, for example the one EnsureRecord was given.
  std::string mime = mime_type.empty() && existing->has_value() ? (*existing)->mime_type : mime_type;
  if (auto s = db.Run(
          "store content",
          "INSERT INTO files (user_id, path, is_directory, sha256, size_bytes, mime_type, committed, "
          "updated_at) VALUES ($1, $2, FALSE, $3, $4, $5, TRUE, $6) ON CONFLICT (user_id, path) DO UPDATE "
          "SET sha256 = excluded.sha256, size_bytes = excluded.size_bytes, mime_type = "
          "excluded.mime_type, committed = TRUE, updated_at = excluded.updated_at",
          Params().Add(user_id).Add(path).Add(sha256).Add(size_bytes).Add(mime).Add(NowRfc3339()));
      !s) {
    return s.error();
  }
  // The version row must be written with the file row: the version whose ended is NULL has to name
  // the same content as the file. Restore reads the current version's number from it.
  if (auto v = addVersion(db, user_id, path, sha256, size_bytes, mime, device_id, now); !v) return v.error();
  Change c;
  c.user_id = user_id;
  c.path = path;
  c.change_type = first ? "create" : "update";
  c.sha256 = sha256;
  c.size_bytes = size_bytes;
  if (auto s = appendChange(db, c); !s) return s.error();
  if (auto s = tx.Commit(); !s) return s.error();
  result.change = c;
  return result;
}

// Checks everything first and writes afterwards. The expected version concerns the path itself,
// while unchanged_since asks whether anything at or below the path changed after that position in
// the log. Without either, a path with no records is a success with no changes.
base::Result<DeleteResult> PostgresStore::DeletePath(const std::string& user_id, const std::string& path,
                                                     const ExpectedVersion& base,
                                                     const std::string& device_id,
                                                     std::optional<std::int64_t> unchanged_since) {
  std::int64_t now = nowUnix();
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  if (auto s = lockUser(db, user_id); !s) return s.error();
  if (unchanged_since) {
    auto t = db.Exec("read change log", "SELECT trimmed_seq FROM users WHERE id = $1", Params().Add(user_id));
    if (!t) return t.error();
    if (t->empty()) return base::Error("no such user", base::ErrorCode::kNotFound);
    // A log trimmed past the position no longer tells what changed: nothing is deleted on a guess.
    if (t->Int(0, 0) > 0 && *unchanged_since < t->Int(0, 0)) return DeleteResult{true, {}};
    // Looks for changes by their path and, for moves, by their old path, since an entry moved out
    // of the folder is a change to it as well. The conditions on old_path are written like the
    // index changes_old_path, collation and test for the empty text included, so that the index
    // can serve them. A change at the given position itself is known to the caller and does not
    // count.
    auto c = db.Exec("read changes below the path",
                     "SELECT 1 FROM changes WHERE user_id = $1 AND (path = $2 OR (path > $3 AND path < $4)) "
                     "AND seq > $5 UNION ALL SELECT 1 FROM changes WHERE user_id = $1 AND old_path <> '' AND "
                     "((old_path COLLATE \"C\") = $2 OR ((old_path COLLATE \"C\") > $3 AND "
                     "(old_path COLLATE \"C\") < $4)) AND seq > $5 LIMIT 1",
                     Params().Add(user_id).Add(path).Add(path + "/").Add(path + "0").Add(*unchanged_since));
    if (!c) return c.error();
    if (!c->empty()) return DeleteResult{true, {}};
  }
  auto rows = subtree(db, user_id, path);
  if (!rows) return rows.error();
  if (base) {
    std::optional<FileEntry> entry;
    // The path itself, if it has a record, is the last row, because subtree sorts in descending
    // order.
    if (!rows->empty() && rows->back().path == path) entry = rows->back();
    if (!HoldsVersion(entry, *base)) {
      // When nothing committed is left at or below the path, devices already see it as gone. A
      // device that expects a certain hash at a path without a record therefore gets no conflict
      // and no changes, as if its own delete had arrived twice.
      bool gone = std::none_of(rows->begin(), rows->end(), [](const FileEntry& f) { return f.committed; });
      return DeleteResult{!gone, {}};
    }
  }
  DeleteResult out;
  for (const FileEntry& f : *rows) {
    // Devices were never told of a file without content, so it gets neither a trash row nor a
    // change. The DELETE after the loop removes its record with the others.
    if (!f.committed) continue;
    if (!f.is_directory) {
      if (auto s = endCurrentVersion(db, user_id, f.path, now); !s) return s.error();
    }
    if (auto s = addTrash(db, user_id, f, device_id, now); !s) return s.error();
    Change c;
    c.user_id = user_id;
    c.path = f.path;
    c.change_type = "delete";
    c.is_directory = f.is_directory;
    if (auto s = appendChange(db, c); !s) return s.error();
    out.changes.push_back(c);
  }
  // This is the same range that subtree read. The lock on the user's row keeps other writers from
  // adding an entry in between, which would vanish without a change in the log.
  if (auto s = db.Run("delete records",
                      "DELETE FROM files WHERE user_id = $1 AND (path = $2 OR (path > $3 AND path < $4))",
                      Params().Add(user_id).Add(path).Add(path + "/").Add(path + "0"));
      !s) {
    return s.error();
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return out;
}

base::Result<Change> PostgresStore::MovePath(const std::string& user_id, const std::string& from,
                                             const std::string& to) {
  std::int64_t unix_now = nowUnix();
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  // Moving "/a" to "/a/b" is refused, while "/a" to "/ab" passes, since IsBelow compares whole
  // segments.
  if (from == to || IsBelow(to, from)) return base::Error("cannot move " + from + " into itself");
  if (auto s = lockUser(db, user_id); !s) return s.error();
  auto rows = subtree(db, user_id, from);
  if (!rows) return rows.error();
  if (rows->empty()) return base::Error("nothing at " + from, base::ErrorCode::kNotFound);
  // Anything at or below the target stops the move, files still waiting for content included. The
  // updates in the loop can therefore not run into an existing key.
  auto taken = subtree(db, user_id, to);
  if (!taken) return taken.error();
  if (!taken->empty()) return base::Error(to + " exists already");
  auto blocked = fileOnTheWay(db, user_id, to);
  if (!blocked) return blocked.error();
  if (*blocked) return base::Error("a file lies on the way to " + to);
  std::string now = NowRfc3339();
  Change c;
  c.user_id = user_id;
  c.path = to;
  c.old_path = from;
  c.change_type = "move";
  // This stays true when the source has no record of its own and only entries below it. Otherwise
  // the source's own row sets it in the loop.
  c.is_directory = true;
  for (const FileEntry& f : *rows) {
    // Moving "/a" to "/x" cuts the old prefix off: "/a/b" keeps "/b" and becomes "/x/b". For "/a"
    // itself nothing is left to append.
    std::string moved = to + f.path.substr(from.size());
    if (f.path == from) {
      c.is_directory = f.is_directory;
      c.sha256 = f.sha256;
      c.size_bytes = f.size_bytes;
    }
    if (auto s = db.Run("move record",
                        "UPDATE files SET path = $1, updated_at = $2 WHERE user_id = $3 AND path = $4",
                        Params().Add(moved).Add(now).Add(user_id).Add(f.path));
        !s) {
      return s.error();
    }
    // History belongs to a path. The version at the old path ends and stays restorable there, and
    // the new path gets a version numbered by its own counter. Folders and files without content
    // have no version row to end.
    if (f.committed && !f.is_directory) {
      if (auto s = endCurrentVersion(db, user_id, f.path, unix_now); !s) return s.error();
      auto v = addVersion(db, user_id, moved, f.sha256, f.size_bytes, f.mime_type, "", unix_now);
      if (!v) return v.error();
    }
  }
  // There is one change for the whole move, however many records moved, so whoever reads it has to
  // apply it to everything below the old path.
  if (auto s = appendChange(db, c); !s) return s.error();
  if (auto s = tx.Commit(); !s) return s.error();
  return c;
}

base::Status PostgresStore::SetCursor(const std::string& user_id, const std::string& device_id,
                                      std::int64_t cursor) {
  auto h = take();
  if (!h) return h.error();
  // The position is stored as given, even when it is lower than the one before. A single statement
  // is a transaction of its own, so no Tx is needed.
  return h->conn->Run("store cursor",
                      "INSERT INTO cursors (user_id, device_id, cursor, updated_at) VALUES ($1, $2, $3, $4) "
                      "ON CONFLICT (user_id, device_id) DO UPDATE SET cursor = excluded.cursor, updated_at = "
                      "excluded.updated_at",
                      Params().Add(user_id).Add(device_id).Add(cursor).Add(NowRfc3339()));
}

base::Status PostgresStore::SetKeepSeconds(std::int64_t seconds) {
  // parseKeep accepts digits only, so a stored minus sign would make each later read of the keep
  // time fail.
  if (seconds < 0) return base::Error("the keep time must not be negative");
  auto h = take();
  if (!h) return h.error();
  return h->conn->Run(
      "store keep time",
      "INSERT INTO settings (key, value) VALUES ('keep_seconds', $1) ON CONFLICT (key) DO UPDATE SET "
      "value = excluded.value",
      Params().Add(std::to_string(seconds)));
}

base::Result<std::int64_t> PostgresStore::KeepSeconds() {
  auto h = take();
  if (!h) return h.error();
  auto r = h->conn->Exec("read keep time", "SELECT value FROM settings WHERE key = 'keep_seconds'");
  if (!r) return r.error();
  return parseKeep(*r);
}

base::Result<std::vector<FileVersion>> PostgresStore::ListVersions(const std::string& user_id,
                                                                   const std::string& path) {
  std::int64_t now = nowUnix();
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db, true);
  if (auto s = tx.Begun(); !s) return s.error();
  auto since = keptSince(db, now);
  if (!since) return since.error();
  // The current version has no end and is listed however old it is; only ended ones are measured
  // against the keep time, counted from their end and not from their creation. The last column is
  // true for the current version.
  auto r = db.Exec(
      "read versions",
      "SELECT version, sha256, size_bytes, mime_type, device_id, created_at, ended IS NULL FROM versions "
      "WHERE user_id = $1 AND path = $2 AND (ended IS NULL OR ended > $3) ORDER BY version DESC",
      Params().Add(user_id).Add(path).Add(*since));
  if (!r) return r.error();
  std::vector<FileVersion> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back(FileVersion{r->Int(i, 0), r->Text(i, 1), r->Int(i, 2), r->Text(i, 3), r->Text(i, 4),
                              r->Text(i, 5), r->Bool(i, 6)});
  }
  return out;
}

base::Result<std::vector<TrashEntry>> PostgresStore::ListTrash(const std::string& user_id,
                                                               const std::string& folder,
                                                               std::int64_t since) {
  std::int64_t now = nowUnix();
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db, true);
  if (auto s = tx.Begun(); !s) return s.error();
  auto kept = keptSince(db, now);
  if (!kept) return kept.error();
  // For the root there is no condition on the path. In the statement below, a path deleted several
  // times shows up once, with its highest trash id. A file waiting for content does not count as
  // the path being in use again. A deleted folder is also left out when committed entries lie
  // below it, since it then exists through them even without a record.
  bool everywhere = folder.empty() || folder == "/";
  // The newest deletion of each path, unless the path holds something again.
  std::string sql =
      "SELECT t.path, t.is_directory, t.sha256, t.size_bytes, t.device_id, t.deleted_at FROM trash t "
      "WHERE t.user_id = $1 AND t.deleted >= $2 AND t.deleted > $3 " +
      std::string(
          everywhere
              ? ""
              : "AND (t.path = $4::text OR (t.path > $4::text || '/' AND t.path < $4::text || '0')) ") +
      "AND t.id = (SELECT MAX(u.id) FROM trash u WHERE u.user_id = t.user_id AND u.path = t.path) "
      "AND NOT EXISTS (SELECT 1 FROM files f WHERE f.user_id = t.user_id AND f.path = t.path AND "
      "(f.committed OR f.is_directory)) "
      "AND NOT (t.is_directory AND EXISTS (SELECT 1 FROM files f WHERE f.user_id = t.user_id AND "
      "f.path > t.path || '/' AND f.path < t.path || '0' AND f.committed)) "
      "ORDER BY t.deleted DESC, t.id DESC";
  Params p;
  p.Add(user_id).Add(since).Add(*kept);
  // The number of parameters must match the statement, which mentions $4 only when a folder was
  // given; the server refuses the query otherwise.
  if (!everywhere) p.Add(folder);
  auto r = db.Exec("read trash", sql.c_str(), p);
  if (!r) return r.error();
  std::vector<TrashEntry> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back(
        TrashEntry{r->Text(i, 0), r->Bool(i, 1), r->Text(i, 2), r->Int(i, 3), r->Text(i, 4), r->Text(i, 5)});
  }
  return out;
}

// First picks what to bring back, then writes it. Without a version number the newest kept version
// of a file competes with the newest trash entry of a folder, and the later one wins. With a
// number only that version is looked for, so a folder cannot be the answer.
base::Result<RestoreResult> PostgresStore::Restore(const std::string& user_id, const std::string& path,
                                                   std::optional<std::int64_t> version,
                                                   const ExpectedVersion& base,
                                                   const std::string& device_id) {
  std::int64_t now = nowUnix();
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  if (auto s = lockUser(db, user_id); !s) return s.error();
  if (auto s = shareContent(db); !s) return s.error();
  auto kept = keptSince(db, now);
  if (!kept) return kept.error();
  RestoreResult out;
  auto current = getFile(db, user_id, path);
  if (!current) return current.error();

  // The current version has no end, so it is given now + 1 and wins over a deletion that happened
  // up to now. The text mentions $5 only when a version was asked for, and the parameter is added
  // under the same condition.
  std::string vsql =
      "SELECT version, sha256, size_bytes, mime_type, COALESCE(ended, $3::bigint + 1) FROM versions "
      "WHERE user_id = $1 AND path = $2 AND (ended IS NULL OR ended > $4)" +
      std::string(version ? " AND version = $5" : "") + " ORDER BY version DESC LIMIT 1";
  Params vp;
  vp.Add(user_id).Add(path).Add(now).Add(*kept);
  if (version) vp.Add(*version);
  auto v = db.Exec("read versions", vsql.c_str(), vp);
  if (!v) return v.error();
  std::optional<FileVersion> target;
  std::int64_t target_ended = 0;
  if (!v->empty()) {
    target = FileVersion{v->Int(0, 0), v->Text(0, 1), v->Int(0, 2), v->Text(0, 3), device_id, "", false};
    target_ended = v->Int(0, 4);
  }
  bool folder = false;
  if (!version) {
    auto t = db.Exec(
        "read trash",
        "SELECT is_directory, deleted FROM trash WHERE user_id = $1 AND path = $2 AND deleted > $3 ORDER BY "
        "id DESC LIMIT 1",
        Params().Add(user_id).Add(path).Add(*kept));
    if (!t) return t.error();
    // If the file's last version ended at 100 and a folder at the same path was deleted at 200,
    // the folder comes back; at equal times the folder wins too. Only the newest trash row counts,
    // so when that row is a file's, the version is restored.
    folder = !t->empty() && t->Bool(0, 0) && (!target || t->Int(0, 1) >= target_ended);
  }
  if (!target && !folder) return RestoreResult{RestoreOutcome::kNotFound, false, "", 0, 0, 0, {}};

  const std::optional<FileEntry>& cur = *current;
  if (folder) {
    out.is_directory = true;
    // This comes before the check of the expected version, so that a restore repeated after a lost
    // answer reports unchanged and not a conflict.
    if (cur && cur->is_directory) {
      auto seq = lastSeq(db, user_id);
      if (!seq) return seq.error();
      out.outcome = RestoreOutcome::kUnchanged;
      out.seq = *seq;
      return out;
    }
    if (base && !HoldsVersion(cur, *base))
      return RestoreResult{RestoreOutcome::kConflict, true, "", 0, 0, 0, {}};
    // Folders were dealt with above, so what remains here is a file, with its content or still
    // waiting for it.
    if (cur) return RestoreResult{RestoreOutcome::kBlocked, true, "", 0, 0, 0, {}};
    // The folders above come first, so that their changes have lower numbers than the restored
    // entry's. A false result has written nothing.
    auto made = makeParents(db, user_id, path, out.changes);
    if (!made) return made.error();
    if (!*made) return RestoreResult{RestoreOutcome::kBlocked, true, "", 0, 0, 0, {}};
    if (auto s = insertFolder(db, user_id, path); !s) return s.error();
    Change c = folderCreated(user_id, path);
    if (auto s = appendChange(db, c); !s) return s.error();
    out.changes.push_back(c);
    out.seq = c.seq;
    if (auto s = tx.Commit(); !s) return s.error();
    return out;
  }

  out.sha256 = target->sha256;
  out.size_bytes = target->size_bytes;
  if (cur && cur->is_directory) return RestoreResult{RestoreOutcome::kBlocked, false, "", 0, 0, 0, {}};
  // The path shows this content already, so no version is added; the answer carries the current
  // version's number and the user's last position in the log. As in CommitContent, this goes
  // before the check of the expected version.
  if (cur && cur->committed && cur->sha256 == target->sha256 && cur->size_bytes == target->size_bytes) {
    auto n = db.Exec("read versions",
                     "SELECT version FROM versions WHERE user_id = $1 AND path = $2 AND ended IS NULL",
                     Params().Add(user_id).Add(path));
    if (!n) return n.error();
    if (!n->empty()) out.version = n->Int(0, 0);
    auto seq = lastSeq(db, user_id);
    if (!seq) return seq.error();
    out.outcome = RestoreOutcome::kUnchanged;
    out.seq = *seq;
    return out;
  }
  if (base && !HoldsVersion(cur, *base))
    return RestoreResult{RestoreOutcome::kConflict, false, "", 0, 0, 0, {}};
  if (!cur) {
    auto below = hasEntriesBelow(db, user_id, path);
    if (!below) return below.error();
    if (*below) return RestoreResult{RestoreOutcome::kBlocked, false, "", 0, 0, 0, {}};
  }
  auto made = makeParents(db, user_id, path, out.changes);
  if (!made) return made.error();
  if (!*made) return RestoreResult{RestoreOutcome::kBlocked, false, "", 0, 0, 0, {}};
  // After a deletion there is no record, so devices are told of a creation. Over a file with
  // content it is an update.
  bool first = !cur || !cur->committed;
  if (auto s = db.Run(
          "restore content",
          "INSERT INTO files (user_id, path, is_directory, sha256, size_bytes, mime_type, committed, "
          "updated_at) VALUES ($1, $2, FALSE, $3, $4, $5, TRUE, $6) ON CONFLICT (user_id, path) DO UPDATE "
          "SET sha256 = excluded.sha256, size_bytes = excluded.size_bytes, mime_type = "
          "excluded.mime_type, committed = TRUE, updated_at = excluded.updated_at",
          Params()
              .Add(user_id)
              .Add(path)
              .Add(target->sha256)
              .Add(target->size_bytes)
              .Add(target->mime_type)
              .Add(NowRfc3339()));
      !s) {
    return s.error();
  }
  // The old version's row is not opened again; its content is added as a new version. Restoring
  // version 2 of a path whose counter stands at 5 gives version 6, and version 2 stays in the
  // history until it expires.
  auto number =
      addVersion(db, user_id, path, target->sha256, target->size_bytes, target->mime_type, device_id, now);
  if (!number) return number.error();
  Change c;
  c.user_id = user_id;
  c.path = path;
  c.change_type = first ? "create" : "update";
  c.sha256 = target->sha256;
  c.size_bytes = target->size_bytes;
  if (auto s = appendChange(db, c); !s) return s.error();
  out.changes.push_back(c);
  out.version = *number;
  out.seq = c.seq;
  if (auto s = tx.Commit(); !s) return s.error();
  return out;
}

base::Result<std::int64_t> PostgresStore::ExpireHistory(std::int64_t now, int limit) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  auto keep = keptSince(db, now);
  if (!keep) return keep.error();
  // The inner SELECT carries the limit because DELETE has none in PostgreSQL. The hashes of the
  // deleted rows come back as contents that may just have lost their last reference.
  auto old = db.Exec(
      "remove expired versions",
      "DELETE FROM versions WHERE id IN (SELECT id FROM versions WHERE ended IS NOT NULL AND ended <= $1 "
      "LIMIT $2) RETURNING sha256",
      Params().Add(*keep).Add(limit));
  if (!old) return old.error();
  std::vector<std::string> shas;
  for (int i = 0; i < old->size(); ++i) shas.push_back(old->Text(i, 0));
  std::int64_t removed = static_cast<std::int64_t>(shas.size());
  // Only the count matters here. A deleted file's content is tied to its ended version, not to the
  // trash row, so there is no hash to collect.
  auto trash = db.Exec("remove expired trash",
                       "DELETE FROM trash WHERE id IN (SELECT id FROM trash WHERE deleted <= $1 LIMIT $2)",
                       Params().Add(*keep).Add(limit));
  if (!trash) return trash.error();
  removed += trash->Affected();
  // A hold still here after its time belongs to an upload that never released it, after a crash
  // for example. Its content may have been stored without any record referring to it, so it
  // becomes a candidate as well. Holds are not part of the returned count.
  auto holds = db.Exec("remove stale holds", "DELETE FROM content_holds WHERE until <= $1 RETURNING sha256",
                       Params().Add(now));
  if (!holds) return holds.error();
  for (int i = 0; i < holds->size(); ++i) shas.push_back(holds->Text(i, 0));
  // Several versions can share one content, and duplicates must be neighbours for std::unique to
  // drop them. The sorted order also means that two processes insert their candidates in the same
  // order and cannot block each other in a circle.
  std::sort(shas.begin(), shas.end());
  shas.erase(std::unique(shas.begin(), shas.end()), shas.end());
  // No check for references is made here: a content still in use is sorted out by CollectContent
  // under its lock.
  for (const std::string& sha : shas) {
    if (auto s = addCandidate(db, sha); !s) return s.error();
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return removed;
}

base::Result<std::int64_t> PostgresStore::TrimChanges(std::int64_t now, std::int64_t max_age_seconds,
                                                      std::int64_t max_rows, int limit) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  // A commit meanwhile only appends above the position read here, which is all this removes below.
  auto logs = db.Exec("read change logs", "SELECT id, last_seq, trimmed_seq FROM users ORDER BY id");
  if (!logs) return logs.error();
  const std::string cutoff = Rfc3339(now - max_age_seconds);
  std::int64_t removed = 0;
  for (int i = 0; i < logs->size() && removed < limit; ++i) {
    const std::string user = logs->Text(i, 0);
    const std::int64_t last = logs->Int(i, 1), trimmed = logs->Int(i, 2);
    // The highest number to remove is worked out step by step, starting from what is gone already.
    // With the last number at 1000 and at most 300 rows to keep it becomes 700, which leaves 701
    // to 1000. The age may raise it further, and the limit then caps it.
    std::int64_t to = trimmed;
    if (max_rows > 0) to = std::max(to, last - max_rows);
    if (max_age_seconds > 0) {
      auto old = db.Exec("read change log ages",
                         "SELECT COALESCE(MAX(seq), 0) FROM changes WHERE user_id = $1 AND created_at < $2",
                         Params().Add(user).Add(cutoff));
      if (!old) return old.error();
      to = std::max(to, old->Int(0, 0));
    }
    // Sequence numbers have no gaps: this bounds the rows removed by what is left of `limit`.
    to = std::min(to, trimmed + (limit - removed));
    // With a limit of 100, 70 rows removed so far and a log trimmed up to 500, the cap is 530. A
    // log shorter than the row bound gives a negative number above and ends here with nothing to
    // do.
    if (to <= trimmed) continue;
    auto del = db.Exec("trim change log", "DELETE FROM changes WHERE user_id = $1 AND seq > $2 AND seq <= $3",
                       Params().Add(user).Add(trimmed).Add(to));
    if (!del) return del.error();
    removed += del->Affected();
    // GREATEST keeps the mark from moving back when another process has trimmed further meanwhile.
    // The mark and the deletion commit together, so a reader never meets a gap without the mark
    // that explains it.
    auto mark = db.Exec("mark trimmed change log",
                        "UPDATE users SET trimmed_seq = GREATEST(trimmed_seq, $1) WHERE id = $2",
                        Params().Add(to).Add(user));
    if (!mark) return mark.error();
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return removed;
}

base::Result<std::int64_t> PostgresStore::HoldContent(const std::string& sha256, std::int64_t until) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  // The lock puts the hold wholly before or after a run of the collector. Before it, the collector
  // sees the hold and keeps the content. After it, the object may be gone, so the upload must
  // store its object only after this call has returned.
  if (auto s = shareContent(db); !s) return s.error();
  auto r = db.Exec("hold content", "INSERT INTO content_holds (sha256, until) VALUES ($1, $2) RETURNING id",
                   Params().Add(sha256).Add(until));
  if (!r) return r.error();
  std::int64_t id = r->Int(0, 0);
  if (auto s = tx.Commit(); !s) return s.error();
  return id;
}

// An id that is not found, such as a hold removed by ExpireHistory, is no error. Call this after
// the content's commit: a content without a reference becomes a candidate here. That happens even
// while another upload holds it, which is harmless because the collector passes over held
// contents.
base::Status PostgresStore::ReleaseContent(std::int64_t hold_id) {
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s;
  auto r = db.Exec("release content", "DELETE FROM content_holds WHERE id = $1 RETURNING sha256",
                   Params().Add(hold_id));
  if (!r) return r.error();
  if (!r->empty()) {
    std::string sha = r->Text(0, 0);
    auto referenced = contentReferenced(db, sha);
    if (!referenced) return referenced.error();
    if (!*referenced) {
      if (auto s = addCandidate(db, sha); !s) return s;
    }
  }
  return tx.Commit();
}

// A candidate that is referred to again leaves the list, and ExpireHistory marks it anew when one
// of its versions goes. One held by an upload stays, as does one whose removal fails, and both are
// looked at in a later run. Only a content that was removed or is in use again loses its row.
base::Result<CollectResult> PostgresStore::CollectContent(
    int limit, const std::function<bool(const std::string&)>& remove) {
  std::int64_t now = nowUnix();
  auto h = take();
  if (!h) return h.error();
  Conn& db = *h->conn;
  Tx tx(db);
  if (auto s = tx.Begun(); !s) return s.error();
  // No hold and no commit of any process comes between the checks below and the removals.
  if (auto s =
          db.Run("lock contents", "SELECT pg_advisory_xact_lock($1::bigint)", Params().Add(kContentLock));
      !s) {
    return s.error();
  }
  // Read only once the lock is granted. The transaction is Read Committed, so this and the later
  // statements see what was committed during the wait; a snapshot from before it would miss a
  // fresh reference, and the content would be removed.
  auto c = db.Exec("read candidates", "SELECT sha256 FROM content_candidates LIMIT $1", Params().Add(limit));
  if (!c) return c.error();
  CollectResult out;
  for (int i = 0; i < c->size(); ++i) {
    std::string sha = c->Text(i, 0);
    auto referenced = contentReferenced(db, sha);
    if (!referenced) return referenced.error();
    bool held = false;
    // A content in use needs no look at the holds. For the others a hold counts while its time
    // lies after now, just the opposite of the test by which ExpireHistory deletes it.
    if (!*referenced) {
      auto hr = db.Exec("read holds", "SELECT 1 FROM content_holds WHERE sha256 = $1 AND until > $2 LIMIT 1",
                        Params().Add(sha).Add(now));
      if (!hr) return hr.error();
      held = !hr->empty();
    }
    if (held) {
      ++out.held;
      continue;
    }
    if (*referenced) {
      ++out.referenced;
    } else if (remove(sha)) {
      ++out.removed;
    } else {
      continue;
    }
    if (auto s =
            db.Run("drop candidate", "DELETE FROM content_candidates WHERE sha256 = $1", Params().Add(sha));
        !s) {
      return s.error();
    }
  }
  // A rollback cannot bring back objects that were removed. If this commit fails, their candidate
  // rows remain, and a later run calls remove for the same contents again.
  if (auto s = tx.Commit(); !s) return s.error();
  return out;
}

// A caller passes the last id it has seen to get the next page. That misses nothing, because
// appendChange lets ids become visible only in ascending order.
base::Result<std::vector<Change>> PostgresStore::ChangesAfterId(std::int64_t id, int limit) {
  auto h = take();
  if (!h) return h.error();
  std::string sql =
      std::string("SELECT ") + kChangeColumns + " FROM changes WHERE id > $1 ORDER BY id LIMIT $2";
  auto r = h->conn->Exec("read change log", sql.c_str(), Params().Add(id).Add(limit));
  if (!r) return r.error();
  std::vector<Change> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(readChange(*r, i));
  return out;
}

base::Result<std::int64_t> PostgresStore::LastChangeId() {
  auto h = take();
  if (!h) return h.error();
  // The counter is read and not the changes table, so the answer stays right after TrimChanges has
  // removed rows, even all of them.
  auto r = h->conn->Exec("read change log", "SELECT last_id FROM change_counter");
  if (!r) return r.error();
  if (r->empty()) return std::int64_t{0};
  return r->Int(0, 0);
}

// A connection of its own that LISTENs and calls `wake` for each notification; opened again after a
// failure (with `wake` called then too, since notifications may have been missed meanwhile).
class PostgresStore::Watch : public ChangeWatch {
 public:
  // Keeps a copy of the URI and opens its own connection, because a LISTEN lasts as long as its
  // session and would tie up one from the pool. The callback runs on the watch's thread and must
  // not destroy the watch, as the destructor waits for that thread.
  Watch(std::string uri, std::function<void()> wake) : uri_(std::move(uri)), wake_(std::move(wake)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watch() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // This cuts short the pause between two attempts to connect. A thread that is waiting for
    // notifications sees the flag within 100 ms, and one that is just connecting is waited for.
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    // Failed attempts are followed by pauses of 100, 200, 400 ms and so on, up to 5,000 ms. A
    // successful LISTEN starts the row again at 100.
    auto backoff = std::chrono::milliseconds(100);
    while (!stop_) {
      auto c = connect(uri_);
      if (c && (*c)->Run("listen", "LISTEN nimbrel_changes")) {
        backoff = std::chrono::milliseconds(100);
        // Called only after LISTEN is in force: this call covers changes committed earlier, and
        // notifications cover later ones. The other way round, a commit between the two would go
        // unnoticed.
        wake_();
        listen(**c);
        // After a broken connection the next round connects again at once, without a pause; after
        // a stop the loop ends. The old connection closes at the end of this round.
        continue;
      }
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, backoff, [this] { return stop_.load(); });
      }
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  // Until the connection breaks or a stop.
  void listen(Conn& c) {
    int fd = PQsocket(c.raw());
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);  // the stop is looked at every 100 ms
      if (rc < 0 && errno != EINTR) return;
      // On a timeout or an interrupting signal there is nothing to read, only the stop flag to
      // look at again.
      if (rc <= 0) continue;
      // Takes in what has arrived without waiting for more. A failure means that the connection is
      // lost, and run() opens a new one.
      if (!PQconsumeInput(c.raw())) return;
      bool woke = false;
      // All waiting notifications are taken before the callback runs once, so a burst of commits
      // costs one wake-up. They carry no data; the change log tells what happened. Each one is
      // owned by the caller and freed with PQfreemem.
      while (PGnotify* n = PQnotifies(c.raw())) {
        PQfreemem(n);
        woke = true;
      }
      if (woke) wake_();
      if (PQstatus(c.raw()) != CONNECTION_OK) return;
    }
  }

  const std::string uri_;
  const std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<ChangeWatch> PostgresStore::WatchChanges(std::function<void()> wake) {
  return std::make_unique<Watch>(uri_, std::move(wake));
}

// A session-level advisory lock on a connection of its own: held while the connection lives.
class PostgresStore::Lease : public JobLease {
 public:
  // Opens no connection yet; the first call of Held does.
  Lease(std::string uri, std::int64_t key) : uri_(std::move(uri)), key_(key) {}
  // Gives the lock up at once: the server frees a session's locks only once it has noticed the
  // connection closing, and another instance asking right after would still find it taken (if the
  // unlock fails, the closing frees it later).
  ~Lease() override {
    std::lock_guard lock(mu_);
    if (held_ && conn_)
      (void)conn_->Run("give up lease", "SELECT pg_advisory_unlock($1::bigint)", Params().Add(key_));
  }
  // While the lease is held, each call costs one round trip to the server. When the connection
  // turns out to be lost, the same call connects again and tries to take the lock anew, so it can
  // still return true if no other process was faster.
  bool Held() override {
    std::lock_guard lock(mu_);
    if (conn_ && PQstatus(conn_->raw()) != CONNECTION_OK) {
      conn_.reset();  // the lock went with the connection
      held_ = false;
    }
    if (held_) {
      // A connection that broke silently has lost the lock: ask the server.
      if (conn_->Run("check lease", "SELECT 1")) return true;
      conn_.reset();
      held_ = false;
    }
    if (!conn_) {
      auto c = connect(uri_);
      if (!c) return false;
      conn_ = std::move(*c);
    }
    // This form of the lock answers at once and does not wait. On false the connection stays open,
    // so the next call only has to ask again. It is reached only while the lease is not held:
    // session locks are counted, and a second one would outlive the single unlock in the
    // destructor.
    auto r = conn_->Exec("take lease", "SELECT pg_try_advisory_lock($1::bigint)", Params().Add(key_));
    held_ = r && !r->empty() && r->Bool(0, 0);
    return held_;
  }

 private:
  const std::string uri_;
  const std::int64_t key_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // guarded by mu_
  bool held_ = false;           // guarded by mu_
};

std::unique_ptr<JobLease> PostgresStore::LeadJobs(const std::string& name) {
  std::uint64_t key = static_cast<std::uint64_t>(kJobsLock);
  // Each process must arrive at the same key for a name, so it is computed from the bytes here and
  // not with std::hash, which promises nothing across programs. Unsigned arithmetic may wrap
  // around without harm. The name "a" gives kJobsLock * 31 + 97.
  for (unsigned char ch : name) key = key * 31 + ch;
  return std::make_unique<Lease>(uri_, static_cast<std::int64_t>(key));
}

// Failed sign-ins in the database, shared by every instance. The attempts of one key are counted under
// a transaction lock on the key, taken in the keys' order so that two attempts never wait on each other.
// An attempt in flight whose instance ended without finishing it stops counting after kStaleAttempt.
class PostgresStore::Limits : public SignInLimits {
 public:
  // Borrows connections from the store's pool, so it must not outlive the store.
  Limits(PostgresStore& store, int max_failures, std::int64_t window)
      : store_(store), max_failures_(max_failures), window_(window) {}

  std::int64_t TryBegin(const std::vector<std::string>& keys, std::int64_t now) override {
    auto wait = tryBegin(keys, now);
    // Without the database no sign-in gets through anyway: its own failure answers the attempt.
    return wait ? *wait : 0;
  }

  // Any failure on the way returns without a commit, so nothing of this call remains. The attempt
  // then counts as in flight until it is stale.
  void End(const std::vector<std::string>& keys, Outcome outcome, std::int64_t now) override {
    auto h = store_.take();
    if (!h) return;
    Conn& db = *h->conn;
    Tx tx(db);
    if (!tx.Begun()) return;
    auto wanted = sorted(keys);
    // All locks are taken before the first write, in the same sorted order as in tryBegin.
    for (const auto& key : wanted) {
      if (!lock(db, key)) return;
    }
    for (const auto& key : wanted) {
      // Attempts in flight of one key are all alike: end any one of them.
      auto ended =
          outcome == Outcome::kFailed
              ? db.Run("end sign-in attempt",
                       "UPDATE sign_in_attempts SET failed = TRUE, at = $2 WHERE id = (SELECT id FROM "
                       "sign_in_attempts WHERE key = $1 AND NOT failed ORDER BY id LIMIT 1)",
                       Params().Add(key).Add(now))
              : db.Run("end sign-in attempt",
                       "DELETE FROM sign_in_attempts WHERE id = (SELECT id FROM sign_in_attempts WHERE "
                       "key = $1 AND NOT failed ORDER BY id LIMIT 1)",
                       Params().Add(key));
      if (!ended) return;
    }
    // The account is the first key as the caller gave it. The sorted list cannot be used here,
    // because its first key may be the address, whose failures must stay.
    if (outcome == Outcome::kSucceeded && !keys.empty() && !keys.front().empty()) {
      if (!db.Run("clear failed sign-ins", "DELETE FROM sign_in_attempts WHERE key = $1 AND failed",
                  Params().Add(keys.front()))) {
        return;
      }
    }
    (void)tx.Commit();
  }

 private:
  // In seconds, as the times passed in are. An attempt begun at 1,000 is forgotten by the first
  // TryBegin at 1,600 or later.
  static constexpr std::int64_t kStaleAttempt = 600;

  // Besides fixing the order for the locks, this drops empty keys and duplicates, so a key given
  // twice reserves one place and ends one attempt.
  static std::vector<std::string> sorted(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
      if (!k.empty()) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // An advisory lock works even for a key that has no rows yet, where a row lock would find
  // nothing to hold. Two keys with the same hash merely wait for each other. The lock ends with
  // the transaction.
  static base::Status lock(Conn& db, const std::string& key) {
    return db.Run("lock sign-in attempts", "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                  Params().Add("nimbrel sign-in " + key));
  }

  base::Result<std::int64_t> tryBegin(const std::vector<std::string>& keys, std::int64_t now) {
    auto h = store_.take();
    if (!h) return h.error();
    Conn& db = *h->conn;
    Tx tx(db);
    if (auto s = tx.Begun(); !s) return s.error();
    auto wanted = sorted(keys);
    for (const auto& key : wanted) {
      if (auto s = lock(db, key); !s) return s.error();
    }
    // Old attempts of all keys are removed, so the count below needs no condition on the time.
    // With a window of 900, a failure at 1,000 still counts at 1,899 and is gone at 1,900.
    if (auto s =
            db.Run("forget old sign-in attempts",
                   "DELETE FROM sign_in_attempts WHERE (failed AND at <= $1) OR (NOT failed AND at <= $2)",
                   Params().Add(now - window_).Add(now - kStaleAttempt));
        !s) {
      return s.error();
    }
    std::int64_t wait = 0;
    for (const auto& key : wanted) {
      auto r = db.Exec("count sign-in attempts",
                       "SELECT COUNT(*), MIN(at) FILTER (WHERE failed) FROM sign_in_attempts WHERE key = $1",
                       Params().Add(key));
      if (!r) return r.error();
      // The count covers failures and attempts in flight together. With a limit of 5, four
      // failures and one attempt in flight refuse the next. If the oldest failure was at 1,000,
      // the window is 900 and now is 1,300, the wait is 600.
      if (r->Int(0, 0) < max_failures_) continue;
      // Until the oldest failure leaves the window (attempts in flight may free a place earlier).
      std::int64_t oldest = r->Int(0, 1);
      // The oldest time is 0 when there are only attempts in flight. When they end is unknown, so
      // the caller is told to try again in a second.
      std::int64_t w = oldest == 0 ? 1 : oldest + window_ - now;
      wait = std::max({wait, w, std::int64_t{1}});
    }
    // Returning without a commit reserves nothing for the keys that still had room. It also undoes
    // the cleanup above, which the next call repeats.
    if (wait > 0) return wait;
    // The keys stay locked until the commit, so another attempt for one of them starts counting
    // only when these rows are visible. Otherwise many attempts at once could all see the same
    // free place.
    for (const auto& key : wanted) {
      if (auto s = db.Run("reserve sign-in attempt",
                          "INSERT INTO sign_in_attempts (key, at, failed) VALUES ($1, $2, FALSE)",
                          Params().Add(key).Add(now));
          !s) {
        return s.error();
      }
    }
    if (auto s = tx.Commit(); !s) return s.error();
    return std::int64_t{0};
  }

  PostgresStore& store_;
  const int max_failures_;
  const std::int64_t window_;
};

std::unique_ptr<SignInLimits> PostgresStore::SharedSignInLimits(int max_failures,
                                                                std::int64_t window_seconds) {
  return std::make_unique<Limits>(*this, max_failures, window_seconds);
}

}  // namespace server
