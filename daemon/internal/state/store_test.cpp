/*
 * Checks the persistent store by driving it through its public calls and by looking at, or
 * altering, the same database over a second SQLite connection. Most tests run on a fixture that
 * gives them a fresh store in a temporary folder; the tests of opening build their own databases,
 * including earlier layouts and broken ones. Tests that must show something reached the disk
 * destroy or close the store and open the path again. Operations follow one path throughout: added
 * to the queue, claimed by id, then completed or failed through the claim, which has to end before
 * the store does.
 */
#include "state/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// mkdtemp replaces the six X characters inside the buffer it is given, so the template has to be a
// writable string, and that same string then holds the real folder name. Failure aborts the run,
// since no test could go on without a folder. The caller removes the folder.
std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nimbrel-state-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Runs SQL on the database file through a connection of its own, as another process would.
std::string rawQuery(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // A store may hold the write lock while this connection runs, so it waits up to 5 seconds, as
  // the store's own connections do, before it reports a locked database.
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  char* err = nullptr;
  // sqlite3_exec runs every statement of a script in turn and calls back once per result row.
  // Statements that return nothing add nothing to the text, so a script of inserts and schema
  // changes yields empty text when it succeeds.
  sqlite3_exec(
      db, sql.c_str(),
      [](void* user, int n, char** values, char**) {
        auto* s = static_cast<std::string*>(user);
        // Columns are joined with "|" and each row ends with a line break. NULL is spelled out
        // while empty text stays empty, so the two can be told apart: a last_sync row with an
        // empty value reads "last_sync|".
        for (int i = 0; i < n; ++i) *s += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        *s += "\n";
        // Any other value would make SQLite stop the query and report an abort.
        return 0;
      },
      &out, &err);
  // An error replaces the rows gathered so far, so a comparison with expected rows fails and shows
  // SQLite's message. That message was allocated by SQLite and has to be given back through
  // sqlite3_free.
  if (err != nullptr) {
    out = std::string("error: ") + err;
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

// Gives each test an open store on a new database. A test may destroy or replace store_ to imitate
// a restart, because path_ stays the same and TearDown accepts an empty pointer.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    // Neither "nested" nor "deeper" exists yet, so each test that uses the fixture also depends on
    // Open making the missing folders.
    path_ = dir_ + "/nested/deeper/sync-state.db";
    auto s = Store::Open(path_);
    // A fatal failure here makes GoogleTest skip the test body, so the bodies may use store_
    // without checking it.
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store goes first, so that its connections are closed before the database and its
    // write-ahead log are deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  // Returns the stored local paths sorted byte for byte. The store promises no order for the full
  // list, so comparing it unsorted would tie the tests to whatever order SQLite happens to choose.
  std::vector<std::string> localPaths() {
    auto all = store_->GetAllLocalFiles();
    EXPECT_TRUE(all);
    std::vector<std::string> paths;
    for (const auto& e : *all) paths.push_back(e.Path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  std::string dir_, path_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NewDatabaseHasSchemaSettingsAndSeeds) {
  // The name filter leaves out SQLite's internal tables, such as the sqlite_sequence table that an
  // AUTOINCREMENT column brings with it, so the list holds just the tables the store makes.
  EXPECT_EQ(
      rawQuery(
          path_,
          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
      "activity\nlocal_files\npending_ops\npending_totals\nremote_files\nsync_meta\n");
  EXPECT_EQ(rawQuery(path_, "SELECT key, value FROM sync_meta ORDER BY key"), "cursor|0\nlast_sync|\n");
  EXPECT_EQ(rawQuery(path_, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(store_->GetCursor(), 0);
  EXPECT_EQ(store_->GetLastSync(), "");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/nested").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The folder examined is the upper
  // one of the two, which shows that a missing parent gets mode 0700 too, not just the folder that
  // holds the database.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opening again keeps what is there.
  ASSERT_TRUE(store_->SetCursor(42));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/a", .Kind = state::OpKind::kUpload}));
  // Closing first means that the values read below come from the database and not from the store
  // that wrote them. The closed object stays in store_ until TearDown destroys it.
  ASSERT_TRUE(store_->Close());
  auto again = Store::Open(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->GetCursor(), 42);
  EXPECT_EQ((*again)->PendingUploadCount(), 1);
}

// A database as the daemon wrote it before operations were updated in place: the first layout,
// with no version, two rows queued for one path and type by the old delete-then-insert racing with
// itself, and rows of one second.
TEST(StoreOpen, AnEarlierDatabaseIsBroughtUpToDateAndKeepsItsRows) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/sync-state.db";
  EXPECT_EQ(rawQuery(path, R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE local_files (path TEXT PRIMARY KEY, sha256 TEXT NOT NULL, size_bytes INTEGER NOT NULL DEFAULT 0,
  is_directory INTEGER NOT NULL DEFAULT 0, mod_time TEXT NOT NULL, synced_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE remote_files (path TEXT PRIMARY KEY, sha256 TEXT, size_bytes INTEGER NOT NULL DEFAULT 0,
  is_directory INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL);
CREATE TABLE pending_ops (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, op_type TEXT NOT NULL,
  sha256 TEXT, size_bytes INTEGER DEFAULT 0, retries INTEGER DEFAULT 0, last_error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO sync_meta VALUES ('cursor', '4294967301'), ('last_sync', '2025-03-01T12:00:05Z');
INSERT INTO local_files (path, sha256, mod_time) VALUES ('/kept', 'h', '2025-03-01T12:00:05Z');
INSERT INTO pending_ops (path, op_type, sha256, retries, last_error, created_at) VALUES
  ('/b', 'upload', 'b', 2, 'boom', '2025-03-01 12:00:07'),
  ('/a', 'upload', 'old', 0, '', '2025-03-01 12:00:05'),
  ('/a', 'upload', 'new', 0, '', '2025-03-01 12:00:06'),
  ('/c', 'download', 'c', 0, '', '2025-03-01 12:00:06');
)sql"),
            "wal\n");

  // The first opening brings the layout up to date and the second finds it current. Both must show
  // the same rows and totals, so a step that ran again, such as counting the queue into the totals
  // twice, would be caught.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().message();
    // The value is 2^32 + 5, so a cursor cut to 32 bits anywhere on the way would come back as 5.
    EXPECT_EQ(*(*store)->ReadCursor(), 4294967301);
    EXPECT_EQ((*store)->GetLastSync(), "2025-03-01T12:00:05Z");
    EXPECT_TRUE((*(*store)->GetLocalFile("/kept")).has_value());
    auto ops = (*store)->GetPendingOps();
    ASSERT_TRUE(ops);
    std::string order;
    for (const auto& op : *ops) order += op.Path + ":" + op.SHA256 + ":" + std::to_string(op.Retries) + " ";
    // Follows the creation times and not the ids: /b has the lowest id but the time 12:00:07, so
    // it comes last. The newer /a and /c share 12:00:06 and keep the order of their ids, 3 before
    // 4. The older /a row is gone, and /b keeps its 2 retries.
    EXPECT_EQ(order, "/a:new:0 /c:c:0 /b:b:2 ") << "one row per path and type, the latest; order kept";
    const PendingTotals totals = (*store)->GetPendingTotals();
    EXPECT_EQ(totals.Files, 3) << "the totals are counted from the rows already queued";
    EXPECT_EQ(totals.Uploads, 2);
    EXPECT_EQ(totals.Downloads, 1);
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store);
  // The old rows take part in the new queueing.
  const int64_t a = (*(*store)->GetPendingOps())[0].ID;
  // An upload of /a is already queued as a migrated row, so this addition updates that row: the
  // same id comes back, and the operation moves from the front of the queue to its end.
  EXPECT_EQ(*(*store)->AddPendingOp({.Path = "/a", .Kind = state::OpKind::kUpload, .SHA256 = "newer"}), a);
  EXPECT_EQ((*(*store)->GetPendingOps()).back().ID, a);
  // With /a moved to the end, the first operation is now the download of /c, which was stored
  // before the column for the expected local hash existed.
  EXPECT_FALSE((*(*store)->GetPendingOps())[0].LocalSHA256.has_value()) << "rows queued before check nothing";
  EXPECT_FALSE((*(*store)->GetLocalFile("/kept"))->Stamp.has_value())
      << "an old row is not trusted: hashed again";
  EXPECT_EQ(rawQuery(path, "PRAGMA user_version"), "7\n");
  store->reset();
  fs::remove_all(dir);
}

// A database of layout 4, where a queued move kept its old path in the sha256 column: the old path
// moves to a column of its own, and the other operations are left as they were.
TEST(StoreOpen, AMoveQueuedInTheEarlierLayoutKeepsItsOldPath) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/sync-state.db";
  {
    // Opening and destroying a store creates the current layout, which the script below then takes
    // back to the older one. The inner scope closes the store's connections before the schema is
    // changed under them.
    auto store = Store::Open(path);
    ASSERT_TRUE(store);
  }
  // The triggers have to go before the table they write to: left in place, they would fire on the
  // two inserts and fail for want of pending_totals. No statement here returns a row, so empty
  // text means that the whole script succeeded.
  EXPECT_EQ(rawQuery(path, R"sql(
DROP TRIGGER pending_totals_insert;
DROP TRIGGER pending_totals_delete;
DROP TRIGGER pending_totals_update_old;
DROP TRIGGER pending_totals_update_new;
DROP TABLE pending_totals;
ALTER TABLE pending_ops DROP COLUMN from_path;
DROP TABLE activity;
PRAGMA user_version = 4;
INSERT INTO pending_ops (path, op_type, sha256, size_bytes, last_error, queue_seq) VALUES
  ('/new/place.txt', 'move_local', '/old/place.txt', 7, '', 1),
  ('/up.txt', 'upload', 'hash', 4, '', 2);
)sql"),
            "");
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(rawQuery(path, "PRAGMA user_version"), "7\n");
  auto ops = (*store)->GetPendingOps();
  ASSERT_TRUE(ops) << ops.error().message();
  ASSERT_EQ(ops->size(), 2u);
  const PendingOp& move = (*ops)[0];
  EXPECT_EQ(move.Kind, OpKind::kMoveLocal);
  EXPECT_EQ(move.Path, "/new/place.txt");
  EXPECT_EQ(move.FromPath, "/old/place.txt");
  // The old path has left the hash column altogether. Had it stayed there, the move would carry
  // "/old/place.txt" as a content hash.
  EXPECT_EQ(move.SHA256, "");
  EXPECT_EQ(move.SizeBytes, 7);
  EXPECT_EQ((*ops)[1].Kind, OpKind::kUpload);
  EXPECT_EQ((*ops)[1].SHA256, "hash");
  EXPECT_EQ((*ops)[1].FromPath, "");
  // The migrated move is claimed and completed like any other.
  auto claim = (*store)->ClaimPendingOp(move.ID);
  // Two separate answers are checked: the first says that the call worked, the second that the
  // claim was granted. A refused claim is an empty value and not an error, so the first check
  // alone would not be enough before the claim is used.
  ASSERT_TRUE(claim && *claim);
  EXPECT_TRUE(*(*store)->CompletePendingOp(**claim));
  // A claim reports back to its store when it is destroyed, so it has to end before the store is
  // reset on the next line.
  claim->reset();
  store->reset();
  fs::remove_all(dir);
}

// Each case makes one step of opening fail, and the message must begin with the name of that step.
TEST(StoreOpen, FailuresNameTheirStep) {
  const std::string dir = makeTempDir();
  // A plain file stands where a parent folder would be needed, so creating the folders below it
  // fails before SQLite is involved at all.
  std::ofstream(dir + "/plainfile") << "x";
  // The length is that of a common database page, but the content lacks SQLite's header, so
  // opening is refused with SQLite's own "file is not a database".
  std::ofstream(dir + "/garbage.db") << std::string(4096, 'g');
  // A database whose sync_meta lacks the value column cannot be seeded.
  rawQuery(dir + "/old.db", "CREATE TABLE sync_meta (key TEXT PRIMARY KEY)");
  // One written by a later version of the daemon is not taken apart by this one.
  rawQuery(dir + "/newer.db", "PRAGMA user_version = 99");
  const struct {
    std::string path;
    std::string wantPrefix;
  } kCases[] = {
      {dir + "/plainfile/sub/sync-state.db", "create state dir: "},
      {dir + "/garbage.db", "open state db: file is not a database"},
      {dir, "open state db: "},
      {dir + "/old.db", "migrate state db: "},
      {dir + "/newer.db", "migrate state db: database layout version 99 is newer than this program's 7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto s = Store::Open(c.path);
    ASSERT_FALSE(s);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The full text is not compared because its tail may hold wording of the operating
    // system or of SQLite.
    EXPECT_EQ(s.error().message().rfind(c.wantPrefix, 0), 0u) << s.error().message();
  }
  fs::remove_all(dir);
}

// The activity is kept across restarts, listed oldest first from a given entry on, and bounded:
// the last kMaxActivityEntries entries, none older than kActivityKeptFor.
// The last change is the newest entry done, kept across restarts; a failure since is no change.
TEST_F(StoreTest, LastChangeFollowsTheEntriesDone) {
  EXPECT_EQ(store_->GetLastChange(), "");
  const Time now = *ParseTime("2026-12-31T12:00:00Z");
  ASSERT_TRUE(store_->AddActivity(
      {.At = now, .Path = "/a", .Action = "upload", .Direction = "up", .Outcome = "done"}));
  ASSERT_TRUE(store_->AddActivity({.At = now + std::chrono::minutes(1),
                                   .Path = "/b",
                                   .Action = "upload",
                                   .Direction = "up",
                                   .Outcome = "failed"}));
  // The failed entry of 12:01 is newer than the upload of 12:00, yet the time stays at 12:00,
  // because only entries with the outcome "done" count as changes.
  EXPECT_EQ(store_->GetLastChange(), "2026-12-31T12:00:00Z");
  ASSERT_TRUE(store_->AddActivity({.At = now + std::chrono::minutes(2),
                                   .Path = "/c",
                                   .Action = "download",
                                   .Direction = "down",
                                   .Outcome = "done"}));
  // Destroying the store before opening the path again leaves the database as the only place the
  // time can come from.
  store_.reset();
  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(*reopened);
  EXPECT_EQ(store_->GetLastChange(), "2026-12-31T12:02:00Z");
}

TEST_F(StoreTest, ActivityIsKeptBoundedAndAcrossRestarts) {
  const Time now = *ParseTime("2026-12-31T12:00:00Z");
  // This entry is dated 2026-12-01T11:00:00Z, one hour beyond the 30 days kept before the entry
  // that follows it.
  ASSERT_TRUE(store_->AddActivity({.At = now - kActivityKeptFor - std::chrono::hours(1),
                                   .Path = "/old.txt",
                                   .Action = "upload",
                                   .Direction = "up",
                                   .Outcome = "done"}));
  ASSERT_TRUE(store_->AddActivity({.At = now,
                                   .Path = "/a.txt",
                                   .Action = "conflict",
                                   .Direction = "down",
                                   .SizeBytes = 5,
                                   .Outcome = "done",
                                   .Cause = "changed on both sides",
                                   .CopyPath = "/a.conflict-2026-12-31T12-00-00.txt"}));
  store_.reset();
  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(*reopened);
  // Ids begin above 0, so asking for entries after 0 means asking from the beginning, and the
  // limit of 100 is far above the number stored.
  auto kept = store_->GetActivity(0, 100);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 1u);  // the old one went when the new one came
  EXPECT_EQ((*kept)[0].Path, "/a.txt");
  EXPECT_EQ((*kept)[0].At, now);
  EXPECT_EQ((*kept)[0].CopyPath, "/a.conflict-2026-12-31T12-00-00.txt");
  EXPECT_EQ((*kept)[0].Cause, "changed on both sides");
  EXPECT_EQ((*kept)[0].SizeBytes, 5);

  // All 10005 additions share one transaction, which costs one flush to disk instead of one for
  // each entry. The first failure is returned and so undoes the whole batch.
  auto added = store_->InTransaction([&](Tx& tx) -> base::Status {
    for (int64_t i = 0; i < kMaxActivityEntries + 5; ++i) {
      if (auto s = tx.AddActivity({.At = now,
                                   .Path = "/f" + std::to_string(i),
                                   .Action = "download",
                                   .Direction = "down",
                                   .Outcome = "done"});
          !s)
        return s;
    }
    return {};
  });
  ASSERT_TRUE(added) << added.error().message();
  // With /a.txt there were 10006 entries for 10000 places, so the six oldest are gone: /a.txt and
  // /f0 to /f4.
  EXPECT_EQ(rawQuery(path_, "SELECT COUNT(*) FROM activity"), std::to_string(kMaxActivityEntries) + "\n");
  // The limit picks the newest entries, but they are listed oldest first. The last one added is
  // /f10004, so a limit of 3 gives /f10002, /f10003 and /f10004 in that order.
  auto last = store_->GetActivity(0, 3);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ((*last)[0].Path, "/f" + std::to_string(kMaxActivityEntries + 2));
  EXPECT_EQ((*last)[2].Path, "/f" + std::to_string(kMaxActivityEntries + 4));
  // The given id is itself left out: asking after the middle one of the three returns only the
  // last. A reader can thus pass the id it saw last and receive no entry twice.
  auto after = store_->GetActivity((*last)[1].ID, 100);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].ID, (*last)[2].ID);
}

TEST_F(StoreTest, CursorTextIsReadAsLeadingDecimal) {
  ASSERT_TRUE(store_->SetCursor(42));
  // The cursor is kept as text and not as an SQLite integer, which is why the cases below can put
  // arbitrary text in its place.
  EXPECT_EQ(rawQuery(path_, "SELECT value, typeof(value) FROM sync_meta WHERE key='cursor'"), "42|text\n");
  ASSERT_TRUE(store_->SetCursor(-7));
  EXPECT_EQ(store_->GetCursor(), -7);

  // The soft read takes the number at the start and ignores what follows, so "1.9" gives 1. The
  // largest 64-bit value is still read in full, while a number beyond it gives 0 and is not cut
  // down to the maximum.
  const struct {
    const char* stored;
    int64_t want;
  } kCases[] = {
      {"17abc", 17},
      {"abc", 0},
      {"  9", 9},
      {"", 0},
      {"-3x", -3},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", 0},
      {"1.9", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    rawQuery(path_, std::string("UPDATE sync_meta SET value='") + c.stored + "' WHERE key='cursor'");
    EXPECT_EQ(store_->GetCursor(), c.want);
  }
  // Even with no metadata row left at all, the soft reads answer with 0 and empty text instead of
  // an error.
  rawQuery(path_, "DELETE FROM sync_meta");
  EXPECT_EQ(store_->GetCursor(), 0);
  EXPECT_EQ(store_->GetLastSync(), "");
}

TEST_F(StoreTest, CursorRoundTripsSixtyFourBitsAndAStrictReadReportsBadText) {
  // The values sit where narrower types break: 2^32 + 5 does not fit 32 bits, 2^53 + 1 would lose
  // its last digit in a double, and the last is the largest signed 64-bit number.
  for (const int64_t cursor : {(int64_t{1} << 32) + 5, int64_t{9007199254740993}, INT64_MAX}) {
    SCOPED_TRACE(cursor);
    ASSERT_TRUE(store_->SetCursor(cursor));
    EXPECT_EQ(*store_->ReadCursor(), cursor);
    EXPECT_EQ(store_->GetCursor(), cursor);
  }
  // Several of these texts pass the soft read, such as "17abc" as 17 and "1.9" as 1. The strict
  // read refuses them all, since a cursor that was only partly understood would make the engine go
  // on from the wrong place.
  const char* kBad[] = {"17abc", "abc", "", " 9", "1.9", "99999999999999999999"};
  for (const char* stored : kBad) {
    SCOPED_TRACE(stored);
    rawQuery(path_, std::string("UPDATE sync_meta SET value='") + stored + "' WHERE key='cursor'");
    auto got = store_->ReadCursor();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read cursor: stored value is not a 64-bit number");
  }
  rawQuery(path_, "DELETE FROM sync_meta WHERE key='cursor'");
  auto missing = store_->ReadCursor();
  ASSERT_FALSE(missing);
  // A missing row has an error code of its own, so a caller can tell it from stored text that is
  // damaged.
  EXPECT_TRUE(missing.error().Is(base::ErrorCode::kNotFound));
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->ReadCursor()) << "a failed read is an error, not cursor 0";
}

TEST_F(StoreTest, LastSyncIsStoredAsUtc) {
  // The offset of one hour turns 13:00 into 12:00 UTC, and the fraction is dropped, not rounded:
  // .900 rounded up would have given 12:00:06.
  const auto t = ParseTime("2025-03-01T13:00:05.900+01:00");
  ASSERT_TRUE(t);
  ASSERT_TRUE(store_->SetLastSync(*t));
  EXPECT_EQ(store_->GetLastSync(), "2025-03-01T12:00:05Z");
}

TEST_F(StoreTest, LocalFilesRoundTrip) {
  // The time is 2025-03-01T12:00:05.700Z. The fraction is there on purpose, to show that the store
  // keeps whole seconds only.
  const Time mod = sys_days(year{2025} / 3 / 1) + hours(12) + seconds(5) + milliseconds(700);
  FileEntry e{"/docs/a.txt", "ab12", 1234, false, mod, mod + hours(1)};
  ASSERT_TRUE(store_->UpsertLocalFile(e));
  ASSERT_TRUE(store_->UpsertLocalFile({"/docs", "", 0, true, mod, mod}));

  auto got = store_->GetLocalFile("/docs/a.txt");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->SHA256, "ab12");
  EXPECT_EQ((*got)->SizeBytes, 1234);
  EXPECT_FALSE((*got)->IsDirectory);
  EXPECT_EQ((*got)->ModTime, floor<seconds>(mod)) << "fractions of a second are dropped";
  EXPECT_EQ(rawQuery(path_, "SELECT mod_time, synced_at FROM local_files WHERE path='/docs/a.txt'"),
            "2025-03-01T12:00:05Z|2025-03-01T13:00:05Z\n");
  EXPECT_TRUE((*store_->GetLocalFile("/docs"))->IsDirectory);

  auto missing = store_->GetLocalFile("/nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Replacing keeps one row; a stored time that does not parse reads as the zero time;
  // only exactly 1 counts as a folder.
  e.SHA256 = "cd34";
  // The path is already stored, so this replaces its row, and the list below still holds two rows
  // and not three.
  ASSERT_TRUE(store_->UpsertLocalFile(e));
  rawQuery(path_, "UPDATE local_files SET mod_time='garbage', is_directory=2 WHERE path='/docs/a.txt'");
  auto all = store_->GetAllLocalFiles();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The list comes in no defined order, so the row is picked by its path and not by its position.
  const auto& a = (*all)[0].Path == "/docs/a.txt" ? (*all)[0] : (*all)[1];
  EXPECT_EQ(a.SHA256, "cd34");
  EXPECT_EQ(a.ModTime, kZeroTime);
  EXPECT_FALSE(a.IsDirectory);

  // Deleting by path touches that one row: the entry below the folder, /docs/a.txt, stays.
  ASSERT_TRUE(store_->DeleteLocalFile("/docs"));
  EXPECT_EQ(localPaths(), std::vector<std::string>{"/docs/a.txt"});

  // Memory given back while idle leaves the store working, with what it held.
  store_->ReleaseMemory();
  ASSERT_TRUE(store_->UpsertLocalFile({"/docs", "", 0, true, mod, mod}));
  EXPECT_EQ((*store_->GetLocalFile("/docs/a.txt"))->SHA256, "cd34");
  EXPECT_TRUE((*store_->GetLocalFile("/docs"))->IsDirectory);
}

// The stamp that lets a scan trust a stored hash: kept whole (an inode above 2^63 included), cleared
// by a row written without one, and replaced alone only while the row still holds the hash it
// describes.
TEST_F(StoreTest, LocalFileStampsRoundTripAndFollowTheirHash) {
  // SQLite integers are signed 64-bit numbers, and this inode is larger than the largest of them,
  // so it must survive being stored as a negative number and read back. The times carry full
  // nanoseconds, unlike the row's own times, which are kept in seconds.
  const FileStamp stamp{.SizeBytes = 3,
                        .ModTimeNs = 1'740'830'405'123'456'789,
                        .ChangeTimeNs = 1'740'830'406'000'000'001,
                        .Inode = 0xFFFF'FFFF'FFFF'FFF0ull,
                        .HashedAtNs = 1'740'830'409'000'000'000};
  FileEntry e{.Path = "/a", .SHA256 = "h1", .SizeBytes = 3, .Stamp = stamp};
  ASSERT_TRUE(store_->UpsertLocalFile(e));
  EXPECT_EQ((*store_->GetLocalFile("/a"))->Stamp, stamp);
  EXPECT_EQ((*store_->GetAllLocalFiles())[0].Stamp, stamp);

  FileStamp later = stamp;
  // One nanosecond is the smallest possible difference, enough to tell the two stamps apart in the
  // comparisons that follow.
  later.HashedAtNs += 1;
  // The call succeeds although nothing is changed. This covers a file whose row took a new hash
  // while the old content was being examined: the late stamp must not vouch for the new hash.
  ASSERT_TRUE(store_->SetLocalFileStamp("/a", "other-hash", later));
  EXPECT_EQ((*store_->GetLocalFile("/a"))->Stamp, stamp) << "a stamp of other content is not taken";
  ASSERT_TRUE(store_->SetLocalFileStamp("/a", "h1", later));
  EXPECT_EQ((*store_->GetLocalFile("/a"))->Stamp, later);
  EXPECT_EQ((*store_->GetLocalFile("/a"))->SHA256, "h1");
  ASSERT_TRUE(store_->SetLocalFileStamp("/none", "h1", later)) << "no row: nothing to do";
  EXPECT_FALSE(store_->GetLocalFile("/none")->has_value());

  e.SHA256 = "h2";
  e.Stamp.reset();
  // The row is written whole, so an entry without a stamp also removes the stamp stored before.
  // Left in place, it would describe the content behind h1 while the row says h2.
  ASSERT_TRUE(store_->UpsertLocalFile(e));
  EXPECT_FALSE((*store_->GetLocalFile("/a"))->Stamp.has_value()) << "a new hash without facts is not trusted";
  ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/d", .IsDirectory = true, .Stamp = stamp}));
  EXPECT_FALSE((*store_->GetLocalFile("/d"))->Stamp.has_value()) << "folders have no content to trust";
}

TEST_F(StoreTest, RemoteHashes) {
  ASSERT_TRUE(store_->UpsertRemoteFile("/r", "ff00", 3, false, "2025-01-02T03:04:05.123+02:00"));
  EXPECT_EQ(rawQuery(path_, "SELECT updated_at FROM remote_files"), "2025-01-02T03:04:05.123+02:00\n")
      << "the service's time text is kept as received";
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/r"), "ff00");
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/missing"), "");
  rawQuery(path_, "UPDATE remote_files SET sha256=NULL");
  // A lookup by path has three outcomes that must not be mixed up: a hash, empty text when there
  // is no row, and an error when the row exists but its hash is NULL.
  auto null = store_->GetRemoteFileSHA256("/r");
  EXPECT_FALSE(null);
  ASSERT_TRUE(store_->DeleteRemoteFile("/r"));
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/r"), "");
}

TEST_F(StoreTest, ListsEveryRemoteRow) {
  ASSERT_TRUE(store_->UpsertRemoteFile("/docs", "", 0, true, "t1"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/docs/a", "aa", 5, false, "t2"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/docs/a", "ab", 6, false, "t3"));
  // SQLite allows NULL in a TEXT primary key, so a row without a path can really exist. It is left
  // out of the list, whereas a NULL hash merely reads as empty text and its row stays.
  rawQuery(path_,
           "INSERT INTO remote_files (path, sha256, size_bytes, is_directory, updated_at) VALUES "
           "('/nullsha', NULL, 1, 0, 't4'), (NULL, 'x', 1, 0, 't5')");
  auto all = store_->GetAllRemoteFiles();
  ASSERT_TRUE(all) << all.error().message();
  std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  const std::vector<RemoteEntry> want = {
      {"/docs", "", 0, true, "t1"}, {"/docs/a", "ab", 6, false, "t3"}, {"/nullsha", "", 1, false, "t4"}};
  EXPECT_EQ(*all, want);
}

// Rows of a table spread over many pages, then some of its pages overwritten: a list must fail,
// not come back short as if the rest of the rows did not exist.
// The rows handed over one at a time are those of the full list; a NULL column marks a row as
// incomplete, whatever it reads as.
TEST_F(StoreTest, RemoteRowsAreHandedOverOneAtATime) {
  ASSERT_TRUE(store_->UpsertRemoteFile("/docs", "", 0, true, "t1"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/docs/a", "aa", 5, false, "t2"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/docs/null", "", 1, false, "t3"));
  rawQuery(path_, "UPDATE remote_files SET sha256 = NULL WHERE path = '/docs/null'");
  // Each value pairs the copied row with its Complete flag. The texts have to be copied into
  // strings, because the views handed over point into SQLite's buffers and end with the call.
  std::map<std::string, std::pair<state::RemoteEntry, bool>> seen;
  // Walking the rows one at a time is offered only by a transaction, so the test opens one
  // although it writes nothing.
  auto st = store_->InTransaction([&](Tx& tx) {
    return tx.ForEachRemoteFile([&](const RemoteRowView& r) {
      seen[std::string(r.Path)] = {{.Path = std::string(r.Path),
                                    .SHA256 = std::string(r.SHA256),
                                    .SizeBytes = r.SizeBytes,
                                    .IsDirectory = r.IsDirectory,
                                    .UpdatedAt = std::string(r.UpdatedAt)},
                                   r.Complete};
    });
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["/docs"], std::make_pair(RemoteEntry{"/docs", "", 0, true, "t1"}, true));
  EXPECT_EQ(seen["/docs/a"], std::make_pair(RemoteEntry{"/docs/a", "aa", 5, false, "t2"}, true));
  // The row reads with an empty hash, just as the folder row /docs does. Only the flag tells a
  // hash that is NULL from one that is really empty.
  EXPECT_EQ(seen["/docs/null"], std::make_pair(RemoteEntry{"/docs/null", "", 1, false, "t3"}, false));
}

TEST_F(StoreTest, ListsReportADatabaseThatBreaksWhileReading) {
  // Three thousand paths of more than 100 bytes each spread both tables over many pages, so that
  // the damage done below hits pages holding their rows.
  ASSERT_TRUE(store_->InTransaction([](Tx& tx) -> base::Status {
    for (int i = 0; i < 3000; ++i) {
      const std::string p = "/dir/" + std::string(100, 'x') + std::to_string(i);
      if (auto st = tx.UpsertLocalFile({p, "h", i, false, {}, {}}); !st) return st;
      if (auto st = tx.UpsertRemoteFile(p, "h", i, false, "t"); !st) return st;
    }
    return {};
  }));
  // Without this, the newest pages could still sit in the write-ahead log and be read from there,
  // and the damage to the main database would go unnoticed.
  ASSERT_TRUE(store_->Close());  // checkpoints everything into the main file
  const auto size = fs::file_size(path_);
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(4096, '\x5a');
    // Every third page in the middle half is overwritten. The first quarter, with the header and
    // the schema, stays whole, so that opening still works and the failure comes only while rows
    // are read. Dividing and multiplying by 4096 moves an offset back to the start of its page, as
    // from 10000 to 8192.
    for (auto off = size / 4; off < size * 3 / 4; off += 3 * 4096) {
      f.seekp(static_cast<std::streamoff>(off / 4096 * 4096));
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_FALSE((*reopened)->GetAllLocalFiles());
  EXPECT_FALSE((*reopened)->GetAllRemoteFiles());
}

// The rows at and below a path, read through the index: siblings whose names begin alike
// ("/a b", "/a.txt", "/a0", "/ab") are none of them, "%" and "_" match only themselves, and only
// the rows returned are read.
TEST_F(StoreTest, RowsAtOrBelowAPathAreReadThroughTheIndexAndLiterally) {
  // The paths surround "/a" in byte order. What lies below it falls between "/a/" and "/a0", as
  // "0" is the byte after "/"; a space and "." sort before "/", so "/a b" and "/a.txt" lie
  // outside. The last path begins its name with byte 0xC3 and therefore sorts after "/a/y/z".
  const std::vector<std::string> paths = {"/a",   "/a/x",  "/a/y/z",     "/a b",  "/a.txt",
                                          "/a0",  "/ab/c", "/a_b/x",     "/a%/x", "/axb/y",
                                          "/a_b", "/A/q",  "/a/\xc3\xa9"};
  for (const auto& p : paths) {
    ASSERT_TRUE(store_->UpsertLocalFile({p, "h", 1, false, {}, {}}));
    ASSERT_TRUE(store_->UpsertRemoteFile(p, "h", 1, false, "t"));
  }
  // These rows match none of the cases. They are there so that a query reading the whole table
  // would show up in the row count.
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(store_->UpsertRemoteFile("/m/" + std::to_string(i), "h", 1, false, "t"));
  const struct {
    std::string path;
    std::vector<std::string> want;
  } kCases[] = {
      {"/a", {"/a", "/a/x", "/a/y/z", "/a/\xc3\xa9"}},
      {"/a_b", {"/a_b", "/a_b/x"}},
      {"/a%", {"/a%/x"}},
      {"/a/y", {"/a/y/z"}},
      {"/zzz", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const int64_t before = store_->RowsRead();
    auto local = store_->GetLocalFilesAtOrBelow(c.path);
    auto remote = store_->GetRemoteFilesAtOrBelow(c.path);
    ASSERT_TRUE(local && remote);
    // The rows read must equal the rows returned, from both tables together: "/a" has four matches
    // on each side, so the counter may rise by exactly 8.
    EXPECT_EQ(store_->RowsRead() - before, static_cast<int64_t>(2 * c.want.size()));
    std::vector<std::string> l, r;
    for (const auto& e : *local) l.push_back(e.Path);
    for (const auto& e : *remote) r.push_back(e.Path);
    EXPECT_EQ(l, c.want);
    EXPECT_EQ(r, c.want);
  }
  // The query plan searches the primary key's index rather than scanning the table.
  EXPECT_EQ(
      rawQuery(path_, "EXPLAIN QUERY PLAN SELECT path FROM remote_files WHERE path >= '/a/' AND path < '/a0'")
          .find("SCAN"),
      std::string::npos);
}

// The folders inside one folder, from both sides' rows: a folder row names itself, a deeper row
// names the folder on its way; files, siblings that begin alike and deeper levels are not listed.
TEST_F(StoreTest, ChildFoldersComeFromBothSidesOneLevelDeep) {
  // Both sides store different rows on purpose. /Docs is local through its own folder row and
  // remote only through /Docs/old/b.txt, and /Photos has no row of its own on either side, so both
  // are known partly or wholly through deeper rows.
  ASSERT_TRUE(store_->UpsertLocalFile({"/Docs", "", 0, true, {}, {}}));
  ASSERT_TRUE(store_->UpsertLocalFile({"/Docs/a.txt", "h", 1, false, {}, {}}));
  ASSERT_TRUE(store_->UpsertLocalFile({"/Photos/2026/x.jpg", "h", 1, false, {}, {}}));
  ASSERT_TRUE(store_->UpsertLocalFile({"/top.txt", "h", 1, false, {}, {}}));
  ASSERT_TRUE(store_->UpsertRemoteFile("/Docs/old/b.txt", "h", 1, false, "t"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/Archive", "", 0, true, "t"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/Photos/2025/y.jpg", "h", 1, false, "t"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/Photos/2026/\xc3\xa9t\xc3\xa9/z.jpg", "h", 1, false, "t"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/Photos2/q.jpg", "h", 1, false, "t"));
  using F = StoredFolder;
  const struct {
    std::string folder;
    int64_t limit;
    std::vector<F> want;
  } kCases[] = {
      {"/",
       100,
       {{"/Archive", false, true},
        {"/Docs", true, true},
        {"/Photos", true, true},
        {"/Photos2", false, true}}},
      {"/", 2, {{"/Archive", false, true}, {"/Docs", true, true}}},
      {"/Photos", 100, {{"/Photos/2025", false, true}, {"/Photos/2026", true, true}}},
      {"/Photos/2026", 100, {{"/Photos/2026/\xc3\xa9t\xc3\xa9", false, true}}},
      {"/Docs", 100, {{"/Docs/old", false, true}}},
      {"/top.txt", 100, {}},
      {"/nothing", 100, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    // A limit cuts the sorted and merged list: with 2, the top level gives /Archive and /Docs, the
    // latter still marked for both sides. The path of a file, or one that no row names, gives an
    // empty list and not an error.
    auto got = store_->GetChildFolders(c.folder, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Prefix deletions match literally and go through the index: no step through a whole table.
TEST_F(StoreTest, PrefixDeletionMatchesLiterallyThroughTheIndex) {
  // The set mixes pattern characters of LIKE and GLOB, another letter case, and names of 0xFF
  // bytes. A byte 0xFF has no successor, which makes it the edge case when the end of a range is
  // worked out from a prefix.
  const std::vector<std::string> paths = {
      "/a_b/x", "/a_b/",  "/axb/y", "/A_B/z", "/a_b", "/a%b/c", "/a%/x",       "/a[b]/c",    "/a*/d",
      "/ab/c",  "/a b/c", "/a.txt", "/a0",    "/a/x", "/a/y/z", "/\xff\xff/x", "/\xff\xfe/x"};
  const struct {
    std::string prefix;
    std::vector<std::string> gone;
  } kCases[] = {
      {"/a_b/", {"/a_b/", "/a_b/x"}}, {"/a%/", {"/a%/x"}},
      {"/a[b]/", {"/a[b]/c"}},        {"/a*/", {"/a*/d"}},
      {"/a/", {"/a/x", "/a/y/z"}},    {"/\xff", {"/\xff\xff/x", "/\xff\xfe/x"}},
      {"/\xff\xff", {"/\xff\xff/x"}}, {"/zzz/", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix);
    // The rows deleted in the round before are put back and the others merely replaced, so each
    // prefix meets the complete set.
    for (const auto& p : paths) {
      ASSERT_TRUE(store_->UpsertLocalFile({p, "h", 1, false, {}, {}}));
      ASSERT_TRUE(store_->UpsertRemoteFile(p, "h", 1, false, "t"));
    }
    // The counter is read after the rows are written, so the difference covers the two deletions
    // and nothing else.
    const int64_t scans = store_->FullScanSteps();
    ASSERT_TRUE(store_->DeleteLocalFilesByPrefix(c.prefix));
    ASSERT_TRUE(store_->DeleteRemoteFilesByPrefix(c.prefix));
    EXPECT_EQ(store_->FullScanSteps() - scans, 0);
    std::vector<std::string> want;
    // What should remain is worked out from the full list less the paths named as gone. For
    // "/a_b/" this keeps "/a_b", which is shorter than the prefix, and "/axb/y", which a wildcard
    // would have matched.
    for (const auto& p : paths) {
      if (std::find(c.gone.begin(), c.gone.end(), p) == c.gone.end()) want.push_back(p);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(localPaths(), want);
    std::string remote;
    for (const auto& p : want) remote += p + "\n";
    // SQLite's default text order and the sort above both compare bytes as unsigned values, so the
    // two lists agree even for names with 0xFF in them.
    EXPECT_EQ(rawQuery(path_, "SELECT path FROM remote_files ORDER BY path"), remote);
  }
}

TEST_F(StoreTest, AddPendingOpUpdatesSamePathAndTypeInPlaceAndMovesItLast) {
  auto oldId =
      store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kUpload, .SHA256 = "old", .SizeBytes = 1});
  ASSERT_TRUE(oldId);
  ASSERT_TRUE(
      store_->AddPendingOp({.Path = "/g", .Kind = state::OpKind::kUpload, .SHA256 = "g", .SizeBytes = 2}));
  ASSERT_TRUE(
      store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kDownload, .SHA256 = "d", .SizeBytes = 3}));
  {
    // One counted failure leaves a retry count of 1 and the error "boom" on the row, so that the
    // reset checked further down has something to clear.
    auto claim = store_->ClaimPendingOp(*oldId);
    ASSERT_TRUE(claim && *claim);
    ASSERT_TRUE(*store_->FailPendingOp(**claim, "boom"));
  }

  auto again =
      store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kUpload, .SHA256 = "new", .SizeBytes = 9});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *oldId) << "the operation keeps its identity";
  auto ops = store_->GetPendingOps();
  ASSERT_TRUE(ops);
  // Four additions made three operations, because path and type together identify one: the
  // download of /f stands beside the upload of /f. The upload was added first but comes last after
  // its update.
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].Path, "/g");
  EXPECT_EQ((*ops)[1].Kind, state::OpKind::kDownload);
  const PendingOp& f = (*ops)[2];
  EXPECT_EQ(f.ID, *oldId);
  EXPECT_EQ(f.Path, "/f");
  EXPECT_EQ(f.Kind, state::OpKind::kUpload);
  EXPECT_EQ(f.SHA256, "new");
  EXPECT_EQ(f.SizeBytes, 9);
  EXPECT_EQ(f.Retries, 0);
  EXPECT_EQ(f.LastError, "");
  // The creation time comes from SQLite's clock in whole seconds, so it is compared with the
  // current time within a minute either way instead of exactly.
  EXPECT_LE(abs(duration_cast<seconds>(system_clock::now() - f.CreatedAt).count()), 60);
  EXPECT_EQ(rawQuery(path_, "SELECT COUNT(*) FROM pending_ops"), "3\n");
  EXPECT_EQ(store_->PendingUploadCount(), 2);
  EXPECT_EQ(store_->PendingDownloadCount(), 1);
}

// What a download may replace travels with it: a hash, "no file", or (rows of before) nothing checked;
// adding the operation again replaces it.
TEST_F(StoreTest, ADownloadKeepsWhatItMayReplace) {
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/a", .Kind = state::OpKind::kDownload, .LocalSHA256 = "L"}));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/b", .Kind = state::OpKind::kDownload, .LocalSHA256 = ""}));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/c", .Kind = state::OpKind::kDownload}));
  auto ops = *store_->GetPendingOps();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].LocalSHA256, std::optional<std::string>("L"));
  EXPECT_EQ(ops[1].LocalSHA256, std::optional<std::string>(""));
  EXPECT_EQ(ops[2].LocalSHA256, std::nullopt);
  // This addition says nothing about the local file, so it must also clear the stored "L". Had the
  // old value stayed, the download would be checked against a file state it was not decided on.
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/a", .Kind = state::OpKind::kDownload}));
  // The id read before the change is still good, since the row was updated in place, and the claim
  // hands back the operation as it is stored now.
  auto claim = store_->ClaimPendingOp(ops[0].ID);
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ((*claim)->op().LocalSHA256, std::nullopt);
}

