// The metadata store's behaviour, the same over every store (SQLite and PostgreSQL).
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <latch>
#include <thread>

#include "crypto.h"
#include "store_backends.h"

namespace server {
namespace {

// 64 characters, the length of a SHA-256 in hex. The tests rely only on these values being
// different from each other.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

template <class B>
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenBackend(backend_, store_);
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    auto u = store_->AddUser("ada@example.com", "ada", "hash");
    ASSERT_TRUE(u.has_value());
    user_ = u->id;
  }

  // Keeps the order in which the store returned the entries, so comparing with a vector checks the
  // order too.
  std::vector<std::string> manifestPaths() {
    std::vector<std::string> out;
    auto m = store_->FullManifest(user_);
    for (const auto& f : m->files) out.push_back(f.path);
    return out;
  }

  // Renders each entry as "seq type path", with the source path added for a move, e.g. "4 move /z
  // from /p". Entries numbered since or lower are left out, so a test can look at just the tail it
  // caused.
  std::vector<std::string> changeLog(std::int64_t since = 0) {
    std::vector<std::string> out;
    auto page = store_->ChangesSince(user_, since);
    for (const auto& c : page->changes) {
      out.push_back(std::to_string(c.seq) + " " + c.change_type + " " + c.path +
                    (c.old_path.empty() ? "" : " from " + c.old_path));
    }
    return out;
  }

  B backend_;
  std::unique_ptr<typename B::Store> store_;
  std::string user_;
};
TYPED_TEST_SUITE(StoreTest, StoreBackends, BackendName);

TYPED_TEST(StoreTest, UsersAreUniqueByEmailInAnyCase) {
  EXPECT_FALSE(this->store_->AddUser("ADA@example.com", "", "h").has_value());
  auto found = this->store_->FindUserByEmail("Ada@Example.com");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, this->user_);
  EXPECT_TRUE(this->store_->FindUserByEmail("bob@example.com").error().Is(base::ErrorCode::kNotFound));
}

TYPED_TEST(StoreTest, RecordsContentAndTheChangeLog) {
  std::optional<Change> change;
  ASSERT_EQ(*this->store_->EnsureRecord(this->user_, "/docs", true, "", &change), EnsureOutcome::kCreated);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->seq, 1);
  change.reset();
  // A file record without content stays out of the manifest and the log until its content arrives.
  ASSERT_EQ(*this->store_->EnsureRecord(this->user_, "/docs/a.txt", false, "text/plain", &change),
            EnsureOutcome::kCreated);
  EXPECT_FALSE(change.has_value());
  EXPECT_EQ(this->manifestPaths(), std::vector<std::string>{"/docs"});
  EXPECT_EQ(*this->store_->EnsureRecord(this->user_, "/docs/a.txt", false, "", nullptr),
            EnsureOutcome::kExists);

  EXPECT_EQ(this->store_->CommitContent(this->user_, "/docs/a.txt", kShaA, 5, "", kAnyVersion)->outcome,
            CommitOutcome::kCommitted);
  EXPECT_EQ(this->store_->CommitContent(this->user_, "/docs/a.txt", kShaA, 5, "", kAnyVersion)->outcome,
            CommitOutcome::kUnchanged);
  EXPECT_EQ(this->store_->CommitContent(this->user_, "/docs/a.txt", kShaB, 7, "", kAnyVersion)->outcome,
            CommitOutcome::kCommitted);
  auto f = this->store_->GetFile(this->user_, "/docs/a.txt");
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->sha256, kShaB);
  EXPECT_EQ((*f)->size_bytes, 7);
  EXPECT_EQ((*f)->mime_type, "text/plain");  // kept when a commit names none

  const struct {
    std::string path;
    bool is_dir;
  } kBlocked[] = {{"/docs/a.txt/x", false}, {"/docs/a.txt/x", true}, {"/docs/a.txt/x/y", true}};
  for (const auto& c : kBlocked) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(*this->store_->EnsureRecord(this->user_, c.path, c.is_dir, "", nullptr),
              EnsureOutcome::kBlocked);
    EXPECT_EQ(this->store_->CommitContent(this->user_, c.path, kShaA, 1, "", kAnyVersion)->outcome,
              CommitOutcome::kBlocked);
  }
  // Content for a folder, or a file where entries lie below, is refused too.
  EXPECT_EQ(this->store_->CommitContent(this->user_, "/docs", kShaA, 1, "", kAnyVersion)->outcome,
            CommitOutcome::kBlocked);
  ASSERT_EQ(*this->store_->EnsureRecord(this->user_, "/implicit/deep", true, "", nullptr),
            EnsureOutcome::kCreated);
  EXPECT_EQ(this->store_->CommitContent(this->user_, "/implicit", kShaA, 1, "", kAnyVersion)->outcome,
            CommitOutcome::kBlocked);

  EXPECT_EQ(this->changeLog(), (std::vector<std::string>{"1 create /docs", "2 create /docs/a.txt",
                                                         "3 update /docs/a.txt", "4 create /implicit/deep"}));
  EXPECT_EQ(this->store_->FullManifest(this->user_)->cursor, 4);
  EXPECT_EQ(this->changeLog(3), std::vector<std::string>{"4 create /implicit/deep"});
  EXPECT_EQ(this->store_->ChangesSince(this->user_, 99)->cursor, 4);
}

