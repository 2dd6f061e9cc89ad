/*
 * Stores users, sessions, file records, a change log and device cursors in SQLite through one
 * connection per store. The methods that query the database take the store's mutex and pass the
 * connection to the helpers at the top, which do no locking of the connection themselves.
 * Statements are borrowed from a process-wide cache for the life of a Stmt, and work spanning
 * several statements runs in a Tx that rolls back on an early return. A change that devices can
 * see is logged by appendChange in the same transaction that alters the file rows, so the rows,
 * the log and the user's last_seq move together. Readers take last_seq and the rows from one
 * snapshot, which makes the cursor they return match the data.
 */
#include "sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "crypto.h"
#include "paths.h"

namespace server {
namespace {

// Run at each Open, so a statement has to tolerate tables that exist; for the same reason, editing
// a column here does not alter an existing database. No foreign keys are declared, so dependent
// rows must be deleted by the code. In files, committed = 0 marks a record waiting for its
// content. In changes, id orders the log across users while seq counts within one user. NOCASE on
// email folds ASCII letters only.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  handle TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  last_seq INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  refresh_hash TEXT NOT NULL UNIQUE,
  refresh_expires INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS access_tokens (
  hash TEXT PRIMARY KEY,
  session_id INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS access_tokens_session ON access_tokens(session_id);
CREATE TABLE IF NOT EXISTS files (
  user_id TEXT NOT NULL,
  path TEXT NOT NULL,
  is_directory INTEGER NOT NULL,
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  mime_type TEXT NOT NULL DEFAULT '',
  committed INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, path)
);
CREATE TABLE IF NOT EXISTS changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  path TEXT NOT NULL,
  change_type TEXT NOT NULL,
  old_path TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  is_directory INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, seq)
);
CREATE TABLE IF NOT EXISTS cursors (
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  cursor INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
)sql";

// The message belongs to the latest call on this connection, so build the error before making
// another SQLite call on it.
base::Error dbError(sqlite3* db, std::string_view what) {
  return base::Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Prepared statements kept for reuse, by connection and text: every request runs a few of the same
// statements, and preparing them again each time cost more than running them.
class StmtCache {
 public:
  static StmtCache& Get() {
    static auto* cache = new StmtCache;  // never destroyed: stores close their connections first
    return *cache;
  }

  // A statement ready to bind, or null when `sql` does not compile.
  sqlite3_stmt* Take(sqlite3* db, const char* sql) {
    {
      // The lock covers the map only. Compiling happens after it is released, so a slow prepare
      // does not hold up the other stores that share this cache.
      std::lock_guard lock(mu_);
      // The key holds the text itself and not the pointer, so SQL assembled anew on each call
      // still finds its earlier statement.
      auto it = idle_.find(Key{db, sql});
      if (it != idle_.end() && !it->second.empty()) {
        sqlite3_stmt* stmt = it->second.back();
        // A statement in use is out of the map, so two users of the same text at the same time get
        // separate statements.
        it->second.pop_back();
        return stmt;
      }
    }
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long and reused many
    // times.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    return stmt;
  }

  // Takes back a statement from Take, reset and with its bindings cleared.
  void Give(sqlite3* db, sqlite3_stmt* stmt) {
    // Resetting ends the read but keeps the bound values, so those are cleared separately;
    // otherwise a parameter left unbound next time would silently reuse an old value.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    std::lock_guard lock(mu_);
    // SQLite returns the text the statement was compiled from, which makes this the same key that
    // Take looks up.
    idle_[Key{db, sqlite3_sql(stmt)}].push_back(stmt);
  }

  // Finalises every statement kept for `db`, before it is closed.
  void Drop(sqlite3* db) {
    // Entries are found by the connection's address. One left behind would hold a dead statement,
    // and a later connection could be given that same address and pick it up.
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->first.first != db) {
        ++it;
        continue;
      }
      for (sqlite3_stmt* stmt : it->second) sqlite3_finalize(stmt);
      // Erasing invalidates the current iterator, so the loop goes on from the one that erase
      // returns.
      it = idle_.erase(it);
    }
  }

 private:
  using Key = std::pair<sqlite3*, std::string>;
  // Shared by the stores of the whole process and separate from the mutex inside a store, which is
  // taken first when both are held.
  std::mutex mu_;
  std::map<Key, std::vector<sqlite3_stmt*>> idle_;  // guarded by mu_
};