TEST_F(StoreTest, ForgettingTheSyncedStateKeepsOtherMetadata) {
  ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/a", .SHA256 = "h"}));
  ASSERT_TRUE(store_->UpsertRemoteFile("/a", "h", 1, false, "t"));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/a", .Kind = state::OpKind::kDeleteRemote}));
  ASSERT_TRUE(store_->SetCursor(42));
  ASSERT_TRUE(store_->SetLastSync(system_clock::now()));
  // Metadata by key is reached only through a transaction, here and where it is read back below.
  ASSERT_TRUE(store_->InTransaction([](Tx& tx) { return tx.SetMeta("account", "u1"); }));
  ASSERT_TRUE(store_->InTransaction([](Tx& tx) { return tx.ForgetSyncedState(); }));
  EXPECT_TRUE(store_->GetAllLocalFiles()->empty());
  EXPECT_TRUE(store_->GetAllRemoteFiles()->empty());
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  EXPECT_EQ(*store_->ReadCursor(), 0);
  EXPECT_NE(store_->GetLastSync(), "");
  ASSERT_TRUE(store_->InTransaction([](Tx& tx) -> base::Status {
    auto v = tx.GetMeta("account");
    if (!v) return v.error();
    EXPECT_EQ(*v, std::optional<std::string>("u1"));
    // A key without a row is a successful read with no value, so it can be told apart from a
    // failed read.
    EXPECT_EQ(*tx.GetMeta("missing"), std::nullopt);
    return {};
  }));
}

