#include "state/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <variant>

namespace state {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Connections kept open between calls; more are opened when more calls run at once.
constexpr size_t kMaxIdleConns = 8;

// The first layout of the database, created when missing; kMigrations brings it up to date.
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

// Step N brings a database of layout version N (PRAGMA user_version) to N+1. Steps only ever
// append: a released step is never edited, so every older database takes the same path.
constexpr const char* kMigrations[] = {
    // 1: at most one queued operation per path and type, so that adding one again can update it in
    // place; and an explicit queue order, since a row updated in place keeps its id. Duplicates
    // left by the earlier delete-then-insert keep the latest; the order is the one rows had before.
    R"sql(
DELETE FROM pending_ops WHERE id NOT IN (SELECT MAX(id) FROM pending_ops GROUP BY path, op_type);
ALTER TABLE pending_ops ADD COLUMN queue_seq INTEGER NOT NULL DEFAULT 0;
UPDATE pending_ops SET queue_seq = (
  SELECT n FROM (SELECT id, row_number() OVER (ORDER BY created_at, id) AS n FROM pending_ops) AS r
  WHERE r.id = pending_ops.id);
CREATE UNIQUE INDEX pending_ops_path_type ON pending_ops (path, op_type);
)sql",
    // 2: what a download may replace: the hash of the local file it was compared with, empty text
    // when no local file was there, NULL (rows queued before) when nothing is checked.
    R"sql(
ALTER TABLE pending_ops ADD COLUMN local_sha256 TEXT;
)sql",
    // 3: the stamp of each local file's hashing (size, modification and change times in
    // nanoseconds, inode, and the moment before it was read), so that a restart need not read
    // unchanged files again. Rows written before have none and are hashed once more. And an index on
    // the queue order, so that queueing an operation (which reads the largest queue_seq) does not
    // read the whole queue: queueing a hundred thousand would otherwise take quadratic time.
    R"sql(
ALTER TABLE local_files ADD COLUMN stamp_size INTEGER;
ALTER TABLE local_files ADD COLUMN stamp_mtime_ns INTEGER;
ALTER TABLE local_files ADD COLUMN stamp_ctime_ns INTEGER;
ALTER TABLE local_files ADD COLUMN stamp_inode INTEGER;
ALTER TABLE local_files ADD COLUMN stamp_hashed_at_ns INTEGER;
CREATE INDEX pending_ops_queue_seq ON pending_ops (queue_seq);
)sql",
    // 4: the version of the path on the service an upload or a deletion replaces, as the device saw it
    // when it decided on the operation (empty text: no file there). NULL (rows queued before): the
    // stored service row is taken when the operation runs.
    R"sql(
ALTER TABLE pending_ops ADD COLUMN base_sha256 TEXT;
)sql",
    // 5: a move's old path in a column of its own. Moves queued before kept it in sha256; it moves
    // over, so that a move queued by an earlier version still runs.
    R"sql(
ALTER TABLE pending_ops ADD COLUMN from_path TEXT;
UPDATE pending_ops SET from_path = sha256, sha256 = '' WHERE op_type = 'move_local';
)sql",
    // 6: what the daemon did, kept across restarts for "activity": bounded by count and age, so the
    // table stays small; the index on the time lets the old entries go without a scan.
    R"sql(
CREATE TABLE activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  path TEXT NOT NULL,
  action TEXT NOT NULL,
  direction TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL,
  cause TEXT NOT NULL DEFAULT '',
  copy_path TEXT NOT NULL DEFAULT ''
);
CREATE INDEX activity_at ON activity (at);
)sql",
    // 7: the pending work's totals per kind (operations below the retry limit and their bytes), kept
    // by triggers inside the same transactions that change the queue, so that the status reads one
    // small table however long the queue is, and a count can never drift from the rows it counts.
    // The retry limit 5 is kMaxRetries (checked at compile time below).
    R"sql(
CREATE TABLE pending_totals (
  op_type TEXT PRIMARY KEY,
  files INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0
);
INSERT INTO pending_totals (op_type) VALUES
  ('upload'), ('download'), ('delete_local'), ('delete_remote'), ('move_local');
UPDATE pending_totals SET
  files = (SELECT COUNT(*) FROM pending_ops p WHERE p.op_type = pending_totals.op_type AND p.retries < 5),
  bytes = (SELECT COALESCE(SUM(COALESCE(p.size_bytes, 0)), 0) FROM pending_ops p
           WHERE p.op_type = pending_totals.op_type AND p.retries < 5);
CREATE TRIGGER pending_totals_insert AFTER INSERT ON pending_ops WHEN NEW.retries < 5 BEGIN
  UPDATE pending_totals SET files = files + 1, bytes = bytes + COALESCE(NEW.size_bytes, 0)
  WHERE op_type = NEW.op_type;
END;
CREATE TRIGGER pending_totals_delete AFTER DELETE ON pending_ops WHEN OLD.retries < 5 BEGIN
  UPDATE pending_totals SET files = files - 1, bytes = bytes - COALESCE(OLD.size_bytes, 0)
  WHERE op_type = OLD.op_type;
END;
CREATE TRIGGER pending_totals_update_old AFTER UPDATE OF op_type, size_bytes, retries ON pending_ops
WHEN OLD.retries < 5 BEGIN
  UPDATE pending_totals SET files = files - 1, bytes = bytes - COALESCE(OLD.size_bytes, 0)
  WHERE op_type = OLD.op_type;
END;
CREATE TRIGGER pending_totals_update_new AFTER UPDATE OF op_type, size_bytes, retries ON pending_ops
WHEN NEW.retries < 5 BEGIN
  UPDATE pending_totals SET files = files + 1, bytes = bytes + COALESCE(NEW.size_bytes, 0)
  WHERE op_type = NEW.op_type;
END;
)sql",
};
static_assert(kMaxRetries == 5, "the pending_totals triggers count operations below a retry limit of 5");
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