// A prepared statement with positional binding; handed back to the cache when it goes out of scope,
// which ends whatever it was reading.
class Stmt {
 public:
  // A statement that does not compile leaves stmt_ null. Step then returns SQLITE_ERROR, so
  // callers that do not ask ok() still see the failure.
  Stmt(sqlite3* db, const char* sql) : db_(db), stmt_(StmtCache::Get().Take(db, sql)) {}
  ~Stmt() {
    if (stmt_ != nullptr) StmtCache::Get().Give(db_, stmt_);
  }
  // A copy would hand the same statement back twice, and two users could then receive it at once.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Values go to the placeholders in call order; the counter is raised first because SQLite
  // numbers parameters from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed
  // because callers bind temporaries such as path + "/" that are gone before Step runs.
  Stmt& Bind(const std::string& v) {
    sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(std::int64_t v) {
    sqlite3_bind_int64(stmt_, ++n_, v);
    return *this;
  }
  // Stores 1 or 0. Pass text as std::string and not as a literal: a const char* converts to bool
  // in preference to std::string and would end up here as 1.
  Stmt& Bind(bool v) { return Bind(static_cast<std::int64_t>(v ? 1 : 0)); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string Text(int col) const {
    // The text is fetched before its length, because the fetch may convert the value and the byte
    // count has to describe the converted form. SQL NULL becomes an empty string.
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // Steps once and treats a row as success too, so it suits statements whose output does not
  // matter.
  base::Status Run(std::string_view what) {
    int rc = Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return dbError(db_, what);
    return {};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // The count of bound parameters is not reset, so a Stmt is bound and run once; code that repeats
  // a statement creates a new Stmt, which the cache makes cheap.
  int n_ = 0;
};

// For SQL without parameters or results. SQLite allocates the message, so it is copied into a
// string before being freed.
base::Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return base::Error(text);
  }
  return {};
}

// A write transaction that rolls back unless committed. BEGIN IMMEDIATE takes the write lock at once,
// so two processes never both read and then fight over the upgrade.
class Tx {
 public:
  // A constructor cannot return a status, so a failure is kept for Begun, which callers must check
  // before they touch any rows. With write set to false, a plain BEGIN takes no write lock and the
  // snapshot starts at the first read.
  explicit Tx(sqlite3* db, bool write = true) : db_(db) {
    auto s = exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!s) error_ = s.error().message();
    open_ = s.has_value();
  }
  ~Tx() {
    // Methods declare the Tx before their statements, so those are destroyed first and their reads
    // have ended by now. An error returned by the method is built before this runs, so the
    // rollback cannot replace its message.
    if (open_) (void)exec(db_, "ROLLBACK");
  }
  base::Status Begun() const {
    if (!open_) return base::Error("begin transaction: " + error_);
    return {};
  }
  base::Status Commit() {
    auto s = exec(db_, "COMMIT");
    if (!s) return s.error().Wrap("commit");
    // Cleared only after success, so a failed COMMIT is still rolled back by the destructor.
    open_ = false;
    return {};
  }

 private:
  sqlite3* db_;
  bool open_ = false;
  std::string error_;
};

// readFile reads these columns by position, so a change to the list must be made in both places.
constexpr const char* kFileColumns =
    "path, is_directory, sha256, size_bytes, mime_type, updated_at, committed";

FileEntry readFile(const Stmt& s) {
  FileEntry f;
  f.path = s.Text(0);
  f.is_directory = s.Int(1) != 0;
  f.sha256 = s.Text(2);
  f.size_bytes = s.Int(3);
  f.mime_type = s.Text(4);
  f.updated_at = s.Text(5);
  f.committed = s.Int(6) != 0;
  return f;
}

// The order is fixed by the column numbers in readChange.
constexpr const char* kChangeColumns =
    "id, user_id, seq, path, change_type, old_path, sha256, size_bytes, is_directory, created_at";

Change readChange(const Stmt& s) {
  Change c;
  c.id = s.Int(0);
  c.user_id = s.Text(1);
  c.seq = s.Int(2);
  c.path = s.Text(3);
  c.change_type = s.Text(4);
  c.old_path = s.Text(5);
  c.sha256 = s.Text(6);
  c.size_bytes = s.Int(7);
  c.is_directory = s.Int(8) != 0;
  c.created_at = s.Text(9);
  return c;
}

// Relies on queries selecting id, email, handle and password_hash in that order.
User readUser(const Stmt& s) { return User{s.Text(0), s.Text(1), s.Text(2), s.Text(3)}; }

// Appends a change for a user inside the caller's transaction and fills in its id, seq and time.
base::Status appendChange(sqlite3* db, Change& c) {
  // Raising and reading the counter in one statement leaves no gap for another writer: with
  // last_seq at 41, this stores and returns 42. An unknown user yields no row and is reported as
  // an error. A rollback takes the number back too, so failed work leaves no hole in the sequence.
  Stmt bump(db, "UPDATE users SET last_seq = last_seq + 1 WHERE id = ? RETURNING last_seq");
  bump.Bind(c.user_id);
  if (bump.Step() != SQLITE_ROW) return dbError(db, "advance change log");
  // SQLite finishes the update before it returns the first row, so a single step is enough.
  c.seq = bump.Int(0);
  c.created_at = NowRfc3339();
  Stmt ins(
      db,
      "INSERT INTO changes (user_id, seq, path, change_type, old_path, sha256, size_bytes, is_directory, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ins.Bind(c.user_id).Bind(c.seq).Bind(c.path).Bind(c.change_type).Bind(c.old_path).Bind(c.sha256);
  ins.Bind(c.size_bytes).Bind(c.is_directory).Bind(c.created_at);
  if (auto s = ins.Run("append change"); !s) return s;
  // Has to be read before another insert on this connection replaces it; the caller holds the
  // store's mutex, so none can come in between.
  c.id = sqlite3_last_insert_rowid(db);
  return {};
}

// Every stored row at `path` or below it, in descending path order (children before their folder).
// The range "path/" .. "path0" holds exactly the paths below, since '0' follows '/' in byte order.
base::Result<std::vector<FileEntry>> subtree(sqlite3* db, const std::string& user, const std::string& path) {
  // For "/docs" this finds "/docs" and "/docs/a" but not "/docs-old", which sorts before "/docs/",
  // nor "/docs2", which sorts after "/docs0". Records waiting for content are included, and
  // callers filter them where that matters.
  std::string sql =
      std::string("SELECT ") + kFileColumns +
      " FROM files WHERE user_id = ? AND (path = ? OR (path > ? AND path < ?)) ORDER BY path DESC";
  Stmt s(db, sql.c_str());
  s.Bind(user).Bind(path).Bind(path + "/").Bind(path + "0");
  std::vector<FileEntry> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(readFile(s));
  if (rc != SQLITE_DONE) return dbError(db, "read subtree");
  return out;
}

// Has three outcomes: an error, an empty optional when there is no record, or the entry, which may
// still be waiting for its content.
base::Result<std::optional<FileEntry>> getFile(sqlite3* db, const std::string& user,
                                               const std::string& path) {
  std::string sql = std::string("SELECT ") + kFileColumns + " FROM files WHERE user_id = ? AND path = ?";
  Stmt s(db, sql.c_str());
  s.Bind(user).Bind(path);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<FileEntry>(readFile(s));
  if (rc != SQLITE_DONE) return dbError(db, "read file record");
  return std::optional<FileEntry>();
}

// True when a file record lies on the way to `path` (a file cannot hold entries).
base::Result<bool> fileOnTheWay(sqlite3* db, const std::string& user, const std::string& path) {
  // Walks from the nearest parent upwards until ParentPath returns an empty string. Parents
  // without a record are passed over, since entries may exist below a folder that was not
  // recorded.
  for (std::string a = ParentPath(path); !a.empty(); a = ParentPath(a)) {
    auto f = getFile(db, user, a);
    if (!f) return f.error();
    if (f->has_value() && !(*f)->is_directory) return true;
  }
  return false;
}

// Uses the same range as subtree but stops at the first match. Records waiting for content count
// as entries too.
base::Result<bool> hasEntriesBelow(sqlite3* db, const std::string& user, const std::string& path) {
  Stmt s(db, "SELECT 1 FROM files WHERE user_id = ? AND path > ? AND path < ? LIMIT 1");
  s.Bind(user).Bind(path + "/").Bind(path + "0");
  int rc = s.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(db, "read entries below");
  return rc == SQLITE_ROW;
}

// The condition becomes part of the SQL, so it must be fixed text from this code; the value to
// look for is bound separately.
base::Result<User> findUser(sqlite3* db, const char* where, const std::string& key) {
  std::string sql = std::string("SELECT id, email, handle, password_hash FROM users WHERE ") + where;
  Stmt s(db, sql.c_str());
  s.Bind(key);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return readUser(s);
  if (rc != SQLITE_DONE) return dbError(db, "read user");
  return base::Error("no such user", base::ErrorCode::kNotFound);
}

}  // namespace

// UTC in whole seconds, 20 characters long, so the buffer has room to spare. The fixed width makes
// these texts sort in time order.
std::string NowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

base::Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The handle gets its owner before the result is checked, because SQLite usually returns one
  // even when opening fails, and it still has to be closed. The error text is read while the store
  // is alive.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db));
  if (rc != SQLITE_OK) return dbError(db, "open database " + file);
  // Waits up to five seconds for another connection's lock instead of failing at once. It is set
  // before the statements below, which may already need that lock.
  sqlite3_busy_timeout(db, 5000);
  // With a write-ahead log, readers in other connections can go on while one connection writes.
  if (auto s = exec(db, "PRAGMA journal_mode=WAL"); !s) return s.error().Wrap("open database " + file);
  // Every commit is on disk before it returns, and so before the answer that reports it: a device
  // that was told its file is stored records that, and would read a record lost to a power cut
  // afterwards as a deletion on the service.
  if (auto s = exec(db, "PRAGMA synchronous=FULL"); !s) return s.error().Wrap("open database " + file);
  if (auto s = exec(db, kSchema); !s) return s.error().Wrap("create schema in " + file);
  return store;
}