TEST_F(StoreTest, ClearingTheQueueRemovesEveryOperationAndNothingElse) {
  ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/a", .SHA256 = "h"}));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/a", .Kind = state::OpKind::kUpload, .SHA256 = "h"}));
  const int64_t stuck = *store_->AddPendingOp({.Path = "/b", .Kind = state::OpKind::kDownload});
  // Five failures bring /b to the retry limit, where it no longer appears among the pending
  // operations. Each claim ends with its round, otherwise the next one would be refused.
  for (int i = 0; i < 5; ++i) {
    auto claim = store_->ClaimPendingOp(stuck);
    ASSERT_TRUE(claim && *claim);
    ASSERT_TRUE(store_->FailPendingOp(**claim, "boom"));
  }
  ASSERT_EQ(store_->GetStuckOps()->size(), 1u);
  ASSERT_TRUE(store_->InTransaction([](Tx& tx) { return tx.ClearPendingOps(); }));
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  EXPECT_TRUE(store_->GetStuckOps()->empty());
  EXPECT_EQ(store_->GetAllLocalFiles()->size(), 1u);
}

TEST_F(StoreTest, RetryLimitHidesButKeepsTheRow) {
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kUpload, .SHA256 = "h"}));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kDownload}));
  // The upload was added before the download, so it is first in the queue.
  const int64_t id = (*store_->GetPendingOps())[0].ID;
  for (int i = 1; i <= kMaxRetries; ++i) {
    SCOPED_TRACE(i);
    {
      // The inner scope ends the claim before the queue is examined and before the next round
      // claims the same operation.
      auto claim = store_->ClaimPendingOp(id);
      ASSERT_TRUE(claim && *claim);
      ASSERT_TRUE(*store_->FailPendingOp(**claim, "fail " + std::to_string(i)));
    }
    const auto ops = *store_->GetPendingOps();
    const bool listed = std::any_of(ops.begin(), ops.end(), [&](const PendingOp& o) { return o.ID == id; });
    // After the fourth failure the operation is still listed; after the fifth it is gone from both
    // the list and the upload count, while the download of the same path stays counted throughout.
    EXPECT_EQ(listed, i < kMaxRetries);
    EXPECT_EQ(store_->PendingUploadCount(), i < kMaxRetries ? 1 : 0);
    EXPECT_EQ(store_->PendingDownloadCount(), 1);
  }
  EXPECT_EQ(rawQuery(path_, "SELECT retries, last_error FROM pending_ops WHERE op_type='upload'"),
            "5|fail 5\n");
  auto exhausted = store_->ClaimPendingOp(id);
  ASSERT_TRUE(exhausted);
  EXPECT_FALSE(exhausted->has_value()) << "an operation at the limit is not handed out";

  // Adding the operation again starts its retry count at 0, which is the way back from the limit
  // when nobody re-arms it. It keeps its id, so the claim below works with the old one.
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kUpload, .SHA256 = "h"}));
  EXPECT_EQ(store_->PendingUploadCount(), 1);
  auto claim = store_->ClaimPendingOp(id);
  ASSERT_TRUE(claim && *claim);
  EXPECT_TRUE(*store_->CompletePendingOp(**claim));
  EXPECT_EQ(store_->PendingUploadCount(), 0);
}