TYPED_TEST(StoreTest, DeletingAFolderLogsEachEntryDeepestFirst) {
  ASSERT_TRUE(this->store_->EnsureRecord(this->user_, "/d", true, "", nullptr).has_value());
  ASSERT_TRUE(this->store_->EnsureRecord(this->user_, "/d/sub", true, "", nullptr).has_value());
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/d/sub/x", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/d/y", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->EnsureRecord(this->user_, "/d/pending", false, "", nullptr).has_value());
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/d-sibling", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/dz", kShaA, 1, "", kAnyVersion).has_value());

  auto deleted = this->store_->DeletePath(this->user_, "/d", kAnyVersion);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(this->changeLog(6), (std::vector<std::string>{"7 delete /d/y", "8 delete /d/sub/x",
                                                          "9 delete /d/sub", "10 delete /d"}));
  EXPECT_EQ(this->manifestPaths(), (std::vector<std::string>{"/d-sibling", "/dz"}));
  EXPECT_FALSE(this->store_->GetFile(this->user_, "/d/pending")->has_value());
  // Deleting what is gone changes nothing.
  EXPECT_TRUE(this->store_->DeletePath(this->user_, "/d", kAnyVersion)->changes.empty());
}

// Each case on a store of its own: a committed file, a record waiting for content, a folder with a
// file, and a folder that exists only through what lies below it.
template <class B>
class ConditionalWriteTest : public StoreTest<B> {
 protected:
  using StoreTest<B>::store_;
  static constexpr const char* kFile = "/file";
  // A hash that no seeded file holds, for cases where the expected version must not match.
  const std::string kShaC = std::string(64, 'c');

  // Adds a user with the full set of entries and returns its id. The number goes into the email,
  // so it must not repeat within a test, or AddUser refuses the duplicate. Four of the five writes
  // are logged, since /pending has no content, and the user starts with its cursor at 4.
  std::string seededUser(int n) {
    auto u = store_->AddUser("u" + std::to_string(n) + "@example.com", "", "h");
    EXPECT_TRUE(u.has_value());
    EXPECT_TRUE(store_->CommitContent(u->id, kFile, kShaA, 1, "", kAnyVersion).has_value());
    EXPECT_TRUE(store_->EnsureRecord(u->id, "/pending", false, "", nullptr).has_value());
    EXPECT_TRUE(store_->EnsureRecord(u->id, "/dir", true, "", nullptr).has_value());
    EXPECT_TRUE(store_->CommitContent(u->id, "/dir/x", kShaA, 1, "", kAnyVersion).has_value());
    EXPECT_TRUE(store_->EnsureRecord(u->id, "/implicit/deep", true, "", nullptr).has_value());
    return u->id;
  }
  std::int64_t cursorOf(const std::string& user) { return store_->FullManifest(user)->cursor; }
};
TYPED_TEST_SUITE(ConditionalWriteTest, StoreBackends, BackendName);