SqliteStore::~SqliteStore() {
  // Cached statements go first: sqlite3_close_v2 keeps a connection open behind the scenes until
  // its last statement is finalised.
  StmtCache::Get().Drop(db_);
  sqlite3_close_v2(db_);
}

// A single INSERT is a transaction of its own, so no Tx is needed. The unique e-mail column
// detects duplicates, including addresses that differ only in ASCII case, without a separate
// lookup that could race with another process.
base::Result<User> SqliteStore::AddUser(const std::string& email, const std::string& handle,
                                        const std::string& password_hash) {
  std::lock_guard lock(mu_);
  User u{NewId(), email, handle, password_hash};
  Stmt s(db_, "INSERT INTO users (id, email, handle, password_hash, created_at) VALUES (?, ?, ?, ?, ?)");
  s.Bind(u.id).Bind(u.email).Bind(u.handle).Bind(u.password_hash).Bind(NowRfc3339());
  int rc = s.Step();
  if (rc == SQLITE_CONSTRAINT)
    return base::Error("a user with the e-mail address " + email + " exists already");
  if (rc != SQLITE_DONE) return dbError(db_, "add user");
  return u;
}

base::Result<User> SqliteStore::FindUserByEmail(const std::string& email) {
  std::lock_guard lock(mu_);
  return findUser(db_, "email = ?", email);
}

