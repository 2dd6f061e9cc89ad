#include "state/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <variant>

namespace state {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Connections kept open between calls; more are opened when more calls run at once.
constexpr size_t kMaxIdleConns = 8;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_files (
  path TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  is_directory INTEGER NOT NULL DEFAULT 0,
  mod_time TEXT NOT NULL,
  synced_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS remote_files (
  path TEXT PRIMARY KEY,
  sha256 TEXT,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  is_directory INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_ops (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  op_type TEXT NOT NULL,
  sha256 TEXT,
  size_bytes INTEGER DEFAULT 0,
  retries INTEGER DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO sync_meta (key, value) VALUES ('cursor', '0');
INSERT OR IGNORE INTO sync_meta (key, value) VALUES ('last_sync', '');
)sql";

constexpr const char* kLocalColumns =
    "SELECT path, sha256, size_bytes, is_directory, mod_time, synced_at FROM local_files";

using Arg = std::variant<std::nullptr_t, int64_t, std::string>;

int boolToInt(bool b) { return b ? 1 : 0; }

Time parseOrZero(const unsigned char* text) {
  if (text == nullptr) return kZeroTime;
  return ParseTime(reinterpret_cast<const char*>(text)).value_or(kZeroTime);
}

// mkdir -p with mode 0700 for the folders it creates.
base::Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error("mkdir " + part + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Error("stat " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Error("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

// One SQLite connection with its prepared statements, used by one thread at a time.
class Store::Conn {
 public:
  ~Conn() {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto conn = std::unique_ptr<Conn>(new Conn(db));
    if (rc != SQLITE_OK) return base::Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    char* err = nullptr;
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &err) != SQLITE_OK) {
      base::Error e(err != nullptr ? err : sqlite3_errmsg(db));
      sqlite3_free(err);
      return e;
    }
    return conn;
  }

  sqlite3* db() const { return db_; }
  std::string errmsg() const { return sqlite3_errmsg(db_); }

  base::Status Exec(const char* script) {
    char* err = nullptr;
    if (sqlite3_exec(db_, script, nullptr, nullptr, &err) != SQLITE_OK) {
      base::Error e(err != nullptr ? err : sqlite3_errmsg(db_));
      sqlite3_free(err);
      return e;
    }
    return {};
  }

  // Prepares `sql` once per connection and binds the arguments to ?1, ?2, ...
  base::Result<sqlite3_stmt*> Prepare(const char* sql, const std::vector<Arg>& args) {
    sqlite3_stmt* stmt = nullptr;
    if (auto it = stmts_.find(sql); it != stmts_.end()) {
      stmt = it->second;
    } else {
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        return base::Error(errmsg());
      }
      stmts_.emplace(sql, stmt);
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (size_t i = 0; i < args.size(); ++i) {
      const int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (const auto* s = std::get_if<std::string>(&args[i])) {
        rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (const auto* n = std::get_if<int64_t>(&args[i])) {
        rc = sqlite3_bind_int64(stmt, idx, *n);
      } else {
        rc = sqlite3_bind_null(stmt, idx);
      }
      if (rc != SQLITE_OK) return base::Error(errmsg());
    }
    return stmt;
  }

  // Runs a statement that returns no rows.
  base::Status Run(const char* sql, const std::vector<Arg>& args) {
    auto stmt = Prepare(sql, args);
    if (!stmt) return stmt.error();
    const int rc = sqlite3_step(*stmt);
    base::Status result;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) result = base::Error(errmsg());
    sqlite3_reset(*stmt);
    return result;
  }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> stmts_;  // keyed by the statement's literal
};

// A borrowed connection, handed back to the pool when the lease ends.
class Store::Lease {
 public:
  Lease(Store* store, std::unique_ptr<Conn> conn) : store_(store), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (conn_) store_->release(std::move(conn_));
  }
  Conn* operator->() const { return conn_.get(); }

 private:
  Store* store_;
  std::unique_ptr<Conn> conn_;
};

Store::Store(std::string path) : path_(std::move(path)) {}

Store::~Store() { (void)Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    if (auto st = makeDirs(path.substr(0, slash)); !st) return st.error().Wrap("create state dir");
  }
  auto conn = Conn::Open(path);
  if (!conn) return conn.error().Wrap("open state db");
  // The schema script runs as one multi-statement execution, without a transaction around it.
  if (auto st = (*conn)->Exec(kSchema); !st) return st.error().Wrap("migrate state db");
  auto store = std::unique_ptr<Store>(new Store(path));
  store->idle_.push_back(std::move(*conn));
  return store;
}

base::Status Store::Close() {
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conns.swap(idle_);
  }
  conns.clear();  // sqlite3_close_v2 checkpoints the log when the last connection closes
  return {};
}

base::Result<Store::Lease> Store::acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("state db is closed");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  auto conn = Conn::Open(path_);
  if (!conn) return conn.error();
  return Lease(this, std::move(*conn));
}

void Store::release(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (!closed_ && idle_.size() < kMaxIdleConns) idle_.push_back(std::move(conn));
  // Otherwise the connection closes here.
}