TYPED_TEST(ConditionalWriteTest, ContentIsCommittedOnlyOverTheExpectedVersion) {
  const struct {
    std::string path, sha;
    ExpectedVersion base;
    CommitOutcome outcome;
  } kCases[] = {
      {this->kFile, kShaB, kShaA, CommitOutcome::kCommitted},
      {this->kFile, kShaB, this->kShaC, CommitOutcome::kConflict},
      {this->kFile, kShaB, "", CommitOutcome::kConflict},
      {this->kFile, kShaB, kAnyVersion, CommitOutcome::kCommitted},
      // The same content again is a retry whose answer was lost, whatever it expected.
      {this->kFile, kShaA, this->kShaC, CommitOutcome::kUnchanged},
      {this->kFile, kShaA, "", CommitOutcome::kUnchanged},
      {"/free", kShaB, "", CommitOutcome::kCommitted},
      {"/free", kShaB, kShaA, CommitOutcome::kConflict},  // expected a file that is gone
      {"/pending", kShaB, "", CommitOutcome::kCommitted},
      {"/pending", kShaB, kShaA, CommitOutcome::kConflict},
      {"/dir", kShaB, "", CommitOutcome::kBlocked},
      {"/dir", kShaB, kShaA, CommitOutcome::kBlocked},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " base " + (c.base ? c.base->substr(0, 1) : "none"));
    std::string user = this->seededUser(++n);
    auto before = this->store_->GetFile(user, c.path);
    std::int64_t cursor = this->cursorOf(user);
    auto r = this->store_->CommitContent(user, c.path, c.sha, 1, "", c.base);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->outcome, c.outcome);
    auto after = this->store_->GetFile(user, c.path);
    if (c.outcome == CommitOutcome::kCommitted) {
      EXPECT_EQ((*after)->sha256, c.sha);
      EXPECT_EQ(this->cursorOf(user), cursor + 1);
    } else {
      // Refused or unchanged: the record and the log are as they were.
      EXPECT_EQ(after->has_value(), before->has_value());
      if (after->has_value()) {
        EXPECT_EQ((*after)->sha256, (*before)->sha256);
      }
      EXPECT_EQ(this->cursorOf(user), cursor);
    }
  }
}

TYPED_TEST(ConditionalWriteTest, APathIsDeletedOnlyWhileItHoldsTheExpectedVersion) {
  const struct {
    std::string path;
    ExpectedVersion base;
    bool conflict;
    std::size_t changes;
  } kCases[] = {
      {this->kFile, kShaA, false, 1},
      {this->kFile, kShaB, true, 0},
      {this->kFile, "", true, 0},
      {"/free", kShaA, false, 0},  // gone already: nothing to refuse
      {"/free", "", false, 0},
      {"/pending", kShaA, false, 0},  // no device has seen it: gone as far as devices know
      {"/dir", kShaA, true, 0},
      {"/dir", "", false, 2},
      {"/implicit", kShaA, true, 0},
      {"/implicit", kAnyVersion, false, 1},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " base " + (c.base ? c.base->substr(0, 1) : "none"));
    std::string user = this->seededUser(100 + ++n);
    auto before = this->store_->FullManifest(user);
    auto r = this->store_->DeletePath(user, c.path, c.base);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->conflict, c.conflict);
    EXPECT_EQ(r->changes.size(), c.changes);
    if (r->changes.empty()) {
      auto after = this->store_->FullManifest(user);
      EXPECT_EQ(after->cursor, before->cursor);
      EXPECT_EQ(after->files.size(), before->files.size());
    } else {
      EXPECT_FALSE(this->store_->GetFile(user, c.path)->has_value());
    }
  }
  // A record waiting for its content stays when a device deletes a file it expected there.
  std::string user = this->seededUser(200);
  ASSERT_FALSE(this->store_->DeletePath(user, "/pending", kShaA)->conflict);
  EXPECT_TRUE(this->store_->GetFile(user, "/pending")->has_value());
}