base::Result<User> SqliteStore::FindUserById(const std::string& id) {
  std::lock_guard lock(mu_);
  return findUser(db_, "id = ?", id);
}

base::Result<std::vector<User>> SqliteStore::ListUsers() {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT id, email, handle, password_hash FROM users ORDER BY email");
  std::vector<User> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(readUser(s));
  if (rc != SQLITE_DONE) return dbError(db_, "list users");
  return out;
}

// The new hash and the removal of the old sign-ins are committed together, so there is no moment
// at which the new password is set and an old session still works.
base::Status SqliteStore::SetPassword(const std::string& user_id, const std::string& password_hash) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s;
  Stmt s(db_, "UPDATE users SET password_hash = ? WHERE id = ?");
  s.Bind(password_hash).Bind(user_id);
  if (auto st = s.Run("set password"); !st) return st;
  // Refers to the UPDATE just run and must be read before the deletions below change the count.
  // Zero rows means that the user does not exist.
  if (sqlite3_changes(db_) == 0) return base::Error("no such user", base::ErrorCode::kNotFound);
  // A new password ends every sign-in made with the old one.
  Stmt a(db_, "DELETE FROM access_tokens WHERE session_id IN (SELECT id FROM sessions WHERE user_id = ?)");
  // Access tokens go before sessions because the subquery finds them through the session rows; in
  // the opposite order they would be left behind.
  a.Bind(user_id);
  if (auto st = a.Run("end sessions"); !st) return st;
  Stmt d(db_, "DELETE FROM sessions WHERE user_id = ?");
  d.Bind(user_id);
  if (auto st = d.Run("end sessions"); !st) return st;
  return tx.Commit();
}