constexpr const char* kLocalColumns =
    "SELECT path, sha256, size_bytes, is_directory, mod_time, synced_at, stamp_size, stamp_mtime_ns, "
    "stamp_ctime_ns, stamp_inode, stamp_hashed_at_ns FROM local_files";
constexpr const char* kRemoteColumns =
    "SELECT path, sha256, size_bytes, is_directory, updated_at FROM remote_files";
constexpr const char* kOpColumns =
    "SELECT id, path, op_type, sha256, size_bytes, retries, last_error, created_at, local_sha256, "
    "base_sha256, from_path FROM pending_ops";

using Arg = std::variant<std::nullptr_t, int64_t, std::string>;

int boolToInt(bool b) { return b ? 1 : 0; }

Time parseOrZero(const unsigned char* text) {
  if (text == nullptr) return kZeroTime;
  return ParseTime(reinterpret_cast<const char*>(text)).value_or(kZeroTime);
}

std::string columnText(sqlite3_stmt* stmt, int col) {
  const auto* text = sqlite3_column_text(stmt, col);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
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
class Conn {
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
    // A commit is flushed to the disk at checkpoints, not each time: a killed daemon loses nothing,
    // and the last commits lost to a crash of the whole system only make the next start-up sync
    // compare against an older record of what was synced, which it settles like any other change
    // (at worst with a conflict copy). A flush per commit cost about 4 ms, several per file.
    if (auto st = conn->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !st) return st.error();
    return conn;
  }

  std::string errmsg() const { return sqlite3_errmsg(db_); }
  void releaseMemory() { sqlite3_db_release_memory(db_); }
  int64_t changes() const { return sqlite3_changes64(db_); }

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
    countFullScans(*stmt);
    sqlite3_reset(*stmt);
    return result;
  }

  // Runs a query and calls onRow for each row; a failure while stepping is an error.
  template <typename F>
  base::Status ForEachRow(const char* sql, const std::vector<Arg>& args, F&& onRow) {
    auto stmt = Prepare(sql, args);
    if (!stmt) return stmt.error();
    base::Status result;
    for (;;) {
      const int rc = sqlite3_step(*stmt);
      if (rc == SQLITE_ROW) {
        if (rowsRead_ != nullptr) rowsRead_->fetch_add(1, std::memory_order_relaxed);
        onRow(*stmt);
        continue;
      }
      if (rc != SQLITE_DONE) result = base::Error(errmsg());
      break;
    }
    countFullScans(*stmt);
    sqlite3_reset(*stmt);
    return result;
  }

  // Where the rows this connection's queries return, and the steps its statements take through
  // whole tables or indexes, are counted.
  void countRowsIn(std::atomic<int64_t>* rows, std::atomic<int64_t>* fullScanSteps) {
    rowsRead_ = rows;
    fullScanSteps_ = fullScanSteps;
  }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  void countFullScans(sqlite3_stmt* stmt) {
    const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    if (fullScanSteps_ != nullptr) fullScanSteps_->fetch_add(steps, std::memory_order_relaxed);
  }

  std::atomic<int64_t>* rowsRead_ = nullptr;
  std::atomic<int64_t>* fullScanSteps_ = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts_;  // keyed by the statement's literal
};