// The totals the database keeps as the queue changes agree after every kind of change with a count
// of the rows themselves, and survive a restart.
TEST_F(StoreTest, PendingTotalsFollowEveryChangeOfTheQueue) {
  // Counts the rows directly, in the same text form that `kept` builds from the store's totals, so
  // that one expected text serves both. The 5 written into the query is the retry limit and has to
  // follow kMaxRetries if that changes.
  const auto counted = [&] {
    return rawQuery(
        path_,
        "SELECT COUNT(*), "
        "(SELECT COUNT(*) FROM pending_ops WHERE op_type='upload' AND retries < 5), "
        "(SELECT COALESCE(SUM(size_bytes), 0) FROM pending_ops WHERE op_type='upload' AND retries < 5), "
        "(SELECT COUNT(*) FROM pending_ops WHERE op_type='download' AND retries < 5), "
        "(SELECT COALESCE(SUM(size_bytes), 0) FROM pending_ops WHERE op_type='download' AND retries < 5) "
        "FROM pending_ops WHERE retries < 5");
  };
  const auto kept = [&] {
    const PendingTotals t = store_->GetPendingTotals();
    return std::to_string(t.Files) + "|" + std::to_string(t.Uploads) + "|" + std::to_string(t.UploadBytes) +
           "|" + std::to_string(t.Downloads) + "|" + std::to_string(t.DownloadBytes) + "\n";
  };
  // Looks up a queued operation by path and kind, claims it and passes the claim on. The claim
  // ends on return, so the same operation can be claimed again by the next call. An operation at
  // the retry limit is not listed and ends in the failure at the bottom.
  const auto claimAnd = [&](const std::string& path, OpKind kind,
                            const std::function<void(const OpClaim&)>& fn) {
    const auto ops = store_->GetPendingOps();
    ASSERT_TRUE(ops);
    for (const auto& op : *ops) {
      if (op.Path != path || op.Kind != kind) continue;
      auto claim = store_->ClaimPendingOp(op.ID);
      ASSERT_TRUE(claim && *claim);
      fn(**claim);
      return;
    }
    FAIL() << "no queued " << path;
  };
  // The cases form one sequence: each starts from the queue the previous one left, so they can be
  // neither reordered nor removed on their own.
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* expected;  // files|uploads|upload bytes|downloads|download bytes
  };
  const Case cases[] = {
      {"empty", [] {}, "0|0|0|0|0\n"},
      {"uploads, a download and a deletion added",
       [&] {
         // The uploads add up to 100 + 20 = 120 bytes and the download to 7. The deletion raises
         // only the number of files, to 4, as it moves no content.
         ASSERT_TRUE(store_->AddPendingOp({.Path = "/a", .Kind = OpKind::kUpload, .SizeBytes = 100}));
         ASSERT_TRUE(store_->AddPendingOp({.Path = "/b", .Kind = OpKind::kUpload, .SizeBytes = 20}));
         ASSERT_TRUE(store_->AddPendingOp({.Path = "/c", .Kind = OpKind::kDownload, .SizeBytes = 7}));
         ASSERT_TRUE(store_->AddPendingOp({.Path = "/d", .Kind = OpKind::kDeleteRemote}));
       },
       "4|2|120|1|7\n"},
      {"an upload added again with another size replaces its bytes",
       [&] { ASSERT_TRUE(store_->AddPendingOp({.Path = "/a", .Kind = OpKind::kUpload, .SizeBytes = 300})); },
       "4|2|320|1|7\n"},
      {"a completed download leaves",
       [&] {
         claimAnd("/c", OpKind::kDownload,
                  [&](const OpClaim& c) { ASSERT_TRUE(*store_->CompletePendingOp(c)); });
       },
       "3|2|320|0|0\n"},
      {"a failure below the limit still counts",
       [&] {
         claimAnd("/b", OpKind::kUpload,
                  [&](const OpClaim& c) { ASSERT_TRUE(*store_->FailPendingOp(c, "x")); });
       },
       "3|2|320|0|0\n"},
      {"an upload at the retry limit is no longer counted",
       [&] {
         // The loop starts at 1 because the case before has already counted one failure: four more
         // make five, the limit. The 20 bytes of /b then leave the total, 320 - 20 = 300.
         for (int i = 1; i < kMaxRetries; ++i) {
           claimAnd("/b", OpKind::kUpload,
                    [&](const OpClaim& c) { ASSERT_TRUE(*store_->FailPendingOp(c, "x")); });
         }
       },
       "2|1|300|0|0\n"},
      {"re-armed, it counts again", [&] { ASSERT_EQ(*store_->RearmStuckOps(), 1); }, "3|2|320|0|0\n"},
      {"a transaction that fails changes nothing",
       [&] {
         // The clear must itself succeed, so that only the rollback undoes it.
         bool cleared = false;
         // The addition and the clearing both touch the totals inside the transaction. The error
         // returned at the end has to undo those totals together with the rows, or the two counts
         // would part.
         EXPECT_FALSE(store_->InTransaction([&](Tx& tx) -> base::Status {
           if (auto id = tx.AddPendingOp({.Path = "/e", .Kind = OpKind::kDownload, .SizeBytes = 5}); !id)
             return id.error();
           cleared = static_cast<bool>(tx.ClearPendingOps());
           return base::Error("no");
         }));
         EXPECT_TRUE(cleared);
       },
       "3|2|320|0|0\n"},
      {"after a restart",
       [&] {
         store_.reset();
         auto s = Store::Open(path_);
         ASSERT_TRUE(s);
         store_ = std::move(*s);
       },
       "3|2|320|0|0\n"},
      {"the queue cleared",
       [&] { ASSERT_TRUE(store_->InTransaction([](Tx& tx) { return tx.ClearPendingOps(); })); },
       "0|0|0|0|0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // Both sides are compared with the expected text and not merely with each other, so rows and
    // totals that are wrong in the same way are caught as well.
    EXPECT_EQ(counted(), c.expected) << "the rows themselves";
    EXPECT_EQ(kept(), c.expected) << "the totals kept";
  }
}