// Stores a session with its first access token in one transaction, so neither can exist without
// the other. Only hashes are passed in and written.
base::Status SqliteStore::CreateSession(const std::string& user_id, const std::string& access_hash,
                                        std::int64_t access_expires, const std::string& refresh_hash,
                                        std::int64_t refresh_expires) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s;
  std::int64_t now = std::time(nullptr);
  // Housekeeping: expired tokens are of no use to anyone.
  Stmt gc1(db_, "DELETE FROM access_tokens WHERE expires <= ?");
  // "At or before now" is the exact opposite of the "expires > ?" test in UserForAccess, so a
  // token still accepted at this moment is not removed.
  gc1.Bind(now);
  if (auto s = gc1.Run("remove expired tokens"); !s) return s;
  Stmt gc2(db_, "DELETE FROM sessions WHERE refresh_expires <= ?");
  // Removing a session also ends an access token that belongs to it, even one with time left,
  // because UserForAccess joins the two tables.
  gc2.Bind(now);
  if (auto s = gc2.Run("remove expired sessions"); !s) return s;
  Stmt s(db_,
         "INSERT INTO sessions (user_id, refresh_hash, refresh_expires, created_at) VALUES (?, ?, ?, ?)");
  s.Bind(user_id).Bind(refresh_hash).Bind(refresh_expires).Bind(NowRfc3339());
  if (auto st = s.Run("create session"); !st) return st;
  // Taken right after the insert, since the insert into access_tokens below changes the last row
  // id.
  std::int64_t session = sqlite3_last_insert_rowid(db_);
  Stmt a(db_, "INSERT INTO access_tokens (hash, session_id, expires) VALUES (?, ?, ?)");
  a.Bind(access_hash).Bind(session).Bind(access_expires);
  if (auto st = a.Run("store access token"); !st) return st;
  return tx.Commit();
}

// The join requires the session row to exist, so deleting a session is enough to end its tokens. A
// token whose expiry equals now is refused already.
base::Result<std::string> SqliteStore::UserForAccess(const std::string& access_hash, std::int64_t now) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
         "WHERE a.hash = ? AND a.expires > ?");
  s.Bind(access_hash).Bind(now);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return s.Text(0);
  if (rc != SQLITE_DONE) return dbError(db_, "check access token");
  return base::Error("invalid or expired token", base::ErrorCode::kUnauthorized);
}

// Replaces the refresh token in place and adds a new access token. The lookup and the replacement
// share one write transaction, so of two requests with the same refresh token only one can find
// it.
base::Result<std::string> SqliteStore::RotateRefresh(const std::string& refresh_hash, std::int64_t now,
                                                     const std::string& new_access_hash,
                                                     std::int64_t access_expires,
                                                     const std::string& new_refresh_hash,
                                                     std::int64_t refresh_expires) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  Stmt find(db_, "SELECT id, user_id FROM sessions WHERE refresh_hash = ? AND refresh_expires > ?");
  find.Bind(refresh_hash).Bind(now);
  int rc = find.Step();
  // No row covers an unknown token, an expired one and one that has been replaced already; the
  // caller gets the same answer for these.
  if (rc == SQLITE_DONE)
    return base::Error("invalid or expired refresh token", base::ErrorCode::kUnauthorized);
  if (rc != SQLITE_ROW) return dbError(db_, "check refresh token");
  std::int64_t session = find.Int(0);
  std::string user = find.Text(1);
  Stmt upd(db_, "UPDATE sessions SET refresh_hash = ?, refresh_expires = ? WHERE id = ?");
  // Overwriting the hash ends the old refresh token, while the session keeps its id, so access
  // tokens issued earlier stay valid until they expire.
  upd.Bind(new_refresh_hash).Bind(refresh_expires).Bind(session);
  if (auto s = upd.Run("rotate refresh token"); !s) return s.error();
  Stmt a(db_, "INSERT INTO access_tokens (hash, session_id, expires) VALUES (?, ?, ?)");
  a.Bind(new_access_hash).Bind(session).Bind(access_expires);
  if (auto s = a.Run("store access token"); !s) return s.error();
  if (auto s = tx.Commit(); !s) return s.error();
  return user;
}

// Ends the whole session, including access tokens from earlier rotations. Expiry is not checked,
// so a token that has run out but is still stored can end its session too.
base::Status SqliteStore::RevokeSessionOfAccess(const std::string& access_hash) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s;
  Stmt find(db_, "SELECT session_id FROM access_tokens WHERE hash = ?");
  find.Bind(access_hash);
  int rc = find.Step();
  // An unknown token counts as success, so signing out twice does no harm.
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) return dbError(db_, "find session");
  std::int64_t session = find.Int(0);
  Stmt a(db_, "DELETE FROM access_tokens WHERE session_id = ?");
  a.Bind(session);
  if (auto s = a.Run("revoke tokens"); !s) return s;
  Stmt d(db_, "DELETE FROM sessions WHERE id = ?");
  d.Bind(session);
  if (auto s = d.Run("revoke session"); !s) return s;
  return tx.Commit();
}