namespace {

base::Result<int> userVersion(Conn& c) {
  int version = 0;
  auto st =
      c.ForEachRow("PRAGMA user_version", {}, [&](sqlite3_stmt* s) { version = sqlite3_column_int(s, 0); });
  if (!st) return st.error();
  return version;
}

// Brings the layout up to date in one transaction, so that a failed step leaves the old layout
// whole, and so that two stores opening one file at once migrate it once.
base::Status migrate(Conn& c) {
  // The first layout's script runs as one multi-statement execution, outside the transaction.
  if (auto st = c.Exec(kSchema); !st) return st;
  if (auto st = c.Exec("BEGIN IMMEDIATE"); !st) return st;
  auto version = userVersion(c);
  base::Status result;
  if (!version) {
    result = version.error();
  } else if (*version > kSchemaVersion) {
    result = base::Error("database layout version " + std::to_string(*version) +
                         " is newer than this program's " + std::to_string(kSchemaVersion));
  } else {
    for (int v = *version; v < kSchemaVersion && result; ++v) {
      result = c.Exec(kMigrations[v]);
    }
    if (result && *version < kSchemaVersion) {
      result = c.Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }
  }
  if (result) result = c.Exec("COMMIT");
  if (!result) (void)c.Exec("ROLLBACK");
  return result;
}

constexpr struct {
  OpKind kind;
  std::string_view text;
} kOpKindTexts[] = {
    {OpKind::kUpload, "upload"},
    {OpKind::kDownload, "download"},
    {OpKind::kDeleteLocal, "delete_local"},
    {OpKind::kDeleteRemote, "delete_remote"},
    {OpKind::kMoveLocal, "move_local"},
};

// Reads the current row of a local_files query; none when a column is NULL where text is expected.
std::optional<FileEntry> readLocalRow(sqlite3_stmt* stmt) {
  const auto* sha = sqlite3_column_text(stmt, 1);
  const auto* mod = sqlite3_column_text(stmt, 4);
  const auto* synced = sqlite3_column_text(stmt, 5);
  if (sqlite3_column_type(stmt, 0) == SQLITE_NULL || sha == nullptr || mod == nullptr || synced == nullptr ||
      sqlite3_column_type(stmt, 2) == SQLITE_NULL || sqlite3_column_type(stmt, 3) == SQLITE_NULL) {
    return std::nullopt;
  }
  FileEntry e;
  e.Path = columnText(stmt, 0);
  e.SHA256 = reinterpret_cast<const char*>(sha);
  e.SizeBytes = sqlite3_column_int64(stmt, 2);
  e.IsDirectory = sqlite3_column_int64(stmt, 3) == 1;
  e.ModTime = parseOrZero(mod);
  e.SyncedAt = parseOrZero(synced);
  bool stamped = true;
  for (int col = 6; col <= 10; ++col) stamped = stamped && sqlite3_column_type(stmt, col) == SQLITE_INTEGER;
  if (stamped) {
    e.Stamp = FileStamp{.SizeBytes = sqlite3_column_int64(stmt, 6),
                        .ModTimeNs = sqlite3_column_int64(stmt, 7),
                        .ChangeTimeNs = sqlite3_column_int64(stmt, 8),
                        .Inode = static_cast<uint64_t>(sqlite3_column_int64(stmt, 9)),
                        .HashedAtNs = sqlite3_column_int64(stmt, 10)};
  }
  return e;
}

// Reads the current row of a kRemoteColumns query; none when a required column is NULL.
std::optional<RemoteEntry> readRemoteRow(sqlite3_stmt* s) {
  if (sqlite3_column_type(s, 0) == SQLITE_NULL || sqlite3_column_type(s, 2) == SQLITE_NULL ||
      sqlite3_column_type(s, 3) == SQLITE_NULL || sqlite3_column_type(s, 4) == SQLITE_NULL) {
    return std::nullopt;
  }
  return RemoteEntry{.Path = columnText(s, 0),
                     .SHA256 = columnText(s, 1),
                     .SizeBytes = sqlite3_column_int64(s, 2),
                     .IsDirectory = sqlite3_column_int64(s, 3) == 1,
                     .UpdatedAt = columnText(s, 4)};
}

// Reads the current row of a kOpColumns query; none when a required column is NULL.
// Reads the current row of a pending_ops query; none when a column is NULL where a value is
// required, an error when the kind is no known one.
base::Result<std::optional<PendingOp>> readOpRow(sqlite3_stmt* s) {
  const auto* lastError = sqlite3_column_text(s, 6);
  const auto* created = sqlite3_column_text(s, 7);
  if (sqlite3_column_type(s, 1) == SQLITE_NULL || sqlite3_column_type(s, 2) == SQLITE_NULL ||
      lastError == nullptr || created == nullptr || sqlite3_column_type(s, 4) == SQLITE_NULL ||
      sqlite3_column_type(s, 5) == SQLITE_NULL) {
    return std::optional<PendingOp>();
  }
  PendingOp op;
  op.ID = sqlite3_column_int64(s, 0);
  op.Path = columnText(s, 1);
  const std::string kind = columnText(s, 2);
  if (auto k = OpKindFromText(kind)) {
    op.Kind = *k;
  } else {
    return base::Error("pending operation " + std::to_string(op.ID) + " (" + op.Path + "): unknown kind \"" +
                       kind + "\"");
  }
  op.SHA256 = columnText(s, 3);  // NULL reads as empty text
  op.SizeBytes = sqlite3_column_int64(s, 4);
  op.Retries = sqlite3_column_int(s, 5);
  op.LastError = reinterpret_cast<const char*>(lastError);
  op.CreatedAt = parseOrZero(created);
  if (sqlite3_column_type(s, 8) != SQLITE_NULL) op.LocalSHA256 = columnText(s, 8);
  if (sqlite3_column_type(s, 9) != SQLITE_NULL) op.BaseSHA256 = columnText(s, 9);
  op.FromPath = columnText(s, 10);  // NULL reads as empty text
  return std::optional<PendingOp>(std::move(op));
}

// Reads the operations `sql` selects with `args`; the first row of an unknown kind is the error.
base::Result<std::vector<PendingOp>> readOps(Conn& c, const char* sql, std::vector<Arg> args) {
  std::vector<PendingOp> ops;
  std::optional<base::Error> bad;
  auto st = c.ForEachRow(sql, std::move(args), [&](sqlite3_stmt* s) {
    if (bad) return;
    auto op = readOpRow(s);
    if (!op) {
      bad = op.error();
    } else if (*op) {
      ops.push_back(std::move(**op));
    }
  });
  if (!st) return st.error();
  if (bad) return *bad;
  return ops;
}

}  // namespace

std::string_view OpKindText(OpKind kind) {
  for (const auto& k : kOpKindTexts) {
    if (k.kind == kind) return k.text;
  }
  return "unknown";  // not reached: every kind has its text
}

std::optional<OpKind> OpKindFromText(std::string_view text) {
  for (const auto& k : kOpKindTexts) {
    if (k.text == text) return k.kind;
  }
  return std::nullopt;
}

// ---- Tx: every statement of the store ----

base::Result<int64_t> Tx::ReadCursor() {
  std::optional<std::string> value;
  auto st = conn_->ForEachRow("SELECT value FROM sync_meta WHERE key = 'cursor'", {},
                              [&](sqlite3_stmt* s) { value = columnText(s, 0); });
  if (!st) return st.error().Wrap("read cursor");
  if (!value) return base::Error("read cursor: no cursor stored", base::ErrorCode::kNotFound);
  int64_t cursor = 0;
  const char* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, cursor);
  if (ec != std::errc() || ptr != end) return base::Error("read cursor: stored value is not a 64-bit number");
  return cursor;
}

base::Status Tx::SetCursor(int64_t cursor) {
  return conn_->Run("INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('cursor', ?)",
                    {std::to_string(cursor)});
}

base::Status Tx::SetLastSync(Time t) {
  return conn_->Run("INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('last_sync', ?)", {FormatTime(t)});
}