// A folder's deletion with a position: refused, touching nothing, when anything at or below the
// folder changed after it (what lies next to the folder does not count); as before without one.
TYPED_TEST(ConditionalWriteTest, AFolderIsDeletedOnlyWhileNothingBelowItChangedAfterAPosition) {
  using Store = typename TypeParam::Store;
  const struct {
    const char* what;
    std::function<bool(Store&, const std::string&)> change;  // whether it was made
    bool conflict;
  } kCases[] = {
      {"nothing", [](Store&, const std::string&) { return true; }, false},
      {"a sibling's change",
       [](Store& s, const std::string& u) {
         return s.CommitContent(u, "/dir-x", kShaB, 1, "", kAnyVersion).has_value();
       },
       false},
      {"a new file",
       [](Store& s, const std::string& u) {
         return s.CommitContent(u, "/dir/new", kShaB, 1, "", kAnyVersion).has_value();
       },
       true},
      {"a new version",
       [](Store& s, const std::string& u) {
         return s.CommitContent(u, "/dir/x", kShaB, 1, "", kAnyVersion).has_value();
       },
       true},
      {"a move in",
       [](Store& s, const std::string& u) { return s.MovePath(u, "/file", "/dir/in").has_value(); }, true},
      {"a move out",
       [](Store& s, const std::string& u) { return s.MovePath(u, "/dir/x", "/out").has_value(); }, true},
      {"the folder made again",
       [](Store& s, const std::string& u) {
         return s.DeletePath(u, "/dir", kAnyVersion).has_value() &&
                s.EnsureRecord(u, "/dir", true, "", nullptr).has_value();
       },
       true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string user = this->seededUser(300 + ++n);
    const std::int64_t seen = this->cursorOf(user);
    ASSERT_TRUE(c.change(*this->store_, user));
    auto before = this->store_->FullManifest(user);
    auto r = this->store_->DeletePath(user, "/dir", kAnyVersion, "dev", seen);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->conflict, c.conflict);
    if (c.conflict) {
      EXPECT_TRUE(r->changes.empty());
      auto after = this->store_->FullManifest(user);
      EXPECT_EQ(after->cursor, before->cursor);
      EXPECT_EQ(after->files.size(), before->files.size());
      // Asked again with what is current now, it goes.
      r = this->store_->DeletePath(user, "/dir", kAnyVersion, "dev", after->cursor);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(r->conflict);
    }
    EXPECT_FALSE(r->changes.empty());
    EXPECT_FALSE(this->store_->GetFile(user, "/dir")->has_value());
  }
  // Without a position a folder goes whatever changed below it.
  std::string user = this->seededUser(400);
  const std::int64_t seen = this->cursorOf(user);
  ASSERT_TRUE(this->store_->CommitContent(user, "/dir/new", kShaB, 1, "", kAnyVersion).has_value());
  EXPECT_EQ(this->store_->DeletePath(user, "/dir", kAnyVersion, "dev", seen)->conflict, true);
  auto r = this->store_->DeletePath(user, "/dir", kAnyVersion, "dev");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->changes.size(), 3u);
}

TYPED_TEST(StoreTest, MovingAFolderMovesItsEntriesWithOneChange) {
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/p/q.txt", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/p/r/s.txt", kShaB, 2, "", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/pp", kShaA, 1, "", kAnyVersion).has_value());
  auto moved = this->store_->MovePath(this->user_, "/p", "/z");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_TRUE(moved->is_directory);
  EXPECT_EQ(this->changeLog(3), std::vector<std::string>{"4 move /z from /p"});
  EXPECT_EQ(this->manifestPaths(), (std::vector<std::string>{"/pp", "/z/q.txt", "/z/r/s.txt"}));

  auto file = this->store_->MovePath(this->user_, "/pp", "/z/pp");
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(file->sha256, kShaA);

  const struct {
    std::string from, to;
  } kRefused[] = {{"/z", "/z/inside"},
                  {"/z", "/z"},
                  {"/z/q.txt", "/z/r/s.txt"},
                  {"/z/r", "/z/q.txt/r"},
                  {"/missing", "/elsewhere"}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_FALSE(this->store_->MovePath(this->user_, c.from, c.to).has_value());
  }
  EXPECT_TRUE(this->store_->MovePath(this->user_, "/missing", "/x").error().Is(base::ErrorCode::kNotFound));
  EXPECT_EQ(this->store_->FullManifest(this->user_)->cursor, 5);
}