base::Result<Manifest> SqliteStore::FullManifest(const std::string& user_id) {
  std::lock_guard lock(mu_);
  // Other calls on this store are held off by the mutex, but another connection could commit
  // between the two reads. The cursor might then be older than the files returned with it.
  Tx tx(db_, false);  // the files and the cursor from one snapshot
  if (auto s = tx.Begun(); !s) return s.error();
  Manifest m;
  Stmt c(db_, "SELECT last_seq FROM users WHERE id = ?");
  c.Bind(user_id);
  if (c.Step() != SQLITE_ROW) return base::Error("no such user", base::ErrorCode::kNotFound);
  m.cursor = c.Int(0);
  std::string sql =
      std::string("SELECT ") + kFileColumns + " FROM files WHERE user_id = ? AND committed = 1 ORDER BY path";
  Stmt s(db_, sql.c_str());
  s.Bind(user_id);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) m.files.push_back(readFile(s));
  if (rc != SQLITE_DONE) return dbError(db_, "read manifest");
  return m;
}

// Returns what was logged after `since` together with the user's latest number as the next cursor.
// With last_seq at 7, asking from 5 gives changes 6 and 7, asking from 7 gives none, and a
// negative number gives the whole log.
base::Result<ChangePage> SqliteStore::ChangesSince(const std::string& user_id, std::int64_t since) {
  std::lock_guard lock(mu_);
  Tx tx(db_, false);
  if (auto s = tx.Begun(); !s) return s.error();
  ChangePage page;
  Stmt c(db_, "SELECT last_seq FROM users WHERE id = ?");
  c.Bind(user_id);
  if (c.Step() != SQLITE_ROW) return base::Error("no such user", base::ErrorCode::kNotFound);
  page.cursor = c.Int(0);
  std::string sql =
      std::string("SELECT ") + kChangeColumns + " FROM changes WHERE user_id = ? AND seq > ? ORDER BY seq";
  Stmt s(db_, sql.c_str());
  s.Bind(user_id).Bind(since);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) page.changes.push_back(readChange(s));
  if (rc != SQLITE_DONE) return dbError(db_, "read changes");
  return page;
}

base::Result<std::optional<FileEntry>> SqliteStore::GetFile(const std::string& user_id,
                                                            const std::string& path) {
  std::lock_guard lock(mu_);
  return getFile(db_, user_id, path);
}

// Makes a folder, or a file record that waits for its content. Refusals are outcomes and not
// errors: the path is taken by a record of either kind, or the new record would place entries
// below a file.
base::Result<EnsureOutcome> SqliteStore::EnsureRecord(const std::string& user_id, const std::string& path,
                                                      bool is_directory, const std::string& mime_type,
                                                      std::optional<Change>* change) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  auto existing = getFile(db_, user_id, path);
  if (!existing) return existing.error();
  if (existing->has_value()) return EnsureOutcome::kExists;
  auto blocked = fileOnTheWay(db_, user_id, path);
  if (!blocked) return blocked.error();
  if (*blocked) return EnsureOutcome::kBlocked;
  // A folder may be recorded above existing entries, but a file may not. If "/a/b" is stored and
  // "/a" has no record, "/a" can be created as a folder and is blocked as a file.
  if (!is_directory) {
    auto below = hasEntriesBelow(db_, user_id, path);
    if (!below) return below.error();
    if (*below) return EnsureOutcome::kBlocked;
  }
  Stmt ins(db_,
           "INSERT INTO files (user_id, path, is_directory, mime_type, committed, updated_at) VALUES (?, ?, "
           "?, ?, ?, ?)");
  ins.Bind(user_id).Bind(path).Bind(is_directory).Bind(is_directory ? std::string() : mime_type);
  // The folder flag doubles as the committed flag: a folder is complete at once, while a file
  // waits for CommitContent.
  ins.Bind(is_directory).Bind(NowRfc3339());
  if (auto s = ins.Run("create record"); !s) return s.error();
  // A file record is not logged here, because there is nothing to download yet; CommitContent logs
  // it as "create" when the content arrives.
  if (is_directory) {
    Change c;
    c.user_id = user_id;
    c.path = path;
    c.change_type = "create";
    c.is_directory = true;
    if (auto s = appendChange(db_, c); !s) return s.error();
    // Filled in before the commit, so it is meaningful only when the call returns kCreated.
    // Callers that do not need it may pass null.
    if (change) *change = c;
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return EnsureOutcome::kCreated;
}

