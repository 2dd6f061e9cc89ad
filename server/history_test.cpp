// The history and trash of every metadata store, and the collection of contents nothing refers to,
// over a real database and blob folder with a clock the test sets.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "crypto.h"
#include "history_collector.h"
#include "sqlite_store.h"
#include "store_backends.h"
#include "test_dir.h"

namespace server {
namespace {

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kStart = 1797292800;  // 2026-12-15T00:00:00Z

template <class B>
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenBackend(backend_, store_);
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    store_->SetClockForTest([this] { return now_.load(); });
    blobs_ = std::move(*FolderBlobStore::Open(backend_.dir.path()));
    user_ = store_->AddUser("ada@example.com", "ada", "h")->id;
    other_ = store_->AddUser("bob@example.com", "bob", "h")->id;
  }

  // Stores `bytes` and commits them at `path`, as an upload does.
  std::string put(const std::string& path, const std::string& bytes, const std::string& user = "",
                  const ExpectedVersion& base = kAnyVersion) {
    std::string sha = *blobs_->PutBytes(bytes);
    auto r =
        store_->CommitContent(user.empty() ? user_ : user, path, sha, static_cast<std::int64_t>(bytes.size()),
                              "text/plain", base, "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return sha;
  }

  // "number sha-prefix [current]" per kept version, newest first.
  std::vector<std::string> versions(const std::string& path, const std::string& user = "") {
    std::vector<std::string> out;
    auto list = store_->ListVersions(user.empty() ? user_ : user, path);
    EXPECT_TRUE(list.has_value());
    for (const auto& v : *list) {
      out.push_back(std::to_string(v.version) + " " + v.sha256.substr(0, 6) + (v.current ? " current" : ""));
    }
    return out;
  }

  std::vector<std::string> trash(const std::string& folder = "", std::int64_t since = 0,
                                 const std::string& user = "") {
    std::vector<std::string> out;
    auto list = store_->ListTrash(user.empty() ? user_ : user, folder, since);
    EXPECT_TRUE(list.has_value());
    for (const auto& t : *list) out.push_back(t.path + (t.is_directory ? "/" : ""));
    return out;
  }

  bool hasObject(const std::string& sha) { return blobs_->LocalPath(sha).has_value(); }

  HistoryCollector::Pass collect() {
    HistoryCollector collector(*store_, *blobs_, HistoryCollector::Options{});
    HistoryCollector::Pass total;
    bool more = true;
    for (int i = 0; more && i < 100; ++i) {
      auto pass = collector.RunPass(now_, &more);
      EXPECT_TRUE(pass.has_value()) << pass.error().message();
      if (!pass) break;
      total.expired += pass->expired;
      total.contents.removed += pass->contents.removed;
      total.contents.held += pass->contents.held;
    }
    return total;
  }

  std::string sha(const std::string& bytes) { return Sha256Hex(bytes).substr(0, 6); }

  B backend_;
  std::unique_ptr<typename B::Store> store_;
  std::unique_ptr<FolderBlobStore> blobs_;
  std::string user_, other_;
  std::atomic<std::int64_t> now_{kStart};
};
TYPED_TEST_SUITE(HistoryTest, StoreBackends, BackendName);

TYPED_TEST(HistoryTest, VersionsAreNumberedPerPathAndGoOnAfterADeletion) {
  this->put("/a.txt", "one");
  this->put("/a.txt", "two");
  this->put("/a.txt", "two");  // the same content again is no new version
  this->put("/b.txt", "one");
  EXPECT_EQ(this->versions("/a.txt"),
            (std::vector<std::string>{"2 " + this->sha("two") + " current", "1 " + this->sha("one")}));
  EXPECT_EQ(this->versions("/b.txt"), (std::vector<std::string>{"1 " + this->sha("one") + " current"}));

  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/a.txt", kAnyVersion).has_value());
  EXPECT_EQ(this->versions("/a.txt"),
            (std::vector<std::string>{"2 " + this->sha("two"), "1 " + this->sha("one")}));
  this->put("/a.txt", "three");
  EXPECT_EQ(this->versions("/a.txt")[0], "3 " + this->sha("three") + " current");

  // A move ends the history at the old path and starts the content as the new path's next version.
  ASSERT_TRUE(this->store_->MovePath(this->user_, "/b.txt", "/c.txt").has_value());
  EXPECT_EQ(this->versions("/b.txt"), (std::vector<std::string>{"1 " + this->sha("one")}));
  EXPECT_EQ(this->versions("/c.txt"), (std::vector<std::string>{"1 " + this->sha("one") + " current"}));

  auto list = this->store_->ListVersions(this->user_, "/a.txt");
  EXPECT_EQ((*list)[0].device_id, "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c");
  EXPECT_EQ((*list)[0].created_at, "2026-12-15T00:00:00Z");
}

TYPED_TEST(HistoryTest, TrashListsWhatIsStillDeletedNewestFirstOncePerPath) {
  ASSERT_TRUE(this->store_->EnsureRecord(this->user_, "/docs/old", true, "", nullptr).has_value());
  this->put("/docs/old/a.txt", "a");
  this->put("/docs/keep.txt", "k");
  this->put("/docs-other/x.txt", "x");  // beside /docs, not below it
  this->put("/gone.txt", "g");
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/gone.txt", kAnyVersion, "dev").has_value());
  this->now_ += 60;
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/docs/old", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/docs-other", kAnyVersion).has_value());

  EXPECT_EQ(this->trash("/docs"), (std::vector<std::string>{"/docs/old/", "/docs/old/a.txt"}));
  EXPECT_EQ(this->trash("/docs/old/a.txt"), (std::vector<std::string>{"/docs/old/a.txt"}));
  EXPECT_EQ(this->trash("", kStart + 60).size(), 3u);  // /gone.txt was deleted before
  EXPECT_EQ(this->trash("/").back(), "/gone.txt");
  EXPECT_EQ(this->store_->ListTrash(this->user_, "/", 0)->back().device_id, "dev");

  // Made again (the folder by a file below it): no longer in the trash. Deleted twice: listed once,
  // with its newest deletion.
  this->put("/docs/old/a.txt", "a2");
  EXPECT_EQ(this->trash("/docs"), (std::vector<std::string>{}));
  this->now_ += 60;
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/docs/old", kAnyVersion).has_value());
  EXPECT_EQ(this->trash("/docs"), (std::vector<std::string>{"/docs/old/a.txt", "/docs/old/"}));
  EXPECT_EQ(this->store_->ListTrash(this->user_, "/docs", 0)->front().sha256, Sha256Hex("a2"));
}