namespace {

base::Status run(auto& lease, const char* sql, const std::vector<Arg>& args) { return lease->Run(sql, args); }

}  // namespace

std::optional<std::string> Store::metaValue(const char* sql) {
  auto lease = acquire();
  if (!lease) return std::nullopt;
  auto stmt = (*lease)->Prepare(sql, {});
  if (!stmt) return std::nullopt;
  std::optional<std::string> value;
  if (sqlite3_step(*stmt) == SQLITE_ROW) {
    if (const auto* text = sqlite3_column_text(*stmt, 0)) value = reinterpret_cast<const char*>(text);
  }
  sqlite3_reset(*stmt);
  return value;
}

int64_t Store::GetCursor() {
  const auto value = metaValue("SELECT value FROM sync_meta WHERE key = 'cursor'");
  if (!value) return 0;
  std::string_view s = *value;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t cursor = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), cursor);
  (void)ptr;
  if (ec != std::errc()) return 0;  // no number, or one out of range
  return cursor;
}

base::Status Store::SetCursor(int64_t cursor) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease, "INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('cursor', ?)",
             {std::to_string(cursor)});
}

std::string Store::GetLastSync() {
  return metaValue("SELECT value FROM sync_meta WHERE key = 'last_sync'").value_or("");
}

base::Status Store::SetLastSync(Time t) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease, "INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('last_sync', ?)",
             {FormatTime(t)});
}

base::Status Store::UpsertLocalFile(const FileEntry& e) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(
      *lease,
      "INSERT OR REPLACE INTO local_files (path, sha256, size_bytes, is_directory, mod_time, synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {e.Path, e.SHA256, e.SizeBytes, int64_t{boolToInt(e.IsDirectory)}, FormatTime(e.ModTime),
       FormatTime(e.SyncedAt)});
}

namespace {

// Reads the current row of a local_files query; none when a column is NULL where text is expected.
std::optional<FileEntry> readLocalRow(sqlite3_stmt* stmt) {
  const auto* path = sqlite3_column_text(stmt, 0);
  const auto* sha = sqlite3_column_text(stmt, 1);
  const auto* mod = sqlite3_column_text(stmt, 4);
  const auto* synced = sqlite3_column_text(stmt, 5);
  if (path == nullptr || sha == nullptr || mod == nullptr || synced == nullptr ||
      sqlite3_column_type(stmt, 2) == SQLITE_NULL || sqlite3_column_type(stmt, 3) == SQLITE_NULL) {
    return std::nullopt;
  }
  FileEntry e;
  e.Path.assign(reinterpret_cast<const char*>(path), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  e.SHA256 = reinterpret_cast<const char*>(sha);
  e.SizeBytes = sqlite3_column_int64(stmt, 2);
  e.IsDirectory = sqlite3_column_int64(stmt, 3) == 1;
  e.ModTime = parseOrZero(mod);
  e.SyncedAt = parseOrZero(synced);
  return e;
}

}  // namespace

base::Result<std::optional<FileEntry>> Store::GetLocalFile(const std::string& path) {
  static const std::string sql = std::string(kLocalColumns) + " WHERE path = ?";
  auto lease = acquire();
  if (!lease) return lease.error();
  auto stmt = (*lease)->Prepare(sql.c_str(), {path});
  if (!stmt) return stmt.error();
  base::Result<std::optional<FileEntry>> result = std::optional<FileEntry>();
  const int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW) {
    auto e = readLocalRow(*stmt);
    if (e) {
      result = std::move(e);
    } else {
      result = base::Error("local_files row of " + path + " cannot be read");
    }
  } else if (rc != SQLITE_DONE) {
    result = base::Error((*lease)->errmsg());
  }
  sqlite3_reset(*stmt);
  return result;
}

base::Status Store::DeleteLocalFile(const std::string& path) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease, "DELETE FROM local_files WHERE path = ?", {path});
}

base::Result<std::vector<FileEntry>> Store::GetAllLocalFiles() {
  auto lease = acquire();
  if (!lease) return lease.error();
  auto stmt = (*lease)->Prepare(kLocalColumns, {});
  if (!stmt) return stmt.error();
  std::vector<FileEntry> entries;
  while (sqlite3_step(*stmt) == SQLITE_ROW) {  // a failure while stepping ends the list early
    if (auto e = readLocalRow(*stmt)) entries.push_back(std::move(*e));
  }
  sqlite3_reset(*stmt);
  return entries;
}

base::Status Store::UpsertRemoteFile(const std::string& path, const std::string& sha256, int64_t sizeBytes,
                                     bool isDirectory, const std::string& updatedAt) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease,
             "INSERT OR REPLACE INTO remote_files (path, sha256, size_bytes, is_directory, updated_at) "
             "VALUES (?, ?, ?, ?, ?)",
             {path, sha256, sizeBytes, int64_t{boolToInt(isDirectory)}, updatedAt});
}

base::Status Store::DeleteRemoteFile(const std::string& path) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease, "DELETE FROM remote_files WHERE path = ?", {path});
}