// Points a path at uploaded content and logs it. The order of the checks decides the outcome: a
// folder blocks, identical content counts as unchanged, and only then is the expected version
// compared.
base::Result<CommitResult> SqliteStore::CommitContent(const std::string& user_id, const std::string& path,
                                                      const std::string& sha256, std::int64_t size_bytes,
                                                      const std::string& mime_type,
                                                      const ExpectedVersion& base) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  auto existing = getFile(db_, user_id, path);
  if (!existing) return existing.error();
  CommitResult result;
  if (existing->has_value()) {
    const FileEntry& f = **existing;
    if (f.is_directory) return CommitResult{CommitOutcome::kBlocked, {}};
    // Checked before the version so that a repeated request succeeds: after the first one the path
    // holds the new content and no longer the base that the retry names. Nothing is logged, so
    // devices are not woken.
    if (f.committed && f.sha256 == sha256 && f.size_bytes == size_bytes) {
      return CommitResult{CommitOutcome::kUnchanged, {}};
    }
  }
  if (base && !HoldsVersion(*existing, *base)) return CommitResult{CommitOutcome::kConflict, {}};
  // An existing record had its surroundings checked when it was made, so only a new path needs
  // this.
  if (!existing->has_value()) {
    auto blocked = fileOnTheWay(db_, user_id, path);
    if (!blocked) return blocked.error();
    auto below = hasEntriesBelow(db_, user_id, path);
    if (!below) return below.error();
    if (*blocked || *below) return CommitResult{CommitOutcome::kBlocked, {}};
  }
  // A record that was waiting for content is new to devices, so it counts as a first version even
  // though the row exists.
  bool first = !existing->has_value() || !(*existing)->committed;
  // An empty type keeps the stored one: a record made as "text/plain" and filled without a type
  // remains "text/plain".
  std::string mime = mime_type.empty() && existing->has_value() ? (*existing)->mime_type : mime_type;
  Stmt up(
      db_,
      "INSERT INTO files (user_id, path, is_directory, sha256, size_bytes, mime_type, committed, updated_at) "
      "VALUES (?, ?, 0, ?, ?, ?, 1, ?) ON CONFLICT (user_id, path) DO UPDATE SET sha256 = excluded.sha256, "
      "size_bytes = excluded.size_bytes, mime_type = excluded.mime_type, committed = 1, "
      "updated_at = excluded.updated_at");
  // A single statement covers a new row and an existing one. The update part leaves is_directory
  // alone, because folders were turned away above.
  up.Bind(user_id).Bind(path).Bind(sha256).Bind(size_bytes).Bind(mime).Bind(NowRfc3339());
  if (auto s = up.Run("store content"); !s) return s.error();
  Change c;
  c.user_id = user_id;
  c.path = path;
  c.change_type = first ? "create" : "update";
  c.sha256 = sha256;
  c.size_bytes = size_bytes;
  if (auto s = appendChange(db_, c); !s) return s.error();
  if (auto s = tx.Commit(); !s) return s.error();
  result.change = c;
  return result;
}

// Removes a path with everything below it and logs one deletion per visible entry. A path that
// holds nothing is a success with no changes, so a repeated request does no harm.
base::Result<DeleteResult> SqliteStore::DeletePath(const std::string& user_id, const std::string& path,
                                                   const ExpectedVersion& base) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  auto rows = subtree(db_, user_id, path);
  if (!rows) return rows.error();
  if (base) {
    // Rows come deepest first, so the path's own record, if any, is the last.
    std::optional<FileEntry> entry;
    if (!rows->empty() && rows->back().path == path) entry = rows->back();
    // The version is compared with the path's own record only; entries further down do not take
    // part.
    if (!HoldsVersion(entry, *base)) {
      // Nothing devices can see (at most records waiting for their content): gone already.
      bool gone = std::none_of(rows->begin(), rows->end(), [](const FileEntry& f) { return f.committed; });
      // The flag is true only while something visible remains. In both cases the method returns
      // before its DELETE, so records waiting for content stay where they are.
      return DeleteResult{!gone, {}};
    }
  }
  DeleteResult out;
  for (const FileEntry& f : *rows) {
    if (!f.committed) continue;  // an entry no device has seen needs no change
    Change c;
    c.user_id = user_id;
    c.path = f.path;
    c.change_type = "delete";
    c.is_directory = f.is_directory;
    // Each entry takes its own number in subtree order, so for "/d" and "/d/a" the child might get
    // 8 and the folder 9, and a device replaying the log empties a folder before removing it.
    if (auto s = appendChange(db_, c); !s) return s.error();
    out.changes.push_back(c);
  }
  Stmt del(db_, "DELETE FROM files WHERE user_id = ? AND (path = ? OR (path > ? AND path < ?))");
  // The same range as in subtree, inside the same transaction. The two must stay in step, or rows
  // would disappear without a logged change. Records waiting for content are removed here as well.
  del.Bind(user_id).Bind(path).Bind(path + "/").Bind(path + "0");
  if (auto s = del.Run("delete records"); !s) return s.error();
  if (auto s = tx.Commit(); !s) return s.error();
  return out;
}