// Operations at the limit are listed as stuck with their last error until they are re-armed; an
// error noted without counting changes no count.
TEST_F(StoreTest, StuckOperationsAreListedAndReArmed) {
  const int64_t stuck = *store_->AddPendingOp({.Path = "/s", .Kind = state::OpKind::kUpload, .SHA256 = "h"});
  const int64_t waiting = *store_->AddPendingOp({.Path = "/w", .Kind = state::OpKind::kDownload});
  for (int i = 1; i <= kMaxRetries; ++i) {
    auto claim = store_->ClaimPendingOp(stuck);
    ASSERT_TRUE(claim && *claim);
    ASSERT_TRUE(*store_->FailPendingOp(**claim, "fail " + std::to_string(i)));
  }
  {
    auto claim = store_->ClaimPendingOp(waiting);
    ASSERT_TRUE(claim && *claim);
    // The operation was not at fault here, so only the message is recorded: the row shows a count
    // of 0 beside its error, where /s shows 5.
    ASSERT_TRUE(*store_->NotePendingOpError(**claim, "service unavailable"));
  }
  EXPECT_EQ(rawQuery(path_, "SELECT path, retries, last_error FROM pending_ops ORDER BY path"),
            "/s|5|fail 5\n/w|0|service unavailable\n");
  auto listed = store_->GetStuckOps();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Path, "/s");
  EXPECT_EQ((*listed)[0].Kind, state::OpKind::kUpload);
  EXPECT_EQ((*listed)[0].LastError, "fail 5");

  auto rearmed = store_->RearmStuckOps();
  ASSERT_TRUE(rearmed);
  // Only /s was at the limit, so the count is 1 and /w is left alone. Calling it once more finds
  // nothing to re-arm and returns 0, which is no error.
  EXPECT_EQ(*rearmed, 1);
  EXPECT_TRUE(store_->GetStuckOps()->empty());
  EXPECT_EQ(store_->PendingUploadCount(), 1);
  EXPECT_EQ(store_->GetPendingOps()->size(), 2u);
  EXPECT_EQ(*store_->RearmStuckOps(), 0);
}