TYPED_TEST(HistoryTest, RestoreFollowsTheConditionalWritesRule) {
  std::string one = this->put("/f.txt", "one");
  std::string two = this->put("/f.txt", "two");
  ASSERT_TRUE(this->store_->EnsureRecord(this->user_, "/folder", true, "", nullptr).has_value());
  std::string three = this->put("/deep/er/g.txt", "three");
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/deep", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->EnsureRecord(this->user_, "/dir/sub", true, "", nullptr).has_value());
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/dir", kAnyVersion).has_value());
  this->put("/blocker", "b");

  const struct {
    std::string what, path;
    std::optional<std::int64_t> version;
    ExpectedVersion base;
    RestoreOutcome outcome;
    std::int64_t new_version;
    std::vector<std::string> changes;  // appended, as "type path"
  } kCases[] = {
      {"a stale base", "/f.txt", 1, one, RestoreOutcome::kConflict, 0, {}},
      {"nothing expected where a file is", "/f.txt", 1, "", RestoreOutcome::kConflict, 0, {}},
      {"the current base", "/f.txt", 1, two, RestoreOutcome::kRestored, 3, {"update /f.txt"}},
      {"what the path holds already", "/f.txt", 1, two, RestoreOutcome::kUnchanged, 3, {}},
      {"the newest kept is current", "/f.txt", std::nullopt, one, RestoreOutcome::kUnchanged, 3, {}},
      {"a version not kept", "/f.txt", 9, kAnyVersion, RestoreOutcome::kNotFound, 0, {}},
      {"a path with no history", "/never", std::nullopt, "", RestoreOutcome::kNotFound, 0, {}},
      {"a deleted file below deleted folders",
       "/deep/er/g.txt",
       std::nullopt,
       "",
       RestoreOutcome::kRestored,
       2,
       {"create /deep", "create /deep/er", "create /deep/er/g.txt"}},
      {"a deleted folder",
       "/dir/sub",
       std::nullopt,
       "",
       RestoreOutcome::kRestored,
       0,
       {"create /dir", "create /dir/sub"}},
      {"a folder that is there again", "/dir/sub", std::nullopt, "", RestoreOutcome::kUnchanged, 0, {}},
      {"a file over a folder", "/folder", std::nullopt, "", RestoreOutcome::kNotFound, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::int64_t cursor = this->store_->FullManifest(this->user_)->cursor;
    auto r = this->store_->Restore(this->user_, c.path, c.version, c.base, "");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->outcome, c.outcome);
    EXPECT_EQ(r->version, c.new_version);
    std::vector<std::string> changes;
    auto page = this->store_->ChangesSince(this->user_, cursor);
    for (const auto& ch : page->changes) {
      changes.push_back(ch.change_type + " " + ch.path);
    }
    EXPECT_EQ(changes, c.changes);
    if (c.outcome == RestoreOutcome::kRestored || c.outcome == RestoreOutcome::kUnchanged) {
      EXPECT_EQ(r->seq, this->store_->FullManifest(this->user_)->cursor);
    }
  }
  EXPECT_EQ((*this->store_->GetFile(this->user_, "/f.txt"))->sha256, one);
  EXPECT_EQ((*this->store_->GetFile(this->user_, "/deep/er/g.txt"))->sha256, three);
  EXPECT_TRUE((*this->store_->GetFile(this->user_, "/dir/sub"))->is_directory);
  EXPECT_EQ(this->trash("/dir"), (std::vector<std::string>{}));

  // A file's version cannot be restored over a folder, nor below a file.
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/f.txt", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->EnsureRecord(this->user_, "/f.txt", true, "", nullptr).has_value());
  EXPECT_EQ(this->store_->Restore(this->user_, "/f.txt", 1, "", "")->outcome, RestoreOutcome::kBlocked);
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/deep", kAnyVersion).has_value());
  this->put("/deep", "now a file");
  EXPECT_EQ(this->store_->Restore(this->user_, "/deep/er/g.txt", std::nullopt, "", "")->outcome,
            RestoreOutcome::kBlocked);
}