// Renames a path and the entries below it in one transaction. The destination and everything under
// it must be free, and no file may lie on the way there.
base::Result<Change> SqliteStore::MovePath(const std::string& user_id, const std::string& from,
                                           const std::string& to) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  // Moving "/a" to "/a/b" would put the folder inside itself, and the new paths would fall into
  // the range being moved.
  if (from == to || IsBelow(to, from)) return base::Error("cannot move " + from + " into itself");
  auto rows = subtree(db_, user_id, from);
  if (!rows) return rows.error();
  if (rows->empty()) return base::Error("nothing at " + from, base::ErrorCode::kNotFound);
  auto taken = subtree(db_, user_id, to);
  if (!taken) return taken.error();
  // Records waiting for content count as well, which rules out a clash on the primary key in the
  // loop below. It also refuses moving "/a/b" to "/a", since the source itself lies below the
  // destination.
  if (!taken->empty()) return base::Error(to + " exists already");
  auto blocked = fileOnTheWay(db_, user_id, to);
  if (!blocked) return blocked.error();
  if (*blocked) return base::Error("a file lies on the way to " + to);
  std::string now = NowRfc3339();
  Change c;
  c.user_id = user_id;
  c.path = to;
  c.old_path = from;
  c.change_type = "move";
  c.is_directory = true;  // a path with entries below it but no record of its own is a folder
  for (const FileEntry& f : *rows) {
    // Swaps the prefix only: with "/docs" moved to "/old", "/docs/a.txt" keeps "/a.txt" and
    // becomes "/old/a.txt". For the moved path itself the rest is empty.
    std::string moved = to + f.path.substr(from.size());
    if (f.path == from) {
      c.is_directory = f.is_directory;
      c.sha256 = f.sha256;
      c.size_bytes = f.size_bytes;
    }
    Stmt up(db_, "UPDATE files SET path = ?, updated_at = ? WHERE user_id = ? AND path = ?");
    up.Bind(moved).Bind(now).Bind(user_id).Bind(f.path);
    if (auto s = up.Run("move record"); !s) return s.error();
  }
  // One change describes the whole move through old_path and path, unlike DeletePath, which logs
  // entries one by one. Whoever replays it has to move the entries below as well.
  if (auto s = appendChange(db_, c); !s) return s.error();
  if (auto s = tx.Commit(); !s) return s.error();
  return c;
}

// Keeps one row per user and device. The new value replaces the old one even when it is lower, so
// a device can go back.
base::Status SqliteStore::SetCursor(const std::string& user_id, const std::string& device_id,
                                    std::int64_t cursor) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO cursors (user_id, device_id, cursor, updated_at) VALUES (?, ?, ?, ?) "
         "ON CONFLICT (user_id, device_id) DO UPDATE SET cursor = excluded.cursor, updated_at = "
         "excluded.updated_at");
  s.Bind(user_id).Bind(device_id).Bind(cursor).Bind(NowRfc3339());
  return s.Run("store cursor");
}

// Reads the log across users by its global id, up to `limit` rows at a time. To continue, pass the
// id of the last change received; an empty result means the end of the log.
base::Result<std::vector<Change>> SqliteStore::ChangesAfterId(std::int64_t id, int limit) {
  std::lock_guard lock(mu_);
  std::string sql =
      std::string("SELECT ") + kChangeColumns + " FROM changes WHERE id > ? ORDER BY id LIMIT ?";
  Stmt s(db_, sql.c_str());
  s.Bind(id).Bind(static_cast<std::int64_t>(limit));
  std::vector<Change> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(readChange(s));
  if (rc != SQLITE_DONE) return dbError(db_, "read change log");
  return out;
}

base::Result<std::int64_t> SqliteStore::LastChangeId() {
  std::lock_guard lock(mu_);
  // MAX over an empty table is NULL, which becomes 0 here. Generated ids start at 1, so reading on
  // from 0 misses nothing.
  Stmt s(db_, "SELECT COALESCE(MAX(id), 0) FROM changes");
  if (s.Step() != SQLITE_ROW) return dbError(db_, "read change log");
  return s.Int(0);
}

}  // namespace server