TYPED_TEST(StoreTest, EachUserHasAGaplessLogOfItsOwn) {
  auto bob = this->store_->AddUser("bob@example.com", "", "h");
  ASSERT_TRUE(bob.has_value());
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/a", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->CommitContent(bob->id, "/b", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/c", kShaA, 1, "", kAnyVersion).has_value());
  EXPECT_EQ(this->changeLog(), (std::vector<std::string>{"1 create /a", "2 create /c"}));
  EXPECT_EQ(this->store_->ChangesSince(bob->id, 0)->changes.at(0).seq, 1);
  EXPECT_TRUE(this->store_->FullManifest(bob->id)->files.size() == 1);
  // The feed reads every user's changes in the order they happened.
  auto all = this->store_->ChangesAfterId(0, 10);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].user_id, bob->id);
  EXPECT_EQ(*this->store_->LastChangeId(), (*all)[2].id);
}

// The log is trimmed by rows and by age, within each pass's limit, and a reader whose position lies in
// the trimmed part is told so rather than handed the rest with a hole in it.
TYPED_TEST(StoreTest, TheTrimmedLogTellsAReaderBehindItToReadTheManifest) {
  auto& store = *this->store_;
  auto bob = store.AddUser("bob@example.com", "", "h");
  ASSERT_TRUE(bob.has_value());
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(store.CommitContent(this->user_, "/f" + std::to_string(i), kShaA, 1, "", kAnyVersion));
  }
  ASSERT_TRUE(store.CommitContent(bob->id, "/b", kShaA, 1, "", kAnyVersion));
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  // At most 3 rows each, at most 4 rows in this pass: 4 of the 7 beyond the bound go.
  EXPECT_EQ(*store.TrimChanges(now, 0, 3, 4), 4);
  EXPECT_EQ(*store.TrimChanges(now, 0, 3, 1000), 3);
  EXPECT_EQ(*store.TrimChanges(now, 0, 3, 1000), 0);
  const struct {
    std::int64_t since;
    bool trimmed;
    std::size_t changes;
  } kCases[] = {{0, true, 0}, {6, true, 0}, {7, false, 3}, {9, false, 1}, {10, false, 0}, {-1, true, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.since);
    auto page = store.ChangesSince(this->user_, c.since);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->trimmed, c.trimmed);
    EXPECT_EQ(page->changes.size(), c.changes);
    EXPECT_EQ(page->cursor, 10);
    EXPECT_EQ(page->trimmed_to, c.trimmed ? 7 : 0);
  }
  EXPECT_EQ(this->changeLog(7), (std::vector<std::string>{"8 create /f8", "9 create /f9", "10 create /f10"}));
  EXPECT_FALSE(store.ChangesSince(bob->id, 0)->trimmed);  // one row: within its bound
  EXPECT_EQ(store.FullManifest(this->user_)->files.size(), 10u);

  // By age: nothing is that old yet; an hour later all of it is. New changes go on from the last one.
  EXPECT_EQ(*store.TrimChanges(now, 3600, 0, 1000), 0);
  EXPECT_EQ(*store.TrimChanges(now + 7200, 3600, 0, 1000), 4);
  EXPECT_TRUE(store.ChangesSince(bob->id, 0)->trimmed);
  EXPECT_TRUE(store.ChangesSince(this->user_, 9)->trimmed);
  EXPECT_TRUE(store.ChangesSince(this->user_, 10)->changes.empty());
  ASSERT_TRUE(store.CommitContent(this->user_, "/f11", kShaA, 1, "", kAnyVersion));
  EXPECT_EQ(this->changeLog(10), (std::vector<std::string>{"11 create /f11"}));
}