TYPED_TEST(HistoryTest, NoAccountSeesOrRestoresAnothersHistory) {
  this->put("/secret.txt", "one");
  this->put("/secret.txt", "two");
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/secret.txt", kAnyVersion).has_value());
  EXPECT_TRUE(this->versions("/secret.txt", this->other_).empty());
  EXPECT_TRUE(this->trash("/", 0, this->other_).empty());
  for (std::optional<std::int64_t> v : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1)}) {
    auto r = this->store_->Restore(this->other_, "/secret.txt", v, "", "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome, RestoreOutcome::kNotFound);
  }
  EXPECT_FALSE(this->store_->GetFile(this->other_, "/secret.txt")->has_value());
  EXPECT_EQ(this->store_->FullManifest(this->other_)->cursor, 0);
  // The owner's own history is untouched and still restorable.
  EXPECT_EQ(this->store_->Restore(this->user_, "/secret.txt", std::nullopt, "", "")->outcome,
            RestoreOutcome::kRestored);
}

TYPED_TEST(HistoryTest, WhatIsKeptExpiresAfterTheKeepTime) {
  ASSERT_TRUE(this->store_->SetKeepSeconds(30 * kDay).has_value());
  std::string one = this->put("/f.txt", "one");
  this->now_ += kDay;
  this->put("/f.txt", "two");
  this->put("/gone.txt", "gone");
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/gone.txt", kAnyVersion).has_value());

  this->now_ = kStart + kDay + 30 * kDay - 1;  // one second before the end
  EXPECT_EQ(this->collect().expired, 0);
  EXPECT_EQ(this->versions("/f.txt").size(), 2u);
  EXPECT_EQ(this->trash().size(), 1u);
  EXPECT_TRUE(this->hasObject(one));

  this->now_ += 1;
  EXPECT_EQ(this->versions("/f.txt"),
            (std::vector<std::string>{"2 " + this->sha("two") + " current"}));  // hidden at once
  EXPECT_TRUE(this->trash().empty());
  auto pass = this->collect();
  EXPECT_EQ(pass.expired, 3);  // "one", "gone" and its trash entry
  EXPECT_EQ(pass.contents.removed, 2);
  EXPECT_FALSE(this->hasObject(one));
  EXPECT_FALSE(this->hasObject(Sha256Hex("gone")));
  EXPECT_TRUE(this->hasObject(Sha256Hex("two")));  // the current file's content stays, however old
  EXPECT_EQ(this->store_->Restore(this->user_, "/gone.txt", std::nullopt, "", "")->outcome,
            RestoreOutcome::kNotFound);
}

