// The history and trash of the SQLite store, and the collection of contents nothing refers to, over a
// real database file and blob folder with a clock the test sets.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "crypto.h"
#include "history_collector.h"
#include "sqlite_store.h"
#include "test_dir.h"

namespace server {
namespace {

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kStart = 1797292800;  // 2026-12-15T00:00:00Z

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SqliteStore::Open(dir_.path() + "/metadata.db");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
    store_->SetClockForTest([this] { return now_.load(); });
    blobs_ = std::move(*FolderBlobStore::Open(dir_.path()));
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

  TestDir dir_;
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<FolderBlobStore> blobs_;
  std::string user_, other_;
  std::atomic<std::int64_t> now_{kStart};
};

TEST_F(HistoryTest, VersionsAreNumberedPerPathAndGoOnAfterADeletion) {
  put("/a.txt", "one");
  put("/a.txt", "two");
  put("/a.txt", "two");  // the same content again is no new version
  put("/b.txt", "one");
  EXPECT_EQ(versions("/a.txt"),
            (std::vector<std::string>{"2 " + sha("two") + " current", "1 " + sha("one")}));
  EXPECT_EQ(versions("/b.txt"), (std::vector<std::string>{"1 " + sha("one") + " current"}));

  ASSERT_TRUE(store_->DeletePath(user_, "/a.txt", kAnyVersion).has_value());
  EXPECT_EQ(versions("/a.txt"), (std::vector<std::string>{"2 " + sha("two"), "1 " + sha("one")}));
  put("/a.txt", "three");
  EXPECT_EQ(versions("/a.txt")[0], "3 " + sha("three") + " current");

  // A move ends the history at the old path and starts the content as the new path's next version.
  ASSERT_TRUE(store_->MovePath(user_, "/b.txt", "/c.txt").has_value());
  EXPECT_EQ(versions("/b.txt"), (std::vector<std::string>{"1 " + sha("one")}));
  EXPECT_EQ(versions("/c.txt"), (std::vector<std::string>{"1 " + sha("one") + " current"}));

  auto list = store_->ListVersions(user_, "/a.txt");
  EXPECT_EQ((*list)[0].device_id, "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c");
  EXPECT_EQ((*list)[0].created_at, "2026-12-15T00:00:00Z");
}

TEST_F(HistoryTest, TrashListsWhatIsStillDeletedNewestFirstOncePerPath) {
  ASSERT_TRUE(store_->EnsureRecord(user_, "/docs/old", true, "", nullptr).has_value());
  put("/docs/old/a.txt", "a");
  put("/docs/keep.txt", "k");
  put("/docs-other/x.txt", "x");  // beside /docs, not below it
  put("/gone.txt", "g");
  ASSERT_TRUE(store_->DeletePath(user_, "/gone.txt", kAnyVersion, "dev").has_value());
  now_ += 60;
  ASSERT_TRUE(store_->DeletePath(user_, "/docs/old", kAnyVersion).has_value());
  ASSERT_TRUE(store_->DeletePath(user_, "/docs-other", kAnyVersion).has_value());

  EXPECT_EQ(trash("/docs"), (std::vector<std::string>{"/docs/old/", "/docs/old/a.txt"}));
  EXPECT_EQ(trash("/docs/old/a.txt"), (std::vector<std::string>{"/docs/old/a.txt"}));
  EXPECT_EQ(trash("", kStart + 60).size(), 3u);  // /gone.txt was deleted before
  EXPECT_EQ(trash("/").back(), "/gone.txt");
  EXPECT_EQ(store_->ListTrash(user_, "/", 0)->back().device_id, "dev");

  // Made again (the folder by a file below it): no longer in the trash. Deleted twice: listed once,
  // with its newest deletion.
  put("/docs/old/a.txt", "a2");
  EXPECT_EQ(trash("/docs"), (std::vector<std::string>{}));
  now_ += 60;
  ASSERT_TRUE(store_->DeletePath(user_, "/docs/old", kAnyVersion).has_value());
  EXPECT_EQ(trash("/docs"), (std::vector<std::string>{"/docs/old/a.txt", "/docs/old/"}));
  EXPECT_EQ(store_->ListTrash(user_, "/docs", 0)->front().sha256, Sha256Hex("a2"));
}

TEST_F(HistoryTest, RestoreFollowsTheConditionalWritesRule) {
  std::string one = put("/f.txt", "one");
  std::string two = put("/f.txt", "two");
  ASSERT_TRUE(store_->EnsureRecord(user_, "/folder", true, "", nullptr).has_value());
  std::string three = put("/deep/er/g.txt", "three");
  ASSERT_TRUE(store_->DeletePath(user_, "/deep", kAnyVersion).has_value());
  ASSERT_TRUE(store_->EnsureRecord(user_, "/dir/sub", true, "", nullptr).has_value());
  ASSERT_TRUE(store_->DeletePath(user_, "/dir", kAnyVersion).has_value());
  put("/blocker", "b");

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
    std::int64_t cursor = store_->FullManifest(user_)->cursor;
    auto r = store_->Restore(user_, c.path, c.version, c.base, "");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->outcome, c.outcome);
    EXPECT_EQ(r->version, c.new_version);
    std::vector<std::string> changes;
    auto page = store_->ChangesSince(user_, cursor);
    for (const auto& ch : page->changes) {
      changes.push_back(ch.change_type + " " + ch.path);
    }
    EXPECT_EQ(changes, c.changes);
    if (c.outcome == RestoreOutcome::kRestored || c.outcome == RestoreOutcome::kUnchanged) {
      EXPECT_EQ(r->seq, store_->FullManifest(user_)->cursor);
    }
  }
  EXPECT_EQ((*store_->GetFile(user_, "/f.txt"))->sha256, one);
  EXPECT_EQ((*store_->GetFile(user_, "/deep/er/g.txt"))->sha256, three);
  EXPECT_TRUE((*store_->GetFile(user_, "/dir/sub"))->is_directory);
  EXPECT_EQ(trash("/dir"), (std::vector<std::string>{}));

  // A file's version cannot be restored over a folder, nor below a file.
  ASSERT_TRUE(store_->DeletePath(user_, "/f.txt", kAnyVersion).has_value());
  ASSERT_TRUE(store_->EnsureRecord(user_, "/f.txt", true, "", nullptr).has_value());
  EXPECT_EQ(store_->Restore(user_, "/f.txt", 1, "", "")->outcome, RestoreOutcome::kBlocked);
  ASSERT_TRUE(store_->DeletePath(user_, "/deep", kAnyVersion).has_value());
  put("/deep", "now a file");
  EXPECT_EQ(store_->Restore(user_, "/deep/er/g.txt", std::nullopt, "", "")->outcome,
            RestoreOutcome::kBlocked);
}

