// Group commit: many uploads' commits in one transaction and one flush, each with its own answer.
#include "commit_queue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "crypto.h"
#include "store_backends.h"

namespace server {
namespace {

std::string shaOf(const std::string& s) { return Sha256Hex(s); }

ContentCommit commitOf(const std::string& user, const std::string& path, ExpectedVersion base = kAnyVersion) {
  return ContentCommit{user,         path, shaOf(path), static_cast<std::int64_t>(path.size()),
                       "text/plain", base, "",          0};
}

template <class B>
class CommitBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenBackend(backend_, store_);
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    auto u = store_->AddUser("ada@example.com", "ada", "hash");
    ASSERT_TRUE(u.has_value());
    user_ = u->id;
  }
  B backend_;
  std::unique_ptr<typename B::Store> store_;
  std::string user_;
};
TYPED_TEST_SUITE(CommitBatchTest, StoreBackends, BackendName);

// Each content of a batch is decided alone: a refused one and one whose writes fail half-way (an
// unknown account: its record is written before its change log fails) leave nothing of themselves
// and take nothing of the others.
TYPED_TEST(CommitBatchTest, OneFailedCommitLeavesTheOthersOfItsBatch) {
  auto& store = *this->store_;
  const std::string& user = this->user_;
  ASSERT_TRUE(store.CommitContent(user, "/taken", shaOf("old"), 3, "", kAnyVersion).has_value());
  std::optional<Change> ignored;
  ASSERT_TRUE(store.EnsureRecord(user, "/folder", true, "", &ignored).has_value());
  const std::string kNobody = "00000000-0000-4000-8000-000000000000";
  auto hold = store.HoldContent(shaOf("/a"), 4'000'000'000);
  ASSERT_TRUE(hold.has_value());
  auto a = commitOf(user, "/a");
  a.hold_id = *hold;
  std::vector<ContentCommit> batch = {
      a,
      commitOf(kNobody, "/lost"),
      commitOf(user, "/folder"),
      commitOf(user, "/taken", ExpectedVersion("")),
      commitOf(user, "/b"),
  };
  auto results = store.CommitContents(batch);
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_EQ(results->size(), batch.size());
  EXPECT_EQ((*results)[0]->outcome, CommitOutcome::kCommitted);
  EXPECT_FALSE((*results)[1].has_value());
  EXPECT_EQ((*results)[2]->outcome, CommitOutcome::kBlocked);
  EXPECT_EQ((*results)[3]->outcome, CommitOutcome::kConflict);
  EXPECT_EQ((*results)[4]->outcome, CommitOutcome::kCommitted);

  // What a second connection (another process) reads: committed, and only what was answered so.
  auto other = this->backend_.Open();
  ASSERT_TRUE(other.has_value());
  auto a_now = (*other)->GetFile(user, "/a");
  ASSERT_TRUE(a_now.has_value() && a_now->has_value());
  EXPECT_TRUE((*a_now)->committed);
  EXPECT_EQ((*a_now)->sha256, shaOf("/a"));
  EXPECT_TRUE((*(*other)->GetFile(user, "/b")).has_value());
  EXPECT_FALSE((*(*other)->GetFile(kNobody, "/lost")).has_value());
  EXPECT_EQ((*(*other)->GetFile(user, "/taken"))->sha256, shaOf("old"));
  auto log = (*other)->ChangesSince(user, 0);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->changes.size(), 4u);  // /taken, /folder, then /a and /b
  EXPECT_EQ(log->changes[2].path, "/a");
  EXPECT_EQ(log->changes[3].path, "/b");
  EXPECT_EQ(log->changes[3].seq, 4);
}

// A SQLite file whose write lock a second connection holds until told, so that commits gather in line.
struct LockedSqlite {
  explicit LockedSqlite(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void Unlock() { EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); }
  ~LockedSqlite() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

// Many uploads finishing at once: they share batches, each gets its own answer (the failed one its
// failure, no one else's), and every answered commit is in the file for the next process to read.
TEST(CommitQueueTest, ConcurrentCommitsShareBatchesAndGetTheirOwnAnswers) {
  SqliteBackend backend;
  auto store = backend.Open();
  ASSERT_TRUE(store.has_value());
  auto user = (*store)->AddUser("ada@example.com", "ada", "hash");
  ASSERT_TRUE(user.has_value());
  CommitQueue queue(**store);
  constexpr int kUploads = 24;
  constexpr int kBad = 7;  // its account does not exist
  std::vector<std::optional<base::Result<CommitResult>>> answers(kUploads);
  {
    LockedSqlite lock(backend.dir.path() + "/metadata.db");
    std::vector<std::jthread> uploads;
    for (int i = 0; i < kUploads; ++i) {
      uploads.emplace_back([&, i] {
        std::string owner = i == kBad ? std::string("nobody") : user->id;
        answers[i].emplace(queue.Commit(commitOf(owner, "/f" + std::to_string(i))));
      });
    }
    ASSERT_TRUE(queue.WaitForWaitingForTest(kUploads, std::chrono::seconds(10)));
    lock.Unlock();
  }
  auto stats = queue.StatsForTest();
  EXPECT_GT(stats.largest, 1u);
  EXPECT_LT(stats.batches, static_cast<std::size_t>(kUploads));

  auto reopened = backend.Open();
  ASSERT_TRUE(reopened.has_value());
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].has_value());
    std::string path = "/f" + std::to_string(i);
    if (i == kBad) {
      EXPECT_FALSE(answers[i]->has_value());
      EXPECT_FALSE((*(*reopened)->GetFile("nobody", path)).has_value());
      continue;
    }
    ASSERT_TRUE(answers[i]->has_value()) << answers[i]->error().message();
    EXPECT_EQ((*answers[i])->outcome, CommitOutcome::kCommitted);
    auto f = (*reopened)->GetFile(user->id, path);
    ASSERT_TRUE(f.has_value() && f->has_value());
    EXPECT_EQ((*f)->sha256, shaOf(path));
  }
}