TEST_F(StoreTest, AClaimIsExclusiveUntilItEndsAndNotKeptByTheFile) {
  const int64_t id =
      *store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kUpload, .SHA256 = "h", .SizeBytes = 1});
  auto first = store_->ClaimPendingOp(id);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->op().SHA256, "h");
  auto second = store_->ClaimPendingOp(id);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value()) << "a claimed operation is not handed out twice";
  EXPECT_FALSE(store_->ClaimPendingOp(id + 1000)->has_value()) << "no such operation";

  // A claim moved into a task still holds; ending it frees the operation.
  std::optional<OpClaim> moved(std::move(**first));
  // What is destroyed here is the claim that was moved from. It must no longer free the operation,
  // or the task now holding the moved claim would lose its exclusive right while it runs.
  first->reset();
  EXPECT_FALSE(store_->ClaimPendingOp(id)->has_value());
  // A restarted daemon (a new store on the file) finds no claim left over.
  {
    auto restarted = Store::Open(path_);
    ASSERT_TRUE(restarted);
    // The second store grants the claim although the first still holds one, since claims belong to
    // a store object and are not written to the database. The claim granted here ends with the
    // statement, before its store does.
    EXPECT_TRUE((*restarted)->ClaimPendingOp(id)->has_value());
  }
  moved.reset();
  EXPECT_TRUE(store_->ClaimPendingOp(id)->has_value());
}