TEST_F(HistoryTest, NoAccountSeesOrRestoresAnothersHistory) {
  put("/secret.txt", "one");
  put("/secret.txt", "two");
  ASSERT_TRUE(store_->DeletePath(user_, "/secret.txt", kAnyVersion).has_value());
  EXPECT_TRUE(versions("/secret.txt", other_).empty());
  EXPECT_TRUE(trash("/", 0, other_).empty());
  for (std::optional<std::int64_t> v : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1)}) {
    auto r = store_->Restore(other_, "/secret.txt", v, "", "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome, RestoreOutcome::kNotFound);
  }
  EXPECT_FALSE(store_->GetFile(other_, "/secret.txt")->has_value());
  EXPECT_EQ(store_->FullManifest(other_)->cursor, 0);
  // The owner's own history is untouched and still restorable.
  EXPECT_EQ(store_->Restore(user_, "/secret.txt", std::nullopt, "", "")->outcome, RestoreOutcome::kRestored);
}

TEST_F(HistoryTest, WhatIsKeptExpiresAfterTheKeepTime) {
  ASSERT_TRUE(store_->SetKeepSeconds(30 * kDay).has_value());
  std::string one = put("/f.txt", "one");
  now_ += kDay;
  put("/f.txt", "two");
  put("/gone.txt", "gone");
  ASSERT_TRUE(store_->DeletePath(user_, "/gone.txt", kAnyVersion).has_value());

  now_ = kStart + kDay + 30 * kDay - 1;  // one second before the end
  EXPECT_EQ(collect().expired, 0);
  EXPECT_EQ(versions("/f.txt").size(), 2u);
  EXPECT_EQ(trash().size(), 1u);
  EXPECT_TRUE(hasObject(one));

  now_ += 1;
  EXPECT_EQ(versions("/f.txt"),
            (std::vector<std::string>{"2 " + sha("two") + " current"}));  // hidden at once
  EXPECT_TRUE(trash().empty());
  auto pass = collect();
  EXPECT_EQ(pass.expired, 3);  // "one", "gone" and its trash entry
  EXPECT_EQ(pass.contents.removed, 2);
  EXPECT_FALSE(hasObject(one));
  EXPECT_FALSE(hasObject(Sha256Hex("gone")));
  EXPECT_TRUE(hasObject(Sha256Hex("two")));  // the current file's content stays, however old
  EXPECT_EQ(store_->Restore(user_, "/gone.txt", std::nullopt, "", "")->outcome, RestoreOutcome::kNotFound);
}

TEST_F(HistoryTest, KeepZeroKeepsNothingButTheCurrentFiles) {
  ASSERT_TRUE(store_->SetKeepSeconds(0).has_value());
  std::string one = put("/f.txt", "one");
  std::string two = put("/f.txt", "two");
  put("/gone.txt", "gone");
  ASSERT_TRUE(store_->DeletePath(user_, "/gone.txt", kAnyVersion).has_value());
  EXPECT_EQ(versions("/f.txt"), (std::vector<std::string>{"2 " + sha("two") + " current"}));
  EXPECT_TRUE(trash().empty());
  EXPECT_EQ(store_->Restore(user_, "/f.txt", 1, two, "")->outcome, RestoreOutcome::kNotFound);
  EXPECT_EQ(collect().contents.removed, 2);
  EXPECT_FALSE(hasObject(one));
  EXPECT_TRUE(hasObject(two));
}