TYPED_TEST(HistoryTest, KeepZeroKeepsNothingButTheCurrentFiles) {
  ASSERT_TRUE(this->store_->SetKeepSeconds(0).has_value());
  std::string one = this->put("/f.txt", "one");
  std::string two = this->put("/f.txt", "two");
  this->put("/gone.txt", "gone");
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/gone.txt", kAnyVersion).has_value());
  EXPECT_EQ(this->versions("/f.txt"), (std::vector<std::string>{"2 " + this->sha("two") + " current"}));
  EXPECT_TRUE(this->trash().empty());
  EXPECT_EQ(this->store_->Restore(this->user_, "/f.txt", 1, two, "")->outcome, RestoreOutcome::kNotFound);
  EXPECT_EQ(this->collect().contents.removed, 2);
  EXPECT_FALSE(this->hasObject(one));
  EXPECT_TRUE(this->hasObject(two));
}

TYPED_TEST(HistoryTest, ContentStaysWhileAnythingRefersToIt) {
  ASSERT_TRUE(this->store_->SetKeepSeconds(kDay).has_value());
  std::string shared = this->put("/a.txt", "shared");
  this->put("/b.txt", "shared");
  this->put("/a.txt", "new");  // "shared" ends at /a.txt but is /b.txt's current content
  this->now_ += 2 * kDay;
  this->collect();
  EXPECT_TRUE(this->hasObject(shared));
  EXPECT_EQ(this->store_->Restore(this->user_, "/a.txt", 1, kAnyVersion, "")->outcome,
            RestoreOutcome::kNotFound);

  // A kept version of another path refers to it: kept until that expires too.
  this->put("/b.txt", "other");
  this->now_ += kDay - 1;
  this->collect();
  EXPECT_TRUE(this->hasObject(shared));
  this->now_ += 1;
  this->collect();
  EXPECT_FALSE(this->hasObject(shared));
}

