#include "state/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nimbrel-state-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Runs SQL on the database file through a connection of its own, as another process would.
std::string rawQuery(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  char* err = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* user, int n, char** values, char**) {
        auto* s = static_cast<std::string*>(user);
        for (int i = 0; i < n; ++i) *s += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        *s += "\n";
        return 0;
      },
      &out, &err);
  if (err != nullptr) {
    out = std::string("error: ") + err;
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    path_ = dir_ + "/nested/deeper/sync-state.db";
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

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
  EXPECT_EQ(
      rawQuery(
          path_,
          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
      "local_files\npending_ops\nremote_files\nsync_meta\n");
  EXPECT_EQ(rawQuery(path_, "SELECT key, value FROM sync_meta ORDER BY key"), "cursor|0\nlast_sync|\n");
  EXPECT_EQ(rawQuery(path_, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(store_->GetCursor(), 0);
  EXPECT_EQ(store_->GetLastSync(), "");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opening again keeps what is there.
  ASSERT_TRUE(store_->SetCursor(42));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/a", .OpType = "upload"}));
  ASSERT_TRUE(store_->Close());
  auto again = Store::Open(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->GetCursor(), 42);
  EXPECT_EQ((*again)->PendingUploadCount(), 1);
}

TEST(StoreOpen, FailuresNameTheirStep) {
  const std::string dir = makeTempDir();
  std::ofstream(dir + "/plainfile") << "x";
  std::ofstream(dir + "/garbage.db") << std::string(4096, 'g');
  // A database whose sync_meta lacks the value column cannot be seeded.
  rawQuery(dir + "/old.db", "CREATE TABLE sync_meta (key TEXT PRIMARY KEY)");
  const struct {
    std::string path;
    std::string wantPrefix;
  } kCases[] = {
      {dir + "/plainfile/sub/sync-state.db", "create state dir: "},
      {dir + "/garbage.db", "open state db: file is not a database"},
      {dir, "open state db: "},
      {dir + "/old.db", "migrate state db: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto s = Store::Open(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind(c.wantPrefix, 0), 0u) << s.error().message();
  }
  fs::remove_all(dir);
}

TEST_F(StoreTest, CursorTextIsReadAsLeadingDecimal) {
  ASSERT_TRUE(store_->SetCursor(42));
  EXPECT_EQ(rawQuery(path_, "SELECT value, typeof(value) FROM sync_meta WHERE key='cursor'"), "42|text\n");
  ASSERT_TRUE(store_->SetCursor(-7));
  EXPECT_EQ(store_->GetCursor(), -7);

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
  rawQuery(path_, "DELETE FROM sync_meta");
  EXPECT_EQ(store_->GetCursor(), 0);
  EXPECT_EQ(store_->GetLastSync(), "");
}

TEST_F(StoreTest, LastSyncIsStoredAsUtc) {
  const auto t = ParseTime("2025-03-01T13:00:05.900+01:00");
  ASSERT_TRUE(t);
  ASSERT_TRUE(store_->SetLastSync(*t));
  EXPECT_EQ(store_->GetLastSync(), "2025-03-01T12:00:05Z");
}

TEST_F(StoreTest, LocalFilesRoundTrip) {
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
  ASSERT_TRUE(store_->UpsertLocalFile(e));
  rawQuery(path_, "UPDATE local_files SET mod_time='garbage', is_directory=2 WHERE path='/docs/a.txt'");
  auto all = store_->GetAllLocalFiles();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  const auto& a = (*all)[0].Path == "/docs/a.txt" ? (*all)[0] : (*all)[1];
  EXPECT_EQ(a.SHA256, "cd34");
  EXPECT_EQ(a.ModTime, kZeroTime);
  EXPECT_FALSE(a.IsDirectory);

  ASSERT_TRUE(store_->DeleteLocalFile("/docs"));
  EXPECT_EQ(localPaths(), std::vector<std::string>{"/docs/a.txt"});
}

TEST_F(StoreTest, RemoteHashes) {
  ASSERT_TRUE(store_->UpsertRemoteFile("/r", "ff00", 3, false, "2025-01-02T03:04:05.123+02:00"));
  EXPECT_EQ(rawQuery(path_, "SELECT updated_at FROM remote_files"), "2025-01-02T03:04:05.123+02:00\n")
      << "the service's time text is kept as received";
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/r"), "ff00");
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/missing"), "");
  rawQuery(path_, "UPDATE remote_files SET sha256=NULL");
  auto null = store_->GetRemoteFileSHA256("/r");
  EXPECT_FALSE(null);
  ASSERT_TRUE(store_->DeleteRemoteFile("/r"));
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/r"), "");
}

TEST_F(StoreTest, PrefixDeletionMatchesLiterally) {
  const std::vector<std::string> paths = {"/a_b/x", "/a_b/", "/axb/y",  "/A_B/z", "/a_b",
                                          "/a%b/c", "/a%/x", "/a[b]/c", "/a*/d",  "/ab/c"};
  const struct {
    std::string prefix;
    std::vector<std::string> gone;
  } kCases[] = {
      {"/a_b/", {"/a_b/", "/a_b/x"}},
      {"/a%/", {"/a%/x"}},
      {"/a[b]/", {"/a[b]/c"}},
      {"/a*/", {"/a*/d"}},
      {"/zzz/", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix);
    for (const auto& p : paths) {
      ASSERT_TRUE(store_->UpsertLocalFile({p, "h", 1, false, {}, {}}));
      ASSERT_TRUE(store_->UpsertRemoteFile(p, "h", 1, false, "t"));
    }
    ASSERT_TRUE(store_->DeleteLocalFilesByPrefix(c.prefix));
    ASSERT_TRUE(store_->DeleteRemoteFilesByPrefix(c.prefix));
    std::vector<std::string> want;
    for (const auto& p : paths) {
      if (std::find(c.gone.begin(), c.gone.end(), p) == c.gone.end()) want.push_back(p);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(localPaths(), want);
    std::string remote;
    for (const auto& p : want) remote += p + "\n";
    EXPECT_EQ(rawQuery(path_, "SELECT path FROM remote_files ORDER BY path"), remote);
  }
}

TEST_F(StoreTest, AddPendingOpReplacesSamePathAndType) {
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .OpType = "upload", .SHA256 = "old", .SizeBytes = 1}));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/g", .OpType = "upload", .SHA256 = "g", .SizeBytes = 2}));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .OpType = "download", .SHA256 = "d", .SizeBytes = 3}));
  auto before = store_->GetPendingOps();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 3u);
  const int64_t oldId = (*before)[0].ID;
  ASSERT_TRUE(store_->FailPendingOp(oldId, "boom"));

  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .OpType = "upload", .SHA256 = "new", .SizeBytes = 9}));
  auto ops = store_->GetPendingOps();
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].Path, "/g");
  EXPECT_EQ((*ops)[1].OpType, "download");
  const PendingOp& f = (*ops)[2];
  EXPECT_EQ(f.Path, "/f");
  EXPECT_EQ(f.OpType, "upload");
  EXPECT_EQ(f.SHA256, "new");
  EXPECT_EQ(f.SizeBytes, 9);
  EXPECT_EQ(f.Retries, 0);
  EXPECT_EQ(f.LastError, "");
  EXPECT_GT(f.ID, oldId);
  EXPECT_LE(abs(duration_cast<seconds>(system_clock::now() - f.CreatedAt).count()), 60);
  EXPECT_EQ(store_->PendingUploadCount(), 2);
  EXPECT_EQ(store_->PendingDownloadCount(), 1);
}