base::Result<std::string> Store::GetRemoteFileSHA256(const std::string& path) {
  auto lease = acquire();
  if (!lease) return lease.error();
  auto stmt = (*lease)->Prepare("SELECT sha256 FROM remote_files WHERE path = ?", {path});
  if (!stmt) return stmt.error();
  base::Result<std::string> result = std::string();
  const int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW) {
    if (const auto* text = sqlite3_column_text(*stmt, 0)) {
      result = std::string(reinterpret_cast<const char*>(text));
    } else {
      result = base::Error("remote_files row of " + path + " has no sha256");
    }
  } else if (rc != SQLITE_DONE) {
    result = base::Error((*lease)->errmsg());
  }
  sqlite3_reset(*stmt);
  return result;
}

// The prefix is compared as bytes with substr on BLOB values: no LIKE or GLOB, so "_", "%", "*"
// and "[" in a path match only themselves, and case matters.
base::Status Store::DeleteLocalFilesByPrefix(const std::string& prefix) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease,
             "DELETE FROM local_files WHERE substr(CAST(path AS BLOB), 1, length(CAST(?1 AS BLOB))) = "
             "CAST(?1 AS BLOB)",
             {prefix});
}

base::Status Store::DeleteRemoteFilesByPrefix(const std::string& prefix) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease,
             "DELETE FROM remote_files WHERE substr(CAST(path AS BLOB), 1, length(CAST(?1 AS BLOB))) = "
             "CAST(?1 AS BLOB)",
             {prefix});
}

base::Status Store::AddPendingOp(const PendingOp& op) {
  auto lease = acquire();
  if (!lease) return lease.error();
  (void)run(*lease, "DELETE FROM pending_ops WHERE path = ? AND op_type = ?", {op.Path, op.OpType});
  return run(*lease,
             "INSERT INTO pending_ops (path, op_type, sha256, size_bytes, retries, last_error) "
             "VALUES (?, ?, ?, ?, 0, '')",
             {op.Path, op.OpType, op.SHA256, op.SizeBytes});
}

base::Result<std::vector<PendingOp>> Store::GetPendingOps() {
  auto lease = acquire();
  if (!lease) return lease.error();
  // Rows of the same second come in insertion order (the id), so the queue is first in, first out.
  auto stmt = (*lease)->Prepare(
      "SELECT id, path, op_type, sha256, size_bytes, retries, last_error, created_at FROM pending_ops "
      "WHERE retries < 5 ORDER BY created_at ASC, id ASC",
      {});
  if (!stmt) return stmt.error();
  std::vector<PendingOp> ops;
  while (sqlite3_step(*stmt) == SQLITE_ROW) {
    sqlite3_stmt* s = *stmt;
    const auto* path = sqlite3_column_text(s, 1);
    const auto* type = sqlite3_column_text(s, 2);
    const auto* sha = sqlite3_column_text(s, 3);
    const auto* lastError = sqlite3_column_text(s, 6);
    const auto* created = sqlite3_column_text(s, 7);
    if (path == nullptr || type == nullptr || lastError == nullptr || created == nullptr ||
        sqlite3_column_type(s, 4) == SQLITE_NULL || sqlite3_column_type(s, 5) == SQLITE_NULL) {
      continue;  // an unreadable row is left out
    }
    PendingOp op;
    op.ID = sqlite3_column_int64(s, 0);
    op.Path.assign(reinterpret_cast<const char*>(path), static_cast<size_t>(sqlite3_column_bytes(s, 1)));
    op.OpType = reinterpret_cast<const char*>(type);
    op.SHA256 = sha != nullptr ? reinterpret_cast<const char*>(sha) : "";
    op.SizeBytes = sqlite3_column_int64(s, 4);
    op.Retries = sqlite3_column_int(s, 5);
    op.LastError = reinterpret_cast<const char*>(lastError);
    op.CreatedAt = parseOrZero(created);
    ops.push_back(std::move(op));
  }
  sqlite3_reset(*stmt);
  return ops;
}

base::Status Store::CompletePendingOp(int64_t id) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease, "DELETE FROM pending_ops WHERE id = ?", {id});
}

base::Status Store::FailPendingOp(int64_t id, const std::string& message) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return run(*lease, "UPDATE pending_ops SET retries = retries + 1, last_error = ? WHERE id = ?",
             {message, id});
}

int Store::countOps(const char* sql) {
  auto lease = acquire();
  if (!lease) return 0;
  auto stmt = (*lease)->Prepare(sql, {});
  if (!stmt) return 0;
  int count = 0;
  if (sqlite3_step(*stmt) == SQLITE_ROW) count = sqlite3_column_int(*stmt, 0);
  sqlite3_reset(*stmt);
  return count;
}

int Store::PendingUploadCount() {
  return countOps("SELECT COUNT(*) FROM pending_ops WHERE op_type = 'upload' AND retries < 5");
}

int Store::PendingDownloadCount() {
  return countOps("SELECT COUNT(*) FROM pending_ops WHERE op_type = 'download' AND retries < 5");
}

}  // namespace state