TEST_F(StoreTest, AnOperationAddedAgainWhileClaimedStaysQueuedAfterTheRun) {
  const int64_t id =
      *store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kUpload, .SHA256 = "v1", .SizeBytes = 1});
  // The claim remembers the content it was granted for, v1 with size 1, and completing or failing
  // compares the stored row with that.
  auto run = store_->ClaimPendingOp(id);
  ASSERT_TRUE(run && *run);
  // The file changes while its upload runs.
  ASSERT_EQ(
      *store_->AddPendingOp({.Path = "/f", .Kind = state::OpKind::kUpload, .SHA256 = "v2", .SizeBytes = 2}),
      id);
  EXPECT_FALSE(store_->ClaimPendingOp(id)->has_value()) << "the running task still holds it";

  // Completing or failing the run of v1 neither removes v2 nor counts against it.
  EXPECT_FALSE(*store_->FailPendingOp(**run, "stale"));
  // False means that nothing was changed and is not an error. The row now asks for v2, which has
  // not been uploaded yet, so removing it would lose the newer change.
  EXPECT_FALSE(*store_->CompletePendingOp(**run));
  // Until this claim ends, no one can take up the version still queued.
  run->reset();
  auto ops = *store_->GetPendingOps();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].SHA256, "v2");
  EXPECT_EQ(ops[0].Retries, 0);

  auto next = store_->ClaimPendingOp(id);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->op().SHA256, "v2");
  EXPECT_TRUE(*store_->CompletePendingOp(**next));
  EXPECT_TRUE(store_->GetPendingOps()->empty());
}