TEST_F(StoreTest, RetryLimitHidesButKeepsTheRow) {
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .OpType = "upload", .SHA256 = "h"}));
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .OpType = "download"}));
  const int64_t id = (*store_->GetPendingOps())[0].ID;
  for (int i = 1; i <= kMaxRetries; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(store_->FailPendingOp(id, "fail " + std::to_string(i)));
    const auto ops = *store_->GetPendingOps();
    const bool listed = std::any_of(ops.begin(), ops.end(), [&](const PendingOp& o) { return o.ID == id; });
    EXPECT_EQ(listed, i < kMaxRetries);
    EXPECT_EQ(store_->PendingUploadCount(), i < kMaxRetries ? 1 : 0);
    EXPECT_EQ(store_->PendingDownloadCount(), 1);
  }
  EXPECT_EQ(rawQuery(path_, "SELECT retries, last_error FROM pending_ops WHERE op_type='upload'"),
            "5|fail 5\n");
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/f", .OpType = "upload", .SHA256 = "h"}));
  EXPECT_EQ(store_->PendingUploadCount(), 1);
  ASSERT_TRUE(store_->CompletePendingOp((*store_->GetPendingOps())[1].ID));
  EXPECT_EQ(store_->PendingUploadCount(), 0);
}

TEST_F(StoreTest, UnreadablePendingRowsAreSkipped) {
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
  auto other = Store::Open(path_);
  ASSERT_TRUE(other);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    Store* s = t % 2 == 0 ? store_.get() : other->get();
    threads.emplace_back([s, t, &failures] {
      for (int i = 0; i < 40; ++i) {
        const std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (!s->AddPendingOp({.Path = p, .OpType = "upload"})) ++failures;
        if (!s->UpsertLocalFile({p, "h", i, false, {}, {}})) ++failures;
        if (!s->GetPendingOps()) ++failures;
        (void)s->PendingUploadCount();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->PendingUploadCount(), 240);
  EXPECT_EQ(localPaths().size(), 240u);
}

TEST_F(StoreTest, OperationsAfterCloseFailSoftly) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->SetCursor(1));
  EXPECT_FALSE(store_->GetPendingOps());
  EXPECT_EQ(store_->GetCursor(), 0);
  EXPECT_EQ(store_->PendingUploadCount(), 0);
}

}  // namespace
}  // namespace state