base::Status Tx::AddActivity(const ActivityEntry& e) {
  if (auto st = conn_->Run(
          "INSERT INTO activity (at, path, action, direction, size_bytes, outcome, cause, copy_path) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {FormatTime(e.At), e.Path, e.Action, e.Direction, e.SizeBytes, e.Outcome, e.Cause, e.CopyPath});
      !st) {
    return st;
  }
  // The time of the last change done, for the status: one row to read however many entries failed since.
  if (e.Outcome == "done") {
    if (auto st = conn_->Run("INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('last_change', ?)",
                             {FormatTime(e.At)});
        !st) {
      return st;
    }
  }
  // RFC 3339 texts in UTC with whole seconds compare as the times do.
  return conn_->Run("DELETE FROM activity WHERE id <= (SELECT MAX(id) FROM activity) - ? OR at < ?",
                    {kMaxActivityEntries, FormatTime(e.At - kActivityKeptFor)});
}

base::Result<std::vector<ActivityEntry>> Tx::GetActivity(int64_t afterID, int64_t limit) {
  std::vector<ActivityEntry> out;
  auto st = conn_->ForEachRow(
      "SELECT id, at, path, action, direction, size_bytes, outcome, cause, copy_path FROM activity "
      "WHERE id > ? ORDER BY id DESC LIMIT ?",
      {afterID, std::max<int64_t>(limit, 0)}, [&](sqlite3_stmt* s) {
        out.push_back({.ID = sqlite3_column_int64(s, 0),
                       .At = parseOrZero(sqlite3_column_text(s, 1)),
                       .Path = columnText(s, 2),
                       .Action = columnText(s, 3),
                       .Direction = columnText(s, 4),
                       .SizeBytes = sqlite3_column_int64(s, 5),
                       .Outcome = columnText(s, 6),
                       .Cause = columnText(s, 7),
                       .CopyPath = columnText(s, 8)});
      });
  if (!st) return st.error();
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<std::optional<std::string>> Tx::GetMeta(const std::string& key) {
  std::optional<std::string> value;
  auto st = conn_->ForEachRow("SELECT value FROM sync_meta WHERE key = ?", {key},
                              [&](sqlite3_stmt* s) { value = columnText(s, 0); });
  if (!st) return st.error();
  return value;
}

base::Status Tx::SetMeta(const std::string& key, const std::string& value) {
  return conn_->Run("INSERT OR REPLACE INTO sync_meta (key, value) VALUES (?, ?)", {key, value});
}

base::Status Tx::ForgetSyncedState() {
  for (const char* sql : {"DELETE FROM local_files", "DELETE FROM remote_files", "DELETE FROM pending_ops",
                          "INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('cursor', '0')"}) {
    if (auto st = conn_->Run(sql, {}); !st) return st;
  }
  return {};
}

namespace {

// The stamp's five values as statement arguments; NULLs for none. The inode's 64 bits are kept
// as a signed integer of the same bits.
std::vector<Arg> stampArgs(const std::optional<FileStamp>& st) {
  if (!st) return {nullptr, nullptr, nullptr, nullptr, nullptr};
  return {st->SizeBytes, st->ModTimeNs, st->ChangeTimeNs, static_cast<int64_t>(st->Inode), st->HashedAtNs};
}

}  // namespace

base::Status Tx::UpsertLocalFile(const FileEntry& e) {
  std::vector<Arg> args{e.Path,
                        e.SHA256,
                        e.SizeBytes,
                        int64_t{boolToInt(e.IsDirectory)},
                        FormatTime(e.ModTime),
                        FormatTime(e.SyncedAt)};
  for (auto& a : stampArgs(e.IsDirectory ? std::nullopt : e.Stamp)) args.push_back(std::move(a));
  return conn_->Run(
      "INSERT OR REPLACE INTO local_files (path, sha256, size_bytes, is_directory, mod_time, synced_at, "
      "stamp_size, stamp_mtime_ns, stamp_ctime_ns, stamp_inode, stamp_hashed_at_ns) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
}

base::Status Tx::SetLocalFileStamp(const std::string& path, const std::string& sha256,
                                   const FileStamp& stamp) {
  std::vector<Arg> args = stampArgs(stamp);
  args.emplace_back(path);
  args.emplace_back(sha256);
  return conn_->Run(
      "UPDATE local_files SET stamp_size = ?1, stamp_mtime_ns = ?2, stamp_ctime_ns = ?3, stamp_inode = ?4, "
      "stamp_hashed_at_ns = ?5 WHERE path = ?6 AND sha256 = ?7 AND is_directory = 0",
      args);
}

base::Result<std::optional<FileEntry>> Tx::GetLocalFile(const std::string& path) {
  static const std::string sql = std::string(kLocalColumns) + " WHERE path = ?";
  std::optional<FileEntry> entry;
  bool unreadable = false;
  auto st = conn_->ForEachRow(sql.c_str(), {path}, [&](sqlite3_stmt* s) {
    entry = readLocalRow(s);
    unreadable = !entry;
  });
  if (!st) return st.error();
  if (unreadable) return base::Error("local_files row of " + path + " cannot be read");
  return entry;
}

base::Status Tx::DeleteLocalFile(const std::string& path) {
  return conn_->Run("DELETE FROM local_files WHERE path = ?", {path});
}

base::Result<std::vector<FileEntry>> Tx::GetAllLocalFiles() {
  std::vector<FileEntry> entries;
  // Room for every row at once: growing by doubling would hold up to twice the table's rows.
  auto count = conn_->ForEachRow("SELECT count(*) FROM local_files", {}, [&](sqlite3_stmt* s) {
    entries.reserve(static_cast<size_t>(std::max<int64_t>(0, sqlite3_column_int64(s, 0))));
  });
  if (!count) return count.error();
  auto st = conn_->ForEachRow(kLocalColumns, {}, [&](sqlite3_stmt* s) {
    if (auto e = readLocalRow(s)) entries.push_back(std::move(*e));
  });
  if (!st) return st.error();
  return entries;
}

namespace {

// The bounds of what lies below `path` in the byte order of the path index: every path that begins
// with "path/" sorts at or after "path/" and before "path0" ('0' follows '/'). A range on the
// primary key is read through its index, unlike LIKE or substr, and no character is a pattern.
std::vector<Arg> belowBounds(const std::string& path) { return {path, path + "/", path + "0"}; }

}  // namespace

base::Result<std::vector<FileEntry>> Tx::GetLocalFilesAtOrBelow(const std::string& path) {
  static const std::string sql = std::string(kLocalColumns) + " WHERE path = ?1 UNION ALL " + kLocalColumns +
                                 " WHERE path >= ?2 AND path < ?3 ORDER BY 1";
  std::vector<FileEntry> entries;
  auto st = conn_->ForEachRow(sql.c_str(), belowBounds(path), [&](sqlite3_stmt* s) {
    if (auto e = readLocalRow(s)) entries.push_back(std::move(*e));
  });
  if (!st) return st.error();
  return entries;
}

base::Result<bool> Tx::AnyLocalFile() {
  bool any = false;
  auto st = conn_->ForEachRow("SELECT 1 FROM local_files LIMIT 1", {}, [&](sqlite3_stmt*) { any = true; });
  if (!st) return st.error();
  return any;
}

base::Result<std::vector<StoredFolder>> Tx::GetChildFolders(const std::string& folder, int64_t limit) {
  // ?1 is the prefix of what lies inside the folder ("/" or "/a/"), ?2 the first text past them.
  // The name of a row's child is its first segment after the prefix, when more follows it (a folder
  // on the way) or when the row is a folder itself.
  static const char* kSql =
      "WITH rows(rest, dir, side) AS ("
      " SELECT substr(path, length(?1) + 1), is_directory, 0 FROM local_files WHERE path >= ?1 AND path < ?2"
      " UNION ALL"
      " SELECT substr(path, length(?1) + 1), is_directory, 1 FROM remote_files WHERE path >= ?1 AND path < "
      "?2),"
      " names(name, side) AS ("
      " SELECT CASE WHEN instr(rest, '/') > 0 THEN substr(rest, 1, instr(rest, '/') - 1)"
      " WHEN dir = 1 THEN rest END, side FROM rows)"
      " SELECT name, max(side = 0), max(side = 1) FROM names WHERE name IS NOT NULL AND name <> ''"
      " GROUP BY name ORDER BY name LIMIT ?3";
  const std::string prefix = folder == "/" ? std::string("/") : folder + "/";
  std::string past = prefix;
  past.back() = '0';  // the character after "/"
  std::vector<StoredFolder> folders;
  auto st = conn_->ForEachRow(kSql, {prefix, past, limit}, [&](sqlite3_stmt* s) {
    folders.push_back({.Path = prefix + columnText(s, 0),
                       .Local = sqlite3_column_int(s, 1) != 0,
                       .Remote = sqlite3_column_int(s, 2) != 0});
  });
  if (!st) return st.error();
  return folders;
}

base::Status Tx::UpsertRemoteFile(const std::string& path, const std::string& sha256, int64_t sizeBytes,
                                  bool isDirectory, const std::string& updatedAt) {
  return conn_->Run(
      "INSERT OR REPLACE INTO remote_files (path, sha256, size_bytes, is_directory, updated_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {path, sha256, sizeBytes, int64_t{boolToInt(isDirectory)}, updatedAt});
}

base::Status Tx::DeleteRemoteFile(const std::string& path) {
  return conn_->Run("DELETE FROM remote_files WHERE path = ?", {path});
}

base::Result<std::string> Tx::GetRemoteFileSHA256(const std::string& path) {
  std::optional<std::string> sha;
  bool null = false;
  auto st = conn_->ForEachRow("SELECT sha256 FROM remote_files WHERE path = ?", {path}, [&](sqlite3_stmt* s) {
    null = sqlite3_column_type(s, 0) == SQLITE_NULL;
    sha = columnText(s, 0);
  });
  if (!st) return st.error();
  if (null) return base::Error("remote_files row of " + path + " has no sha256");
  return sha.value_or("");
}

base::Result<std::optional<RemoteEntry>> Tx::GetRemoteFile(const std::string& path) {
  static const std::string sql = std::string(kRemoteColumns) + " WHERE path = ?";
  std::optional<RemoteEntry> entry;
  auto st = conn_->ForEachRow(sql.c_str(), {path}, [&](sqlite3_stmt* s) { entry = readRemoteRow(s); });
  if (!st) return st.error();
  return entry;
}

base::Result<std::vector<RemoteEntry>> Tx::GetAllRemoteFiles() {
  std::vector<RemoteEntry> entries;
  auto st = conn_->ForEachRow(kRemoteColumns, {}, [&](sqlite3_stmt* s) {
    if (auto e = readRemoteRow(s)) entries.push_back(std::move(*e));  // an unreadable row is left out
  });
  if (!st) return st.error();
  return entries;
}

base::Result<std::vector<RemoteEntry>> Tx::GetRemoteFilesAtOrBelow(const std::string& path) {
  static const std::string sql = std::string(kRemoteColumns) + " WHERE path = ?1 UNION ALL " +
                                 kRemoteColumns + " WHERE path >= ?2 AND path < ?3 ORDER BY 1";
  std::vector<RemoteEntry> entries;
  auto st = conn_->ForEachRow(sql.c_str(), belowBounds(path), [&](sqlite3_stmt* s) {
    if (auto e = readRemoteRow(s)) entries.push_back(std::move(*e));
  });
  if (!st) return st.error();
  return entries;
}

base::Status Tx::ForEachRemoteFile(const std::function<void(const RemoteRowView&)>& fn) {
  auto text = [](sqlite3_stmt* s, int col) {
    const auto* t = sqlite3_column_text(s, col);
    if (t == nullptr) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(t),
                            static_cast<size_t>(sqlite3_column_bytes(s, col)));
  };
  return conn_->ForEachRow("SELECT path, sha256, size_bytes, is_directory, updated_at FROM remote_files", {},
                           [&](sqlite3_stmt* s) {
                             // The types are read first: reading a column converts it, after which its type
                             // is unknown.
                             bool complete = true;
                             for (int col = 0; col <= 4; ++col)
                               complete = complete && sqlite3_column_type(s, col) != SQLITE_NULL;
                             fn(RemoteRowView{.Path = text(s, 0),
                                              .SHA256 = text(s, 1),
                                              .SizeBytes = sqlite3_column_int64(s, 2),
                                              .IsDirectory = sqlite3_column_int64(s, 3) == 1,
                                              .UpdatedAt = text(s, 4),
                                              .Complete = complete});
                           });
}

namespace {

// Deletes the rows of `table` whose path begins with `prefix`, through the primary key's index: they
// sort at or after the prefix and before the prefix with its last byte raised by one (a last byte of
// 0xFF carries into the one before it; a prefix of only such bytes has no upper bound). The bounds
// are compared as bytes, so "_", "%", "*" and "[" match only themselves, and case matters.
base::Status deleteByPrefix(Conn& conn, const char* below, const char* from, const std::string& prefix) {
  std::string upper = prefix;
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  if (upper.empty()) return conn.Run(from, {prefix});
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return conn.Run(below, {prefix, upper});
}

}  // namespace

base::Status Tx::DeleteLocalFilesByPrefix(const std::string& prefix) {
  return deleteByPrefix(*conn_, "DELETE FROM local_files WHERE path >= ?1 AND path < ?2",
                        "DELETE FROM local_files WHERE path >= ?1", prefix);
}

base::Status Tx::DeleteRemoteFilesByPrefix(const std::string& prefix) {
  return deleteByPrefix(*conn_, "DELETE FROM remote_files WHERE path >= ?1 AND path < ?2",
                        "DELETE FROM remote_files WHERE path >= ?1", prefix);
}

base::Result<int64_t> Tx::AddPendingOp(const PendingOp& op) {
  std::optional<int64_t> id;
  auto st = conn_->ForEachRow(
      "INSERT INTO pending_ops (path, op_type, sha256, size_bytes, retries, last_error, queue_seq, "
      "local_sha256, base_sha256, from_path) "
      "VALUES (?1, ?2, ?3, ?4, 0, '', (SELECT COALESCE(MAX(queue_seq), 0) + 1 FROM pending_ops), ?5, ?6, ?7) "
      "ON CONFLICT (path, op_type) DO UPDATE SET sha256 = excluded.sha256, size_bytes = excluded.size_bytes, "
      "retries = 0, last_error = '', created_at = datetime('now'), queue_seq = excluded.queue_seq, "
      "local_sha256 = excluded.local_sha256, base_sha256 = excluded.base_sha256, "
      "from_path = excluded.from_path "
      "RETURNING id",
      {op.Path, std::string(OpKindText(op.Kind)), op.SHA256, op.SizeBytes,
       op.LocalSHA256 ? Arg(*op.LocalSHA256) : Arg(nullptr),
       op.BaseSHA256 ? Arg(*op.BaseSHA256) : Arg(nullptr), op.FromPath},
      [&](sqlite3_stmt* s) { id = sqlite3_column_int64(s, 0); });
  if (!st) return st.error();
  if (!id) return base::Error("queue operation: no id returned");
  return *id;
}

base::Status Tx::ClearPendingOps() { return conn_->Run("DELETE FROM pending_ops", {}); }

base::Result<std::vector<PendingOp>> Tx::GetPendingOps() {
  static const std::string sql = std::string(kOpColumns) + " WHERE retries < ?1 ORDER BY queue_seq, id";
  return readOps(*conn_, sql.c_str(), {int64_t{kMaxRetries}});
}

base::Result<std::optional<PendingOp>> Tx::GetPendingOp(const std::string& path, OpKind kind) {
  static const std::string sql =
      std::string(kOpColumns) + " WHERE path = ?1 AND op_type = ?2 AND retries < ?3";
  auto ops = readOps(*conn_, sql.c_str(), {path, std::string(OpKindText(kind)), int64_t{kMaxRetries}});
  if (!ops) return ops.error();
  if (ops->empty()) return std::optional<PendingOp>();
  return std::optional<PendingOp>(std::move(ops->front()));
}

base::Result<bool> Tx::CompletePendingOp(const OpClaim& claim) {
  const PendingOp& op = claim.op();
  auto st = conn_->Run(
      "DELETE FROM pending_ops WHERE id = ?1 AND COALESCE(sha256, '') = ?2 AND size_bytes = ?3 "
      "AND COALESCE(from_path, '') = ?4",
      {op.ID, op.SHA256, op.SizeBytes, op.FromPath});
  if (!st) return st.error();
  return conn_->changes() > 0;
}

base::Result<bool> Tx::FailPendingOp(const OpClaim& claim, const std::string& message) {
  const PendingOp& op = claim.op();
  auto st = conn_->Run(
      "UPDATE pending_ops SET retries = retries + 1, last_error = ?4 "
      "WHERE id = ?1 AND COALESCE(sha256, '') = ?2 AND size_bytes = ?3 AND COALESCE(from_path, '') = ?5",
      {op.ID, op.SHA256, op.SizeBytes, message, op.FromPath});
  if (!st) return st.error();
  return conn_->changes() > 0;
}

base::Result<bool> Tx::NotePendingOpError(const OpClaim& claim, const std::string& message) {
  const PendingOp& op = claim.op();
  auto st = conn_->Run(
      "UPDATE pending_ops SET last_error = ?4 WHERE id = ?1 AND COALESCE(sha256, '') = ?2 AND size_bytes = "
      "?3 AND COALESCE(from_path, '') = ?5",
      {op.ID, op.SHA256, op.SizeBytes, message, op.FromPath});
  if (!st) return st.error();
  return conn_->changes() > 0;
}

base::Result<std::vector<PendingOp>> Tx::GetStuckOps() {
  static const std::string sql = std::string(kOpColumns) + " WHERE retries >= ?1 ORDER BY queue_seq, id";
  return readOps(*conn_, sql.c_str(), {int64_t{kMaxRetries}});
}

base::Result<int> Tx::RearmStuckOps() {
  auto st = conn_->Run("UPDATE pending_ops SET retries = 0 WHERE retries >= ?1", {int64_t{kMaxRetries}});
  if (!st) return st.error();
  return static_cast<int>(conn_->changes());
}

// ---- OpClaim ----

OpClaim::OpClaim(OpClaim&& other) noexcept : store_(other.store_), op_(std::move(other.op_)) {
  other.store_ = nullptr;
}

OpClaim::~OpClaim() {
  if (store_ != nullptr) store_->unclaim(op_.ID);
}

// ---- Store ----

// A borrowed connection, handed back to the pool when the lease ends.
class Store::Lease {
 public:
  Lease(Store* store, std::unique_ptr<Conn> conn) : store_(store), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (conn_) store_->release(std::move(conn_));
  }
  Conn* get() const { return conn_.get(); }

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
  if (auto st = migrate(**conn); !st) return st.error().Wrap("migrate state db");
  auto store = std::unique_ptr<Store>(new Store(path));
  store->release(std::move(*conn));
  return store;
}

base::Status Store::Close() {
  std::vector<std::unique_ptr<Conn>> conns;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    conns.swap(idle_);
  }
  conns.clear();  // sqlite3_close_v2 checkpoints the log when the last connection closes
  return {};
}

void Store::ReleaseMemory() {
  std::vector<std::unique_ptr<Conn>> extra;
  base::MutexLock lock(mu_);
  if (idle_.size() > 1) {
    extra.assign(std::make_move_iterator(idle_.begin() + 1), std::make_move_iterator(idle_.end()));
    idle_.resize(1);
  }
  if (!idle_.empty()) idle_.front()->releaseMemory();
}

base::Result<Store::Lease> Store::acquire() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Error("state db is closed");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      conn->countRowsIn(&rowsRead_, &fullScanSteps_);
      return Lease(this, std::move(conn));
    }
  }
  auto conn = Conn::Open(path_);
  if (!conn) return conn.error();
  (*conn)->countRowsIn(&rowsRead_, &fullScanSteps_);
  return Lease(this, std::move(*conn));
}