TEST_F(HistoryTest, ContentStaysWhileAnythingRefersToIt) {
  ASSERT_TRUE(store_->SetKeepSeconds(kDay).has_value());
  std::string shared = put("/a.txt", "shared");
  put("/b.txt", "shared");
  put("/a.txt", "new");  // "shared" ends at /a.txt but is /b.txt's current content
  now_ += 2 * kDay;
  collect();
  EXPECT_TRUE(hasObject(shared));
  EXPECT_EQ(store_->Restore(user_, "/a.txt", 1, kAnyVersion, "")->outcome, RestoreOutcome::kNotFound);

  // A kept version of another path refers to it: kept until that expires too.
  put("/b.txt", "other");
  now_ += kDay - 1;
  collect();
  EXPECT_TRUE(hasObject(shared));
  now_ += 1;
  collect();
  EXPECT_FALSE(hasObject(shared));
}

// An upload of content that has just expired: the collection must never remove the object between
// the upload storing it and the commit referring to it, in either order of the two.
TEST_F(HistoryTest, AnUploadOfExpiredContentIsNeverCollectedUnderIt) {
  ASSERT_TRUE(store_->SetKeepSeconds(0).has_value());
  std::string bytes = "expired, then uploaded again";
  std::string content = put("/old.txt", bytes);
  ASSERT_TRUE(store_->DeletePath(user_, "/old.txt", kAnyVersion).has_value());
  ASSERT_TRUE(store_->ExpireHistory(now_, 1000).has_value());  // a candidate now

  // The upload holds the content, then stores its object; the collection runs in between.
  auto hold = store_->HoldContent(content, now_ + 3600);
  ASSERT_TRUE(hold.has_value());
  ASSERT_TRUE(blobs_->PutBytes(bytes).has_value());
  auto pass = collect();
  EXPECT_EQ(pass.contents.removed, 0);
  EXPECT_EQ(pass.contents.held, 1);
  ASSERT_TRUE(store_
                  ->CommitContent(user_, "/new.txt", content, static_cast<std::int64_t>(bytes.size()), "",
                                  kAnyVersion)
                  .has_value());
  ASSERT_TRUE(store_->ReleaseContent(*hold).has_value());
  collect();
  EXPECT_TRUE(hasObject(content)) << "a committed file lost its content";

  // The other order: the collection removes the object first, the upload stores it again after.
  ASSERT_TRUE(store_->DeletePath(user_, "/new.txt", kAnyVersion).has_value());
  EXPECT_EQ(collect().contents.removed, 1);
  EXPECT_FALSE(hasObject(content));
  EXPECT_EQ(put("/again.txt", bytes), content);
  collect();
  EXPECT_TRUE(hasObject(content));

  // An upload refused after storing its object leaves nothing behind once its hold is released.
  std::string orphan = *blobs_->PutBytes("refused upload");
  auto h2 = store_->HoldContent(orphan, now_ + 3600);
  ASSERT_TRUE(store_->ReleaseContent(*h2).has_value());
  collect();
  EXPECT_FALSE(hasObject(orphan));
}

// The same race with real threads: one thread uploads the same content over and over through a
// second connection (as the administrative commands do), deleting it each time so that it expires
// at once; the service's collector runs all along. Every commit must find its object there.
TEST_F(HistoryTest, UploadsRacingTheCollectorNeverLoseContent) {
  ASSERT_TRUE(store_->SetKeepSeconds(0).has_value());
  auto second = SqliteStore::Open(dir_.path() + "/metadata.db");
  ASSERT_TRUE(second.has_value());
  std::string bytes = "raced content";
  std::string content = Sha256Hex(bytes);
  std::atomic<bool> done{false};
  std::thread collector([&] {
    HistoryCollector c(*store_, *blobs_, HistoryCollector::Options{});
    while (!done) ASSERT_TRUE(c.RunPass(now_).has_value());
  });
  int lost = 0;
  for (int i = 0; i < 200; ++i) {
    auto hold = (*second)->HoldContent(content, now_ + 3600);
    ASSERT_TRUE(hold.has_value());
    ASSERT_TRUE(blobs_->PutBytes(bytes).has_value());
    ASSERT_TRUE((*second)->CommitContent(user_, "/r.txt", content, 13, "", kAnyVersion).has_value());
    ASSERT_TRUE((*second)->ReleaseContent(*hold).has_value());
    if (!hasObject(content)) ++lost;
    ASSERT_TRUE((*second)->DeletePath(user_, "/r.txt", kAnyVersion).has_value());
  }
  done = true;
  collector.join();
  EXPECT_EQ(lost, 0);
}

// A data folder made before history was kept: its files become version 1, and it goes on working.
TEST_F(HistoryTest, AnOlderDataFolderIsUpgradedInPlace) {
  std::string file = dir_.path() + "/old.db";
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
        "DROP TABLE content_holds; DROP TABLE content_candidates; DROP INDEX files_sha; PRAGMA user_version "
        "= 0;";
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