// An upload of content that has just expired: the collection must never remove the object between
// the upload storing it and the commit referring to it, in either order of the two.
TYPED_TEST(HistoryTest, AnUploadOfExpiredContentIsNeverCollectedUnderIt) {
  ASSERT_TRUE(this->store_->SetKeepSeconds(0).has_value());
  std::string bytes = "expired, then uploaded again";
  std::string content = this->put("/old.txt", bytes);
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/old.txt", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->ExpireHistory(this->now_, 1000).has_value());  // a candidate now

  // The upload holds the content, then stores its object; the collection runs in between.
  auto hold = this->store_->HoldContent(content, this->now_ + 3600);
  ASSERT_TRUE(hold.has_value());
  ASSERT_TRUE(this->blobs_->PutBytes(bytes).has_value());
  auto pass = this->collect();
  EXPECT_EQ(pass.contents.removed, 0);
  EXPECT_EQ(pass.contents.held, 1);
  ASSERT_TRUE(this->store_
                  ->CommitContent(this->user_, "/new.txt", content, static_cast<std::int64_t>(bytes.size()),
                                  "", kAnyVersion)
                  .has_value());
  ASSERT_TRUE(this->store_->ReleaseContent(*hold).has_value());
  this->collect();
  EXPECT_TRUE(this->hasObject(content)) << "a committed file lost its content";

  // The other order: the collection removes the object first, the upload stores it again after.
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/new.txt", kAnyVersion).has_value());
  EXPECT_EQ(this->collect().contents.removed, 1);
  EXPECT_FALSE(this->hasObject(content));
  EXPECT_EQ(this->put("/again.txt", bytes), content);
  this->collect();
  EXPECT_TRUE(this->hasObject(content));

  // An upload refused after storing its object leaves nothing behind once its hold is released.
  std::string orphan = *this->blobs_->PutBytes("refused upload");
  auto h2 = this->store_->HoldContent(orphan, this->now_ + 3600);
  ASSERT_TRUE(this->store_->ReleaseContent(*h2).has_value());
  this->collect();
  EXPECT_FALSE(this->hasObject(orphan));
}

// The same race with real threads: one thread uploads the same content over and over through a
// second connection (as the administrative commands do), deleting it each time so that it expires
// at once; the service's collector runs all along. Every commit must find its object there.
TYPED_TEST(HistoryTest, UploadsRacingTheCollectorNeverLoseContent) {
  ASSERT_TRUE(this->store_->SetKeepSeconds(0).has_value());
  auto second = this->backend_.Open();
  ASSERT_TRUE(second.has_value());
  std::string bytes = "raced content";
  std::string content = Sha256Hex(bytes);
  std::atomic<bool> done{false};
  std::thread collector([&] {
    HistoryCollector c(*this->store_, *this->blobs_, HistoryCollector::Options{});
    while (!done) ASSERT_TRUE(c.RunPass(this->now_).has_value());
  });
  int lost = 0;
  for (int i = 0; i < 200; ++i) {
    auto hold = (*second)->HoldContent(content, this->now_ + 3600);
    ASSERT_TRUE(hold.has_value());
    ASSERT_TRUE(this->blobs_->PutBytes(bytes).has_value());
    ASSERT_TRUE((*second)->CommitContent(this->user_, "/r.txt", content, 13, "", kAnyVersion).has_value());
    ASSERT_TRUE((*second)->ReleaseContent(*hold).has_value());
    if (!this->hasObject(content)) ++lost;
    ASSERT_TRUE((*second)->DeletePath(this->user_, "/r.txt", kAnyVersion).has_value());
  }
  done = true;
  collector.join();
  EXPECT_EQ(lost, 0);
}