void Store::release(std::unique_ptr<Conn> conn) {
  base::MutexLock lock(mu_);
  if (!closed_ && idle_.size() < kMaxIdleConns) idle_.push_back(std::move(conn));
  // Otherwise the connection closes here.
}

template <typename F>
auto Store::withTx(F&& f) {
  using R = decltype(f(std::declval<Tx&>()));
  auto lease = acquire();
  if (!lease) return R(lease.error());
  Tx tx(lease->get());
  return f(tx);
}

base::Status Store::InTransaction(const std::function<base::Status(Tx& tx)>& fn) {
  auto lease = acquire();
  if (!lease) return lease.error();
  Conn* conn = lease->get();
  if (auto st = conn->Exec("BEGIN IMMEDIATE"); !st) return st.error().Wrap("begin transaction");
  // Rolls back on every path that does not commit, a throwing fn included.
  struct Rollback {
    Conn* conn;
    bool committed = false;
    ~Rollback() {
      if (!committed) (void)conn->Exec("ROLLBACK");
    }
  } guard{conn};
  Tx tx(conn);
  if (auto st = fn(tx); !st) return st;
  if (auto st = conn->Exec("COMMIT"); !st) return st.error().Wrap("commit");
  guard.committed = true;
  return {};
}

std::optional<std::string> Store::metaValue(const char* key) {
  auto lease = acquire();
  if (!lease) return std::nullopt;
  std::optional<std::string> value;
  auto st = lease->get()->ForEachRow("SELECT value FROM sync_meta WHERE key = ?", {std::string(key)},
                                     [&](sqlite3_stmt* s) {
                                       if (sqlite3_column_type(s, 0) != SQLITE_NULL) value = columnText(s, 0);
                                     });
  if (!st) return std::nullopt;
  return value;
}