TYPED_TEST(StoreTest, SessionsRotateExpireAndEnd) {
  // Times far in the future: creating a session clears tokens that have expired by the real clock.
  constexpr std::int64_t T = 4'000'000'000;
  ASSERT_TRUE(this->store_->CreateSession(this->user_, "acc1", T + 1000, "ref1", T + 5000).has_value());
  EXPECT_EQ(*this->store_->UserForAccess("acc1", T + 999), this->user_);
  EXPECT_TRUE(this->store_->UserForAccess("acc1", T + 1000).error().Is(base::ErrorCode::kUnauthorized));
  EXPECT_TRUE(this->store_->UserForAccess("other", T).error().Is(base::ErrorCode::kUnauthorized));

  EXPECT_EQ(*this->store_->RotateRefresh("ref1", T + 100, "acc2", T + 2000, "ref2", T + 6000), this->user_);
  EXPECT_FALSE(this->store_->RotateRefresh("ref1", T + 100, "acc3", T + 2000, "ref3", T + 6000)
                   .has_value());  // used up
  EXPECT_FALSE(this->store_->RotateRefresh("ref2", T + 6000, "acc3", T + 2000, "ref3", T + 7000)
                   .has_value());  // expired
  EXPECT_EQ(*this->store_->UserForAccess("acc2", T + 100), this->user_);
  EXPECT_EQ(*this->store_->UserForAccess("acc1", T + 100),
            this->user_);  // earlier access tokens live out their time

  ASSERT_TRUE(
      this->store_->CreateSession(this->user_, "other-device", T + 1000, "other-ref", T + 5000).has_value());
  ASSERT_TRUE(this->store_->RevokeSessionOfAccess("acc1").has_value());
  EXPECT_FALSE(this->store_->UserForAccess("acc1", T + 100).has_value());
  EXPECT_FALSE(this->store_->UserForAccess("acc2", T + 100).has_value());
  EXPECT_FALSE(this->store_->RotateRefresh("ref2", T + 100, "a", T + 2000, "r", T + 6000).has_value());
  EXPECT_TRUE(this->store_->UserForAccess("other-device", T + 100).has_value());  // another sign-in stays

  ASSERT_TRUE(this->store_->SetPassword(this->user_, "new").has_value());
  EXPECT_FALSE(this->store_->UserForAccess("other-device", T + 100).has_value());
}

TYPED_TEST(StoreTest, ASecondConnectionSeesAndMakesChanges) {
  // The administrative commands open the same file from another process while the service runs.
  auto other = this->backend_.Open();
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->CommitContent(this->user_, "/from-admin", kShaA, 1, "", kAnyVersion).has_value());
  ASSERT_TRUE(
      this->store_->CommitContent(this->user_, "/from-service", kShaB, 1, "", kAnyVersion).has_value());
  EXPECT_EQ(this->changeLog(), (std::vector<std::string>{"1 create /from-admin", "2 create /from-service"}));
}

// Two stores on one database, as two service instances: conditional writes over the same version of one
// path race each round, and exactly one of them wins, with one change in the log per win.
TYPED_TEST(StoreTest, RacingConditionalWritesFromTwoStoresHaveOneWinner) {
  auto second = this->backend_.Open();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  MetadataStore* stores[2] = {this->store_.get(), second->get()};
  ASSERT_TRUE(this->store_->CommitContent(this->user_, "/race", kShaA, 1, "", kAnyVersion).has_value());
  std::string base = kShaA;
  std::int64_t cursor = this->store_->FullManifest(this->user_)->cursor;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string shas[2] = {Sha256Hex("a" + std::to_string(round)), Sha256Hex("b" + std::to_string(round))};
    CommitOutcome outcomes[2];
    // The last rounds race a commit against a delete of the same version.
    bool with_delete = round >= 30;
    bool deleted = false;
    std::latch start(2);
    std::thread threads[2];
    for (int side = 0; side < 2; ++side) {
      threads[side] = std::thread([&, side] {
        start.arrive_and_wait();
        if (with_delete && side == 1) {
          auto r = stores[side]->DeletePath(this->user_, "/race", base);
          outcomes[side] =
              r && !r->conflict && !r->changes.empty() ? CommitOutcome::kCommitted : CommitOutcome::kConflict;
          deleted = outcomes[side] == CommitOutcome::kCommitted;
          return;
        }
        auto r = stores[side]->CommitContent(this->user_, "/race", shas[side], 1, "", base);
        outcomes[side] = r ? r->outcome : CommitOutcome::kBlocked;
      });
    }
    for (auto& t : threads) t.join();
    int wins = (outcomes[0] == CommitOutcome::kCommitted) + (outcomes[1] == CommitOutcome::kCommitted);
    ASSERT_EQ(wins, 1);
    int winner = outcomes[0] == CommitOutcome::kCommitted ? 0 : 1;
    EXPECT_EQ(outcomes[1 - winner], CommitOutcome::kConflict);
    auto now = this->store_->GetFile(this->user_, "/race");
    ASSERT_TRUE(now.has_value());
    if (deleted) {
      EXPECT_FALSE(now->has_value());
      ASSERT_TRUE(this->store_->CommitContent(this->user_, "/race", kShaA, 1, "", kAnyVersion).has_value());
      base = kShaA;
      cursor += 2;
    } else {
      ASSERT_TRUE(now->has_value());
      EXPECT_EQ((*now)->sha256, shas[winner]);
      base = shas[winner];
      cursor += 1;
    }
    EXPECT_EQ(this->store_->FullManifest(this->user_)->cursor, cursor);
  }
}