// A VFS over the default one that notes whether the write-ahead log holds bytes written since its
// last flush: an answered commit must leave none.
struct SyncWatch {
  static inline std::atomic<int> unsynced_wal_writes{0};
  static inline std::atomic<int> wal_syncs{0};
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};

  struct File {
    sqlite3_file base;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static void Install() {
    if (real != nullptr) return;
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "syncwatch";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.xOpen = &open;
    ASSERT_EQ(sqlite3_vfs_register(&vfs, /*makeDflt=*/1), SQLITE_OK);
  }
  static void Uninstall() {
    if (real == nullptr) return;
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(real, 1);
    real = nullptr;
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    int rc = real->xOpen(real, name, file->real(), flags, out);
    if (rc != SQLITE_OK) return rc;
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    static std::once_flag once;  // the real VFS gives each of its files the same methods
    std::call_once(once, [&] { wrap(*file->real()->pMethods); });
    file->base.pMethods = &methods;
    return SQLITE_OK;
  }

  static void wrap(const sqlite3_io_methods& m) {
    methods = m;
    methods.xClose = [](sqlite3_file* p) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xClose(w->real());
    };
    methods.xRead = [](sqlite3_file* p, void* b, int n, sqlite3_int64 o) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xRead(w->real(), b, n, o);
    };
    methods.xWrite = [](sqlite3_file* p, const void* b, int n, sqlite3_int64 o) {
      auto* w = reinterpret_cast<File*>(p);
      if (w->wal) unsynced_wal_writes++;
      return w->real()->pMethods->xWrite(w->real(), b, n, o);
    };
    methods.xTruncate = [](sqlite3_file* p, sqlite3_int64 n) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xTruncate(w->real(), n);
    };
    methods.xSync = [](sqlite3_file* p, int flags) {
      auto* w = reinterpret_cast<File*>(p);
      int rc = w->real()->pMethods->xSync(w->real(), flags);
      if (w->wal && rc == SQLITE_OK) {
        unsynced_wal_writes = 0;
        wal_syncs++;
      }
      return rc;
    };
    methods.xFileSize = [](sqlite3_file* p, sqlite3_int64* n) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xFileSize(w->real(), n);
    };
    methods.xLock = [](sqlite3_file* p, int l) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xLock(w->real(), l);
    };
    methods.xUnlock = [](sqlite3_file* p, int l) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xUnlock(w->real(), l);
    };
    methods.xCheckReservedLock = [](sqlite3_file* p, int* r) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xCheckReservedLock(w->real(), r);
    };
    methods.xFileControl = [](sqlite3_file* p, int op, void* a) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xFileControl(w->real(), op, a);
    };
    methods.xSectorSize = [](sqlite3_file* p) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xSectorSize(w->real());
    };
    methods.xDeviceCharacteristics = [](sqlite3_file* p) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xDeviceCharacteristics(w->real());
    };
    methods.xShmMap = [](sqlite3_file* p, int i, int sz, int ext, void volatile** out) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xShmMap(w->real(), i, sz, ext, out);
    };
    methods.xShmLock = [](sqlite3_file* p, int off, int n, int flags) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xShmLock(w->real(), off, n, flags);
    };
    methods.xShmBarrier = [](sqlite3_file* p) {
      auto* w = reinterpret_cast<File*>(p);
      w->real()->pMethods->xShmBarrier(w->real());
    };
    methods.xShmUnmap = [](sqlite3_file* p, int del) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xShmUnmap(w->real(), del);
    };
    methods.xFetch = [](sqlite3_file* p, sqlite3_int64 o, int n, void** out) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xFetch(w->real(), o, n, out);
    };
    methods.xUnfetch = [](sqlite3_file* p, sqlite3_int64 o, void* b) {
      auto* w = reinterpret_cast<File*>(p);
      return w->real()->pMethods->xUnfetch(w->real(), o, b);
    };
  }
};

// An answer means the version is on disk: when a commit returns, the log it was written to has been
// flushed. The light writes before it (the upload's hold) are not flushed on their own.
TEST(CommitQueueTest, AnAnswerComesOnlyAfterItsCommitIsFlushed) {
  SyncWatch::Install();
  struct Restore {
    ~Restore() { SyncWatch::Uninstall(); }
  } restore;
  SqliteBackend backend;
  auto store = backend.Open();
  ASSERT_TRUE(store.has_value());
  auto user = (*store)->AddUser("ada@example.com", "ada", "hash");
  ASSERT_TRUE(user.has_value());
  CommitQueue queue(**store);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ContentCommit c = commitOf(user->id, "/f" + std::to_string(i));
    auto hold = (*store)->HoldContent(c.sha256, 4'000'000'000);
    ASSERT_TRUE(hold.has_value());
    EXPECT_GT(SyncWatch::unsynced_wal_writes.load(), 0);  // the hold waits for the commit's flush
    c.hold_id = *hold;
    int syncs = SyncWatch::wal_syncs.load();
    auto r = queue.Commit(c);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->outcome, CommitOutcome::kCommitted);
    EXPECT_EQ(SyncWatch::unsynced_wal_writes.load(), 0);
    EXPECT_GT(SyncWatch::wal_syncs.load(), syncs);
  }
}

}  // namespace
}  // namespace server