int64_t Store::GetCursor() {
  const auto value = metaValue("cursor");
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

std::string Store::GetLastSync() { return metaValue("last_sync").value_or(""); }

std::string Store::GetLastChange() {
  if (auto kept = metaValue("last_change")) return *kept;
  // A database whose activity was written before the time was kept beside it: read from the newest
  // entry back (the table is bounded).
  auto lease = acquire();
  if (!lease) return "";
  std::string at;
  auto st =
      lease->get()->ForEachRow("SELECT at FROM activity WHERE outcome = 'done' ORDER BY id DESC LIMIT 1", {},
                               [&](sqlite3_stmt* s) { at = columnText(s, 0); });
  if (!st) return "";
  return at;
}

PendingTotals Store::GetPendingTotals() {
  PendingTotals totals;
  auto lease = acquire();
  if (!lease) return totals;
  PendingTotals read;
  auto st =
      lease->get()->ForEachRow("SELECT op_type, files, bytes FROM pending_totals", {}, [&](sqlite3_stmt* s) {
        const auto* type = sqlite3_column_text(s, 0);
        if (type == nullptr) return;
        const auto kind = OpKindFromText(reinterpret_cast<const char*>(type));
        if (!kind) return;
        // A negative figure cannot come from the triggers; read as none rather than shown.
        const int64_t files = std::max<int64_t>(0, sqlite3_column_int64(s, 1));
        const int64_t bytes = std::max<int64_t>(0, sqlite3_column_int64(s, 2));
        read.Files += files;
        switch (*kind) {
          case OpKind::kUpload:
            read.Uploads = files;
            read.UploadBytes = bytes;
            break;
          case OpKind::kDownload:
            read.Downloads = files;
            read.DownloadBytes = bytes;
            break;
          default:
            break;
        }
      });
  return st ? read : totals;
}

int Store::PendingUploadCount() { return static_cast<int>(GetPendingTotals().Uploads); }
int Store::PendingDownloadCount() { return static_cast<int>(GetPendingTotals().Downloads); }

base::Result<std::optional<OpClaim>> Store::ClaimPendingOp(int64_t id) {
  {
    base::MutexLock lock(mu_);
    if (!claimed_.insert(id).second) return std::optional<OpClaim>();
  }
  // From here the id is ours; a claim that is not handed out gives it back.
  static const std::string sql = std::string(kOpColumns) + " WHERE id = ?1 AND retries < ?2";
  std::optional<PendingOp> op;
  auto st = withTx([&](Tx& tx) -> base::Status {
    auto ops = readOps(*tx.conn_, sql.c_str(), {id, int64_t{kMaxRetries}});
    if (!ops) return ops.error();
    if (!ops->empty()) op = std::move(ops->front());
    return {};
  });
  if (!st || !op) {
    unclaim(id);
    if (!st) return st.error();
    return std::optional<OpClaim>();
  }
  return std::optional<OpClaim>(OpClaim(this, std::move(*op)));
}

void Store::unclaim(int64_t id) {
  base::MutexLock lock(mu_);
  claimed_.erase(id);
}

// ---- Store: one statement each, on a borrowed connection ----

base::Result<int64_t> Store::ReadCursor() {
  return withTx([](Tx& tx) { return tx.ReadCursor(); });
}
base::Status Store::SetCursor(int64_t cursor) {
  return withTx([&](Tx& tx) { return tx.SetCursor(cursor); });
}
base::Status Store::SetLastSync(Time t) {
  return withTx([&](Tx& tx) { return tx.SetLastSync(t); });
}
base::Status Store::UpsertLocalFile(const FileEntry& entry) {
  return withTx([&](Tx& tx) { return tx.UpsertLocalFile(entry); });
}
base::Status Store::SetLocalFileStamp(const std::string& path, const std::string& sha256,
                                      const FileStamp& stamp) {
  return withTx([&](Tx& tx) { return tx.SetLocalFileStamp(path, sha256, stamp); });
}
base::Result<std::optional<FileEntry>> Store::GetLocalFile(const std::string& path) {
  return withTx([&](Tx& tx) { return tx.GetLocalFile(path); });
}
base::Status Store::DeleteLocalFile(const std::string& path) {
  return withTx([&](Tx& tx) { return tx.DeleteLocalFile(path); });
}
base::Result<std::vector<FileEntry>> Store::GetAllLocalFiles() {
  return withTx([](Tx& tx) { return tx.GetAllLocalFiles(); });
}
base::Status Store::UpsertRemoteFile(const std::string& path, const std::string& sha256, int64_t sizeBytes,
                                     bool isDirectory, const std::string& updatedAt) {
  return withTx([&](Tx& tx) { return tx.UpsertRemoteFile(path, sha256, sizeBytes, isDirectory, updatedAt); });
}
base::Status Store::DeleteRemoteFile(const std::string& path) {
  return withTx([&](Tx& tx) { return tx.DeleteRemoteFile(path); });
}
base::Result<std::string> Store::GetRemoteFileSHA256(const std::string& path) {
  return withTx([&](Tx& tx) { return tx.GetRemoteFileSHA256(path); });
}
base::Result<std::optional<RemoteEntry>> Store::GetRemoteFile(const std::string& path) {
  return withTx([&](Tx& tx) { return tx.GetRemoteFile(path); });
}
base::Result<std::vector<RemoteEntry>> Store::GetAllRemoteFiles() {
  return withTx([](Tx& tx) { return tx.GetAllRemoteFiles(); });
}
base::Result<std::vector<RemoteEntry>> Store::GetRemoteFilesAtOrBelow(const std::string& path) {
  return withTx([&](Tx& tx) { return tx.GetRemoteFilesAtOrBelow(path); });
}
base::Result<std::vector<StoredFolder>> Store::GetChildFolders(const std::string& folder, int64_t limit) {
  return withTx([&](Tx& tx) { return tx.GetChildFolders(folder, limit); });
}
base::Result<std::vector<FileEntry>> Store::GetLocalFilesAtOrBelow(const std::string& path) {
  return withTx([&](Tx& tx) { return tx.GetLocalFilesAtOrBelow(path); });
}
base::Status Store::DeleteLocalFilesByPrefix(const std::string& prefix) {
  return withTx([&](Tx& tx) { return tx.DeleteLocalFilesByPrefix(prefix); });
}
base::Status Store::DeleteRemoteFilesByPrefix(const std::string& prefix) {
  return withTx([&](Tx& tx) { return tx.DeleteRemoteFilesByPrefix(prefix); });
}
base::Result<int64_t> Store::AddPendingOp(const PendingOp& op) {
  return withTx([&](Tx& tx) { return tx.AddPendingOp(op); });
}
base::Status Store::AddActivity(const ActivityEntry& entry) {
  return withTx([&](Tx& tx) { return tx.AddActivity(entry); });
}
base::Result<std::vector<ActivityEntry>> Store::GetActivity(int64_t afterID, int64_t limit) {
  return withTx([&](Tx& tx) { return tx.GetActivity(afterID, limit); });
}
base::Result<std::vector<PendingOp>> Store::GetPendingOps() {
  return withTx([](Tx& tx) { return tx.GetPendingOps(); });
}
base::Result<std::optional<PendingOp>> Store::GetPendingOp(const std::string& path, OpKind kind) {
  return withTx([&](Tx& tx) { return tx.GetPendingOp(path, kind); });
}
base::Result<bool> Store::CompletePendingOp(const OpClaim& claim) {
  return withTx([&](Tx& tx) { return tx.CompletePendingOp(claim); });
}
base::Result<bool> Store::FailPendingOp(const OpClaim& claim, const std::string& message) {
  return withTx([&](Tx& tx) { return tx.FailPendingOp(claim, message); });
}
base::Result<bool> Store::NotePendingOpError(const OpClaim& claim, const std::string& message) {
  return withTx([&](Tx& tx) { return tx.NotePendingOpError(claim, message); });
}
base::Result<std::vector<PendingOp>> Store::GetStuckOps() {
  return withTx([](Tx& tx) { return tx.GetStuckOps(); });
}
base::Result<int> Store::RearmStuckOps() {
  return withTx([](Tx& tx) { return tx.RearmStuckOps(); });
}

}  // namespace state
