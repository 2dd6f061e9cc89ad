#include "sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "crypto.h"
#include "paths.h"
#include "rfc3339.h"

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

// Changes of the schema after its first form, applied in order and never edited once released: the
// database's user_version counts those applied, so a data folder of any earlier build keeps working.
constexpr const char* kMigrations[] = {
    // 1: history and trash. The files held at the upgrade become version 1 of their history.
    R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  path TEXT NOT NULL,
  version INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  mime_type TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  ended INTEGER,
  UNIQUE (user_id, path, version)
);
CREATE UNIQUE INDEX versions_current ON versions(user_id, path) WHERE ended IS NULL;
CREATE INDEX versions_ended ON versions(ended) WHERE ended IS NOT NULL;
CREATE INDEX versions_sha ON versions(sha256);
CREATE TABLE version_counters (
  user_id TEXT NOT NULL,
  path TEXT NOT NULL,
  last_version INTEGER NOT NULL,
  PRIMARY KEY (user_id, path)
) WITHOUT ROWID;
CREATE TABLE trash (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  path TEXT NOT NULL,
  is_directory INTEGER NOT NULL,
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  device_id TEXT NOT NULL DEFAULT '',
  deleted_at TEXT NOT NULL,
  deleted INTEGER NOT NULL
);
CREATE INDEX trash_path ON trash(user_id, path);
CREATE INDEX trash_deleted ON trash(deleted);
CREATE TABLE content_holds (id INTEGER PRIMARY KEY AUTOINCREMENT, sha256 TEXT NOT NULL, until INTEGER NOT NULL);
CREATE INDEX content_holds_sha ON content_holds(sha256);
CREATE TABLE content_candidates (sha256 TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE INDEX files_sha ON files(sha256);
INSERT INTO versions (user_id, path, version, sha256, size_bytes, mime_type, created_at)
  SELECT user_id, path, 1, sha256, size_bytes, mime_type, updated_at FROM files
  WHERE committed = 1 AND is_directory = 0;
INSERT INTO version_counters (user_id, path, last_version)
  SELECT user_id, path, 1 FROM files WHERE committed = 1 AND is_directory = 0;
)sql",
    // 2: the change log is trimmed (TrimChanges); each account keeps up to where.
    R"sql(
ALTER TABLE users ADD COLUMN trimmed_seq INTEGER NOT NULL DEFAULT 0;
CREATE INDEX changes_age ON changes(user_id, created_at);
)sql",
    // 3: small contents kept beside their records, so that one flush makes both durable.
    R"sql(
CREATE TABLE inline_contents (sha256 TEXT PRIMARY KEY, bytes BLOB NOT NULL);
)sql",
};