// While the collector checks and removes a content, an upload in another process cannot take its hold
// on that content: the hold waits for the removal to end, so the upload stores the object again after
// it. (Were the hold taken in between, the upload would commit a record whose object is gone.)
TYPED_TEST(HistoryTest, AHoldTakenDuringACollectionWaitsUntilTheRemovalIsOver) {
  ASSERT_TRUE(this->store_->SetKeepSeconds(0).has_value());
  std::string content = Sha256Hex("collected");
  this->put("/x.txt", "collected");
  ASSERT_TRUE(this->store_->DeletePath(this->user_, "/x.txt", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->ExpireHistory(this->now_, 100).has_value());
  auto second = this->backend_.Open();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, held_during_removal = false;
  std::thread holder;
  auto r = this->store_->CollectContent(10, [&](const std::string& sha) {
    holder = std::thread([&, sha] {
      auto h = (*second)->HoldContent(sha, this->now_ + 3600);
      EXPECT_TRUE(h.has_value()) << h.error().message();
      std::lock_guard lock(mu);
      held = true;
      cv.notify_all();
    });
    // A bounded look for the fault: the hold must not end while the removal is under way.
    std::unique_lock lock(mu);
    held_during_removal = cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return held; });
    return this->blobs_->Remove(sha).has_value();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  if (holder.joinable()) holder.join();
  EXPECT_EQ(r->removed, 1);
  EXPECT_TRUE(held);
  EXPECT_FALSE(held_during_removal);
  EXPECT_FALSE(this->hasObject(content));
}

// With several instances on one database, the background collection runs only where the job's lease
// is held: not while another process holds it, and at once when that process lets go.
TEST(SharedHistoryTest, TheCollectorRunsOnlyWhileItHoldsTheLease) {
  PostgresBackend backend;
  std::unique_ptr<PostgresStore> store;
  OpenBackend(backend, store);
  if (IsSkipped() || HasFatalFailure()) return;
  auto blobs = std::move(*FolderBlobStore::Open(backend.dir.path()));
  ASSERT_TRUE(store->SetKeepSeconds(0).has_value());
  std::string user = store->AddUser("ada@example.com", "", "h")->id;
  std::string sha = *blobs->PutBytes("expired");
  ASSERT_TRUE(store->CommitContent(user, "/x", sha, 7, "", kAnyVersion).has_value());
  ASSERT_TRUE(store->DeletePath(user, "/x", kAnyVersion).has_value());

  auto other = backend.Open();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  auto held_elsewhere = (*other)->LeadJobs("history");
  ASSERT_TRUE(held_elsewhere->Held());
  HistoryCollector collector(
      *store, *blobs, HistoryCollector::Options{.batch = 100, .interval = std::chrono::milliseconds(20)});
  collector.Start();
  // A bounded look for the fault: many intervals pass and the content is still there.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(blobs->LocalPath(sha).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held_elsewhere.reset();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (blobs->LocalPath(sha).has_value() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(blobs->LocalPath(sha).has_value());
  collector.Stop();
}

// A data folder made before history was kept: its files become version 1, and it goes on working.
TEST(SqliteHistoryTest, AnOlderDataFolderIsUpgradedInPlace) {
  TestDir dir;
  std::string file = dir.path() + "/old.db";
  std::string user;
  {
    auto s = SqliteStore::Open(file);
    ASSERT_TRUE(s.has_value());
    user = (*s)->AddUser("old@example.com", "", "h")->id;
    ASSERT_TRUE((*s)->CommitContent(user, "/kept.txt", std::string(64, 'a'), 3, "", kAnyVersion).has_value());
    ASSERT_TRUE((*s)->EnsureRecord(user, "/folder", true, "", nullptr).has_value());
  }
  {
    // Back to the schema as it was before: no history tables, user_version 0.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* kDowngrade =
        "DROP TABLE settings; DROP TABLE versions; DROP TABLE version_counters; DROP TABLE trash; "
        "DROP TABLE content_holds; DROP TABLE content_candidates; DROP INDEX files_sha; DROP INDEX "
        "changes_age; DROP TABLE inline_contents; "
        "ALTER TABLE users DROP COLUMN trimmed_seq; PRAGMA user_version = 0;";
    ASSERT_EQ(sqlite3_exec(db, kDowngrade, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto s = SqliteStore::Open(file);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto list = (*s)->ListVersions(user, "/kept.txt");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].version, 1);
  EXPECT_TRUE((*list)[0].current);
  ASSERT_TRUE((*s)->CommitContent(user, "/kept.txt", std::string(64, 'b'), 3, "", kAnyVersion).has_value());
  EXPECT_EQ((*s)->ListVersions(user, "/kept.txt")->front().version, 2);
  EXPECT_EQ((*s)->FullManifest(user)->files.size(), 2u);
  // Opening it again applies nothing twice.
  s->reset();
  EXPECT_TRUE(SqliteStore::Open(file).has_value());
}

}  // namespace
}  // namespace server