TEST_F(StoreTest, ConcurrentTasksRunEachOperationOnce) {
  constexpr int kOps = 60;
  for (int i = 0; i < kOps; ++i)
    ASSERT_TRUE(store_->AddPendingOp({.Path = "/f" + std::to_string(i), .Kind = state::OpKind::kUpload}));
  // One counter for each operation, all starting at 0. The vector gets its full size at once
  // because atomics can be neither copied nor moved, and the tasks may raise the counters at the
  // same time.
  std::vector<std::atomic<int>> runs(kOps);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.emplace_back([&] {
      // Each task works from its own list, which may name operations that others have claimed or
      // finished in the meantime, so all the tasks compete for the same work.
      auto ops = store_->GetPendingOps();
      if (!ops) return;
      for (const auto& op : *ops) {
        auto claim = store_->ClaimPendingOp(op.ID);
        // A refusal means that another task holds the operation or has completed it. The row is
        // removed before the claim ends at the close of the loop body, so there is no moment at
        // which a finished operation could be claimed again.
        if (!claim || !*claim) continue;
        // The number follows the two characters "/f" in the path, so "/f12" raises counter 12.
        ++runs[std::stoi(op.Path.substr(2))];
        (void)store_->CompletePendingOp(**claim);
      }
    });
  }
  for (auto& t : tasks) t.join();
  for (int i = 0; i < kOps; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST_F(StoreTest, ATransactionStoresAllOrNothing) {
  const auto failing = store_->InTransaction([](Tx& tx) -> base::Status {
    if (auto st = tx.SetCursor(7); !st) return st;
    if (auto st = tx.UpsertLocalFile({"/a", "h", 1, false, {}, {}}); !st) return st;
    if (auto id = tx.AddPendingOp({.Path = "/a", .Kind = state::OpKind::kUpload}); !id) return id.error();
    // The message and the code are both unlike anything the store would produce by itself, so
    // finding them again below shows that the error was passed through and not rebuilt.
    return base::Error("no space left", base::ErrorCode::kTimeout);
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "no space left");
  EXPECT_TRUE(failing.error().Is(base::ErrorCode::kTimeout)) << "fn's error comes back unchanged";
  // The cursor, the local row and the queued operation are checked separately, as each was written
  // successfully before the error and lives in a different table.
  EXPECT_EQ(*store_->ReadCursor(), 0);
  EXPECT_TRUE(localPaths().empty());
  EXPECT_TRUE(store_->GetPendingOps()->empty());

  // A batch of writes, a claim completed with them, all visible together after the commit.
  const int64_t id = *store_->AddPendingOp({.Path = "/d", .Kind = state::OpKind::kDownload, .SHA256 = "h"});
  auto claim = store_->ClaimPendingOp(id);
  ASSERT_TRUE(claim && *claim);
  const auto ok = store_->InTransaction([&](Tx& tx) -> base::Status {
    for (int i = 0; i < 500; ++i) {
      if (auto st = tx.UpsertLocalFile({"/b/" + std::to_string(i), "h", i, false, {}, {}}); !st) return st;
    }
    // The claim is completed through the transaction. Doing it through the store would use another
    // connection, which would wait for the lock this transaction holds and then fail.
    auto done = tx.CompletePendingOp(**claim);
    if (!done) return done.error();
    return tx.SetCursor(8);
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(localPaths().size(), 500u);
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  EXPECT_EQ(*store_->ReadCursor(), 8);
}

// Every kind is stored as its text and read back as itself.
TEST_F(StoreTest, OperationKindsRoundTripAsTheirText) {
  const struct {
    OpKind kind;
    std::string_view text;
  } kKinds[] = {{OpKind::kUpload, "upload"},
                {OpKind::kDownload, "download"},
                {OpKind::kDeleteLocal, "delete_local"},
                {OpKind::kDeleteRemote, "delete_remote"},
                {OpKind::kMoveLocal, "move_local"}};
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(OpKindText(k.kind), k.text);
    EXPECT_EQ(OpKindFromText(k.text), k.kind);
    ASSERT_TRUE(store_->AddPendingOp({.Path = "/" + std::string(k.text), .Kind = k.kind}));
    EXPECT_EQ(rawQuery(path_, "SELECT op_type FROM pending_ops WHERE path = '/" + std::string(k.text) + "'"),
              std::string(k.text) + "\n");
  }
  auto ops = *store_->GetPendingOps();
  ASSERT_EQ(ops.size(), std::size(kKinds));
  // The queue keeps the order in which the operations were added, so position i here matches row i
  // of the table above.
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i].Kind, kKinds[i].kind);
  // Texts are matched exactly, letter case included, and empty text is not taken for some default
  // kind.
  EXPECT_EQ(OpKindFromText("Upload"), std::nullopt);
  EXPECT_EQ(OpKindFromText(""), std::nullopt);
}

// A kind this program does not know is never run as another: reading the queue names the row,
// claiming it fails, and the row stays.
TEST_F(StoreTest, AnUnknownKindIsAnErrorThatNamesItsRow) {
  const int64_t id = *store_->AddPendingOp({.Path = "/f", .Kind = OpKind::kUpload});
  rawQuery(path_, "UPDATE pending_ops SET op_type = 'rename' WHERE id = " + std::to_string(id));
  auto ops = store_->GetPendingOps();
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().message(),
            "pending operation " + std::to_string(id) + " (/f): unknown kind \"rename\"");
  auto claim = store_->ClaimPendingOp(id);
  // This is an error and not a mere refusal, so a caller can tell a row it cannot understand from
  // an operation that another task is carrying out.
  EXPECT_FALSE(claim);
  EXPECT_EQ(rawQuery(path_, "SELECT COUNT(*) FROM pending_ops"), "1\n");
  // At the retry limit the row moves to the list of stuck operations, and reading that list must
  // report the unknown kind just as well.
  rawQuery(path_, "UPDATE pending_ops SET retries = 5");
  EXPECT_FALSE(store_->GetStuckOps());
}

// A move queued again with another old path while a claim runs is other content: the claim
// neither completes nor fails it.
TEST_F(StoreTest, AMoveAddedAgainFromElsewhereIsOtherContent) {
  const int64_t id = *store_->AddPendingOp({.Path = "/to", .Kind = OpKind::kMoveLocal, .FromPath = "/a"});
  auto run = store_->ClaimPendingOp(id);
  ASSERT_TRUE(run && *run);
  // Both moves have an empty hash and size 0, so the old path is the only difference. A comparison
  // of hash and size alone would let the finished run from /a remove the queued move from /b.
  ASSERT_EQ(*store_->AddPendingOp({.Path = "/to", .Kind = OpKind::kMoveLocal, .FromPath = "/b"}), id);
  EXPECT_FALSE(*store_->FailPendingOp(**run, "stale"));
  EXPECT_FALSE(*store_->CompletePendingOp(**run));
  run->reset();
  auto ops = *store_->GetPendingOps();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].FromPath, "/b");
  EXPECT_EQ(ops[0].Retries, 0);
}

TEST_F(StoreTest, UnreadablePendingRowsAreSkipped) {
  // The two rows hold NULL in different columns. A missing hash reads as empty text and the
  // operation stays usable; a missing error text makes the row unreadable, so it is left out and
  // the list still succeeds.
  rawQuery(path_,
           "INSERT INTO pending_ops (path, op_type, sha256, last_error) VALUES ('/nullsha', 'delete_remote', "
           "NULL, '');"
           "INSERT INTO pending_ops (path, op_type, sha256, last_error) VALUES ('/nullerr', 'upload', 'h', "
           "NULL);");
  auto ops = store_->GetPendingOps();
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].Path, "/nullsha");
  EXPECT_EQ((*ops)[0].SHA256, "");
}

TEST_F(StoreTest, ManyThreadsAndASecondStoreShareTheFile) {
  // The second store has connections and claims of its own, so the two meet only through SQLite's
  // locking, much as two processes would.
  auto other = Store::Open(path_);
  ASSERT_TRUE(other);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Even threads use the first store and odd ones the second, which puts contention both inside
    // one store's pool and between the two.
    Store* s = t % 2 == 0 ? store_.get() : other->get();
    threads.emplace_back([s, t, &failures] {
      for (int i = 0; i < 40; ++i) {
        // The thread number is part of the path, so no two threads write the same row and every
        // addition must leave one of its own.
        const std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
        // Failures are only counted in the threads and checked after they have joined. A write
        // that gave up waiting for another writer's lock would show here.
        if (!s->AddPendingOp({.Path = p, .Kind = state::OpKind::kUpload})) ++failures;
        if (!s->UpsertLocalFile({p, "h", i, false, {}, {}})) ++failures;
        if (!s->GetPendingOps()) ++failures;
        (void)s->PendingUploadCount();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with 40 paths each make 240. The first store also counts the rows written through
  // the second, since nothing is cached in memory.
  EXPECT_EQ(store_->PendingUploadCount(), 240);
  EXPECT_EQ(localPaths().size(), 240u);
}

TEST_F(StoreTest, OperationsAfterCloseFailSoftly) {
  ASSERT_TRUE(store_->Close());
  // After closing, calls that can report a failure do so, while the soft reads used for the status
  // fall back to 0.
  EXPECT_FALSE(store_->SetCursor(1));
  EXPECT_FALSE(store_->GetPendingOps());
  EXPECT_EQ(store_->GetCursor(), 0);
  EXPECT_EQ(store_->PendingUploadCount(), 0);
}

}  // namespace
}  // namespace state