constexpr std::int64_t kDefaultKeepSeconds = 30 * 24 * 3600;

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
  Stmt& Bind(const std::string& v) {
    sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(std::int64_t v) {
    sqlite3_bind_int64(stmt_, ++n_, v);
    return *this;
  }
  Stmt& Bind(bool v) { return Bind(static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& BindBlob(const std::string& v) {
    sqlite3_bind_blob64(stmt_, ++n_, v.data(), v.size(), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::string Blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    return p ? std::string(static_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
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

// Within its scope, commits on the connection are written without waiting for the disk (the
// write-ahead log is flushed by the next durable commit or checkpoint, and stays in order). Only for
// writes that nothing relies on after a crash: an upload's hold on its content (the upload ends with
// the process), or a file record still waiting for its content (which no device sees, and which the
// content's own commit makes again). Every other commit waits for the disk.
class Lightly {
 public:
  explicit Lightly(sqlite3* db) : db_(db) { (void)exec(db_, "PRAGMA synchronous=NORMAL"); }
  ~Lightly() {
    // A connection left without the flush would answer uploads that a power cut could take back.
    if (!exec(db_, "PRAGMA synchronous=FULL")) {
      std::fputs("bug: cannot make the database's commits durable again\n", stderr);
      std::abort();
    }
  }
  Lightly(const Lightly&) = delete;
  Lightly& operator=(const Lightly&) = delete;

 private:
  sqlite3* db_;
};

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

// Applies the migrations not yet applied, each in one transaction with its new user_version, so that
// two processes opening an old file at once apply each exactly once.
base::Status migrate(sqlite3* db) {
  constexpr int kCount = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
  while (true) {
    Tx tx(db);
    if (auto s = tx.Begun(); !s) return s;
    Stmt v(db, "PRAGMA user_version");
    if (v.Step() != SQLITE_ROW) return dbError(db, "read schema version");
    int applied = static_cast<int>(v.Int(0));
    if (applied > kCount) return base::Error("the data was written by a newer version of nimbrel-server");
    if (applied == kCount) return {};
    if (auto s = exec(db, kMigrations[applied]); !s) {
      return s.error().Wrap("migration " + std::to_string(applied + 1));
    }
    std::string set = "PRAGMA user_version = " + std::to_string(applied + 1);
    if (auto s = exec(db, set.c_str()); !s) return s;
    if (auto s = tx.Commit(); !s) return s;
  }
}

// The path's current version ends at `now` (it stays kept as history).
base::Status endCurrentVersion(sqlite3* db, const std::string& user, const std::string& path,
                               std::int64_t now) {
  Stmt s(db, "UPDATE versions SET ended = ? WHERE user_id = ? AND path = ? AND ended IS NULL");
  s.Bind(now).Bind(user).Bind(path);
  return s.Run("end version");
}

// Appends the path's next version as its current one and returns its number.
base::Result<std::int64_t> addVersion(sqlite3* db, const std::string& user, const std::string& path,
                                      const std::string& sha256, std::int64_t size_bytes,
                                      const std::string& mime_type, const std::string& device_id,
                                      std::int64_t now) {
  if (auto s = endCurrentVersion(db, user, path, now); !s) return s.error();
  Stmt n(db,
         "INSERT INTO version_counters (user_id, path, last_version) VALUES (?, ?, 1) ON CONFLICT "
         "(user_id, path) DO UPDATE SET last_version = last_version + 1 RETURNING last_version");
  n.Bind(user).Bind(path);
  if (n.Step() != SQLITE_ROW) return dbError(db, "number version");
  std::int64_t number = n.Int(0);
  Stmt ins(
      db,
      "INSERT INTO versions (user_id, path, version, sha256, size_bytes, mime_type, device_id, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  ins.Bind(user).Bind(path).Bind(number).Bind(sha256).Bind(size_bytes).Bind(mime_type).Bind(device_id);
  ins.Bind(Rfc3339(now));
  if (auto s = ins.Run("record version"); !s) return s.error();
  return number;
}

base::Status addTrash(sqlite3* db, const std::string& user, const FileEntry& f, const std::string& device_id,
                      std::int64_t now) {
  Stmt s(
      db,
      "INSERT INTO trash (user_id, path, is_directory, sha256, size_bytes, device_id, deleted_at, deleted) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  s.Bind(user).Bind(f.path).Bind(f.is_directory).Bind(f.is_directory ? std::string() : f.sha256);
  s.Bind(f.is_directory ? std::int64_t{0} : f.size_bytes).Bind(device_id).Bind(Rfc3339(now)).Bind(now);
  return s.Run("move to trash");
}

base::Result<bool> contentReferenced(sqlite3* db, const std::string& sha256) {
  Stmt s(db,
         "SELECT EXISTS (SELECT 1 FROM versions WHERE sha256 = ?1) OR "
         "EXISTS (SELECT 1 FROM files WHERE sha256 = ?1 AND committed = 1)");
  s.Bind(sha256);
  if (s.Step() != SQLITE_ROW) return dbError(db, "look for references");
  return s.Int(0) != 0;
}

base::Status addCandidate(sqlite3* db, const std::string& sha256) {
  Stmt s(db, "INSERT OR IGNORE INTO content_candidates (sha256) VALUES (?)");
  s.Bind(sha256);
  return s.Run("mark content for collection");
}

// Makes the folders on the way to `path` that have no record, top down, each with a "create" change.
// kBlocked when a file lies on the way.
base::Result<bool> makeParents(sqlite3* db, const std::string& user, const std::string& path,
                               std::vector<Change>& changes) {
  std::vector<std::string> missing;
  for (std::string a = ParentPath(path); !a.empty(); a = ParentPath(a)) {
    auto f = getFile(db, user, a);
    if (!f) return f.error();
    if (f->has_value()) {
      if (!(*f)->is_directory) return false;
      break;  // a folder record: everything above it exists too
    }
    // A folder without a record of its own that holds entries exists for devices already.
    auto below = hasEntriesBelow(db, user, a);
    if (!below) return below.error();
    if (*below) break;
    missing.push_back(a);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Stmt ins(db,
             "INSERT INTO files (user_id, path, is_directory, committed, updated_at) VALUES (?, ?, 1, 1, ?)");
    ins.Bind(user).Bind(*it).Bind(NowRfc3339());
    if (auto s = ins.Run("make folder"); !s) return s.error();
    Change c;
    c.user_id = user;
    c.path = *it;
    c.change_type = "create";
    c.is_directory = true;
    if (auto s = appendChange(db, c); !s) return s.error();
    changes.push_back(c);
  }
  return true;
}

// Sets a file's content inside the caller's transaction (see CommitContent); writes nothing unless
// it answers kCommitted.
base::Result<CommitResult> commitContentIn(sqlite3* db, const ContentCommit& c, std::int64_t now) {
  const std::string& user_id = c.user_id;
  const std::string& path = c.path;
  auto existing = getFile(db, user_id, path);
  if (!existing) return existing.error();
  CommitResult result;
  if (existing->has_value()) {
    const FileEntry& f = **existing;
    if (f.is_directory) return CommitResult{CommitOutcome::kBlocked, {}};
    if (f.committed && f.sha256 == c.sha256 && f.size_bytes == c.size_bytes) {
      return CommitResult{CommitOutcome::kUnchanged, {}};
    }
  }
  if (c.base && !HoldsVersion(*existing, *c.base)) return CommitResult{CommitOutcome::kConflict, {}};
  if (!existing->has_value()) {
    auto blocked = fileOnTheWay(db, user_id, path);
    if (!blocked) return blocked.error();
    auto below = hasEntriesBelow(db, user_id, path);
    if (!below) return below.error();
    if (*blocked || *below) return CommitResult{CommitOutcome::kBlocked, {}};
  }
  bool first = !existing->has_value() || !(*existing)->committed;
  std::string mime = c.mime_type.empty() && existing->has_value() ? (*existing)->mime_type : c.mime_type;
  Stmt up(
      db,
      "INSERT INTO files (user_id, path, is_directory, sha256, size_bytes, mime_type, committed, updated_at) "
      "VALUES (?, ?, 0, ?, ?, ?, 1, ?) ON CONFLICT (user_id, path) DO UPDATE SET sha256 = excluded.sha256, "
      "size_bytes = excluded.size_bytes, mime_type = excluded.mime_type, committed = 1, "
      "updated_at = excluded.updated_at");
  up.Bind(user_id).Bind(path).Bind(c.sha256).Bind(c.size_bytes).Bind(mime).Bind(NowRfc3339());
  if (auto s = up.Run("store content"); !s) return s.error();
  if (c.bytes) {
    // Equal contents are kept once; one kept already (even one the collector is about to look at,
    // which then finds it referred to) serves as well.
    Stmt keep(db, "INSERT OR IGNORE INTO inline_contents (sha256, bytes) VALUES (?, ?)");
    keep.Bind(c.sha256).BindBlob(*c.bytes);
    if (auto s = keep.Run("keep content"); !s) return s.error();
  }
  if (auto v = addVersion(db, user_id, path, c.sha256, c.size_bytes, mime, c.device_id, now); !v) {
    return v.error();
  }
  Change ch;
  ch.user_id = user_id;
  ch.path = path;
  ch.change_type = first ? "create" : "update";
  ch.sha256 = c.sha256;
  ch.size_bytes = c.size_bytes;
  if (auto s = appendChange(db, ch); !s) return s.error();
  result.change = ch;
  return result;
}

// Ends an upload's hold inside the caller's transaction. An upload that was not committed (refused,
// or a retry of stored content) may leave an object that nothing refers to: the collector looks at it.
base::Status releaseHoldIn(sqlite3* db, std::int64_t hold_id) {
  Stmt s(db, "DELETE FROM content_holds WHERE id = ? RETURNING sha256");
  s.Bind(hold_id);
  int rc = s.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(db, "release content");
  if (rc != SQLITE_ROW) return {};
  std::string sha = s.Text(0);
  while (s.Step() == SQLITE_ROW) {
  }
  auto referenced = contentReferenced(db, sha);
  if (!referenced) return referenced.error();
  if (!*referenced) return addCandidate(db, sha);
  return {};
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
  std::unique_ptr<SqliteStore> store(new SqliteStore(db));
  if (rc != SQLITE_OK) return dbError(db, "open database " + file);
  sqlite3_busy_timeout(db, 5000);
  if (auto s = exec(db, "PRAGMA journal_mode=WAL"); !s) return s.error().Wrap("open database " + file);
  // Every commit is on disk before it returns, and so before the answer that reports it: a device
  // that was told its file is stored records that, and would read a record lost to a power cut
  // afterwards as a deletion on the service.
  if (auto s = exec(db, "PRAGMA synchronous=FULL"); !s) return s.error().Wrap("open database " + file);
  if (auto s = exec(db, kSchema); !s) return s.error().Wrap("create schema in " + file);
  if (auto s = migrate(db); !s) return s.error().Wrap("upgrade schema in " + file);
  // A second connection for the reads every request makes (its token, the records it looks at):
  // the log lets them read the last commit while a batch of commits waits for its flush.
  rc = sqlite3_open_v2(file.c_str(), &store->reader_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) return dbError(store->reader_, "open database " + file);
  sqlite3_busy_timeout(store->reader_, 5000);
  if (auto s = exec(store->reader_, "PRAGMA query_only=1"); !s)
    return s.error().Wrap("open database " + file);
  return store;
}

SqliteStore::~SqliteStore() {
  StmtCache::Get().Drop(db_);
  sqlite3_close_v2(db_);
  if (reader_ != nullptr) {
    StmtCache::Get().Drop(reader_);
    sqlite3_close_v2(reader_);
  }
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
  std::lock_guard lock(read_mu_);
  return findUser(reader_, "email = ?", email);
}

base::Result<User> SqliteStore::FindUserById(const std::string& id) {
  std::lock_guard lock(read_mu_);
  return findUser(reader_, "id = ?", id);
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

base::Result<std::string> SqliteStore::UserForAccess(const std::string& access_hash, std::int64_t now) {
  std::lock_guard lock(read_mu_);
  Stmt s(reader_,
         "SELECT s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
         "WHERE a.hash = ? AND a.expires > ?");
  s.Bind(access_hash).Bind(now);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return s.Text(0);
  if (rc != SQLITE_DONE) return dbError(reader_, "check access token");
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
  Manifest m;
  auto s = VisitManifest(
      user_id, [&](std::int64_t cursor) { m.cursor = cursor; },
      [&](const FileEntry& f) { m.files.push_back(f); });
  if (!s) return s.error();
  return m;
}

base::Status SqliteStore::VisitManifest(const std::string& user_id,
                                        const std::function<void(std::int64_t)>& cursor,
                                        const std::function<void(const FileEntry&)>& file) {
  std::lock_guard lock(read_mu_);
  Tx tx(reader_, false);  // the files and the cursor from one snapshot
  if (auto s = tx.Begun(); !s) return s;
  Stmt c(reader_, "SELECT last_seq FROM users WHERE id = ?");
  c.Bind(user_id);
  if (c.Step() != SQLITE_ROW) return base::Error("no such user", base::ErrorCode::kNotFound);
  cursor(c.Int(0));
  std::string sql =
      std::string("SELECT ") + kFileColumns + " FROM files WHERE user_id = ? AND committed = 1 ORDER BY path";
  Stmt s(reader_, sql.c_str());
  s.Bind(user_id);
  int rc;
  FileEntry f;  // one entry's buffers, reused for every row
  while ((rc = s.Step()) == SQLITE_ROW) {
    f = readFile(s);
    file(f);
  }
  if (rc != SQLITE_DONE) return dbError(reader_, "read manifest");
  return {};
}

base::Result<ChangePage> SqliteStore::ChangesSince(const std::string& user_id, std::int64_t since) {
  std::lock_guard lock(read_mu_);
  Tx tx(reader_, false);
  if (auto s = tx.Begun(); !s) return s.error();
  ChangePage page;
  Stmt c(reader_, "SELECT last_seq, trimmed_seq FROM users WHERE id = ?");
  c.Bind(user_id);
  if (c.Step() != SQLITE_ROW) return base::Error("no such user", base::ErrorCode::kNotFound);
  page.cursor = c.Int(0);
  if (c.Int(1) > 0 && since < c.Int(1)) {  // a log never trimmed holds every change, even for since < 0
    page.trimmed = true;
    page.trimmed_to = c.Int(1);
    return page;
  }
  std::string sql =
      std::string("SELECT ") + kChangeColumns + " FROM changes WHERE user_id = ? AND seq > ? ORDER BY seq";
  Stmt s(reader_, sql.c_str());
  s.Bind(user_id).Bind(since);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) page.changes.push_back(readChange(s));
  if (rc != SQLITE_DONE) return dbError(reader_, "read changes");
  return page;
}

base::Result<std::int64_t> SqliteStore::TrimChanges(std::int64_t now, std::int64_t max_age_seconds,
                                                    std::int64_t max_rows, int limit) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  struct Log {
    std::string user;
    std::int64_t last = 0, trimmed = 0;
  };
  std::vector<Log> logs;
  Stmt u(db_, "SELECT id, last_seq, trimmed_seq FROM users ORDER BY id");
  int rc;
  while ((rc = u.Step()) == SQLITE_ROW) logs.push_back({u.Text(0), u.Int(1), u.Int(2)});
  if (rc != SQLITE_DONE) return dbError(db_, "read change logs");
  const std::string cutoff = Rfc3339(now - max_age_seconds);
  std::int64_t removed = 0;
  for (const Log& log : logs) {
    if (removed >= limit) break;
    std::int64_t to = log.trimmed;
    if (max_rows > 0) to = std::max(to, log.last - max_rows);
    if (max_age_seconds > 0) {
      Stmt old(db_, "SELECT COALESCE(MAX(seq), 0) FROM changes WHERE user_id = ? AND created_at < ?");
      old.Bind(log.user).Bind(cutoff);
      if (old.Step() != SQLITE_ROW) return dbError(db_, "read change log ages");
      to = std::max(to, old.Int(0));
    }
    // Sequence numbers have no gaps: this bounds the rows removed by what is left of `limit`.
    to = std::min(to, log.trimmed + (limit - removed));
    if (to <= log.trimmed) continue;
    Stmt del(db_, "DELETE FROM changes WHERE user_id = ? AND seq > ? AND seq <= ?");
    del.Bind(log.user).Bind(log.trimmed).Bind(to);
    if (auto s = del.Run("trim change log"); !s) return s.error();
    removed += sqlite3_changes(db_);
    Stmt mark(db_, "UPDATE users SET trimmed_seq = MAX(trimmed_seq, ?) WHERE id = ?");
    mark.Bind(to).Bind(log.user);
    if (auto s = mark.Run("mark trimmed change log"); !s) return s.error();
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return removed;
}

base::Result<std::optional<FileEntry>> SqliteStore::GetFile(const std::string& user_id,
                                                            const std::string& path) {
  std::lock_guard lock(read_mu_);
  return getFile(reader_, user_id, path);
}

base::Result<EnsureOutcome> SqliteStore::EnsureRecord(const std::string& user_id, const std::string& path,
                                                      bool is_directory, const std::string& mime_type,
                                                      std::optional<Change>* change) {
  std::lock_guard lock(mu_);
  // A folder is visible at once and answered as made; a file record waits unseen for its content.
  std::optional<Lightly> lightly;
  if (!is_directory) lightly.emplace(db_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  auto existing = getFile(db_, user_id, path);
  if (!existing) return existing.error();
  if (existing->has_value()) return EnsureOutcome::kExists;
  auto blocked = fileOnTheWay(db_, user_id, path);
  if (!blocked) return blocked.error();
  if (*blocked) return EnsureOutcome::kBlocked;
  if (!is_directory) {
    auto below = hasEntriesBelow(db_, user_id, path);
    if (!below) return below.error();
    if (*below) return EnsureOutcome::kBlocked;
  }
  Stmt ins(db_,
           "INSERT INTO files (user_id, path, is_directory, mime_type, committed, updated_at) VALUES (?, ?, "
           "?, ?, ?, ?)");
  ins.Bind(user_id).Bind(path).Bind(is_directory).Bind(is_directory ? std::string() : mime_type);
  ins.Bind(is_directory).Bind(NowRfc3339());
  if (auto s = ins.Run("create record"); !s) return s.error();
  if (is_directory) {
    Change c;
    c.user_id = user_id;
    c.path = path;
    c.change_type = "create";
    c.is_directory = true;
    if (auto s = appendChange(db_, c); !s) return s.error();
    if (change) *change = c;
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return EnsureOutcome::kCreated;
}

base::Result<CommitResult> SqliteStore::CommitContent(const std::string& user_id, const std::string& path,
                                                      const std::string& sha256, std::int64_t size_bytes,
                                                      const std::string& mime_type,
                                                      const ExpectedVersion& base,
                                                      const std::string& device_id) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  auto result = commitContentIn(
      db_, ContentCommit{user_id, path, sha256, size_bytes, mime_type, base, device_id}, nowUnix());
  if (!result) return result.error();
  if (result->change) {
    if (auto s = tx.Commit(); !s) return s.error();
  }
  return result;
}

base::Result<std::vector<base::Result<CommitResult>>> SqliteStore::CommitContents(
    const std::vector<ContentCommit>& batch) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  std::int64_t now = nowUnix();
  std::vector<base::Result<CommitResult>> out;
  out.reserve(batch.size());
  for (const ContentCommit& c : batch) {
    // Each content in a savepoint of its own: one that fails leaves no half of itself behind and
    // takes nothing of the others with it.
    if (auto s = exec(db_, "SAVEPOINT one"); !s) return s.error().Wrap("begin savepoint");
    auto result = commitContentIn(db_, c, now);
    if (!result) {
      if (auto s = exec(db_, "ROLLBACK TO one"); !s) return s.error().Wrap("roll back savepoint");
    }
    if (auto s = exec(db_, "RELEASE one"); !s) return s.error().Wrap("release savepoint");
    out.push_back(std::move(result));
    if (c.hold_id == 0) continue;
    if (auto s = exec(db_, "SAVEPOINT hold"); !s) return s.error().Wrap("begin savepoint");
    if (!releaseHoldIn(db_, c.hold_id)) {
      // The hold stays until its time ends, which only delays the collection of its content.
      if (auto s = exec(db_, "ROLLBACK TO hold"); !s) return s.error().Wrap("roll back savepoint");
    }
    if (auto s = exec(db_, "RELEASE hold"); !s) return s.error().Wrap("release savepoint");
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return out;
}

base::Result<DeleteResult> SqliteStore::DeletePath(const std::string& user_id, const std::string& path,
                                                   const ExpectedVersion& base,
                                                   const std::string& device_id) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  auto rows = subtree(db_, user_id, path);
  if (!rows) return rows.error();
  if (base) {
    // Rows come deepest first, so the path's own record, if any, is the last.
    std::optional<FileEntry> entry;
    if (!rows->empty() && rows->back().path == path) entry = rows->back();
    if (!HoldsVersion(entry, *base)) {
      // Nothing devices can see (at most records waiting for their content): gone already.
      bool gone = std::none_of(rows->begin(), rows->end(), [](const FileEntry& f) { return f.committed; });
      return DeleteResult{!gone, {}};
    }
  }
  DeleteResult out;
  std::int64_t now = nowUnix();
  for (const FileEntry& f : *rows) {
    if (!f.committed) continue;  // an entry no device has seen needs no change
    if (!f.is_directory) {
      if (auto s = endCurrentVersion(db_, user_id, f.path, now); !s) return s.error();
    }
    if (auto s = addTrash(db_, user_id, f, device_id, now); !s) return s.error();
    Change c;
    c.user_id = user_id;
    c.path = f.path;
    c.change_type = "delete";
    c.is_directory = f.is_directory;
    if (auto s = appendChange(db_, c); !s) return s.error();
    out.changes.push_back(c);
  }
  Stmt del(db_, "DELETE FROM files WHERE user_id = ? AND (path = ? OR (path > ? AND path < ?))");
  del.Bind(user_id).Bind(path).Bind(path + "/").Bind(path + "0");
  if (auto s = del.Run("delete records"); !s) return s.error();
  if (auto s = tx.Commit(); !s) return s.error();
  return out;
}

base::Result<Change> SqliteStore::MovePath(const std::string& user_id, const std::string& from,
                                           const std::string& to) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  if (from == to || IsBelow(to, from)) return base::Error("cannot move " + from + " into itself");
  auto rows = subtree(db_, user_id, from);
  if (!rows) return rows.error();
  if (rows->empty()) return base::Error("nothing at " + from, base::ErrorCode::kNotFound);
  auto taken = subtree(db_, user_id, to);
  if (!taken) return taken.error();
  if (!taken->empty()) return base::Error(to + " exists already");
  auto blocked = fileOnTheWay(db_, user_id, to);
  if (!blocked) return blocked.error();
  if (*blocked) return base::Error("a file lies on the way to " + to);
  std::string now = NowRfc3339();
  std::int64_t unix_now = nowUnix();
  Change c;
  c.user_id = user_id;
  c.path = to;
  c.old_path = from;
  c.change_type = "move";
  c.is_directory = true;  // a path with entries below it but no record of its own is a folder
  for (const FileEntry& f : *rows) {
    std::string moved = to + f.path.substr(from.size());
    if (f.path == from) {
      c.is_directory = f.is_directory;
      c.sha256 = f.sha256;
      c.size_bytes = f.size_bytes;
    }
    Stmt up(db_, "UPDATE files SET path = ?, updated_at = ? WHERE user_id = ? AND path = ?");
    up.Bind(moved).Bind(now).Bind(user_id).Bind(f.path);
    if (auto s = up.Run("move record"); !s) return s.error();
    if (f.committed && !f.is_directory) {
      // The content's history stays with the old path; the new path starts with it as its next version.
      if (auto s = endCurrentVersion(db_, user_id, f.path, unix_now); !s) return s.error();
      auto v = addVersion(db_, user_id, moved, f.sha256, f.size_bytes, f.mime_type, "", unix_now);
      if (!v) return v.error();
    }
  }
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

void SqliteStore::SetClockForTest(std::function<std::int64_t()> now) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
}

std::int64_t SqliteStore::nowUnix() {
  return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

base::Status SqliteStore::SetKeepSeconds(std::int64_t seconds) {
  if (seconds < 0) return base::Error("the keep time must not be negative");
  std::lock_guard lock(mu_);
  Stmt s(
      db_,
      "INSERT INTO settings (key, value) VALUES ('keep_seconds', ?) ON CONFLICT (key) DO UPDATE SET value = "
      "excluded.value");
  s.Bind(std::to_string(seconds));
  return s.Run("store keep time");
}

base::Result<std::int64_t> SqliteStore::KeepSeconds() {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT value FROM settings WHERE key = 'keep_seconds'");
  int rc = s.Step();
  if (rc == SQLITE_DONE) return kDefaultKeepSeconds;
  if (rc != SQLITE_ROW) return dbError(db_, "read keep time");
  std::string v = s.Text(0);
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
    return base::Error("stored keep time is not a number: " + v);
  }
  return static_cast<std::int64_t>(std::stoll(v));
}

base::Result<std::int64_t> SqliteStore::keptSince(std::int64_t now) {
  Stmt s(db_, "SELECT value FROM settings WHERE key = 'keep_seconds'");
  int rc = s.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(db_, "read keep time");
  std::int64_t keep = kDefaultKeepSeconds;
  if (rc == SQLITE_ROW) {
    std::string v = s.Text(0);
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
      return base::Error("stored keep time is not a number: " + v);
    }
    keep = std::stoll(v);
  }
  // Kept while ended > now - keep: with keep 0 nothing that ended is visible.
  return now - keep;
}

base::Result<std::vector<FileVersion>> SqliteStore::ListVersions(const std::string& user_id,
                                                                 const std::string& path) {
  std::lock_guard lock(mu_);
  Tx tx(db_, false);
  if (auto s = tx.Begun(); !s) return s.error();
  auto since = keptSince(nowUnix());
  if (!since) return since.error();
  Stmt s(db_,
         "SELECT version, sha256, size_bytes, mime_type, device_id, created_at, ended IS NULL FROM versions "
         "WHERE user_id = ? AND path = ? AND (ended IS NULL OR ended > ?) ORDER BY version DESC");
  s.Bind(user_id).Bind(path).Bind(*since);
  std::vector<FileVersion> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    out.push_back(FileVersion{s.Int(0), s.Text(1), s.Int(2), s.Text(3), s.Text(4), s.Text(5), s.Int(6) != 0});
  }
  if (rc != SQLITE_DONE) return dbError(db_, "read versions");
  return out;
}

base::Result<std::vector<TrashEntry>> SqliteStore::ListTrash(const std::string& user_id,
                                                             const std::string& folder, std::int64_t since) {
  std::lock_guard lock(mu_);
  Tx tx(db_, false);
  if (auto s = tx.Begun(); !s) return s.error();
  auto kept = keptSince(nowUnix());
  if (!kept) return kept.error();
  bool everywhere = folder.empty() || folder == "/";
  // The newest deletion of each path, unless the path holds something again.
  std::string sql =
      "SELECT t.path, t.is_directory, t.sha256, t.size_bytes, t.device_id, t.deleted_at FROM trash t "
      "WHERE t.user_id = ?1 AND t.deleted >= ?2 AND t.deleted > ?3 " +
      std::string(everywhere ? "" : "AND (t.path = ?4 OR (t.path > ?4 || '/' AND t.path < ?4 || '0')) ") +
      "AND t.id = (SELECT MAX(u.id) FROM trash u WHERE u.user_id = t.user_id AND u.path = t.path) "
      "AND NOT EXISTS (SELECT 1 FROM files f WHERE f.user_id = t.user_id AND f.path = t.path AND "
      "(f.committed = 1 OR f.is_directory = 1)) "
      "AND NOT (t.is_directory = 1 AND EXISTS (SELECT 1 FROM files f WHERE f.user_id = t.user_id AND "
      "f.path > t.path || '/' AND f.path < t.path || '0' AND f.committed = 1)) "
      "ORDER BY t.deleted DESC, t.id DESC";
  Stmt s(db_, sql.c_str());
  s.Bind(user_id).Bind(since).Bind(*kept);
  if (!everywhere) s.Bind(folder);
  std::vector<TrashEntry> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    out.push_back(TrashEntry{s.Text(0), s.Int(1) != 0, s.Text(2), s.Int(3), s.Text(4), s.Text(5)});
  }
  if (rc != SQLITE_DONE) return dbError(db_, "read trash");
  return out;
}

base::Result<RestoreResult> SqliteStore::Restore(const std::string& user_id, const std::string& path,
                                                 std::optional<std::int64_t> version,
                                                 const ExpectedVersion& base, const std::string& device_id) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  auto kept = keptSince(nowUnix());
  if (!kept) return kept.error();
  std::int64_t now = nowUnix();
  RestoreResult out;
  auto lastSeq = [&]() -> base::Result<std::int64_t> {
    Stmt c(db_, "SELECT last_seq FROM users WHERE id = ?");
    c.Bind(user_id);
    if (c.Step() != SQLITE_ROW) return base::Error("no such user", base::ErrorCode::kNotFound);
    return c.Int(0);
  };
  auto current = getFile(db_, user_id, path);
  if (!current) return current.error();

  // The kept file version asked for (or the newest), and whether a deleted folder is newer than it.
  std::string vsql =
      "SELECT version, sha256, size_bytes, mime_type, COALESCE(ended, ?3 + 1) FROM versions "
      "WHERE user_id = ?1 AND path = ?2 AND (ended IS NULL OR ended > ?4)" +
      std::string(version ? " AND version = ?5" : "") + " ORDER BY version DESC LIMIT 1";
  Stmt v(db_, vsql.c_str());
  v.Bind(user_id).Bind(path).Bind(now).Bind(*kept);
  if (version) v.Bind(*version);
  int rc = v.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(db_, "read versions");
  std::optional<FileVersion> target;
  std::int64_t target_ended = 0;
  if (rc == SQLITE_ROW) {
    target = FileVersion{v.Int(0), v.Text(1), v.Int(2), v.Text(3), device_id, "", false};
    target_ended = v.Int(4);
  }
  bool folder = false;
  if (!version) {
    Stmt t(
        db_,
        "SELECT is_directory, deleted FROM trash WHERE user_id = ? AND path = ? AND deleted > ? ORDER BY id "
        "DESC LIMIT 1");
    t.Bind(user_id).Bind(path).Bind(*kept);
    int trc = t.Step();
    if (trc != SQLITE_ROW && trc != SQLITE_DONE) return dbError(db_, "read trash");
    folder = trc == SQLITE_ROW && t.Int(0) != 0 && (!target || t.Int(1) >= target_ended);
  }
  if (!target && !folder) {
    return RestoreResult{RestoreOutcome::kNotFound, false, "", 0, 0, 0, {}};
  }

  const std::optional<FileEntry>& cur = *current;
  if (folder) {
    out.is_directory = true;
    if (cur && cur->is_directory) {
      auto seq = lastSeq();
      if (!seq) return seq.error();
      out.outcome = RestoreOutcome::kUnchanged;
      out.seq = *seq;
      return out;
    }
    if (base && !HoldsVersion(cur, *base))
      return RestoreResult{RestoreOutcome::kConflict, true, "", 0, 0, 0, {}};
    if (cur)
      return RestoreResult{RestoreOutcome::kBlocked, true, "", 0, 0, 0, {}};  // a record waiting for content
    auto made = makeParents(db_, user_id, path, out.changes);
    if (!made) return made.error();
    if (!*made) return RestoreResult{RestoreOutcome::kBlocked, true, "", 0, 0, 0, {}};
    Stmt ins(db_,
             "INSERT INTO files (user_id, path, is_directory, committed, updated_at) VALUES (?, ?, 1, 1, ?)");
    ins.Bind(user_id).Bind(path).Bind(NowRfc3339());
    if (auto s = ins.Run("make folder"); !s) return s.error();
    Change c;
    c.user_id = user_id;
    c.path = path;
    c.change_type = "create";
    c.is_directory = true;
    if (auto s = appendChange(db_, c); !s) return s.error();
    out.changes.push_back(c);
    out.seq = c.seq;
    if (auto s = tx.Commit(); !s) return s.error();
    return out;
  }

  out.sha256 = target->sha256;
  out.size_bytes = target->size_bytes;
  if (cur && cur->is_directory) return RestoreResult{RestoreOutcome::kBlocked, false, "", 0, 0, 0, {}};
  if (cur && cur->committed && cur->sha256 == target->sha256 && cur->size_bytes == target->size_bytes) {
    // Already there: the answer a device gets when it repeats a restore whose answer it lost.
    Stmt n(db_, "SELECT version FROM versions WHERE user_id = ? AND path = ? AND ended IS NULL");
    n.Bind(user_id).Bind(path);
    if (n.Step() == SQLITE_ROW) out.version = n.Int(0);
    auto seq = lastSeq();
    if (!seq) return seq.error();
    out.outcome = RestoreOutcome::kUnchanged;
    out.seq = *seq;
    return out;
  }
  if (base && !HoldsVersion(cur, *base))
    return RestoreResult{RestoreOutcome::kConflict, false, "", 0, 0, 0, {}};
  if (!cur) {
    auto below = hasEntriesBelow(db_, user_id, path);
    if (!below) return below.error();
    if (*below) return RestoreResult{RestoreOutcome::kBlocked, false, "", 0, 0, 0, {}};
  }
  auto made = makeParents(db_, user_id, path, out.changes);
  if (!made) return made.error();
  if (!*made) return RestoreResult{RestoreOutcome::kBlocked, false, "", 0, 0, 0, {}};
  bool first = !cur || !cur->committed;
  Stmt up(
      db_,
      "INSERT INTO files (user_id, path, is_directory, sha256, size_bytes, mime_type, committed, updated_at) "
      "VALUES (?, ?, 0, ?, ?, ?, 1, ?) ON CONFLICT (user_id, path) DO UPDATE SET sha256 = excluded.sha256, "
      "size_bytes = excluded.size_bytes, mime_type = excluded.mime_type, committed = 1, "
      "updated_at = excluded.updated_at");
  up.Bind(user_id).Bind(path).Bind(target->sha256).Bind(target->size_bytes).Bind(target->mime_type);
  up.Bind(NowRfc3339());
  if (auto s = up.Run("restore content"); !s) return s.error();
  auto number =
      addVersion(db_, user_id, path, target->sha256, target->size_bytes, target->mime_type, device_id, now);
  if (!number) return number.error();
  Change c;
  c.user_id = user_id;
  c.path = path;
  c.change_type = first ? "create" : "update";
  c.sha256 = target->sha256;
  c.size_bytes = target->size_bytes;
  if (auto s = appendChange(db_, c); !s) return s.error();
  out.changes.push_back(c);
  out.version = *number;
  out.seq = c.seq;
  if (auto s = tx.Commit(); !s) return s.error();
  return out;
}

base::Result<std::int64_t> SqliteStore::ExpireHistory(std::int64_t now, int limit) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  auto keep = keptSince(now);
  if (!keep) return keep.error();
  std::int64_t removed = 0;
  Stmt old(db_,
           "DELETE FROM versions WHERE id IN (SELECT id FROM versions WHERE ended IS NOT NULL AND ended <= ? "
           "LIMIT ?) RETURNING sha256");
  old.Bind(*keep).Bind(static_cast<std::int64_t>(limit));
  std::vector<std::string> shas;
  int rc;
  while ((rc = old.Step()) == SQLITE_ROW) shas.push_back(old.Text(0));
  if (rc != SQLITE_DONE) return dbError(db_, "remove expired versions");
  removed += static_cast<std::int64_t>(shas.size());
  Stmt trash(db_, "DELETE FROM trash WHERE id IN (SELECT id FROM trash WHERE deleted <= ? LIMIT ?)");
  trash.Bind(*keep).Bind(static_cast<std::int64_t>(limit));
  if (auto s = trash.Run("remove expired trash"); !s) return s.error();
  removed += sqlite3_changes(db_);
  // Holds of uploads that never finished (the service stopped in between).
  Stmt holds(db_, "DELETE FROM content_holds WHERE until <= ? RETURNING sha256");
  holds.Bind(now);
  while ((rc = holds.Step()) == SQLITE_ROW) shas.push_back(holds.Text(0));
  if (rc != SQLITE_DONE) return dbError(db_, "remove stale holds");
  std::sort(shas.begin(), shas.end());
  shas.erase(std::unique(shas.begin(), shas.end()), shas.end());
  for (const std::string& sha : shas) {
    if (auto s = addCandidate(db_, sha); !s) return s.error();
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return removed;
}

base::Result<std::int64_t> SqliteStore::HoldContent(const std::string& sha256, std::int64_t until) {
  std::lock_guard lock(mu_);
  Lightly lightly(db_);
  Stmt s(db_, "INSERT INTO content_holds (sha256, until) VALUES (?, ?)");
  s.Bind(sha256).Bind(until);
  if (auto st = s.Run("hold content"); !st) return st.error();
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

base::Status SqliteStore::ReleaseContent(std::int64_t hold_id) {
  std::lock_guard lock(mu_);
  Lightly lightly(db_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s;
  if (auto s = releaseHoldIn(db_, hold_id); !s) return s;
  return tx.Commit();
}

base::Result<CollectResult> SqliteStore::CollectContent(
    int limit, const std::function<bool(const std::string&)>& remove) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto s = tx.Begun(); !s) return s.error();
  std::int64_t now = nowUnix();
  std::vector<std::string> candidates;
  {
    Stmt s(db_, "SELECT sha256 FROM content_candidates LIMIT ?");
    s.Bind(static_cast<std::int64_t>(limit));
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) candidates.push_back(s.Text(0));
    if (rc != SQLITE_DONE) return dbError(db_, "read candidates");
  }
  CollectResult out;
  for (const std::string& sha : candidates) {
    auto referenced = contentReferenced(db_, sha);
    if (!referenced) return referenced.error();
    bool held = false;
    if (!*referenced) {
      Stmt h(db_, "SELECT 1 FROM content_holds WHERE sha256 = ? AND until > ? LIMIT 1");
      h.Bind(sha).Bind(now);
      int rc = h.Step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(db_, "read holds");
      held = rc == SQLITE_ROW;
    }
    if (held) {
      ++out.held;  // looked at again once the upload has ended
      continue;
    }
    if (*referenced) {
      ++out.referenced;
    } else if (remove(sha)) {
      Stmt drop(db_, "DELETE FROM inline_contents WHERE sha256 = ?");
      drop.Bind(sha);
      if (auto s = drop.Run("drop kept content"); !s) return s.error();
      ++out.removed;
    } else {
      continue;
    }
    Stmt d(db_, "DELETE FROM content_candidates WHERE sha256 = ?");
    d.Bind(sha);
    if (auto s = d.Run("drop candidate"); !s) return s.error();
  }
  if (auto s = tx.Commit(); !s) return s.error();
  return out;
}

base::Result<std::optional<std::string>> SqliteStore::InlineContent(const std::string& sha256) {
  std::lock_guard lock(read_mu_);
  Stmt s(reader_, "SELECT bytes FROM inline_contents WHERE sha256 = ?");
  s.Bind(sha256);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.Blob(0));
  if (rc != SQLITE_DONE) return dbError(reader_, "read kept content");
  return std::optional<std::string>();
}

base::Result<std::vector<Change>> SqliteStore::ChangesAfterId(std::int64_t id, int limit) {
  std::lock_guard lock(read_mu_);
  std::string sql =
      std::string("SELECT ") + kChangeColumns + " FROM changes WHERE id > ? ORDER BY id LIMIT ?";
  Stmt s(reader_, sql.c_str());
  s.Bind(id).Bind(static_cast<std::int64_t>(limit));
  std::vector<Change> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(readChange(s));
  if (rc != SQLITE_DONE) return dbError(reader_, "read change log");
  return out;
}

base::Result<std::int64_t> SqliteStore::LastChangeId() {
  std::lock_guard lock(read_mu_);
  Stmt s(reader_, "SELECT COALESCE(MAX(id), 0) FROM changes");
  if (s.Step() != SQLITE_ROW) return dbError(reader_, "read change log");
  return s.Int(0);
}

}  // namespace server