// Writers on several stores at once, and a reader that follows the whole log as the change feed does:
// it never moves past a change that becomes visible later, so it misses none.
TYPED_TEST(StoreTest, AReaderFollowingTheLogMissesNoChangeOfConcurrentWriters) {
  constexpr int kWriters = 4, kEach = 40;
  std::vector<std::unique_ptr<typename TypeParam::Store>> stores;
  std::vector<std::string> users;
  for (int w = 0; w < kWriters; ++w) {
    auto s = this->backend_.Open();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    stores.push_back(std::move(*s));
    users.push_back(this->store_->AddUser("w" + std::to_string(w) + "@example.com", "", "h")->id);
  }
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto r = stores[w]->CommitContent(users[w], "/f" + std::to_string(i), kShaA, 1, "", kAnyVersion);
        EXPECT_TRUE(r.has_value() && r->change.has_value());
      }
      --running;
    });
  }
  std::int64_t last = 0;
  std::vector<std::int64_t> seen;
  auto follow = [&] {
    auto batch = this->store_->ChangesAfterId(last, 1000);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    for (const Change& c : *batch) {
      EXPECT_GT(c.id, last);
      last = c.id;
      seen.push_back(c.id);
    }
  };
  while (running > 0) follow();
  for (auto& t : writers) t.join();
  follow();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
}

// What only a store shared by several serving processes has: a lease on each background job.
TEST(PostgresStoreTest, OneProcessAtATimeHoldsAJobsLease) {
  PostgresBackend backend;
  std::unique_ptr<PostgresStore> first;
  OpenBackend(backend, first);
  if (IsSkipped() || HasFatalFailure()) return;
  auto second = backend.Open();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto a = first->LeadJobs("history");
  auto b = (*second)->LeadJobs("history");
  auto other_job = (*second)->LeadJobs("another job");
  ASSERT_TRUE(a && b && other_job);
  EXPECT_TRUE(a->Held());
  EXPECT_TRUE(a->Held());  // asking again keeps it
  EXPECT_FALSE(b->Held());
  EXPECT_TRUE(other_job->Held());
  a.reset();  // the holder goes (its process ends): another takes over
  EXPECT_TRUE(b->Held());
  EXPECT_FALSE(first->LeadJobs("history")->Held());
}

TEST(PostgresStoreTest, APasswordOnTheCommandLineIsRefusedWithoutShowingIt) {
  for (std::string uri :
       {"postgresql://nimbrel:s3cret-pw@127.0.0.1:1/db", "postgres://127.0.0.1/db?password=s3cret-pw"}) {
    auto s = PostgresStore::Open(uri);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("PGPASSWORD"), std::string::npos) << s.error().message();
    EXPECT_EQ(s.error().message().find("s3cret"), std::string::npos) << s.error().message();
  }
  auto bad = PostgresStore::Open("postgresql://nobody@127.0.0.1:1/db");  // nothing listens there
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("connect to PostgreSQL: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace server
